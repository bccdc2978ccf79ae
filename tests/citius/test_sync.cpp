// needs: keyring
// Whole sync runs against the fake portal, compared event by event.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "citius/sync.hpp"
#include "support/workflow_run.hpp"

using testing_support::expect_same_stream;
using testing_support::WorkflowRun;
using testing_support::World;
using testing_support::WorldCase;
using testing_support::WorldCourt;
using testing_support::WorldMovement;
using testing_support::WorldParty;
using testing_support::WorldSection;
using Json = nlohmann::json;

namespace {

// Case c1: three history pages, the known reference 1001 on the third; parties with a
// lawyer under the plaintiff; documents: one, three, and a popup showing the error page.
WorldCase case_with_long_history() {
  // Case c1 drives most of the tests below. The sync reports only movements newer than a reference
  // the caller already knows. Here the caller knows 1001, which sits on the third and last history
  // page, so every page must be read. Within each page the movements are listed newest first, yet
  // the stream expects them oldest first across pages: 1005, 1006, 1007, 1008, 1009, 1010.
  WorldCase c;
  c.id = "P100";
  c.label = "1234/21.0T8LSB - Ação de Processo Comum";
  // Each party row is: id, role, name, parent party id, tax id, email, phone. An empty tax id
  // drops "taxId" from the party event. An email becomes an "email" contact plus a top-level
  // "email" field. A phone becomes a "mobile" contact. So P3, with neither email nor phone, is
  // expected with "contacts":[] and no "email" field.
  c.parties = {
      {"P1", "Autor", "Ana Maria Silva", "", "123456789", "ana.silva@exemplo.pt", "912 345 678"},
      {"P2", "Mandatário", "Dr. Rui Costa", "P1", "", "rui.costa@advogados.pt", ""},
      {"P3", "Réu", "Construções Ribeiro, Lda.", "", "501234567", "", ""},
  };
  using Docs = std::vector<testing_support::WorldDocument>;
  // Each movement row is: date, reference, name, destination, party name, quality, documents. A
  // date such as "20/03/2024" is expected as "2024-03-20T00:00:00.000Z". 1007 has an empty date,
  // so its event has no "occurredAt". Its trailing true is what makes its popup answer the error
  // page, as the comment above says. Movements with std::nullopt documents are expected with
  // "willFetchAttachments":false.
  c.history_pages = {
      {
          {"20/03/2024", "1010", "Notificação", "Mandatário", "Dr. Rui Costa", "Mandatário",
           Docs{{"Notificação"}}},
          {"18/03/2024", "1009", "Despacho", "", "", "", std::nullopt},
          {"12/03/2024", "1008", "Requerimento", "Tribunal", "Ana Maria Silva", "Autor",
           Docs{{"Requerimento"}, {"Procuração"}, {"Comprovativo de pagamento"}}},
      },
      {
          {"", "1007", "Citação", "Réu", "Construções Ribeiro, Lda.", "Réu", Docs{{"Citação"}},
           true},
          {"01/03/2024", "1006", "Conclusão", "Juiz", "", "", std::nullopt},
      },
      {
          {"01/02/2024", "1005", "Contestação", "Tribunal", "Construções Ribeiro, Lda.", "Réu",
           Docs{{"Contestação"}}},
          {"10/01/2024", "1001", "Petição Inicial", "Tribunal", "Ana Maria Silva", "Autor",
           Docs{{"Petição Inicial"}}},
          {"05/01/2024", "1000", "Distribuição", "", "", "", std::nullopt},
      },
  };
  return c;
}

// Case c3: the detail page refuses the case.
WorldCase refused_case() {
  WorldCase c;
  c.id = "P101";
  c.label = "777/22.1T8LSB - Ação Especial";
  // The refusal text spans a line break plus indentation. The expected "caseSkipped" reason reads
  // "não tem permissões" with one space, so that whitespace must collapse to a single space.
  c.header_error = "O processo não existe ou não\n  tem permissões para o consultar.";
  // This page exists only so there is something to read. The two-courts test checks that no
  // parties or history request ever names ID=P101, so the refused header must stop the case before
  // either page is asked for.
  c.history_pages = {{{"01/01/2024", "5001", "Distribuição", "", "", "", std::nullopt}}};
  return c;
}

// Case c4: the detail page redirects to the error page and the parties page answers 500.
WorldCase case_with_broken_pages() {
  WorldCase c;
  c.id = "P102";
  c.label = "55/23.0T8LSB-A - Apenso";
  // This yields the warning "dp.aspx redirected to error at $ORIGIN/habilus/Erro.aspx". The 500 on
  // the parties page yields a second warning. Neither fault stops the case, so both movements are
  // still reported (see c4_events).
  c.header_redirects_to_error = true;
  c.parties_status = 500;
  // One page, and the request gives c4 no known references, so both movements are reported, 2001
  // first. Neither has documents. The unread notification names "55/23.0T8LSB-A", while the
  // request lists the case as "55/23.0T8LSB". Even so, 2002 is expected with "isUnread":true
  // whenever the grid was read.
  c.history_pages = {{
      {"02/05/2024", "2002", "Junção de documento", "Tribunal", "", "", std::nullopt},
      {"30/04/2024", "2001", "Autuação", "", "", "", std::nullopt},
  }};
  return c;
}

// Case c5, in the second court: a header without value or filing date; the caller already
// holds the newest movement.
WorldCase case_already_known() {
  WorldCase c;
  c.id = "P200";
  c.label = "900/20.0T8PRT - Ação";
  c.tribunal = "Comarca do Porto";
  c.section = "Juízo do Trabalho do Porto - Juiz 2";
  // "Indeterminado" and an empty filing date both leave "actionValue" and "filedAt" out of c5's
  // expected "caseHeader" event.
  c.value = "Indeterminado";
  c.filed = "";
  c.parties = {{"P20", "Autor", "Banco Exemplo, S.A.", "", "500000000", "", ""}};
  // The request names 3003, the newest movement, as known, so c5 reports no movement at all. It
  // still reports its header and party. The unread notification for 3002 therefore changes nothing
  // in its events.
  c.history_pages = {{{"03/03/2024", "3003", "Sentença", "", "", "", std::nullopt},
                      {"01/03/2024", "3002", "Conclusão", "", "", "", std::nullopt}}};
  return c;
}

// Two courts with three sections hold four portal cases. The request also asks for c2
// "4321/19.0T8LSB", which no section holds, so the search must report it as not found.
World two_courts() {
  World world;
  world.courts = {
      WorldCourt{"C1",
                 "Comarca de Lisboa",
                 {WorldSection{
                      "S1", "Juízo Central Cível - J3", {case_with_long_history(), refused_case()}},
                  WorldSection{"S2", "Juízo Local Cível - J1", {case_with_broken_pages()}}}},
      WorldCourt{"C2",
                 "Comarca do Porto",
                 {WorldSection{"S3", "Juízo do Trabalho - J2", {case_already_known()}}}},
  };
  // Each pair is a process number and a movement reference. kNotifications lists the same four
  // entries in the same order, because the grid event is expected to keep the portal's order.
  world.notifications = {{"1234/21.0T8LSB", "1010"},
                         {"1234/21.0T8LSB", "1005"},
                         {"55/23.0T8LSB-A", "2002"},
                         {"900/20.0T8PRT", "3002"}};
  return world;
}

// Each entry is: request case id, court case number, known references. c1 knows "999" as well as
// "1001"; 999 is nowhere in the history, and the stream still stops exactly at 1001. The request
// order c1 to c5 is the order in which the cases appear in the stream.
citius::SyncOptions options_for_two_courts(bool fetch_unread) {
  return {fetch_unread,
          {
              {"c1", "1234/21.0T8LSB", {"1001", "999"}},
              {"c2", "4321/19.0T8LSB", {}},
              {"c3", "777/22.1T8LSB", {}},
              {"c4", "55/23.0T8LSB", {}},
              {"c5", "900/20.0T8PRT", {"3003"}},
          }};
}

// Only the process number and the reference vary between notifications. Every other field is the
// fixed text the fake grid is expected to echo back for each row.
std::string notification_json(std::string_view processo, std::string_view referencia) {
  return R"({"origem":"Tribunal","dataElaboracao":"01-02-2024","acto":"Notificação",)"
         R"("tribunal":"Comarca de Lisboa","unOrg":"Juízo Central Cível","processo":")" +
         std::string(processo) + R"(","especie":"Ação de Processo Comum","referencia":")" +
         std::string(referencia) + R"("})";
}

