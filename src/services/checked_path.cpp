/*
 * Turns a page-named path into a scope-checked absolute path, then acts on that exact file through
 * descriptors. The parent folder is opened with O_PATH and its /proc/self/fd link is compared with
 * the checked path, so a folder swapped for a symbolic link after the check fails with ELOOP. The
 * file itself is opened with openat below that handle with O_NOFOLLOW. The usual order is
 * check_path, then place_of or make_dirs_verified, then open_at or open_for_read, then read_all or
 * write_all.
 */
#include "services/checked_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "services/scope.hpp"
#include "services/service_args.hpp"

namespace dossarim::services {

namespace fs = std::filesystem;

std::expected<CheckedPath, std::string> check_path(const CallScopes& scopes, const Folders& folders,
                                                   const std::string& given, const Json* base_dir) {
  fs::path base;
  if (base_dir) {
    auto number = args::as_unsigned(*base_dir);
    // The bound keeps the cast to int in range, so a large number cannot become another folder's
    // number.
    if (!number || *number > 1000) return std::unexpected("unknown base directory");
    auto dir = folders.directory(static_cast<int>(*number));
    if (!dir) return std::unexpected(dir.error());
    base = *dir;
  }
  auto resolved = resolve_for_access(given, base);
  // A path that does not resolve gets the same message as one outside the scopes.
  if (!resolved || !PathScope(scopes, folders).allows(*resolved)) {
    return std::unexpected("forbidden path: " + given);
  }
  return CheckedPath{*resolved, given};
}

std::expected<UniqueFd, int> open_dir_verified(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::unexpected(errno);
  // readlink gives the kernel's path of the opened folder; it differs from `dir` when any part of
  // `dir` was a symbolic link at open time.
  if (std::string_view(buffer, static_cast<size_t>(n)) != dir.native())
    return std::unexpected(ELOOP);
  return fd;
}

std::expected<UniqueFd, int> make_dirs_verified(const fs::path& dir, mode_t mode) {
  fs::path existing = dir;
  std::vector<std::string> missing;
  std::error_code ec;
  // symlink_status counts a dangling link as existing, so it is opened and verified rather than
  // created through. For /a/b/c with only /a present, missing becomes {c, b}, and b is made before
  // c.
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  auto fd = open_dir_verified(existing);
  if (!fd) return fd;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted so a folder made meanwhile is still used; the O_NOFOLLOW open below then
    // refuses it if it is a link.
    if (::mkdirat(fd->get(), it->c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    UniqueFd next(::openat(fd->get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    *fd = std::move(next);
  }
  return fd;
}

std::expected<Place, int> place_of(const fs::path& resolved) {
  std::string name = resolved.filename().string();
  // "/" and paths ending in "." or ".." have no final name for openat to use.
  if (name.empty() || name == "." || name == ".." || !resolved.has_parent_path()) {
    return std::unexpected(EINVAL);
  }
  auto dir = open_dir_verified(resolved.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return Place{std::move(*dir), std::move(name)};
}

std::expected<UniqueFd, int> open_at(const Place& place, int flags, mode_t mode) {
  UniqueFd fd(::openat(place.dir.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> open_for_read(const fs::path& resolved) {
  auto place = place_of(resolved);
  if (!place) return std::unexpected(place.error());
  // O_NONBLOCK stops the open from waiting on a FIFO; it is cleared once fstat shows a regular
  // file, so reads block normally.
  auto fd = open_at(*place, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(errno);
  return fd;
}

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, and zero bytes means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A short write drops only the bytes written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace dossarim::services
