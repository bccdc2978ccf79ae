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

// Folder entries read in one step of adding the folders that appeared.
constexpr std::size_t kEntriesPerStep = 256;

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// The entries of the folder `fd`; empty (nothing to list) when it cannot be read.
DirStream open_listing(int fd) {
  UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return DirStream(nullptr, ::closedir);
  DirStream stream(::fdopendir(readable.get()), ::closedir);
  if (stream) readable.release();
  return stream;
}

// The next entry of `stream` that is a folder: its name, "" for an entry that is not one,
// absent at the end.
std::optional<std::string> next_folder(DIR* stream) {
  dirent* entry = ::readdir(stream);
  if (!entry) return std::nullopt;
  std::string_view name = entry->d_name;
  if (name == "." || name == "..") return std::string();
  bool is_folder = entry->d_type == DT_DIR;
  if (entry->d_type == DT_UNKNOWN) {
    struct stat st {};
    is_folder = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
  }
  return is_folder ? std::string(name) : std::string();
}

// The names of the folders directly in the folder `fd`, counting every entry read against
// `budget`; absent when the budget runs out.
std::optional<std::vector<std::string>> subfolders(int fd, std::size_t& budget) {
  DirStream stream = open_listing(fd);
  std::vector<std::string> names;
  if (!stream) return names;
  for (;;) {
    auto name = next_folder(stream.get());
    if (!name) return names;
    if (budget == 0) return std::nullopt;
    --budget;
    if (!name->empty()) names.push_back(std::move(*name));
  }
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
  // Runs when the kernel has events and, through its ready time, whenever work was left over.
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
  std::size_t budget = limits_.max_scanned_entries;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    watch.roots.push_back(paths[i].string());
    if (auto ok = add_tree(watch, paths[i].string(), budget); !ok) {
      stop(id);
      return std::unexpected(StartFailure{i, ok.error()});
    }
  }
  return {};
}

void FolderWatcher::stop(std::uint32_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  Watch& watch = it->second;
  std::vector<int> wds;
  for (const auto& [wd, node] : watch.nodes) wds.push_back(wd);
  for (int wd : wds) drop_node(watch, wd);
  queued_ -= watch.pending.size() + (watch.overflowed ? 1 : 0);
  queued_ -= std::erase_if(outbox_, [&](const auto& out) { return out.first == id; });
  std::erase_if(growth_, [&](const Growth& growth) { return growth.id == id; });
  if (listing_ && listing_->id == id) listing_.reset();
  watches_.erase(it);
  arm_timer();
}

std::expected<bool, int> FolderWatcher::add_node(Watch& watch, int fd, const std::string& path,
                                                 bool folder, bool root) {
  if (entries_ >= limits_.max_entries) return std::unexpected(0);
  make_room_for_a_kernel_watch();
  // The kernel follows the descriptor's link to the very folder or file that was opened.
  const std::string handle = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_fd_, handle.c_str(), kEvents);
  if (wd < 0) return std::unexpected(errno == ENOSPC ? 0 : errno);
  // Back while its kernel watch was held: the same watch, at no cost.
  const bool came_back = unhold(wd);
  if (watch.nodes.contains(wd)) return false;
  // Something else was watched under this name and has gone: the name is this one's now.
  if (auto before = watch.by_path.find(path); before != watch.by_path.end()) {
    drop_node(watch, before->second);
  }
  watch.nodes[wd] = Node{path, folder, root};
  watch.by_path[path] = wd;
  auto [users, first_user] = users_.try_emplace(wd);
  users->second.insert(watch.id);
  if (first_user && !came_back) ++placed_;
  ++entries_;
  return true;
}

std::expected<void, int> FolderWatcher::add_tree(Watch& watch, const std::string& top,
                                                 std::size_t& budget) {
  std::vector<std::string> stack{top};
  bool first = true;
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    const bool is_top = std::exchange(first, false);
    bool folder = false;
    auto fd = open_checked(path, &folder);
    if (fd && !folder && !is_top) fd = std::unexpected(ENOTDIR);
    if (!fd) {
      if (is_top) return std::unexpected(fd.error());
      continue;  // gone or replaced meanwhile: nothing to watch there
    }
    auto fresh = add_node(watch, fd->get(), path, folder, is_top);
    if (!fresh) {
      if (is_top || fresh.error() == 0) return std::unexpected(fresh.error());
      continue;
    }
    // A folder reached twice (a bind mount of an outer folder) is not walked again.
    if (!*fresh || !folder || watch.recursion != Recursion::Tree) continue;
    auto names = subfolders(fd->get(), budget);
    if (!names) return std::unexpected(0);
    for (auto& name : *names) stack.push_back(path + "/" + name);
  }
  return {};
}

