#include "services/folder_watch.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using namespace std::chrono_literals;
using Changes = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Seen {
  std::uint32_t id;
  std::string type;
  std::vector<std::string> paths;
};

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "root";
    outside = tmp.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    make_watcher({});
  }

  void make_watcher(WatchLimits limits) {
    limits.default_window = 10ms;
    watcher.reset();
    watcher = FolderWatcher::create(
                  [this](std::uint32_t id, const WatchChange& change) {
                    seen.push_back({id, change.type, change.paths});
                  },
                  limits)
                  .value();
  }

  std::string p(const std::string& rest) const { return (root / rest).string(); }

  // Runs the main context until `done` holds or a few seconds passed.
  bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Runs the main context for a while (long past the gathering window).
  void pump_for(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
  }

  bool saw(const std::string& type, const std::vector<std::string>& paths) const {
    for (const auto& s : seen) {
      if (s.type == type && s.paths == paths) return true;
    }
    return false;
  }
  bool saw_path_below(const fs::path& folder) const {
    for (const auto& s : seen) {
      for (const auto& path : s.paths) {
        if (path.starts_with(folder.string())) return true;
      }
    }
    return false;
  }

  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  // A new empty file: its creation is its only change.
  static void touch(const fs::path& file) {
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ::close(fd);
  }

  // The kernel watches this process holds, as the kernel lists them.
  static std::size_t kernel_watches() {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
      std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
      for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
    }
    return count;
  }

  testing_support::TempDir tmp;
  fs::path root, outside;
  std::vector<Seen> seen;
  std::unique_ptr<FolderWatcher> watcher;
};

TEST_F(FolderWatchTest, ReportsTheChangesOfATree) {
  fs::create_directories(root / "a/deep");
  fs::create_directories(root / "b");
  write(root / "a/deep/old.pdf", "x");
  write(root / "keep.txt", "x");
  ASSERT_TRUE(watcher->start(7, {root}, Recursion::Tree, 0ms));
  using Change = std::pair<std::string, std::vector<std::string>>;
  struct Row {
    const char* name;
    std::function<void()> act;
    Change expected;
  } rows[] = {
      {"file_created", [&] { write(root / "new.pdf", "n"); }, {"create", {p("new.pdf")}}},
      {"file_in_nested_folder",
       [&] { write(root / "a/deep/n.pdf", "n"); },
       {"create", {p("a/deep/n.pdf")}}},
      {"folder_created", [&] { fs::create_directory(root / "c"); }, {"create", {p("c")}}},
      {"file_in_new_folder",
       [&] { write(root / "c/in-new.pdf", "n"); },
       {"create", {p("c/in-new.pdf")}}},
      {"file_modified", [&] { write(root / "keep.txt", "changed"); }, {"modify", {p("keep.txt")}}},
      {"attributes",
       [&] { fs::permissions(root / "keep.txt", fs::perms(0600)); },
       {"attributes", {p("keep.txt")}}},
      {"renamed_in_place",
       [&] { fs::rename(root / "keep.txt", root / "kept.txt"); },
       {"rename", {p("keep.txt"), p("kept.txt")}}},
      {"moved_between_folders",
       [&] { fs::rename(root / "a/deep/old.pdf", root / "b/old.pdf"); },
       {"create", {p("b/old.pdf"), p("a/deep/old.pdf")}}},
      {"folder_renamed", [&] { fs::rename(root / "a", root / "z"); }, {"rename", {p("a"), p("z")}}},
      {"file_in_renamed_folder",
       [&] { write(root / "z/deep/after.pdf", "n"); },
       {"create", {p("z/deep/after.pdf")}}},
      {"file_removed", [&] { fs::remove(root / "new.pdf"); }, {"remove", {p("new.pdf")}}},
      {"moved_out",
       [&] { fs::rename(root / "b/old.pdf", outside / "old.pdf"); },
       {"remove", {p("b/old.pdf")}}},
      {"moved_in",
       [&] { fs::rename(outside / "old.pdf", root / "back.pdf"); },
       {"create", {p("back.pdf")}}},
  };
  for (const auto& row : rows) {
    seen.clear();
    row.act();
    EXPECT_TRUE(pump_until([&] { return saw(row.expected.first, row.expected.second); }))
        << row.name;
    for (const auto& s : seen) EXPECT_EQ(s.id, 7u) << row.name;
  }
}

