#include "citius/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"

using citius::CitiusClient;
using citius::CitiusErrorCode;
using testing_support::FakePortal;
using testing_support::RecordedRequest;
using testing_support::Reply;
using namespace std::chrono_literals;

namespace citius {
void PrintTo(const CitiusError& error, std::ostream* out) {
  *out << error.debug();
}
}  // namespace citius

namespace {

const std::string kAuth(citius::kAuthCookieName);

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = make_client(); }

  std::unique_ptr<CitiusClient> make_client(std::chrono::milliseconds timeout = 10s) {
    auto created = CitiusClient::create(portal.client_settings(timeout));
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : nullptr;
  }

  // The Cookie names the portal saw on the latest request to `path`.
  std::map<std::string, std::string> cookies_last_sent_to(std::string_view path) {
    auto seen = portal.requests_to(path);
    return seen.empty() ? std::map<std::string, std::string>{} : seen.back().cookies;
  }

  FakePortal portal;  // declared first: outlives the client and its connections
  std::unique_ptr<CitiusClient> client;
};

// Routes /r/N to redirect to /r/N-1, and /r/0 to a page.
void serve_redirect_chain(FakePortal& portal, int length) {
  for (int i = 1; i <= length; ++i) {
    portal.on("GET", "/r/" + std::to_string(i), Reply::redirect("/r/" + std::to_string(i - 1)));
  }
  portal.on("GET", "/r/0", Reply::html("end of chain"));
}

}  // namespace

// ---- Pure functions -------------------------------------------------------------------

TEST(ResolveUrl, ResolvesAgainstThePortalOrigin) {
  const std::string origin = "https://citius.example.pt";
  struct Row {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"absolute path", "/habilus/myhabilus/Entrada.aspx",
       "https://citius.example.pt/habilus/myhabilus/Entrada.aspx"},
      {"path with query", "/habilus/myhabilus/h.aspx?ID=1",
       "https://citius.example.pt/habilus/myhabilus/h.aspx?ID=1"},
      {"no leading slash", "h.aspx?ID=1", "https://citius.example.pt/h.aspx?ID=1"},
      {"empty text", "", "https://citius.example.pt/"},
      {"other host stays", "https://other.example.org/x.pdf?a=1",
       "https://other.example.org/x.pdf?a=1"},
      {"http stays http", "http://other.example.org/", "http://other.example.org/"},
      {"capital scheme goes the relative way", "HTTPS://other.example.org/x",
       "https://other.example.org/x"},
      {"dot segments", "/habilus/a/../Entrada.aspx",
       "https://citius.example.pt/habilus/Entrada.aspx"},
      // What a browser's URL parser does with the text it is given.
      {"blanks and line breaks around", " \t/habilus/x.aspx?w=1\r\n",
       "https://citius.example.pt/habilus/x.aspx?w=1"},
      {"tabs and line breaks inside are dropped", "/habilus/x\n.as\tpx?w=a\r\nb",
       "https://citius.example.pt/habilus/x.aspx?w=ab"},
      {"blank before an absolute address", " https://other.example.org/x",
       "https://other.example.org/x"},
      {"blank after an absolute address", "https://other.example.org/x ",
       "https://other.example.org/x"},
      {"backslashes before the query are slashes", "\\habilus\\x.aspx?p=a\\b",
       "https://citius.example.pt/habilus/x.aspx?p=a\\b"},
      {"space and non-ASCII in upper-case hex", "/p\xC3\xA9 x.aspx?n=\xC3\xA9 1#f r",
       "https://citius.example.pt/p%C3%A9%20x.aspx?n=%C3%A9%201#f%20r"},
      {"characters a path or query cannot hold", "/a\"<>`{}b?q=\"'<>`{}",
       "https://citius.example.pt/a%22%3C%3E%60%7B%7Db?q=%22%27%3C%3E`{}"},
      {"escapes already there are kept", "/a%2Fb?x=%e9&y=%zz",
       "https://citius.example.pt/a%2Fb?x=%e9&y=%zz"},
      {"control byte encoded", "/x\x01y", "https://citius.example.pt/x%01y"},
      {"host in lower case", "https://Other.EXAMPLE.org/X", "https://other.example.org/X"},
      {"host of a capital scheme in lower case", "HTTPS://Other.example.org/",
       "https://other.example.org/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = citius::resolve_url(row.input, origin);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, row.expected);
  }
}

