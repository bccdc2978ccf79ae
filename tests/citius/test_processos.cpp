/*
 * Checks the process search and the process listing against a fake portal that serves fixture
 * pages and an in-memory tree service. Local helpers decode the URL-encoded bodies the client
 * posts into ordered pairs and reduce each request to a short step string. A test can then compare
 * the whole sequence of requests: the GET of the Processos page, the search POST, then one tree
 * request per court and per section. kTreeFragments maps those step strings to the branch markup
 * that serve_tree returns. Pure helpers for encoding, tree span parsing and label matching are
 * checked with tables before the tests that talk to the portal.
 */
#include "citius/processos.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_portal.hpp"
#include "support/fixtures.hpp"

namespace {

using citius::CitiusErrorCode;
using citius::FormPairs;
using citius::ProcessRef;
using citius::TreeSpan;
using testing_support::FakePortal;
using testing_support::RecordedRequest;
using testing_support::Reply;

// Copied into std::string so the paths can be joined with + into expected steps and messages.
const std::string kProcessos{citius::kProcessosPath};
const std::string kTree{citius::kTreeElementsPath};
// A minimal page recognised as the portal's error page by its title alone.
const std::string kErroPage =
    "<html><head><title>CITIUS - Erro inesperado</title></head><body></body></html>";

// -1 marks a character that is not a hex digit, so form_decode leaves that escape as written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XX becomes one byte; an escape lacking two hex digits is copied as is.
// For example, "a%2Fb+c" decodes to "a/b c".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The (name, value) pairs of a URL-encoded form body, in the order they were sent.
FormPairs pairs_of(std::string_view body) {
  // Each piece is split at its first '='. A piece without '=' gets an empty value, a trailing '&'
  // adds no empty pair, an empty body gives no pairs, and repeated names are kept in order.
  FormPairs pairs;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return pairs;
}

// "<absent>" tells a missing name apart from one sent with an empty value. When a name repeats,
// the first pair wins.
std::string value_of(const FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return "<absent>";
}

// A short description of one tree request: "court 1042" or "section 1042 1042|3".
std::string tree_step(const RecordedRequest& request) {
  // The section is added only for section requests, so the steps match the keys of kTreeFragments.
  // Section ids are compared decoded, e.g. "1042|3".
  const FormPairs pairs = pairs_of(request.body);
  std::string step = value_of(pairs, "type") + " " + value_of(pairs, "court");
  if (value_of(pairs, "type") == "section") step += " " + value_of(pairs, "section");
  return step;
}

// Tree requests are shown by their step and every other request by method and path, so one vector
// records the whole walk in order.
std::vector<std::string> steps_of(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> steps;
  for (const RecordedRequest& request : requests) {
    if (request.path == kTree) {
      steps.push_back(tree_step(request));
    } else {
      steps.push_back(request.method + " " + request.path);
    }
  }
  return steps;
}

// The tree below the courts of the fixture pages: two courts, three sections; process
// 8812345 is shown under two sections of the first court.
const std::map<std::string, std::string> kTreeFragments = {
    {"court 1042",
     R"(<ul><li><img src="../Images/plus.gif"/><span class="section" id="1042%7C3">Juízo Central Cível de Lisboa&nbsp;-&nbsp;Juiz 3</span></li>
        <li><img src="../Images/plus.gif"/><span class="section" id="1042%7C7">Juízo Local Cível de Lisboa - Juiz 7</span></li></ul>)"},
    {"section 1042 1042|3",
     R"(<ul><li><span class="process" id="8812345">1234/21.0T8LSB - Ação de Processo Comum</span></li>
        <li><span class="process" id="8812346">77/22.4T8LSB - Ação Especial</span></li></ul>)"},
    {"section 1042 1042|7",
     R"(<ul><li><span class="process" id="8812345">1234/21.0T8LSB - Ação de Processo Comum</span></li>
        <li><span class="process" id="9900001"> 5/23.0T8LSB-A - Apenso </span></li></ul>)"},
    {"court Porto Este",
     R"(<ul><li><span class="section" id="PE%2F1">Juízo de Comércio de Amarante</span></li></ul>)"},
    {"section Porto Este PE/1",
     R"(<ul><li><span class="process" id="7000001">321/20.7T8AMT - Insolvência de pessoa singular</span></li></ul>)"},
};

// Serves the tree service from kTreeFragments (an unknown branch is an empty fragment).
void serve_tree(FakePortal& portal) {
  // Any branch missing from the map, such as an unknown section, is answered with an empty body,
  // which the walk reads as a branch with no children.
  portal.on("POST", kTree, [](const RecordedRequest& request) {
    const auto found = kTreeFragments.find(tree_step(request));
    return Reply::html(found == kTreeFragments.end() ? "" : found->second);
  });
}

// The GET fixture supplies the page state that the search posts back, and the POST fixture is the
// search result that lists the courts.
void serve_processos(FakePortal& portal) {
  portal.on("GET", kProcessos,
            Reply::html(testing_support::read_fixture("processos/myhabilus.html")));
  portal.on("POST", kProcessos,
            Reply::html(testing_support::read_fixture("processos/pesquisa.html")));
  serve_tree(portal);
}

// Throws instead of asserting so it can return the client. The timeout can be shortened for the
// hanging-tree test.
std::unique_ptr<citius::CitiusClient> client_for(
    const FakePortal& portal, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto client = citius::CitiusClient::create(portal.client_settings(timeout));
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// ---- Pure helpers --------------------------------------------------------------------

TEST(PageUrlEncoding, KeepsOnlyAsciiLettersAndDigits) {
  // Only ASCII letters and digits pass through. Everything else becomes an upper-case %XX escape,
  // including "-._~" and each byte of a multi-byte character. For example, "12 34/5" becomes
  // "12%2034%2F5", and an empty value stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12 34/5", "12%2034%2F5"},       {"aZ09", "aZ09"},
      {"-._~", "%2D%2E%5F%7E"},         {"Juízo", "Ju%C3%ADzo"},
      {"a&b=c?d#", "a%26b%3Dc%3Fd%23"}, {"", ""},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(citius::encode_page_url_value(value), encoded) << value;
  }
}

TEST(ParseTreeSpans, TrimsThenDecodesIdsLeniently) {
  struct Case {
    const char* name;
    std::string id_attribute;  // "<none>" leaves the attribute out
    std::optional<std::string> id;
  };
  // The id is trimmed of blanks, the no-break space included, before percent-decoding, so an
  // encoded %20 survives as a space. Incomplete or non-hex escapes stay literal, '+' stays '+'
  // (unlike form_decode), and ill-formed UTF-8 becomes U+FFFD. A blank, empty or missing id drops
  // the span. The label is trimmed too.
  const std::vector<Case> cases = {
      {"trimmed before decoding", " 12%2034\u00a0", "12 34"},
      {"encoded blank kept", "%20", " "},
      {"lone percent sign", "%", "%"},
      {"short escape", "ab%2", "ab%2"},
      {"not hex", "%zz1", "%zz1"},
      {"plus stays plus", "a+b", "a+b"},
      {"either case of hex", "%2f%2F", "//"},
      {"utf-8 escapes", "Ju%C3%ADzo", "Juízo"},
      {"ill-formed utf-8", "x%C3", "x\uFFFD"},
      {"blank only", " \t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"no id attribute", "<none>", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string id_markup =
        c.id_attribute == "<none>" ? "" : " id=\"" + c.id_attribute + "\"";
    const auto spans = citius::parse_tree_spans(
        "<ul><li><span class=\"process\"" + id_markup + "> Processo </span></li></ul>", "process");
    if (c.id) {
      ASSERT_EQ(spans.size(), 1u) << c.name;
      EXPECT_EQ(spans[0], (TreeSpan{*c.id, "Processo"})) << c.name;
    } else {
      EXPECT_TRUE(spans.empty()) << c.name;
    }
  }
}

TEST(ParseTreeSpans, KeepsOnlyTheClassInDocumentOrderDuplicatesIncluded) {
  // Class matching is by token ("section extra" counts) at any depth, results are in document
  // order, and duplicate ids are kept. A label joins its descendants' text and trims &nbsp; at the
  // ends but keeps the inner double space. A class that is not a valid selector, such as "[",
  // gives an empty list rather than an error.
  const auto spans = citius::parse_tree_spans(
      R"(<span class="court" id="1">Lisboa</span>
         <div><table><tr><td><span class="section extra" id="2">Juízo  <b>Central</b>&nbsp;</span></td></tr></table></div>
         <span class="section" id="2">Juízo Central</span>
         <span class="process" id="3">Processo</span>)",
      "section");
  EXPECT_EQ(spans, (std::vector<TreeSpan>{{"2", "Juízo  Central"}, {"2", "Juízo Central"}}));
  EXPECT_TRUE(citius::parse_tree_spans("<span class=\"court\" id=\"1\">x</span>", "[").empty());
  EXPECT_TRUE(citius::parse_tree_spans("", "court").empty());
}

TEST(ProcessLabelMatches, WholeLabelOrThePartBeforeTheFirstHyphen) {
  struct Case {
    const char* label;
    const char* number;
    bool matches;
  };
  // The number is trimmed and compared, folding only A to Z, against the whole label or the
  // trimmed part before its first hyphen. For "123/20.0T8LSB-A - Apenso" that part is
  // "123/20.0T8LSB", so "123/20.0T8LSB" matches but "123/20.0T8LSB-A" does not. A label with no
  // hyphen must match whole.
  const std::vector<Case> cases = {
      {"1234/21.0T8LSB - Ação de Processo Comum", "1234/21.0T8LSB", true},
      {"1234/21.0T8LSB - Ação de Processo Comum", " 1234/21.0t8lsb ", true},
      {"1234/21.0T8LSB", "1234/21.0t8lsb", true},
      {"123/20.0T8LSB-A", "123/20.0T8LSB-A", true},
      {"123/20.0T8LSB-A", "123/20.0T8LSB", true},
      {"123/20.0T8LSB-A - Apenso", "123/20.0T8LSB-A", false},
      {"123/20.0T8LSB-A - Apenso", "123/20.0T8LSB", true},
      {"1234/21.0T8LSB - Ação", "1234/21.0T8LS", false},
      {"1234/21.0T8LSB Ação", "1234/21.0T8LSB", false},
      {"ÇA/1", "ça/1", false},  // only A to Z are folded
      {"", "", true},
      {"- Apenso", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::process_label_matches(c.label, c.number), c.matches)
        << c.label << " / " << c.number;
  }
}

TEST(CourtCaseNumberFromLabel, TakesThePartBeforeTheFirstSpacedHyphen) {
  // The label is trimmed before the spaced hyphen is looked for. So " - Y" becomes "- Y", which
  // has no " - " and is kept whole, and an unspaced hyphen stays part of the number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234/21.0T8LSB - Ação Comum", "1234/21.0T8LSB"},
      {"X - Y - Z", "X"},
      {" - Y", "- Y"},
      {" \u00a0\t", ""},
      {"123/20.0T8LSB-A - Apenso", "123/20.0T8LSB-A"},
      {"  555/19.2T8CBR  ", "555/19.2T8CBR"},
      {"555/19.2T8CBR-Apenso", "555/19.2T8CBR-Apenso"},
  };
  for (const auto& [label, number] : cases) {
    EXPECT_EQ(citius::court_case_number_from_label(label), number) << label;
  }
}

