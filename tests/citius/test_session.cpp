// Sign-in and session keeping against the fake portal, with credentials passed in directly.
// (The stored-credential paths are in test_session_keyring.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "citius/client.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"

using citius::CitiusClient;
using citius::CitiusCredentials;
using citius::CitiusErrorCode;
using testing_support::FakePortal;
using testing_support::login_page_html;
using testing_support::LoginPage;
using testing_support::Reply;
using namespace std::chrono_literals;

namespace {

const std::string kLogin(citius::kLoginPath);
const std::string kLoginPathOnly = "/habilus/myhabilus/login.aspx";
const std::string kEntrada(citius::kEntradaPath);
const std::string kAuth(citius::kAuthCookieName);

// A user name with blanks around it and a password that needs encoding: both go out as given.
const CitiusCredentials kCredentials{" advogado.teste ", "pa ss&\xC3\xA9"};

std::string captcha_login_page() {
  LoginPage page;
  page.captcha = true;
  return login_page_html(page);
}

std::string login_page_with_error(std::string error) {
  LoginPage page;
  page.error = std::move(error);
  return login_page_html(page);
}

// A reply the fake portal never sends, so the client's own timeout ends the request and it
// surfaces as a transport failure rather than an HTTP answer.
Reply with_hang() {
  Reply reply;
  reply.hang = true;
  return reply;
}

// Each test starts from a portal serving the usual signed-in flow and a client with a 10 s
// timeout. portal is declared before client, so the client is destroyed first and never outlives
// the server it talks to.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::serve_signed_in_portal(portal);
    client = make_client(10s);
  }

  // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
  // void. A failed create yields nullptr, which the caller would then dereference.
  std::unique_ptr<CitiusClient> make_client(std::chrono::milliseconds timeout) {
    auto created = CitiusClient::create(portal.client_settings(timeout));
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : nullptr;
  }

  // "METHOD path" of every request so far, in order.
  std::vector<std::string> trail() const {
    // Records path, not target, so the sign-in requests show as kLoginPathOnly even though the
    // full target is kLogin.
    std::vector<std::string> out;
    for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Signs the client in through the portal's usual answers, then forgets those requests.
  void sign_in() {
    // Fatal assertions here return only from this helper, so a failed sign-in is reported but the
    // calling test body still runs.
    auto signed_in = client->ensure_session_with(kCredentials);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    ASSERT_TRUE(client->authenticated());
    // Clearing here leaves trail() holding only what the test itself causes.
    portal.clear_requests();
  }

  FakePortal portal;
  std::unique_ptr<CitiusClient> client;
};

}  // namespace

// A client that has never signed in goes straight to the sign-in page; there is no Entrada check
// first.
TEST_F(SessionTest, FreshClientSignsInWithOneGetAndOnePostOfTheNinePairs) {
  // Answered in place, so that any further request would be the client's own.
  portal.on("POST", kLogin,
            Reply::html("<html><body>Bem-vindo</body></html>").set_cookie(kAuth + "=T; path=/"));

  auto result = client->ensure_session_with(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  EXPECT_TRUE(client->has_auth_cookie());
  // Exactly two requests: the in-place answer gives no redirect to follow, and nothing else is
  // fetched after the cookie arrives.
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kLoginPathOnly, "POST " + kLoginPathOnly}));

  auto post = portal.requests().back();
  EXPECT_EQ(post.target, kLogin);
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  // The hidden fields are copied from the fake sign-in page as URL-encoded form values, followed
  // by the credentials and the image button's click coordinates.
  EXPECT_EQ(post.body,
            "__EVENTTARGET=&__EVENTARGUMENT="
            "&__VIEWSTATE=%2FwEPDwUKMTY1NDU2MTA1MmRk%2BZx%2FQ9k%3D"
            "&__VIEWSTATEGENERATOR=C2EE9ABB"
            "&__EVENTVALIDATION=%2FwEdAAR%2Bu3cJc2eR0Pp1kXvYjA%3D%3D"
            "&txtUserName=+advogado.teste+&txtUserPass=pa+ss%26%C3%A9"
            "&ImBtnLogin.x=32&ImBtnLogin.y=29");
  // The post carries what the sign-in page's answer left in the jar.
  EXPECT_EQ(post.cookie("ASP.NET_SessionId"), "q1w2e3r4t5y6u7i8o9p0");
}

