// needs: keyring
// A portal that misbehaves in transport or answers pages past the program's bounds: every
// fault ends as the failure of the step where it happens, within the client's bounded wait;
// the run goes on, the client lock is released and the next command works.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "citius/commands.hpp"
#include "citius/html.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"
#include "support/collecting_sink.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

using citius::CitiusState;
using testing_support::CollectingSink;
using testing_support::FakePortal;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::World;
using testing_support::WorldCase;
using testing_support::WorldMovement;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kHistoryOfP1[] = "/habilus/myhabilus/h.aspx?ID=P1&UNO=S1";
constexpr char kDocumentOfP1[] =
    "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=A1001-0";

WorldCase one_movement_case(std::string id, std::string number, std::string reference) {
  WorldCase c;
  c.id = std::move(id);
  c.label = number + " - Ação de Processo Comum";
  c.history_pages = {{WorldMovement{"15/03/2024", std::move(reference), "Despacho", "", "", "",
                                    std::vector<testing_support::WorldDocument>{{"Despacho"}}}}};
  return c;
}

World two_cases() {
  World world;
  world.courts = {{"C1",
                   "Comarca de Lisboa",
                   {{"S1",
                     "Juízo Central Cível - J3",
                     {one_movement_case("P1", "1/24.0T8LSB", "1001"),
                      one_movement_case("P2", "2/24.0T8LSB", "2001")}}}}};
  return world;
}

// The world on the fake portal, stored credentials, and a client whose bounded wait is short
// next to the program's. The wait bounds every exchange of a run, the sign-in and the pages
// that work included, so it stays long enough for those on a loaded machine (an ASan build
// beside other test runs has taken over 2 s to connect to the local server).
class FaultsTest : public ::testing::Test {
 protected:
  static constexpr auto kWait = 10s;

  void SetUp() override {
    testing_support::serve_world(portal, two_cases());
    auto saved = citius::secrets::save({"advogada@exemplo.pt", "s3gredo-de-teste"});
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_NO_FATAL_FAILURE(make_client(kWait));
  }

  // A new client (and state) whose bounded wait for one request is `wait`.
  void make_client(std::chrono::milliseconds wait) {
    state.reset();
    auto client = citius::CitiusClient::create(portal.client_settings(wait));
    ASSERT_TRUE(client) << client.error().message;
    state = std::make_unique<CitiusState>(std::move(*client));
  }

  // Syncs one case and gives the events of that run.
  std::vector<Json> sync_case(const std::string& case_id, const std::string& number) {
    const std::size_t before = sink.lines("citius-sync").size();
    auto reply = citius::commands::citius_sync(app, *state, {false, {{case_id, number, {}}}});
    EXPECT_TRUE(reply.has_value()) << reply.error();
    std::vector<Json> events;
    const auto lines = sink.lines("citius-sync");
    for (std::size_t i = before; i < lines.size(); ++i) events.push_back(Json::parse(lines[i]));
    return events;
  }

  static std::vector<Json> of_type(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  // The second case syncs in full: the lock was released and the client still works.
  void expect_next_command_works() {
    EXPECT_EQ(state->waiting_for_client(), 0u);
    const auto events = sync_case("c2", "2/24.0T8LSB");
    EXPECT_EQ(of_type(events, "caseFinished").size(), 1u);
    EXPECT_EQ(of_type(events, "attachment").size(), 1u);
    EXPECT_TRUE(of_type(events, "error").empty()) << events.back().dump();
  }

  std::size_t saved_files() const {
    const auto dir = temp.path() / "cache" / "citius";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
  }

  TempDir temp;
  FakePortal portal;  // declared before the client: outlives its connections
  CollectingSink sink;
  citius::commands::AppContext app{sink, temp.path() / "cache"};
  std::unique_ptr<CitiusState> state;
};

Reply cut_mid_body() {
  Reply reply = Reply::html(std::string(64 * 1024, ' ') + "<html><body>...</body></html>");
  reply.cut_body_after = 16 * 1024;
  return reply;
}

// The whole answer arrives as framed, but its gzip stream stops halfway.
Reply truncated_gzip(std::string body) {
  Reply reply = Reply::html(std::move(body));
  reply.gzip = true;
  reply.truncate_gzip = true;
  return reply;
}

Reply never_answers() {
  Reply reply;
  reply.hang = true;
  return reply;
}

TEST_F(FaultsTest, HistoryPageFaultsFailOnlyThatCaseWithANetworkError) {
  struct Row {
    const char* name;
    Reply reply;
  };
  const std::vector<Row> rows = {
      {"connection closed mid-body", cut_mid_body()},
      {"never answers", never_answers()},
      {"redirects to itself", Reply::redirect(kHistoryOfP1)},
      {"gzip stream cut short", truncated_gzip(testing_support::history_page_html(
                                    two_cases().courts[0].sections[0].cases[0], 0))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", kHistoryOfP1, row.reply);

    const auto started = std::chrono::steady_clock::now();
    const auto events = sync_case("c1", "1/24.0T8LSB");
    const auto took = std::chrono::steady_clock::now() - started;

    const auto errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["caseId"], "c1");
    EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("network error: "))
        << errors[0]["message"];
    EXPECT_TRUE(of_type(events, "movement").empty());
    EXPECT_EQ(events.back()["type"], "done");
    // Bounded by the client's wait, not by the portal: a few requests of the run plus one wait.
    EXPECT_LT(took, kWait + 6s);

    expect_next_command_works();
  }
}

