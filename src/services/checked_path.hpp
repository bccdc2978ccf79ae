#pragma once

// A path that a page names, checked against a call's scopes, and the descriptor-level helpers
// that act on exactly the checked file: its folder is opened and verified to be the folder
// that was checked, and the final name is never followed when it is a symbolic link.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/folders.hpp"
#include "services/service.hpp"
#include "services/unique_fd.hpp"

namespace dossarim::services {

// A page-named path after resolution and the scope check.
struct CheckedPath {
  std::filesystem::path resolved;  // absolute, normalised, symbolic links resolved
  std::string given;               // as the page wrote it (for messages)
};

// Resolves `given` (relative to the folder that the base-directory number `base_dir` names,
// else the working folder) and matches it against `scopes`. Fails with "forbidden path: "
// and the path as given when it does not resolve or lies outside the scopes, and with the
// folder lookup's message for an unknown base directory.
std::expected<CheckedPath, std::string> check_path(const CallScopes& scopes, const Folders& folders,
                                                   const std::string& given, const Json* base_dir);

// Opens the folder `dir` (absolute, resolved) and makes sure the handle is that folder: a
// folder swapped for a symbolic link after the scope check fails with ELOOP.
std::expected<UniqueFd, int> open_dir_verified(const std::filesystem::path& dir);

// Opens the folder `dir` (absolute, resolved) like open_dir_verified, first creating with
// `mode` the folders of it that do not exist yet: the deepest existing one is opened and
// verified, and each missing one is made and opened below the previous handle without
// following a symbolic link. Fails with the errno of the step that failed (ELOOP for a link).
std::expected<UniqueFd, int> make_dirs_verified(const std::filesystem::path& dir,
                                                mode_t mode = 0777);

// A resolved path as a verified parent folder and a final name.
struct Place {
  UniqueFd dir;
  std::string name;
};

// The place of a resolved path; EINVAL for a path without a final name.
std::expected<Place, int> place_of(const std::filesystem::path& resolved);

// openat below the verified folder, never following a final symbolic link (O_NOFOLLOW).
std::expected<UniqueFd, int> open_at(const Place& place, int flags, mode_t mode = 0666);

// Opens a regular file for reading; never blocks on a FIFO or device. EISDIR for a folder,
// EINVAL for anything else that is not a regular file.
std::expected<UniqueFd, int> open_for_read(const std::filesystem::path& resolved);

// Reads `fd` to its end.
std::expected<std::string, int> read_all(int fd);

// Writes all of `data`, retrying short writes.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace dossarim::services
