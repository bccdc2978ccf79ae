#include "services/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/checked_path.hpp"
#include "services/unique_fd.hpp"

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// IN_EXCL_UNLINK: a file that was removed but is still open reports nothing more.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr std::size_t kReadSize = std::size_t{64} * 1024;

bool below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The handle of a checked path: its folder opened and verified, the final name opened without
// following a link. ELOOP for a link, ENOTDIR for a non-folder where a folder is wanted.
std::expected<UniqueFd, int> open_checked(const std::string& path, bool* folder) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  auto fd = open_at(*place, O_PATH);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  *folder = S_ISDIR(st.st_mode);
  return fd;
}

// The names of the folders directly in the folder `fd`, counting every entry read against
// `budget`; absent when the budget runs out.
std::optional<std::vector<std::string>> subfolders(int fd, std::size_t& budget) {
  UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return std::vector<std::string>{};
  DIR* stream = ::fdopendir(readable.get());
  if (!stream) return std::vector<std::string>{};
  readable.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    if (budget == 0) return std::nullopt;
    --budget;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (is_folder) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(
    Deliver deliver, WatchLimits limits) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot watch folders: " + std::generic_category().message(errno));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(fd, std::move(deliver), limits));
}

FolderWatcher::FolderWatcher(int inotify_fd, Deliver deliver, WatchLimits limits)
    : inotify_fd_(inotify_fd),
      deliver_(std::move(deliver)),
      limits_(limits),
      context_(g_main_context_ref_thread_default()),
      buffer_(kReadSize) {
  reader_ = g_unix_fd_source_new(inotify_fd_, G_IO_IN);
  // Below the window's drawing and the page's messages: a flood of changes waits for them.
  g_source_set_priority(reader_, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(reader_, G_SOURCE_FUNC(&FolderWatcher::on_readable), this, nullptr);
  g_source_attach(reader_, context_);
}

FolderWatcher::~FolderWatcher() {
  for (GSource* source : {reader_, timer_}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  ::close(inotify_fd_);
  g_main_context_unref(context_);
}

std::expected<void, FolderWatcher::StartFailure> FolderWatcher::start(
    std::uint32_t id, const std::vector<fs::path>& paths, Recursion recursion,
    std::chrono::milliseconds window) {
  stop(id);
  Watch& watch = watches_[id];
  watch.id = id;
  watch.recursion = recursion;
  watch.window = window.count() > 0 ? window : limits_.default_window;
  scan_budget_ = limits_.max_scanned_entries;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    watch.roots.push_back(paths[i].string());
    if (auto ok = add_tree(watch, paths[i].string(), true); !ok) {
      stop(id);
      return std::unexpected(StartFailure{i, ok.error()});
    }
  }
  return {};
}

void FolderWatcher::stop(std::uint32_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  std::vector<int> wds;
  for (const auto& [wd, node] : it->second.nodes) wds.push_back(wd);
  for (int wd : wds) drop_node(it->second, wd);
  queued_ -= it->second.pending.size();
  watches_.erase(it);
}

std::expected<bool, int> FolderWatcher::add_node(Watch& watch, int fd, const std::string& path,
                                                 bool folder, bool root) {
  if (entries_ >= limits_.max_entries) return std::unexpected(0);
  // The kernel follows the descriptor's link to the very folder or file that was opened.
  const std::string handle = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_fd_, handle.c_str(), kEvents);
  if (wd < 0) return std::unexpected(errno == ENOSPC ? 0 : errno);
  if (watch.nodes.contains(wd)) return false;
  watch.nodes[wd] = Node{path, folder, root};
  users_[wd].insert(watch.id);
  ++entries_;
  return true;
}