TEST(ResolveUrl, NamesTheStepThatFailed) {
  struct Row {
    const char* name;
    const char* input;
    const char* origin;
    const char* prefix;
  };
  const Row rows[] = {
      {"absolute without host", "https://", "https://citius.example.pt", "invalid URL https://: "},
      {"absolute bad host", "https://a b/", "https://citius.example.pt",
       "invalid URL https://a b/: "},
      {"capital scheme without host", "HTTPS://", "https://citius.example.pt",
       "invalid relative URL HTTPS://: "},
      {"scheme-relative bad host", "//a b/x", "https://citius.example.pt",
       "invalid relative URL //a b/x: "},
      {"bad origin", "/habilus/", "not a url", "invalid base URL: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = citius::resolve_url(row.input, row.origin);
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_TRUE(url.error().message.starts_with(row.prefix)) << url.error().message;
    EXPECT_GT(url.error().message.size(), std::string_view(row.prefix).size());  // has a cause
  }
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalMalformedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Row rows[] = {
      {"ascii and valid sequences", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"latin-1 byte", "Ju\xEDzo", "Ju" + r + "zo"},
      {"truncated three-byte at end", "x\xE2\x82", "x" + r},
      {"truncated three-byte before ascii",
       "\xE2\x82"
       "A",
       r + "A"},
      {"truncated four-byte",
       "\xF1\x80\x80"
       "z",
       r + "z"},
      {"overlong lead C0", "\xC0\xAF", r + r},
      {"E0 with too low second byte", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation bytes", "\x80\xBF", r + r},
      {"F5 and FF never start", "\xF5\xFF", r + r},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ascii runs around bad and good bytes",
       "abc\xFF"
       "def\xC3\xA9"
       "ghi",
       "abc" + r +
           "def\xC3\xA9"
           "ghi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(citius::decode_utf8_lossy(row.bytes), row.expected);
  }
}

TEST(EncodeForm, SerializesPairsInOrder) {
  struct Row {
    const char* name;
    citius::FormPairs pairs;
    const char* expected;
  };
  const Row rows[] = {
      {"space and non-ascii", {{"b", "x y"}, {"a", "\xC3\xA9&"}}, "b=x+y&a=%C3%A9%26"},
      {"unreserved set", {{"k", "AZaz09*-._~+=/"}}, "k=AZaz09*-._%7E%2B%3D%2F"},
      {"empty value and repeated name",
       {{"__EVENTTARGET", ""}, {"x", "1"}, {"x", "2"}},
       "__EVENTTARGET=&x=1&x=2"},
      {"name encoded too", {{"ImBtnLogin.x", "32"}, {"a b", "c"}}, "ImBtnLogin.x=32&a+b=c"},
      {"no pairs", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(citius::encode_form(row.pairs), row.expected);
  }
}

TEST(ClientSettings, DevelopmentBuildsTakeOverridesFromTheEnvironment) {
  testing_support::TempDir dir;
  struct Row {
    const char* name;
    const char* origin;    // nullptr: unset
    const char* expected;  // nullptr: refused
  };
  const Row rows[] = {
      {"unset gives the build setting", nullptr, DOSSARIM_PORTAL_ORIGIN_SETTING},
      {"empty gives the build setting", "", DOSSARIM_PORTAL_ORIGIN_SETTING},
      {"loopback with port", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"trailing slash dropped", "https://portal.test/", "https://portal.test"},
      {"default port dropped", "https://portal.test:443", "https://portal.test"},
      {"plain http refused", "http://portal.test", nullptr},
      {"path refused", "https://portal.test/habilus", nullptr},
      {"query refused", "https://portal.test/?a=1", nullptr},
      {"user information refused", "https://user:Pa55word@portal.test", nullptr},
      {"not a url", "portal.test", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.origin) {
      ::setenv("DOSSARIM_PORTAL_ORIGIN", row.origin, 1);
    } else {
      ::unsetenv("DOSSARIM_PORTAL_ORIGIN");
    }
    auto settings = citius::ClientSettings::from_build_and_environment();
    if (row.expected) {
      ASSERT_TRUE(settings) << settings.error().message;
      EXPECT_EQ(settings->portal_origin, row.expected);
      EXPECT_EQ(settings->timeout, std::chrono::seconds(DOSSARIM_PORTAL_TIMEOUT_SECONDS_SETTING));
    } else {
      ASSERT_FALSE(settings);
      EXPECT_NE(settings.error().message.find("DOSSARIM_PORTAL_ORIGIN"), std::string::npos);
      EXPECT_EQ(settings.error().message.find("Pa55word"), std::string::npos);
    }
  }
  ::unsetenv("DOSSARIM_PORTAL_ORIGIN");

  ::setenv("DOSSARIM_PORTAL_CA_FILE", (dir.path() / "missing.pem").c_str(), 1);
  auto missing = citius::ClientSettings::from_build_and_environment();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("DOSSARIM_PORTAL_CA_FILE"), std::string::npos);

  FakePortal portal;
  ::setenv("DOSSARIM_PORTAL_CA_FILE", portal.ca_file().c_str(), 1);
  auto with_ca = citius::ClientSettings::from_build_and_environment();
  ::unsetenv("DOSSARIM_PORTAL_CA_FILE");
  ASSERT_TRUE(with_ca) << with_ca.error().message;
  EXPECT_EQ(with_ca->extra_ca_file, portal.ca_file());
}

// ---- Requests against the fake portal -------------------------------------------------

TEST_F(ClientTest, GetReturnsStatusFinalAddressAndBodyForEveryStatus) {
  portal.on("GET", "/ok", Reply::html("<p>olá</p>"));
  portal.on("GET", "/fails", Reply::html("server trouble", 500));
  struct Row {
    const char* name;
    const char* path;
    std::uint16_t status;
    const char* body;
  };
  const Row rows[] = {
      {"200", "/ok", 200, "<p>olá</p>"},
      {"404 is a response", "/nowhere", 404, "no route"},
      {"500 is a response", "/fails", 500, "server trouble"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = client->get_text(row.path);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, row.status);
    EXPECT_EQ(page->body, row.body);
    EXPECT_EQ(page->final_url, portal.origin() + row.path);
  }
  for (const auto& request : portal.requests()) {
    EXPECT_EQ(request.header("User-Agent"), std::string(citius::kUserAgent));
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
  }
}

TEST_F(ClientTest, NonUtf8BytesBecomeReplacementCharactersWhateverTheCharset) {
  Reply latin1 = Reply::html("Tribunal de Coimbra - Ju\xEDzo Local C\xEDvel");
  latin1.content_type = "text/html; charset=iso-8859-1";
  portal.on("GET", "/latin1", latin1);
  auto page = client->get_text("/latin1");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->body, "Tribunal de Coimbra - Ju\xEF\xBF\xBDzo Local C\xEF\xBF\xBDvel");

  auto bytes = client->get_bytes("/latin1");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->body.begin(), bytes->body.end()),
            "Tribunal de Coimbra - Ju\xEDzo Local C\xEDvel");
}