// With the default portal answers the POST redirects to Entrada. The client follows it, and the
// cookie the POST set travels on that GET.
TEST_F(SessionTest, PostFollowsTheRedirectAndKeepsItsCookie) {
  auto result = client->login(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kLoginPathOnly, "POST " + kLoginPathOnly,
                                               "GET " + kEntrada}));
  EXPECT_EQ(portal.requests().back().cookie(kAuth),
            std::string(testing_support::kSessionCookieValue));
}

// Each row replaces the sign-in page's answer; login must fail on the GET alone and never post.
TEST_F(SessionTest, SignInPageProblemsStopBeforeThePost) {
  Reply unavailable = Reply::html(login_page_html(), 503);
  Reply no_viewstate =
      Reply::html("<form><input name=\"txtUserName\"/><input name=\"txtUserPass\"/></form>");
  Reply captcha = Reply::html(captcha_login_page());
  // The normal page with the oversized markup appended, so it still has every field and only its
  // size makes it fail.
  Reply overgrown = Reply::html(login_page_html() + testing_support::overgrown_page_html());
  struct Row {
    const char* name;
    Reply page;
    CitiusErrorCode code;
    std::string message;
  };
  const Row rows[] = {
      {"503", unavailable, CitiusErrorCode::UnexpectedResponse, "login page returned HTTP 503"},
      {"404", Reply::html("gone", 404), CitiusErrorCode::UnexpectedResponse,
       "login page returned HTTP 404"},
      {"no __VIEWSTATE", no_viewstate, CitiusErrorCode::UnexpectedResponse,
       "login page missing __VIEWSTATE"},
      {"CAPTCHA", captcha, CitiusErrorCode::CaptchaRequired,
       "CITIUS requires a CAPTCHA; automated login is not possible"},
      {"more elements than a page may hold", overgrown, CitiusErrorCode::UnexpectedResponse,
       "login.aspx holds more than 200000 elements"},
  };
  // The same client is reused across rows; clearing per row lets the trail check see only this
  // row's single GET.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    portal.on("GET", kLogin, row.page);
    auto result = client->login(kCredentials);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, row.code);
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_FALSE(client->authenticated());
    EXPECT_EQ(trail(), std::vector<std::string>{"GET " + kLoginPathOnly});
  }
}

// The POST's answer is a sign-in page again. The reason comes from its error element, trimmed,
// with a generic text when that element is blank.
TEST_F(SessionTest, RefusedSignInReportsThePortalsReason) {
  struct Row {
    const char* name;
    Reply answer;
    CitiusErrorCode code;
    std::string message;
  };
  const Row rows[] = {
      {"portal's error text, trimmed",
       Reply::html(login_page_with_error("\n  Utilizador ou senha inválidos.  ")),
       CitiusErrorCode::InvalidCredentials, "Utilizador ou senha inválidos."},
      {"blank error span", Reply::html(login_page_with_error(" \t ")),
       CitiusErrorCode::InvalidCredentials, "invalid username or password"},
      {"CAPTCHA after the post", Reply::html(captcha_login_page()),
       CitiusErrorCode::CaptchaRequired,
       "CITIUS requires a CAPTCHA; automated login is not possible"},
      {"sign-in page without form state",
       Reply::html("<p>txtUserName txtUserPass</p><span class=\"error\">Conta bloqueada</span>"),
       CitiusErrorCode::InvalidCredentials, "Conta bloqueada"},
      // Not read, it would show no reason and pass for a wrong password.
      {"sign-in page with more elements than a page may hold",
       Reply::html(login_page_with_error("Utilizador ou senha inválidos.") +
                   testing_support::overgrown_page_html()),
       CitiusErrorCode::UnexpectedResponse, "login.aspx holds more than 200000 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    // Even a sign-in cookie does not count when the answer is the sign-in page again.
    Reply answer = row.answer;
    answer.set_cookie(kAuth + "=T; path=/");
    portal.on("POST", kLogin, answer);
    auto result = client->login(kCredentials);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, row.code);
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_FALSE(client->authenticated());
    // Counts the one GET and the one POST to the sign-in path, so a refused sign-in is not
    // retried.
    EXPECT_EQ(portal.requests_to(kLoginPathOnly).size(), 2u);  // tried once, never repeated
  }
}