// This is the event expected right after "started" whenever the whole grid could be read. It lists
// all four unread notifications of two_courts().
const std::string kNotifications = R"({"type":"unreadNotifications","notifications":[)" +
                                   notification_json("1234/21.0T8LSB", "1010") + "," +
                                   notification_json("1234/21.0T8LSB", "1005") + "," +
                                   notification_json("55/23.0T8LSB-A", "2002") + "," +
                                   notification_json("900/20.0T8PRT", "3002") + "]}";

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// This builds the expected event for one saved c1 document; the case id is fixed to "c1". The
// ordinal starts at 0 within its movement, so 1008's three documents are 0, 1 and 2. In the path,
// $CACHE and XXXXXX stand where the real event holds the run's cache folder and a varying part.
// The two-courts test checks the real folder separately.
std::string attachment(std::string_view reference, int ordinal, std::string_view name) {
  return R"({"type":"attachment","caseId":"c1","reference":")" + std::string(reference) +
         R"(","ordinal":)" + std::to_string(ordinal) + R"(,"name":")" + std::string(name) +
         R"(","path":"$CACHE/citius/citius-)" + std::string(reference) + "-" +
         std::to_string(ordinal) + R"(-XXXXXX.pdf"})";
}

// The events of case c1 after its "caseStarted", up to and including its parties.
std::vector<std::string> c1_header_and_parties() {
  // c1 sets no value or filing date of its own. So "actionValue":"1234.56", the filing date and
  // the section name here are what the fake world supplies for it.
  return {
      R"({"type":"caseHeader","caseId":"c1","court":"Comarca de Lisboa",)"
      R"("courtSection":"Juízo Central Cível de Lisboa - Juiz 3","species":"Ação de Processo Comum",)"
      R"("actionValue":"1234.56","filedAt":"2021-03-05T00:00:00.000Z"})",
      R"({"type":"party","caseId":"c1","role":"Autor","name":"Ana Maria Silva","taxId":"123456789",)"
      R"("citiusIntervenienteId":"P1","contacts":[{"type":"email","value":"ana.silva@exemplo.pt"},)"
      R"({"type":"mobile","value":"912 345 678"}],"email":"ana.silva@exemplo.pt"})",
      R"({"type":"party","caseId":"c1","role":"Mandatário","name":"Dr. Rui Costa",)"
      R"("citiusIntervenienteId":"P2","parentCitiusIntervenienteId":"P1",)"
      R"("contacts":[{"type":"email","value":"rui.costa@advogados.pt"}],)"
      R"("email":"rui.costa@advogados.pt"})",
      R"({"type":"party","caseId":"c1","role":"Réu","name":"Construções Ribeiro, Lda.",)"
      R"("taxId":"501234567","citiusIntervenienteId":"P3","contacts":[]})",
  };
}

// The events of case c4 after its "caseStarted", up to its "caseFinished".
std::vector<std::string> c4_events(bool notifications_read) {
  // notifications_read says whether the unread grid was read. If it was, 2002, which is listed in
  // the grid, carries "isUnread":true; if not, every movement is read. The two warnings come
  // first, header before parties, then the movements oldest first.
  return {
      R"({"type":"warning","caseId":"c4","message":"failed to fetch case header: )"
      R"(dp.aspx redirected to error at $ORIGIN/habilus/Erro.aspx"})",
      R"({"type":"warning","caseId":"c4","message":"failed to fetch parties: )"
      R"(i.aspx returned HTTP 500 at $ORIGIN/habilus/myhabilus/i.aspx?ID=P102&UNO=S2"})",
      R"({"type":"movement","caseId":"c4","reference":"2001","occurredAt":"2024-04-30T00:00:00.000Z",)"
      R"("name":"Autuação","isUnread":false,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c4","reference":"2002","occurredAt":"2024-05-02T00:00:00.000Z",)"
      R"("name":"Junção de documento","destination":"Tribunal","isUnread":)" +
          bool_text(notifications_read) + R"(,"willFetchAttachments":false})",
  };
}

// The run reports cases in request order. Cases c2 and c3 get "caseSkipped" and no "caseFinished",
// and they are not counted. So casesProcessed is 3 (c1, c4, c5). movementsEmitted is 8 (six from
// c1, two from c4). attachmentsEmitted is 3 for 1008's documents, or 5 when the unread 1005 and
// 1010 may also be fetched.
std::vector<std::string> expected_two_courts_stream(bool fetch_unread) {
  const std::string fetch = bool_text(fetch_unread);
  std::vector<std::string> s = {
      R"({"type":"started"})",
      kNotifications,
      R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/21.0T8LSB"})",
  };
  for (auto& line : c1_header_and_parties()) s.push_back(line);
  // 1005 is unread, so whether its documents may be fetched follows fetch_unread. The other c1
  // movements with documents (1007, 1008) are always fetched.
  s.push_back(
      R"({"type":"movement","caseId":"c1","reference":"1005","occurredAt":"2024-02-01T00:00:00.000Z",)"
      R"("name":"Contestação","destination":"Tribunal","quality":"Réu",)"
      R"("partyName":"Construções Ribeiro, Lda.","isUnread":true,"willFetchAttachments":)" +
      fetch + "}");
  // A movement with a single document is expected under the name "Documento", whatever the world
  // calls it; 1008's three keep their own names.
  if (fetch_unread) s.push_back(attachment("1005", 0, "Documento"));
  s.push_back(
      R"({"type":"movement","caseId":"c1","reference":"1006","occurredAt":"2024-03-01T00:00:00.000Z",)"
      R"("name":"Conclusão","destination":"Juiz","isUnread":false,"willFetchAttachments":false})");
  s.push_back(R"({"type":"movement","caseId":"c1","reference":"1007","name":"Citação",)"
              R"("destination":"Réu","quality":"Réu","partyName":"Construções Ribeiro, Lda.",)"
              R"("isUnread":false,"willFetchAttachments":true})");
  // The popup failure of 1007 is a warning placed right after 1007's movement. The run goes on
  // with 1008 rather than failing the case.
  s.push_back(R"({"type":"warning","caseId":"c1","message":"failed to download attachments for )"
              R"(1007: DocHistoricoPopup returned the portal's error page at )"
              R"($ORIGIN/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=W1007"})");
  s.push_back(
      R"({"type":"movement","caseId":"c1","reference":"1008","occurredAt":"2024-03-12T00:00:00.000Z",)"
      R"("name":"Requerimento","destination":"Tribunal","quality":"Autor",)"
      R"("partyName":"Ana Maria Silva","isUnread":false,"willFetchAttachments":true})");
  s.push_back(attachment("1008", 0, "Requerimento"));
  s.push_back(attachment("1008", 1, "Procuração"));
  s.push_back(attachment("1008", 2, "Comprovativo de pagamento"));
  s.push_back(
      R"({"type":"movement","caseId":"c1","reference":"1009","occurredAt":"2024-03-18T00:00:00.000Z",)"
      R"("name":"Despacho","isUnread":false,"willFetchAttachments":false})");
  s.push_back(
      R"({"type":"movement","caseId":"c1","reference":"1010","occurredAt":"2024-03-20T00:00:00.000Z",)"
      R"("name":"Notificação","destination":"Mandatário","quality":"Mandatário",)"
      R"("partyName":"Dr. Rui Costa","isUnread":true,"willFetchAttachments":)" +
      fetch + "}");
  if (fetch_unread) s.push_back(attachment("1010", 0, "Documento"));
  // Skipped cases end with "caseSkipped" alone. c2's reason is the search's own, and c3's is the
  // portal's refusal text with its whitespace collapsed.
  const std::vector<std::string> rest = {
      R"({"type":"caseFinished","caseId":"c1"})",
      R"({"type":"caseStarted","caseId":"c2","courtCaseNumber":"4321/19.0T8LSB"})",
      R"({"type":"caseSkipped","caseId":"c2","reason":"process not found in CITIUS Processos search"})",
      R"({"type":"caseStarted","caseId":"c3","courtCaseNumber":"777/22.1T8LSB"})",
      R"({"type":"caseSkipped","caseId":"c3",)"
      R"("reason":"O processo não existe ou não tem permissões para o consultar."})",
      R"({"type":"caseStarted","caseId":"c4","courtCaseNumber":"55/23.0T8LSB"})",
  };
  s.insert(s.end(), rest.begin(), rest.end());
  for (auto& line : c4_events(true)) s.push_back(line);
  const std::vector<std::string> end = {
      R"({"type":"caseFinished","caseId":"c4"})",
      R"({"type":"caseStarted","caseId":"c5","courtCaseNumber":"900/20.0T8PRT"})",
      R"({"type":"caseHeader","caseId":"c5","court":"Comarca do Porto",)"
      R"("courtSection":"Juízo do Trabalho do Porto - Juiz 2","species":"Ação de Processo Comum"})",
      R"({"type":"party","caseId":"c5","role":"Autor","name":"Banco Exemplo, S.A.",)"
      R"("taxId":"500000000","citiusIntervenienteId":"P20","contacts":[]})",
      R"({"type":"caseFinished","caseId":"c5"})",
      R"({"type":"done","casesProcessed":3,"movementsEmitted":8,"attachmentsEmitted":)" +
          std::string(fetch_unread ? "5" : "3") + "}",
  };
  s.insert(s.end(), end.begin(), end.end());
  return s;
}

