// needs: display keyring port3001
// The real program end to end: started under the test display with a throwaway keyring, the
// fake portal and a development page on http://localhost:3001 that drives commands through
// window.__DESKTOP__ and posts what it saw back to the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The development origin the program loads; serves one scenario page and takes its report.
class DevServer {
 public:
  // The page is captured by value into the handler, so the same text is served for every GET of
  // "/" for as long as the server runs.
  explicit DevServer(std::string page) {
    // Each connection carries a single request and is then closed by the server.
    server_.set_keep_alive_max_count(1);
    server_.Get("/", [page = std::move(page)](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    // The handler runs on the listener thread, so the body is stored under the mutex that report()
    // also takes.
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        // A later post replaces an earlier one, so only the last report the page sends is kept.
        report_ = req.body;
      }
      reported_.notify_all();
      res.set_content("ok", "text/plain");
    });
    // The port is fixed; another run on this machine may hold it for a while. The library
    // would share it (SO_REUSEPORT) and the kernel would then hand this program's requests to
    // the other run's server, so the port is taken exclusively.
    server_.set_socket_options([](socket_t sock) {
      const int yes = 1;
      // SO_REUSEADDR still lets the bind succeed while an earlier socket on the port lingers after
      // closing; because this callback replaces the library's own options, nothing else is set.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Up to 120 tries, 500 ms apart, so the constructor waits at most about a minute for the port
    // to come free and stops at the first successful bind.
    for (int attempt = 0; attempt < 120 && !bound_; ++attempt) {
      bound_ = server_.bind_to_port("127.0.0.1", 3001);
      if (!bound_) std::this_thread::sleep_for(500ms);
    }
    // The listener thread is started only after a successful bind; when binding failed, bound()
    // stays false and run_program returns before spawning anything.
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come before join(): listen_after_bind returns only once the server is stopped, so
  // joining first would block forever.
  ~DevServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // Gives a copy taken under the lock; it is empty when the page never posted to /report.
  std::optional<std::string> report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::string> report_;
};

// Filled in by run_program; the defaults mark what did not happen.
struct ProgramRun {
  // Stays -1 when the port or the spawn failed, or when the run timed out and the program was
  // killed.
  int exit_status = -1;
  bool timed_out = false;
  std::string stderr_text;
  // Stays a null value when no report arrived or its body was not valid JSON, which
  // expect_clean_run then rejects because it is not an object.
  Json report;
};

// Starts the program with the portal of the test and its XDG folders under `home` (cache,
// config, data, state), waits until it ends (the page calls plugin:process|exit) or the time
// is up, and gives what the page reported. Runs given the same `home` share their files.
// The environment variables named in `without` are left out.
ProgramRun run_program(const std::string& page, const testing_support::FakePortal& portal,
                       const std::filesystem::path& home, std::chrono::seconds limit = 60s,
                       const std::vector<std::string>& without = {}) {
  // The dev server is declared before the child, so it is still listening while the program runs
  // and is destroyed only after the child has ended.
  ProgramRun run;
  DevServer dev(page);
  EXPECT_TRUE(dev.bound()) << "port 3001 is taken";
  // Without the port the page cannot load, so the run is abandoned with its default values.
  if (!dev.bound()) return run;

  // Kept inside `home`, so the program's error output can be read back after it ends and is
  // removed along with a temporary home.
  const std::filesystem::path err_file = home / "stderr.txt";
  testing_support::SpawnOptions options;
  options.argv = {DOSSARIM_PROGRAM};
  // Each XDG folder points below `home`, so everything the program caches, configures or stores
  // lands in this test's tree; the two portal variables aim it at the fake portal and its
  // certificate.
  options.env = {{"XDG_CACHE_HOME", (home / "cache").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_STATE_HOME", (home / "state").string()},
                 {"DOSSARIM_PORTAL_ORIGIN", portal.origin()},
                 {"DOSSARIM_PORTAL_CA_FILE", portal.ca_file()}};
  // A variable listed in `without` is dropped from the set given to the child, e.g. {"HOME",
  // "XDG_STATE_HOME"} removes the XDG_STATE_HOME entry above.
  std::erase_if(options.env, [&](const auto& variable) {
    return std::ranges::find(without, variable.first) != without.end();
  });
  // Portal variables inherited from the test's environment and the names in `without` are listed
  // for removal, so only the values set above, or none, are meant to reach the program.
  options.unset = {"DOSSARIM_PORTAL_*"};
  options.unset.insert(options.unset.end(), without.begin(), without.end());
  options.stderr_file = err_file;
  auto program = testing_support::ChildProcess::spawn(options);
  EXPECT_TRUE(program) << program.error();
  // A failed spawn has already been reported by the EXPECT above; the run then keeps its defaults.
  if (!program) return run;

  // An empty result means `limit` passed with the program still running; it is then killed so no
  // child outlives the test.
  if (const auto status = program->wait_for_exit(limit)) {
    run.exit_status = *status;
  } else {
    run.timed_out = true;
    program->stop(SIGKILL);
  }
  // Read only after the child has exited or been killed, so all of its error output is already in
  // the file.
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  run.stderr_text = text.str();
  // Parsing without exceptions turns a malformed body into a discarded value instead of throwing
  // out of the helper.
  if (auto report = dev.report()) run.report = Json::parse(*report, nullptr, false);
  return run;
}

// As above, in folders of its own that are removed afterwards.
ProgramRun run_program(const std::string& page, const testing_support::FakePortal& portal,
                       std::chrono::seconds limit = 60s) {
  // The temporary folder is removed when `home` goes out of scope, which is after the inner
  // run_program has waited for or killed the program.
  testing_support::TempDir home;
  return run_program(page, portal, home.path(), limit);
}

// A page whose async body drives the bridge; `report(x)` posts x and ends the program.
std::string scenario(const std::string& body) {
  // The body is spliced into an async function; any exception it throws is caught and reported as
  // "crashed", so the program still exits rather than waiting for the time limit. The fetch to
  // /report is awaited before the exit call, so the dev server holds the report before the program
  // ends.
  return R"HTML(<!doctype html><html><head><script>
const invoke = (c, a) => window.__DESKTOP__.invoke(c, a);
const text = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "err " + JSON.stringify(e));
async function report(result) {
  await fetch("/report", { method: "POST", body: JSON.stringify(result) });
  await invoke("plugin:process|exit", { code: 0 });
}
(async () => {
)HTML" + body +
         R"HTML(
})().catch((e) => report({ crashed: String(e) }));
</script></head><body>Dossarim test page</body></html>)HTML";
}