// Without the auth cookie on a usable path the sign-in fails as invalid credentials. The message
// names the final status and URL: the POST's own address, or where a redirect led.
TEST_F(SessionTest, AnswerWithoutTheCookieIsNoSignIn) {
  struct Row {
    const char* name;
    Reply answer;
    std::string message;  // after "login did not issue auth cookie "
  };
  // Gives the redirect row somewhere to land, so its final answer is a 200 at /habilus/.
  portal.on("GET", "/habilus/", Reply::html("<p>Início</p>"));
  const Row rows[] = {
      {"200 in place", Reply::html("<p>ok</p>").set_cookie("other=1; path=/"),
       "(HTTP 200, url " + portal.origin() + kLogin + ")"},
      {"redirected", Reply::redirect("/habilus/"),
       "(HTTP 200, url " + portal.origin() + "/habilus/)"},
      {"cookie for a narrower path",
       Reply::html("<p>ok</p>").set_cookie(kAuth + "=T; path=/habilus"),
       "(HTTP 200, url " + portal.origin() + kLogin + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("POST", kLogin, row.answer);
    auto result = client->login(kCredentials);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CitiusErrorCode::InvalidCredentials);
    EXPECT_EQ(result.error().message, "login did not issue auth cookie " + row.message);
    EXPECT_FALSE(client->authenticated());
  }
}

// Success is judged by the cookie, not the status: a 500 that sets the auth cookie still counts as
// signed in.
TEST_F(SessionTest, ServerErrorThatSetsTheCookieStillSignsIn) {
  portal.on("POST", kLogin,
            Reply::html("<p>Erro interno</p>", 500).set_cookie(kAuth + "=T; path=/"));
  auto result = client->login(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
}

TEST_F(SessionTest, TransportFailuresAreNetworkErrors) {
  struct Row {
    const char* name;
    const char* method;
  };
  const Row rows[] = {{"sign-in page never answers", "GET"}, {"post never answers", "POST"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A separate portal per row, so the hanging answer never reaches the fixture's portal or
    // client.
    FakePortal hanging;
    testing_support::serve_signed_in_portal(hanging);
    hanging.on(row.method, kLogin, with_hang());
    // A 300 ms timeout keeps each hanging row short.
    auto impatient = CitiusClient::create(hanging.client_settings(300ms));
    ASSERT_TRUE(impatient);
    auto result = (*impatient)->login(kCredentials);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CitiusErrorCode::Network);
    EXPECT_TRUE(result.error().message.starts_with("network error: ")) << result.error().message;
    EXPECT_FALSE((*impatient)->authenticated());
  }
}

// On a kept session the only request is the Entrada check; a passing check sends nothing to the
// sign-in page.
TEST_F(SessionTest, KeptSessionIsCheckedOnEntradaOnly) {
  sign_in();
  auto result = client->ensure_session_with(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(trail(), std::vector<std::string>{"GET " + kEntrada});
}

TEST_F(SessionTest, KeptSessionFailingItsCheckIsRenewed) {
  sign_in();
  // The portal ended the session: Entrada shows the sign-in page once, then works again.
  portal.on_sequence(
      "GET", kEntrada,
      {Reply::html(login_page_html()), Reply::html(testing_support::entrada_page_html())});
  portal.on("POST", kLogin, Reply::redirect(kEntrada).set_cookie(kAuth + "=NEW; path=/"));
  auto result = client->ensure_session_with(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kEntrada, "GET " + kLoginPathOnly,
                                               "POST " + kLoginPathOnly, "GET " + kEntrada}));
  // The reset before the new sign-in dropped the old cookie: the sign-in page GET had none.
  EXPECT_FALSE(portal.requests()[1].cookie(kAuth).has_value());
}