// A failed document fetch is dropped; the movement then saved nothing, which is the warning.
TEST_F(FaultsTest, DocumentCutShortIsAWarningAndLeavesNoFile) {
  const std::string pdf = "%PDF-1.4\n" + std::string(256 * 1024, 'x') + "\n%%EOF\n";
  Reply cut = Reply::html(pdf);
  cut.cut_body_after = 100 * 1024;
  struct Row {
    const char* name;
    Reply reply;
  };
  const std::vector<Row> rows = {
      {"connection closed mid-body", cut},
      {"gzip stream cut short", truncated_gzip(pdf)},
  };
  std::size_t kept = 0;  // files of the earlier rows' second case
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    row.reply.content_type = "application/pdf";
    portal.on("GET", kDocumentOfP1, row.reply);

    const auto events = sync_case("c1", "1/24.0T8LSB");

    const auto warnings = of_type(events, "warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["caseId"], "c1");
    // The movement's only document failed: its warning says what came back.
    EXPECT_TRUE(warnings[0]["message"].get<std::string>().starts_with(
        "failed to download attachments for 1001: network error: "))
        << warnings[0]["message"];
    EXPECT_EQ(of_type(events, "movement").size(), 1u);
    EXPECT_TRUE(of_type(events, "attachment").empty());
    EXPECT_EQ(of_type(events, "caseFinished").size(), 1u);
    EXPECT_EQ(saved_files(), kept);  // nothing of the cut document stays behind

    expect_next_command_works();
    EXPECT_EQ(saved_files(), ++kept);
  }
}

// A history page past a bound of the client or of the parser fails that case with a message
// that names the page and the bound, never reads as a history without movements; the next
// command works.
TEST_F(FaultsTest, HistoryPagePastABoundFailsOnlyThatCase) {
  // The one movement comes after 50 MB of markup.
  std::string padded =
      testing_support::history_page_html(two_cases().courts[0].sections[0].cases[0], 0);
  padded.insert(padded.find("<table id=\"dgHist\">"),
                "<div class=\"rodape\">" + std::string(50 * 1024 * 1024, ' ') + "</div>");
  struct Row {
    const char* name;
    std::string page;
    std::string message;
  };
  const Row rows[] = {
      {"50 MB", padded,
       "portal page larger than " + std::string(citius::kMaxPageSize) + " at " + portal.origin() +
           kHistoryOfP1},
      {"formatting elements reopened in every paragraph", testing_support::overgrown_page_html(),
       "h.aspx holds more than " + std::to_string(citius::html::kMaxElements) + " elements"},
      {"their copies carry too many attributes", testing_support::overattributed_page_html(),
       "h.aspx holds more than " + std::to_string(citius::html::kMaxAttributes) + " attributes"},
  };
  // The client keeps the program's own bounded wait: on a loaded machine the test server
  // alone has taken over 2 s to start answering with 50 MB.
  ASSERT_NO_FATAL_FAILURE(make_client(citius::ClientSettings{}.timeout));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", kHistoryOfP1, Reply::html(row.page));

    const auto events = sync_case("c1", "1/24.0T8LSB");

    const auto errors = of_type(events, "error");
    ASSERT_EQ(errors.size(), 1u) << events.back().dump();
    EXPECT_EQ(errors[0]["caseId"], "c1");
    EXPECT_EQ(errors[0]["message"], row.message);
    EXPECT_TRUE(of_type(events, "movement").empty());
    EXPECT_TRUE(of_type(events, "caseFinished").empty());
    EXPECT_EQ(events.back()["type"], "done");

    expect_next_command_works();
  }
}

}  // namespace
