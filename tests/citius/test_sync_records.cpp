// The sync's request decoding, its event records, the unread index and the attachments folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "citius/sync.hpp"
#include "support/collecting_sink.hpp"
#include "support/temp_dir.hpp"

using citius::NotificationRow;
using citius::SyncCaseOptions;
using citius::SyncEvent;
using citius::SyncOptions;
using Json = nlohmann::json;

namespace {

struct DecodeRow {
  const char* name;
  const char* input;
  std::optional<SyncOptions> decoded;  // absent: refused
  const char* refusal = "";
};

const SyncOptions kOneCase{true, {{"c1", "1234/21.0T8LSB", {"100", "99"}}}};

TEST(SyncOptionsDecoding, ObjectAndPositionalFormsAndRefusals) {
  const DecodeRow rows[] = {
      {"object form",
       R"({"fetchUnread":true,"cases":[{"caseId":"c1","courtCaseNumber":"1234/21.0T8LSB",
           "knownReferences":["100","99"]}]})",
       kOneCase},
      {"positional form", R"([true,[["c1","1234/21.0T8LSB",["100","99"]]]])", kOneCase},
      {"mixed forms", R"({"fetchUnread":true,"cases":[["c1","1234/21.0T8LSB",["100","99"]]]})",
       kOneCase},
      {"extra keys ignored",
       R"({"x":1,"fetchUnread":true,"cases":[{"caseId":"c1","courtCaseNumber":"1234/21.0T8LSB",
           "knownReferences":["100","99"],"more":null}]})",
       kOneCase},
      {"empty cases", R"({"fetchUnread":false,"cases":[]})", SyncOptions{false, {}}},
      {"fetchUnread as string", R"({"fetchUnread":"true","cases":[]})", std::nullopt,
       R"(invalid type: string "true", expected a boolean)"},
      {"fetchUnread as number", R"({"fetchUnread":1,"cases":[]})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"fetchUnread missing", R"({"cases":[]})", std::nullopt, "missing field `fetchUnread`"},
      {"fetchUnread null", R"({"fetchUnread":null,"cases":[]})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"key case matters", R"({"fetchunread":true,"cases":[]})", std::nullopt,
       "missing field `fetchUnread`"},
      {"cases missing", R"({"fetchUnread":true})", std::nullopt, "missing field `cases`"},
      {"cases as object", R"({"fetchUnread":true,"cases":{}})", std::nullopt,
       "invalid type: map, expected a sequence"},
      {"knownReferences null",
       R"({"fetchUnread":true,"cases":[{"caseId":"c","courtCaseNumber":"n","knownReferences":null}]})",
       std::nullopt, "invalid type: null, expected a sequence"},
      {"knownReferences with a number",
       R"({"fetchUnread":true,"cases":[{"caseId":"c","courtCaseNumber":"n","knownReferences":[5]}]})",
       std::nullopt, "invalid type: integer `5`, expected a string"},
      {"caseId missing",
       R"({"fetchUnread":true,"cases":[{"courtCaseNumber":"n","knownReferences":[]}]})",
       std::nullopt, "missing field `caseId`"},
      {"options as string", R"("x")", std::nullopt,
       R"(invalid type: string "x", expected struct SyncOptions)"},
      {"options null", "null", std::nullopt, "invalid type: null, expected struct SyncOptions"},
      {"case as number", R"({"fetchUnread":true,"cases":[7]})", std::nullopt,
       "invalid type: integer `7`, expected struct SyncCaseOptions"},
      {"one-element array", "[true]", std::nullopt,
       "invalid length 1, expected struct SyncOptions with 2 elements"},
      {"empty array", "[]", std::nullopt,
       "invalid length 0, expected struct SyncOptions with 2 elements"},
      {"three-element array", "[true,[],1]", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
      {"short case array", R"([true,[["c","n"]]])", std::nullopt,
       "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
      {"long case array", R"([true,[["c","n",[],"x"]]])", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {"positional wrong type", R"(["true",[]])", std::nullopt,
       R"(invalid type: string "true", expected a boolean)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = citius::decode_sync_options(Json::parse(row.input));
    if (row.decoded) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *row.decoded);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.refusal);
    }
  }
}

