#pragma once

// Change reports for watched folders and files, with bounded bookkeeping and delivery.
//
// Each watched folder or file is opened and verified at its checked path (a folder swapped for
// a symbolic link is never followed) and the kernel watch is placed on that open handle, so a
// watch stays on what was checked. A recursive watch adds the folders that appear below it
// and drops the ones that go. Changes are gathered for a short window, identical ones merged,
// and then delivered; when more pile up than the bound allows, or the kernel's own queue
// overflows, the watch reports one "modify" of its watched paths instead, so the page knows to
// look again. The watcher reads its events at idle priority and a bounded amount at a time,
// so the main loop keeps answering whatever happens in the folders.
//
// A watcher lives on the thread whose default main context it was created on (the GTK main
// thread in the program) and must be used and destroyed there.

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::size_t max_entries = 4096;           // watched folders and files, all watches together
  std::size_t max_queued_changes = 1024;    // changes waiting for delivery, all watches together
  std::size_t max_scanned_entries = 65536;  // folder entries read to add one folder tree
  std::chrono::milliseconds default_window{100};  // gathering window of a watch without delay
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
    std::map<int, Node> nodes;  // by kernel watch descriptor
    std::vector<WatchChange> pending;
    std::unordered_set<std::string> pending_keys;
    bool overflowed = false;
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  struct RawEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
  };
  using Batch = std::vector<RawEvent>;
  // Where each move's arrival is in a batch, by the move's cookie.
  using Arrivals = std::unordered_map<std::uint32_t, std::size_t>;

  FolderWatcher(int inotify_fd, Deliver deliver, WatchLimits limits);

  // Watches the opened `fd` as `path`; true when it is new to the watch. Fails with the errno,
  // or 0 when the limits are reached.
  std::expected<bool, int> add_node(Watch& watch, int fd, const std::string& path, bool folder,
                                    bool root);
  // Adds `path` and, for a tree watch, the folders below it. Fails with the errno of the top
  // folder, or 0 when the limits are reached.
  std::expected<void, int> add_tree(Watch& watch, const std::string& path, bool root);
  void grow(Watch& watch, const std::string& path);
  void drop_node(Watch& watch, int wd);
  void drop_tree(Watch& watch, const std::string& path);
  void move_tree(Watch& watch, const std::string& from, const std::string& to);
  void queue(Watch& watch, std::string type, std::vector<std::string> paths);
  void schedule(Watch& watch);

  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_timer(gpointer self);
  void read_events();
  void handle(const Batch& batch);
  void handle_in(Watch& watch, const Batch& batch, std::size_t index, const Arrivals& arrivals,
                 std::set<std::size_t>& paired);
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
  std::size_t entries_ = 0;
  std::size_t queued_ = 0;
  std::size_t scan_budget_ = 0;  // folder entries that may still be read in this batch
};

}  // namespace dossarim::services