// ---- The search ----------------------------------------------------------------------

TEST(SearchByProcessNumber, PostsThePageFormAndStopsAtTheFirstMatch) {
  FakePortal portal;
  serve_processos(portal);
  auto client = client_for(portal);

  // The number is the first process under court 1042 and section 1042|3. The steps show that the
  // walk stops there: no second section and no second court.
  const auto found = citius::search_by_process_number(*client, "1234/21.0T8LSB");

  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(*found, (ProcessRef{"8812345", "1042|3", "1234/21.0T8LSB - Ação de Processo Comum"}));
  EXPECT_EQ(steps_of(portal.requests()),
            (std::vector<std::string>{"GET " + kProcessos, "POST " + kProcessos, "court 1042",
                                      "section 1042 1042|3"}));

  const auto posts = portal.requests_to(kProcessos);
  ASSERT_EQ(posts.size(), 2u);
  const std::string p = "ctl00$ctl00$Conteudo$cpHabilus$";
  // The state fields are copied from the page. The event validation value holds '+' and '&', so it
  // only survives this decoding if the client escaped it. txtFind carries the searched number, and
  // the cache inputs keep the page's own values.
  EXPECT_EQ(pairs_of(posts[1].body),
            (FormPairs{
                {"appPath", "/habilus"},
                {"__EVENTTARGET", ""},
                {"__EVENTARGUMENT", ""},
                {"__VIEWSTATE",
                 "/wEPDwUKLTM0NjQ1MzA1Ng9kFgJmD2QWAmYPZBYCAgMPZBYCAgEPZBYCAgcPEGRkFgFmZGQ="},
                {"__VIEWSTATEGENERATOR", "5C0A4F0B"},
                {"__EVENTVALIDATION", "/wEdAAkq+Xb1&8Q=="},
                {p + "chkPMCache", "True"},
                {p + "chkM", "on"},
                {p + "chkMCache", "False"},
                {p + "rdbOpt", "1"},
                {p + "rdbOptCache", "2"},
                {p + "txtFindCache", "999/19.1T8PRT"},
                {p + "txtFind", "1234/21.0T8LSB"},
                {p + "btnGet.x", "15"},
                {p + "btnGet.y", "19"},
                {p + "sh", ""},    // present with an empty value: sent empty
                {p + "IDN", "0"},  // present without a value: the default
                {p + "UnO", "0"},  // missing: the default
            }));

  const auto tree = portal.requests_to(kTree);
  ASSERT_EQ(tree.size(), 2u);
  // Each tree request sends its fields in this order. chkM is True for a search; the listing sends
  // it False.
  EXPECT_EQ(pairs_of(tree[0].body), (FormPairs{{"type", "court"},
                                               {"court", "1042"},
                                               {"text", "1234/21.0T8LSB"},
                                               {"chkPM", "False"},
                                               {"chkM", "True"},
                                               {"searchOption", "1"}}));
  EXPECT_EQ(pairs_of(tree[1].body), (FormPairs{{"type", "section"},
                                               {"court", "1042"},
                                               {"section", "1042|3"},
                                               {"text", "1234/21.0T8LSB"},
                                               {"chkPM", "False"},
                                               {"chkM", "True"},
                                               {"searchOption", "1"}}));
}