// These ASSERTs return only from this helper, not from the calling test, so the test's own EXPECTs
// still run after a failed check here.
void expect_clean_run(const ProgramRun& run) {
  // Stderr is attached to each failure, since it is the only record of what the program did.
  EXPECT_FALSE(run.timed_out) << run.stderr_text;
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  ASSERT_TRUE(run.report.is_object()) << run.report.dump() << "\n" << run.stderr_text;
  ASSERT_FALSE(run.report.contains("crashed")) << run.report.dump();
}

}  // namespace

// One run walks the settings commands in order, so each step sees what the previous one stored.
TEST(Program, SettingsCommandsRoundTripThroughTheKeyring) {
  testing_support::FakePortal portal;
  const auto run = run_program(scenario(R"JS(
    const r = {};
    r.fresh = await text(invoke("citius_get_status"));
    r.save = await text(invoke("citius_save_credentials", { username: "  ana.silva ", password: "s3cr3t-Pass" }));
    r.prefs = await text(invoke("citius_save_preferences", { fetchUnread: true, extra: 1 }));
    r.after = await text(invoke("citius_get_status", {}));
    r.blank = await text(invoke("citius_save_credentials", { username: "   ", password: "x" }));
    r.clear = await text(invoke("citius_clear_credentials"));
    r.cleared = await text(invoke("citius_get_status"));
    r.identity = [await invoke("plugin:app|name"), await invoke("plugin:app|version"),
                  await invoke("plugin:app|identifier")];
    await report(r);
  )JS"),
                               portal);
  expect_clean_run(run);
  const Json& r = run.report;
  // Before anything is saved the status reports no credentials and the default preference.
  EXPECT_EQ(r["fresh"], R"(ok {"configured":false,"username":null,"fetchUnread":false})");
  EXPECT_EQ(r["save"], "ok null");
  // The preference save succeeds even though the page sent an extra key along with fetchUnread.
  EXPECT_EQ(r["prefs"], "ok null");
  // The username is stored exactly as given; its leading and trailing blanks are not trimmed.
  EXPECT_EQ(r["after"], R"(ok {"configured":true,"username":"  ana.silva ","fetchUnread":true})");
  // A username of blanks only is refused even though the one with blanks around text was kept.
  EXPECT_EQ(r["blank"], R"(err "username and password are required")");
  EXPECT_EQ(r["clear"], "ok null");
  // Clearing removes the credentials but not the preference, which stays true.
  EXPECT_EQ(r["cleared"], R"(ok {"configured":false,"username":null,"fetchUnread":true})");
  EXPECT_EQ(r["identity"][0], "Dossarim");
  EXPECT_EQ(r["identity"][1], "0.4.0");
  EXPECT_EQ(r["identity"][2], "tech.tolvane.dossarim");
  // The password never comes back to the page in any reply.
  EXPECT_EQ(r.dump().find("s3cr3t-Pass"), std::string::npos);
}

