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
  // Both within the page bound, together with `page`.
  const std::string large = varied_page(1536 * 1024);
  const std::string blank = "<html>" + std::string(citius::kMaxPageBytes - 8192, ' ') + "</html>";
  const Row rows[] = {
      {"gzip", "gzip", testing_support::gzip(page), page},
      {"x-gzip", "x-gzip", testing_support::gzip(page), page},
      {"coding names have no letter case", "GZip", testing_support::gzip(page), page},
      {"identity", "identity", page, page},
      {"identity then gzip", "identity, gzip", testing_support::gzip(page), page},
      {"no coding", "", page, page},
      {"1.5 MB page in many pieces", "gzip", testing_support::gzip(large), large},
      {"2 MB from a few KB", "gzip", testing_support::gzip(blank), blank},
      {"two gzip members", "gzip", testing_support::gzip(page) + testing_support::gzip(blank),
       page + blank},
      {"many members, some empty", "gzip",
       testing_support::gzip("a") + testing_support::gzip("") + testing_support::gzip(large) +
           testing_support::gzip("z"),
       "a" + large + "z"},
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
  std::string truncated_member = testing_support::gzip(page);
  truncated_member.resize(truncated_member.size() / 2);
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
      {"a second member cut short", Call::Text,
       Reply::html(testing_support::gzip(page) + truncated_member)
           .header("Content-Encoding", "gzip"),
       cut_short},
      {"a second member that does not decode", Call::Bytes,
       Reply::html(testing_support::gzip(page) + bad_checksum).header("Content-Encoding", "gzip"),
       "network error: corrupt gzip body: incorrect data check"},
      {"one stray byte after the stream", Call::Text,
       Reply::html(testing_support::gzip(page) + "\x1F").header("Content-Encoding", "gzip"),
       "network error: data after the end of the gzip body"},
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

// Counts what a streamed answer delivers and keeps its start, without holding the body.
class CountingConsumer : public citius::BodyConsumer {
 public:
  citius::Result<void> begin(std::uint16_t status, std::string_view,
                             std::uint64_t announced) override {
    ++begins;
    this->status = status;
    this->announced = announced;
    return {};
  }
  citius::Result<void> write(std::string_view piece) override {
    if (fail_on_write) return std::unexpected(*fail_on_write);
    if (kept.size() < 64) kept.append(piece.substr(0, 64 - kept.size()));
    bytes += piece.size();
    return {};
  }
  int begins = 0;
  std::uint16_t status = 0;
  std::uint64_t announced = 0;
  std::uint64_t bytes = 0;
  std::string kept;  // the first bytes
  std::optional<citius::CitiusError> fail_on_write;
};

TEST_F(ClientTest, StreamedBodiesArriveWholeAndInOrder) {
  const std::string document = "%PDF-1.4\n" + varied_page(3 * 1024 * 1024);
  Reply plain = Reply::html(document);
  plain.content_type = "application/pdf";
  Reply zipped = plain;
  zipped.gzip = true;
  struct Row {
    const char* name;
    Reply reply;
    std::uint64_t announced;
  };
  const Row rows[] = {
      {"plain", plain, document.size()},
      {"gzip (no decoded size announced)", zipped, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", "/doc", row.reply);
    struct Whole : citius::BodyConsumer {
      citius::Result<void> begin(std::uint16_t, std::string_view url, std::uint64_t a) override {
        announced = a;
        address = url;
        return {};
      }
      citius::Result<void> write(std::string_view piece) override {
        ++pieces;
        body.append(piece);
        return {};
      }
      std::uint64_t announced = 0;
      std::string address;
      int pieces = 0;
      std::string body;
    } whole;
    auto reply = client->get_streamed("/doc", whole);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->final_url, portal.origin() + "/doc");
    EXPECT_EQ(reply->size, document.size());
    EXPECT_TRUE(whole.body == document);
    EXPECT_GT(whole.pieces, 1);
    EXPECT_EQ(whole.announced, row.announced);
    EXPECT_EQ(whole.address, reply->final_url);
  }
}

TEST_F(ClientTest, AConsumerThatFailsEndsTheRequestWithItsError) {
  portal.on("GET", "/doc", Reply::html(varied_page(1024 * 1024)));
  portal.on("GET", "/ok", Reply::html("<p>ok</p>"));
  CountingConsumer failing;
  failing.fail_on_write =
      citius::CitiusError{CitiusErrorCode::UnexpectedResponse, "failed to write temp file: full"};
  auto reply = client->get_streamed("/doc", failing);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), *failing.fail_on_write);

  auto next = client->get_text("/ok");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "<p>ok</p>");
}