TEST_F(FolderWatchTest, ATinyBudgetStillDeliversEveryChangeInOrderOverManyTurns) {
  WatchLimits limits;
  limits.turn_budget = 0us;  // one step of work per main-loop turn
  make_watcher(limits);
  fs::create_directories(root / "a/deep");
  fs::create_directories(root / "b/empty");
  for (const char* name : {"out.pdf", "between.pdf", "gone.pdf"}) touch(root / "a/deep" / name);
  touch(root / "b/old-name.pdf");
  touch(outside / "in.pdf");
  fs::create_directories(outside / "tree/sub");
  ASSERT_TRUE(watcher->start(5, {root}, Recursion::Tree, 0ms));

  struct Row {
    const char* name;
    std::function<void()> act;
    Changes expected;
  } rows[] = {
      {"many_created_in_a_nested_folder",
       [&] {
         for (int i = 0; i < 150; ++i) touch(root / "a/deep" / ("n" + std::to_string(i) + ".pdf"));
       },
       [&] {
         Changes many;
         for (int i = 0; i < 150; ++i) {
           many.push_back({"create", {p("a/deep/n" + std::to_string(i) + ".pdf")}});
         }
         return many;
       }()},
      {"moved_in",
       [&] { fs::rename(outside / "in.pdf", root / "b/in.pdf"); },
       {{"create", {p("b/in.pdf")}}}},
      {"moved_out",
       [&] { fs::rename(root / "a/deep/out.pdf", outside / "out.pdf"); },
       {{"remove", {p("a/deep/out.pdf")}}}},
      {"moved_between_nested_folders",
       [&] { fs::rename(root / "a/deep/between.pdf", root / "b/between.pdf"); },
       {{"remove", {p("a/deep/between.pdf"), p("b/between.pdf")}},
        {"create", {p("b/between.pdf"), p("a/deep/between.pdf")}}}},
      {"renamed",
       [&] { fs::rename(root / "b/old-name.pdf", root / "b/new-name.pdf"); },
       {{"rename", {p("b/old-name.pdf"), p("b/new-name.pdf")}}}},
      {"removed_in_a_nested_folder",
       [&] { fs::remove(root / "a/deep/gone.pdf"); },
       {{"remove", {p("a/deep/gone.pdf")}}}},
      {"folder_removed", [&] { fs::remove(root / "b/empty"); }, {{"remove", {p("b/empty")}}}},
      {"tree_moved_in",
       [&] { fs::rename(outside / "tree", root / "tree"); },
       {{"create", {p("tree")}}}},
  };
  std::size_t expected = 0;
  for (const auto& row : rows) {
    row.act();
    expected += row.expected.size();
  }
  std::size_t turns = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < expected && std::chrono::steady_clock::now() < deadline) {
    if (g_main_context_iteration(nullptr, FALSE)) {
      ++turns;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  pump_for(50ms);
  ASSERT_EQ(seen.size(), expected);
  std::size_t at = 0;
  for (const auto& row : rows) {
    for (const auto& [type, paths] : row.expected) {
      EXPECT_EQ(seen[at].type, type) << row.name << " #" << at;
      EXPECT_EQ(seen[at].paths, paths) << row.name << " #" << at;
      EXPECT_EQ(seen[at].id, 5u) << row.name;
      ++at;
    }
  }
  // Each change was delivered in a turn of its own: the work went on over many turns.
  EXPECT_GE(turns, expected);

  // The folders of the tree that moved in are watched.
  seen.clear();
  touch(root / "tree/sub/after.pdf");
  EXPECT_TRUE(pump_until([&] { return saw("create", {p("tree/sub/after.pdf")}); }));
}

TEST_F(FolderWatchTest, AFolderWatchWithoutRecursionSeesOnlyItsOwnEntries) {
  fs::create_directories(root / "sub");
  ASSERT_TRUE(watcher->start(1, {root}, Recursion::Folder, 0ms));
  EXPECT_EQ(watcher->entries(), 1u);
  write(root / "sub/inner.pdf", "x");
  write(root / "top.pdf", "x");
  EXPECT_TRUE(pump_until([&] { return saw("create", {p("top.pdf")}); }));
  EXPECT_FALSE(saw_path_below(root / "sub"));
}

TEST_F(FolderWatchTest, FoldersMovedOutAreDroppedAndThoseMovedInAreFollowed) {
  const fs::path parked = outside / "tree";
  for (int i = 0; i < 50; ++i) fs::create_directories(parked / ("f" + std::to_string(i)));
  ASSERT_TRUE(watcher->start(1, {root}, Recursion::Tree, 0ms));
  const std::size_t baseline = watcher->entries();
  for (int round = 0; round < 20; ++round) {
    fs::rename(parked, root / "tree");
    ASSERT_TRUE(pump_until([&] { return watcher->entries() == baseline + 51; })) << round;
    fs::rename(root / "tree", parked);
    ASSERT_TRUE(pump_until([&] { return watcher->entries() == baseline; })) << round;
  }
  pump_for(50ms);
  seen.clear();
  write(parked / "f3/outside.pdf", "x");  // no longer inside the watch
  fs::rename(parked, root / "tree");
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == baseline + 51; }));
  write(root / "tree/f7/inside.pdf", "x");
  EXPECT_TRUE(pump_until([&] { return saw("create", {p("tree/f7/inside.pdf")}); }));
  EXPECT_FALSE(saw_path_below(parked));
}

