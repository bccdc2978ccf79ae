/*
 * Checks the recognisers that tell the portal's sign-in, Entrada, error and HTML pages apart, the
 * reader of the sign-in form, and the fetcher that judges each reply against what its caller
 * expected. The recogniser and form tests are tables of literal markup and addresses, and each
 * row's name is streamed into the failure message. login_page wraps extra markup in a full sign-in
 * form, so a row differs only in that markup. The fetch tests give each case a fresh FakePortal,
 * register replies by method and path before creating the client, and then call fetch_page or
 * post_page with a PageExpectation. They compare the whole CitiusError, after the $URL and $ORIGIN
 * placeholders are replaced with the fake portal's origin.
 */
#include "citius/portal_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_portal.hpp"

namespace citius {
// Declared inside namespace citius so gtest finds it by argument-dependent lookup and prints
// debug() for a failing CitiusError comparison instead of its raw bytes.
void PrintTo(const CitiusError& error, std::ostream* out) {
  *out << error.debug();
}
}  // namespace citius

namespace {

using citius::CitiusError;
using citius::CitiusErrorCode;
using testing_support::FakePortal;
using testing_support::Reply;

// ---------------------------------------------------------------------------------------------
// Recognising the portal's pages

TEST(PortalPageTests, LooksLikeLoginPage) {
  struct Case {
    const char* name;
    const char* page;
    bool expected;
  };
  // Both field names must appear, matched regardless of letter case and anywhere in the text. The
  // false-start row checks that a partial match such as "txtuse" does not hide the real marker and
  // that a marker ending on the last byte is found. The cut-short row checks that a marker missing
  // its final letter does not count.
  const std::vector<Case> cases = {
      {"sign-in form", R"(<input name="txtUserName"><input name="txtUserPass">)", true},
      {"any letter case, anywhere", "TXTUSERNAME ... txtuserpass", true},
      {"after false starts, at the very end", "txtusetXTtxtUserName tTxTuserpaTxtUserPass", true},
      {"cut short at the end", "txtUserName txtUserPas", false},
      {"only the user name", R"(<input name="txtUserName">)", false},
      {"only the password", R"(<input name="txtUserPass">)", false},
      {"neither", "<p>Entrada</p>", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(citius::looks_like_login_page(c.page), c.expected) << c.name;
}

// The address decides, except that a page showing the sign-in form is never taken for Entrada,
// even at that address. The path matches regardless of case, a query string does not matter, an
// empty body still counts, and the bare file name at the root is enough.
TEST(PortalPageTests, LooksLikeEntradaPage) {
  const char* login = R"(<input name="txtUserName"><input name="txtUserPass">)";
  struct Case {
    const char* name;
    const char* page;
    const char* url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"sign-in form at Entrada", login, "https://p/habilus/myhabilus/Entrada.aspx", false},
      {"capitals and a query", "<p>Bem-vindo</p>", "https://p/HABILUS/ENTRADA.ASPX?x=1", true},
      {"another address", "<p>Bem-vindo</p>", "https://p/habilus/myhabilus/login.aspx", false},
      {"empty page at Entrada", "", "https://p/Entrada.aspx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::looks_like_entrada_page(c.page, c.url), c.expected) << c.name;
  }
}

// Any one sign is enough: an address naming Erro.aspx, the error title in any letter case, or the
// failure phrase with or without accents. The accented phrase written in capitals does not match,
// so case folding covers only unaccented letters. The false-start row checks that the matcher
// restarts after a repeated "CITIUS - " prefix.
TEST(PortalPageTests, LooksLikeErroPage) {
  struct Case {
    const char* name;
    const char* page;
    const char* url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"error address", "<p>ok</p>", "https://p/habilus/Erro.aspx?aspxerrorpath=/x", true},
      {"error title any case", "<title>CITIUS - Erro Inesperado</title>", "https://p/a.aspx", true},
      {"accented phrase", "<p>Não foi possível processar o pedido.</p>", "https://p/a", true},
      {"unaccented phrase", "<p>NAO FOI POSSIVEL PROCESSAR O PEDIDO</p>", "https://p/a", true},
      {"accented phrase in capitals", "<p>NÃO FOI POSSÍVEL PROCESSAR O PEDIDO</p>", "https://p/a",
       false},
      {"after a false start", "CITIUS - CITIUS - ERRO INESPERADO", "https://p/a", true},
      {"cut short", "<title>CITIUS - Erro inesperad", "https://p/a", false},
      {"ordinary page", "<p>Processos</p>", "https://p/Entrada.aspx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::looks_like_erro_page(c.page, c.url), c.expected) << c.name;
  }
}

// A page is told by HTML's own markers only: its doctype, or an html, head or body element
// after what may come before them (comments, an XML declaration, another doctype).
TEST(PortalPageTests, SniffsAsHtml) {
  struct Case {
    const char* name;
    std::string head;
    bool expected;
  };
  // Leading white space (form feed included), a byte order mark, comments and an XML declaration
  // are skipped before the marker is looked for. A marker must end where a tag name can end, so
  // "<htmlx>" and a "<html" cut off at the end of the text both fail. A doctype naming another
  // root, an unclosed comment or an unclosed declaration also gives false.
  const std::vector<Case> cases = {
      {"doctype", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0\">", true},
      {"doctype closed at once", "<!doctype HTML><p>", true},
      {"html element after white space", " \r\n\t\f<HTML xmlns=\"x\">", true},
      {"comment first", "<!-- gerado --><html>", true},
      {"comments and white space before the doctype", "<!-- a -->\n<!--b-->  <!DOCTYPE html>",
       true},
      {"head element", "<head><title>x</title>", true},
      {"body element closing itself", "<BODY/>", true},
      {"another element is no marker", "<table>", false},
      {"byte order mark", "\xEF\xBB\xBF<html>", true},
      {"XML declaration before the page", "<?xml version=\"1.0\"?>\n<html>", true},
      {"XML document", "<?xml version=\"1.0\"?><processo/>", false},
      {"XML document with a comment after its declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- assinado -->\n<processo/>", false},
      {"a comment alone", "<!-- gerado -->", false},
      {"a comment never closed", "<!-- gerado <html>", false},
      {"the doctype of an XML document", "<!DOCTYPE processo SYSTEM \"p.dtd\"><processo/>", false},
      {"unclosed XML declaration", "<?xml version=\"1.0\" <html>", false},
      {"tag name runs on", "<htmlx>", false},
      {"a pattern cut short", "<html", false},
      {"PDF", "%PDF-1.7\n<html>", false},
      {"zip", std::string("PK\x03\x04<html>", 10), false},
      {"plain text", "Tribunal <b>Judicial</b>", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::sniffs_as_html(c.head), c.expected) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Sign-in page

std::string login_page(const std::string& extra) {
  // The __VIEWSTATE value is written with an entity so the reader's entity decoding is checked,
  // and extra is placed just before the image submit button inside the form.
  return R"(<!DOCTYPE html><html><body><form method="post" action="./login.aspx?ReturnUrl=%2fhabilus%2f">)"
         R"(<input type="hidden" name="__VIEWSTATE" id="__VIEWSTATE" value="VS&amp;1" />)"
         R"(<input type="hidden" name="__VIEWSTATEGENERATOR" value="GEN" />)"
         R"(<input type="hidden" name="__EVENTVALIDATION" value="EV" />)"
         R"(<input name="txtUserName" type="text"><input name="txtUserPass" type="password">)" +
         extra + R"(<input type="image" name="ImBtnLogin" src="entrar.gif"></form></body></html>)";
}

TEST(LoginForm, ReadsTheFormState) {
  citius::Result<citius::LoginForm> form = citius::parse_login_form(login_page(""));
  ASSERT_TRUE(form.has_value());
  // "VS&amp;1" in the markup comes back decoded as "VS&1".
  EXPECT_EQ(form->viewstate, "VS&1");
  EXPECT_EQ(form->viewstate_generator, "GEN");
  EXPECT_EQ(form->event_validation, "EV");
  EXPECT_FALSE(form->captcha);
}

// Only __VIEWSTATE is required, and it may be empty. The generator and validation fields fall back
// to empty strings when the page lacks them.
TEST(LoginForm, OptionalFieldsAndAnEmptyViewstate) {
  citius::Result<citius::LoginForm> form =
      citius::parse_login_form(R"(<input type="hidden" name="__VIEWSTATE" value="">)");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->viewstate, "");
  EXPECT_EQ(form->viewstate_generator, "");
  EXPECT_EQ(form->event_validation, "");
}

// The rows are an empty page, a page without the field, the field without a value attribute, and
// the field named in lower case. Every row gives the same code and message, so the name is matched
// case-sensitively and a missing value is treated like a missing field.
TEST(LoginForm, MissingViewstateIsAnError) {
  for (const char* page : {"", "<p>Manutenção</p>", R"(<input name="__VIEWSTATE">)",
                           R"(<input name="__viewstate" value="x">)"}) {
    citius::Result<citius::LoginForm> form = citius::parse_login_form(page);
    ASSERT_FALSE(form.has_value()) << page;
    EXPECT_EQ(form.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(form.error().message, "login page missing __VIEWSTATE");
  }
}

TEST(LoginForm, CaptchaMarkers) {
  struct Case {
    const char* name;
    const char* extra;
    bool captcha;
  };
  // The rows imply these rules. An input counts when its type is anything other than exactly
  // "hidden" ("HIDDEN" counts as visible) and its name or id contains "Captcha" or "captcha", but
  // not "CAPTCHA". An img counts when its src or id contains either spelling. The page text counts
  // when it holds captcha.jpg in any case, the txtCaptcha name, or a double-quoted captchafield
  // name in any case. Other elements never count.
  const std::vector<Case> cases = {
      {"none", "", false},
      {"visible input named with Captcha", R"(<input type="text" name="CaptchaCode">)", true},
      {"input without type", R"(<input name="theCaptcha">)", true},
      {"input id with captcha", R"(<input type="text" id="x_captcha_1">)", true},
      {"hidden txtCaptcha still counts through the page text",
       R"(<input type="hidden" name="txtCaptcha">)", true},
      {"hidden hfCaptcha only", R"(<input type="hidden" name="hfCaptcha" value="1">)", false},
      {"HIDDEN in capitals counts as visible", R"(<input type="HIDDEN" name="hfCaptcha">)", true},
      {"input name in capitals only", R"(<input type="text" name="CAPTCHA1">)", false},
      {"img src with Captcha", R"(<img src="/img/GetCaptcha.ashx?id=3">)", true},
      {"img id with captcha", R"(<img id="imgcaptchaX" src="a.png">)", true},
      {"img src in capitals only", R"(<img src="/img/CAPTCHA.png">)", false},
      {"img src in capitals with captcha.jpg in the text",
       R"(<img src="/img/CAPTCHA.png"><!-- captcha.jpg -->)", true},
      {"captcha.jpg anywhere", R"(<a href="/x/Captcha.JPG">)", true},
      {"captchafield input", R"(<input type="hidden" name="captchafield">)", true},
      {"captchafield in capitals", R"(<input type="hidden" NAME="CAPTCHAFIELD">)", true},
      {"captchafield in single quotes", R"(<input type="hidden" name='captchafield'>)", false},
      {"other element with Captcha", R"(<div id="Captcha">x</div>)", false},
  };
  for (const Case& c : cases) {
    // Every row must still parse, because login_page always carries a __VIEWSTATE field.
    citius::Result<citius::LoginForm> form = citius::parse_login_form(login_page(c.extra));
    ASSERT_TRUE(form.has_value()) << c.name;
    EXPECT_EQ(form->captcha, c.captcha) << c.name;
  }
}

TEST(LoginForm, ErrorMessage) {
  struct Case {
    const char* name;
    const char* extra;
    std::optional<std::string> message;
  };
  // The places are tried in a fixed order, #lblError first wherever it sits. Within one place the
  // first match with text wins, in document order, and empty matches are skipped. The text is
  // trimmed of blanks and &nbsp;, the text of nested elements is joined ("Falha grave"), and
  // attribute values match case-sensitively.
  const std::vector<Case> cases = {
      {"none", "", std::nullopt},
      {"lblError with blanks only", R"(<span id="lblError"> &nbsp; </span>)", std::nullopt},
      {"lblError with text", R"(<span id="lblError">  Utilizador ou senha inválidos. </span>)",
       "Utilizador ou senha inválidos."},
      {"span id with error", R"(<span id="msg_error">Conta bloqueada</span>)", "Conta bloqueada"},
      {"span class with error", R"(<span class="field-error">Senha expirada</span>)",
       "Senha expirada"},
      {"div class with error", R"(<div class="errorBox"><p>Falha <b>grave</b></p></div>)",
       "Falha grave"},
      {"lblError on another element", R"(<p id="lblError">Erro no p</p>)", "Erro no p"},
      {"validation summary", R"(<ul class="validation-summary-errors"><li>Campo</li></ul>)",
       "Campo"},
      {"selectors tried in order, not by position",
       R"(<div class="error">Segundo</div><span id="lblError">Primeiro</span>)", "Primeiro"},
      {"first non-empty match in document order",
       R"(<span id="aError"></span><span id="bError">Dois</span><span id="cError">Três</span>)",
       "Dois"},
      {"class in capitals is no match", R"(<div class="ERROR">x</div>)", std::nullopt},
      {"id in capitals is no match", R"(<span id="LBLERROR">x</span>)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::login_error_message(login_page(c.extra)), c.message) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Fetching a page and judging the reply

constexpr char kPage[] = "/habilus/myhabilus/x.aspx";

// EXPECT_TRUE is used because ASSERT_* can only appear in functions returning void.
std::unique_ptr<citius::CitiusClient> make_client(const FakePortal& portal) {
  auto client = citius::CitiusClient::create(portal.client_settings());
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// The page shows_processo accepts; a successful fetch must return exactly this body and its
// #processo text.
const std::string kCasePage = "<html><body><div id=\"processo\">1234/21.0T8LSB</div></body></html>";
// Carries both the error title and the failure phrase, so it is recognised as the portal's error
// page by its content alone.
const std::string kErrorPage =
    "<html><head><title>CITIUS - Erro inesperado</title></head><body><p>N\xC3\xA3o foi "
    "poss\xC3\xADvel processar o pedido.</p></body></html>";

// The document is null when the reply was not parsed, so the pointer is checked before selecting.
bool shows_processo(const citius::TextResponse&, const citius::html::Document* document) {
  return document != nullptr && document->select_first("#processo").has_value();
}

// Only the status rule varies between the fetch cases. parse keeps its default, which must yield a
// document, since the success path reads page->document.
citius::PageExpectation case_page(citius::StatusRule status) {
  return {.page_name = "x.aspx",
          .status = status,
          .recognise = shows_processo,
          .expected = "the case page"};
}

// Every kind of reply in place of the page asked for has one wording, naming the page, and is
// found in the order its reader judges the status.
TEST(FetchPage, EachKindOfReplyHasOneWording) {
  using citius::StatusRule;
  struct Case {
    const char* name;
    Reply reply;
    StatusRule status;
    std::optional<CitiusError> failure;  // "$URL" stands for the page's address; absent: read
  };
  // A sign-in page in the body and a redirect to the sign-in address share this wording.
  const std::string signed_out = "x.aspx returned the sign-in page: the portal session has ended";
  std::string nested;
  // 600 nested elements exceed the 512-level limit that the expected message names.
  for (int i = 0; i < 600; ++i) nested += "<div>";
  // JudgedFirst reports a bad status before looking at the body. JudgedAfterPortalPages lets a
  // recognised error page win over status 500 but still reports the 503 of a page it does not
  // recognise. NotJudged reads the case page even with status 500. A redirect to the error page
  // reports the address it landed on, hence $ORIGIN rather than $URL.
  const std::vector<Case> cases = {
      {"the page", Reply::html(kCasePage), StatusRule::JudgedFirst, std::nullopt},
      {"the error page with status 500, status judged first", Reply::html(kErrorPage, 500),
       StatusRule::JudgedFirst,
       CitiusError{CitiusErrorCode::UnexpectedResponse, "x.aspx returned HTTP 500 at $URL"}},
      {"the same, status judged after the portal's pages", Reply::html(kErrorPage, 500),
       StatusRule::JudgedAfterPortalPages,
       CitiusError{CitiusErrorCode::UnexpectedResponse,
                   "x.aspx returned the portal's error page at $URL"}},
      {"a plain 503, status judged after the portal's pages", Reply::html("<p>x</p>", 503),
       StatusRule::JudgedAfterPortalPages,
       CitiusError{CitiusErrorCode::UnexpectedResponse, "x.aspx returned HTTP 503 at $URL"}},
      {"the page with status 500, status not judged", Reply::html(kCasePage, 500),
       StatusRule::NotJudged, std::nullopt},
      {"the sign-in page", Reply::html(testing_support::login_page_html()), StatusRule::JudgedFirst,
       CitiusError{CitiusErrorCode::InvalidCredentials, signed_out}},
      {"a redirect to the sign-in page's address",
       Reply::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2f"),
       StatusRule::JudgedFirst, CitiusError{CitiusErrorCode::InvalidCredentials, signed_out}},
      {"a redirect to the error page", Reply::redirect("/habilus/Erro.aspx"),
       StatusRule::JudgedFirst,
       CitiusError{CitiusErrorCode::UnexpectedResponse,
                   "x.aspx returned the portal's error page at $ORIGIN/habilus/Erro.aspx"}},
      {"another page",
       Reply::html("<html><body><h1>Em manuten\xC3\xA7\xC3\xA3o</h1></body></html>"),
       StatusRule::JudgedFirst,
       CitiusError{CitiusErrorCode::UnexpectedResponse,
                   "x.aspx returned a page that is not the case page at $URL"}},
      {"an over-nested page", Reply::html(nested), StatusRule::JudgedFirst,
       CitiusError{CitiusErrorCode::UnexpectedResponse,
                   "x.aspx nests its elements more than 512 levels deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh portal per case keeps one case's replies and recorded requests out of the next.
    FakePortal portal;
    portal.on("GET", kPage, c.reply);
    // The sign-in address is served a body without the sign-in form, so the signed-out verdict for
    // the redirect rows comes from the address alone.
    portal.on("GET", "/habilus/myhabilus/Login.aspx", Reply::html("<p>Autentique-se</p>"));
    portal.on("GET", "/habilus/Erro.aspx", Reply::html("<p>Erro</p>"));
    auto client = make_client(portal);

    auto page = citius::fetch_page(*client, kPage, case_page(c.status));

    if (!c.failure) {
      ASSERT_TRUE(page.has_value()) << page.error().debug();
      EXPECT_EQ(page->reply.body, kCasePage);
      ASSERT_TRUE(page->document.has_value());
      EXPECT_EQ(citius::element_text(*page->document->select_first("#processo")), "1234/21.0T8LSB");
      continue;
    }
    ASSERT_FALSE(page.has_value());
    CitiusError expected = *c.failure;
    // Only the first occurrence of each placeholder is replaced. Each expected message holds at
    // most one.
    for (const auto& [mark, text] :
         {std::pair<std::string, std::string>{"$URL", portal.origin() + kPage},
          {"$ORIGIN", portal.origin()}}) {
      if (auto at = expected.message.find(mark); at != std::string::npos) {
        expected.message.replace(at, mark.size(), text);
      }
    }
    EXPECT_EQ(page.error(), expected);
  }
}

// A reader's own texts stand in for the one wording of the kinds it names, and only those.
TEST(FetchPage, AReaderKeepsItsOwnTexts) {
  citius::PageExpectation expected = case_page(citius::StatusRule::JudgedFirst);
  // The hook supplies its own error only for SignedOut. Returning nullopt keeps the standard
  // wording, which the error-page POST below shows. The status in its text shows the hook receives
  // the reply that was judged.
  expected.own_text = [](citius::ReplyFault fault,
                         const citius::TextResponse& reply) -> std::optional<CitiusError> {
    if (fault != citius::ReplyFault::SignedOut) return std::nullopt;
    return CitiusError{CitiusErrorCode::InvalidCredentials,
                       "session expired at HTTP " + std::to_string(reply.status)};
  };
  FakePortal portal;
  portal.on("GET", kPage, Reply::html(testing_support::login_page_html()));
  portal.on("POST", kPage, Reply::html(kErrorPage));
  auto client = make_client(portal);

  auto signed_out = citius::fetch_page(*client, kPage, expected);
  auto error_page = citius::post_page(*client, kPage, {{"a", "1"}}, expected);

  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(),
            (CitiusError{CitiusErrorCode::InvalidCredentials, "session expired at HTTP 200"}));
  ASSERT_FALSE(error_page.has_value());
  EXPECT_EQ(error_page.error(),
            (CitiusError{CitiusErrorCode::UnexpectedResponse,
                         "x.aspx returned the portal's error page at " + portal.origin() + kPage}));
  // Checks that post_page sent its pairs form-encoded as the request body.
  EXPECT_EQ(portal.requests_to(kPage).back().body, "a=1");
}

// The reply comes back parsed once, as its reader asks: as a document, as a fragment, or not.
TEST(FetchPage, TheReplyIsParsedAsItsReaderAsks) {
  // A bare list item with no html or body element, so Fragment and Document parsing both have to
  // cope with a partial page.
  const std::string branch = "<li><span class=\"court\" id=\"C1\">Lisboa</span></li>";
  FakePortal portal;
  portal.on("GET", kPage, Reply::html(branch));
  auto client = make_client(portal);
  // One client serves all three parse modes. The body must come back unchanged in each mode, and
  // only None leaves document empty.
  for (const citius::PageParse parse :
       {citius::PageParse::None, citius::PageParse::Document, citius::PageParse::Fragment}) {
    citius::PageExpectation expected{.page_name = "x.aspx", .parse = parse};

    auto page = citius::fetch_page(*client, kPage, expected);

    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(page->reply.body, branch);
    EXPECT_EQ(page->document.has_value(), parse != citius::PageParse::None);
    if (page->document) {
      EXPECT_EQ(page->document->select("span.court").size(), 1u);
    }
  }
}

}  // namespace