// A page and a document stop decoding at their bounds, so a small body that decodes to
// gigabytes (gzip members of 64 MiB of zeros, about 64 KB each) fails its request.
TEST_F(ClientTest, DecodedBodiesStopAtTheirBound) {
  const std::string member = testing_support::gzip(std::string(64u << 20, '\0'));
  std::string bomb;  // 1 GiB once decoded
  for (int i = 0; i < 16; ++i) bomb += member;
  portal.on("GET", "/bomb", Reply::html(bomb).header("Content-Encoding", "gzip"));
  portal.on("POST", "/bomb", Reply::html(bomb).header("Content-Encoding", "gzip"));
  const std::string at_bound = testing_support::gzip(std::string(citius::kMaxPageBytes, '\0'));
  portal.on("GET", "/bound", Reply::html(at_bound).header("Content-Encoding", "gzip"));
  portal.on("GET", "/over", Reply::html(std::string(citius::kMaxPageBytes + 1, 'x')));
  portal.on("GET", "/ok", Reply::html("<p>ok</p>"));
  const std::string page_too_large =
      "portal page larger than " + std::string(citius::kMaxPageSize) + " at " + portal.origin();

  auto exactly = client->get_text("/bound");
  ASSERT_TRUE(exactly) << exactly.error().message;
  EXPECT_EQ(exactly->body.size(), citius::kMaxPageBytes);
  exactly = {};

  enum class Call { Text, Post, Bytes };
  struct Row {
    const char* name;
    Call call;
    const char* path;
  };
  const Row rows[] = {
      {"gzip bomb page", Call::Text, "/bomb"},
      {"gzip bomb in reply to a form", Call::Post, "/bomb"},
      {"gzip bomb as bytes", Call::Bytes, "/bomb"},
      {"plain page one byte over", Call::Text, "/over"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<citius::CitiusError> error;
    if (row.call == Call::Text) {
      if (auto reply = client->get_text(row.path); !reply) error = reply.error();
    } else if (row.call == Call::Post) {
      if (auto reply = client->post_form(row.path, {{"a", "1"}}); !reply) error = reply.error();
    } else {
      if (auto reply = client->get_bytes(row.path); !reply) error = reply.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                           page_too_large + row.path}));
    auto next = client->get_text("/ok");
    ASSERT_TRUE(next) << next.error().message;
  }

  CountingConsumer document;
  auto streamed = client->get_streamed("/bomb", document);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                   "portal document larger than 512 MiB at " +
                                                       portal.origin() + "/bomb"}));
  EXPECT_EQ(document.bytes, citius::kMaxDocumentBytes);  // decoding stopped at the bound
  EXPECT_TRUE(client->get_text("/ok"));
}

TEST_F(ClientTest, RedirectsNeverLeaveHttps) {
  const std::string plain = portal.plain_http_origin();
  const std::string target = plain + "/landing";
  portal.on("GET", "/landing", Reply::html("landed in clear"));
  portal.on("POST", "/landing", Reply::html("landed in clear"));
  portal.on("GET", "/session", Reply::html("set").set_cookie("session=s3cr3t; path=/"));
  ASSERT_TRUE(client->get_text("/session"));
  enum class Call { Get, Post };
  struct Row {
    const char* name;
    Call call;
    int status;
  };
  const Row rows[] = {
      {"a page", Call::Get, 302},
      {"a page, moved for good", Call::Get, 301},
      {"a form turned into a GET", Call::Post, 303},
      {"a form sent again", Call::Post, 307},
      {"a form sent again for good", Call::Post, 308},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", "/away", Reply::redirect(target, row.status));
    portal.on("POST", "/away", Reply::redirect(target, row.status));
    auto reply = row.call == Call::Get ? client->get_text("/away")
                                       : client->post_form("/away", {{"txtUserPass", "pw"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), citius::map_network("redirect to " + target + " refused: not https"));
  }
  // Two hops in: the refusal comes wherever the chain leaves https.
  portal.on("GET", "/first", Reply::redirect("/away"));
  EXPECT_FALSE(client->get_text("/first"));
  for (const auto& request : portal.requests()) EXPECT_FALSE(request.plain_http);

  // The listener answers: an address given in plain http is still fetched as asked.
  auto direct = client->get_text(target);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "landed in clear");
}

