// needs: display keyring port3001
// The development page (devpage/) in the real window, served by scripts/devpage-server.py
// against the demo portal program, as `bash scripts/run.sh` runs them. The page's own
// controls are driven as a person would (tests/support/devpage_driver.js): wrong and right
// credentials, connection test, sync, document viewer, import; then the test reads what the
// page showed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::ChildProcess;
using testing_support::SpawnOptions;
using namespace std::chrono_literals;

const fs::path kSource = DOSSARIM_SOURCE_DIR;
constexpr int kPortTaken = 3;  // devpage-server.py's exit status for a port in use

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page server on port 3001, with the driver inlined into the page. A run that just ended
// may still hold the port for a moment: the server is started again for a few seconds.
std::expected<ChildProcess, std::string> start_page_server(const fs::path& home) {
  SpawnOptions options;
  options.argv = {"/usr/bin/env",
                  "python3",
                  (kSource / "scripts/devpage-server.py").string(),
                  "--port",
                  "3001",
                  "--portal-info",
                  (home / "portal.json").string(),
                  "--inject",
                  (kSource / "tests/support/devpage_driver.js").string()};
  options.pipe_stdout = true;
  options.stderr_file = home / "page-server.log";
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto server = ChildProcess::spawn(options);
    if (!server) return server;
    if (server->read_line(30s) == "ready") return server;
    if (server->wait_for_exit(5s) != kPortTaken) break;
    std::this_thread::sleep_for(500ms);
  }
  return std::unexpected("the page server did not start: " + file_text(home / "page-server.log"));
}

std::vector<std::string> texts_of(const Json& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["type"] == type) out.push_back(e["text"]);
  }
  return out;
}

std::size_t count_containing(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<std::size_t>(std::ranges::count_if(
      texts, [&](const std::string& text) { return text.find(part) != std::string::npos; }));
}