TEST_F(FolderWatchTest, ATreeThatCameAndWentIsWatchedOncePerFolder) {
  const fs::path parked = outside / "tree";
  for (int i = 0; i < 50; ++i) fs::create_directories(parked / ("f" + std::to_string(i)));
  ASSERT_TRUE(watcher->start(1, {root}, Recursion::Tree, 0ms));
  const std::size_t baseline = watcher->entries();
  const std::size_t placed = watcher->watches_placed();
  // Far faster than the watcher looks: by then the tree is in, and that is all that counts.
  for (int round = 0; round < 100; ++round) {
    fs::rename(parked, root / "tree");
    fs::rename(root / "tree", parked);
  }
  fs::rename(parked, root / "tree");
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == baseline + 51; }));
  pump_for(50ms);
  EXPECT_EQ(watcher->entries(), baseline + 51);
  EXPECT_EQ(watcher->watches_placed() - placed, 51u);

  seen.clear();
  touch(root / "tree/f7/inside.pdf");
  ASSERT_TRUE(pump_until([&] { return saw("create", {p("tree/f7/inside.pdf")}); }));
  pump_for(50ms);
  EXPECT_EQ(std::ranges::count_if(seen, [](const Seen& s) { return s.type == "create"; }), 1);
}

TEST_F(FolderWatchTest, AFolderThatLeftKeepsItsKernelWatchForAWhileWithinTheBound) {
  WatchLimits limits;
  limits.max_entries = 60;
  make_watcher(limits);
  const fs::path tree = outside / "tree";
  const fs::path other = outside / "other";
  for (int i = 0; i < 50; ++i) fs::create_directories(tree / ("f" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) fs::create_directories(other / ("g" + std::to_string(i)));
  ASSERT_TRUE(watcher->start(1, {root}, Recursion::Tree, 0ms));
  fs::rename(tree, root / "tree");
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == 52; }));
  const std::size_t placed = watcher->watches_placed();

  // Out and back in before its time is up: nothing is placed anew.
  fs::rename(root / "tree", tree);
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == 1; }));
  EXPECT_EQ(kernel_watches(), 52u);
  seen.clear();
  touch(tree / "f3/outside.pdf");
  fs::rename(tree, root / "tree");
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == 52; }));
  EXPECT_EQ(watcher->watches_placed(), placed);
  pump_for(50ms);
  EXPECT_FALSE(saw_path_below(tree));
  EXPECT_FALSE(saw("create", {p("tree/f3/outside.pdf")}));

  // Held watches give way to new ones at the bound, and end when their time is up.
  fs::rename(root / "tree", tree);
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == 1; }));
  fs::rename(other, root / "other");
  ASSERT_TRUE(pump_until([&] { return watcher->entries() == 22; }));
  EXPECT_LE(kernel_watches(), limits.max_entries);
  EXPECT_GT(kernel_watches(), 22u);
  EXPECT_TRUE(pump_until([&] { return kernel_watches() == 22; }));
  seen.clear();
  touch(tree / "f4/later.pdf");
  touch(root / "other/g5/inside.pdf");
  EXPECT_TRUE(pump_until([&] { return saw("create", {p("other/g5/inside.pdf")}); }));
  EXPECT_FALSE(saw_path_below(tree));
}

