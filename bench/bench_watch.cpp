// A recursive folder watch in a GLib main loop while another process churns the folder.
//
//   bench_watch [--seconds N] [--only tree51|tree4900|files70k|files70k-moved] [--no-floor]
//
// Each scenario runs in a child process of its own (this program again, with --scenario), so
// its peak resident memory is the watch's alone. In that process a churner (a forked child)
// changes the watched folder as fast as it can for N seconds (5 by default) while the main
// loop runs the watcher with the program's limits and a 2 ms timer at high priority; the gap
// between two runs of the timer is how long the main loop could not answer. On a shared,
// loaded machine part of a gap is time the main thread was ready but waiting for a processor
// (the kernel's run-queue wait, /proc/thread-self/schedstat, read at each run of the timer);
// each gap is also given less that wait, which is the stall the program itself caused. After
// the churn the loop runs on until the watch has been quiet for a second. Prints, per
// scenario: the churner's operations; the longest gap, the 99.9th percentile and the gaps
// over 50 ms, each whole and less the wait; the events delivered (per second of the run and
// by type); the folders and files watched at the end against what is on disk; the peak
// resident memory; then the target (no gap over 50 ms less the wait) with "met" or "MISSED".
// Unless --no-floor is given, each scenario runs a second time with the same churn and main
// loop but no watch: the machine's own gaps, the floor that the watch's figures stand on.

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "peak_memory.hpp"
#include "services/folder_watch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dossarim::services::FolderWatcher;
using dossarim::services::Recursion;
using dossarim::services::WatchChange;

constexpr auto kTick = std::chrono::milliseconds(2);
constexpr auto kStallTarget = std::chrono::milliseconds(50);
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kLongestDrain = std::chrono::seconds(30);

struct Scenario {
  const char* name;
  const char* what;
  // Builds the fixture below `dir` (the watched folder is dir/watched).
  std::function<void(const fs::path& dir)> prepare;
  // One round of churn; returns the operations done.
  std::function<long(const fs::path& dir)> churn;
  // Folders and files a tree watch of dir/watched holds once everything has settled.
  std::function<std::size_t(const fs::path& dir)> expected_entries;
};

void make_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string name = (folder / ("f" + std::to_string(i))).string();
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void make_tree(const fs::path& top, int children, int grandchildren) {
  for (int i = 0; i < children; ++i) {
    const fs::path child = top / ("d" + std::to_string(i));
    fs::create_directories(child);
    for (int j = 0; j < grandchildren; ++j) fs::create_directory(child / ("e" + std::to_string(j)));
  }
}

// Moves dir/outside/<name> into the watched folder and out again.
long move_in_and_out(const fs::path& dir, const char* name) {
  const fs::path out = dir / "outside" / name;
  const fs::path in = dir / "watched" / name;
  if (std::rename(out.c_str(), in.c_str()) != 0) return 0;
  if (std::rename(in.c_str(), out.c_str()) != 0) return 1;
  return 2;
}

// Folders below and including `top`, or 0 when it is not there.
std::size_t folders_in(const fs::path& top) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return 0;
  std::size_t n = 1;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ++n;
  }
  return n;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"tree51", "a tree of 51 folders moved in and out",
       [](const fs::path& dir) { make_tree(dir / "outside/tree", 50, 0); },
       [](const fs::path& dir) { return move_in_and_out(dir, "tree"); },
       [](const fs::path& dir) { return folders_in(dir / "watched"); }},
      {"tree4900", "a tree of 4,901 folders (70 x 70 below the top) moved in and out",
       [](const fs::path& dir) { make_tree(dir / "outside/tree", 70, 69); },
       [](const fs::path& dir) { return move_in_and_out(dir, "tree"); },
       [](const fs::path& dir) { return folders_in(dir / "watched"); }},
      {"files70k", "70,000 files created in a watched folder, then removed, again and again",
       [](const fs::path& dir) { fs::create_directories(dir / "watched/many"); },
       [](const fs::path& dir) {
         make_files(dir / "watched/many", 70000);
         for (int i = 0; i < 70000; ++i) {
           ::unlink((dir / "watched/many" / ("f" + std::to_string(i))).c_str());
         }
         return 140000L;
       },
       [](const fs::path& dir) { return folders_in(dir / "watched"); }},
      {"files70k-moved", "a folder of 70,000 files moved in and out",
       [](const fs::path& dir) { make_files(dir / "outside/many", 70000); },
       [](const fs::path& dir) { return move_in_and_out(dir, "many"); },
       [](const fs::path& dir) { return folders_in(dir / "watched"); }},
  };
  return all;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct GapFigures {
  Clock::duration longest{};
  Clock::duration p999{};
  std::size_t over = 0;  // gaps over the target
};

