/*
 * Tests how a case's parties are read from the portal. parse_intervenientes_tree turns the
 * ul#interv tree into TreeParty entries with parent ids, and parse_party_detail reads a tax
 * number, contacts and an e-mail from a detail page. fetch_parties, fetch_party_detail and
 * fetch_mandatario_emails combine these through a CitiusClient talking to a FakePortal. The fetch
 * tests serve the tree from a fixture and detail pages by id, then check the parsed result and the
 * exact requests in order. A failed tree, a sign-in page or an error page ends a fetch with a
 * CitiusError, while a failed detail request only leaves one party without details.
 */
#include "citius/parties.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_portal.hpp"
#include "support/fixtures.hpp"

namespace {

using citius::CitiusErrorCode;
using citius::Party;
using citius::PartyContact;
using citius::PartyDetail;
using citius::TreeParty;
using std::nullopt;
using testing_support::FakePortal;
using testing_support::RecordedRequest;
using testing_support::Reply;

// The paths are held as std::string so they can be joined with "+" into expected targets and
// messages.
const std::string kTreePath{citius::kPartiesTreePath};
const std::string kDetailPath{citius::kPartyDetailPath};

// The label stays nullopt, which makes to_json leave the "label" key out, as PartyContactJson
// checks.
PartyContact contact(std::string type, std::string value) {
  return PartyContact{std::move(type), std::move(value), nullopt};
}

// The items go inside a ul with id "interv". EmptyWithoutTheTree shows that an ol with that id
// yields nothing.
std::string tree_page(const std::string& items) {
  return "<html><body><table><tr><td><ul id=\"interv\">" + items +
         "</ul></td></tr></table></body></html>";
}

// The rows sit in the table of class "dados". `after` goes outside the table, for mailto links or
// NIF text that are not contact rows.
std::string detail_page(const std::string& rows, const std::string& after = "") {
  return "<html><body><table class=\"dados\">" + rows + "</table>" + after + "</body></html>";
}

// The icon's src in the first cell decides the contact type in most cases, and the value goes in
// the second cell.
std::string icon_row(const std::string& icon, const std::string& value) {
  return "<tr><td><img src=\"" + icon + "\" alt=\"\" /></td><td>" + value + "</td></tr>";
}

// This throws rather than using ASSERT because it returns a value: gtest's ASSERT macros only work
// in functions returning void, and gtest reports an uncaught exception as a test failure.
std::unique_ptr<citius::CitiusClient> client_for(const FakePortal& portal) {
  auto client = citius::CitiusClient::create(portal.client_settings());
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// ---- The parties tree ----------------------------------------------------------------

TEST(ParseIntervenientesTree, ReadsTheFixtureTreeWithParents) {
  const auto parties =
      citius::parse_intervenientes_tree(testing_support::read_fixture("parties/i.html"));
  // Parties come out in document order. A party's parent is the id of the party whose dependants
  // list holds it, and nullopt at the top level. The id "60/1" keeps its slash, and 702 has an
  // empty role.
  EXPECT_EQ(parties,
            (std::vector<TreeParty>{
                {"501", "Autor", "Maria da Conceição Silva", nullopt},
                {"502", "Mandatário do Autor", "Dr. João Pereira", "501"},
                // A nested list that is not a dependants list passes on the inherited parent.
                {"505", "Testemunha", "Luísa Matos", "501"},
                {"60/1", "Réu", "Construções Alves, Lda.", nullopt},
                {"602", "Réu", "Manuel Alves", nullopt},
                // The dependants list follows two parties of its item: the second is the parent.
                {"603", "Mandatária do Réu", "Dra. Ana Costa", "602"},
                {"604", "Mandatário do Réu", "Dr. Rui Costa", "602"},
                // A dependants list before any party of its item gives no parent.
                {"701", "Perito", "Carlos Dias", nullopt},
                {"702", "", "Ministério Público", nullopt},
                {"703", "Testemunha", "Rita Sá", nullopt},
            }));
}

// Runs `work` on a thread whose stack is only `stack_bytes` long.
void run_on_small_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the C function pointer pthread_create needs. It receives
  // the address of `work`, which stays alive because the join below happens before this function
  // returns.
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
      },
      &work);
  // The attributes are no longer needed once the thread is created. Destroying them before the
  // ASSERT frees them even when creation failed.
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  // If creation failed, the ASSERT above has already returned, so join is never called on a thread
  // that does not exist.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// kDepth spends the nesting limit on one li and one ul per party, after the three outer elements.