// Reads the whole file as bytes. Comparing it with document_bytes then checks the saved content
// exactly, with no newline translation.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each pass builds a fresh WorkflowRun, so the portal's request log, the cache folder and the sink
// start empty for both modes.
TEST(Sync, TwoCourtsWithAndWithoutUnreadDocuments) {
  for (bool fetch_unread : {false, true}) {
    SCOPED_TRACE(fetch_unread ? "fetchUnread true" : "fetchUnread false");
    WorkflowRun run(two_courts());

    auto reply =
        citius::commands::citius_sync(run.app(), run.state(), options_for_two_courts(fetch_unread));

    ASSERT_TRUE(reply.has_value()) << reply.error();
    // A successful sync answers JSON null. Everything else it reports goes through the
    // "citius-sync" stream.
    EXPECT_EQ(*reply, Json(nullptr));
    expect_same_stream(run.stream("citius-sync"), expected_two_courts_stream(fetch_unread));

    // Every "attachment" names a file that holds the document the portal served.
    std::size_t files = 0;
    // This reads the sink's raw lines rather than run.stream, because the real file path is needed
    // here.
    for (const auto& line : run.sink().lines("citius-sync")) {
      const auto event = Json::parse(line);
      if (event["type"] != "attachment") continue;
      const std::filesystem::path path = event["path"].get<std::string>();
      EXPECT_EQ(path.parent_path(), run.cache_dir() / "citius");
      // The fake portal's bytes for a document are keyed "A<reference>-<index>". Only 1008 holds
      // more than one document; every other fetched movement has index 0.
      const std::string token =
          "A" + event["reference"].get<std::string>() + "-" +
          std::to_string(event["reference"] == "1008" ? event["ordinal"].get<int>() : 0);
      EXPECT_EQ(file_text(path), testing_support::document_bytes(token));
      ++files;
    }
    // The folder must hold exactly the reported files and nothing else. For example, the failed
    // 1007 download must leave no file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.cache_dir() / "citius"),
                            std::filesystem::directory_iterator()),
              static_cast<long>(files));

    // The refused case costs no parties or history request, and the grid is read once.
    for (const auto* page : {"/habilus/myhabilus/i.aspx", "/habilus/myhabilus/h.aspx"}) {
      // "ID=P101&" matches the refused case's query on the parties (i.aspx) and history (h.aspx)
      // pages. No such request may exist at all.
      for (const auto& request : run.portal().requests_to(page)) {
        EXPECT_EQ(request.target.find("ID=P101&"), std::string::npos) << request.target;
      }
    }
    // The grid fits one page here, so a single request shows that it is read once per run and not
    // once per case.
    EXPECT_EQ(
        run.portal().requests_to("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx").size(),
        1u);

    // A document popup is opened only for a movement that may be fetched: the unread 1005
    // and 1010 only when the request allows it.
    std::vector<std::string> popups_opened;
    // Only GET requests count as opening a popup; POSTs to the same page are postbacks within an
    // already opened one. The "w" value is read from the query that follows the path and its "?".
    for (const auto& request : run.portal().requests_to(
             "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx")) {
      if (request.method == "GET")
        popups_opened.push_back(
            testing_support::form_value(request.target.substr(request.path.size() + 1), "w"));
    }
    // W1001 is never opened, because 1001 is known. 1006 and 1009 have no documents. W1007 is
    // opened even though its popup fails.
    const std::vector<std::string> allowed =
        fetch_unread ? std::vector<std::string>{"W1005", "W1007", "W1008", "W1010"}
                     : std::vector<std::string>{"W1007", "W1008"};
    EXPECT_EQ(popups_opened, allowed);
  }
}

// However the third history page fails, the case fails with no movement at all: reporting the
// first two pages' movements would let the next sync stop there and never read the rest.
TEST(Sync, HistoryFailingOnItsThirdPageFailsOnlyThatCase) {
  // Each row pairs a fault on c1's third history page with the error line the case must end with.
  // The transport row is only a prefix, because the rest comes from the HTTP client.
  struct Case {
    const char* name;
    testing_support::HistoryFault fault;
    std::string error_line;  // a prefix for the transport failure, whose text is the HTTP client's
  };
  const Case cases[] = {
      {"transport failure", testing_support::HistoryFault::Transport,
       R"({"type":"error","caseId":"c1","message":"network error: )"},
      {"sign-in page", testing_support::HistoryFault::SignInPage,
       R"({"type":"error","caseId":"c1","message":"h.aspx next page returned the sign-in )"
       R"(page: the portal session has ended"})"},
      {"error page", testing_support::HistoryFault::ErrorPage,
       R"({"type":"error","caseId":"c1","message":"h.aspx next page returned the portal's )"
       R"(error page at $ORIGIN/habilus/myhabilus/h.aspx?ID=P100&UNO=S1"})"},
      {"over-nested page", testing_support::HistoryFault::DeeplyNested,
       R"({"type":"error","caseId":"c1","message":"h.aspx nests its elements more than 512 )"
       R"(levels deep"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = two_courts();
    // Page 3 is the page holding the known 1001, so pages 1 and 2, with every new movement, have
    // already been read when the fault strikes.
    world.courts[0].sections[0].cases[0].history_fails_at_page = 3;
    world.courts[0].sections[0].cases[0].history_fault = c.fault;
    WorkflowRun run(world);

    // c4 comes first, so the test also shows that an earlier, healthy case is reported whole
    // before c1 fails.
    auto reply = citius::commands::citius_sync(
        run.app(), run.state(),
        {false, {{"c4", "55/23.0T8LSB", {}}, {"c1", "1234/21.0T8LSB", {"1001"}}}});

    ASSERT_TRUE(reply.has_value());
    auto actual = run.stream("citius-sync");
    ASSERT_GE(actual.size(), 2u);
    // The error is expected second to last, just before "done". The actual line is copied into the
    // expected stream after its prefix is checked, because the transport text varies.
    const std::string error_line = actual[actual.size() - 2];
    EXPECT_TRUE(error_line.starts_with(c.error_line)) << error_line;
    std::vector<std::string> expected = {
        R"({"type":"started"})",
        kNotifications,
        R"({"type":"caseStarted","caseId":"c4","courtCaseNumber":"55/23.0T8LSB"})",
    };
    for (auto& line : c4_events(true)) expected.push_back(line);
    expected.push_back(R"({"type":"caseFinished","caseId":"c4"})");
    expected.push_back(
        R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/21.0T8LSB"})");
    for (auto& line : c1_header_and_parties()) expected.push_back(line);
    expected.push_back(error_line);
    // The failed c1 counts neither as processed nor for its movements. Only c4's one case and two
    // movements are counted, and no attachment because fetch_unread is false.
    expected.push_back(
        R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})");
    expect_same_stream(actual, expected);
    // Four h.aspx requests: one for c4's single page and three for c1, the third being the one
    // that failed.
    EXPECT_EQ(run.portal().requests_to("/habilus/myhabilus/h.aspx").size(), 4u);  // c4: 1, c1: 3
  }
}