// The page has only __VIEWSTATE, so each cache input takes its default. The search result lists no
// courts, so the search ends with success and sends no tree request.
TEST(SearchByProcessNumber, DefaultsWhenThePageLacksTheCacheInputs) {
  FakePortal portal;
  serve_tree(portal);
  portal.on("GET", kProcessos,
            Reply::html(R"(<form><input type="hidden" name="__VIEWSTATE" value="VS" /></form>)"));
  portal.on("POST", kProcessos, Reply::html("<p>Sem resultados</p>"));
  auto client = client_for(portal);

  ASSERT_TRUE(citius::search_by_process_number(*client, "1/20.0T8LSB").has_value());
  const FormPairs sent = pairs_of(portal.requests_to(kProcessos).at(1).body);
  const std::string p = "ctl00$ctl00$Conteudo$cpHabilus$";
  EXPECT_EQ(value_of(sent, "__VIEWSTATEGENERATOR"), "");
  EXPECT_EQ(value_of(sent, "__EVENTVALIDATION"), "");
  EXPECT_EQ(value_of(sent, p + "chkPMCache"), "False");
  EXPECT_EQ(value_of(sent, p + "chkMCache"), "False");
  EXPECT_EQ(value_of(sent, p + "rdbOptCache"), "1");
  EXPECT_EQ(value_of(sent, p + "txtFindCache"), "");
  EXPECT_EQ(value_of(sent, p + "sh"), "0");
  EXPECT_EQ(value_of(sent, p + "IDN"), "0");
  EXPECT_EQ(value_of(sent, p + "UnO"), "0");
}