TEST_F(FolderWatchTest, NoticesToLookAgainTakeThePlaceOfChangesAndCountAgainstTheBound) {
  struct Row {
    const char* name;
    std::size_t bound;
    std::vector<int> files;     // created in each watched folder, watch after watch
    std::vector<bool> notices;  // which watches end with a notice instead of their changes
  } rows[] = {
      {"within_the_bound", 8, {8}, {false}},
      {"past_the_bound", 8, {9}, {true}},
      {"a_quiet_watch_keeps_its_changes", 8, {2, 9}, {false, true}},
      {"a_flood_gives_way_to_later_changes", 8, {9, 2}, {true, false}},
      {"notices_take_room_too", 4, {4, 2, 2}, {true, true, false}},
  };
  for (const auto& row : rows) {
    WatchLimits limits;
    limits.max_queued_changes = row.bound;
    make_watcher(limits);
    seen.clear();
    fs::remove_all(root);
    for (std::size_t w = 0; w < row.files.size(); ++w) {
      fs::create_directories(root / std::to_string(w));
      // A window long enough that every change of the row falls in it.
      ASSERT_TRUE(watcher->start(static_cast<std::uint32_t>(w), {root / std::to_string(w)},
                                 Recursion::Folder, 300ms))
          << row.name;
    }
    for (std::size_t w = 0; w < row.files.size(); ++w) {
      for (int i = 0; i < row.files[w]; ++i) touch(root / std::to_string(w) / std::to_string(i));
    }
    ASSERT_TRUE(pump_until([&] {
      for (std::size_t w = 0; w < row.files.size(); ++w) {
        if (std::ranges::none_of(seen, [&](const Seen& s) { return s.id == w; })) return false;
      }
      return true;
    })) << row.name;
    pump_for(50ms);
    EXPECT_LE(seen.size(), row.bound) << row.name;
    for (std::size_t w = 0; w < row.files.size(); ++w) {
      Changes got;
      for (const auto& s : seen) {
        if (s.id == w) got.push_back({s.type, s.paths});
      }
      Changes expected;
      if (row.notices[w]) {
        expected.push_back({"modify", {p(std::to_string(w))}});
      } else {
        for (int i = 0; i < row.files[w]; ++i) {
          expected.push_back({"create", {p(std::to_string(w) + "/" + std::to_string(i))}});
        }
      }
      EXPECT_EQ(got, expected) << row.name << " watch " << w;
    }
  }
}

