#pragma once

// The "store" group: JSON key-value stores, one file each, kept in the application's data
// folder. A store path is taken relative to that folder and must stay inside it (else
// "forbidden path: <path>"). Files are rewritten atomically: a temporary file in the same
// folder is written, flushed to disk and renamed over the store. Every read and write acts
// below the store's folder opened and verified anew, so a folder swapped for a symbolic link
// after the check is never followed. With autoSave (the default) every change is saved before
// the reply. Argument shapes: see docs/bridge.md, "Plugin services".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "services/paths.hpp"
#include "services/resources.hpp"
#include "services/service.hpp"

namespace dossarim::services {

struct StoreServiceSettings {
  AppPaths paths;                            // `data` holds the stores
  std::shared_ptr<ResourceTable> resources;  // loaded stores
};

std::unique_ptr<Service> make_store_service(StoreServiceSettings settings);

// Replaces `file` (absolute, resolved) with `content` atomically (temporary file, fsync,
// rename, fsync of the folder), acting below the verified folder and creating the missing
// folders without following links. On failure the old file is untouched and the temporary
// file removed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view content);

}  // namespace dossarim::services
