// The demo portal signs in its one demo user only, and serves documents that are PDF files.
#include <gtest/gtest.h>

#include <string>

#include "citius/client.hpp"
#include "citius/secrets.hpp"
#include "demo/sample_pdf.hpp"
#include "demo/sample_world.hpp"
#include "support/fake_portal.hpp"

namespace {

// Each test gets a fresh FakePortal serving the sample world and a client made from that portal's
// settings; the ASSERT in SetUp ends the test before the body runs when the client cannot be made.
struct DemoPortal : ::testing::Test {
  testing_support::FakePortal portal;
  std::unique_ptr<citius::CitiusClient> client;

  void SetUp() override {
    demo::serve_sample_world(portal);
    auto made = citius::CitiusClient::create(portal.client_settings());
    ASSERT_TRUE(made) << made.error().message;
    client = std::move(*made);
  }
};

// Each refused pair must fail with InvalidCredentials and carry the portal's own error text; the
// leading blank shows that the name is compared as given, not trimmed.
TEST_F(DemoPortal, SignsInTheDemoUserOnly) {
  struct Row {
    const char* name;
    citius::CitiusCredentials credentials;
  };
  const Row refused[] = {
      {"wrong password", {demo::kDemoUsername, "wrong"}},
      {"other user", {"ana", demo::kDemoPassword}},
      {"blanks around the name", {std::string(" ") + demo::kDemoUsername, demo::kDemoPassword}},
  };
  // The same client is reused across the refusals, so a failed attempt must not stop the correct
  // pair from signing in afterwards.
  for (const auto& row : refused) {
    auto signed_in = client->ensure_session_with(row.credentials);
    ASSERT_FALSE(signed_in) << row.name;
    EXPECT_EQ(signed_in.error().code, citius::CitiusErrorCode::InvalidCredentials) << row.name;
    EXPECT_EQ(signed_in.error().message, "Utilizador ou palavra-passe inválidos.") << row.name;
  }
  auto signed_in = client->ensure_session_with({demo::kDemoUsername, demo::kDemoPassword});
  EXPECT_TRUE(signed_in) << signed_in.error().message;
  // Besides sign-in returning success, the client's verify_entrada check must pass on the session
  // it now holds.
  EXPECT_TRUE(client->verify_entrada());
}

// Walks every court, section, case, history page and movement; document n of a movement with
// reference R is fetched with token "A" + R + "-" + n, so reference 123's second document is
// "A123-1".
TEST_F(DemoPortal, EveryDocumentOfTheWorldIsAPdf) {
  const auto world = demo::sample_world();
  int documents = 0;
  for (const auto& court : world.courts) {
    for (const auto& section : court.sections) {
      for (const auto& c : section.cases) {
        for (const auto& page : c.history_pages) {
          for (const auto& m : page) {
            if (!m.documents) continue;
            // The count grows in the loop step, so every document fetched is counted once.
            for (std::size_t n = 0; n < m.documents->size(); ++n, ++documents) {
              const std::string token = "A" + m.reference + "-" + std::to_string(n);
              auto reply = client->get_bytes(
                  "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=" + token);
              ASSERT_TRUE(reply) << token;
              const std::string body(reply->body.begin(), reply->body.end());
              EXPECT_TRUE(body.starts_with("%PDF-1.4\n")) << token;
              EXPECT_TRUE(body.ends_with("%%EOF\n")) << token;
              // The document names its case and its own title from the popup.
              EXPECT_NE(body.find(demo::to_windows_1252(c.process_number)), std::string::npos)
                  << token;
              EXPECT_NE(body.find(demo::to_windows_1252((*m.documents)[n].text)), std::string::npos)
                  << token;
            }
          }
        }
      }
    }
  }
  // Guards against a world whose walk passes by finding no documents at all.
  EXPECT_GE(documents, 10);
}

}  // namespace
