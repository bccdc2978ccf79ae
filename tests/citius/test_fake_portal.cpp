/*
 * Tests the FakePortal test server over TLS with an independent client. Routes are matched first
 * by full target, then by path, and otherwise answered with 404 "no route". Every request is
 * recorded with its method, target, body and headers. Replies can run in sequences, set cookies,
 * be gzipped, hang until shutdown, or drop the connection.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>

#include "support/fake_portal.hpp"

using testing_support::FakePortal;
using testing_support::RecordedRequest;
using testing_support::Reply;

namespace {

// A client independent of the one under test, trusting only the portal's own authority.
std::unique_ptr<httplib::SSLClient> client_for(const FakePortal& portal) {
  // Keep-alive lets connection_count show whether one connection was reused.
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", portal.port());
  client->set_ca_cert_path(portal.ca_file().c_str());
  client->enable_server_certificate_verification(true);
  // With keep-alive, every request in a test can share one connection.
  client->set_keep_alive(true);
  return client;
}

}  // namespace

TEST(FakePortal, ServesRoutesByTargetThenPathThenNoRoute) {
  FakePortal portal;
  portal.on("GET", "/a.aspx?ID=1", Reply::html("exact"));
  portal.on("GET", "/a.aspx", Reply::html("by path"));
  portal.on("POST", "/a.aspx", Reply::html("posted", 201));
  auto client = client_for(portal);

  struct Row {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"exact target", "GET", "/a.aspx?ID=1", 200, "exact"},
      {"other query falls back to path", "GET", "/a.aspx?ID=2", 200, "by path"},
      {"no query", "GET", "/a.aspx", 200, "by path"},
      {"method counts", "POST", "/a.aspx?ID=1", 201, "posted"},
      {"unknown path", "GET", "/b.aspx", 404, "no route"},
  };
  // The rows run in order, so the recorded requests can be checked by index below.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = std::string(row.method) == "GET" ? client->Get(row.target)
                                                : client->Post(row.target, "x=1", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, row.body);
  }
  auto recorded = portal.requests();
  ASSERT_EQ(recorded.size(), std::size(rows));
  EXPECT_EQ(recorded[0].target, "/a.aspx?ID=1");
  EXPECT_EQ(recorded[0].path, "/a.aspx");
  EXPECT_EQ(recorded[3].method, "POST");
  EXPECT_EQ(recorded[3].body, "x=1");
  // Header lookup in a recorded request ignores case.
  EXPECT_EQ(recorded[3].header("content-TYPE"), "text/plain");
  EXPECT_EQ(portal.requests_to("/a.aspx").size(), 4u);
  EXPECT_EQ(portal.connection_count(), 1u);  // one kept-alive connection
  portal.clear_requests();
  EXPECT_TRUE(portal.requests().empty());
}

TEST(FakePortal, SequenceRepeatsItsLastReplyAndHandlersSeeCookies) {
  FakePortal portal;
  portal.on_sequence("GET", "/s", {Reply::html("one"), Reply::html("two")});
  portal.on(
      "GET", "/echo", testing_support::Handler([](const RecordedRequest& r) {
        // Each cookie value is split at its first '=' only, so "b=x=y" yields "x=y".
        return Reply::html(r.cookie("b").value_or("none") + "|" + r.cookie("a").value_or("none"));
      }));
  portal.on("GET", "/go", Reply::redirect("/s", 303).set_cookie("k=v; path=/"));
  auto client = client_for(portal);

  EXPECT_EQ(client->Get("/s")->body, "one");
  EXPECT_EQ(client->Get("/s")->body, "two");
  // A sequence keeps answering with its last reply once it runs out.
  EXPECT_EQ(client->Get("/s")->body, "two");
  EXPECT_EQ(client->Get("/echo", {{"Cookie", "a=1; b=x=y"}})->body, "x=y|1");

  auto go = client->Get("/go");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 303);
  EXPECT_EQ(go->get_header_value("Location"), "/s");
  EXPECT_EQ(go->get_header_value("Set-Cookie"), "k=v; path=/");
}

TEST(FakePortal, GzipIsTheReplysChoiceAlone) {
  FakePortal portal;
  portal.on("GET", "/plain", Reply::html("plain text page"));
  Reply zipped = Reply::html("zipped page");
  zipped.gzip = true;
  portal.on("GET", "/zipped", zipped);
  auto client = client_for(portal);
  // Decompression is turned off so the raw body can be inspected.
  client->set_decompress(false);
  httplib::Headers accept{{"Accept-Encoding", "gzip"}};

  auto plain = client->Get("/plain", accept);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, "plain text page");

  auto raw = client->Get("/zipped", accept);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get_header_value("Content-Encoding"), "gzip");
  ASSERT_GE(raw->body.size(), 2u);
  // The raw body starts with the gzip magic bytes, so it was compressed by the server.
  EXPECT_EQ(static_cast<unsigned char>(raw->body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw->body[1]), 0x8b);

  client->set_decompress(true);
  EXPECT_EQ(client->Get("/zipped", accept)->body, "zipped page");
  // The portal records the request headers as they were sent.
  EXPECT_EQ(portal.requests()[0].header("Accept-Encoding"), "gzip");  // recorded as sent
}

TEST(FakePortal, ShutsDownPromptlyWhileAReplyHangs) {
  auto portal = std::make_unique<FakePortal>();
  Reply hang;
  hang.hang = true;
  portal->on("GET", "/hang", hang);
  auto client = client_for(*portal);
  // The 300 ms read timeout makes the client give up on the hanging reply.
  client->set_read_timeout(std::chrono::milliseconds(300));

  auto res = client->Get("/hang");
  EXPECT_FALSE(res);  // gave up waiting
  EXPECT_EQ(portal->requests_to("/hang").size(), 1u);

  // The hanging handler is released by the destructor; a stuck shutdown would hang here.
  client.reset();
  portal.reset();
}

TEST(FakePortal, CutOffReplyDropsTheConnectionBeforeTheBody) {
  FakePortal portal;
  Reply cut;
  cut.cut_off = true;
  portal.on("GET", "/cut", cut);
  portal.on("GET", "/fine", Reply::html("fine"));
  auto client = client_for(portal);
  EXPECT_FALSE(client->Get("/cut"));
  // A cut-off reply drops only that connection; the portal keeps serving later requests.
  auto fine = client->Get("/fine");  // the portal goes on serving
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}