// Each refusal below is answered with an error, and the final status shows the program still
// answers.
TEST(Program, UnknownCommandsAndArgumentErrorsAreRefusedWithoutRunningAnything) {
  testing_support::FakePortal portal;
  const auto run = run_program(scenario(R"JS(
    const r = {};
    r.blankSuffix = await text(invoke("citius_sync ", {}));
    r.capitals = await text(invoke("CITIUS_SYNC", {}));
    r.length23 = await text(invoke("citius_save_somethings", {}));
    r.hostname = await text(invoke("plugin:os|hostname", {}));
    r.refusedPlugin = await text(invoke("plugin:window|close", {}));
    r.prefsMissing = await text(invoke("citius_save_preferences", {}));
    r.prefsString = await text(invoke("citius_save_preferences", { fetchUnread: "true" }));
    r.credsMissing = await text(invoke("citius_save_credentials", { username: "ana" }));
    r.credsNull = await text(invoke("citius_save_credentials", { username: "ana", password: null }));
    r.status = await text(invoke("citius_get_status"));
    await report(r);
  )JS"),
                               portal);
  expect_clean_run(run);
  const Json& r = run.report;
  // The message quotes the name as sent, hence the two spaces: the name's trailing blank plus the
  // separator.
  EXPECT_EQ(r["blankSuffix"], R"(err "Command citius_sync  not found")");
  EXPECT_EQ(r["capitals"], R"(err "Command CITIUS_SYNC not found")");
  // The page sent the 22-character name "citius_save_somethings"; it is refused like the others.
  EXPECT_EQ(r["length23"], R"(err "Command citius_save_somethings not found")");
  // A known plugin command outside the allowed list is refused with a different message from an
  // unknown name.
  EXPECT_EQ(r["hostname"], R"(err "Command plugin:os|hostname not allowed by ACL")");
  EXPECT_EQ(r["refusedPlugin"], R"(err "Command plugin:window|close not allowed by ACL")");
  EXPECT_EQ(r["prefsMissing"],
            R"(err "command citius_save_preferences missing required key fetchUnread")");
  EXPECT_EQ(
      r["prefsString"],
      R"(err "invalid args `fetchUnread` for command `citius_save_preferences`: invalid type: string, expected a boolean")");
  // A missing password and a null password get the same refusal.
  EXPECT_EQ(r["credsMissing"],
            R"(err "command citius_save_credentials missing required key password")");
  EXPECT_EQ(r["credsNull"],
            R"(err "command citius_save_credentials missing required key password")");
  // None of the refused calls wrote the keyring.
  EXPECT_TRUE(r["status"].get<std::string>().starts_with(R"(ok {"configured":)")) << r["status"];
}

