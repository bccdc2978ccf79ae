// needs: keyring
// Import runs against the fake portal, compared event by event, and the import records.

#include <gtest/gtest.h>

#include "citius/import.hpp"
#include "support/workflow_run.hpp"

using citius::ImportEvent;
using testing_support::expect_same_stream;
using testing_support::WorkflowRun;
using testing_support::World;
using testing_support::WorldCase;
using testing_support::WorldCourt;
using testing_support::WorldSection;
using Json = nlohmann::json;

namespace {

// Builds a portal case with only an id and a label; parties, page status and every other field
// stay at their defaults, so callers set only what their scenario needs.
WorldCase process(std::string id, std::string label) {
  WorldCase c;
  c.id = std::move(id);
  c.label = std::move(label);
  return c;
}

// Two courts: lawyers with a repeated address, a process without a number, a parties page
// answering 500, and then processes whose parties pages show the sign-in page.
World active_cases() {
  WorldCase with_lawyers = process("P100", "1234/21.0T8LSB - Ação de Processo Comum");
  // The fifth party repeats Rui Costa's address in upper case, and the expected stream lists it
  // once in its first spelling, so repeated addresses are matched without regard to case. P1 and
  // P3 have no Mandatário role and are not looked up.
  with_lawyers.parties = {
      {"P1", "Autor", "Ana Maria Silva", "", "123456789", "ana.silva@exemplo.pt", ""},
      {"P2", "Mandatário", "Dr. Rui Costa", "P1", "", "rui.costa@advogados.pt", ""},
      {"P3", "Réu", "Construções Ribeiro, Lda.", "", "", "", ""},
      {"P4", "Mandatário do Réu", "Dra. Inês Lopes", "P3", "", "ines.lopes@lopes.pt", ""},
      {"P5", "Mandatário", "Dr. Rui Costa", "P3", "", "RUI.COSTA@advogados.pt", ""},
  };
  // A label of spaces gives an empty number, so this case is skipped with a warning: it has no
  // process event, is not counted and makes no portal request.
  WorldCase blank = process("P101", "   ");
  WorldCase broken = process("P102", "55/23.0T8LSB-A - Apenso");
  // The parties page failing still yields a process event, with no lawyer emails, after a warning
  // that names the case number and the failing address.
  broken.parties_status = 500;
  WorldCase expired = process("P200", "900/20.0T8PRT - Ação");
  expired.parties = {{"P20", "Mandatário", "Dr. Paulo Sá", "", "", "paulo@sa.pt", ""}};
  // The blank case makes no request, so the two normal parties pages go to P100 and P102; P200
  // gets the first sign-in page and P201 gets one as well.
  WorldCase expired_too = process("P201", "12/24.0T8PRT");

  World world;
  world.courts = {
      WorldCourt{"C1",
                 "Comarca de Lisboa",
                 {WorldSection{"S1", "Juízo Central Cível - J3", {with_lawyers, blank}},
                  WorldSection{"S2", "Juízo Local Cível - J1", {broken}}}},
      WorldCourt{"C2",
                 "Comarca do Porto",
                 {WorldSection{"S3", "Juízo do Trabalho - J2", {expired, expired_too}}}},
  };
  world.parties_sign_in_after = 2;  // the third parties page shows the sign-in page
  return world;
}

TEST(Import, TwoCourtsWithLawyersBlankLabelBrokenPageAndExpiredSession) {
  WorkflowRun run(active_cases());

  // A successful run replies with JSON null; everything the run learns reaches the caller only
  // through the citius-import stream.
  auto reply = citius::commands::citius_import_active_processes(run.app(), run.state());

  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  // Events follow court, then section, then case order. The number is the label's text before " -
  // ", or the whole label when there is none, as for 12/24.0T8PRT. processesEmitted counts process
  // events only: P100, P102, P200 and P201 give 4.
  expect_same_stream(
      run.stream("citius-import"),
      {
          R"({"type":"started"})",
          R"({"type":"process","courtCaseNumber":"1234/21.0T8LSB",)"
          R"("label":"1234/21.0T8LSB - Ação de Processo Comum",)"
          R"("lawyerEmails":["rui.costa@advogados.pt","ines.lopes@lopes.pt"]})",
          R"({"type":"warning","message":"skipping process with empty number: "})",
          R"({"type":"warning","courtCaseNumber":"55/23.0T8LSB-A","message":"failed to fetch )"
          R"(Mandatário emails for 55/23.0T8LSB-A: i.aspx returned HTTP 500 at )"
          R"($ORIGIN/habilus/myhabilus/i.aspx?ID=P102&UNO=S2"})",
          R"({"type":"process","courtCaseNumber":"55/23.0T8LSB-A","label":"55/23.0T8LSB-A - Apenso",)"
          R"("lawyerEmails":[]})",
          // The sign-in page is no empty parties page: each process says its lawyers are
          // unknown.
          R"({"type":"warning","courtCaseNumber":"900/20.0T8PRT","message":"failed to fetch )"
          R"(Mandatário emails for 900/20.0T8PRT: i.aspx returned the sign-in page: the portal )"
          R"(session has ended"})",
          R"({"type":"process","courtCaseNumber":"900/20.0T8PRT","label":"900/20.0T8PRT - Ação",)"
          R"("lawyerEmails":[]})",
          R"({"type":"warning","courtCaseNumber":"12/24.0T8PRT","message":"failed to fetch )"
          R"(Mandatário emails for 12/24.0T8PRT: i.aspx returned the sign-in page: the portal )"
          R"(session has ended"})",
          R"({"type":"process","courtCaseNumber":"12/24.0T8PRT","label":"12/24.0T8PRT",)"
          R"("lawyerEmails":[]})",
          R"({"type":"done","processesEmitted":4})",
      });
  // Only lawyers' detail pages are read; the blank label costs no request.
  std::vector<std::string> details;
  // requests_to filters by path, but the recorded targets keep their query strings, so each
  // lawyer's ID can be checked.
  for (const auto& request : run.portal().requests_to("/habilus/myhabilus/id.aspx")) {
    details.push_back(request.target);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"/habilus/myhabilus/id.aspx?ID=P2",
                                               "/habilus/myhabilus/id.aspx?ID=P4",
                                               "/habilus/myhabilus/id.aspx?ID=P5"}));
  // Checks every request of any kind, not just detail pages, so the skipped case touches the
  // portal nowhere.
  for (const auto& request : run.portal().requests()) {
    EXPECT_EQ(request.target.find("ID=P101"), std::string::npos) << request.target;
  }
}