TEST(SearchByProcessNumber, WalksCourtsAndSectionsInOrderWithTheNumberUntrimmed) {
  FakePortal portal;
  serve_processos(portal);
  auto client = client_for(portal);

  // The number is sent exactly as given, with its blanks and lower case, while matching trims and
  // folds it. Every section of the first court is walked before the second court, whose name
  // contains a space and whose section id PE%2F1 decodes to PE/1.
  const auto found = citius::search_by_process_number(*client, " 321/20.7t8amt ");

  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(*found,
            (ProcessRef{"7000001", "PE/1", "321/20.7T8AMT - Insolvência de pessoa singular"}));
  EXPECT_EQ(steps_of(portal.requests()),
            (std::vector<std::string>{"GET " + kProcessos, "POST " + kProcessos, "court 1042",
                                      "section 1042 1042|3", "section 1042 1042|7",
                                      "court Porto Este", "section Porto Este PE/1"}));
  EXPECT_EQ(value_of(pairs_of(portal.requests_to(kProcessos)[1].body),
                     "ctl00$ctl00$Conteudo$cpHabilus$txtFind"),
            " 321/20.7t8amt ");
  for (const RecordedRequest& request : portal.requests_to(kTree)) {
    EXPECT_EQ(value_of(pairs_of(request.body), "text"), " 321/20.7t8amt ");
  }
}