TEST_F(ClientTest, GzipBodiesAreDecodedForTextAndBytes) {
  Reply page = Reply::html("<html>" + std::string(5000, 'x') + "</html>");
  page.gzip = true;
  portal.on("GET", "/zipped", page);
  Reply pdf;
  pdf.content_type = "application/pdf";
  pdf.body = std::string("%PDF-1.4\n\0\xFF\xD8 binary", 18);
  pdf.gzip = true;
  portal.on("GET", "/doc.pdf", pdf);

  auto text = client->get_text("/zipped");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->body, page.body);
  auto bytes = client->get_bytes("/doc.pdf");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(std::string(bytes->body.begin(), bytes->body.end()), pdf.body);
}

// A page of `size` bytes that does not compress to almost nothing, so that its gzip
// encoding arrives in many pieces.
std::string varied_page(std::size_t size) {
  std::string page = "<html><body>";
  unsigned state = 12345;
  while (page.size() < size) {
    state = state * 1103515245u + 12345u;
    page += "<td>" + std::to_string(state >> 8) + "</td>";
  }
  return page + "</body></html>";
}

TEST_F(ClientTest, BodiesAreDecodedByTheContentCodingTheyName) {
  const std::string page = "<html><p>Histórico</p>" + std::string(3000, 'x') + "</html>";
  struct Row {
    const char* name;
    std::string coding;  // the Content-Encoding header; empty sends none
    std::string sent;
    std::string expected;
  };
  const std::string large = varied_page(2 * 1024 * 1024);
  const std::string blank = "<html>" + std::string(4 * 1024 * 1024, ' ') + "</html>";
  const Row rows[] = {
      {"gzip", "gzip", testing_support::gzip(page), page},
      {"x-gzip", "x-gzip", testing_support::gzip(page), page},
      {"coding names have no letter case", "GZip", testing_support::gzip(page), page},
      {"identity", "identity", page, page},
      {"identity then gzip", "identity, gzip", testing_support::gzip(page), page},
      {"no coding", "", page, page},
      {"2 MB page in many pieces", "gzip", testing_support::gzip(large), large},
      {"4 MB from a few KB", "gzip", testing_support::gzip(blank), blank},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply = Reply::html(row.sent);
    if (!row.coding.empty()) reply.header("Content-Encoding", row.coding);
    portal.on("GET", "/coded", reply);

    auto text = client->get_text("/coded");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->body, row.expected);
    auto bytes = client->get_bytes("/coded");
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->body.begin(), bytes->body.end()), row.expected);
  }
}

