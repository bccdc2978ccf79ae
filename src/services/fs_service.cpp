/*
 * Implements the "fs" service group: handle looks a command name up in a fixed table and runs the
 * matching member, whose result or error text goes back through respond_with. Each path argument
 * first passes check_path against the call's scopes and the resolved folders. The operations then
 * work through descriptors from place_of, open_at and open_for_read. Open files, line readers and
 * watches live in the resource table under a number the page holds, and later commands find them
 * by that number. All watches share one FolderWatcher made on first use.
 */
#include "services/fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "services/checked_path.hpp"
#include "services/folder_watch.hpp"
#include "services/service_args.hpp"
#include "services/unique_fd.hpp"

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;
using Result = ServiceResult;

// Masks for page modes and for existing files: 0666 drops every execute bit and the set-id and
// sticky bits, so 04755 becomes 0644. 0777 keeps a folder's permission bits but still drops 04000,
// 02000 and 01000.
constexpr mode_t kFileModeBits = 0666;
constexpr mode_t kFolderModeBits = 0777;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Text for the page: file contents and names may hold bytes that are not UTF-8.
// Ill-formed sequences become U+FFFD; NUL characters are kept.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // g_utf8_make_valid returns a NUL-terminated copy, and appending it as a C string stops at the
  // first NUL. The text is therefore fixed one NUL-free piece at a time, with each NUL put back
  // between pieces: "a\0b" gives "a", NUL, "b". The reserve is only a hint, since replacement
  // characters take three bytes.
  for (;;) {
    size_t nul = bytes.find('\0');
    std::string_view piece = bytes.substr(0, nul);
    gchar* fixed = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
    out += fixed;
    g_free(fixed);
    if (nul == std::string_view::npos) return out;
    out.push_back('\0');
    bytes.remove_prefix(nul + 1);
  }
}

// ---- descriptor-level helpers: act on the resolved path and nothing else ----

// Removes `name` below `dir` and, for a folder, everything in it, never following a link.
std::expected<void, int> remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  // Stats the entry itself, so a link to a folder is unlinked below as an entry and its target is
  // left alone.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was swapped for a link or a
    // non-folder after the stat, instead of descending into it.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    DIR* stream = ::fdopendir(fd);
    // On success fdopendir takes over fd and closedir closes it later; on failure fd is closed
    // here, with errno saved first because close may change it.
    if (!stream) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    // Names are collected before anything is removed, so the stream is not read while its folder
    // changes under it.
    std::vector<std::string> children;
    while (dirent* entry = ::readdir(stream)) {
      std::string_view child = entry->d_name;
      if (child != "." && child != "..") children.emplace_back(child);
    }
    for (const auto& child : children) {
      // Each level names its children relative to an already opened folder. Recursion depth and
      // open descriptors grow with the folder depth. The first failure stops the walk, and what
      // was already removed stays gone.
      if (auto ok = remove_tree_at(::dirfd(stream), child); !ok) return ok;
    }
    // The folder is removed only after its children, as AT_REMOVEDIR needs it empty.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