TEST(SearchByProcessNumber, MatchesTheLabelBeforeItsHyphen) {
  FakePortal portal;
  serve_processos(portal);
  auto client = client_for(portal);

  // The number matches only the part of "5/23.0T8LSB-A - Apenso" before its first hyphen. The
  // label comes back trimmed, and three tree requests reach the second section of the first court.
  const auto found = citius::search_by_process_number(*client, "5/23.0T8LSB");

  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(*found, (ProcessRef{"9900001", "1042|7", "5/23.0T8LSB-A - Apenso"}));
  EXPECT_EQ(portal.requests_to(kTree).size(), 3u);
}

TEST(SearchByProcessNumber, AbsentWhenNothingMatches) {
  FakePortal portal;
  serve_processos(portal);
  auto client = client_for(portal);

  // A full walk without a match is success with an empty optional: 7 requests, i.e. the GET, the
  // POST and five tree requests.
  const auto walked_all = citius::search_by_process_number(*client, "1/99.9T8XYZ");
  ASSERT_TRUE(walked_all.has_value()) << walked_all.error().debug();
  EXPECT_FALSE(walked_all->has_value());
  EXPECT_EQ(portal.requests().size(), 7u);

  portal.clear_requests();
  // The search page is now served a body that lists no courts, so the search stops after its two
  // Processos requests.
  portal.on("POST", kProcessos,
            Reply::html("<html><body><p>Não foram encontrados processos.</p></body></html>"));
  const auto no_courts = citius::search_by_process_number(*client, "1234/21.0T8LSB");
  ASSERT_TRUE(no_courts.has_value()) << no_courts.error().debug();
  EXPECT_FALSE(no_courts->has_value());
  EXPECT_EQ(steps_of(portal.requests()),
            (std::vector<std::string>{"GET " + kProcessos, "POST " + kProcessos}));
}

