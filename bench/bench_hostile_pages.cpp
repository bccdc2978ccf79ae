// Hostile pages against the bounds of the page readers: each case serves one page shaped to
// make the parser work, as the history page (h.aspx) of the only case of a small portal world,
// and syncs that case in a child process of its own (this program again, with --child). The
// child reports the wall time of the sync, its own peak resident memory (VmHWM) and how the
// case ended; a hostile page must fail its case, within the targets, and a normal page must
// still be read.
//
//   bench_hostile_pages [--only NAME] [--memory-cap-mb N]
//
// The child's address space is capped (--memory-cap-mb, 6144 by default), so a build without
// the bounds fails its case against the cap instead of taking the machine's memory; a child
// that runs past two minutes is stopped. Needs a Secret Service (the sign-in reads the stored
// credentials): scripts/bench.sh runs it inside tests/support/with-keyring.sh.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "citius/client.hpp"
#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"
#include "pages.hpp"
#include "peak_memory.hpp"
#include "support/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::FakePortal;
using testing_support::Reply;
using testing_support::World;
using testing_support::WorldCase;
using testing_support::WorldMovement;

constexpr char kHistoryTarget[] = "/habilus/myhabilus/h.aspx?ID=P1&UNO=S1";
constexpr char kCaseNumber[] = "1/24.0T8LSB";
constexpr double kMaxWallMs = 2000;
constexpr double kMaxPeakMb = 300;

// ---- Pages ----------------------------------------------------------------------------