GapFigures gap_figures(std::vector<Clock::duration> gaps) {
  GapFigures figures;
  if (gaps.empty()) return figures;
  std::sort(gaps.begin(), gaps.end());
  figures.longest = gaps.back();
  figures.p999 = gaps[gaps.size() * 999 / 1000];
  figures.over = static_cast<std::size_t>(std::count_if(
      gaps.begin(), gaps.end(), [](Clock::duration gap) { return gap > kStallTarget; }));
  return figures;
}

// How long the calling thread has waited, ready, for a processor so far: the second field of
// its schedstat, in nanoseconds; 0 when the kernel does not say.
std::chrono::nanoseconds run_queue_wait(int schedstat) {
  char text[128];
  const ssize_t n = ::pread(schedstat, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  text[n] = '\0';
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return {};
  return std::chrono::nanoseconds(waiting);
}

struct Loop {
  GMainLoop* loop = nullptr;
  Clock::time_point last_tick;
  std::vector<Clock::duration> gaps;
  int schedstat = -1;
  std::chrono::nanoseconds last_wait{};
  std::vector<Clock::duration> own_gaps;  // less the time waiting for a processor
  Clock::time_point last_event;
  std::size_t events = 0;
  std::map<std::string, std::size_t> by_type;
  bool churning = true;
  Clock::time_point churn_end;
};

enum class Watching { Yes, FloorOnly };

// Runs one scenario in this process and prints its report; exit status 1 when the target is
// missed.
int run_scenario(const Scenario& s, int seconds, Watching watching) {
  char pattern[] = "/tmp/bench-watch-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path dir = pattern;
  fs::create_directories(dir / "watched");
  fs::create_directories(dir / "outside");
  s.prepare(dir);

  int go[2];
  int result[2];
  if (::pipe(go) != 0 || ::pipe(result) != 0) return 2;
  const pid_t churner = ::fork();
  if (churner == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    long operations = 0;
    long rounds = 0;
    while (Clock::now() < end) {
      operations += s.churn(dir);
      ++rounds;
    }
    const std::string report = std::to_string(operations) + " " + std::to_string(rounds);
    if (::write(result[1], report.data(), report.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(result[1]);

  Loop state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  auto watcher = FolderWatcher::create([&](std::uint32_t, const WatchChange& change) {
    ++state.events;
    ++state.by_type[change.type];
    state.last_event = Clock::now();
  });
  if (!watcher) return 2;
  if (watching == Watching::Yes &&
      !(*watcher)->start(1, {dir / "watched"}, Recursion::Tree, std::chrono::milliseconds(0))) {
    return 2;
  }

  g_timeout_add_full(
      G_PRIORITY_HIGH, kTick.count(),
      [](gpointer data) -> gboolean {
        auto* st = static_cast<Loop*>(data);
        const auto now = Clock::now();
        const auto wait = run_queue_wait(st->schedstat);
        const auto waited = std::chrono::duration_cast<Clock::duration>(wait - st->last_wait);
        st->gaps.push_back(now - st->last_tick);
        st->own_gaps.push_back(std::max(now - st->last_tick - waited, Clock::duration{}));
        st->last_tick = now;
        st->last_wait = wait;
        if (!st->churning && now - std::max(st->last_event, st->churn_end) > kQuiet) {
          g_main_loop_quit(st->loop);
        }
        if (!st->churning && now - st->churn_end > kLongestDrain) g_main_loop_quit(st->loop);
        return G_SOURCE_CONTINUE;
      },
      &state, nullptr);
  g_child_watch_add(
      churner,
      [](GPid, gint, gpointer data) {
        auto* st = static_cast<Loop*>(data);
        st->churning = false;
        st->churn_end = Clock::now();
      },
      &state);

  state.schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  state.last_wait = run_queue_wait(state.schedstat);
  const auto start = Clock::now();
  state.last_tick = start;
  state.last_event = start;
  if (::write(go[1], "g", 1) != 1) return 2;
  g_main_loop_run(state.loop);
  const auto end = Clock::now();

  char report[64] = {};
  if (::read(result[0], report, sizeof report - 1) < 0) report[0] = '\0';
  long operations = 0;
  long rounds = 0;
  std::sscanf(report, "%ld %ld", &operations, &rounds);

  const GapFigures whole = gap_figures(state.gaps);
  const GapFigures own = gap_figures(state.own_gaps);
  const double run_seconds = std::chrono::duration<double>(end - start).count();
  const double churn_seconds = std::chrono::duration<double>(state.churn_end - start).count();

  std::printf("== %s: %s%s\n", s.name, s.what,
              watching == Watching::Yes ? "" : " (floor: no watch)");
  std::printf("churn: %ld operations in %ld rounds over %.1f s; run until quiet: %.1f s\n",
              operations, rounds, churn_seconds, run_seconds);
  std::printf(
      "main loop (%zu ticks): longest gap %.1f ms, 99.9th percentile %.1f ms, %zu over "
      "%lld ms\n",
      state.gaps.size(), ms(whole.longest), ms(whole.p999), whole.over,
      static_cast<long long>(kStallTarget.count()));
  std::printf(
      "  less the time waiting for a processor: longest %.1f ms, 99.9th percentile %.1f "
      "ms, %zu over %lld ms\n",
      ms(own.longest), ms(own.p999), own.over, static_cast<long long>(kStallTarget.count()));
  std::printf("events delivered: %zu (%.0f per second of the run):", state.events,
              static_cast<double>(state.events) / run_seconds);
  for (const auto& [type, count] : state.by_type) std::printf(" %s %zu", type.c_str(), count);
  std::printf("\n");
  const std::size_t on_disk = s.expected_entries(dir);
  std::printf("watched at the end: %zu (folders on disk below the watch: %zu)\n",
              (*watcher)->entries(), on_disk);
  std::printf("peak RSS: %.1f MB\n", static_cast<double>(peak_rss_kb()) / 1024.0);
  const bool met = own.longest <= kStallTarget;
  if (watching == Watching::Yes) {
    std::printf("target: no main-loop gap over %lld ms (less the wait): %s\n",
                static_cast<long long>(kStallTarget.count()), met ? "met" : "MISSED");
  }

  watcher->reset();
  g_main_loop_unref(state.loop);
  if (state.schedstat >= 0) ::close(state.schedstat);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return met ? 0 : 1;
}

int run_child(const std::string& name, int seconds, Watching watching) {
  std::vector<std::string> args = {"/proc/self/exe", "--scenario", name, "--seconds",
                                   std::to_string(seconds)};
  if (watching == Watching::FloorOnly) args.push_back("--floor-only");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 2;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::string only;
  std::string scenario;
  bool floor = true;
  Watching watching = Watching::Yes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--no-floor") {
      floor = false;
    } else if (flag == "--floor-only") {
      watching = Watching::FloorOnly;
    } else if (flag == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
    } else if (flag == "--only" && has_value) {
      only = argv[++i];
    } else if (flag == "--scenario" && has_value) {
      scenario = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option or missing value: %s\n", argv[i]);
      return 2;
    }
  }
  if (!scenario.empty()) {
    for (const auto& s : scenarios()) {
      if (s.name == scenario) return run_scenario(s, seconds, watching);
    }
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  std::vector<std::pair<std::string, int>> outcomes;
  for (const auto& s : scenarios()) {
    if (!only.empty() && s.name != only) continue;
    outcomes.emplace_back(s.name, run_child(s.name, seconds, Watching::Yes));
    if (floor) run_child(s.name, seconds, Watching::FloorOnly);
  }
  std::printf("== targets\n");
  int failed = 0;
  for (const auto& [name, status] : outcomes) {
    std::printf("%-16s no main-loop gap over %lld ms (less the wait): %s\n", name.c_str(),
                static_cast<long long>(kStallTarget.count()),
                status == 0   ? "met"
                : status == 1 ? "MISSED"
                              : "FAILED TO RUN");
    failed += status != 0;
  }
  return failed == 0 ? 0 : 1;
}
