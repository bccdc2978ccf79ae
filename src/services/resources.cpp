/*
 * Keeps shared resources in a map keyed by ids drawn from a counter, guarded by one mutex that
 * add, close and find all take. It also provides the "resources" group, whose single command,
 * close, reads the "rid" argument and drops that entry. The table holds shared owners, so a caller
 * that already fetched a resource keeps it alive after close.
 */
#include "services/resources.hpp"

#include "services/service_args.hpp"

namespace dossarim::services {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // The counter is read and advanced under the lock, so two concurrent adds always get different
  // ids.
  std::uint32_t rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  // The resource's destructor runs after the lock_guard releases the mutex; std::mutex is not
  // recursive, so a destructor calling back into the table would otherwise deadlock.
  std::shared_ptr<Resource> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return false;
  dropped = std::move(it->second);
  resources_.erase(it);
  return true;
}

std::shared_ptr<Resource> ResourceTable::find(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  // Returns a copy of the shared owner, not a reference into the map, so the result stays valid if
  // another thread closes the id.
  return it == resources_.end() ? nullptr : it->second;
}

namespace {

class ResourcesService : public Service {
 public:
  explicit ResourcesService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string_view group() const override { return "resources"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    if (name != "close") {
      respond(std::unexpected(Json("unknown command " + std::string(name))));
      return;
    }
    auto rid = args::rid(request.args);
    if (!rid) {
      respond(std::unexpected(Json(rid.error())));
    } else if (!table_->close(*rid)) {
      respond(std::unexpected(Json("unknown resource id " + std::to_string(*rid))));
    } else {
      respond(Json(nullptr));
    }
  }

 private:
  std::shared_ptr<ResourceTable> table_;
};

}  // namespace

std::unique_ptr<Service> make_resources_service(std::shared_ptr<ResourceTable> table) {
  return std::make_unique<ResourcesService>(std::move(table));
}

}  // namespace dossarim::services