NotificationRow notification(std::string processo, std::string referencia) {
  NotificationRow row;
  row.processo = std::move(processo);
  row.referencia = std::move(referencia);
  return row;
}

struct EventRow {
  const char* name;
  SyncEvent event;
  const char* json;
};

TEST(SyncEventJson, EveryKindWithItsKeysInOrder) {
  NotificationRow full{
      "Tribunal",       "01-02-2024", "Notificação", "Comarca de Lisboa", "Juízo Central Cível",
      "1234/21.0T8LSB", "Ação Comum", "98765"};
  const EventRow rows[] = {
      {"started", {SyncEvent::Started{}}, R"({"type":"started"})"},
      {"notifications",
       {SyncEvent::UnreadNotifications{{full, NotificationRow{}}}},
       R"({"type":"unreadNotifications","notifications":[{"origem":"Tribunal",)"
       R"("dataElaboracao":"01-02-2024","acto":"Notificação","tribunal":"Comarca de Lisboa",)"
       R"("unOrg":"Juízo Central Cível","processo":"1234/21.0T8LSB","especie":"Ação Comum",)"
       R"("referencia":"98765"},{"origem":"","dataElaboracao":"","acto":"","tribunal":"",)"
       R"("unOrg":"","processo":"","especie":"","referencia":""}]})"},
      {"no notifications",
       {SyncEvent::UnreadNotifications{}},
       R"({"type":"unreadNotifications","notifications":[]})"},
      {"case started",
       {SyncEvent::CaseStarted{"c1", " 1/21.0T8 "}},
       R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":" 1/21.0T8 "})"},
      {"case skipped",
       {SyncEvent::CaseSkipped{"c1", "process not found in CITIUS Processos search"}},
       R"({"type":"caseSkipped","caseId":"c1","reason":"process not found in CITIUS Processos search"})"},
      {"full header",
       {SyncEvent::CaseHeader{"c1", "Lisboa", "J1", "Ação", "1234.56", "2021-03-05T00:00:00.000Z"}},
       R"({"type":"caseHeader","caseId":"c1","court":"Lisboa","courtSection":"J1",)"
       R"("species":"Ação","actionValue":"1234.56","filedAt":"2021-03-05T00:00:00.000Z"})"},
      {"header without filing date or section",
       {SyncEvent::CaseHeader{"c1", "Lisboa", std::nullopt, "Ação", "1", std::nullopt}},
       R"({"type":"caseHeader","caseId":"c1","court":"Lisboa","species":"Ação","actionValue":"1"})"},
      {"full party",
       {SyncEvent::Party{"c1",
                         "Autor",
                         "Ana Silva",
                         "123456789",
                         "P1",
                         "P0",
                         {{"email", "ana@x.pt", std::nullopt}, {"other", "x", "home"}},
                         "ana@x.pt"}},
       R"({"type":"party","caseId":"c1","role":"Autor","name":"Ana Silva","taxId":"123456789",)"
       R"("citiusIntervenienteId":"P1","parentCitiusIntervenienteId":"P0","contacts":[)"
       R"({"type":"email","value":"ana@x.pt"},{"type":"other","value":"x","label":"home"}],)"
       R"("email":"ana@x.pt"})"},
      {"bare party",
       {SyncEvent::Party{"c1", "", "Réu", std::nullopt, "P2", std::nullopt, {}, std::nullopt}},
       R"({"type":"party","caseId":"c1","role":"","name":"Réu","citiusIntervenienteId":"P2",)"
       R"("contacts":[]})"},
      {"full movement",
       {SyncEvent::Movement{"c1", "1005", "2024-03-15T00:00:00.000Z", "Despacho", "Autor",
                            "Mandatário", "Ana", true, false}},
       R"({"type":"movement","caseId":"c1","reference":"1005",)"
       R"("occurredAt":"2024-03-15T00:00:00.000Z","name":"Despacho","destination":"Autor",)"
       R"("quality":"Mandatário","partyName":"Ana","isUnread":true,"willFetchAttachments":false})"},
      {"bare movement",
       {SyncEvent::Movement{"c1", "1005", std::nullopt, "", std::nullopt, std::nullopt,
                            std::nullopt, false, true}},
       R"({"type":"movement","caseId":"c1","reference":"1005","name":"","isUnread":false,)"
       R"("willFetchAttachments":true})"},
      {"attachment",
       {SyncEvent::Attachment{"c1", "1005", 2, "Requerimento — Doc 2",
                              "/tmp/citius/citius-1005-2-aB3dE9.pdf"}},
       R"({"type":"attachment","caseId":"c1","reference":"1005","ordinal":2,)"
       R"("name":"Requerimento — Doc 2","path":"/tmp/citius/citius-1005-2-aB3dE9.pdf"})"},
      {"attachment path with invalid UTF-8",
       {SyncEvent::Attachment{"c1", "1", 0, "D",
                              std::filesystem::path("/tmp/a\xff"
                                                    "b.pdf")}},
       R"({"type":"attachment","caseId":"c1","reference":"1","ordinal":0,"name":"D",)"
       "\"path\":\"/tmp/a\xef\xbf\xbd"
       "b.pdf\"}"},
      {"texts from a damaged page: NUL escaped, invalid UTF-8 replaced, never a throw",
       {SyncEvent::UnreadNotifications{
           {NotificationRow{"", "", std::string("A\xe7\xe3o\0", 5), "", "", "", "", "1"}}}},
       R"({"type":"unreadNotifications","notifications":[{"origem":"","dataElaboracao":"",)"
       "\"acto\":\"A\uFFFD\uFFFDo\\u0000\","
       R"("tribunal":"","unOrg":"","processo":"","especie":"","referencia":"1"}]})"},
      {"party contact with invalid UTF-8",
       {SyncEvent::Party{"c1",
                         "Autor",
                         "R\xe9u",
                         std::nullopt,
                         "P1",
                         std::nullopt,
                         {{"other", "x\xff", std::nullopt}},
                         std::nullopt}},
       "{\"type\":\"party\",\"caseId\":\"c1\",\"role\":\"Autor\",\"name\":\"R\uFFFDu\","
       "\"citiusIntervenienteId\":\"P1\",\"contacts\":[{\"type\":\"other\",\"value\":\"x\uFFFD\"}]"
       "}"},
      {"run warning",
       {SyncEvent::Warning{std::nullopt, "failed to fetch unread notifications: x"}},
       R"({"type":"warning","message":"failed to fetch unread notifications: x"})"},
      {"case warning",
       {SyncEvent::Warning{"c1", "failed to fetch parties: y"}},
       R"({"type":"warning","caseId":"c1","message":"failed to fetch parties: y"})"},
      {"run error",
       {SyncEvent::Error{std::nullopt, "CITIUS credentials are not configured"}},
       R"({"type":"error","message":"CITIUS credentials are not configured"})"},
      {"case error with quotes",
       {SyncEvent::Error{"c1", "bad \"page\"\n"}},
       R"({"type":"error","caseId":"c1","message":"bad \"page\"\n"})"},
      {"case finished",
       {SyncEvent::CaseFinished{"c1"}},
       R"({"type":"caseFinished","caseId":"c1"})"},
      {"done with zeros",
       {SyncEvent::Done{}},
       R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"},
      {"done with the largest counters",
       {SyncEvent::Done{4294967295u, 7, 3}},
       R"({"type":"done","casesProcessed":4294967295,"movementsEmitted":7,"attachmentsEmitted":3})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(citius::to_json_text(row.event), row.json);
  }
}

TEST(SyncEmit, DeliversOneTextUnderTheStreamNameAndIgnoresRefusals) {
  testing_support::CollectingSink sink;
  citius::sync::emit(sink, SyncEvent{SyncEvent::CaseFinished{"c1"}});
  sink.refuse_deliveries(true);
  citius::sync::emit(sink, SyncEvent{SyncEvent::Done{1, 0, 0}});  // must simply return
  const auto deliveries = sink.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].event, "citius-sync");
  EXPECT_EQ(deliveries[0].json, R"({"type":"caseFinished","caseId":"c1"})");
  EXPECT_EQ(deliveries[1].event, "citius-sync");
}