TEST_F(ClientTest, AFormIsSentAgainOnlyToThePortal) {
  // The certificate also names localhost: another origin on the same server.
  const std::string other = "https://localhost:" + std::to_string(portal.port());
  portal.on("GET", "/landing", Reply::html("landed"));
  portal.on("POST", "/landing", Reply::html("landed"));
  struct Row {
    const char* name;
    std::string location;
    int status;
    bool followed;
    const char* method;  // of the request that reaches /landing
  };
  const Row rows[] = {
      {"307 to another origin", other + "/landing", 307, false, ""},
      {"308 to another origin", other + "/landing", 308, false, ""},
      {"303 to another origin is a GET without the form", other + "/landing", 303, true, "GET"},
      {"307 within the portal", portal.origin() + "/landing", 307, true, "POST"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    portal.on("POST", "/post", Reply::redirect(row.location, row.status));
    auto reply = client->post_form("/post", {{"field", "value"}});
    const auto landing = portal.requests_to("/landing");
    if (row.followed) {
      ASSERT_TRUE(reply) << reply.error().message;
      ASSERT_EQ(landing.size(), 1u);
      EXPECT_EQ(landing[0].method, row.method);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), citius::map_network("redirect to " + row.location +
                                                   " refused: a form is only sent again to the "
                                                   "portal"));
      EXPECT_TRUE(landing.empty());
    }
  }
}

TEST_F(ClientTest, TheSignInFormIsNeverSentAgainToAnotherOrigin) {
  testing_support::serve_signed_in_portal(portal);
  const std::string other = "https://localhost:" + std::to_string(portal.port());
  const std::string plain = portal.plain_http_origin();
  const std::string password = "pal4vra-passe";
  for (const std::string& elsewhere : {other, plain}) {
    SCOPED_TRACE(elsewhere);
    portal.clear_requests();
    portal.on("POST", std::string(citius::kLoginPath),
              Reply::redirect(elsewhere + std::string(citius::kLoginPath), 307));
    auto signed_in = client->login({"advogada", password});
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().code, CitiusErrorCode::Network);
    EXPECT_FALSE(client->authenticated());
    int carrying_password = 0;
    for (const auto& request : portal.requests()) {
      if (request.body.find(password) != std::string::npos) ++carrying_password;
    }
    EXPECT_EQ(carrying_password, 1);  // the portal's own sign-in post alone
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

// A redirect's body is nobody's: whatever it holds, the reader gets the final answer alone,
// and a streamed reader is started once, for that answer.
TEST_F(ClientTest, OnlyTheFinalAnswerReachesTheReader) {
  Reply short_text = Reply::redirect("/landing");
  short_text.body = "Found. Redirecting to /landing";
  short_text.content_type = "text/plain; charset=utf-8";
  Reply large = Reply::redirect("/landing");
  large.body = "%PDF-1.4\n" + varied_page(1024 * 1024);
  large.content_type = "application/octet-stream";
  Reply undecodable = Reply::redirect("/landing").header("Content-Encoding", "gzip");
  struct Row {
    const char* name;
    Reply redirect;
  };
  const Row rows[] = {
      {"the page IIS writes", Reply::redirect("/landing")},
      {"a short text", short_text},
      {"a megabyte that is no page", large},
      {"named gzip but not gzip", undecodable},
  };
  const std::string landing = "<html><body>landed</body></html>";
  portal.on("GET", "/start", Reply::redirect("/moved"));
  portal.on("POST", "/start", Reply::redirect("/moved", 303));
  portal.on("GET", "/landing", Reply::html(landing));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", "/moved", row.redirect);

    auto page = client->get_text("/start");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->body, landing);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->final_url, portal.origin() + "/landing");
    auto posted = client->post_form("/start", {{"a", "1"}});
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->body, landing);
    auto bytes = client->get_bytes("/start");
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->body.begin(), bytes->body.end()), landing);
    CountingConsumer streamed;
    auto reply = client->get_streamed("/start", streamed);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(streamed.begins, 1);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.announced, landing.size());
    EXPECT_EQ(streamed.kept, landing);
    EXPECT_EQ(reply->size, landing.size());
  }
}

// A Location is read as a browser reads it, against the address of the answer that sent it.
TEST_F(ClientTest, RedirectTargetsResolveAgainstTheAnswersAddress) {
  struct Row {
    const char* name;
    std::string location;
    std::string landing;  // the target the portal sees, path with query
  };
  const Row rows[] = {
      {"absolute path", "/habilus/landing.aspx", "/habilus/landing.aspx"},
      {"relative to the folder", "landing.aspx?x=1", "/habilus/dir/landing.aspx?x=1"},
      {"up a folder", "../landing.aspx", "/habilus/landing.aspx"},
      {"query alone", "?x=2", "/habilus/dir/moved.aspx?x=2"},
      {"full address", portal.origin() + "/landing.aspx", "/landing.aspx"},
      {"scheme-relative", "//127.0.0.1:" + std::to_string(portal.port()) + "/landing.aspx",
       "/landing.aspx"},
      {"space and non-ASCII", "/p\xC3\xA1gina nova.aspx", "/p%C3%A1gina%20nova.aspx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    portal.on("GET", "/habilus/dir/moved.aspx", Reply::redirect(row.location));
    portal.on("GET", row.landing, Reply::html("landed"));
    auto page = client->get_text("/habilus/dir/moved.aspx");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->body, "landed");
    EXPECT_EQ(page->final_url, portal.origin() + row.landing);
  }
}