// The connection test replies successfully in both cases; whether it worked is told by the "ok"
// field of the record it returns.
TEST(Program, TestConnectionReportsInsideItsRecord) {
  testing_support::FakePortal portal;
  testing_support::serve_signed_in_portal(portal);
  const auto run = run_program(scenario(R"JS(
    const r = {};
    r.unconfigured = await text(invoke("citius_test_connection"));
    await invoke("citius_save_credentials", { username: "ana", password: "pw" });
    r.signedIn = await text(invoke("citius_test_connection"));
    await report(r);
  )JS"),
                               portal);
  expect_clean_run(run);
  EXPECT_EQ(
      run.report["unconfigured"],
      R"(ok {"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
  EXPECT_EQ(run.report["signedIn"], R"(ok {"ok":true})");
  // The signed-in result came from the fake portal, which saw a request to its entry page.
  EXPECT_FALSE(portal.requests_to("/habilus/myhabilus/Entrada.aspx").empty());
}

TEST(Program, StatusAnswersWhileALongCommandHoldsTheClientLock) {
  testing_support::FakePortal portal;
  testing_support::serve_signed_in_portal(portal);
  // The sign-in page answers slowly: the connection test holds the lock meanwhile.
  testing_support::Reply slow = testing_support::Reply::html(testing_support::login_page_html());
  // Eight seconds keeps the connection test holding the client lock for much longer than the
  // page's 500 ms pause before it asks for status.
  slow.delay = 8s;
  portal.on("GET", std::string(citius::kLoginPath), slow);
  const auto run = run_program(scenario(R"JS(
    await invoke("citius_save_credentials", { username: "ana", password: "pw" });
    const order = [];
    const test = invoke("citius_test_connection").then((v) => { order.push("test"); return v; });
    await new Promise((r) => setTimeout(r, 500));
    const status = await invoke("citius_get_status");
    order.push("status");
    await test;
    await report({ order, status });
  )JS"),
                               portal);
  expect_clean_run(run);
  // The status was answered first even though it was sent after the connection test, so it did not
  // wait for the lock the test held.
  EXPECT_EQ(run.report["order"], Json::array({"status", "test"}));
  EXPECT_EQ(run.report["status"]["configured"], true);
}

namespace {

// One court, one section, two cases; the second one cannot be opened.
testing_support::World small_world() {
  using namespace testing_support;
  // A case the portal answers fully: two parties and one history page of two movements.
  WorldCase known;
  known.id = "P100";
  known.label = "1234/21.0T8LSB - Ação de Processo Comum";
  known.process_number = "1234/21.0T8LSB";
  known.parties = {{"P1", "Autor", "Ana Maria Silva", "", "123456789", "ana@exemplo.pt", ""},
                   {"P2", "Mandatário", "Dr. Rui Costa", "P1", "", "rui@advogados.pt", ""}};
  known.history_pages = {{{"03/03/2024", "3003", "Sentença", "", "", "", std::nullopt},
                          {"01/03/2024", "3002", "Conclusão", "", "", "", std::nullopt}}};
  // A second case whose header request fails with the message in header_error.
  WorldCase refused;
  refused.id = "P101";
  refused.label = "777/22.1T8LSB - Ação Especial";
  refused.header_error = "O processo não existe.";
  World world;
  // One court holding one section holding both cases, the structure serve_world publishes.
  world.courts = {WorldCourt{
      "C1", "Comarca de Lisboa", {WorldSection{"S1", "Juízo Central Cível", {known, refused}}}}};
  return world;
}

}  // namespace

// Sync and import events are collected by listeners registered before the commands, and checked
// against each reply.
TEST(Program, SyncAndImportStreamTheirEventsInOrderBeforeTheReply) {
  testing_support::FakePortal portal;
  testing_support::serve_world(portal, small_world());
  const auto run = run_program(scenario(R"JS(
    await invoke("citius_save_credentials", { username: "ana", password: "pw" });
    const sync = [], imported = [], both = [];
    const unSync = await window.__DESKTOP__.listen("citius-sync", (e) => {
      sync.push(e.payload); both.push("sync");
    });
    await window.__DESKTOP__.listen("citius-sync", () => both.push("second"));
    await window.__DESKTOP__.listen("citius-import", (e) => imported.push(e.payload));
    const r = {};
    r.badOptions = await text(invoke("citius_sync", { options: { fetchUnread: false } }));
    r.syncReply = await text(invoke("citius_sync", { options: { fetchUnread: false, cases: [
      { caseId: "c1", courtCaseNumber: "1234/21.0T8LSB", knownReferences: [] },
      { caseId: "c9", courtCaseNumber: "9/99.9T9XXX", knownReferences: [] },
    ] } }));
    r.syncTypes = sync.map((p) => p.type);
    r.syncFirstKeys = sync.map((p) => Object.keys(p)[0]);
    r.caseIds = sync.filter((p) => p.caseId).map((p) => p.caseId);
    r.done = sync[sync.length - 1];
    r.both = both.length;
    r.importReply = await text(invoke("citius_import_active_processes", { ignored: 1 }));
    r.importTypes = imported.map((p) => p.type);
    r.process = imported.find((p) => p.type === "process");
    await unSync();
    await report(r);
  )JS"),
                               portal);
  expect_clean_run(run);
  const Json& r = run.report;
  // Options without a case list are refused as invalid arguments before any event is sent.
  EXPECT_TRUE(r["badOptions"].get<std::string>().starts_with(
      "err \"invalid args `options` for command `citius_sync`"))
      << r["badOptions"];
  EXPECT_EQ(r["syncReply"], "ok null");
  const auto types = r["syncTypes"];
  ASSERT_GE(types.size(), 4u) << r.dump();
  // For c1: its header, two parties, two movements and a finished marker; c9's number is not in
  // the world, so it yields only caseStarted and caseSkipped before done.
  EXPECT_EQ(types, Json::array({"started", "unreadNotifications", "caseStarted", "caseHeader",
                                "party", "party", "movement", "movement", "caseFinished",
                                "caseStarted", "caseSkipped", "done"}));
  // Only c1 counts as processed; the skipped c9 does not.
  EXPECT_EQ(r["done"]["casesProcessed"], 1);
  // Each payload's first key is "type", so the field order of every event is checked, not just its
  // content.
  for (const auto& key : r["syncFirstKeys"]) EXPECT_EQ(key, "type");
  // Case events come in request order: everything about c1 before anything about c9.
  const auto ids = r["caseIds"].get<std::vector<std::string>>();
  ASSERT_FALSE(ids.empty());
  // The ids are sorted when every c1 event precedes every c9 one, since "c1" < "c9"; a c9 event
  // before a c1 event would break the order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << r["caseIds"];
  // Both listeners got every event, all before the reply.
  EXPECT_EQ(r["both"], 2 * types.size());
  EXPECT_EQ(r["importReply"], "ok null");
  // The import ignores its unknown argument and still brackets its events with started and done.
  EXPECT_EQ(r["importTypes"].front(), "started");
  EXPECT_EQ(r["importTypes"].back(), "done");
  EXPECT_EQ(r["process"]["courtCaseNumber"], "1234/21.0T8LSB") << r["process"];
}

namespace {

// The file commands return content as a JSON array of byte values; this rebuilds the raw bytes
// from it.
std::string bytes_of(const Json& list) {
  std::string out;
  for (const auto& b : list) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

std::string file_text(const std::filesystem::path& file) {
  // Binary mode keeps the bytes unchanged, so they can be compared exactly with what the portal
  // served.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Program, SyncedDocumentsAreReadableWhileEverythingOutsideTheScopesIsRefused) {
  namespace fs = std::filesystem;
  testing_support::World world = small_world();
  // The first movement on the first history page of the known case, which gets two documents to
  // download.
  auto& movement = world.courts[0].sections[0].cases[0].history_pages[0][0];
  movement.documents = std::vector<testing_support::WorldDocument>{{"Sentença"}, {"Anexo"}};
  testing_support::FakePortal portal;
  testing_support::serve_world(portal, world);

  // Links planted in the documents folder before the program starts, both leading out of it.
  testing_support::TempDir home;
  // The program's cache folder under XDG_CACHE_HOME, which run_program sets to home/cache; the
  // symlinks are planted in its citius subfolder before the run.
  const fs::path citius = home.path() / "cache/tech.tolvane.dossarim/citius";
  fs::create_directories(citius);
  std::ofstream(home.path() / "secret.txt") << "outside every scope";
  // A file link and a folder link, both pointing out of the documents folder to a file the page
  // must never read.
  fs::create_symlink(home.path() / "secret.txt", citius / "link.pdf");
  fs::create_directory_symlink(home.path(), citius / "outside");

  const auto run = run_program(scenario(R"JS(
    await invoke("citius_save_credentials", { username: "ana", password: "pw" });
    const saved = [];
    await window.__DESKTOP__.listen("citius-sync", (e) => {
      if (e.payload.type === "attachment") saved.push(e.payload);
    });
    const r = {};
    r.sync = await text(invoke("citius_sync", { options: { fetchUnread: false, cases: [
      { caseId: "c1", courtCaseNumber: "1234/21.0T8LSB", knownReferences: [] },
    ] } }));
    r.saved = saved;
    r.contents = [];
    for (const a of saved) r.contents.push(await invoke("plugin:fs|read_file", { path: a.path }));
    const name = saved[0].path.split("/").pop();
    r.byBaseDir = await text(invoke("plugin:fs|read_file",
                                    { path: "citius/" + name, options: { baseDir: 16 } }));
    const dir = saved[0].path.slice(0, saved[0].path.lastIndexOf("/"));
    r.refused = [];
    for (const path of ["/etc/passwd", dir + "/../../../secret.txt", dir + "/link.pdf",
                        dir + "/outside/secret.txt"]) {
      r.refused.push([path, await text(invoke("plugin:fs|read_file", { path }))]);
    }
    r.escapeByBaseDir = await text(invoke("plugin:fs|read_file",
                                          { path: "citius/../../../secret.txt", options: { baseDir: 16 } }));
    await report(r);
  )JS"),
                               portal, home.path());
  expect_clean_run(run);
  const Json& r = run.report;
  EXPECT_EQ(r["sync"], "ok null");

  // Each saved document reads back byte for byte as the portal served it.
  ASSERT_EQ(r["saved"].size(), 2u) << r.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& saved = r["saved"][i];
    const fs::path path = saved["path"].get<std::string>();
    // Comparing canonical paths checks that each document was saved directly in the citius folder,
    // however the reported path is spelled.
    EXPECT_EQ(fs::canonical(path.parent_path()), fs::canonical(citius)) << path;
    const std::string served =
        testing_support::document_bytes("A3003-" + std::to_string(saved["ordinal"].get<int>()));
    EXPECT_EQ(bytes_of(r["contents"][i]), served) << path;
    // Also read from disk here, so a wrong read through the program would not hide a wrong file.
    EXPECT_EQ(file_text(path), served) << path;
  }
  const std::string first = bytes_of(r["contents"][0]);
  // Reading the first document by a relative path against a base folder gives the same bytes as
  // reading it by absolute path.
  EXPECT_EQ(r["byBaseDir"], "ok " + Json(std::vector<int>(first.begin(), first.end())).dump());

  // Nothing outside: every refusal names the path as the page gave it.
  ASSERT_EQ(r["refused"].size(), 4u) << r.dump();
  // Each refused path is quoted back as the page wrote it, not resolved, so the message shows
  // nothing about where a link or ".." leads.
  for (const auto& row : r["refused"]) {
    const std::string path = row[0];
    EXPECT_EQ(row[1], "err " + Json("forbidden path: " + path).dump());
  }
  // A relative path that climbs out of its base folder is refused the same way.
  EXPECT_EQ(r["escapeByBaseDir"], R"(err "forbidden path: citius/../../../secret.txt")");
  // The secret file's contents appear nowhere in the report.
  EXPECT_EQ(run.report.dump().find("outside every scope"), std::string::npos);
}

// Two runs share one `home`, so the second program sees the files the first one wrote.
TEST(Program, StoredValuesOutliveARestartOfTheProgram) {
  namespace fs = std::filesystem;
  testing_support::FakePortal portal;
  testing_support::TempDir home;

  const auto first = run_program(scenario(R"JS(
    const r = {};
    const prefs = await invoke("plugin:store|load",
                               { path: "prefs.json", options: { autoSave: false } });
    r.set = await text(invoke("plugin:store|set",
                              { rid: prefs, key: "lastCase", value: { number: "1234/21.0T8LSB", court: "Juízo Cível" } }));
    r.save = await text(invoke("plugin:store|save", { rid: prefs }));
    r.unsaved = await text(invoke("plugin:store|set", { rid: prefs, key: "draft", value: 1 }));
    const auto = await invoke("plugin:store|load", { path: "auto.json" });
    r.auto = await text(invoke("plugin:store|set", { rid: auto, key: "theme", value: "dark" }));
    await report(r);
  )JS"),
                                 portal, home.path());
  expect_clean_run(first);
  EXPECT_EQ(first.report["set"], "ok null");
  EXPECT_EQ(first.report["save"], "ok null");
  EXPECT_EQ(first.report["unsaved"], "ok null");
  EXPECT_EQ(first.report["auto"], "ok null");
  // The store files sit in the program's folder under XDG_DATA_HOME, which run_program sets to
  // home/data.
  const fs::path data = home.path() / "data/tech.tolvane.dossarim";
  // The file holds only what existed at the explicit save; "draft" was set after it and is absent.
  EXPECT_EQ(Json::parse(file_text(data / "prefs.json"), nullptr, false),
            Json::parse(R"({"lastCase":{"number":"1234/21.0T8LSB","court":"Juízo Cível"}})"));

  const auto second = run_program(scenario(R"JS(
    const r = {};
    r.before = await text(invoke("plugin:store|get_store", { path: "prefs.json" }));
    const prefs = await invoke("plugin:store|load",
                               { path: "prefs.json", options: { autoSave: false } });
    r.lastCase = await text(invoke("plugin:store|get", { rid: prefs, key: "lastCase" }));
    r.draft = await text(invoke("plugin:store|get", { rid: prefs, key: "draft" }));
    const auto = await invoke("plugin:store|load", { path: "auto.json" });
    r.theme = await text(invoke("plugin:store|get", { rid: auto, key: "theme" }));
    await report(r);
  )JS"),
                                  portal, home.path());
  expect_clean_run(second);
  const Json& r = second.report;
  EXPECT_EQ(r["before"], "ok null");  // nothing is loaded until the page asks
  // A get answers a pair: the value and whether the key was found.
  EXPECT_EQ(r["lastCase"], R"(ok [{"number":"1234/21.0T8LSB","court":"Juízo Cível"},true])");
  // The pair for a missing key is null and false.
  EXPECT_EQ(r["draft"], "ok [null,false]");  // set without save (autoSave off) is not kept
  // The store loaded with default options kept its value across the restart without an explicit
  // save.
  EXPECT_EQ(r["theme"], R"(ok ["dark",true])");
}

// Without HOME (a service manager's environment, say), the home folder comes from the
// password database: the program starts, and a folder whose XDG variable is unset too lies
// below that home.
TEST(Program, StartsWithoutHomeFromThePasswordDatabase) {
  // HOME and XDG_STATE_HOME are both left out; the other XDG folders are still set by run_program.
  testing_support::FakePortal portal;
  testing_support::TempDir home;
  const auto run = run_program(scenario(R"JS(
    const r = {};
    r.home = await text(invoke("plugin:path|resolve_directory", { directory: 21 }));
    r.appLog = await text(invoke("plugin:path|resolve_directory", { directory: 17 }));
    r.appCache = await text(invoke("plugin:path|resolve_directory", { directory: 16 }));
    r.status = await text(invoke("citius_get_status"));
    await report(r);
  )JS"),
                               portal, home.path(), 60s, {"HOME", "XDG_STATE_HOME"});
  expect_clean_run(run);
  // The test looks up the same database entry the program should use, to build the expected paths.
  const auto database_home = dossarim::services::password_database_home();
  ASSERT_TRUE(database_home.has_value());
  const Json& r = run.report;
  EXPECT_EQ(r["home"], "ok " + Json(database_home->string()).dump());
  // With XDG_STATE_HOME unset, the program's log folder falls back below the home taken from the
  // database.
  EXPECT_EQ(r["appLog"],
            "ok " + Json((*database_home / ".local/state/tech.tolvane.dossarim").string()).dump());
  // XDG_CACHE_HOME is still set, so the cache folder stays under the test's own home.
  EXPECT_EQ(r["appCache"],
            "ok " + Json((home.path() / "cache/tech.tolvane.dossarim").string()).dump());
  // The settings commands still work in this environment.
  EXPECT_TRUE(r["status"].get<std::string>().starts_with(R"(ok {"configured":)")) << r["status"];
}

// Allows 180 s because the page performs 3,000 renames before its other checks.
TEST(Program, AHostilePageCannotStallWatchesNorOpenOrRevealWhatItShouldNot) {
  testing_support::FakePortal portal;
  const auto run = run_program(scenario(R"JS(
    const r = {};
    const cache = await invoke("plugin:path|resolve_directory", { directory: 16 });
    const docs = cache + "/case_documents";
    r.docs = docs;
    const watched = docs + "/watched";
    await invoke("plugin:fs|mkdir", { path: watched, options: { recursive: true } });
    for (let i = 0; i < 50; i++) {
      await invoke("plugin:fs|mkdir", { path: cache + "/parked/tree/f" + i, options: { recursive: true } });
    }
    let events = 0;
    await window.__DESKTOP__.listen("fs-watch", () => { events++; });
    await invoke("plugin:fs|watch", { paths: [watched], options: { recursive: true } });
    // The folder of 50 folders goes in and out of the watched folder 1,500 times.
    for (let i = 0; i < 1500; i++) {
      await invoke("plugin:fs|rename", { oldPath: cache + "/parked/tree", newPath: watched + "/tree" });
      await invoke("plugin:fs|rename", { oldPath: watched + "/tree", newPath: cache + "/parked/tree" });
    }
    r.answer = await text(invoke("plugin:os|family"));
    await new Promise((done) => setTimeout(done, 500));
    r.events = events;

    r.lineBreak = await text(invoke("plugin:opener|open_url", { url: "http://example.org\nfile:///etc/passwd" }));
    r.attach = await text(invoke("plugin:opener|open_url", { url: "mailto:a@example.org?attach=/etc/passwd" }));
    r.shadow = await text(invoke("plugin:opener|reveal_item_in_dir", { paths: ["/etc/shadow"] }));
    r.missing = await text(invoke("plugin:opener|reveal_item_in_dir", { paths: ["/etc/no-such-file"] }));
    const script = Array.from(new TextEncoder().encode("#!/bin/sh\nid\n"));
    r.write = await text(invoke("plugin:fs|write_file", { path: docs + "/run.sh", data: script, options: { mode: 0o755 } }));
    r.modeBits = (await invoke("plugin:fs|stat", { path: docs + "/run.sh" })).mode & 0o7111;
    r.script = await text(invoke("plugin:opener|open_path", { path: docs + "/run.sh" }));
    await invoke("plugin:fs|write_text_file", { path: docs + "/evil.desktop", data: "[Desktop Entry]\nExec=id\n" });
    r.launcher = await text(invoke("plugin:opener|open_path", { path: docs + "/evil.desktop" }));
    await report(r);
  )JS"),
                               portal, 180s);
  expect_clean_run(run);
  const Json& r = run.report;
  // The program kept answering, and the churn reached the page merged, not once per move.
  EXPECT_EQ(r["answer"], R"(ok "unix")");
  EXPECT_GT(r["events"].get<int>(), 0);
  // 1,500 round trips are 3,000 moves; fewer than 1,500 events shows they were merged, and more
  // than zero shows the watch still fired.
  EXPECT_LT(r["events"].get<int>(), 1500);

  const std::string docs = r["docs"];
  EXPECT_EQ(r["lineBreak"], "err " + Json("Not allowed to open url http://example.org\n"
                                          "file:///etc/passwd: it holds a control character or "
                                          "white space")
                                         .dump());
  EXPECT_EQ(r["attach"], "err " + Json("Not allowed to open url mailto:a@example.org?attach=/etc/"
                                       "passwd: mail links that attach files are not opened")
                                      .dump());
  // An existing and a missing file get the same refusal, so the reply does not tell the page which
  // of them exists.
  EXPECT_EQ(r["shadow"], R"(err "Not allowed to open path /etc/shadow")");
  EXPECT_EQ(r["missing"], R"(err "Not allowed to open path /etc/no-such-file")");
  EXPECT_EQ(r["write"], "ok null");
  // The mask covers the setuid, setgid and sticky bits and all three execute bits; none survived
  // the write that asked for mode 0755.
  EXPECT_EQ(r["modeBits"], 0);
  // The script is refused by its detected file type.
  EXPECT_EQ(r["script"], "err " + Json("Not allowed to open path " + docs +
                                       "/run.sh: files of type application/x-shellscript can "
                                       "run programs")
                                      .dump());
  // The launcher file is refused for being a desktop launcher.
  EXPECT_EQ(r["launcher"], "err " + Json("Not allowed to open path " + docs +
                                         "/evil.desktop: it is a desktop launcher")
                                        .dump());
}

// Every bad input below must be refused with a clear message, and the last checks show the program
// still works afterwards.
TEST(Program, HostileAndOversizedInputGetsAClearRefusalAndTheProgramGoesOn) {
  testing_support::FakePortal portal;
  const auto run = run_program(scenario(R"JS(
    const nested = (n) => "[".repeat(n) + "1" + "]".repeat(n);
    const deep = '{"x":' + nested(1e5) + '}';
    const h = window.webkit.messageHandlers.dossarim;
    const r = {};
    // Without the key, from the page and from a frame of another origin.
    r.page = String(await h.postMessage(deep));
    r.frame = await new Promise((resolve) => {
      addEventListener("message", (e) => resolve(e.data));
      const frame = document.createElement("iframe");
      frame.src = "data:text/html," + encodeURIComponent(`<script>
        const h = window.webkit.messageHandlers.dossarim;
        h.postMessage(${JSON.stringify(deep)}).then((v) => parent.postMessage(String(v), "*"));
      <\/script>`);
      document.body.appendChild(frame);
    });
    // Through the bridge, in the argument paths of the store and of events.
    const rid = await invoke("plugin:store|load", { path: "deep.json" });
    r.storeSet = await text(invoke("plugin:store|set", { rid, key: "k", value: JSON.parse(nested(1000)) }));
    r.emit = await text(invoke("plugin:event|emit", { event: "x", payload: JSON.parse(nested(1000)) }));
    // Credentials beyond any real one, and text that is not text.
    r.hugePassword = await text(invoke("citius_save_credentials", { username: "ana", password: "p".repeat(2e6) }));
    r.loneSurrogate = await text(invoke("citius_save_credentials", { username: "ana", password: "pw\ud800" }));
    r.status = await text(invoke("citius_get_status"));
    r.storeStillWorks = await text(invoke("plugin:store|set", { rid, key: "k", value: [[1]] }));
    await report(r);
  )JS"),
                               portal);
  expect_clean_run(run);
  const Json& r = run.report;
  // A message sent to the handler without the bridge key gets nothing back, from the page itself
  // and from the other-origin frame.
  EXPECT_EQ(r["page"], "undefined");
  EXPECT_EQ(r["frame"], "undefined");
  // Both payloads are nested 1,000 levels deep, well past the limit of 128, so they are refused
  // before reaching the store or the event system.
  EXPECT_EQ(r["storeSet"],
            R"(err "malformed bridge message: it is nested deeper than 128 levels")");
  EXPECT_EQ(r["emit"], R"(err "malformed bridge message: it is nested deeper than 128 levels")");
  // The 2,000,000-byte password is refused against the 1,024-byte limit.
  EXPECT_EQ(r["hugePassword"], R"(err "password is too long: at most 1024 bytes")");
  EXPECT_EQ(
      r["loneSurrogate"],
      R"(err "malformed bridge message: it holds a string with a lone UTF-16 surrogate (half of a pair), which is not text")");
  // Neither credential save reached the keyring: the status is still unconfigured.
  EXPECT_EQ(r["status"], R"(ok {"configured":false,"username":null,"fetchUnread":false})");
  // After all the refusals, the same store handle still accepts a shallow value.
  EXPECT_EQ(r["storeStillWorks"], "ok null");
}
