#pragma once

// Objects that outlive one command (open files, line readers, watches, stores), handed to the
// page as numeric resource ids, and the "resources" group whose `close` drops them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "services/service.hpp"

namespace dossarim::services {

class Resource {
 public:
  virtual ~Resource() = default;
};

// Thread-safe table of resources by id. Ids start at 1 and are never reused.
class ResourceTable {
 public:
  // Stores `resource` and gives its id.
  std::uint32_t add(std::shared_ptr<Resource> resource);
  // The resource with `rid` if it exists and is a T.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(find(rid));
  }
  // Drops the resource; false when no resource has that id.
  bool close(std::uint32_t rid);

 private:
  std::shared_ptr<Resource> find(std::uint32_t rid) const;

  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
};

// The "resources" group: `close` {"rid": number} -> null; fails with "unknown resource id <rid>".
std::unique_ptr<Service> make_resources_service(std::shared_ptr<ResourceTable> table);

}  // namespace dossarim::services