TEST(Sync, UnreadGridAnswering500LeavesEveryMovementRead) {
  World world = two_courts();
  // The grid fails, so there is no "unreadNotifications" event. A warning without a case id takes
  // its place, and c4_events(false) expects 2002 as read. fetch_unread is true, so the run still
  // goes on to the cases.
  world.notifications_status = 500;
  WorkflowRun run(world);

  auto reply =
      citius::commands::citius_sync(run.app(), run.state(), {true, {{"c4", "55/23.0T8LSB", {}}}});

  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> expected = {
      R"({"type":"started"})",
      R"({"type":"warning","message":"failed to fetch unread notifications: NotCitIndex.aspx )"
      R"(returned HTTP 500 at $ORIGIN/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0"})",
      R"({"type":"caseStarted","caseId":"c4","courtCaseNumber":"55/23.0T8LSB"})",
  };
  for (auto& line : c4_events(false)) expected.push_back(line);
  expected.push_back(R"({"type":"caseFinished","caseId":"c4"})");
  expected.push_back(
      R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})");
  expect_same_stream(run.stream("citius-sync"), expected);
}

// Case c6: movements whose documents fail in different ways, alone or among saved ones.
World world_with_failing_documents() {
  using Docs = std::vector<testing_support::WorldDocument>;
  using testing_support::DocumentReply;
  // Case c6 gives each movement its own way for documents to fail. The expected stream below shows
  // the outcome of each one. Movements 4000, 4001, 4004 and 4006 fail as a whole and save nothing.
  // 4002, 4003 and 4005 save some documents before or around their failure.
  WorldCase c;
  c.id = "P300";
  c.label = "300/24.0T8LSB - Ação";
  // 4006's popup answers the sign-in page. 4005 adds one row per document, and its second row
  // answers 500 with the error page. 4000's popup nests too deeply. The remaining movements fail
  // on a document's own reply.
  c.history_pages = {{
      {"06/04/2024", "4006", "Citação", "", "", "", Docs{{"Citação"}}, false,
       testing_support::PageFault::SignInPage},
      {"05/04/2024",
       "4005",
       "Junção",
       "",
       "",
       "",
       Docs{{"Requerimento"}},
       false,
       std::nullopt,
       {{"Requerimento"}, {"Procuração", testing_support::PageFault::ServerErrorPage}}},
      {"04/04/2024", "4004", "Notificação", "", "", "",
       Docs{{"Notificação", DocumentReply::SignInPage}}},
      {"03/04/2024", "4003", "Requerimento", "", "", "",
       Docs{{"Requerimento"}, {"Procuração", DocumentReply::ErrorPage}, {"Comprovativo"}}},
      {"02/04/2024", "4002", "Contestação", "", "", "",
       Docs{{"Contestação"}, {"Duplicado", DocumentReply::Pdf, true}}},
      {"01/04/2024", "4001", "Despacho", "", "", "", Docs{{"Despacho", DocumentReply::HtmlPage}}},
      {"31/03/2024", "4000", "Conclusão", "", "", "", Docs{{"Conclusão"}}, false,
       testing_support::PageFault::DeeplyNested},
  }};
  World world;
  world.courts = {WorldCourt{"C1", "Comarca de Lisboa", {WorldSection{"S1", "J3", {c}}}}};
  return world;
}

// Every document saved is reported, also when a later step of its movement fails; a reply
// that is no document saves nothing; and every failure is named, right after its movement.
TEST(Sync, EveryDocumentSavedIsReportedAndEveryFailureNamed) {
  WorkflowRun run(world_with_failing_documents());

  // fetch_unread is false, but the world has no unread notification, so every movement with
  // documents may still be fetched.
  auto reply =
      citius::commands::citius_sync(run.app(), run.state(), {false, {{"c6", "300/24.0T8LSB", {}}}});

  ASSERT_TRUE(reply.has_value());
  // Every c6 movement has documents and no destination, quality or party. So each event carries
  // only date, name, "isUnread":false and "willFetchAttachments":true.
  const auto movement = [](std::string_view reference, std::string_view date,
                           std::string_view name) {
    return R"({"type":"movement","caseId":"c6","reference":")" + std::string(reference) +
           R"(","occurredAt":")" + std::string(date) + R"(T00:00:00.000Z","name":")" +
           std::string(name) + R"(","isUnread":false,"willFetchAttachments":true})";
  };
  const auto saved = [](std::string_view reference, int ordinal, std::string_view name) {
    return R"({"type":"attachment","caseId":"c6","reference":")" + std::string(reference) +
           R"(","ordinal":)" + std::to_string(ordinal) + R"(,"name":")" + std::string(name) +
           R"(","path":"$CACHE/citius/citius-)" + std::string(reference) + "-" +
           std::to_string(ordinal) + R"(-XXXXXX.pdf"})";
  };
  const auto warning = [](std::string message) {
    return R"({"type":"warning","caseId":"c6","message":")" + message + R"("})";
  };
  auto actual = run.stream("citius-sync");
  // The transport failure's own words are the HTTP client's.
  std::string network_prefix = warning("failed to download attachments for 4002: network error: ");
  // Dropping the last two characters removes the closing quote and brace that warning() added.
  // That leaves the text ending in "network error: ".
  network_prefix.resize(network_prefix.size() - 2);  // without the closing quote and brace
  for (auto& line : actual) {
    if (line.starts_with(network_prefix)) line = network_prefix + "...";
  }
  // This world has no notifications, so the grid event is an empty list and not a warning.
  const std::vector<std::string> expected = {
      R"({"type":"started"})",
      R"({"type":"unreadNotifications","notifications":[]})",
      R"({"type":"caseStarted","caseId":"c6","courtCaseNumber":"300/24.0T8LSB"})",
      R"({"type":"caseHeader","caseId":"c6","court":"Comarca de Lisboa",)"
      R"("courtSection":"Juízo Central Cível de Lisboa - Juiz 3","species":"Ação de Processo Comum",)"
      R"("actionValue":"1234.56","filedAt":"2021-03-05T00:00:00.000Z"})",
      movement("4000", "2024-03-31", "Conclusão"),
      warning("failed to download attachments for 4000: DocHistoricoPopup nests its elements "
              "more than 512 levels deep"),
      movement("4001", "2024-04-01", "Despacho"),
      warning("failed to download attachments for 4001: ActoProcessual returned an HTML page "
              "instead of a document"),
      movement("4002", "2024-04-02", "Contestação"),
      saved("4002", 0, "Contestação"),
      network_prefix + "...",
      movement("4003", "2024-04-03", "Requerimento"),
      saved("4003", 0, "Requerimento"),
      saved("4003", 1, "Comprovativo"),
      warning("failed to download document Procuração of movement 4003: ActoProcessual "
              "redirected to Erro.aspx"),
      movement("4004", "2024-04-04", "Notificação"),
      warning("failed to download attachments for 4004: ActoProcessual returned the sign-in "
              "page: the portal session has ended"),
      // The second attachment's postback answered 500 with the error page.
      movement("4005", "2024-04-05", "Junção"),
      saved("4005", 0, "Requerimento"),
      warning("failed to download attachments for 4005: DocHistoricoPopup returned the portal's "
              "error page at $ORIGIN/habilus/myhabilus/ProcessosMandatario/"
              "DocHistoricoPopup.aspx?w=W4005"),
      // The popup itself answered the sign-in page.
      movement("4006", "2024-04-06", "Citação"),
      warning("failed to download attachments for 4006: DocHistoricoPopup returned the sign-in "
              "page: the portal session has ended"),
      R"({"type":"caseFinished","caseId":"c6"})",
      R"({"type":"done","casesProcessed":1,"movementsEmitted":7,"attachmentsEmitted":4})",
  };
  // The done line counts 7 movements and 4 attachments: 4002-0, 4003-0, 4003-1 and 4005-0. Each
  // saved document is reported even when a later document of its movement fails. A failing
  // document of 4003 is named alone, and its siblings are still saved.
  expect_same_stream(actual, expected);

  // Only documents were written, each under the name its event gives.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(run.cache_dir() / "citius")) {
    // The first 14 characters, such as "citius-4002-0-", are the part of the name that does not
    // vary: "citius-", four digits, "-", one ordinal digit, "-".
    files[entry.path().filename().string().substr(0, 14)] = file_text(entry.path());
  }
  // citius-4003-1 holds the portal's document "A4003-2". The event's ordinal counts saved
  // documents, so Comprovativo, the third document on the portal after the failed Procuração, is
  // reported and named with ordinal 1.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"citius-4002-0-", testing_support::document_bytes("A4002-0")},
                       {"citius-4003-0-", testing_support::document_bytes("A4003-0")},
                       {"citius-4003-1-", testing_support::document_bytes("A4003-2")},
                       {"citius-4005-0-", testing_support::document_bytes("A4005-0")},
                   }));
}