void FolderWatcher::drop_node(Watch& watch, int wd) {
  auto node = watch.nodes.find(wd);
  if (node == watch.nodes.end()) return;
  watch.by_path.erase(node->second.path);
  watch.nodes.erase(node);
  --entries_;
  auto users = users_.find(wd);
  if (users == users_.end()) return;
  users->second.erase(watch.id);
  if (users->second.empty()) {
    users_.erase(users);
    hold(wd);
  }
}

void FolderWatcher::hold(int wd) {
  // A folder moved out and back in, as a churning program does, keeps the watch the kernel
  // made for it: placing a new one on a large folder costs a walk of all its entries.
  const auto end = Clock::now() + limits_.hold_released;
  held_[wd] = end;
  held_by_end_.emplace(end, wd);
  // Later holds end later: the timer is set for the first one already.
  if (held_.size() == 1) arm_timer();
}

bool FolderWatcher::unhold(int wd) {
  auto held = held_.find(wd);
  if (held == held_.end()) return false;
  held_by_end_.erase({held->second, wd});
  held_.erase(held);
  return true;
}

void FolderWatcher::release_held(Clock::time_point now) {
  while (!held_by_end_.empty() && held_by_end_.begin()->first <= now) {
    const int wd = held_by_end_.begin()->second;
    unhold(wd);
    ::inotify_rm_watch(inotify_fd_, wd);
  }
}

void FolderWatcher::make_room_for_a_kernel_watch() {
  if (held_.empty() || users_.size() + held_.size() < limits_.max_entries) return;
  const int wd = held_by_end_.begin()->second;
  unhold(wd);
  ::inotify_rm_watch(inotify_fd_, wd);
}

namespace {

// The entries of `map` whose key is `folder` or a path below it.
template <typename Map>
auto range_below(Map& map, const std::string& folder) {
  // Paths below `folder` sort together, between "folder/" and "folder0" ('0' follows '/').
  auto inside_end = map.lower_bound(folder + '0');
  auto self = map.find(folder);
  std::vector<typename Map::iterator> found;
  if (self != map.end()) found.push_back(self);
  for (auto it = map.lower_bound(folder + '/'); it != inside_end; ++it) found.push_back(it);
  return found;
}

}  // namespace

void FolderWatcher::drop_tree(Watch& watch, const std::string& path) {
  std::vector<int> wds;
  for (auto it : range_below(watch.by_path, path)) wds.push_back(it->second);
  for (int wd : wds) drop_node(watch, wd);
  for (auto it : range_below(watch.to_grow, path)) watch.to_grow.erase(it);
}

void FolderWatcher::move_tree(Watch& watch, const std::string& from, const std::string& to) {
  // Whatever was at the destination has been replaced by what moved there.
  drop_tree(watch, to);
  std::vector<std::pair<std::string, int>> moved;
  for (auto it : range_below(watch.by_path, from)) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    watch.by_path.erase(it);
  }
  for (auto& [path, wd] : moved) {
    watch.nodes.at(wd).path = path;
    watch.by_path[std::move(path)] = wd;
  }
  std::vector<std::string> growing;
  for (auto it : range_below(watch.to_grow, from)) {
    growing.push_back(to + it->substr(from.size()));
    watch.to_grow.erase(it);
  }
  watch.to_grow.insert(growing.begin(), growing.end());
}

void FolderWatcher::queue(Watch& watch, std::string type, std::vector<std::string> paths) {
  if (watch.overflowed) return;  // the notice to look again covers this change too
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
  if (queued_ >= limits_.max_queued_changes) make_room();
  if (watch.overflowed) return;
  if (queued_ >= limits_.max_queued_changes) {
    overflow(watch);
    return;
  }
  watch.pending_keys.insert(std::move(key));
  watch.pending.push_back(WatchChange{std::move(type), std::move(paths)});
  ++queued_;
  schedule(watch);
}