TEST_F(FolderWatchTest, ChurnStaysBoundedAndEndsInOneNoticeToLookAgain) {
  WatchLimits limits;
  limits.max_entries = 64;
  limits.max_queued_changes = 16;
  make_watcher(limits);
  const fs::path parked = outside / "tree";
  for (int i = 0; i < 50; ++i) fs::create_directories(parked / ("f" + std::to_string(i)));
  ASSERT_TRUE(watcher->start(3, {root}, Recursion::Tree, 0ms));
  ASSERT_TRUE(watcher->start(4, {root}, Recursion::Folder, 0ms));
  // The page moves the folder in and out far faster than anything is delivered.
  for (int round = 0; round < 1500; ++round) {
    fs::rename(parked, root / "tree");
    fs::rename(root / "tree", parked);
    for (int i = 0; i < 3; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_LE(watcher->entries(), limits.max_entries);
  }
  fs::rename(parked, root / "tree");
  pump_for(300ms);
  EXPECT_LE(watcher->entries(), limits.max_entries);
  // Everything reached the page merged and bounded, the last word for each watch being
  // either the folder's arrival or a notice to look at the watched folder again.
  size_t per_watch[2] = {0, 0};
  for (const auto& s : seen) ++per_watch[s.id - 3];
  EXPECT_GT(per_watch[0], 0u);
  EXPECT_GT(per_watch[1], 0u);
  EXPECT_LT(seen.size(), 1500u);
  for (std::uint32_t id : {3u, 4u}) {
    auto last = std::find_if(seen.rbegin(), seen.rend(), [&](const Seen& s) { return s.id == id; });
    ASSERT_NE(last, seen.rend());
    const bool arrival = last->type == "create" && last->paths == std::vector{p("tree")};
    const bool look_again = last->type == "modify" && last->paths == std::vector{root.string()};
    EXPECT_TRUE(arrival || look_again) << id << " " << last->type;
  }
  // The watches still work.
  seen.clear();
  write(root / "after.pdf", "x");
  EXPECT_TRUE(pump_until([&] { return saw("create", {p("after.pdf")}); }));
}

TEST_F(FolderWatchTest, LimitsRefuseAStartAndTurnGrowthIntoANotice) {
  WatchLimits limits;
  limits.max_entries = 5;
  make_watcher(limits);
  for (int i = 0; i < 8; ++i) fs::create_directories(root / "big" / std::to_string(i));
  auto refused = watcher->start(1, {root / "big"}, Recursion::Tree, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, 0);
  EXPECT_EQ(watcher->entries(), 0u);

  fs::create_directories(root / "small/a");
  ASSERT_TRUE(watcher->start(2, {root / "small"}, Recursion::Tree, 0ms));
  EXPECT_EQ(watcher->entries(), 2u);
  fs::rename(root / "big", root / "small/big");
  EXPECT_TRUE(pump_until([&] { return saw("modify", {p("small")}); }));
  EXPECT_LE(watcher->entries(), 5u);

  WatchLimits scanning;
  scanning.max_scanned_entries = 4;
  make_watcher(scanning);
  EXPECT_FALSE(watcher->start(3, {root / "small"}, Recursion::Tree, 0ms));
}

TEST_F(FolderWatchTest, ActsOnlyOnTheCheckedFoldersNeverThroughALink) {
  fs::create_directories(outside / "secret");
  struct Row {
    const char* name;
    std::function<void()> swap;  // what changes between the check and the start
    fs::path checked;
  } rows[] = {
      {"watched_folder_swapped",
       [&] {
         fs::rename(root / "docs", root / "docs.old");
         fs::create_directory_symlink(outside, root / "docs");
       },
       root / "docs"},
      {"parent_folder_swapped",
       [&] {
         fs::rename(root / "docs", root / "docs.old");
         fs::create_directory_symlink(outside, root / "docs");
       },
       root / "docs/secret"},
  };
  for (const auto& row : rows) {
    fs::remove_all(root);
    fs::create_directories(root / "docs/secret");
    row.swap();
    auto refused = watcher->start(1, {row.checked}, Recursion::Tree, 0ms);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().error, ELOOP) << row.name;
    EXPECT_EQ(watcher->entries(), 0u) << row.name;
  }

  // Inside a watched tree, links are never followed, whether there from the start or swapped
  // in for a new folder before the watcher looked at it.
  fs::remove_all(root);
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "link");
  ASSERT_TRUE(watcher->start(2, {root}, Recursion::Tree, 0ms));
  EXPECT_EQ(watcher->entries(), 1u);
  fs::create_directory(root / "fresh");
  fs::rename(root / "fresh", tmp.path() / "fresh.old");
  fs::create_directory_symlink(outside / "secret", root / "fresh");
  pump_for(100ms);
  EXPECT_EQ(watcher->entries(), 1u);
  seen.clear();
  write(outside / "secret/planted.pdf", "x");
  write(outside / "planted.pdf", "x");
  pump_for(200ms);
  EXPECT_FALSE(saw_path_below(root / "link"));
  EXPECT_FALSE(saw_path_below(root / "fresh"));
  EXPECT_FALSE(saw_path_below(outside));
}

TEST_F(FolderWatchTest, StopEndsTheReportsAndARemovedFolderReportsItsEnd) {
  fs::create_directories(root / "w");
  write(root / "file.pdf", "x");
  ASSERT_TRUE(watcher->start(1, {root / "w"}, Recursion::Tree, 0ms));
  ASSERT_TRUE(watcher->start(2, {root / "file.pdf"}, Recursion::Folder, 0ms));
  EXPECT_EQ(watcher->entries(), 2u);
  write(root / "file.pdf", "changed");
  EXPECT_TRUE(pump_until([&] { return saw("modify", {p("file.pdf")}); }));

  watcher->stop(2);
  EXPECT_EQ(watcher->entries(), 1u);
  seen.clear();
  write(root / "file.pdf", "again");
  pump_for(100ms);
  EXPECT_TRUE(seen.empty());

  fs::remove_all(root / "w");
  EXPECT_TRUE(pump_until([&] { return saw("remove", {p("w")}); }));
  EXPECT_TRUE(pump_until([&] { return watcher->entries() == 0; }));
}

}  // namespace