// The movements of case c1 from the oldest, when no document may be downloaded.
std::vector<std::string> c1_movements_without_downloads(const std::set<std::string>& unread) {
  // Each movement carries "willFetchAttachments":false, 1007 and 1008 included. Only 1005 and 1010
  // can be unread, and each is unread only if its notification was read from the grid before the
  // failure.
  const auto flag = [&](const char* reference) { return bool_text(unread.contains(reference)); };
  return {
      R"({"type":"movement","caseId":"c1","reference":"1005","occurredAt":"2024-02-01T00:00:00.000Z",)"
      R"("name":"Contestação","destination":"Tribunal","quality":"Réu",)"
      R"("partyName":"Construções Ribeiro, Lda.","isUnread":)" +
          flag("1005") + R"(,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c1","reference":"1006","occurredAt":"2024-03-01T00:00:00.000Z",)"
      R"("name":"Conclusão","destination":"Juiz","isUnread":false,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c1","reference":"1007","name":"Citação",)"
      R"("destination":"Réu","quality":"Réu","partyName":"Construções Ribeiro, Lda.",)"
      R"("isUnread":false,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c1","reference":"1008","occurredAt":"2024-03-12T00:00:00.000Z",)"
      R"("name":"Requerimento","destination":"Tribunal","quality":"Autor",)"
      R"("partyName":"Ana Maria Silva","isUnread":false,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c1","reference":"1009","occurredAt":"2024-03-18T00:00:00.000Z",)"
      R"("name":"Despacho","isUnread":false,"willFetchAttachments":false})",
      R"({"type":"movement","caseId":"c1","reference":"1010","occurredAt":"2024-03-20T00:00:00.000Z",)"
      R"("name":"Notificação","destination":"Mandatário","quality":"Mandatário",)"
      R"("partyName":"Dr. Rui Costa","isUnread":)" +
          flag("1010") + R"(,"willFetchAttachments":false})",
  };
}

// Lists the "w" value of each GET to the document popup, in request order. POST postbacks inside a
// popup are left out.
std::vector<std::string> popups_opened(const WorkflowRun& run) {
  std::vector<std::string> out;
  for (const auto& request : const_cast<WorkflowRun&>(run).portal().requests_to(
           "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx")) {
    if (request.method == "GET") {
      out.push_back(
          testing_support::form_value(request.target.substr(request.path.size() + 1), "w"));
    }
  }
  return out;
}

// Opening a document marks its notification as read on the portal. With "fetchUnread" false,
// a run that cannot read the whole unread grid does not know which movements are unread, so
// it opens no document at all and says so once; with "fetchUnread" true nothing changes.
TEST(Sync, AnUnreadGridThatCannotBeReadWholeWithholdsEveryDocument) {
  using testing_support::PageFault;
  const std::string grid_address =
      "$ORIGIN/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx";
  // Each row sets up one way for the unread grid to fail or stop part way. failure is the
  // warning's text, and unread holds the references known from the pages read before the stop.
  struct Case {
    const char* name;
    int status;
    std::size_t per_page;
    int fail_at_page;
    PageFault fault;
    bool stuck;
    std::string failure;  // after "failed to fetch unread notifications: "; "..." ends a prefix
    std::set<std::string> unread;  // known from the pages read before the failure
    testing_support::GridPager pager = testing_support::GridPager::Numbered;
  };
  // Rows with per_page 2 show the first page holding both c1 notifications, 1010 and 1005, before
  // the second page fails or the pager stalls.
  const Case cases[] = {
      {"status 500",
       500,
       0,
       0,
       PageFault::Transport,
       false,
       "NotCitIndex.aspx returned HTTP 500 at " + grid_address + "?Lidas=0",
       {}},
      {"sign-in page",
       200,
       0,
       1,
       PageFault::SignInPage,
       false,
       "NotCitIndex.aspx returned the sign-in page: the portal session has ended",
       {}},
      {"error page",
       200,
       0,
       1,
       PageFault::ErrorPage,
       false,
       "NotCitIndex.aspx returned the portal's error page at " + grid_address + "?Lidas=0",
       {}},
      {"transport failure", 200, 0, 1, PageFault::Transport, false, "network error: ...", {}},
      {"sign-in page on the second page",
       200,
       2,
       2,
       PageFault::SignInPage,
       false,
       "NotCitIndex.aspx returned the sign-in page: the portal session has ended",
       {"1010", "1005"}},
      {"a pager that does not move",
       200,
       2,
       0,
       PageFault::Transport,
       true,
       "NotCitIndex.aspx pager did not move past page 1",
       {"1010", "1005"}},
      {"an over-nested page",
       200,
       0,
       1,
       PageFault::DeeplyNested,
       false,
       "NotCitIndex.aspx nests its elements more than 512 levels deep",
       {}},
      // Read as a grid, a page that is not one would show no notification at all.
      {"a maintenance page with status 200",
       200,
       0,
       1,
       PageFault::MaintenancePage,
       false,
       "NotCitIndex.aspx returned a page that is not the unread notifications grid at " +
           grid_address + "?Lidas=0",
       {}},
      // The unread notification 1005 stands on the second page, behind a link the reading
      // does not follow.
      {"a next page behind a link button",
       200,
       1,
       0,
       PageFault::Transport,
       false,
       "NotCitIndex.aspx pager offers a next page that cannot be followed "
       "(ctl00$Conteudo$lnkSeguinte)",
       {"1010"},
       testing_support::GridPager::LinkButton},
  };
  // Every fault runs twice. Without fetchUnread, the failure withholds all documents. With
  // fetchUnread, the failure must change nothing about which documents are fetched.
  for (const Case& c : cases) {
    for (const bool fetch_unread : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fetch_unread ? ", fetchUnread true" : ""));
      World world = two_courts();
      world.notifications_status = c.status;
      world.notifications_per_page = c.per_page;
      world.notifications_fail_at_page = c.fail_at_page;
      world.notifications_fault = c.fault;
      world.notifications_pager_stuck = c.stuck;
      world.notifications_pager = c.pager;
      WorkflowRun run(world);

      auto reply = citius::commands::citius_sync(run.app(), run.state(),
                                                 {fetch_unread, {{"c1", "1234/21.0T8LSB", {}}}});

      ASSERT_TRUE(reply.has_value());
      auto actual = run.stream("citius-sync");
      const std::string failure_line =
          R"({"type":"warning","message":"failed to fetch unread notifications: )" + c.failure +
          "\"}";
      // A failure ending in "..." is only a prefix. Cutting 5 characters removes `..."}`, leaving
      // the text before the HTTP client's words. The actual line is then replaced so the full
      // comparison can go on.
      if (c.failure.ends_with("...")) {
        // The transport failure's own words are the HTTP client's.
        const std::string prefix = failure_line.substr(0, failure_line.size() - 5);
        ASSERT_GE(actual.size(), 2u);
        EXPECT_TRUE(actual[1].starts_with(prefix)) << actual[1];
        actual[1] = failure_line;
      }
      std::vector<std::string> expected = {R"({"type":"started"})", failure_line};
      // With fetchUnread, only the start of the stream and the popups are checked. The popups are
      // W1001, W1005, W1007, W1008 and W1010, the same set a run with a readable grid opens for c1
      // with nothing known.
      if (fetch_unread) {
        // The documents are fetched as before: the movements carry their own events.
        ASSERT_GT(actual.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(actual.begin(), actual.begin() + 2), expected);
        EXPECT_EQ(actual[2],
                  R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/21.0T8LSB"})");
        EXPECT_EQ(popups_opened(run),
                  (std::vector<std::string>{"W1001", "W1005", "W1007", "W1008", "W1010"}));
        continue;
      }
      // This notice is emitted once, before any case, and not per movement.
      expected.push_back(
          R"j({"type":"warning","message":"documents were not downloaded because the unread )j"
          R"j(notifications could not be read (opening a document marks its notification as read)"})j");
      expected.push_back(
          R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/21.0T8LSB"})");
      for (auto& line : c1_header_and_parties()) expected.push_back(line);
      expected.push_back(
          R"({"type":"movement","caseId":"c1","reference":"1000","occurredAt":"2024-01-05T00:00:00.000Z",)"
          R"("name":"Distribuição","isUnread":false,"willFetchAttachments":false})");
      expected.push_back(
          R"({"type":"movement","caseId":"c1","reference":"1001","occurredAt":"2024-01-10T00:00:00.000Z",)"
          R"("name":"Petição Inicial","destination":"Tribunal","quality":"Autor",)"
          R"("partyName":"Ana Maria Silva","isUnread":false,"willFetchAttachments":false})");
      // The unread flags follow what the partly read grid showed. For example, the link-button row
      // knows only 1010, so 1005 is expected as read.
      for (auto& line : c1_movements_without_downloads(c.unread)) expected.push_back(line);
      expected.push_back(R"({"type":"caseFinished","caseId":"c1"})");
      expected.push_back(
          R"({"type":"done","casesProcessed":1,"movementsEmitted":8,"attachmentsEmitted":0})");
      expect_same_stream(actual, expected);
      EXPECT_TRUE(popups_opened(run).empty());
      EXPECT_FALSE(std::filesystem::exists(run.cache_dir() / "citius" / "x"));
      // The attachments folder exists but is empty: no document was downloaded in any form.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.cache_dir() / "citius"),
                              std::filesystem::directory_iterator()),
                0);
    }
  }
}