std::expected<void, int> FolderWatcher::add_tree(Watch& watch, const std::string& top, bool root) {
  std::vector<std::string> stack{top};
  bool first = true;
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    const bool is_top = std::exchange(first, false);
    bool folder = false;
    auto fd = open_checked(path, &folder);
    if (fd && !folder && !(is_top && root)) fd = std::unexpected(ENOTDIR);
    if (!fd) {
      if (is_top) return std::unexpected(fd.error());
      continue;  // gone or replaced meanwhile: nothing to watch there
    }
    auto fresh = add_node(watch, fd->get(), path, folder, is_top && root);
    if (!fresh) {
      if (is_top || fresh.error() == 0) return std::unexpected(fresh.error());
      continue;
    }
    // A folder reached twice (a bind mount of an outer folder) is not walked again.
    if (!*fresh || !folder || watch.recursion != Recursion::Tree) continue;
    auto names = subfolders(fd->get(), scan_budget_);
    if (!names) return std::unexpected(0);
    for (auto& name : *names) stack.push_back(path + "/" + name);
  }
  return {};
}

void FolderWatcher::grow(Watch& watch, const std::string& path) {
  auto ok = add_tree(watch, path, false);
  if (!ok && ok.error() == 0) {
    watch.overflowed = true;
    schedule(watch);
  }
}

void FolderWatcher::drop_node(Watch& watch, int wd) {
  if (watch.nodes.erase(wd) == 0) return;
  --entries_;
  auto users = users_.find(wd);
  if (users == users_.end()) return;
  users->second.erase(watch.id);
  if (users->second.empty()) {
    ::inotify_rm_watch(inotify_fd_, wd);
    users_.erase(users);
  }
}

void FolderWatcher::drop_tree(Watch& watch, const std::string& path) {
  std::vector<int> wds;
  for (const auto& [wd, node] : watch.nodes) {
    if (below(node.path, path)) wds.push_back(wd);
  }
  for (int wd : wds) drop_node(watch, wd);
}

void FolderWatcher::move_tree(Watch& watch, const std::string& from, const std::string& to) {
  for (auto& [wd, node] : watch.nodes) {
    if (below(node.path, from)) node.path = to + node.path.substr(from.size());
  }
}

void FolderWatcher::queue(Watch& watch, std::string type, std::vector<std::string> paths) {
  std::string key = type;
  for (const auto& path : paths) key += '\0' + path;
  if (watch.pending_keys.contains(key)) {
    // The same change again: it keeps its latest place, so the order of what is delivered
    // ends as the folder does.
    auto same = std::ranges::find_if(watch.pending, [&](const WatchChange& change) {
      return change.type == type && change.paths == paths;
    });
    if (same != watch.pending.end()) std::rotate(same, same + 1, watch.pending.end());
    schedule(watch);
    return;
  }
  if (queued_ >= limits_.max_queued_changes) {
    watch.overflowed = true;
  } else {
    watch.pending_keys.insert(std::move(key));
    watch.pending.push_back(WatchChange{std::move(type), std::move(paths)});
    ++queued_;
  }
  schedule(watch);
}

void FolderWatcher::schedule(Watch& watch) {
  if (watch.due) return;
  watch.due = Clock::now() + watch.window;
  arm_timer();
}

void FolderWatcher::arm_timer() {
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, watch] : watches_) {
    if (watch.due && (!earliest || *watch.due < *earliest)) earliest = watch.due;
  }
  if (!earliest) return;
  if (timer_ && timer_due_ <= *earliest) return;
  if (timer_) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
  timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)));
  timer_due_ = *earliest;
  g_source_set_callback(timer_, &FolderWatcher::on_timer, this, nullptr);
  g_source_attach(timer_, context_);
}

gboolean FolderWatcher::on_timer(gpointer self) {
  auto* watcher = static_cast<FolderWatcher*>(self);
  g_source_unref(std::exchange(watcher->timer_, nullptr));  // the context drops it on return
  watcher->flush_due();
  return G_SOURCE_REMOVE;
}

void FolderWatcher::flush_due() {
  const auto now = Clock::now();
  std::vector<std::pair<std::uint32_t, WatchChange>> out;
  for (auto& [id, watch] : watches_) {
    if (!watch.due || *watch.due > now) continue;
    for (auto& change : watch.pending) out.emplace_back(id, std::move(change));
    queued_ -= watch.pending.size();
    watch.pending.clear();
    watch.pending_keys.clear();
    if (std::exchange(watch.overflowed, false)) {
      out.emplace_back(id, WatchChange{"modify", watch.roots});
    }
    watch.due.reset();
  }
  arm_timer();
  for (const auto& [id, change] : out) deliver_(id, change);
}