std::string repeated_to(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// A paragraph, `formatting` distinct formatting elements with `attributes` attributes each,
// then paragraphs of one word up to `bytes`: each paragraph closes the one before, and the
// HTML5 rules reopen every formatting element inside the next, attributes copied.
std::string reopened_formatting(std::size_t formatting, std::size_t attributes, std::size_t bytes) {
  std::string page = "<p>";
  for (std::size_t i = 0; i < formatting; ++i) {
    page += "<b class=\"f" + std::to_string(i) + "\"";
    for (std::size_t a = 0; a < attributes; ++a) page += " a" + std::to_string(a);
    page += ">";
  }
  return page + repeated_to("<p>x", bytes > page.size() ? bytes - page.size() : 4);
}

std::string one_tag_of_attributes(std::size_t bytes) {
  return "<p " + repeated_to("a ", bytes - 4) + ">";
}

// The world's first history page, grown to about `bytes` with a hidden field, as the
// portal's own pages are (most of a page is its view state).
std::string normal_history_page(const WorldCase& c, std::size_t bytes) {
  std::string page = testing_support::history_page_html(c, 0);
  const auto form_end = page.find('>', page.find("<form")) + 1;
  if (form_end != 0 && page.size() < bytes) {
    page.insert(form_end, "\n<input type=\"hidden\" name=\"ctl00$Conteudo$hfEstado\" value=\"" +
                              bench::viewstate(bytes - page.size()) + "\" />");
  }
  return page;
}

WorldCase the_case() {
  WorldCase c;
  c.id = "P1";
  c.label = std::string(kCaseNumber) + " - Ação de Processo Comum";
  std::vector<WorldMovement> page;
  for (int i = 0; i < 20; ++i) {
    page.push_back({"15/03/2024", std::to_string(5000 - i), "Notificação", "Mandatário",
                    "Dr. João Pereira", "Mandatário", std::nullopt});
  }
  c.history_pages = {page};
  return c;
}

World the_world() {
  World world;
  world.courts = {{"C1", "Comarca de Lisboa", {{"S1", "Juízo Central Cível - J3", {the_case()}}}}};
  return world;
}

struct Case {
  std::string name;
  std::string page;
  bool hostile = true;  // else: a normal page whose 20 movements must be read
};

std::vector<Case> make_cases() {
  constexpr std::size_t kMB = 1000 * 1000;
  const std::size_t page_bound = citius::kMaxPageBytes;
  std::vector<Case> cases;
  cases.push_back({"normal: history page of 100 KB, 20 movements",
                   normal_history_page(the_case(), 100 * 1024), false});
  cases.push_back({"50 MB of <p>x</p>", repeated_to("<p>x</p>", 50 * kMB)});
  cases.push_back({"164 KB, 400 formatting elements reopened per paragraph",
                   reopened_formatting(400, 0, 164 * 1000)});
  cases.push_back({"1.1 MB, 400 formatting elements reopened per paragraph",
                   reopened_formatting(400, 0, 1100 * 1000)});
  cases.push_back({"62 MB of nested <div>", repeated_to("<div>", 62 * kMB)});
  cases.push_back({"page bound - 1 KB of <p>x</p>", repeated_to("<p>x</p>", page_bound - 1024)});
  cases.push_back({"page bound - 1 KB of nested <div>", repeated_to("<div>", page_bound - 1024)});
  cases.push_back({"164 KB, 400 formatting elements of 50 attributes reopened",
                   reopened_formatting(400, 50, 164 * 1000)});
  cases.push_back(
      {"page bound - 1 KB, one tag of attributes", one_tag_of_attributes(page_bound - 1024)});
  return cases;
}

// ---- The child: one sync --------------------------------------------------------------

class RecordingSink : public citius::EventSink {
 public:
  std::expected<void, std::string> deliver(std::string_view, std::string_view json) override {
    const Json event = Json::parse(json, nullptr, false);
    if (event.is_discarded()) return {};
    const std::string type = event.value("type", "");
    ++counts_[type];
    if (type == "error") errors_.push_back(event.value("message", ""));
    return {};
  }
  const std::map<std::string, long>& counts() const { return counts_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, long> counts_;
  std::vector<std::string> errors_;
};

int run_child(const std::string& origin, const std::string& ca_file, const std::string& cache,
              long cap_mb) {
  const rlimit cap{static_cast<rlim_t>(cap_mb) << 20, static_cast<rlim_t>(cap_mb) << 20};
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 1;
  citius::ClientSettings settings;
  settings.portal_origin = origin;
  settings.extra_ca_file = ca_file;
  auto client = citius::CitiusClient::create(settings);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
    return 1;
  }
  RecordingSink sink;
  const citius::commands::AppContext app{sink, cache};
  citius::SyncOptions options;
  options.cases.push_back({"c1", kCaseNumber, {}});

  const auto started = std::chrono::steady_clock::now();
  const citius::Result<void> result = citius::run_sync(app, **client, options);
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const Json report = {{"ok", result.has_value()},
                       {"wall_ms", wall_ms},
                       {"peak_rss_kb", peak_rss_kb()},
                       {"events", sink.counts()},
                       {"errors", sink.errors()}};
  std::printf("%s\n", report.dump().c_str());
  std::fflush(stdout);
  return 0;
}

// ---- The parent: serve, spawn, report -------------------------------------------------

struct Outcome {
  bool met = false;
  std::string text;
};

Outcome run_case(const Case& c, FakePortal& portal, long cap_mb) {
  portal.on("GET", kHistoryTarget, Reply::html(c.page));
  testing_support::TempDir dir;
  testing_support::SpawnOptions spawn;
  spawn.argv = {"/proc/self/exe",
                "--child",
                portal.origin(),
                portal.ca_file(),
                (dir.path() / "cache").string(),
                std::to_string(cap_mb)};
  spawn.pipe_stdout = true;
  auto child = testing_support::ChildProcess::spawn(spawn);
  if (!child) return {false, "cannot start: " + child.error()};
  const std::optional<std::string> line = child->read_line(120s);
  std::optional<int> status = child->wait_for_exit(5s);
  if (!status) status = child->stop(SIGKILL);
  if (!line) return {false, "no report: the child ended with status " + std::to_string(*status)};
  const Json r = Json::parse(*line, nullptr, false);
  if (r.is_discarded()) return {false, "unreadable report"};

  const double wall_ms = r["wall_ms"].get<double>();
  const double peak_mb = r["peak_rss_kb"].get<double>() / 1024.0;
  const Json& events = r["events"];
  std::string how;
  bool read_as_wanted = false;
  if (c.hostile) {
    const bool failed = events.value("error", 0) == 1 && events.value("movement", 0) == 0;
    how = failed ? "case failed: " + r["errors"].back().get<std::string>()
                 : "case NOT failed: " + events.dump();
    read_as_wanted = failed;
  } else {
    read_as_wanted = events.value("movement", 0) == 20 && events.value("error", 0) == 0;
    how = read_as_wanted ? "read: 20 movements" : "NOT read: " + events.dump();
  }
  const bool met = read_as_wanted && wall_ms < kMaxWallMs && peak_mb < kMaxPeakMb;
  char figures[128];
  std::snprintf(figures, sizeof figures, "%8.0f ms  %7.1f MB  ", wall_ms, peak_mb);
  return {met, figures + how};
}

int run_parent(const std::string& only, long cap_mb) {
  auto saved = citius::secrets::save({"advogada@exemplo.pt", "s3gredo-de-bancada"});
  if (!saved) {
    std::fprintf(stderr, "cannot store the credentials (is a Secret Service running?): %s\n",
                 saved.error().message.c_str());
    return 1;
  }
  FakePortal portal;
  testing_support::serve_world(portal, the_world());
  std::printf(
      "sync of one case whose history page is the page below; child capped at %ld MB\n"
      "targets: a hostile page fails its case in under %.0f ms with a peak under %.0f MB;"
      " the normal page is read\n\n",
      cap_mb, kMaxWallMs, kMaxPeakMb);
  std::printf("%-8s %-58s %8s  %10s  %s\n", "target", "page", "sync", "peak RSS", "outcome");
  bool all_met = true;
  for (const Case& c : make_cases()) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    const Outcome outcome = run_case(c, portal, cap_mb);
    all_met = all_met && outcome.met;
    std::printf("%-8s %-58s %s\n", outcome.met ? "met" : "MISSED", c.name.c_str(),
                outcome.text.c_str());
    std::fflush(stdout);
  }
  return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--child") {
    return run_child(args[1], args[2], args[3], std::stol(args[4]));
  }
  std::string only;
  long cap_mb = 6144;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--only" && i + 1 < args.size()) {
      only = args[++i];
    } else if (args[i] == "--memory-cap-mb" && i + 1 < args.size()) {
      cap_mb = std::stol(args[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_hostile_pages [--only NAME] [--memory-cap-mb N]\n");
      return 2;
    }
  }
  return run_parent(only, cap_mb);
}