TEST(DevPage, SyncAndImportThroughThePageShowTheirEventsCountersAndDocuments) {
  testing_support::TempDir home;

  SpawnOptions portal_options;
  portal_options.argv = {DOSSARIM_DEMO_PORTAL, "--reply-delay", "0"};
  portal_options.pipe_stdout = true;
  portal_options.stderr_file = home.path() / "portal.log";
  auto portal = ChildProcess::spawn(portal_options);
  ASSERT_TRUE(portal) << portal.error();
  const auto ready = portal->read_line(30s);
  ASSERT_TRUE(ready) << file_text(home.path() / "portal.log");
  const Json info = Json::parse(*ready);
  std::ofstream(home.path() / "portal.json") << *ready << "\n";

  auto page_server = start_page_server(home.path());
  ASSERT_TRUE(page_server) << page_server.error();

  SpawnOptions program_options;
  program_options.argv = {DOSSARIM_PROGRAM};
  program_options.env = {{"XDG_CACHE_HOME", (home.path() / "cache").string()},
                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                         {"XDG_STATE_HOME", (home.path() / "state").string()},
                         {"DOSSARIM_PORTAL_ORIGIN", info["origin"]},
                         {"DOSSARIM_PORTAL_CA_FILE", info["caFile"]}};
  program_options.stderr_file = home.path() / "program.log";
  auto program = ChildProcess::spawn(program_options);
  ASSERT_TRUE(program) << program.error();
  const auto exit_status = program->wait_for_exit(90s);
  const std::string program_log = file_text(home.path() / "program.log");
  ASSERT_TRUE(exit_status) << "the page never ended the program\n" << program_log;
  EXPECT_EQ(*exit_status, 0) << program_log;

  // Both services end on SIGTERM, and the portal takes its certificate authority with it.
  EXPECT_EQ(page_server->stop(SIGTERM), 0);
  EXPECT_EQ(portal->stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::path(info["caFile"].get<std::string>()).parent_path()));

  const fs::path report_file = home.path() / "data/tech.tolvane.dossarim/devpage-report.json";
  const Json r = Json::parse(file_text(report_file), nullptr, false);
  ASSERT_TRUE(r.is_object()) << file_text(report_file) << "\n" << program_log;
  ASSERT_FALSE(r.contains("crashed")) << r["crashed"];

  // The header and the hint say which portal the window talks to and how to sign in.
  EXPECT_EQ(r["portalBadge"], "demo portal · " + info["origin"].get<std::string>());
  EXPECT_EQ(r["bridgeBadge"], "Dossarim 0.4.0 · bridge ready");
  const std::string hint = r["demoHint"];
  EXPECT_NE(hint.find("user " + info["username"].get<std::string>()), std::string::npos) << hint;
  EXPECT_NE(hint.find("password " + info["password"].get<std::string>()), std::string::npos)
      << hint;

  // Wrong credentials are stored, and the test says in words why the portal refused them.
  EXPECT_EQ(r["statusBefore"], "not stored");
  EXPECT_EQ(r["wrongSave"],
            Json({{"text", "Credentials saved in the keyring."}, {"kind", "good"}}));
  EXPECT_EQ(r["wrongTest"],
            Json({{"text", "Invalid credentials: Utilizador ou palavra-passe inválidos."},
                  {"kind", "bad"}}));
  EXPECT_EQ(r["save"]["kind"], "good");
  EXPECT_EQ(r["passwordFieldAfterSave"], "");
  EXPECT_EQ(r["statusAfterSave"], Json({"stored", info["username"]}));
  EXPECT_EQ(r["test"], Json({{"text", "Connected: the portal signed in."}, {"kind", "good"}}));

  // The sync of the suggested cases, as the page showed it.
  std::vector<std::string> suggested;
  for (const auto& c : info["cases"]) suggested.push_back(c["courtCaseNumber"]);
  EXPECT_EQ(r["syncCases"], Json(suggested));
  const Json& sync = r["sync"];
  ASSERT_EQ(sync["state"], "done") << sync.dump(1);
  const Json& events = sync["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "started");
  EXPECT_EQ(events[1]["type"], "unreadNotifications");
  EXPECT_EQ(events.back()["type"], "done");
  const Json& counters = sync["counters"];
  const auto movements = texts_of(events, "movement");
  EXPECT_EQ(counters["cases"], texts_of(events, "caseFinished").size());
  EXPECT_EQ(counters["cases"], suggested.size() - 1);
  EXPECT_EQ(counters["skipped"], 1);
  EXPECT_EQ(
      texts_of(events, "caseSkipped"),
      std::vector<std::string>{"case-4: skipped: process not found in CITIUS Processos search"});
  EXPECT_EQ(counters["movements"], movements.size());
  EXPECT_EQ(counters["unread"], count_containing(movements, " · unread"));
  EXPECT_EQ(counters["unread"], 3);  // one unread notification for each of the three cases
  EXPECT_EQ(counters["attachments"], texts_of(events, "attachment").size());
  EXPECT_GT(counters["attachments"], 0);
  EXPECT_EQ(counters["parties"], texts_of(events, "party").size());
  EXPECT_EQ(counters["warnings"], 0);
  EXPECT_EQ(counters["errors"], 0);
  // The walk of the second case stopped at its known reference.
  EXPECT_EQ(count_containing(movements, "case-2: 4030077"), 0u);
  EXPECT_EQ(count_containing(movements, "case-2: "), 2u);
  // Unread movements keep their documents while fetchUnread is off.
  EXPECT_EQ(count_containing(movements, "· unread · fetching documents"), 0u);
  const std::string done = "Done: 3 case(s) processed, " + std::to_string(movements.size()) +
                           " movement(s), " + counters["attachments"].dump() + " document(s)";
  EXPECT_EQ(texts_of(events, "done"), std::vector<std::string>{done});
  EXPECT_EQ(sync["progress"], Json({4, 4}));
  EXPECT_TRUE(sync["text"].get<std::string>().starts_with("Finished in ")) << sync["text"];

  // Every document the sync saved is listed, and is a PDF file in the cache's citius folder.
  const Json& documents = r["documents"];
  EXPECT_EQ(documents.size(), counters["attachments"].get<std::size_t>());
  EXPECT_EQ(r["documentsCount"], std::to_string(documents.size()) + " PDF file(s)");
  const fs::path citius = home.path() / "cache/tech.tolvane.dossarim/citius";
  const std::regex file_name(R"(citius-\d+-\d+-[A-Za-z0-9]{6}\.pdf)");
  for (const auto& d : documents) {
    const std::string name = d["name"];
    EXPECT_TRUE(std::regex_match(name, file_name)) << name;
    EXPECT_TRUE(d["fromThisSync"]) << name;
    EXPECT_FALSE(d["title"].get<std::string>().empty()) << name;
    EXPECT_TRUE(file_text(citius / name).starts_with("%PDF-1.4\n")) << name;
  }
  ASSERT_TRUE(r.contains("viewer"));
  EXPECT_TRUE(r["viewer"]["src"].get<std::string>().starts_with("blob:http://localhost:3001/"))
      << r["viewer"];
  EXPECT_NE(r["viewer"]["title"].get<std::string>().find(documents[0]["name"].get<std::string>()),
            std::string::npos)
      << r["viewer"];

  // The import of the active cases.
  const Json& imported = r["import"];
  ASSERT_EQ(imported["state"], "done") << imported.dump(1);
  const auto processes = texts_of(imported["events"], "process");
  EXPECT_EQ(imported["counters"],
            Json({{"processes", processes.size()}, {"warnings", 0}, {"errors", 0}}));
  EXPECT_EQ(processes.size(), 5u);
  EXPECT_EQ(imported["processes"].size(), processes.size());
  EXPECT_EQ(imported["processes"][0],
            Json({"1234/21.0T8LSB", "rui.costa@advogados.pt\nmarta.figueiredo@sociedade.pt"}));
  EXPECT_EQ(imported["events"].front()["type"], "started");
  EXPECT_EQ(imported["events"].back()["text"], "Done: 5 process(es)");

  // Failures read as sentences, never as raw objects.
  EXPECT_EQ(r["pageText"].get<std::string>().find("[object"), std::string::npos);
}

}  // namespace