TEST(Import, RunsThatCannotStart) {
  World expired = active_cases();
  // With the Processos listing showing the sign-in page, the run fails before it reaches any case.
  expired.processos_shows_sign_in = true;
  struct Row {
    const char* name;
    World world;
    WorkflowRun::Credentials credentials;
    std::string message;
  };
  const Row rows[] = {
      {"no stored credentials", active_cases(), WorkflowRun::Credentials::Missing,
       "CITIUS credentials are not configured"},
      {"session expired while listing", expired, WorkflowRun::Credentials::Stored,
       "session expired while opening Processos"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkflowRun run(row.world, row.credentials);

    auto reply = citius::commands::citius_import_active_processes(run.app(), run.state());

    // A run that cannot start replies with an error holding the same text as the stream's error
    // event.
    EXPECT_EQ(reply, (citius::commands::CommandResult(std::unexpected(Json(row.message)))));
    // Even a failed start closes the stream with a done event that counts zero.
    expect_same_stream(
        run.stream("citius-import"),
        {R"({"type":"started"})", R"({"type":"error","message":")" + row.message + "\"}",
         R"({"type":"done","processesEmitted":0})"});
    // In both rows, no parties page is requested once the run has failed.
    EXPECT_TRUE(run.portal().requests_to("/habilus/myhabilus/i.aspx").empty());
  }
}

