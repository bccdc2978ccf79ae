#pragma once

// Change reports for watched folders and files, with bounded bookkeeping and delivery.
//
// Each watched folder or file is opened and verified at its checked path (a folder swapped for
// a symbolic link is never followed) and the kernel watch is placed on that open handle, so a
// watch stays on what was checked. A recursive watch adds the folders that appear below it
// and drops the ones that go. Changes are gathered for a short window, identical ones merged,
// and then delivered; when more pile up than the bound allows, or the kernel's own queue
// overflows, the watch reports one "modify" of its watched paths instead of its changes, so
// the page knows to look again.
//
// The main loop keeps answering whatever happens in the folders: the watcher works at idle
// priority and for a bounded time per main-loop turn (reading events, handling them, adding
// the folders that appeared, delivering), and carries what is left to the next turn. Folders
// that appear are added once the events read so far are handled, each folder once however
// often it came and went meanwhile.
//
// A watcher lives on the thread whose default main context it was created on (the GTK main
// thread in the program) and must be used and destroyed there.

#include <dirent.h>
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dossarim::services {

struct WatchLimits {
  std::size_t max_entries = 4096;  // watched folders and files, all watches together
  // Changes and notices to look again waiting for delivery, all watches together. A notice
  // takes the place of its watch's changes and is never refused, so more wait only when more
  // watches than this each wait for one.
  std::size_t max_queued_changes = 1024;
  // Folder entries read at a watch's start, or to add the folders that appeared since the
  // watcher last added some.
  std::size_t max_scanned_entries = 65536;
  std::chrono::milliseconds default_window{100};  // gathering window of a watch without delay
  // How long a folder or file that stopped being watched (moved out, say) keeps its kernel
  // watch, reporting nothing, so one that comes back is not watched anew. Held kernel watches
  // and those in use stay within max_entries together.
  std::chrono::milliseconds hold_released{1000};
  // Work done in one main-loop turn before the rest waits for the next turn; at least one
  // step (one event, one folder, one delivery, a few hundred folder entries) is always done.
  std::chrono::microseconds turn_budget{5000};
};

// One change as the page receives it: "create", "modify", "remove", "rename" or "attributes",
// and the paths concerned (for a move: where from, then where to).
struct WatchChange {
  std::string type;
  std::vector<std::string> paths;
};

enum class Recursion { Folder, Tree };

class FolderWatcher {
 public:
  using Deliver = std::function<void(std::uint32_t id, const WatchChange& change)>;

  // A watcher delivering to `deliver` on the calling thread's main context; fails when the
  // kernel gives no watch instance.
  static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(Deliver deliver,
                                                                           WatchLimits limits = {});
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Why a watch did not start: which of its paths, and the errno of the failure (ELOOP for a
  // symbolic link where the checked path was), or 0 when the limits would be passed.
  struct StartFailure {
    std::size_t path_index = 0;
    int error = 0;
  };

  // Starts the watch `id` on the checked, resolved `paths` (folders or regular files); with
  // Recursion::Tree every folder below them too. `window` gathers changes before delivery
  // (zero: the default window). Watches nothing when it fails.
  std::expected<void, StartFailure> start(std::uint32_t id,
                                          const std::vector<std::filesystem::path>& paths,
                                          Recursion recursion, std::chrono::milliseconds window);
  // Ends the watch `id`; changes not yet delivered are dropped.
  void stop(std::uint32_t id);

  // Folders and files watched, all watches together.
  std::size_t entries() const { return entries_; }
  // Kernel watches placed so far: a folder or file gets one when it starts to be watched,
  // unless it is watched already or came back while its watch was held.
  std::size_t watches_placed() const { return placed_; }

 private:
  struct Node {
    std::string path;
    bool folder = false;
    bool root = false;
  };
  struct Watch {
    std::uint32_t id = 0;
    Recursion recursion = Recursion::Folder;
    std::chrono::milliseconds window{0};
    std::vector<std::string> roots;
    std::map<int, Node> nodes;           // by kernel watch descriptor
    std::map<std::string, int> by_path;  // the same nodes, by path
    std::vector<WatchChange> pending;
    std::unordered_set<std::string> pending_keys;
    bool overflowed = false;  // one notice to look again waits in place of `pending`
    std::optional<std::chrono::steady_clock::time_point> due;
    std::set<std::string> to_grow;             // folders that appeared, not yet added
    std::unordered_set<std::uint64_t> paired;  // arrivals already told with their departure
  };
  struct RawEvent {
    std::uint64_t seq = 0;
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
  };
  // A folder that appeared in a watch, to be added with the folders below it.
  struct Growth {
    std::uint32_t id = 0;
    std::string path;
  };
  // A folder whose entries are being read, a few at a time, for the folders in it.
  struct Listing {
    std::uint32_t id = 0;
    std::string path;
    std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  };

  FolderWatcher(int inotify_fd, Deliver deliver, WatchLimits limits);

  // Watches the opened `fd` as `path`; true when it is new to the watch. Fails with the errno,
  // or 0 when the limits are reached.
  std::expected<bool, int> add_node(Watch& watch, int fd, const std::string& path, bool folder,
                                    bool root);
  // Adds `path` and, for a tree watch, the folders below it, reading at most `budget` folder
  // entries. Fails with the errno of the top folder, or 0 when the limits are reached.
  std::expected<void, int> add_tree(Watch& watch, const std::string& path, std::size_t& budget);
  void drop_node(Watch& watch, int wd);
  // Keeps the kernel watch `wd`, no longer used, for a while.
  void hold(int wd);
  // Takes `wd` out of the held watches; false when it was not held.
  bool unhold(int wd);
  // Ends the held kernel watches whose time is up at `now`.
  void release_held(std::chrono::steady_clock::time_point now);
  // Ends the held kernel watch that would end first, when the kernel watches are at the bound.
  void make_room_for_a_kernel_watch();
  void drop_tree(Watch& watch, const std::string& path);
  void move_tree(Watch& watch, const std::string& from, const std::string& to);
  void queue(Watch& watch, std::string type, std::vector<std::string> paths);
  void overflow(Watch& watch);
  void make_room();
  void schedule(Watch& watch);

  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_timer(gpointer self);
  // Works through what is left for at most the turn's budget.
  void work();
  // One bounded piece of work: false when nothing is left to do.
  bool step();
  void deliver_next();
  // Reads what the kernel has; false when it has nothing.
  bool read_events();
  void handle_next();
  // The arrival of a move that left from `departure`, when it is read already.
  const RawEvent* arrival_after(const RawEvent& departure) const;
  void handle(const RawEvent& event);
  void handle_in(Watch& watch, const RawEvent& event);
  // Turns the folders that appeared into this round's growth; false when none did.
  bool start_growth();
  void grow_next();
  void list_next();
  // Past a limit: the watch's growth ends for this round and it reports a notice instead.
  void give_up_growth(Watch& watch);
  void flush_due();
  void arm_timer();

  int inotify_fd_;
  Deliver deliver_;
  WatchLimits limits_;
  GMainContext* context_;
  GSource* reader_ = nullptr;
  GSource* timer_ = nullptr;
  std::chrono::steady_clock::time_point timer_due_{};
  std::vector<char> buffer_;
  std::map<std::uint32_t, Watch> watches_;
  std::map<int, std::set<std::uint32_t>> users_;  // watch descriptor -> watches using it
  std::map<int, std::chrono::steady_clock::time_point> held_;  // watch descriptor -> its end
  std::set<std::pair<std::chrono::steady_clock::time_point, int>> held_by_end_;  // the same
  std::size_t entries_ = 0;
  std::size_t placed_ = 0;
  std::size_t queued_ = 0;       // pending changes, notices and the outbox
  std::deque<RawEvent> events_;  // read from the kernel, not yet handled
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> arrivals_;  // move cookie -> its arrival
  std::vector<Growth> growth_;                                 // folders still to add in this round
  std::optional<Listing> listing_;
  std::size_t scan_budget_ = 0;  // folder entries that may still be read in this round
  std::deque<std::pair<std::uint32_t, WatchChange>> outbox_;  // due, not yet delivered
};

}  // namespace dossarim::services