// A grid of several pages is read page after page through its own pager before any case.
TEST(Sync, AnUnreadGridOfSeveralPagesIsReadWhole) {
  World world = two_courts();
  // One notification per page gives four pages. The grid must then be read with one GET and three
  // pager postbacks, all before c1 starts.
  world.notifications_per_page = 1;
  WorkflowRun run(world);

  auto reply = citius::commands::citius_sync(run.app(), run.state(), options_for_two_courts(false));

  ASSERT_TRUE(reply.has_value());
  expect_same_stream(run.stream("citius-sync"), expected_two_courts_stream(false));
  const auto requests =
      run.portal().requests_to("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    // Each postback must carry the form of the page before it. requests[1] asks for "Page$2" with
    // view state "notcit-1", and requests[3] asks for "Page$4" with "notcit-3".
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target,
              "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");
    // The page's own form: the pager's event, its hidden fields and its text field; no button
    // and no unchecked box.
    EXPECT_EQ(testing_support::decode_form(requests[i].body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"__EVENTTARGET", "ctl00$Conteudo$gvNotCit"},
                  {"__EVENTARGUMENT", "Page$" + std::to_string(i + 1)},
                  {"__VIEWSTATE", "notcit-" + std::to_string(i)},
                  {"__VIEWSTATEGENERATOR", "A1B2C3D4"},
                  {"__EVENTVALIDATION", "/wEdAAVALID"},
                  {"txtFiltro", ""},
              }));
  }
}