// A check that fails in transport is treated like one that lands on the sign-in page. The refused
// attempt is not in the trail because only the fake portal records requests.
TEST_F(SessionTest, KeptSessionWhoseCheckFailsInTransportSignsInAgain) {
  sign_in();
  // The check is sent where nothing listens (a refused connection), then Entrada works again.
  portal.on_sequence("GET", kEntrada,
                     {Reply::redirect("https://127.0.0.1:1/habilus/myhabilus/Entrada.aspx"),
                      Reply::html(testing_support::entrada_page_html())});
  auto result = client->ensure_session_with(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kEntrada, "GET " + kLoginPathOnly,
                                               "POST " + kLoginPathOnly, "GET " + kEntrada}));
}

// The sign-out answer expires the auth cookie while the client's flag stays set.
// ensure_session_with then sees no cookie and signs in without first checking Entrada.
TEST_F(SessionTest, LostCookieMeansSignInWithoutAnEntradaCheck) {
  sign_in();
  portal.on("GET", "/habilus/sair.aspx",
            Reply::html("<p>Adeus</p>")
                .set_cookie(kAuth + "=; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
  ASSERT_TRUE(client->get_text("/habilus/sair.aspx"));
  ASSERT_TRUE(client->authenticated());  // the client does not notice by itself
  ASSERT_FALSE(client->has_auth_cookie());
  portal.clear_requests();

  auto result = client->ensure_session_with(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kLoginPathOnly, "POST " + kLoginPathOnly,
                                               "GET " + kEntrada}));
}

// The client here has never signed in, so each row tests verify_entrada alone. The Entrada answer
// is replaced per row.
TEST_F(SessionTest, VerifyEntradaJudgesTheStartPage) {
  const std::string origin = portal.origin();
  // Upper-case "Login" where kLoginPathOnly is lower-case, so the redirect row shows that matching
  // ignores letter case.
  portal.on("GET", "/habilus/myhabilus/Login.aspx", Reply::html("<p>Sessão terminada</p>"));
  portal.on("GET", "/habilus/Erro.aspx", Reply::html("<p>CITIUS - Erro inesperado</p>"));
  struct Row {
    const char* name;
    Reply entrada;
    std::optional<CitiusErrorCode> code;  // absent: success
    std::string message;
  };
  const Row rows[] = {
      {"Entrada page", Reply::html(testing_support::entrada_page_html()), std::nullopt, ""},
      {"sign-in page at the Entrada address", Reply::html(login_page_html()),
       CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)"},
      {"sent to Login.aspx, any letter case",
       Reply::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2f"),
       CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)"},
      {"sent to the error page", Reply::redirect("/habilus/Erro.aspx"),
       CitiusErrorCode::UnexpectedResponse,
       "Entrada.aspx check failed (HTTP 200, url " + origin + "/habilus/Erro.aspx)"},
      {"server error", Reply::html(testing_support::entrada_page_html(), 500),
       CitiusErrorCode::UnexpectedResponse,
       "Entrada.aspx check failed (HTTP 500, url " + origin + kEntrada + ")"},
      {"larger than a page may be",
       Reply::html(testing_support::entrada_page_html() + std::string(citius::kMaxPageBytes, ' ')),
       CitiusErrorCode::UnexpectedResponse,
       "portal page larger than " + std::string(citius::kMaxPageSize) + " at " + origin + kEntrada},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", kEntrada, row.entrada);
    auto result = client->verify_entrada();
    if (!row.code) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, *row.code);
      EXPECT_EQ(result.error().message, row.message);
    }
    EXPECT_FALSE(client->authenticated());  // the check never changes the flag
  }
}