// A gzip body that stops before its end (the answer's framing intact, so the transport sees
// nothing wrong) or that does not decode is not the page: the request fails, and the client
// goes on to serve the next one.
TEST_F(ClientTest, GzipBodiesThatDoNotDecodeWholeAreNetworkFailures) {
  enum class Call { Text, Bytes, Post };
  const std::string page = varied_page(200 * 1024);
  Reply truncated = Reply::html(page);
  truncated.gzip = true;
  truncated.truncate_gzip = true;
  std::string bad_checksum = testing_support::gzip(page);
  bad_checksum[bad_checksum.size() - 8] ^= 0x01;
  Reply plain_named_gzip = Reply::html(page);
  plain_named_gzip.header("Content-Encoding", "gzip");
  Reply unknown = Reply::html(page);
  unknown.header("Content-Encoding", "br");
  struct Row {
    const char* name;
    Call call;
    Reply reply;
    std::string message;
  };
  const std::string cut_short = "network error: gzip body ended before the end of its stream";
  const Row rows[] = {
      {"truncated page", Call::Text, truncated, cut_short},
      {"truncated document", Call::Bytes, truncated, cut_short},
      {"truncated reply to a form", Call::Post, truncated, cut_short},
      {"wrong checksum", Call::Text, Reply::html(bad_checksum).header("Content-Encoding", "gzip"),
       "network error: corrupt gzip body: incorrect data check"},
      {"data after the end of the stream", Call::Text,
       Reply::html(testing_support::gzip(page) + "<p>more</p>").header("Content-Encoding", "gzip"),
       "network error: data after the end of the gzip body"},
      {"not gzip at all", Call::Bytes, plain_named_gzip,
       "network error: corrupt gzip body: incorrect header check"},
      {"a coding that was not asked for", Call::Text, unknown,
       "network error: unsupported content encoding: br"},
  };
  portal.on("GET", "/ok", Reply::html("<p>ok</p>"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", "/coded", row.reply);
    portal.on("POST", "/coded", row.reply);

    std::optional<citius::CitiusError> error;
    if (row.call == Call::Text) {
      if (auto reply = client->get_text("/coded"); !reply) error = reply.error();
    } else if (row.call == Call::Bytes) {
      if (auto reply = client->get_bytes("/coded"); !reply) error = reply.error();
    } else {
      if (auto reply = client->post_form("/coded", {{"a", "1"}}); !reply) error = reply.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, (citius::CitiusError{CitiusErrorCode::Network, row.message}));

    auto next = client->get_text("/ok");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "<p>ok</p>");
  }
}

TEST_F(ClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  serve_redirect_chain(portal, 11);
  auto ten = client->get_text("/r/10");
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end of chain");
  EXPECT_EQ(ten->final_url, portal.origin() + "/r/0");

  auto eleven = client->get_text("/r/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(eleven.error().message.starts_with("network error: ")) << eleven.error().message;
  EXPECT_TRUE(portal.requests_to("/r/0").size() == 1u);  // the refused chain never got there
}

TEST_F(ClientTest, PostSendsTheEncodedPairsAsAForm) {
  portal.on("POST", "/habilus/form.aspx?ID=7", Reply::html("posted"));
  auto reply = client->post_form("/habilus/form.aspx?ID=7", {{"b", "x y"}, {"a", "\xC3\xA9&"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "posted");
  auto posts = portal.requests_to("/habilus/form.aspx");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/habilus/form.aspx?ID=7");
  EXPECT_EQ(posts[0].body, "b=x+y&a=%C3%A9%26");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].header("Expect"), std::nullopt);

  // A GET after a post is a plain GET again.
  portal.on("GET", "/after", Reply::html("got"));
  ASSERT_TRUE(client->get_text("/after"));
  auto get = portal.requests_to("/after");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].method, "GET");
  EXPECT_EQ(get[0].body, "");
}