void FolderWatcher::overflow(Watch& watch) {
  if (!watch.overflowed) {
    // The page will look at the watched paths again, which tells it more than these changes.
    queued_ -= watch.pending.size();
    watch.pending.clear();
    watch.pending_keys.clear();
    watch.overflowed = true;
    ++queued_;
  }
  schedule(watch);
}

void FolderWatcher::make_room() {
  // The watch holding the most changes gives them up for a notice to look again.
  Watch* fullest = nullptr;
  for (auto& [id, watch] : watches_) {
    if (!watch.pending.empty() && (!fullest || watch.pending.size() > fullest->pending.size())) {
      fullest = &watch;
    }
  }
  if (fullest) overflow(*fullest);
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
  if (!held_by_end_.empty() && (!earliest || held_by_end_.begin()->first < *earliest)) {
    earliest = held_by_end_.begin()->first;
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
  release_held(now);
  for (auto& [id, watch] : watches_) {
    if (!watch.due || *watch.due > now) continue;
    for (auto& change : watch.pending) outbox_.emplace_back(id, std::move(change));
    watch.pending.clear();
    watch.pending_keys.clear();
    if (std::exchange(watch.overflowed, false)) {
      outbox_.emplace_back(id, WatchChange{"modify", watch.roots});
    }
    watch.due.reset();
  }
  arm_timer();
  // Delivered by the worker, at its priority and within its budget.
  if (!outbox_.empty()) g_source_set_ready_time(reader_, 0);
}

gboolean FolderWatcher::on_readable(gint, GIOCondition, gpointer self) {
  static_cast<FolderWatcher*>(self)->work();
  return G_SOURCE_CONTINUE;
}

void FolderWatcher::work() {
  const auto deadline = Clock::now() + limits_.turn_budget;
  bool more = false;
  do {
    more = step();
  } while (more && Clock::now() < deadline);
  // With work left, the next turn comes back here whether or not the kernel has more.
  g_source_set_ready_time(reader_, more ? 0 : -1);
}

bool FolderWatcher::step() {
  if (!outbox_.empty()) {
    deliver_next();
    return true;
  }
  if (!events_.empty()) {
    handle_next();
    return true;
  }
  // Folders that appeared are added once everything read so far is handled, so a folder that
  // came and went many times is looked at once, as it is now.
  if (listing_) {
    list_next();
    return true;
  }
  if (!growth_.empty()) {
    grow_next();
    return true;
  }
  if (start_growth()) return true;
  return read_events();
}

void FolderWatcher::deliver_next() {
  auto [id, change] = std::move(outbox_.front());
  outbox_.pop_front();
  --queued_;
  deliver_(id, change);
}

bool FolderWatcher::read_events() {
  ssize_t n;
  do {
    n = ::read(inotify_fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
    inotify_event header{};
    std::copy_n(buffer_.data() + at, sizeof header, reinterpret_cast<char*>(&header));
    const char* name = buffer_.data() + at + sizeof header;
    const std::uint64_t seq = next_seq_++;
    if (header.mask & IN_MOVED_TO) arrivals_[header.cookie] = seq;
    events_.push_back(RawEvent{seq, header.wd, header.mask, header.cookie,
                               std::string(name, ::strnlen(name, header.len))});
    at += sizeof header + header.len;
  }
  return true;
}

void FolderWatcher::handle_next() {
  // A departure's arrival follows it in the kernel's queue, perhaps not yet read.
  if (events_.size() == 1 && (events_.front().mask & IN_MOVED_FROM)) read_events();
  const RawEvent event = std::move(events_.front());
  events_.pop_front();
  if (event.mask & IN_MOVED_TO) {
    auto arrival = arrivals_.find(event.cookie);
    if (arrival != arrivals_.end() && arrival->second == event.seq) arrivals_.erase(arrival);
  }
  handle(event);
  if (events_.empty()) {
    for (auto& [id, watch] : watches_) watch.paired.clear();
  }
}

const FolderWatcher::RawEvent* FolderWatcher::arrival_after(const RawEvent& departure) const {
  auto arrival = arrivals_.find(departure.cookie);
  if (arrival == arrivals_.end() || events_.empty()) return nullptr;
  const std::uint64_t first = events_.front().seq;
  if (arrival->second < first || arrival->second - first >= events_.size()) return nullptr;
  return &events_[arrival->second - first];
}

void FolderWatcher::handle(const RawEvent& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    // The kernel dropped changes: every watch tells the page to look again.
    for (auto& [id, watch] : watches_) overflow(watch);
    return;
  }
  if (auto users = users_.find(event.wd); users != users_.end()) {
    const std::vector<std::uint32_t> ids(users->second.begin(), users->second.end());
    for (std::uint32_t id : ids) {
      auto watch = watches_.find(id);
      if (watch == watches_.end() || !watch->second.nodes.contains(event.wd)) continue;
      if (event.mask & IN_IGNORED) {
        drop_node(watch->second, event.wd);
        continue;
      }
      handle_in(watch->second, event);
    }
  }
  // The kernel ended the watch itself (its folder or file is gone): there is nothing to hold.
  if (event.mask & IN_IGNORED) unhold(event.wd);
}

void FolderWatcher::handle_in(Watch& watch, const RawEvent& event) {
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
    if (is_folder && tree) watch.to_grow.insert(path);
  } else if (event.mask & IN_DELETE) {
    queue(watch, "remove", {path});
    if (is_folder) drop_tree(watch, path);
  } else if (event.mask & IN_MODIFY) {
    queue(watch, "modify", {path});
  } else if (event.mask & IN_ATTRIB) {
    queue(watch, "attributes", {path});
  } else if (event.mask & IN_MOVED_FROM) {
    const RawEvent* to = arrival_after(event);
    if (!to || !watch.nodes.contains(to->wd)) {
      queue(watch, "remove", {path});
      if (is_folder) drop_tree(watch, path);
      return;
    }
    const std::string moved_to = watch.nodes.at(to->wd).path + "/" + to->name;
    watch.paired.insert(to->seq);
    if (to->wd == event.wd) {
      queue(watch, "rename", {path, moved_to});
    } else {
      queue(watch, "remove", {path, moved_to});
      queue(watch, "create", {moved_to, path});
    }
    if (is_folder) move_tree(watch, path, moved_to);
  } else if (event.mask & IN_MOVED_TO) {
    if (watch.paired.erase(event.seq) > 0) return;
    queue(watch, "create", {path});
    if (is_folder && tree) watch.to_grow.insert(path);
  }
}