// A failing check reports its error but leaves both the authenticated flag and the cookie in
// place. Renewal is left to ensure_session_with.
TEST_F(SessionTest, VerifyEntradaLeavesAKeptSessionAlone) {
  sign_in();
  portal.on("GET", kEntrada, Reply::html(login_page_html()));
  auto result = client->verify_entrada();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, CitiusErrorCode::InvalidCredentials);
  EXPECT_TRUE(client->authenticated());
  EXPECT_TRUE(client->has_auth_cookie());
  EXPECT_EQ(trail(), std::vector<std::string>{"GET " + kEntrada});
}

TEST_F(SessionTest, VerifyEntradaTransportFailureIsNetwork) {
  portal.on("GET", kEntrada, with_hang());
  // Uses the fixture's portal with a short timeout; the hang on Entrada is the only change.
  auto impatient = make_client(300ms);
  auto result = impatient->verify_entrada();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(result.error().message.starts_with("network error: ")) << result.error().message;
}

// Neither the password nor the session cookie's value may reach an error message or the
// process's standard error, whatever the portal answers.
TEST_F(SessionTest, SecretsReachNoMessageAndNothingIsPrinted) {
  const std::string password = "Segr3do-Unico";
  const std::string cookie_value(testing_support::kSessionCookieValue);
  const CitiusCredentials credentials{"advogado", password};
  // A refused sign-in page that echoes the posted values back into its inputs, inside the
  // element that holds the error text.
  const std::string echoing_page =
      "<html><body><div class=\"error\">Dados inválidos"
      "<input name=\"txtUserName\" value=\"advogado\">"
      "<input name=\"txtUserPass\" value=\"" +
      password + "\"></div></body></html>";
  struct Row {
    const char* name;
    Reply answer;
    bool signs_in;
  };
  // One row per outcome: signed in, refused with the password echoed, no sign-in cookie, and a
  // timeout, with the cookie value set under other names on the failing rows too.
  const Row rows[] = {
      {"signed in", Reply::redirect(kEntrada).set_cookie(kAuth + "=" + cookie_value + "; path=/"),
       true},
      {"refused, values echoed", Reply::html(echoing_page).set_cookie("x=" + cookie_value), false},
      {"no sign-in cookie", Reply::redirect("/habilus/?t=1").set_cookie("y=" + cookie_value),
       false},
      {"post never answered", with_hang(), false},
  };
  portal.on("GET", "/habilus/", Reply::html("<p>Início</p>"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("POST", kLogin, row.answer);
    // A fresh client per row, so every row begins with a full sign-in; 500 ms bounds the hanging
    // row.
    auto impatient = make_client(500ms);
    ::testing::internal::CaptureStderr();
    auto result = impatient->ensure_session_with(credentials);
    // verify_entrada runs even after a failed sign-in, so its error is checked for secrets as
    // well.
    auto check = impatient->verify_entrada();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.has_value(), row.signs_in);
    EXPECT_EQ(printed, "");
    // Collects the two errors, with nullptr standing for a call that succeeded.
    for (const auto* error :
         {result ? nullptr : &result.error(), check ? nullptr : &check.error()}) {
      if (error == nullptr) continue;
      EXPECT_EQ(error->message.find(password), std::string::npos) << error->message;
      EXPECT_EQ(error->message.find(cookie_value), std::string::npos) << error->message;
      // The debug text is checked for the password only.
      EXPECT_EQ(error->debug().find(password), std::string::npos);
    }
  }
}

// The first GET is redirected elsewhere. The POST must still go to kLogin, not to the address
// where the page was finally served.
TEST_F(SessionTest, FormIsPostedToTheFetchedAddressNotWhereItsAnswerEnded) {
  const std::string moved = "/habilus/myhabilus/outro/login.aspx";
  portal.on("GET", kLogin, Reply::redirect(moved));
  portal.on("GET", moved, Reply::html(login_page_html()));
  portal.on("POST", kLogin, Reply::html("<p>Bem-vindo</p>").set_cookie(kAuth + "=T; path=/"));
  auto result = client->login(kCredentials);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kLoginPathOnly, "GET " + moved,
                                               "POST " + kLoginPathOnly}));
  EXPECT_EQ(portal.requests().back().target, kLogin);
}