Json file_info(const struct stat& st) {
  // Truncates to whole milliseconds: tv_sec 1 with tv_nsec 999999999 gives 1999.
  auto millis = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  // "birthtime" and "fileAttributes" are always null. "readonly" is true only when nobody has a
  // write bit, so 0444 is read-only and 0644 is not.
  return {
      {"isFile", S_ISREG(st.st_mode)},
      {"isDirectory", S_ISDIR(st.st_mode)},
      {"isSymlink", S_ISLNK(st.st_mode)},
      {"size", static_cast<std::uint64_t>(st.st_size)},
      {"mtime", millis(st.st_mtim)},
      {"atime", millis(st.st_atim)},
      {"birthtime", nullptr},
      {"readonly", (st.st_mode & 0222) == 0},
      {"fileAttributes", nullptr},
      {"dev", static_cast<std::uint64_t>(st.st_dev)},
      {"ino", static_cast<std::uint64_t>(st.st_ino)},
      {"mode", static_cast<std::uint32_t>(st.st_mode)},
      {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
      {"uid", static_cast<std::uint32_t>(st.st_uid)},
      {"gid", static_cast<std::uint32_t>(st.st_gid)},
      {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
      {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
      {"blocks", static_cast<std::uint64_t>(st.st_blocks)},
  };
}

// ---- resources ----

class FileHandle : public Resource {
 public:
  explicit FileHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, int> write(std::string_view data) {
    // The mutex keeps two writes, or a write and a truncate, on one handle from interleaving if
    // calls arrive from more than one thread.
    std::lock_guard lock(mutex_);
    return write_all(fd_.get(), data);
  }
  std::expected<void, int> truncate(off_t length) {
    std::lock_guard lock(mutex_);
    if (::ftruncate(fd_.get(), length) != 0) return std::unexpected(errno);
    return {};
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

// Hands out a file's lines one call at a time, keeping the unread rest in buffer_ between calls.
class LineReader : public Resource {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line without its line break; absent at the end of the file.
  std::expected<std::optional<std::string>, int> next() {
    std::lock_guard lock(mutex_);
    for (;;) {
      // A line is cut at the first newline. At the end, a last line without one is returned whole:
      // "a\nb" gives "a", "b", then no value. "a\n" gives "a", then no value, with no empty last
      // line.
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos || (eof_ && !buffer_.empty())) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline == std::string::npos ? buffer_.size() : newline + 1);
        // A CRLF ending loses its "\r"; each line is made valid UTF-8 separately.
        if (line.ends_with('\r')) line.pop_back();
        return valid_utf8(line);
      }
      if (eof_) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // A read interrupted by a signal is retried. Other errors are returned with buffer_ kept, so
      // a later call can go on.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) eof_ = true;
      // A line stays whole in buffer_ until a newline or the end arrives, however long it is.
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

// A watch as the page holds it: ends its reports when the page closes it.
class WatchResource : public Resource {
 public:
  explicit WatchResource(std::shared_ptr<FolderWatcher> watcher) : watcher_(std::move(watcher)) {}
  ~WatchResource() override {
    // Only a watch that started is stopped: id_ is set by started, which watch calls after start
    // succeeded.
    if (id_) watcher_->stop(*id_);
  }
  void started(std::uint32_t id) { id_ = id; }

 private:
  // Shared, so the watcher lives at least as long as any watch the page holds.
  std::shared_ptr<FolderWatcher> watcher_;
  std::optional<std::uint32_t> id_;
};

// ---- the service ----

using Target = CheckedPath;

class FsService : public Service {
 public:
  explicit FsService(FsServiceSettings settings) : s_(std::move(settings)) {}
  std::string_view group() const override { return "fs"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    using Handler = Result (FsService::*)(const Request&);
    // Built once. A name not in the table becomes an "unknown command" error through respond_with,
    // like any other failure.
    static const std::map<std::string_view, Handler> handlers = {
        {"copy_file", &FsService::copy_file},
        {"create", &FsService::create},
        {"exists", &FsService::exists},
        {"ftruncate", &FsService::ftruncate},
        {"mkdir", &FsService::mkdir},
        {"read_dir", &FsService::read_dir},
        {"read_file", &FsService::read_file},
        {"read_text_file", &FsService::read_text_file},
        {"read_text_file_lines", &FsService::read_text_file_lines},
        {"read_text_file_lines_next", &FsService::read_text_file_lines_next},
        {"remove", &FsService::remove},
        {"rename", &FsService::rename},
        {"stat", &FsService::stat},
        {"truncate", &FsService::truncate},
        {"watch", &FsService::watch},
        {"write", &FsService::write},
        {"write_file", &FsService::write_file},
        {"write_text_file", &FsService::write_text_file},
    };
    respond_with(respond, [&]() -> Result {
      auto it = handlers.find(name);
      if (it == handlers.end()) return std::unexpected("unknown command " + std::string(name));
      return (this->*(it->second))(request);
    });
  }

 private:
  // The path argument `key`, resolved and checked against the call's scopes.
  std::expected<Target, std::string> target(const Request& r, std::string_view key = "path",
                                            std::string_view base_key = "baseDir") const {
    // key and base_key name the request arguments, so rename and copy_file check two paths, each
    // against its own base folder.
    auto given = args::text(r.args, key);
    if (!given) return std::unexpected(given.error());
    return check(r, *given, args::option(r.args, base_key));
  }

  std::expected<Target, std::string> check(const Request& r, const std::string& given,
                                           const Json* base_dir) const {
    return check_path(r.scopes, s_.folders, given, base_dir);
  }

  // Messages read like "cannot open notes.txt: No such file or directory", using the path as the
  // page gave it.
  static std::string failure(std::string_view what, const Target& t, int err) {
    if (err == ELOOP) return "forbidden path: " + t.given;  // a link appeared after the check
    return std::string(what) + " " + t.given + ": " + errno_text(err);
  }

  // The "mode" option masked to `allowed`: files the page writes never get an execute bit
  // (nor a set-id bit); folders keep the permission bits.
  static std::expected<mode_t, std::string> mode_option(const Request& r, mode_t fallback,
                                                        mode_t allowed) {
    // A missing mode gives the fallback, also masked. A mode that is present but not an unsigned
    // number fails the call rather than being ignored.
    const Json* mode = args::option(r.args, "mode");
    if (!mode) return static_cast<mode_t>(fallback & allowed);
    auto number = args::as_unsigned(*mode);
    if (!number) return std::unexpected("argument `options.mode` must be a number");
    return static_cast<mode_t>(*number & allowed);
  }

  // Makes the existing regular file `fd` lose its execute and set-id bits before the page's
  // data goes into it, then empties it unless the data is appended.
  enum class Content { Replace, Append };
  static std::expected<void, int> prepare_for_page_data(int fd, Content content) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // 07111 covers every execute bit plus the set-user, set-group and sticky bits, so 04755
    // becomes 0644. This happens before truncating or writing, so the page's data never sits in a
    // file still marked executable. Only regular files are changed.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07111) != 0 &&
        ::fchmod(fd, st.st_mode & kFileModeBits) != 0) {
      return std::unexpected(errno);
    }
    if (content == Content::Replace && ::ftruncate(fd, 0) != 0) return std::unexpected(errno);
    return {};
  }

  Result exists(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto place = place_of(t->resolved);
    if (!place) {
      // place_of's ENOENT or ENOTDIR (a missing parent, or one that is not a folder) means the
      // path does not exist. Other errors, such as EACCES, are reported.
      if (place.error() == ENOENT || place.error() == ENOTDIR) return false;
      return std::unexpected(failure("cannot check", *t, place.error()));
    }
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(failure("cannot check", *t, errno));
    }
    return !S_ISLNK(st.st_mode);  // a link left unresolved points nowhere
  }

  // Shared by read_file and read_text_file: the whole file is read into memory, then returned as a
  // byte list or as text made valid UTF-8.
  std::expected<std::string, std::string> read_bytes(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto fd = open_for_read(t->resolved);
    if (!fd) return std::unexpected(failure("cannot open", *t, fd.error()));
    auto data = read_all(fd->get());
    if (!data) return std::unexpected(failure("cannot read", *t, data.error()));
    return *data;
  }

  Result read_file(const Request& r) {
    auto data = read_bytes(r);
    if (!data) return std::unexpected(data.error());
    return args::byte_list(*data);
  }

  Result read_text_file(const Request& r) {
    auto data = read_bytes(r);
    if (!data) return std::unexpected(data.error());
    return valid_utf8(*data);
  }

  Result read_text_file_lines(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto fd = open_for_read(t->resolved);
    if (!fd) return std::unexpected(failure("cannot open", *t, fd.error()));
    // The descriptor moves into a LineReader in the resource table; the page gets its number and
    // pulls lines with read_text_file_lines_next.
    return s_.resources->add(std::make_shared<LineReader>(std::move(*fd)));
  }

  Result read_text_file_lines_next(const Request& r) {
    auto rid = args::rid(r.args);
    if (!rid) return std::unexpected(rid.error());
    auto reader = s_.resources->get<LineReader>(*rid);
    if (!reader) return std::unexpected("unknown resource id " + std::to_string(*rid));
    auto line = reader->next();
    if (!line) return std::unexpected("cannot read: " + errno_text(line.error()));
    // At the end the reader is closed and [null, true] returned, so a later call with that number
    // fails as unknown. Each line comes as [line, false]. A read error leaves the reader open.
    if (!*line) {
      s_.resources->close(*rid);
      return Json::array({nullptr, true});
    }
    return Json::array({**line, false});
  }

  Result read_dir(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto place = place_of(t->resolved);
    if (!place) return std::unexpected(failure("cannot read folder", *t, place.error()));
    auto fd = open_at(*place, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(failure("cannot read folder", *t, fd.error()));
    // fdopendir takes over the descriptor on success, so it is released from UniqueFd only then,
    // avoiding a double close. If fdopendir fails, the UniqueFd still closes it.
    DIR* stream = ::fdopendir(fd->get());
    if (!stream) return std::unexpected(failure("cannot read folder", *t, errno));
    fd->release();
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    std::vector<std::pair<std::string, Json>> entries;
    while (dirent* entry = ::readdir(stream)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that vanished, or cannot be stat-ed, after readdir listed it is skipped. Links
      // are reported as links, not followed.
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string shown = valid_utf8(name);
      entries.emplace_back(shown, Json{{"name", shown},
                                       {"isDirectory", S_ISDIR(st.st_mode)},
                                       {"isFile", S_ISREG(st.st_mode)},
                                       {"isSymlink", S_ISLNK(st.st_mode)}});
    }
    // Sorted byte-wise by the UTF-8-fixed name, so the listing comes in the same order each call.
    // Two names fixed to the same text both stay.
    std::ranges::sort(entries, {}, &std::pair<std::string, Json>::first);
    Json out = Json::array();
    for (auto& [name, entry] : entries) out.push_back(std::move(entry));
    return out;
  }

  Result mkdir(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto recursive = args::flag(r.args, "recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    auto mode = mode_option(r, 0777, kFolderModeBits);
    if (!mode) return std::unexpected(mode.error());
    // Without recursive, one mkdirat: an existing entry fails with EEXIST and a missing parent
    // with ENOENT. The process umask narrows the mode further, as with mkdir.
    if (!*recursive) {
      auto place = place_of(t->resolved);
      if (!place) return std::unexpected(failure("cannot create folder", *t, place.error()));
      if (::mkdirat(place->dir.get(), place->name.c_str(), *mode) != 0) {
        return std::unexpected(failure("cannot create folder", *t, errno));
      }
      return nullptr;
    }
    auto dir = make_dirs_verified(t->resolved, *mode);
    if (!dir) return std::unexpected(failure("cannot create folder", *t, dir.error()));
    return nullptr;
  }

  Result create(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto place = place_of(t->resolved);
    if (!place) return std::unexpected(failure("cannot create", *t, place.error()));
    // No O_EXCL or O_TRUNC, so an existing file is opened too; prepare_for_page_data then empties
    // it and drops its execute bits. A new file gets 0666 narrowed by the umask.
    auto fd = open_at(*place, O_WRONLY | O_CREAT, kFileModeBits);
    if (!fd) return std::unexpected(failure("cannot create", *t, fd.error()));
    if (auto ok = prepare_for_page_data(fd->get(), Content::Replace); !ok) {
      return std::unexpected(failure("cannot create", *t, ok.error()));
    }
    // The page writes through the returned number with write, and resizes with ftruncate.
    return s_.resources->add(std::make_shared<FileHandle>(std::move(*fd)));
  }

  Result write(const Request& r) {
    auto rid = args::rid(r.args);
    if (!rid) return std::unexpected(rid.error());
    auto data = args::bytes(r.args, "data");
    if (!data) return std::unexpected(data.error());
    auto file = s_.resources->get<FileHandle>(*rid);
    if (!file) return std::unexpected("unknown resource id " + std::to_string(*rid));
    if (auto ok = file->write(*data); !ok)
      return std::unexpected("cannot write: " + errno_text(ok.error()));
    // Returns the count of bytes given, which write_all has written in full when it succeeds.
    return data->size();
  }

  static std::expected<off_t, std::string> length_arg(const Request& r) {
    // A missing or null "len" means 0, so truncate and ftruncate empty the file by default.
    if (!r.args.contains("len") || r.args["len"].is_null()) return 0;
    auto len = args::unsigned_int(r.args, "len");
    if (!len) return std::unexpected(len.error());
    return static_cast<off_t>(*len);
  }

  Result ftruncate(const Request& r) {
    auto rid = args::rid(r.args);
    if (!rid) return std::unexpected(rid.error());
    auto len = length_arg(r);
    if (!len) return std::unexpected(len.error());
    auto file = s_.resources->get<FileHandle>(*rid);
    if (!file) return std::unexpected("unknown resource id " + std::to_string(*rid));
    if (auto ok = file->truncate(*len); !ok)
      return std::unexpected("cannot truncate: " + errno_text(ok.error()));
    return nullptr;
  }

  Result truncate(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto len = length_arg(r);
    if (!len) return std::unexpected(len.error());
    auto place = place_of(t->resolved);
    if (!place) return std::unexpected(failure("cannot truncate", *t, place.error()));
    // Opens without O_CREAT, so a missing file fails with ENOENT instead of being made.
    auto fd = open_at(*place, O_WRONLY);
    if (!fd) return std::unexpected(failure("cannot truncate", *t, fd.error()));
    if (::ftruncate(fd->get(), *len) != 0)
      return std::unexpected(failure("cannot truncate", *t, errno));
    return nullptr;
  }

  // Writes `data` to the checked file. A file this call created is removed again when the
  // write fails; an existing file is never removed.
  Result write_to(const Request& r, const Target& t, std::string_view data) {
    auto append = args::flag(r.args, "append", false);
    auto create = args::flag(r.args, "create", true);
    auto create_new = args::flag(r.args, "createNew", false);
    auto mode = mode_option(r, 0666, kFileModeBits);
    // Each flag is checked before the mode, so a bad flag's error is the one reported.
    for (const auto* e : {&append, &create, &create_new}) {
      if (!*e) return std::unexpected(e->error());
    }
    if (!mode) return std::unexpected(mode.error());
    auto place = place_of(t.resolved);
    if (!place) return std::unexpected(failure("cannot write", t, place.error()));

    const int base = O_WRONLY | (*append ? O_APPEND : 0);
    bool created = false;
    std::expected<UniqueFd, int> fd = std::unexpected(ENOENT);
    // Creating first uses O_EXCL; success here is the only case marked created, so only a file
    // this call made is ever removed again. The mode applies only to such a new file.
    if (*create || *create_new) {
      fd = open_at(*place, base | O_CREAT | O_EXCL, *mode);
      created = fd.has_value();
    }
    // Falls back to an existing file when creation found one or was off. With the defaults and an
    // existing file: EEXIST, then the file is opened and replaced. With create false: the ENOENT
    // set above lets this open run, and a missing file fails with its ENOENT. With createNew: no
    // fallback, so an existing file fails with EEXIST. Another creation error, such as EACCES, is
    // reported as is.
    if (!fd && !*create_new && (fd.error() == EEXIST || !*create)) {
      fd = open_at(*place, base);
      if (fd) {
        // The existing file is emptied unless appending, and loses its execute bits either way,
        // before any data goes in.
        auto ready = prepare_for_page_data(fd->get(), *append ? Content::Append : Content::Replace);
        if (!ready) return std::unexpected(failure("cannot write", t, ready.error()));
      }
    }
    if (!fd) return std::unexpected(failure("cannot write", t, fd.error()));
    if (auto ok = write_all(fd->get(), data); !ok) {
      // The descriptor is closed before the unlink. An existing file keeps what was written, and
      // was already emptied unless appending.
      fd->reset();
      if (created) ::unlinkat(place->dir.get(), place->name.c_str(), 0);
      return std::unexpected(failure("cannot write", t, ok.error()));
    }
    return nullptr;
  }

  Result write_file(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto data = args::bytes(r.args, "data");
    if (!data) return std::unexpected(data.error());
    return write_to(r, *t, *data);
  }

  Result write_text_file(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto data = args::text(r.args, "data");
    if (!data) return std::unexpected(data.error());
    return write_to(r, *t, *data);
  }

  Result remove(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto recursive = args::flag(r.args, "recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    auto place = place_of(t->resolved);
    if (!place) return std::unexpected(failure("cannot remove", *t, place.error()));
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(failure("cannot remove", *t, errno));
    }
    // recursive matters only for folders; a file or link is unlinked either way.
    if (S_ISDIR(st.st_mode) && *recursive) {
      if (auto ok = remove_tree_at(place->dir.get(), place->name); !ok) {
        return std::unexpected(failure("cannot remove", *t, ok.error()));
      }
      return nullptr;
    }
    // A folder without recursive uses AT_REMOVEDIR, which fails with ENOTEMPTY unless it is empty.
    if (::unlinkat(place->dir.get(), place->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) !=
        0) {
      return std::unexpected(failure("cannot remove", *t, errno));
    }
    return nullptr;
  }

  Result rename(const Request& r) {
    auto from = target(r, "oldPath", "oldPathBaseDir");
    if (!from) return std::unexpected(from.error());
    auto to = target(r, "newPath", "newPathBaseDir");
    if (!to) return std::unexpected(to.error());
    auto source = place_of(from->resolved);
    if (!source) return std::unexpected(failure("cannot rename", *from, source.error()));
    auto destination = place_of(to->resolved);
    if (!destination) return std::unexpected(failure("cannot rename to", *to, destination.error()));
    // Both places are resolved before renaming. renameat replaces an existing destination, as
    // rename does, and its error is reported against the old path.
    if (::renameat(source->dir.get(), source->name.c_str(), destination->dir.get(),
                   destination->name.c_str()) != 0) {
      return std::unexpected(failure("cannot rename", *from, errno));
    }
    return nullptr;
  }

  Result copy_file(const Request& r) {
    auto from = target(r, "fromPath", "fromPathBaseDir");
    if (!from) return std::unexpected(from.error());
    auto to = target(r, "toPath", "toPathBaseDir");
    if (!to) return std::unexpected(to.error());
    // The whole source is read into memory before the destination is opened.
    auto source = open_for_read(from->resolved);
    if (!source) return std::unexpected(failure("cannot open", *from, source.error()));
    auto data = read_all(source->get());
    if (!data) return std::unexpected(failure("cannot read", *from, data.error()));
    Request plain = r;
    // The page's options are emptied, so write_to's option lookups fall back to their defaults,
    // and the source's mode is not carried over.
    plain.args["options"] = Json::object();
    return write_to(plain, *to, *data);
  }

  Result stat(const Request& r) {
    auto t = target(r);
    if (!t) return std::unexpected(t.error());
    auto place = place_of(t->resolved);
    if (!place) return std::unexpected(failure("cannot stat", *t, place.error()));
    struct stat st {};
    // Stats the entry itself, so a link reports isSymlink rather than its target's data.
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(failure("cannot stat", *t, errno));
    }
    return file_info(st);
  }

  Result watch(const Request& r) {
    auto given = args::texts(r.args, "paths");
    if (!given) return std::unexpected(given.error());
    auto recursive = args::flag(r.args, "recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    const Json* delay = args::option(r.args, "delayMs");
    auto delay_ms = delay ? args::as_unsigned(*delay) : std::nullopt;
    // A missing or non-number delayMs gives 0, which the watcher takes as its default window.
    // Larger values are capped at 60000, so 90000 becomes one minute.
    std::chrono::milliseconds window(std::min<std::uint64_t>(delay_ms.value_or(0), 60000));
    std::vector<Target> targets;
    std::vector<fs::path> resolved;
    // Every path is checked against the same baseDir before anything starts; the first that fails
    // ends the call with nothing watched.
    for (const auto& path : *given) {
      auto t = check(r, path, args::option(r.args, "baseDir"));
      if (!t) return std::unexpected(t.error());
      resolved.push_back(t->resolved);
      targets.push_back(std::move(*t));
    }
    auto watcher = folder_watcher();
    if (!watcher) return std::unexpected(watcher.error());
    auto resource = std::make_shared<WatchResource>(*watcher);
    // The resource number doubles as the watch id, so the resource must exist before start.
    const std::uint32_t rid = s_.resources->add(resource);
    auto started =
        (*watcher)->start(rid, resolved, *recursive ? Recursion::Tree : Recursion::Folder, window);
    if (!started) {
      // The resource is closed before started was called, so its destructor stops nothing.
      // path_index maps the failure back to the page's own text, and error 0 means the limits
      // would be passed.
      s_.resources->close(rid);
      const Target& t = targets.at(started.error().path_index);
      if (started.error().error == 0) {
        return std::unexpected("cannot watch " + t.given + ": too many folders and files");
      }
      return std::unexpected(failure("cannot watch", t, started.error().error));
    }
    resource->started(rid);
    return rid;
  }

  // The one watcher of the service, made on first use on the calling (main) thread.
  std::expected<std::shared_ptr<FolderWatcher>, std::string> folder_watcher() {
    // One watcher serves every watch. A failed create is not stored, so the next watch call tries
    // again.
    if (watcher_) return watcher_;
    auto watcher = FolderWatcher::create(
        [emit = s_.emit](std::uint32_t id, const WatchChange& change) {
          // Without an emit callback, changes are dropped. Paths are made valid UTF-8 before they
          // reach the page.
          if (!emit) return;
          Json paths = Json::array();
          for (const auto& path : change.paths) paths.push_back(valid_utf8(path));
          emit(kFsWatchEvent, Json{{"id", id}, {"type", change.type}, {"paths", std::move(paths)}});
        },
        s_.watch_limits);
    if (!watcher) return std::unexpected(watcher.error());
    watcher_ = std::move(*watcher);
    return watcher_;
  }

  FsServiceSettings s_;
  std::shared_ptr<FolderWatcher> watcher_;
};

}  // namespace

std::unique_ptr<Service> make_fs_service(FsServiceSettings settings) {
  // A service given no resource table gets its own, so the numbers it hands out are known only to
  // it.
  if (!settings.resources) settings.resources = std::make_shared<ResourceTable>();
  return std::make_unique<FsService>(std::move(settings));
}

}  // namespace dossarim::services