TEST(SearchByProcessNumber, RefusesExpiredSessionsAndPagesWithoutState) {
  struct Case {
    const char* name;
    Reply page;
    Reply search_reply;
    citius::CitiusError error;
    std::size_t requests;
  };
  const std::string processos = testing_support::read_fixture("processos/myhabilus.html");
  // A followed redirect adds its GET of the sign-in address to the count, hence 2 and 3. A page
  // without __VIEWSTATE fails before any search POST. The wording names the step that failed, and
  // no case reaches the tree.
  const std::vector<Case> cases = {
      {"sign-in page instead of Processos",
       Reply::html(testing_support::login_page_html()),
       Reply::html(""),
       {CitiusErrorCode::InvalidCredentials, "session expired while opening Processos"},
       1},
      {"redirected to the sign-in address",
       Reply::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus.aspx"),
       Reply::html(""),
       {CitiusErrorCode::InvalidCredentials, "session expired while opening Processos"},
       2},
      {"no view state",
       Reply::html("<html><body>Processos</body></html>"),
       Reply::html(""),
       {CitiusErrorCode::UnexpectedResponse, "myhabilus.aspx missing __VIEWSTATE"},
       1},
      {"search answered by the sign-in page",
       Reply::html(processos),
       Reply::html(testing_support::login_page_html()),
       {CitiusErrorCode::InvalidCredentials, "session expired during process search"},
       2},
      {"search redirected to the sign-in address",
       Reply::html(processos),
       Reply::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus.aspx"),
       {CitiusErrorCode::InvalidCredentials, "session expired during process search"},
       3},
      // The error page shows no courts: read as a result, every case would be "not found".
      {"error page instead of Processos",
       Reply::html(kErroPage),
       Reply::html(""),
       {CitiusErrorCode::UnexpectedResponse,
        "myhabilus.aspx returned the portal's error page at $ORIGIN" + kProcessos},
       1},
      {"search answered by the error page",
       Reply::html(processos),
       Reply::html(kErroPage),
       {CitiusErrorCode::UnexpectedResponse,
        "Processos search returned the portal's error page at $ORIGIN" + kProcessos},
       2},
  };
  for (const Case& c : cases) {
    FakePortal portal;
    serve_tree(portal);
    portal.on("GET", kProcessos, c.page);
    portal.on("POST", kProcessos, c.search_reply);
    portal.on("GET", "/habilus/myhabilus/Login.aspx", Reply::html("<p>Sessão terminada</p>"));
    auto client = client_for(portal);
    citius::CitiusError error = c.error;
    // 7 is the length of "$ORIGIN".
    if (auto at = error.message.find("$ORIGIN"); at != std::string::npos) {
      error.message.replace(at, 7, portal.origin());
    }

    const auto result = citius::search_by_process_number(*client, "1234/21.0T8LSB");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), error) << c.name;
    EXPECT_EQ(portal.requests().size(), c.requests) << c.name;
    EXPECT_TRUE(portal.requests_to(kTree).empty()) << c.name;
  }
}

// The status of both Processos pages is not judged, so a 500 page and a 404 result are still read.
// The number is the second process of section 1042|3.
TEST(SearchByProcessNumber, ReadsPagesWhateverTheirStatus) {
  FakePortal portal;
  serve_tree(portal);
  portal.on("GET", kProcessos,
            Reply::html(testing_support::read_fixture("processos/myhabilus.html"), 500));
  portal.on("POST", kProcessos,
            Reply::html(testing_support::read_fixture("processos/pesquisa.html"), 404));
  auto client = client_for(portal);

  const auto found = citius::search_by_process_number(*client, "77/22.4T8LSB");
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "8812346");
}