bool FolderWatcher::start_growth() {
  scan_budget_ = limits_.max_scanned_entries;
  for (auto& [id, watch] : watches_) {
    for (const auto& path : watch.to_grow) growth_.push_back(Growth{id, path});
    watch.to_grow.clear();
  }
  return !growth_.empty();
}

void FolderWatcher::grow_next() {
  const Growth next = std::move(growth_.back());
  growth_.pop_back();
  auto it = watches_.find(next.id);
  if (it == watches_.end()) return;
  Watch& watch = it->second;
  // Already watched: what changed in it since arrives as its own events.
  if (watch.by_path.contains(next.path)) return;
  bool folder = false;
  auto fd = open_checked(next.path, &folder);
  if (!fd || !folder) return;  // gone or replaced meanwhile: nothing to watch there
  auto fresh = add_node(watch, fd->get(), next.path, true, false);
  if (!fresh) {
    if (fresh.error() == 0) give_up_growth(watch);
    return;
  }
  if (!*fresh || watch.recursion != Recursion::Tree) return;
  // The watch is in place before the folder is read, so nothing created meanwhile is missed.
  DirStream dir = open_listing(fd->get());
  if (dir) listing_ = Listing{next.id, next.path, std::move(dir)};
}

void FolderWatcher::list_next() {
  Watch& watch = watches_.at(listing_->id);
  for (std::size_t i = 0; i < kEntriesPerStep; ++i) {
    auto name = next_folder(listing_->dir.get());
    if (!name) {
      listing_.reset();
      return;
    }
    if (scan_budget_ == 0) {
      give_up_growth(watch);
      return;
    }
    --scan_budget_;
    if (!name->empty()) growth_.push_back(Growth{watch.id, listing_->path + "/" + *name});
  }
}

void FolderWatcher::give_up_growth(Watch& watch) {
  std::erase_if(growth_, [&](const Growth& growth) { return growth.id == watch.id; });
  if (listing_ && listing_->id == watch.id) listing_.reset();
  overflow(watch);
}

}  // namespace dossarim::services