TEST_F(ClientTest, RedirectedPostsFollowTheBrowserRule) {
  struct Row {
    const char* name;
    int status;
    const char* next_method;
    bool body_repeated;
  };
  const Row rows[] = {
      {"301 becomes GET", 301, "GET", false},      {"302 becomes GET", 302, "GET", false},
      {"303 becomes GET", 303, "GET", false},      {"307 repeats the post", 307, "POST", true},
      {"308 repeats the post", 308, "POST", true},
  };
  portal.on("GET", "/landing", Reply::html("landed"));
  portal.on("POST", "/landing", Reply::html("landed"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    portal.on("POST", "/post", Reply::redirect("/landing", row.status));
    auto reply = client->post_form("/post", {{"field", "value 1"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "landed");
    EXPECT_EQ(reply->final_url, portal.origin() + "/landing");
    auto landing = portal.requests_to("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_EQ(landing[0].method, row.next_method);
    EXPECT_EQ(landing[0].body, row.body_repeated ? "field=value+1" : "");
    EXPECT_EQ(landing[0].header("Content-Type").has_value(), row.body_repeated);
  }
}

TEST_F(ClientTest, CookiesTravelOnEveryRedirectHop) {
  portal.on("GET", "/start", Reply::redirect("/next").set_cookie("first=1; path=/"));
  portal.on("GET", "/next", Reply::redirect("/end").set_cookie("second=2; path=/"));
  portal.on("GET", "/end", Reply::html("done"));
  auto page = client->get_text("/start");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->body, "done");
  EXPECT_EQ(cookies_last_sent_to("/next"), (std::map<std::string, std::string>{{"first", "1"}}));
  EXPECT_EQ(cookies_last_sent_to("/end"),
            (std::map<std::string, std::string>{{"first", "1"}, {"second", "2"}}));
}

TEST_F(ClientTest, AuthCookieCountsOnlyForTheOriginRoot) {
  struct Row {
    const char* name;
    std::string set_cookie;
    bool expected;
  };
  const Row rows[] = {
      {"root path, any value", kAuth + "=ABCDEF; path=/; HttpOnly", true},
      {"empty value", kAuth + "=; path=/", true},
      {"secure cookie over https", kAuth + "=x; path=/; secure", true},
      {"narrower path", kAuth + "=x; path=/habilus", false},
      {"name differs in case", "bb190a91-fcc5-45e5-a6ab-64fe138ee987=x; path=/", false},
      {"other cookie", "ASP.NET_SessionId=abc; path=/", false},
      {"already expired", kAuth + "=x; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT", false},
      {"no path, set by a page at the root", kAuth + "=x", true},
      {"max-age zero", kAuth + "=x; path=/; max-age=0", false},
      {"domain of the origin's host", kAuth + "=x; path=/; domain=127.0.0.1", true},
  };
  EXPECT_FALSE(client->has_auth_cookie()) << "empty jar";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->reset();
    portal.on("GET", "/set", Reply::html("set").set_cookie(row.set_cookie));
    ASSERT_TRUE(client->get_text("/set"));
    EXPECT_EQ(client->has_auth_cookie(), row.expected);
  }
  client->reset();
  EXPECT_FALSE(client->has_auth_cookie()) << "after reset";

  // Set by a redirect answer on the way somewhere else.
  portal.on("GET", "/signin", Reply::redirect("/home").set_cookie(kAuth + "=T; path=/"));
  portal.on("GET", "/home", Reply::html("home"));
  ASSERT_TRUE(client->get_text("/signin"));
  EXPECT_TRUE(client->has_auth_cookie());

  // Removed by the portal (expired in the past).
  portal.on(
      "GET", "/signout",
      Reply::html("bye").set_cookie(kAuth + "=; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
  ASSERT_TRUE(client->get_text("/signout"));
  EXPECT_FALSE(client->has_auth_cookie());
}

TEST_F(ClientTest, AuthCookieOfAnotherHostDoesNotCount) {
  // The portal certificate also names localhost, a host other than the origin 127.0.0.1.
  const std::string other = "https://localhost:" + std::to_string(portal.port());
  portal.on("GET", "/set", Reply::html("set").set_cookie(kAuth + "=x; path=/"));
  ASSERT_TRUE(client->get_text(other + "/set"));
  EXPECT_FALSE(client->has_auth_cookie());
}

TEST_F(ClientTest, ResetForgetsCookiesOfEveryDomain) {
  const std::string other = "https://localhost:" + std::to_string(portal.port());
  portal.on("GET", "/set",
            Reply::html("set").set_cookie(kAuth + "=x; path=/").set_cookie("k=v; path=/"));
  portal.on("GET", "/look", Reply::html("look"));
  ASSERT_TRUE(client->get_text("/set"));
  ASSERT_TRUE(client->get_text(other + "/set"));
  ASSERT_TRUE(client->has_auth_cookie());

  client->reset();
  EXPECT_FALSE(client->authenticated());
  EXPECT_FALSE(client->has_auth_cookie());
  ASSERT_TRUE(client->get_text("/look"));
  ASSERT_TRUE(client->get_text(other + "/look"));
  for (const auto& request : portal.requests_to("/look")) {
    EXPECT_TRUE(request.cookies.empty()) << request.header("Cookie").value_or("");
  }
}

TEST_F(ClientTest, HangingPortalFailsWithNetworkWhenTheWaitRunsOut) {
  Reply hang;
  hang.hang = true;
  portal.on("GET", "/hang", hang);
  portal.on("POST", "/hang", hang);
  auto impatient = make_client(300ms);
  ASSERT_TRUE(impatient);
  auto get = impatient->get_text("/hang");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(get.error().message.starts_with("network error: ")) << get.error().message;
  auto post = impatient->post_form("/hang", {{"a", "b"}});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().code, CitiusErrorCode::Network);
}

TEST_F(ClientTest, ConnectionLostBeforeTheBodyIsANetworkFailure) {
  Reply cut;
  cut.cut_off = true;
  portal.on("GET", "/cut", cut);
  portal.on("GET", "/next", Reply::html("next"));
  auto text = client->get_text("/cut");
  auto bytes = client->get_bytes("/cut");
  ASSERT_FALSE(text);
  ASSERT_FALSE(bytes);
  for (const auto& error : {text.error(), bytes.error()}) {
    EXPECT_EQ(error.code, CitiusErrorCode::Network);
    EXPECT_TRUE(error.message.starts_with("network error: ")) << error.message;
  }
  auto next = client->get_text("/next");  // the client recovers on a new connection
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "next");
}

TEST_F(ClientTest, SlowAnswerWithinTheWaitSucceeds) {
  Reply slow = Reply::html("slow");
  slow.delay = 200ms;
  portal.on("GET", "/slow", slow);
  auto page = client->get_text("/slow");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->body, "slow");
}

TEST_F(ClientTest, OneConnectionCarriesSuccessiveRequests) {
  portal.on("GET", "/page", Reply::html("page"));
  portal.on("POST", "/page", Reply::html("posted"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client->get_text("/page"));
    ASSERT_TRUE(client->post_form("/page", {{"i", std::to_string(i)}}));
  }
  EXPECT_EQ(portal.requests().size(), 8u);
  EXPECT_EQ(portal.connection_count(), 1u);
  EXPECT_EQ(client->connections_opened(), 1);
}

TEST_F(ClientTest, UntrustedCertificateIsANetworkFailure) {
  auto settings = portal.client_settings();
  settings.extra_ca_file.clear();
  auto strict = CitiusClient::create(settings);
  ASSERT_TRUE(strict) << strict.error().message;
  auto page = (*strict)->get_text("/");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(ClientTest, AddressesOutsideTheWebAreRefused) {
  for (const char* address : {"file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(address);
    auto page = client->get_text(address);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, CitiusErrorCode::Network);
  }
  portal.on("GET", "/to-file", Reply::redirect("file:///etc/hostname"));
  auto redirected = client->get_text("/to-file");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().code, CitiusErrorCode::Network);
}

TEST(ClientCreate, UnreadableExtraCaFileFailsCreation) {
  citius::ClientSettings settings;
  settings.portal_origin = "https://127.0.0.1:1";
  settings.extra_ca_file = "/nonexistent/ca.pem";
  auto client = CitiusClient::create(settings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(client.error().message.starts_with("failed to create HTTP client: "))
      << client.error().message;
}