// A limit of 103, for instance, would give (103 - 3) / 2 = 50 parties.
TEST(WalkIntervList, DeeplyNestedDependantsNeedNoDeepStack) {
  // Each party's dependants list holds the next party: a chain of lists as deep as a page may
  // nest (each level is an "li" and a "ul"; "html", "body" and "ul#interv" come first), walked
  // on a stack far too small to hold a frame per level.
  constexpr int kDepth = static_cast<int>(citius::html::kMaxNestingDepth - 3) / 2;
  // No closing tags are written. The test relies on each opened li and ul nesting inside the one
  // before, which builds the chain.
  std::string page = "<ul id=\"interv\">";
  for (int i = 0; i < kDepth; ++i) {
    page += "<li><span class=\"interv\" id=\"" + std::to_string(i) + "\">Autor: A</span>";
    page += "<ul id=\"dependentes\">";
  }
  const auto document = citius::html::Document::parse(page);
  const auto tree = document.select_first("ul#interv");
  ASSERT_TRUE(tree.has_value());

  std::vector<TreeParty> parties;
  // 32 KiB of stack: the test expects walk_interv_list to finish there, which it could not do with
  // one frame per nesting level.
  run_on_small_stack(32 * 1024, [&] { citius::walk_interv_list(*tree, nullopt, parties); });

  // Every level gives one party. The first has no parent, and the last has the one before it as
  // parent, which proves the chain was followed to its end.
  ASSERT_EQ(parties.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(parties.front(), (TreeParty{"0", "Autor", "A", nullopt}));
  EXPECT_EQ(parties.back(),
            (TreeParty{std::to_string(kDepth - 1), "Autor", "A", std::to_string(kDepth - 2)}));
}

TEST(ParseIntervenientesTree, EmptyWithoutTheTree) {
  // An empty page, the sign-in page, and an ol carrying the tree's id all give no parties.
  EXPECT_TRUE(citius::parse_intervenientes_tree("").empty());
  EXPECT_TRUE(citius::parse_intervenientes_tree(testing_support::login_page_html()).empty());
  EXPECT_TRUE(citius::parse_intervenientes_tree(
                  "<ol id=\"interv\"><li><span class=\"interv\" id=\"1\">A: B</span></li></ol>")
                  .empty());
}

TEST(ParseIntervSpan, RoleAndNameFromBoldPartOrColon) {
  struct Case {
    const char* name;
    std::string span;  // the markup of one tree entry
    std::optional<TreeParty> party;
  };
  // The role comes from the first b or strong part, with its colons and blanks stripped; otherwise
  // the text is split at the first colon. With no colon, the role is empty and the whole text is
  // the name. A lone colon or blank text gives no party. A missing or blank id drops the entry,
  // %20 and %2F are decoded, and "+" stays as it is. The "interv" class is found among other
  // tokens, but only in lower case.
  const std::vector<Case> cases = {
      {"bold role with colon", R"(<span class="interv" id="1"><b>Role:</b> First Last</span>)",
       TreeParty{"1", "Role", "First Last", nullopt}},
      {"strong role, colon after it",
       R"(<span class="interv" id="1"><strong>Autor</strong> :  First&nbsp;Last</span>)",
       TreeParty{"1", "Autor", "First Last", nullopt}},
      {"role with colons and blanks", R"(<span class="interv" id="1"><b> Réu :: </b>Nome</span>)",
       TreeParty{"1", "Réu", "Nome", nullopt}},
      {"colon, no bold part", R"(<span class="interv" id="1">Role:   First Last</span>)",
       TreeParty{"1", "Role", "First Last", nullopt}},
      {"no colon", R"(<span class="interv" id="1"> First Last </span>)",
       TreeParty{"1", "", "First Last", nullopt}},
      {"bold part alone", R"(<span class="interv" id="1"><b>Role:</b></span>)",
       TreeParty{"1", "Role", "", nullopt}},
      {"single colon", R"(<span class="interv" id="1">:</span>)", nullopt},
      {"blank text", R"(<span class="interv" id="1"> &nbsp; </span>)", nullopt},
      {"line break inside the bold part",
       "<span class=\"interv\" id=\"1\"><b>Mandatário\ndo Autor</b> Nome</span>",
       TreeParty{"1", "Mandatário\ndo Autor", "Mandatário do Autor Nome", nullopt}},
      {"empty bold part falls back to the colon",
       R"(<span class="interv" id="1"><b> : </b>Réu: Ana</span>)",
       TreeParty{"1", "", "Réu: Ana", nullopt}},
      {"only the first bold part counts",
       R"(<span class="interv" id="1"><b>Autor</b> Ana <b>Sá</b></span>)",
       TreeParty{"1", "Autor", "Ana Sá", nullopt}},
      {"no id", R"(<span class="interv">Autor: Ana</span>)", nullopt},
      {"blank id", R"(<span class="interv" id=" &nbsp; ">Autor: Ana</span>)", nullopt},
      {"encoded blank id", R"(<span class="interv" id=" %20 ">Autor: Ana</span>)",
       TreeParty{" ", "Autor", "Ana", nullopt}},
      {"encoded slash", R"(<span class="interv" id="%2F">Autor: Ana</span>)",
       TreeParty{"/", "Autor", "Ana", nullopt}},
      {"plus sign", R"(<span class="interv" id="a+b">Autor: Ana</span>)",
       TreeParty{"a+b", "Autor", "Ana", nullopt}},
      {"class token among others", R"(<span class=" node	interv " id="1">Autor: Ana</span>)",
       TreeParty{"1", "Autor", "Ana", nullopt}},
      {"class letter case", R"(<span class="Interv" id="1">Autor: Ana</span>)", nullopt},
  };
  for (const Case& c : cases) {
    // Each span is wrapped in its own li inside a fresh tree page, so every case yields at most
    // one party.
    const auto parties = citius::parse_intervenientes_tree(tree_page("<li>" + c.span + "</li>"));
    if (c.party) {
      ASSERT_EQ(parties.size(), 1u) << c.name;
      EXPECT_EQ(parties[0], *c.party) << c.name;
    } else {
      EXPECT_TRUE(parties.empty()) << c.name;
    }
  }
}

TEST(IsMandatarioRole, FoldsOnlyTheAccentedA) {
  struct Case {
    const char* role;
    bool lawyer;
  };
  // Leading spaces and no-break spaces are skipped, and letter case is ignored. á, à and Ã all
  // count as a plain a, and a trailing "s" still matches. "Mandatária", a role that does not start
  // with the word, a decomposed accent and the bare "Mandat" do not match.
  const std::vector<Case> cases = {
      {" \u00a0Mandatário do Réu", true},
      {"MANDATÁRIO", true},
      {"mandatarios", true},
      {"Mandatàrio", true},
      {"MANDATÃRIO", true},
      {"Mandatária", false},
      {"Autor", false},
      {"Réu - Mandatário", false},
      {"Mandata\u0301rio", false},  // decomposed accent
      {"Mandat", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::is_mandatario_role(c.role), c.lawyer) << c.role;
  }
}

TEST(LooksLikeLandline, NineDigitsStartingWithTwo) {
  struct Case {
    const char* value;
    bool landline;
  };
  // Only the digits count: there must be at least nine and the first must be 2. "+351 ..." starts
  // with 3, "21 234 567" has eight digits, and the 13 digits of "2123456789012" pass.
  const std::vector<Case> cases = {
      {"21 234 5678", true},
      {"+351 21 234 5678", false},
      {"(21) 234-5678", true},
      {"912 345 678", false},
      {"21 234 567", false},
      {"2123456789012", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::looks_like_landline(c.value), c.landline) << c.value;
  }
}

// ---- The detail page -----------------------------------------------------------------

TEST(ParsePartyDetail, ReadsTheFixturePage) {
  const PartyDetail detail =
      citius::parse_party_detail(testing_support::read_fixture("parties/id_mandatario.html"));
  // The tax id keeps only its digits, with no spaces.
  EXPECT_EQ(detail.tax_id, "501234567");
  // Contacts keep the page's row order, each with the type its row gives.
  EXPECT_EQ(detail.contacts, (std::vector<PartyContact>{
                                 contact("email", "joao.pereira@advogados.pt"),
                                 contact("address", "Rua Augusta, 100 - 2.º1100-053 Lisboa"),
                                 contact("landline", "21 234 5678"),
                                 contact("mobile", "912 345 678"),
                                 contact("other", "21 234 5679"),
                                 contact("website", "www.pereira-advogados.pt"),
                                 contact("email", "geral@pereira-advogados.pt"),
                             }));
  EXPECT_EQ(detail.email, "geral@pereira-advogados.pt");  // the last e-mail row
}

TEST(ParsePartyDetail, ClassifiesContactRows) {
  struct Case {
    const char* icon;
    const char* value;
    std::optional<PartyContact> contact;
  };
  const std::vector<Case> cases = {
      {"IMG/Email_Icon", "sem endereço", contact("email", "sem endereço")},
      {"img/x.gif", "ana@exemplo.pt", contact("email", "ana@exemplo.pt")},
      {"../Images/MORADA.GIF", "Rua do Ouro, 1", contact("address", "Rua do Ouro, 1")},
      {"court.png", "Palácio da Justiça", contact("address", "Palácio da Justiça")},
      {"home.png", "Largo 1", contact("address", "Largo 1")},
      {"phone.png", "21 234 5678", contact("mobile", "21 234 5678")},
      {"Telemovel.gif", "912 345 678", contact("mobile", "912 345 678")},
      {"mobile.png", "x", contact("mobile", "x")},
      {"www.gif", "exemplo.pt", contact("website", "exemplo.pt")},
      {"globo.gif", "https://exemplo.pt", contact("website", "https://exemplo.pt")},
      {"globo.gif", "www.exemplo.pt", contact("other", "www.exemplo.pt")},
      {"Fax.gif", "21 234 5678", contact("other", "21 234 5678")},
      {"icon.gif", "21 234 5678", contact("landline", "21 234 5678")},
      {"icon.gif", "912 345 678", contact("other", "912 345 678")},
      {"icon.gif", " Rua\n  Nova\u00a0 7 ", contact("other", "Rua Nova 7")},
      {"icon.gif", "&nbsp;", nullopt},
      {"", "ana@exemplo.pt", nullopt},
  };
  for (const Case& c : cases) {
    const PartyDetail detail = citius::parse_party_detail(detail_page(icon_row(c.icon, c.value)));
    if (c.contact) {
      EXPECT_EQ(detail.contacts, std::vector<PartyContact>{*c.contact}) << c.icon << " " << c.value;
    } else {
      EXPECT_TRUE(detail.contacts.empty()) << c.icon << " " << c.value;
    }
  }
}

TEST(ParsePartyDetail, SkipsRowsWithoutIconOrSecondCell) {
  // These rows have one cell, a text-only first cell, an img without src, and an img with an empty
  // src. Each one is skipped.
  const PartyDetail detail = citius::parse_party_detail(
      detail_page("<tr><td><img src=\"Email_Icon.png\" /> ana@exemplo.pt</td></tr>"
                  "<tr><td>E-mail</td><td>ana@exemplo.pt</td></tr>"
                  "<tr><td><img alt=\"sem src\" /></td><td>ana@exemplo.pt</td></tr>"
                  "<tr><td><img src=\"\" /></td><td>ana@exemplo.pt</td></tr>"));
  EXPECT_TRUE(detail.contacts.empty());
  // Those rows are skipped, but the page has no mailto link either: no e-mail.
  EXPECT_EQ(detail.email, nullopt);
}

TEST(ParsePartyDetail, ValueFromTheLinkOfAnEmptyCell) {
  struct Case {
    const char* cell;
    std::optional<std::string> value;
  };
  // Only when the cell has no text is the value taken from a lower-case "mailto:" href, trimmed.
  // "MAILTO:" and http links give nothing, while inner spaces in text are collapsed ("Ver
  // morada").
  const std::vector<Case> cases = {
      {R"(<a href="mailto:  ana@exemplo.pt  "></a>)", "ana@exemplo.pt"},
      {R"(<a href="mailto:ana@exemplo.pt"> </a>)", "ana@exemplo.pt"},
      {R"(<a href="MAILTO:ana@exemplo.pt"></a>)", nullopt},
      {R"(<a href="http://exemplo.pt"></a>)", nullopt},
      {R"(<a name="x">texto</a>)", "texto"},  // the cell's own text comes first
      {R"(<a href="mailto:ana@exemplo.pt">Ana Sá</a>)", "Ana Sá"},
      {R"(<a href="#">  Ver  morada </a>)", "Ver morada"},
  };
  for (const Case& c : cases) {
    const PartyDetail detail = citius::parse_party_detail(detail_page(icon_row("Web.gif", c.cell)));
    if (c.value) {
      ASSERT_FALSE(detail.contacts.empty()) << c.cell;  // a mailto link also adds its e-mail
      EXPECT_EQ(detail.contacts[0].value, *c.value) << c.cell;
    } else {
      EXPECT_TRUE(detail.contacts.empty()) << c.cell;
    }
  }
}

TEST(ParsePartyDetail, EmailFallsBackToTheFirstMailtoLink) {
  const PartyDetail from_link = citius::parse_party_detail(
      detail_page(icon_row("Morada.gif", "Rua 1"),
                  "<p><a href=\"mailto:\"> </a><a href=\"mailto: ana@exemplo.pt \"></a>"
                  "<a href=\"mailto:outra@exemplo.pt\">Outra  Pessoa</a></p>"));
  // The empty mailto link is passed over, so the second link's trimmed address is used. Only that
  // first usable link is added as an e-mail contact, after the rows, so "outra" never appears.
  EXPECT_EQ(from_link.email, "ana@exemplo.pt");
  EXPECT_EQ(from_link.contacts, (std::vector<PartyContact>{contact("address", "Rua 1"),
                                                           contact("email", "ana@exemplo.pt")}));

  const PartyDetail text_first = citius::parse_party_detail(
      detail_page("", "<a href=\"mailto:x@exemplo.pt\"> Escritório  Central </a>"));
  EXPECT_EQ(text_first.email, "Escritório  Central");  // trimmed, not normalised

  const PartyDetail rows_win = citius::parse_party_detail(detail_page(
      icon_row("Email_Icon.png", "a@exemplo.pt"), "<a href=\"mailto:b@exemplo.pt\">b</a>"));
  // An e-mail row is preferred over the link, and the link then adds no contact of its own.
  EXPECT_EQ(rows_win.email, "a@exemplo.pt");
  EXPECT_EQ(rows_win.contacts.size(), 1u);

  // A page with no rows, links or NIF gives a PartyDetail with every field empty.
  EXPECT_EQ(citius::parse_party_detail(detail_page("")), PartyDetail{});
}

TEST(ParsePartyDetail, TaxNumberAfterTheFirstNif) {
  struct Case {
    const char* text;
    std::optional<std::string> tax_id;
  };
  // After the first "nif", found in any letter case, colons and blanks are skipped and the run of
  // digits is taken, so "123 456 789" gives "123". In "Processo Unificado" the first match is
  // inside "Unificado", followed by "icado": no tax id.
  const std::vector<Case> cases = {
      {"NIF: 123 456 789", "123"},
      {"NIF:\n123456789", "123456789"},
      {"<span>NIF</span>:&nbsp;<b>501234567</b>", "501234567"},
      {"nif :: 9", "9"},
      {"Processo Unificado. NIF: 123456789", nullopt},
      {"NIF: desconhecido", nullopt},
      {"NIPC: 501234567", nullopt},
  };
  for (const Case& c : cases) {
    const PartyDetail detail =
        citius::parse_party_detail("<html><body><p>" + std::string(c.text) + "</p></body></html>");
    EXPECT_EQ(detail.tax_id, c.tax_id) << c.text;
  }
}

TEST(PartyContactJson, LabelLeftOutWhenAbsent) {
  // With no label, the object has just "type" and "value". A label present is written last.
  EXPECT_EQ(citius::to_json(contact("email", "ana@exemplo.pt")).dump(),
            R"({"type":"email","value":"ana@exemplo.pt"})");
  EXPECT_EQ(citius::to_json(PartyContact{"other", "x", "Escritório"}).dump(),
            R"({"type":"other","value":"x","label":"Escritório"})");
}

// ---- Fetching ------------------------------------------------------------------------

// Detail pages by party id; a party missing here gets a page without data.
using DetailPages = std::map<std::string, Reply>;

// The id is returned as it appears in the target, still percent-encoded, which is why the detail
// map keys "60/1" as "60%2F1". A target without "?ID=" gives "", which matches no key.
std::string id_of(const RecordedRequest& request) {
  const std::size_t at = request.target.find("?ID=");
  return at == std::string::npos ? "" : request.target.substr(at + 4);
}

void serve_case(FakePortal& portal, const DetailPages& details) {
  portal.on("GET", kTreePath, Reply::html(testing_support::read_fixture("parties/i.html")));
  // The map is captured by copy, so the handler still has it after serve_case returns. A party
  // that is not in the map gets a page with no data, so it gets no details.
  portal.on("GET", kDetailPath, [details](const RecordedRequest& request) {
    const auto found = details.find(id_of(request));
    return found == details.end() ? Reply::html("<html><body>Sem dados</body></html>")
                                  : found->second;
  });
}

std::vector<std::string> targets_of(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : requests) targets.push_back(request.target);
  return targets;
}

TEST(FetchParties, OneTreeRequestThenOneDetailPerPartyInTreeOrder) {
  FakePortal portal;
  serve_case(portal,
             {
                 {"502", Reply::html(testing_support::read_fixture("parties/id_mandatario.html"))},
                 {"602", Reply::html("Erro", 500)},
                 {"60%2F1", Reply::html(detail_page(icon_row("Morada.gif", "Rua 1"),
                                                    "<p>NIF: 509999999</p>"))},
             });
  auto client = client_for(portal);

  const auto parties = citius::fetch_parties(*client, "8812345", "1042|3");

  ASSERT_TRUE(parties.has_value()) << parties.error().debug();
  const std::string d = kDetailPath + "?ID=";
  // The tree is asked for with ID and UNO, with "|" encoded as %7C, and then each of the ten
  // parties is asked for once, in tree order. That makes eleven requests in all.
  EXPECT_EQ(targets_of(portal.requests()),
            (std::vector<std::string>{kTreePath + "?ID=8812345&UNO=1042%7C3", d + "501", d + "502",
                                      d + "505", d + "60%2F1", d + "602", d + "603", d + "604",
                                      d + "701", d + "702", d + "703"}));
  ASSERT_EQ(parties->size(), 10u);
  // Party fields in order: role, name, tax id, id, parent id, contacts, e-mail. 501 has no entry
  // in the map, so all of its detail fields stay empty.
  EXPECT_EQ((*parties)[0],
            (Party{"Autor", "Maria da Conceição Silva", nullopt, "501", nullopt, {}, nullopt}));
  EXPECT_EQ(
      (*parties)[1],
      (Party{"Mandatário do Autor", "Dr. João Pereira", "501234567", "502", "501",
             citius::parse_party_detail(testing_support::read_fixture("parties/id_mandatario.html"))
                 .contacts,
             "geral@pereira-advogados.pt"}));
  // 60/1's detail came from the "60%2F1" entry: one address row and the NIF written after the
  // table.
  EXPECT_EQ((*parties)[3], (Party{"Réu",
                                  "Construções Alves, Lda.",
                                  "509999999",
                                  "60/1",
                                  nullopt,
                                  {contact("address", "Rua 1")},
                                  nullopt}));
  // The failed detail request leaves that party without details; the next ones are read.
  EXPECT_EQ((*parties)[4], (Party{"Réu", "Manuel Alves", nullopt, "602", nullopt, {}, nullopt}));
  // 604, the Réu's second lawyer, keeps 602 as its parent even though 602's own detail request
  // failed.
  EXPECT_EQ((*parties)[6].parent_citius_interveniente_id, "602");
}

TEST(FetchParties, TreeFailureIsReturnedWithoutDetailRequests) {
  FakePortal portal;
  portal.on("GET", kTreePath, Reply::html("<h1>Erro</h1>", 503));
  portal.on("GET", kDetailPath, Reply::html(""));
  auto client = client_for(portal);

  const auto parties = citius::fetch_parties(*client, "12 34", "Juízo/3");
  ASSERT_FALSE(parties.has_value());
  // The message holds the file name, the HTTP status and the full address, with "12 34" sent as
  // 12%2034 and the unit percent-encoded as UTF-8.
  EXPECT_EQ(parties.error(),
            (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                 "i.aspx returned HTTP 503 at " + portal.origin() + kTreePath +
                                     "?ID=12%2034&UNO=Ju%C3%ADzo%2F3"}));
  // fetch_mandatario_emails starts from the same tree request, so it fails with the identical
  // error and sends no detail request.
  const auto emails = citius::fetch_mandatario_emails(*client, "12 34", "Juízo/3");
  ASSERT_FALSE(emails.has_value());
  EXPECT_EQ(emails.error(), parties.error());
  EXPECT_TRUE(portal.requests_to(kDetailPath).empty());
}

// The portal's sign-in page (an ended session) or its error page in place of a parties page
// holds no parties; read as one, the case would show none. It fails the step instead, also in
// place of one party's detail, while a detail request that fails or answers outside 2xx still
// only leaves that party without details.
TEST(FetchParties, SignInOrErrorPageInPlaceOfAPageFailsTheStep) {
  const std::string erro = "<html><head><title>CITIUS - Erro inesperado</title></head></html>";
  const std::string signed_out = " returned the sign-in page: the portal session has ended";
  struct Case {
    const char* name;
    std::optional<Reply> tree;    // absent: the fixture tree
    std::optional<Reply> lawyer;  // the detail page of party 502, the first lawyer
    CitiusErrorCode code;
    std::string message;          // "$ORIGIN" stands for the portal's origin
    // fetch_parties reads 501 and then fails at 502, making 2 requests. fetch_mandatario_emails
    // only asks for lawyers, of which 502 is the first, so it makes 1.
    std::size_t detail_requests;  // of fetch_parties; fetch_mandatario_emails reads one less
  };
  const Case cases[] = {
      {"sign-in page for the tree", Reply::html(testing_support::login_page_html()), std::nullopt,
       CitiusErrorCode::InvalidCredentials, "i.aspx" + signed_out, 0},
      {"tree redirected to the sign-in address", Reply::redirect(std::string(citius::kLoginPath)),
       std::nullopt, CitiusErrorCode::InvalidCredentials, "i.aspx" + signed_out, 0},
      {"error page for the tree", Reply::html(erro), std::nullopt,
       CitiusErrorCode::UnexpectedResponse,
       "i.aspx returned the portal's error page at $ORIGIN" + kTreePath + "?ID=1&UNO=2", 0},
      {"sign-in page for a detail", std::nullopt, Reply::html(testing_support::login_page_html()),
       CitiusErrorCode::InvalidCredentials, "id.aspx" + signed_out, 2},
      {"error page for a detail", std::nullopt, Reply::html(erro),
       CitiusErrorCode::UnexpectedResponse,
       "id.aspx returned the portal's error page at $ORIGIN" + kDetailPath + "?ID=502", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    // Every case serves an entry for 502: the case's lawyer reply, or an empty detail page when
    // the failure is meant to come from the tree.
    serve_case(portal, {{"502", c.lawyer.value_or(Reply::html(detail_page("")))}});
    if (c.tree) portal.on("GET", kTreePath, *c.tree);
    // The sign-in page is served at kLoginPath, so the redirect case ends on the sign-in page like
    // the plain case does.
    portal.on("GET", std::string(citius::kLoginPath),
              Reply::html(testing_support::login_page_html()));
    auto client = client_for(portal);
    std::string message = c.message;
    if (auto at = message.find("$ORIGIN"); at != std::string::npos) {
      message.replace(at, 7, portal.origin());
    }

    const auto parties = citius::fetch_parties(*client, "1", "2");
    ASSERT_FALSE(parties.has_value());
    EXPECT_EQ(parties.error(), (citius::CitiusError{c.code, message}));
    EXPECT_EQ(portal.requests_to(kDetailPath).size(), c.detail_requests);

    // The recorded requests are cleared so the count below covers only the e-mails call.
    portal.clear_requests();
    const auto emails = citius::fetch_mandatario_emails(*client, "1", "2");
    ASSERT_FALSE(emails.has_value());
    EXPECT_EQ(emails.error(), parties.error());
    EXPECT_EQ(portal.requests_to(kDetailPath).size(), c.detail_requests == 0 ? 0u : 1u);

    // When 502's own page is the failing one, fetching that single detail fails with the same
    // error as the whole fetch.
    if (c.lawyer) {
      const auto detail = citius::fetch_party_detail(*client, "502");
      ASSERT_FALSE(detail.has_value());
      EXPECT_EQ(detail.error(), parties.error());
    }
  }
}

TEST(FetchPartyDetail, StatusOutsideTwoHundredFails) {
  FakePortal portal;
  portal.on("GET", kDetailPath, Reply::html("<p>não encontrado</p>", 404));
  auto client = client_for(portal);

  const auto detail = citius::fetch_party_detail(*client, "7 8");
  ASSERT_FALSE(detail.has_value());
  // A 404 fails fetch_party_detail on its own, with the id "7 8" encoded as 7%208 in the address.
  EXPECT_EQ(detail.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                 "id.aspx returned HTTP 404 at " + portal.origin() +
                                                     kDetailPath + "?ID=7%208"}));
}