TEST(Import, EmptyTreeAndAProcessListedTwice) {
  World empty;
  World twice;
  // The same case is placed under two sections to show that repeats across sections are not
  // merged.
  WorldCase shared = process("P300", "77/24.0T8BRG - Inventário");
  twice.courts = {WorldCourt{"C3",
                             "Comarca de Braga",
                             {WorldSection{"S4", "Juízo Local - J1", {shared}},
                              WorldSection{"S5", "Juízo Local - J2", {shared}}}}};
  const std::string shared_line =
      R"({"type":"process","courtCaseNumber":"77/24.0T8BRG","label":"77/24.0T8BRG - Inventário",)"
      R"("lawyerEmails":[]})";
  struct Row {
    const char* name;
    World world;
    std::vector<std::string> stream;
  };
  const Row rows[] = {
      {"empty tree", empty, {R"({"type":"started"})", R"({"type":"done","processesEmitted":0})"}},
      {"listed twice",
       twice,
       {R"({"type":"started"})", shared_line, shared_line,
        R"({"type":"done","processesEmitted":2})"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkflowRun run(row.world);
    auto reply = citius::commands::citius_import_active_processes(run.app(), run.state());
    ASSERT_TRUE(reply.has_value());
    expect_same_stream(run.stream("citius-import"), row.stream);
  }
}

TEST(Import, FailedDeliveriesDoNotStopTheRun) {
  // The sink is set to refuse deliveries on one pass and to throw on the other; in both, the
  // command must still succeed.
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "sink throws" : "sink refuses");
    WorkflowRun run(active_cases());
    if (throwing) {
      run.sink().throw_on_deliveries(true);
    } else {
      run.sink().refuse_deliveries(true);
    }
    auto reply = citius::commands::citius_import_active_processes(run.app(), run.state());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Json(nullptr));
    const auto lines = run.sink().lines("citius-import");
    // Ten lines match the full stream of the first test: started, eight events and done. So each
    // event was still handed to the sink after earlier deliveries failed.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.back(), R"({"type":"done","processesEmitted":4})");
  }
}

// Keys come out in a fixed order with type first, and this table checks that exact text.
TEST(ImportEventJson, EveryKindWithItsKeysInOrder) {
  struct Row {
    const char* name;
    ImportEvent event;
    const char* json;
  };
  const Row rows[] = {
      {"started", {ImportEvent::Started{}}, R"({"type":"started"})"},
      {"process",
       {ImportEvent::Process{"1/21.0T8", "1/21.0T8 - Ação", {"a@x.pt", "b@y.pt"}}},
       R"({"type":"process","courtCaseNumber":"1/21.0T8","label":"1/21.0T8 - Ação",)"
       R"("lawyerEmails":["a@x.pt","b@y.pt"]})"},
      {"process without lawyers",
       {ImportEvent::Process{"1/21.0T8", "1/21.0T8", {}}},
       R"({"type":"process","courtCaseNumber":"1/21.0T8","label":"1/21.0T8","lawyerEmails":[]})"},
      {"texts with invalid UTF-8",
       {ImportEvent::Process{"1/21.0T8", "1/21.0T8 - A\xe7\xe3o", {"a\xff@x.pt"}}},
       "{\"type\":\"process\",\"courtCaseNumber\":\"1/21.0T8\",\"label\":\"1/21.0T8 - "
       "A\uFFFD\uFFFDo\",\"lawyerEmails\":[\"a\uFFFD@x.pt\"]}"},
      {"warning about a process",
       {ImportEvent::Warning{"1/21.0T8", "failed"}},
       R"({"type":"warning","courtCaseNumber":"1/21.0T8","message":"failed"})"},
      {"warning without number",
       {ImportEvent::Warning{std::nullopt, "skipping process with empty number: "}},
       R"({"type":"warning","message":"skipping process with empty number: "})"},
      {"error",
       {ImportEvent::Error{std::nullopt, "x \"y\""}},
       R"({"type":"error","message":"x \"y\""})"},
      {"done",
       {ImportEvent::Done{4294967295u}},
       R"({"type":"done","processesEmitted":4294967295})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(citius::to_json_text(row.event), row.json);
  }
  testing_support::CollectingSink sink;
  // emit must not fail when the sink refuses: it still makes exactly one delivery, named
  // citius-import.
  sink.refuse_deliveries(true);
  citius::import::emit(sink, ImportEvent{ImportEvent::Done{1}});
  ASSERT_EQ(sink.deliveries().size(), 1u);
  EXPECT_EQ(sink.deliveries()[0].event, "citius-import");
}

}  // namespace