// The portal's sign-in page (an ended session) and its error page answered with status 200
// are failures of the step they answer, never an empty result: the search fails the case
// instead of skipping it as not found, the header and the parties become their warnings.
TEST(Sync, SignInErrorAndOverNestedPagesFailTheirStep) {
  using testing_support::PageFault;
  // Search and tree faults fail the whole case with an "error" and no "caseFinished". Header,
  // parties and party detail faults each become a warning, and the case still finishes.
  const std::string signed_out = " returned the sign-in page: the portal session has ended";
  const std::string too_deep = " nests its elements more than 512 levels deep";
  const std::string c5_header =
      R"({"type":"caseHeader","caseId":"c5","court":"Comarca do Porto",)"
      R"("courtSection":"Juízo do Trabalho do Porto - Juiz 2","species":"Ação de Processo Comum"})";
  const std::string c5_party =
      R"({"type":"party","caseId":"c5","role":"Autor","name":"Banco Exemplo, S.A.",)"
      R"("taxId":"500000000","citiusIntervenienteId":"P20","contacts":[]})";
  const auto warning = [](const std::string& message) {
    return R"({"type":"warning","caseId":"c5","message":")" + message + R"("})";
  };
  const auto failed = [](const std::string& message) {
    return std::vector<std::string>{R"({"type":"error","caseId":"c5","message":")" + message +
                                    R"("})"};
  };
  const auto finished = [](std::vector<std::string> lines) {
    lines.push_back(R"({"type":"caseFinished","caseId":"c5"})");
    return lines;
  };
  struct Case {
    const char* name;
    std::function<void(World&)> fault;
    std::vector<std::string> case_events;  // between "caseStarted" and "done"
  };
  // Returns a reference into the given World, so a fault lambda can change c5 in place before the
  // run is built.
  const auto c5 = [](World& world) -> WorldCase& { return world.courts[1].sections[0].cases[0]; };
  const Case cases[] = {
      {"search answers the error page", [](World& w) { w.search_fault = PageFault::ErrorPage; },
       failed("Processos search returned the portal's error page at "
              "$ORIGIN/habilus/myhabilus/myhabilus.aspx")},
      {"search answers the sign-in page", [](World& w) { w.search_fault = PageFault::SignInPage; },
       failed("session expired during process search")},
      {"tree answers the sign-in page", [](World& w) { w.tree_fault = PageFault::SignInPage; },
       failed("TreeElements.ashx" + signed_out)},
      {"tree answers the error page", [](World& w) { w.tree_fault = PageFault::ErrorPage; },
       failed("TreeElements.ashx returned the portal's error page at "
              "$ORIGIN/habilus/Ajax/TreeElements.ashx")},
      {"header page shows the sign-in page",
       [&](World& w) { c5(w).header_fault = PageFault::SignInPage; },
       finished({warning("failed to fetch case header: dp.aspx" + signed_out), c5_party})},
      {"parties page shows the sign-in page",
       [&](World& w) { c5(w).parties_fault = PageFault::SignInPage; },
       finished({c5_header, warning("failed to fetch parties: i.aspx" + signed_out)})},
      {"parties page shows the error page",
       [&](World& w) { c5(w).parties_fault = PageFault::ErrorPage; },
       finished({c5_header, warning("failed to fetch parties: i.aspx returned the portal's error "
                                    "page at $ORIGIN/habilus/myhabilus/i.aspx?ID=P200&UNO=S3")})},
      {"a party's detail page shows the error page",
       [&](World& w) { c5(w).parties[0].detail_fault = PageFault::ErrorPage; },
       finished({c5_header, warning("failed to fetch parties: id.aspx returned the portal's error "
                                    "page at $ORIGIN/habilus/myhabilus/id.aspx?ID=P20")})},
      // A page nested far deeper than any portal page is not read, and says so.
      {"search answers an over-nested page",
       [](World& w) { w.search_fault = PageFault::DeeplyNested; },
       failed("Processos search" + too_deep)},
      {"tree answers an over-nested page", [](World& w) { w.tree_fault = PageFault::DeeplyNested; },
       failed("TreeElements.ashx" + too_deep)},
      {"over-nested header page", [&](World& w) { c5(w).header_fault = PageFault::DeeplyNested; },
       finished({warning("failed to fetch case header: dp.aspx" + too_deep), c5_party})},
      {"over-nested parties page", [&](World& w) { c5(w).parties_fault = PageFault::DeeplyNested; },
       finished({c5_header, warning("failed to fetch parties: i.aspx" + too_deep)})},
      {"over-nested detail page",
       [&](World& w) { c5(w).parties[0].detail_fault = PageFault::DeeplyNested; },
       finished({c5_header, warning("failed to fetch parties: id.aspx" + too_deep)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = two_courts();
    c.fault(world);
    WorkflowRun run(world);

    // 3003 is known, so no row adds a movement. The done line always expects 0 movements and 0
    // attachments.
    auto reply = citius::commands::citius_sync(run.app(), run.state(),
                                               {false, {{"c5", "900/20.0T8PRT", {"3003"}}}});

    ASSERT_TRUE(reply.has_value());
    std::vector<std::string> expected = {
        R"({"type":"started"})", kNotifications,
        R"({"type":"caseStarted","caseId":"c5","courtCaseNumber":"900/20.0T8PRT"})"};
    expected.insert(expected.end(), c.case_events.begin(), c.case_events.end());
    // A row counts as processed only when its events end in "caseFinished". For example, the
    // header rows give 1 and the search rows give 0.
    const bool processed = c.case_events.back().find("caseFinished") != std::string::npos;
    expected.push_back(R"({"type":"done","casesProcessed":)" + std::string(processed ? "1" : "0") +
                       R"(,"movementsEmitted":0,"attachmentsEmitted":0})");
    expect_same_stream(run.stream("citius-sync"), expected);
  }
}

TEST(Sync, RunsThatCannotStart) {
  struct Row {
    const char* name;
    WorkflowRun::Credentials credentials;
    bool block_folder;
    std::vector<std::string> stream;
    std::string reply_prefix;
  };
  // With no credentials the run still reports "started", an error and a zero "done". With a
  // blocked folder it stops right after "started". Both answer the error as a string reply.
  const Row rows[] = {
      {"no stored credentials",
       WorkflowRun::Credentials::Missing,
       false,
       {R"({"type":"started"})",
        R"({"type":"error","message":"CITIUS credentials are not configured"})",
        R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"},
       "CITIUS credentials are not configured"},
      {"attachments folder blocked by a plain file",
       WorkflowRun::Credentials::Stored,
       true,
       {R"({"type":"started"})"},
       "failed to create citius attachments dir: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkflowRun run(two_courts(), row.credentials);
    if (row.block_folder) {
      std::filesystem::create_directories(run.cache_dir());
      // A plain file at the attachments folder's path makes creating that folder fail. The run
      // must fail without writing over or removing that file.
      std::ofstream(run.cache_dir() / "citius") << "not a folder";
    }
    // Clears the requests made while the run was set up, so the check below counts only the sync's
    // own requests. With the folder blocked, the sync must not contact the portal.
    run.portal().clear_requests();

    auto reply =
        citius::commands::citius_sync(run.app(), run.state(), options_for_two_courts(false));

    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is_string());
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(row.reply_prefix)) << reply.error();
    expect_same_stream(run.stream("citius-sync"), row.stream);
    if (row.block_folder) {
      EXPECT_TRUE(run.portal().requests().empty());
      EXPECT_TRUE(std::filesystem::is_regular_file(run.cache_dir() / "citius"));
    }
    // The lock was released: the next run gets it (and fails the same way again).
    auto again = citius::commands::citius_sync(run.app(), run.state(), {false, {}});
    EXPECT_EQ(again, reply);
  }
}

TEST(Sync, ACaseListedTwiceIsReportedAndCountedTwice) {
  WorkflowRun run(two_courts());
  auto reply = citius::commands::citius_sync(
      run.app(), run.state(), {false, {{"c4", "55/23.0T8LSB", {}}, {"c4", "55/23.0T8LSB", {}}}});
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> expected = {R"({"type":"started"})", kNotifications};
  for (int time = 0; time < 2; ++time) {
    expected.push_back(R"({"type":"caseStarted","caseId":"c4","courtCaseNumber":"55/23.0T8LSB"})");
    for (auto& line : c4_events(true)) expected.push_back(line);
    expected.push_back(R"({"type":"caseFinished","caseId":"c4"})");
  }
  expected.push_back(
      R"({"type":"done","casesProcessed":2,"movementsEmitted":4,"attachmentsEmitted":0})");
  expect_same_stream(run.stream("citius-sync"), expected);
  EXPECT_EQ(run.portal().requests_to("/habilus/myhabilus/h.aspx").size(), 2u);
}

TEST(Sync, EmptyRequestStillReportsTheUnreadGrid) {
  WorkflowRun run(two_courts());
  // With no cases the grid is still read and reported, and the done line counts zero.
  auto reply = citius::commands::citius_sync(run.app(), run.state(), {false, {}});
  ASSERT_TRUE(reply.has_value());
  expect_same_stream(
      run.stream("citius-sync"),
      {R"({"type":"started"})", kNotifications,
       R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"});
}

TEST(Sync, FailedDeliveriesDoNotStopTheRun) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "sink throws" : "sink refuses");
    WorkflowRun run(two_courts());
    if (throwing) {
      // Whether delivery throws or is refused, the sink still records each line. The test then
      // counts those lines and checks the last one.
      run.sink().throw_on_deliveries(true);
    } else {
      run.sink().refuse_deliveries(true);
    }
    auto reply = citius::commands::citius_sync(run.app(), run.state(),
                                               {false, {{"c4", "55/23.0T8LSB", {}}}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Json(nullptr));
    const auto lines = run.sink().lines("citius-sync");
    // The 9 lines break down as: "started", the grid event, "caseStarted", c4's four events,
    // "caseFinished" and "done".
    ASSERT_EQ(lines.size(), 9u);  // started, grid, caseStarted, 4 case events, finished, done
    EXPECT_EQ(lines.back(),
              R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})");
  }
}

// One case whose new movements, oldest first, are 1001 (one document), 1002 (three) and 1003
// (one).
World three_movements_with_documents() {
  using Docs = std::vector<testing_support::WorldDocument>;
  // The request calls this case "c1" even though the portal id is P300, so the shared attachment()
  // helper, fixed to "c1", fits its events.
  WorldCase c;
  c.id = "P300";
  c.label = "300/24.0T8LSB - Ação de Processo Comum";
  c.history_pages = {{
      {"03/04/2024", "1003", "Despacho", "", "", "", Docs{{"Despacho"}}},
      {"02/04/2024", "1002", "Requerimento", "", "", "",
       Docs{{"Requerimento"}, {"Procuração"}, {"Comprovativo"}}},
      {"01/04/2024", "1001", "Petição Inicial", "", "", "", Docs{{"Petição Inicial"}}},
  }};
  World world;
  world.courts = {WorldCourt{"C1", "Comarca de Lisboa", {WorldSection{"S1", "J1", {c}}}}};
  return world;
}

// Waits at most 10 s until `done` holds; whether it does.
bool eventually(const std::function<bool()>& done) {
  // Polls every 5 ms against a steady clock, so a clock change cannot cut the wait short or
  // stretch it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives the full path of each entry in the folder, sorted, for set comparisons against reported
// paths.
std::set<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path());
  return out;
}