// A 500 from the second section of the first court ends the search with an error naming the tree
// service. No later branch is asked for, so three tree requests were sent.
TEST(SearchByProcessNumber, TreeFailureEndsTheSearch) {
  FakePortal portal;
  serve_processos(portal);
  portal.on("POST", kTree, [](const RecordedRequest& request) {
    if (tree_step(request) == "section 1042 1042|7") return Reply::html("Erro", 500);
    const auto found = kTreeFragments.find(tree_step(request));
    return Reply::html(found == kTreeFragments.end() ? "" : found->second);
  });
  auto client = client_for(portal);

  const auto result = citius::search_by_process_number(*client, "321/20.7T8AMT");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                 "TreeElements.ashx returned HTTP 500 at " +
                                                     portal.origin() + kTree}));
  EXPECT_EQ(portal.requests_to(kTree).size(), 3u);
}

// A tree branch answered by the sign-in page or the error page is no empty branch: it ends
// the search and the listing, which would otherwise miss every process below it.
TEST(TreeElements, SignInOrErrorPageInPlaceOfABranchFails) {
  struct Case {
    const char* name;
    Reply reply;
    citius::CitiusError error;  // "$ORIGIN" stands for the portal's origin
  };
  const Case cases[] = {
      {"sign-in page",
       Reply::html(testing_support::login_page_html()),
       {CitiusErrorCode::InvalidCredentials,
        "TreeElements.ashx returned the sign-in page: the portal session has ended"}},
      {"error page",
       Reply::html(kErroPage),
       {CitiusErrorCode::UnexpectedResponse,
        "TreeElements.ashx returned the portal's error page at $ORIGIN" + kTree}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    serve_processos(portal);
    // Every section of court 1042 gets the case's reply. The number lies under the second court,
    // so both the search and the listing must pass those sections. The lambda captures c by
    // reference and lives only as long as this iteration's portal.
    portal.on("POST", kTree, [&c](const RecordedRequest& request) {
      if (tree_step(request).starts_with("section 1042")) return c.reply;
      const auto found = kTreeFragments.find(tree_step(request));
      return Reply::html(found == kTreeFragments.end() ? "" : found->second);
    });
    auto client = client_for(portal);
    citius::CitiusError error = c.error;
    if (auto at = error.message.find("$ORIGIN"); at != std::string::npos) {
      error.message.replace(at, 7, portal.origin());
    }

    const auto found = citius::search_by_process_number(*client, "321/20.7T8AMT");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), error);
    const auto listed = citius::list_active_processes(*client);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), error);
  }
}

// ---- The listing ---------------------------------------------------------------------

TEST(ListActiveProcesses, WalksEveryCourtAndSectionOfTheUnfilteredTree) {
  FakePortal portal;
  serve_processos(portal);
  auto client = client_for(portal);

  // The listing skips the search POST and walks the whole tree, sending empty text and chkM False.
  // It keeps a process each time it appears, so 8812345 is listed under both of its sections, in
  // tree order.
  const auto listed = citius::list_active_processes(*client);

  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_EQ(*listed, (std::vector<ProcessRef>{
                         {"8812345", "1042|3", "1234/21.0T8LSB - Ação de Processo Comum"},
                         {"8812346", "1042|3", "77/22.4T8LSB - Ação Especial"},
                         {"8812345", "1042|7", "1234/21.0T8LSB - Ação de Processo Comum"},
                         {"9900001", "1042|7", "5/23.0T8LSB-A - Apenso"},
                         {"7000001", "PE/1", "321/20.7T8AMT - Insolvência de pessoa singular"},
                     }));
  EXPECT_EQ(steps_of(portal.requests()),
            (std::vector<std::string>{"GET " + kProcessos, "court 1042", "section 1042 1042|3",
                                      "section 1042 1042|7", "court Porto Este",
                                      "section Porto Este PE/1"}));
  const auto tree = portal.requests_to(kTree);
  EXPECT_EQ(pairs_of(tree[0].body), (FormPairs{{"type", "court"},
                                               {"court", "1042"},
                                               {"text", ""},
                                               {"chkPM", "False"},
                                               {"chkM", "False"},
                                               {"searchOption", "1"}}));
  // The fifth tree request is the only section of the second court.
  EXPECT_EQ(pairs_of(tree[4].body), (FormPairs{{"type", "section"},
                                               {"court", "Porto Este"},
                                               {"section", "PE/1"},
                                               {"text", ""},
                                               {"chkPM", "False"},
                                               {"chkM", "False"},
                                               {"searchOption", "1"}}));
}

