// needs: keyring
// Sign-in with the credentials kept in the Secret Service (a throwaway one per test).
#include <gtest/gtest.h>

#include <string>

#include "citius/client.hpp"
#include "citius/secrets.hpp"
#include "support/fake_portal.hpp"
#include "support/keyring_items.hpp"

using citius::CitiusClient;
using citius::CitiusErrorCode;
using testing_support::FakePortal;
using testing_support::Reply;

namespace {

const std::string kLogin(citius::kLoginPath);
const std::string kEntrada(citius::kEntradaPath);

// The POST is answered in place, so a sign-in is one GET and one POST, and any Entrada request a
// test sees is a check.
class StoredSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::serve_signed_in_portal(portal);
    // Signed in in place, so that every Entrada request below is a check.
    portal.on("POST", kLogin,
              Reply::html("<p>Bem-vindo</p>")
                  .set_cookie(std::string(citius::kAuthCookieName) + "=T; path=/"));
    auto created = CitiusClient::create(portal.client_settings());
    ASSERT_TRUE(created) << created.error().message;
    client = std::move(*created);
  }

  // Method and path of each request the portal has recorded, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakePortal portal;
  std::unique_ptr<CitiusClient> client;
};

}  // namespace

// Both operations fail as not configured before sending anything, so the portal records no
// request.
TEST_F(StoredSessionTest, NoStoredCredentialsMakeNoRequest) {
  ASSERT_TRUE(citius::secrets::clear());
  for (auto operation : {&CitiusClient::ensure_session, &CitiusClient::test_connection}) {
    // Calls each member function through a pointer-to-member on the same client.
    auto result = (client.get()->*operation)();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CitiusErrorCode::NotConfigured);
    EXPECT_EQ(result.error().message, "CITIUS credentials are not configured");
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(StoredSessionTest, StoredCredentialsArePostedExactlyAsStored) {
  // The leading and trailing blanks must survive: "  utilizador " is posted as "++utilizador+".
  ASSERT_TRUE(citius::secrets::save({"  utilizador ", "segredo"}));
  auto result = client->ensure_session();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(client->authenticated());
  auto posts = portal.requests_to("/habilus/myhabilus/login.aspx");
  // The GET and the POST both use this path; index 1 is the POST.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find("&txtUserName=++utilizador+&txtUserPass=segredo&"),
            std::string::npos)
      << posts[1].body;
}

// test_connection makes sure of a session, then checks Entrada itself, so the number of Entrada
// requests shows which path ran.
TEST_F(StoredSessionTest, TestConnectionChecksEntradaAfterTheSession) {
  ASSERT_TRUE(citius::secrets::save({"utilizador", "segredo"}));
  const std::string login_path = "/habilus/myhabilus/login.aspx";

  auto fresh = client->test_connection();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + login_path, "POST " + login_path,
                                               "GET " + kEntrada}));

  portal.clear_requests();
  auto kept = client->test_connection();
  ASSERT_TRUE(kept) << kept.error().message;
  // Two checks: one from making sure of the kept session, one from test_connection itself.
  EXPECT_EQ(trail(), (std::vector<std::string>{"GET " + kEntrada, "GET " + kEntrada}));

  portal.on("GET", kEntrada, Reply::redirect("/habilus/Erro.aspx"));
  portal.on("GET", "/habilus/Erro.aspx", Reply::html("<p>CITIUS - Erro inesperado</p>"));
  auto broken = client->test_connection();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(broken.error().message,
            "Entrada.aspx check failed (HTTP 200, url " + portal.origin() + "/habilus/Erro.aspx)");
}

TEST_F(StoredSessionTest, UnreadableStoredCredentialsFailEverySignInAlike) {
  // The stored record repeats the username key, and every call must reject it without reaching the
  // portal.
  testing_support::keyring::store_raw(citius::secrets::kService, "credentials",
                                      R"({"username":"ana","password":"Pw-123","username":"b"})");
  std::string first_message;
  for (auto operation : {&CitiusClient::ensure_session, &CitiusClient::test_connection,
                         &CitiusClient::ensure_session}) {
    auto result = (client.get()->*operation)();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_TRUE(result.error().message.starts_with("failed to parse stored credentials: "))
        << result.error().message;
    EXPECT_EQ(result.error().message.find("Pw-123"), std::string::npos);
    // The first error sets the expected text; each later call, including a repeat of
    // ensure_session, must give the same message.
    if (first_message.empty()) first_message = result.error().message;
    EXPECT_EQ(result.error().message, first_message);
  }
  EXPECT_TRUE(portal.requests().empty());
  EXPECT_FALSE(client->authenticated());
}