// A movement is reported together with its documents, once their files are on disk. While a
// request of movement 1002 is held: the stream shows every movement before it, each followed by
// all its documents, each whole on disk; it shows nothing of 1002; and every file in the folder
// is a document the stream reports or one of 1002's, whose download is under way. Were the
// program to end there, the page would not hold 1002 as known, and the next sync fetches it
// again with its documents.
TEST(Sync, AMovementIsReportedWithItsDocumentsOnceTheyAreOnDisk) {
  const World world = three_movements_with_documents();
  // The page is newest first, so index 1 on page 0 is 1002, between 1003 and 1001.
  const testing_support::WorldMovement& m1002 =
      world.courts[0].sections[0].cases[0].history_pages[0][1];
  const std::string popup = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
  const std::string acto = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx";
  // held makes the fake portal keep this reply back until release_held, which freezes the sync at
  // exactly that request.
  testing_support::Reply held_popup =
      testing_support::Reply::html(testing_support::popup_page_html(m1002, 0, 0));
  held_popup.held = true;
  testing_support::Reply held_document;
  held_document.content_type = "application/pdf";
  held_document.body = testing_support::document_bytes("A1002-1");
  held_document.held = true;
  struct Case {
    const char* name;
    std::string held_target;
    testing_support::Reply held_reply;
    // Saved before the held request: named once flushed, in the background, so at most these
    // have their names yet.
    std::size_t files_of_1002;
  };
  // If the popup is held, no file of 1002 can exist yet. If its second document is held, the first
  // may already be on disk, so at most one unreported 1002 file is allowed.
  const Case cases[] = {
      {"the next movement's popup held", popup + "?w=W1002", held_popup, 0},
      {"the next movement's second document held", acto + "?w=A1002-1", held_document, 1},
  };
  // This substring appears in an event only for that reference of c1. Together with the
  // "attachment" type check, it finds a reported document.
  const std::string case_events = R"("caseId":"c1","reference":")";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRun run(world);
    run.portal().on("GET", c.held_target, c.held_reply);
    const auto reported = [&](std::string_view reference) {
      for (const auto& line : run.sink().lines("citius-sync")) {
        if (line.find(case_events + std::string(reference) + "\"") != std::string::npos &&
            line.starts_with(R"({"type":"attachment")")) {
          return true;
        }
      }
      return false;
    };

    std::optional<citius::commands::CommandResult> reply;
    // The sync runs on its own thread, because it blocks on the held request while this thread
    // inspects the stream and the folder.
    std::thread sync([&] {
      reply = citius::commands::citius_sync(run.app(), run.state(),
                                            {false, {{"c1", "300/24.0T8LSB", {}}}});
    });
    const bool held = run.portal().wait_until_held(std::chrono::seconds(10));
    // 1001's events go out while 1002's request is held, once its file is on disk.
    const bool first_reported = held && eventually([&] { return reported("1001"); });
    const std::vector<std::string> snapshot = run.sink().lines("citius-sync");
    const std::set<std::filesystem::path> files = files_in(run.cache_dir() / "citius");
    // The rule is swapped for an unheld copy before releasing. Otherwise a later request to the
    // same target, such as the second sync below, would block again.
    testing_support::Reply unheld = c.held_reply;
    unheld.held = false;
    run.portal().on("GET", c.held_target, unheld);
    run.portal().release_held();
    // The thread is joined before any ASSERT can return from the test. A still-joinable
    // std::thread would end the program when destroyed.
    sync.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(first_reported) << "1001 not reported with its document while 1002 waits:\n"
                                << testing::PrintToString(snapshot);

    std::vector<std::string> movements;
    std::set<std::filesystem::path> reported_files;
    for (const auto& line : snapshot) {
      const auto event = Json::parse(line);
      if (event["type"] == "movement") movements.push_back(event["reference"]);
      if (event["type"] != "attachment") continue;
      ASSERT_FALSE(movements.empty()) << "an attachment before any movement";
      // In the snapshot, each attachment must follow its own movement, which must be the latest
      // one reported. Its file must already hold the whole document.
      EXPECT_EQ(event["reference"], movements.back()) << "an attachment after its movement";
      const std::filesystem::path path = event["path"].get<std::string>();
      EXPECT_EQ(file_text(path),
                testing_support::document_bytes("A" + event["reference"].get<std::string>() + "-" +
                                                std::to_string(event["ordinal"].get<int>())));
      reported_files.insert(path);
    }
    // Only 1001 has been reported, although its document was on disk and 1002 was under way.
    EXPECT_EQ(movements, (std::vector<std::string>{"1001"}));
    std::size_t files_of_1002 = 0;
    // Every file not yet reported must belong to 1002, the movement whose download is held.
    for (const auto& file : files) {
      if (reported_files.contains(file)) continue;
      EXPECT_TRUE(file.filename().string().starts_with("citius-1002-")) << file;
      ++files_of_1002;
    }
    EXPECT_EQ(reported_files.size(), 1u);
    EXPECT_LE(files_of_1002, c.files_of_1002);

    // Released, the run goes on as ever: each movement followed by its documents.
    ASSERT_TRUE(reply && reply->has_value());
    // Drops the first from entries. The comparisons below check only the stream's end, after the
    // header and parties.
    const auto tail = [](std::vector<std::string> stream, std::size_t from) {
      return std::vector<std::string>(stream.begin() + static_cast<long>(from), stream.end());
    };
    const std::vector<std::string> whole = run.stream("citius-sync");
    const auto movement = [](std::string reference, std::string date, std::string name) {
      return R"({"type":"movement","caseId":"c1","reference":")" + reference +
             R"(","occurredAt":")" + date + R"(T00:00:00.000Z","name":")" + name +
             R"(","isUnread":false,"willFetchAttachments":true})";
    };
    const std::vector<std::string> last_two = {
        movement("1002", "2024-04-02", "Requerimento"),
        attachment("1002", 0, "Requerimento"),
        attachment("1002", 1, "Procuração"),
        attachment("1002", 2, "Comprovativo"),
        movement("1003", "2024-04-03", "Despacho"),
        attachment("1003", 0, "Documento"),
        R"({"type":"caseFinished","caseId":"c1"})",
    };
    std::vector<std::string> expected = {movement("1001", "2024-04-01", "Petição Inicial"),
                                         attachment("1001", 0, "Documento")};
    expected.insert(expected.end(), last_two.begin(), last_two.end());
    // 3 movements and 5 attachments in all: one for 1001, three for 1002, one for 1003.
    expected.push_back(
        R"({"type":"done","casesProcessed":1,"movementsEmitted":3,"attachmentsEmitted":5})");
    ASSERT_GE(whole.size(), expected.size());
    expect_same_stream(tail(whole, whole.size() - expected.size()), expected);

    // The next sync, from what the page held when the request was held, fetches 1002 again.
    reply = citius::commands::citius_sync(run.app(), run.state(),
                                          {false, {{"c1", "300/24.0T8LSB", movements}}});
    ASSERT_TRUE(reply && reply->has_value());
    const std::vector<std::string> again = tail(run.stream("citius-sync"), whole.size());
    expected = last_two;
    expected.push_back(
        R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":4})");
    ASSERT_GE(again.size(), expected.size());
    expect_same_stream(tail(again, again.size() - expected.size()), expected);
  }
}

TEST(Sync, TwoSyncsStartedTogetherRunOneAfterTheOther) {
  World world = two_courts();
  // The delay keeps the first sync busy long enough that the second is sure to start while the
  // first still holds the run.
  world.processos_delay = std::chrono::milliseconds(300);
  WorkflowRun run(world);

  std::optional<citius::commands::CommandResult> first_reply;
  std::optional<citius::commands::CommandResult> second_reply;
  std::thread first([&] {
    first_reply = citius::commands::citius_sync(run.app(), run.state(),
                                                {false, {{"first", "55/23.0T8LSB", {}}}});
  });
  // The second starts once the first is under way.
  while (run.sink().lines("citius-sync").empty()) std::this_thread::yield();
  std::thread second([&] {
    second_reply = citius::commands::citius_sync(run.app(), run.state(),
                                                 {false, {{"second", "55/23.0T8LSB", {}}}});
  });
  first.join();
  second.join();

  ASSERT_TRUE(first_reply && first_reply->has_value());
  ASSERT_TRUE(second_reply && second_reply->has_value());
  auto one_run = [](std::string_view id) {
    std::vector<std::string> s = {R"({"type":"started"})", kNotifications,
                                  R"({"type":"caseStarted","caseId":")" + std::string(id) +
                                      R"(","courtCaseNumber":"55/23.0T8LSB"})"};
    for (auto line : c4_events(true)) {
      // The 13 characters replaced are exactly `"caseId":"c4"`. The swap gives c4's warnings and
      // movements the id the request used.
      line.replace(line.find(R"("caseId":"c4")"), 13, R"("caseId":")" + std::string(id) + "\"");
      s.push_back(line);
    }
    s.push_back(R"({"type":"caseFinished","caseId":")" + std::string(id) + "\"}");
    s.push_back(
        R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})");
    return s;
  };
  auto expected = one_run("first");
  for (auto& line : one_run("second")) expected.push_back(line);
  // The two runs must not interleave: every line of "first", through its "done", comes before the
  // "started" of "second".
  expect_same_stream(run.stream("citius-sync"), expected);
}

}  // namespace