TEST(FetchMandatarioEmails, AsksOnlyForLawyersAndDropsCaseDuplicates) {
  FakePortal portal;
  serve_case(
      portal,
      {
          {"502", Reply::html(testing_support::read_fixture("parties/id_mandatario.html"))},
          {"603", Reply::html(detail_page(icon_row("Email_Icon.png", "ana@costa.pt")))},
          {"604", Reply::html(detail_page(icon_row("Email_Icon.png", "JOAO.PEREIRA@advogados.pt") +
                                          icon_row("x.gif", "rui.costa@advogados.pt") +
                                          icon_row("Email_Icon.png", " \u00a0")))},
      });
  auto client = client_for(portal);

  // Lawyers are chosen by role: 502 and 604 are "Mandatário", while 603 is "Mandatária", so it is
  // never asked for.
  const auto emails = citius::fetch_mandatario_emails(*client, "8812345", "1042|3");

  ASSERT_TRUE(emails.has_value()) << emails.error().debug();
  // 502 offers its e-mail (the last e-mail row) first, then its rows in order; 604's first
  // row repeats 502's first address in other letter case.
  EXPECT_EQ(*emails,
            (std::vector<std::string>{"geral@pereira-advogados.pt", "joao.pereira@advogados.pt",
                                      "rui.costa@advogados.pt"}));
  // Only 502 and 604 are requested, in tree order.
  EXPECT_EQ(targets_of(portal.requests_to(kDetailPath)),
            (std::vector<std::string>{kDetailPath + "?ID=502", kDetailPath + "?ID=604"}));
}

TEST(FetchMandatarioEmails, FailedLawyerDetailIsSkipped) {
  FakePortal portal;
  serve_case(
      portal,
      {
          {"502", Reply::html("Erro", 500)},
          {"604", Reply::html(detail_page("", "<a href=\"mailto:rui@costa.pt\">rui@costa.pt</a>"))},
      });
  auto client = client_for(portal);

  const auto emails = citius::fetch_mandatario_emails(*client, "8812345", "1042|3");
  ASSERT_TRUE(emails.has_value()) << emails.error().debug();
  // 502's 500 reply is skipped without failing the call. 604's page has no e-mail row, so its
  // e-mail comes from the mailto link after its table.
  EXPECT_EQ(*emails, std::vector<std::string>{"rui@costa.pt"});
}

}  // namespace