// The bound holds for the whole request: the bodies of its redirects count toward it, so a
// chain of large redirect bodies cannot add up to more than one page may hold.
TEST_F(ClientTest, RedirectBodiesCountTowardTheBound) {
  const std::size_t quarter = citius::kMaxPageBytes / 4;
  const auto redirect_with_body = [](std::string location, std::size_t size) {
    Reply reply = Reply::redirect(std::move(location));
    reply.body = std::string(size, 'r');
    return reply;
  };
  portal.on("GET", "/a", redirect_with_body("/b", quarter));
  portal.on("GET", "/b", redirect_with_body("/c", quarter));
  portal.on("GET", "/c", redirect_with_body("/end", quarter));
  portal.on("GET", "/ok", Reply::html("<p>ok</p>"));
  struct Row {
    const char* name;
    std::size_t last_hop;  // the body size at /end: a redirect's or the final page's
    bool last_hop_redirects;
    const char* too_large_at;  // nullptr: the page is read
  };
  const Row rows[] = {
      {"three redirects and a page fill the bound", citius::kMaxPageBytes - 3 * quarter, false,
       nullptr},
      {"one byte more in the page", citius::kMaxPageBytes - 3 * quarter + 1, false, "/end"},
      {"a fourth redirect body leaves nothing for the page", citius::kMaxPageBytes - 3 * quarter,
       true, "/landing"},
      {"a fourth redirect body past the bound", citius::kMaxPageBytes - 3 * quarter + 1, true,
       "/end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.clear_requests();
    portal.on("GET", "/end",
              row.last_hop_redirects ? redirect_with_body("/landing", row.last_hop)
                                     : Reply::html(std::string(row.last_hop, 'p')));
    portal.on("GET", "/landing", Reply::html("<p>landed</p>"));

    auto page = client->get_text("/a");
    if (row.too_large_at == nullptr) {
      ASSERT_TRUE(page) << page.error().message;
      EXPECT_EQ(page->body, std::string(row.last_hop, 'p'));
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().code, CitiusErrorCode::UnexpectedResponse);
      EXPECT_TRUE(page.error().message.starts_with("portal page larger than "))
          << page.error().message;
      EXPECT_TRUE(page.error().message.ends_with(" at " + portal.origin() + row.too_large_at))
          << page.error().message;
    }
    page = {};
    EXPECT_TRUE(client->get_text("/ok"));
  }
}

// A body whose announced length is beyond the bound is refused at its headers, before any of
// it is read: here the portal announces more than it sends and then closes, which would be a
// transport failure had the client started reading.
TEST_F(ClientTest, AnAnnouncedLengthBeyondTheBoundIsRefusedBeforeTheBody) {
  const auto announcing = [](std::uint64_t length) {
    Reply reply = Reply::html("%PDF-1.4 the start of something large");
    reply.announce_length = length;
    return reply;
  };
  Reply redirect = Reply::redirect("/landing");
  redirect.announce_length = citius::kMaxPageBytes + 1;
  portal.on("GET", "/page", announcing(citius::kMaxPageBytes + 1));
  portal.on("GET", "/at-the-bound", announcing(citius::kMaxPageBytes));
  portal.on("GET", "/document", announcing(citius::kMaxDocumentBytes + 1));
  portal.on("GET", "/redirect", redirect);
  portal.on("GET", "/landing", Reply::html("<p>landed</p>"));
  enum class Call { Text, Streamed };
  struct Row {
    const char* name;
    Call call;
    const char* path;
    std::string message_start;  // of an UnexpectedResponse; empty: a Network failure
  };
  const Row rows[] = {
      {"a page", Call::Text, "/page", "portal page larger than "},
      {"a redirect on the way to a page", Call::Text, "/redirect", "portal page larger than "},
      {"a document", Call::Streamed, "/document", "portal document larger than "},
      {"a page announced at the bound is read", Call::Text, "/at-the-bound", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingConsumer consumer;
    std::optional<citius::CitiusError> error;
    if (row.call == Call::Text) {
      if (auto reply = client->get_text(row.path); !reply) error = reply.error();
    } else {
      if (auto reply = client->get_streamed(row.path, consumer); !reply) error = reply.error();
    }
    ASSERT_TRUE(error.has_value());
    if (row.message_start.empty()) {
      EXPECT_EQ(error->code, CitiusErrorCode::Network) << error->message;
      continue;
    }
    EXPECT_EQ(error->code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_TRUE(error->message.starts_with(row.message_start)) << error->message;
    EXPECT_TRUE(error->message.ends_with(" at " + portal.origin() + row.path)) << error->message;
    EXPECT_EQ(consumer.begins, 0);
  }
  EXPECT_TRUE(portal.requests_to("/landing").empty());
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