gboolean FolderWatcher::on_readable(gint, GIOCondition, gpointer self) {
  static_cast<FolderWatcher*>(self)->read_events();
  return G_SOURCE_CONTINUE;
}

void FolderWatcher::read_events() {
  ssize_t n;
  do {
    n = ::read(inotify_fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  Batch batch;
  for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
    inotify_event header{};
    std::copy_n(buffer_.data() + at, sizeof header, reinterpret_cast<char*>(&header));
    const char* name = buffer_.data() + at + sizeof header;
    batch.push_back(RawEvent{header.wd, header.mask, header.cookie,
                             std::string(name, ::strnlen(name, header.len))});
    at += sizeof header + header.len;
  }
  scan_budget_ = limits_.max_scanned_entries;
  handle(batch);
}

void FolderWatcher::handle(const Batch& batch) {
  Arrivals arrivals;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].mask & IN_MOVED_TO) arrivals.emplace(batch[i].cookie, i);
  }
  std::map<std::uint32_t, std::set<std::size_t>> paired;  // per watch: arrivals already told
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RawEvent& event = batch[i];
    if (event.mask & IN_Q_OVERFLOW) {
      // The kernel dropped changes: every watch tells the page to look again.
      for (auto& [id, watch] : watches_) {
        watch.overflowed = true;
        schedule(watch);
      }
      continue;
    }
    auto users = users_.find(event.wd);
    if (users == users_.end()) continue;
    const std::vector<std::uint32_t> ids(users->second.begin(), users->second.end());
    for (std::uint32_t id : ids) {
      auto watch = watches_.find(id);
      if (watch == watches_.end() || !watch->second.nodes.contains(event.wd)) continue;
      if (event.mask & IN_IGNORED) {
        drop_node(watch->second, event.wd);
        continue;
      }
      handle_in(watch->second, batch, i, arrivals, paired[id]);
    }
  }
}

void FolderWatcher::handle_in(Watch& watch, const Batch& batch, std::size_t index,
                              const Arrivals& arrivals, std::set<std::size_t>& paired) {
  const RawEvent& event = batch[index];
  const Node node = watch.nodes.at(event.wd);
  const bool is_folder = (event.mask & IN_ISDIR) != 0;
  const bool tree = watch.recursion == Recursion::Tree;
  const std::string path = event.name.empty() ? node.path : node.path + "/" + event.name;

  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    // A folder below a watched one was already reported (and moved) through its parent.
    if (node.root) {
      queue(watch, "remove", {node.path});
      drop_tree(watch, node.path);
    } else if (!(event.mask & IN_MOVE_SELF)) {
      drop_node(watch, event.wd);
    }
  } else if (event.mask & IN_CREATE) {
    queue(watch, "create", {path});
    if (is_folder && tree) grow(watch, path);
  } else if (event.mask & IN_DELETE) {
    queue(watch, "remove", {path});
    if (is_folder) drop_tree(watch, path);
  } else if (event.mask & IN_MODIFY) {
    queue(watch, "modify", {path});
  } else if (event.mask & IN_ATTRIB) {
    queue(watch, "attributes", {path});
  } else if (event.mask & IN_MOVED_FROM) {
    auto arrival = arrivals.find(event.cookie);
    if (arrival == arrivals.end() || arrival->second < index ||
        !watch.nodes.contains(batch[arrival->second].wd)) {
      queue(watch, "remove", {path});
      if (is_folder) drop_tree(watch, path);
      return;
    }
    const RawEvent& to = batch[arrival->second];
    const std::string moved_to = watch.nodes.at(to.wd).path + "/" + to.name;
    paired.insert(arrival->second);
    if (to.wd == event.wd) {
      queue(watch, "rename", {path, moved_to});
    } else {
      queue(watch, "remove", {path, moved_to});
      queue(watch, "create", {moved_to, path});
    }
    if (is_folder) move_tree(watch, path, moved_to);
  } else if (event.mask & IN_MOVED_TO) {
    if (paired.contains(index)) return;
    queue(watch, "create", {path});
    if (is_folder && tree) grow(watch, path);
  }
}

}  // namespace dossarim::services
