// Whole workflows against the fake portal on loopback, every answer delayed by a known time.
//
//   bench_workflows [--delay-ms N] [--only sync|history|import|downloads]
//
// The parent process serves the portal world; each scenario runs in a child process of its
// own (this program again, with --child), so the child's CPU time and peak resident memory
// are the workflow's alone, not the portal's. Needs a Secret Service (the sign-in reads the
// stored credentials): scripts/bench.sh runs it inside tests/support/with-keyring.sh.
// Prints one report per scenario and, at the end, every target with "met" or "MISSED".

#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "citius/client.hpp"
#include "citius/commands.hpp"
#include "citius/import.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"
#include "pages.hpp"
#include "peak_memory.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

// Builds synthetic portal worlds, serves them from a FakePortal that delays every reply by a fixed
// time, and measures one citius workflow per scenario in a child process. main picks the role:
// exactly six arguments starting with --child run run_child, which builds a CitiusClient, runs
// import or sync and prints one JSON report line on stdout. Any other arguments go to run_parent,
// which stores the credentials and runs each selected scenario through run_scenario. There
// spawn_child writes the sync options to a temporary file, re-executes this program and parses the
// child's report from a pipe. The parent then adds the portal's request and connection counts and,
// when asked, plain libcurl timings, and turns each report into targets.
extern char** environ;