TEST(UnreadIndex, BuildsEntriesInFirstSeenOrder) {
  const auto index = citius::index_unread({
      notification(" 1/21.0T8LSB\u00a0", "10"),
      notification("2/22.0T8PRT", ""),    // no reference: left out
      notification(" \u3000", "11"),      // blank number: left out
      notification("1/21.0T8LSB", "12"),  // same key once trimmed
      notification("1/21.0t8lsb", "13"),  // other letter case: its own entry
      notification("1/21.0T8LSB", "10"),  // same reference again
      notification("1/21.0T8LSB", " 14 "),
  });
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0].key, "1/21.0T8LSB");
  EXPECT_EQ(index.entries[0].references, (std::set<std::string>{"10", "12", " 14 "}));
  EXPECT_EQ(index.entries[1].key, "1/21.0t8lsb");
  EXPECT_EQ(index.entries[1].references, (std::set<std::string>{"13"}));
  EXPECT_TRUE(citius::index_unread({}).entries.empty());
}

TEST(UnreadIndex, MatchesCaseNumbersWithAndWithoutSuffixes) {
  const auto index = citius::index_unread({
      notification("100/20.0T8LSB", "1"),
      notification("100/20.0t8lsb", "2"),
      notification("200/20.0T8LSB-A", "3"),
      notification("300/20.0T8LSB", "4"),
      notification(" 400/20.0T8LSB  -B", "5"),
      notification("500/20.0T8LSB-A", "6"),
  });
  struct Row {
    const char* name;
    const char* number;
    std::set<std::string> refs;
  };
  const Row rows[] = {
      {"exact, either letter case", "100/20.0T8LSB", {"1", "2"}},
      {"trimmed number", "  100/20.0t8LSB \u00a0", {"1", "2"}},
      {"key with suffix matches the bare number", "200/20.0T8LSB", {"3"}},
      {"key with suffix matches itself", "200/20.0T8LSB-A", {"3"}},
      {"number with suffix matches the bare key", "300/20.0T8LSB-Z", {"4"}},
      {"white space before the hyphen is ignored", "400/20.0T8LSB", {"5"}},
      {"different suffixes do not match", "500/20.0T8LSB-B", {}},
      {"unknown case", "999/20.0T8LSB", {}},
      {"blank number", "  ", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(citius::unread_refs_for_case(index, row.number), row.refs);
  }
  EXPECT_TRUE(citius::unread_refs_for_case(citius::UnreadIndex{}, "100/20.0T8LSB").empty());
}

TEST(AttachmentsDir, CreatesReusesAndReportsABlockedFolder) {
  testing_support::TempDir temp;
  testing_support::CollectingSink sink;

  const citius::commands::AppContext fresh{sink, temp.path() / "cache" / "tech.tolvane.dossarim"};
  const mode_t previous_umask = ::umask(022);
  auto made = citius::citius_attachments_dir(fresh);
  ::umask(previous_umask);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, fresh.app_cache_dir / "citius");
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // Made like any folder of the user's (0777 less the umask), parents included.
  for (const auto& folder : {*made, fresh.app_cache_dir}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions(),
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec)
        << folder;
  }
  std::ofstream(*made / "kept.pdf") << "x";
  auto again = citius::citius_attachments_dir(fresh);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::filesystem::exists(*again / "kept.pdf"));

  const citius::commands::AppContext blocked{sink, temp.path() / "blocked"};
  std::filesystem::create_directories(blocked.app_cache_dir);
  std::ofstream(blocked.app_cache_dir / "citius") << "a plain file";
  auto refused = citius::citius_attachments_dir(blocked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, citius::CitiusErrorCode::UnexpectedResponse);
  EXPECT_TRUE(refused.error().message.starts_with("failed to create citius attachments dir: "))
      << refused.error().message;

  const citius::commands::AppContext unknown{sink, {}};
  auto unresolved = citius::citius_attachments_dir(unknown);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().message.starts_with("failed to resolve app cache dir: "));
  EXPECT_TRUE(sink.deliveries().empty());
}

}  // namespace