// The listing needs no page state. The body mentions the error phrase only outside the title, so
// it is read as an ordinary page that lists no courts, and one request is made.
TEST(ListActiveProcesses, NeedsNoViewStateAndGivesAnEmptyListForAnEmptyTree) {
  FakePortal portal;
  serve_tree(portal);
  portal.on("GET", kProcessos, Reply::html("<html><body><p>Erro inesperado</p></body></html>"));
  auto client = client_for(portal);

  const auto listed = citius::list_active_processes(*client);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST(ListActiveProcesses, RefusesAnExpiredSession) {
  FakePortal portal;
  serve_tree(portal);
  portal.on("GET", kProcessos, Reply::html(testing_support::login_page_html()));
  auto client = client_for(portal);

  // A sign-in page in place of Processos fails at once with the Processos wording, and no tree
  // request is sent.
  const auto listed = citius::list_active_processes(*client);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), (citius::CitiusError{CitiusErrorCode::InvalidCredentials,
                                                 "session expired while opening Processos"}));
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST(ListActiveProcesses, TreeRequestStatusDecidesSuccessAfterRedirects) {
  FakePortal portal;
  serve_processos(portal);
  // The first court's branch moves elsewhere with a 302 and is answered there with a 200.
  portal.on("POST", kTree, [](const RecordedRequest& request) {
    if (tree_step(request) == "court 1042") return Reply::redirect("/habilus/Ajax/Moved.ashx");
    if (tree_step(request) == "court Porto Este") return Reply::html("Erro interno", 500);
    const auto found = kTreeFragments.find(tree_step(request));
    return Reply::html(found == kTreeFragments.end() ? "" : found->second);
  });
  const std::string moved = R"(<span class="section" id="S9">Juízo de Execução</span>)";
  // Both methods are served at the new address, so the test does not depend on which method the
  // client uses after the 302. Success is judged by the final 200, and the walk then asks for
  // section S9 under court 1042.
  portal.on("GET", "/habilus/Ajax/Moved.ashx", Reply::html(moved));
  portal.on("POST", "/habilus/Ajax/Moved.ashx", Reply::html(moved));
  auto client = client_for(portal);

  const auto listed = citius::list_active_processes(*client);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                 "TreeElements.ashx returned HTTP 500 at " +
                                                     portal.origin() + kTree}));
  // The redirected court answered its section, so the walk went on to the second court.
  EXPECT_EQ(steps_of(portal.requests_to(kTree)),
            (std::vector<std::string>{"court 1042", "section 1042 S9", "court Porto Este"}));
}

TEST(ListActiveProcesses, TransportFailureOfATreeRequestIsReturnedUnchanged) {
  FakePortal portal;
  serve_processos(portal);
  // A reply that never answers turns the tree request into a transport failure. Its Network code
  // is returned as is, not reworded as a tree failure, and the walk stops after one tree request.
  Reply hanging;
  hanging.hang = true;
  portal.on("POST", kTree, hanging);
  // The bound applies to every request: it must leave the requests before the tree's time
  // to answer on a loaded machine under the sanitizers.
  auto client = client_for(portal, std::chrono::milliseconds(1500));

  const auto listed = citius::list_active_processes(*client);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, CitiusErrorCode::Network);
  EXPECT_EQ(portal.requests_to(kTree).size(), 1u);
}

}  // namespace