namespace {

using Json = nlohmann::json;
using testing_support::FakePortal;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::World;
using testing_support::WorldCase;
using testing_support::WorldCourt;
using testing_support::WorldDocument;
using testing_support::WorldMovement;
using testing_support::WorldParty;
using testing_support::WorldSection;

// The history and document paths that the large-page and large-document handlers below register,
// and that the plain client times.
constexpr std::string_view kHistoryPath = "/habilus/myhabilus/h.aspx";
constexpr std::string_view kActoPath = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx";

// ---- Worlds ---------------------------------------------------------------------------

std::string case_number(std::size_t n) {
  // The offset keeps the number at four digits for n below 9000, e.g. n = 0 gives
  // "1000/21.0T8LSB".
  return std::to_string(1000 + n) + "/21.0T8LSB";
}

// A case with `pages` history pages of `rows` movements, each with `documents` documents.
WorldCase bench_case(std::size_t n, std::size_t pages, std::size_t rows, std::size_t documents) {
  WorldCase c;
  // The id also prefixes the party ids, and the large-page handler matches the request's ID query
  // value against it.
  c.id = "P" + std::to_string(n);
  c.label = case_number(n) + " - Ação de Processo Comum";
  c.parties = {{c.id + "A", "Autor", "Maria da Conceição Silva", "", "123456789", "", ""},
               {c.id + "M", "Mandatário", "Dr. João Pereira", c.id + "A", "", "joao@adv.pt", ""}};
  // The starting reference, counted down once per row, so references fall across pages and each
  // case keeps its own range. For n = 0, 3 pages of 5 rows, page 0 opens with 100015 and page 2
  // ends with 100001. Case 1 starts at 200015, so ranges stay apart while pages × rows < 100000.
  std::size_t reference = 100000 * (n + 1) + pages * rows;
  for (std::size_t p = 0; p < pages; ++p) {
    std::vector<WorldMovement> page;
    for (std::size_t r = 0; r < rows; ++r, --reference) {
      WorldMovement m{"15/03/2024", std::to_string(reference), "Notificação",
                      "Mandatário", "Dr. João Pereira",        "Mandatário",
                      std::nullopt};
      // With no documents the field stays nullopt rather than holding an empty list.
      if (documents > 0) {
        std::vector<WorldDocument> docs;
        for (std::size_t d = 0; d < documents; ++d)
          docs.push_back({"Documento " + std::to_string(d)});
        m.documents = std::move(docs);
      }
      page.push_back(std::move(m));
    }
    c.history_pages.push_back(std::move(page));
  }
  return c;
}

// `cases` cases in one court and section.
World one_section_world(std::size_t cases, std::size_t pages, std::size_t rows,
                        std::size_t documents) {
  WorldSection section{"S1", "Juízo Central Cível de Lisboa - Juiz 3", {}};
  for (std::size_t n = 0; n < cases; ++n)
    section.cases.push_back(bench_case(n, pages, rows, documents));
  World world;
  // A single court: sync_everything and the large-page handler look only at courts[0].
  world.courts = {WorldCourt{"C1", "Tribunal Judicial da Comarca de Lisboa", {section}}};
  return world;
}

// courts × sections × processes cases with no history. n runs across all of them, so ids and case
// numbers stay distinct: 20 × 5 × 20 gives P0 to P1999.
World import_world(std::size_t courts, std::size_t sections, std::size_t processes) {
  World world;
  std::size_t n = 0;
  for (std::size_t c = 0; c < courts; ++c) {
    WorldCourt court{"C" + std::to_string(c), "Comarca " + std::to_string(c), {}};
    for (std::size_t s = 0; s < sections; ++s) {
      WorldSection section{"S" + std::to_string(c) + "-" + std::to_string(s), "Juízo", {}};
      for (std::size_t p = 0; p < processes; ++p) section.cases.push_back(bench_case(n++, 0, 0, 0));
      court.sections.push_back(std::move(section));
    }
    world.courts.push_back(std::move(court));
  }
  return world;
}

// The sync request for every case of a world; `known_page` > 0 names the page whose first
// movement the page already knows, so the walk reads that many pages.
citius::SyncOptions sync_everything(const World& world, std::size_t known_page) {
  citius::SyncOptions options;
  // Only the first court is read, which covers every case of one_section_world.
  for (const auto& section : world.courts[0].sections) {
    for (const auto& c : section.cases) {
      // The court case number is the label up to " - ", e.g. "1000/21.0T8LSB"; without that
      // separator the whole label is kept.
      citius::SyncCaseOptions one{c.id, c.label.substr(0, c.label.find(" - ")), {}};
      if (known_page > 0)
        one.known_references = {c.history_pages.at(known_page - 1).front().reference};
      options.cases.push_back(std::move(one));
    }
  }
  return options;
}

// The child reads this back with citius::decode_sync_options. fetch_unread keeps whatever default
// SyncOptions gives it, since nothing here sets it.
Json to_json(const citius::SyncOptions& options) {
  Json cases = Json::array();
  for (const auto& c : options.cases) {
    cases.push_back({{"caseId", c.case_id},
                     {"courtCaseNumber", c.court_case_number},
                     {"knownReferences", c.known_references}});
  }
  return {{"fetchUnread", options.fetch_unread}, {"cases", cases}};
}

// History pages grown to the size of the portal's own, served by the same rule as the
// world's (page n's view state names n). On the portal most of a page is its view state,
// which the pager posts back; the fake portal's server refuses form posts over 8 KB, so the
// bulk goes into a hidden field that is not posted back (the upload is not measured).
void serve_large_history_pages(FakePortal& portal, const World& world, std::size_t page_bytes) {
  // The handler owns its own copy of the world through a shared pointer, so the caller's world may
  // go away and copies of the lambda stay cheap.
  auto shared = std::make_shared<const World>(world);
  auto handler = [shared, page_bytes](const RecordedRequest& request) {
    // Without a '?', find gives npos and npos + 1 wraps to 0, so the whole target is searched for
    // ID.
    const std::string query = request.target.substr(request.target.find('?') + 1);
    const std::string id = testing_support::form_value(query, "ID");
    const WorldCase* found = nullptr;
    // A linear search through the first court; an id not found there gets the error page with
    // status 500.
    for (const auto& section : shared->courts[0].sections) {
      for (const auto& c : section.cases) {
        if (c.id == id) found = &c;
      }
    }
    if (found == nullptr) return Reply::html(testing_support::error_page_html(), 500);
    // A GET serves page 0. A POST names the wanted page in its view state, e.g. "hist-P0-2" gives
    // 2. A page past the last one gets the error page; stoul throws on a non-numeric suffix.
    std::size_t next = 0;
    if (request.method == "POST") {
      const std::string state = testing_support::form_value(request.body, "__VIEWSTATE");
      next = std::stoul(state.substr(("hist-" + id + "-").size()));
      if (next >= found->history_pages.size())
        return Reply::html(testing_support::error_page_html());
    }
    std::string page = testing_support::history_page_html(*found, next);
    // With no "<form" both finds return npos and npos + 1 is 0, which the next check uses to skip
    // padding.
    const auto form_end = page.find('>', page.find("<form")) + 1;
    // Pages already at or above page_bytes are left alone. Otherwise bench::viewstate is asked for
    // the shortfall, page_bytes minus the current size, inside the hidden input's markup.
    if (form_end != 0 && page.size() < page_bytes) {
      page.insert(form_end, "\n<input type=\"hidden\" name=\"ctl00$Conteudo$hfEstado\" value=\"" +
                                bench::viewstate(page_bytes - page.size()) + "\" />");
    }
    return Reply::html(std::move(page));
  };
  // One handler answers both the first GET and the pager's POSTs.
  portal.on("GET", std::string(kHistoryPath), handler);
  portal.on("POST", std::string(kHistoryPath), handler);
}

void serve_large_documents(FakePortal& portal, std::size_t bytes) {
  // The header "%PDF-1.4\n" (9 bytes) and the trailer "\n%%EOF\n" (7 bytes) make the 16 taken off
  // the padding request.
  auto body = std::make_shared<std::string>("%PDF-1.4\n");
  body->append(bench::viewstate(bytes - 16));
  body->append("\n%%EOF\n");
  portal.on("GET", std::string(kActoPath), [body](const RecordedRequest&) {
    Reply reply;
    reply.content_type = "application/pdf";
    reply.body = *body;
    return reply;
  });
}

// A plain libcurl client of the fake portal: one handle on one kept-alive connection, each
// answer read and dropped, nothing decoded, parsed or kept, no redirect followed.
class PlainClient {
 public:
  explicit PlainClient(const FakePortal& portal)
      : easy_(curl_easy_init()), origin_(portal.origin()), ca_(portal.ca_file()) {
    // The unary plus turns the captureless lambda into a plain function pointer, which
    // curl_easy_setopt's variadic argument needs. Returning size * n tells libcurl every byte was
    // consumed.
    auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
    if (easy_ == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, discard);
    // An empty "Expect:" stops libcurl sending Expect: 100-continue with larger POST bodies, which
    // would add a wait to each replayed post.
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  ~PlainClient() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  // Copying would share one easy handle and header list, and both destructors would free them.
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // Sends the request again as it was received (method, target, form body, cookies).
  bool send(const RecordedRequest& request) {
    // If curl_easy_init failed, every send fails, so plain_client_ms reports nothing.
    if (easy_ == nullptr) return false;
    const std::string url = origin_ + request.target;
    const std::string cookie = request.header("Cookie").value_or("");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Because the handle is reused, a null cookie clears the previous request's cookie instead of
    // resending it.
    curl_easy_setopt(easy_, CURLOPT_COOKIE, cookie.empty() ? nullptr : cookie.c_str());
    if (request.method == "POST") {
      // An explicit size means libcurl does not measure the body with strlen. libcurl reads
      // request.body in place, so it must live until perform returns, which the caller's reference
      // ensures.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
      // The handle remembers the last POST, so a GET must reset the fields, the size (back to -1)
      // and the method.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    // HTTP error statuses still count as success, because failing on error status is not switched
    // on.
    return curl_easy_perform(easy_) == CURLE_OK;
  }

 private:
  // One easy handle for every send lets libcurl keep the same connection between requests.
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string origin_;
  std::string ca_;
};

// The wall time of sending `requests` in order from a plain client; absent when one fails.
std::optional<double> plain_client_ms(const FakePortal& portal,
                                      const std::vector<RecordedRequest>& requests) {
  PlainClient client(portal);
  // The clock starts after the handle is set up, so the first send's connection and TLS handshake
  // fall inside the time.
  const auto started = std::chrono::steady_clock::now();
  for (const RecordedRequest& request : requests) {
    if (!client.send(request)) return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// `count` GETs of `path`: the time the fake portal needs to send that many answers alone.
std::optional<double> plain_client_ms(const FakePortal& portal, std::string_view path,
                                      std::size_t count) {
  RecordedRequest get;
  get.method = "GET";
  // Every request is a copy of this one GET; the document handler ignores the query and sends the
  // same body each time.
  get.target = std::string(path) + "?w=plain";
  return plain_client_ms(portal, std::vector<RecordedRequest>(count, get));
}

// ---- The child: one workflow run ------------------------------------------------------

class CountingSink : public citius::EventSink {
 public:
  // Counts events by the value of the first "type" key written exactly as "type":" with no spaces;
  // 8 is the length of that text. {"type":"attachment",...} adds one to "attachment". Delivery
  // never fails.
  std::expected<void, std::string> deliver(std::string_view, std::string_view json) override {
    const auto type_at = json.find("\"type\":\"");
    if (type_at != std::string_view::npos) {
      const auto start = type_at + 8;
      ++counts_[std::string(json.substr(start, json.find('"', start) - start))];
    }
    return {};
  }
  const std::map<std::string, long>& counts() const { return counts_; }

 private:
  std::map<std::string, long> counts_;
};

// User plus system time, e.g. 1 s user and 250000 µs system give 1250 ms.
double cpu_ms(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Returns 1 only when the client or the options cannot be built. A failed workflow still returns 0
// with "ok" false, so the parent can print its error.
int run_child(const std::string& kind, const std::string& origin, const std::string& ca_file,
              const std::string& cache_dir, const std::string& options_file) {
  citius::ClientSettings settings;
  settings.portal_origin = origin;
  settings.extra_ca_file = ca_file;
  auto client = citius::CitiusClient::create(settings);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
    return 1;
  }
  CountingSink sink;
  const citius::commands::AppContext app{sink, cache_dir};

  // The window starts after the client is created, so its setup falls outside both the wall and
  // the CPU figures.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  citius::Result<void> result;
  if (kind == "import") {
    result = citius::run_import(app, **client);
  } else {
    std::ifstream in(options_file);
    // The import run ignores the options file, though the parent writes one for every scenario.
    auto options = citius::decode_sync_options(Json::parse(in));
    if (!options) {
      std::fprintf(stderr, "options: %s\n", options.error().c_str());
      return 1;
    }
    result = citius::run_sync(app, **client, *options);
  }
  const auto wall = std::chrono::steady_clock::now() - started;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  Json report = {{"ok", result.has_value()},
                 {"wall_ms", std::chrono::duration<double, std::milli>(wall).count()},
                 {"cpu_ms", cpu_ms(after) - cpu_ms(before)},
                 {"peak_rss_kb", peak_rss_kb()},
                 {"client_connections", (*client)->connections_opened()},
                 {"events", sink.counts()}};
  if (!result) report["error"] = result.error().message;
  // The parent parses all of stdout as one JSON value, so anything else printed there makes the
  // report unreadable.
  std::printf("%s\n", report.dump().c_str());
  return 0;
}

// ---- The parent: serve, spawn, report -------------------------------------------------

struct Scenario {
  std::string name;
  std::string kind;  // "sync" or "import"
  World world;
  citius::SyncOptions options;
  // Zero keeps the pages that serve_world gives; a size switches to padded history pages.
  std::size_t history_page_bytes = 0;
  // Zero serves no document handler; a size serves every document as a body of that length.
  std::size_t document_bytes = 0;
  // Afterwards, the same requests again from a plain client: the harness's own floor.
  bool replay = false;
};

std::optional<Json> spawn_child(const Scenario& s, const FakePortal& portal,
                                const std::filesystem::path& dir) {
  const std::string options_file = (dir / "options.json").string();
  // The options are written for imports too, and the child then ignores them.
  std::ofstream(options_file) << to_json(s.options).dump();
  const std::string cache_dir = (dir / "cache").string();

  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the read end is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Re-executes this binary through /proc/self/exe with the six arguments that main's --child
  // check expects.
  std::vector<std::string> args = {"/proc/self/exe", "--child", s.kind,      portal.origin(),
                                   portal.ca_file(), cache_dir, options_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The child gets the parent's environment unchanged.
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read would never see end of file after the child
  // exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  // Reads until end of file (0) or an error (-1).
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  // The wait comes after the pipe is drained, so a child filling the pipe buffer cannot block both
  // processes.
  waitpid(pid, &status, 0);
  // A signal, a non-zero exit or no output at all gives no report.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which run_scenario checks.
  return Json::parse(text, nullptr, false);
}

struct Target {
  std::string what;
  bool met;
};

std::optional<Json> run_scenario(const Scenario& s, std::chrono::milliseconds delay) {
  testing_support::TempDir dir;
  FakePortal portal;
  testing_support::serve_world(portal, s.world);
  if (s.history_page_bytes > 0) serve_large_history_pages(portal, s.world, s.history_page_bytes);
  if (s.document_bytes > 0) serve_large_documents(portal, s.document_bytes);
  // The delay holds for every later reply, including replays, until it is set back to zero.
  portal.delay_every_reply(delay);

  auto child = spawn_child(s, portal, dir.path());
  if (!child || child->is_discarded()) {
    std::fprintf(stderr, "%s: the workflow process failed\n", s.name.c_str());
    return std::nullopt;
  }
  Json& r = *child;
  // Read before any plain-client traffic, so this counts only the workflow's requests.
  r["requests"] = portal.requests().size();
  r["portal_connections"] = portal.connection_count();
  if (s.document_bytes > 0) {
    // The portal's own time to send the documents, in the same run, without the delay.
    portal.delay_every_reply(std::chrono::milliseconds(0));
    // One attachment event per document saved, so the plain client fetches the same number of
    // documents.
    const auto documents = static_cast<std::size_t>(r["events"].value("attachment", 0));
    r["portal_send_ms"] = plain_client_ms(portal, kActoPath, documents).value_or(-1.0);
  }
  if (s.replay) {
    // The copy is taken before any replay, so both replays send exactly the workflow's requests.
    const std::vector<RecordedRequest> sent = portal.requests();
    r["replay_ms"] = plain_client_ms(portal, sent).value_or(-1.0);
    portal.delay_every_reply(std::chrono::milliseconds(0));
    r["replay_undelayed_ms"] = plain_client_ms(portal, sent).value_or(-1.0);
  }
  const double requests = r["requests"].get<double>();
  // The floor is the delay alone, e.g. 400 requests × 5 ms = 2000 ms. With a zero delay the ratio
  // prints as 0.
  const double floor_ms = requests * static_cast<double>(delay.count());
  std::printf(
      "\n== %s\n"
      "  outcome             %s\n"
      "  requests            %.0f\n"
      "  connections         client %ld, portal %zu\n"
      "  wall time           %.0f ms (requests x delay = %.0f ms; ratio %.3f)\n"
      "  CPU time            %.0f ms (%.3f ms per request)\n"
      "  peak RSS            %.1f MB\n"
      "  events              %s\n",
      s.name.c_str(), r["ok"].get<bool>() ? "ok" : r.value("error", "failed").c_str(), requests,
      r["client_connections"].get<long>(), r["portal_connections"].get<std::size_t>(),
      r["wall_ms"].get<double>(), floor_ms,
      floor_ms > 0 ? r["wall_ms"].get<double>() / floor_ms : 0.0, r["cpu_ms"].get<double>(),
      r["cpu_ms"].get<double>() / requests, r["peak_rss_kb"].get<double>() / 1024.0,
      r["events"].dump().c_str());
  if (s.replay && floor_ms > 0) {
    std::printf(
        "  plain client        %.0f ms for the same requests in the same order (ratio %.3f: the\n"
        "                      harness's floor); without the delay %.0f ms (%.3f ms per request)\n",
        r["replay_ms"].get<double>(), r["replay_ms"].get<double>() / floor_ms,
        r["replay_undelayed_ms"].get<double>(), r["replay_undelayed_ms"].get<double>() / requests);
  }
  return r;
}

int run_parent(std::chrono::milliseconds delay, const std::string& only) {
  // Stored once before any child runs; if this fails, no scenario runs and the exit status is 1.
  auto saved = citius::secrets::save({"advogada@exemplo.pt", "s3gredo-de-bancada"});
  if (!saved) {
    std::fprintf(stderr, "cannot store the credentials (is a Secret Service running?): %s\n",
                 saved.error().message.c_str());
    return 1;
  }
  std::vector<Target> targets;
  bool failed = false;
  // No --only runs every scenario. An unknown name runs none, prints an empty target list and
  // exits with 0.
  auto want = [&](std::string_view name) { return only.empty() || only == name; };

  if (want("sync")) {
    // 50 cases, 3 history pages of 5 movements each, the known movement first on page 3:
    // 10 new movements per case, each with 2 documents.
    Scenario s{"sync: 50 cases x 3 history pages (100 KB), 2 documents per new movement",
               "sync",
               one_section_world(50, 3, 5, 2),
               {},
               100 * 1024,
               0,
               true};
    // Pages 1 and 2 before the known movement on page 3, so 10 new movements per case and 20
    // documents.
    s.options = sync_everything(s.world, 3);
    if (auto r = run_scenario(s, delay)) {
      const double floor_ms = (*r)["requests"].get<double>() * delay.count();
      // The Json values are compared with the integer 1 directly.
      targets.push_back({"sync: one TLS connection for the whole run",
                         (*r)["client_connections"] == 1 && (*r)["portal_connections"] == 1});
      targets.push_back({"sync: wall time within 1.10 x requests x delay",
                         (*r)["wall_ms"].get<double>() <= 1.10 * floor_ms});
    } else {
      failed = true;
    }
  }
  if (want("history")) {
    // One case whose whole history is 60 pages of 100 KB: the CPU cost of one page.
    Scenario s{"history walk: 60 pages of 100 KB, 20 movements each",
               "sync",
               one_section_world(1, 60, 20, 0),
               {},
               100 * 1024,
               0};
    // known_page 0 leaves known_references empty for the single case.
    s.options = sync_everything(s.world, 0);
    if (auto r = run_scenario(s, delay)) {
      // The whole run's CPU, sign-in and search included, divided over the 60 pages.
      const double per_page = (*r)["cpu_ms"].get<double>() / 60.0;
      std::printf("  CPU per history page %.3f ms (whole run / 60, sign-in and search included)\n",
                  per_page);
      targets.push_back({"history: CPU time per 100 KB page under 2 ms", per_page < 2.0});
    } else {
      failed = true;
    }
  }
  if (want("import")) {
    // 2000 processes in 100 sections. Imports take no sync options, and only the connection count
    // becomes a target.
    Scenario s{"import: 20 courts x 5 sections x 20 processes",
               "import",
               import_world(20, 5, 20),
               {},
               0,
               0};
    if (auto r = run_scenario(s, delay)) {
      targets.push_back({"import: one TLS connection for the whole run",
                         (*r)["client_connections"] == 1 && (*r)["portal_connections"] == 1});
    } else {
      failed = true;
    }
  }
  if (want("downloads")) {
    // 10 cases, one page of 10 movements with 2 documents each: 200 documents of 5 MB.
    constexpr std::size_t kDocuments = 200;
    constexpr std::size_t kDocumentBytes = 5 * 1024 * 1024;
    Scenario s{"downloads: 200 documents of 5 MB",
               "sync",
               one_section_world(10, 1, 10, 2),
               {},
               0,
               kDocumentBytes};
    s.options = sync_everything(s.world, 0);
    if (auto r = run_scenario(s, delay)) {
      // 200 × 5 MiB over 2^30 bytes = 0.9765625 GB, so 1500 ms of CPU gives about 1.54 s per GB.
      const double gigabytes = kDocuments * kDocumentBytes / double(1 << 30);
      const double cpu_per_gb = (*r)["cpu_ms"].get<double>() / 1000.0 / gigabytes;
      const double floor_ms = (*r)["requests"].get<double>() * delay.count();
      const double send_ms = (*r)["portal_send_ms"].get<double>();
      // The plain client's undelayed send time is added to the delay floor, since moving 1000 MB
      // takes real time even without the delay.
      const double wall_ratio = (*r)["wall_ms"].get<double>() / (floor_ms + send_ms);
      std::printf(
          "  CPU per GB          %.2f s\n"
          "  portal send time    %.0f ms (%zu documents to a plain client, no delay)\n"
          "  wall / (requests x delay + send time) %.3f\n",
          cpu_per_gb, send_ms, kDocuments, wall_ratio);
      targets.push_back(
          {"downloads: peak RSS under 60 MB", (*r)["peak_rss_kb"].get<double>() < 60.0 * 1024});
      targets.push_back({"downloads: at most 2 s of CPU per GB", cpu_per_gb <= 2.0});
      targets.push_back({"downloads: wall within 1.3 x (requests x delay + portal send time)",
                         wall_ratio <= 1.3});
      targets.push_back(
          {"downloads: all 200 saved", (*r)["events"].value("attachment", 0) == kDocuments});
    } else {
      failed = true;
    }
  }

  std::printf("\n== targets (delay %lld ms per request)\n", static_cast<long long>(delay.count()));
  for (const Target& t : targets)
    std::printf("  %-8s %s\n", t.met ? "met" : "MISSED", t.what.c_str());
  // Only a scenario whose child failed sets the exit status; missed targets still exit with 0.
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The child form comes only from spawn_child: --child, kind, origin, CA file, cache directory
  // and options file.
  if (args.size() == 6 && args[0] == "--child") {
    return run_child(args[1], args[2], args[3], args[4], args[5]);
  }
  // A 5 ms delay per reply unless --delay-ms says otherwise.
  std::chrono::milliseconds delay{5};
  std::string only;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--delay-ms" && i + 1 < args.size()) {
      delay = std::chrono::milliseconds(std::stol(args[++i]));
    } else if (args[i] == "--only" && i + 1 < args.size()) {
      only = args[++i];
    } else {
      // An unknown argument, or a flag with no value after it, prints the usage and exits with 2.
      // The --only value itself is not checked here.
      std::fprintf(
          stderr, "usage: bench_workflows [--delay-ms N] [--only sync|history|import|downloads]\n");
      return 2;
    }
  }
  return run_parent(delay, only);
}
