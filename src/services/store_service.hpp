#pragma once

// The "store" group: JSON key-value stores, one file each, kept in the application's data
// folder. A store path is taken relative to that folder and must stay inside it (else
// "forbidden path: <path>"). Files are rewritten atomically: a temporary file in the same
// folder is written, flushed to disk and renamed over the store. Every read and write acts
// below the store's folder opened and verified anew, so a folder swapped for a symbolic link
// after the check is never followed. With autoSave (the default) every change is saved before
// the reply. A store holds at most what one page message may (kMaxStoreBytes of text and the
// nesting, members and nodes of bounded_json.hpp): a change past that is refused and undone,
// and a file past it is not read. Files are saved one member a line, each value written
// compactly. Argument shapes: see docs/bridge.md, "Plugin services".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "services/bounded_json.hpp"
#include "services/paths.hpp"
#include "services/resources.hpp"
#include "services/service.hpp"

namespace dossarim::services {

// The most text a store may be saved as (the bound of one page message).
inline constexpr std::size_t kMaxStoreBytes = std::size_t{64} << 20;

struct StoreServiceSettings {
  AppPaths paths;                            // `data` holds the stores
  std::shared_ptr<ResourceTable> resources;  // loaded stores
  // What one store may hold: the text it is saved as, and the nesting, members and nodes of
  // its data (those of a page message unless set otherwise).
  std::size_t max_bytes = kMaxStoreBytes;
  JsonLimits limits{};
};

std::unique_ptr<Service> make_store_service(StoreServiceSettings settings);

// Replaces `file` (absolute, resolved) with `content` atomically (temporary file, fsync,
// rename, fsync of the folder), acting below the verified folder and creating the missing
// folders without following links. On failure the old file is untouched and the temporary
// file removed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view content);

}  // namespace dossarim::services
