#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citius/error.hpp"
#include "citius/secrets.hpp"

namespace citius {

inline constexpr std::string_view kAuthCookieName = "BB190A91-FCC5-45e5-A6AB-64FE138EE987";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0";
inline constexpr std::string_view kLoginPath =
    "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
inline constexpr std::string_view kEntradaPath = "/habilus/myhabilus/Entrada.aspx";

// One portal answer decoded as text (UTF-8, malformed sequences replaced by U+FFFD).
struct TextResponse {
  std::string final_url;
  std::string body;
  std::uint16_t status = 0;
};

// One portal answer kept as bytes (after gzip decoding).
struct BytesResponse {
  std::uint16_t status = 0;
  std::string final_url;
  std::vector<std::uint8_t> body;
};

// The most a page may hold once decoded. The portal's largest pages hold a few hundred
// kilobytes; a larger answer (a gzip bomb, an endless page) fails its request instead of
// filling the memory. Parsing a page costs up to about 75 bytes of memory per byte of its
// text, so a page at the bound costs at most about 150 MB to read, whatever its markup.
inline constexpr std::uint64_t kMaxPageBytes = 2ULL << 20;
// kMaxPageBytes as messages write it.
inline constexpr std::string_view kMaxPageSize = "2 MiB";
static_assert(kMaxPageBytes == 2ULL << 20, "kMaxPageSize names another bound");
// The most a document may hold once decoded. Documents go to their file as they arrive,
// so this bound protects the disk rather than the memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 512ULL << 20;

// Receives the decoded body of a streamed answer as it arrives.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  // Called once, before the first piece of the final answer's body (never for an answer
  // without body), with its status, its address and the decoded size it announces (0 when
  // unknown). An error ends the request with that error.
  virtual Result<void> begin(std::uint16_t status, std::string_view final_url,
                             std::uint64_t announced_size) = 0;
  // The next piece of the decoded body, in order. An error ends the request with that error.
  virtual Result<void> write(std::string_view piece) = 0;
};

// A streamed answer: its body went to a BodyConsumer.
struct StreamedResponse {
  std::uint16_t status = 0;
  std::string final_url;
  std::uint64_t size = 0;  // decoded bytes handed to the consumer
};

// Ordered (name, value) pairs of an application/x-www-form-urlencoded post.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Where the portal is and how long one request may take.
struct ClientSettings {
  std::string portal_origin;                   // absolute https origin, no path
  std::chrono::milliseconds timeout{120'000};  // whole exchange, connect to last byte
  // PEM of authorities trusted in addition to the system store; empty for none.
  // Honoured by development builds only; verification is never turned off.
  std::string extra_ca_file;

  // The build settings; development builds let DOSSARIM_PORTAL_ORIGIN and
  // DOSSARIM_PORTAL_CA_FILE override them. Fails when an override is not acceptable.
  static Result<ClientSettings> from_build_and_environment();
};

// The absolute URL of a path (resolved against the portal origin) or of an address that
// begins with "http://" or "https://" (read alone). Fails with UnexpectedResponse
// "invalid URL <input>: ...", "invalid base URL: ..." or "invalid relative URL <input>: ...".
Result<std::string> resolve_url(std::string_view input, std::string_view portal_origin);

// A transport failure of the HTTP client as the integration reports it: Network,
// "network error: " and the cause.
CitiusError map_network(std::string_view cause);

// Decodes bytes as UTF-8, replacing each maximal malformed subpart by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The application/x-www-form-urlencoded serialization of ordered pairs.
std::string encode_form(const FormPairs& pairs);

// The portal session: one HTTP client, its in-memory cookie jar and the signed-in flag.
// Used by one thread at a time (callers hold the client lock of CitiusState).
class CitiusClient {
 public:
  // Builds the one HTTP client (one connection pool and cookie jar for the client's life).
  // Fails with Network "failed to create HTTP client: ...", e.g. when extra_ca_file is unreadable.
  static Result<std::unique_ptr<CitiusClient>> create(ClientSettings settings);
  ~CitiusClient();
  CitiusClient(const CitiusClient&) = delete;
  CitiusClient& operator=(const CitiusClient&) = delete;

  // GET; every status is returned, transport failures are Network errors. A gzip body
  // (of one member or several) is decoded; one that stops before the end of its stream or
  // does not decode, and a body in any other coding, is a Network error too (as for every
  // request). Redirects (a 3xx with a Location) are followed (at most 10, only to https
  // addresses; a Network error otherwise); their bodies are read and dropped. The bodies of a
  // request, its redirects' as sent and its final answer's once decoded, may hold at most
  // kMaxPageBytes together: beyond, or when an answer announces a length beyond what is left,
  // the request is an UnexpectedResponse error (an announced length is refused before any of
  // its body is read).
  Result<TextResponse> get_text(std::string_view address);
  // Form post with the pairs in their given order, as get_text otherwise. A 301, 302 or 303
  // in reply is followed with a GET; any other redirect repeats the post, which is only ever
  // sent again to the portal's origin (a redirect elsewhere is a Network error).
  Result<TextResponse> post_form(std::string_view address, const FormPairs& pairs);
  // GET keeping the body as bytes, within kMaxPageBytes, as get_text otherwise.
  Result<BytesResponse> get_bytes(std::string_view address);
  // GET handing the final answer's decoded body to `consumer` as it arrives, within
  // kMaxDocumentBytes (UnexpectedResponse beyond), as get_text otherwise. A consumer's error
  // ends the request and is its result.
  Result<StreamedResponse> get_streamed(std::string_view address, BodyConsumer& consumer);

  // Whether the jar holds the portal's sign-in cookie for the origin's root path.
  bool has_auth_cookie() const;
  // Forgets every cookie of every domain and the signed-in flag.
  void reset();

  bool authenticated() const { return authenticated_; }
  const ClientSettings& settings() const { return settings_; }

  // Sign-in and session keeping.
  // Makes sure of a session using the stored credentials (NotConfigured when none).
  Result<void> ensure_session();
  // Keeps a session that passes the Entrada check, otherwise signs in anew.
  Result<void> ensure_session_with(const CitiusCredentials& credentials);
  // Signs in through the portal's sign-in form, after a reset.
  Result<void> login(const CitiusCredentials& credentials);
  // Checks that the start page answers as a signed-in Entrada page.
  Result<void> verify_entrada();
  // ensure_session, then verify_entrada.
  Result<void> test_connection();

  // Number of TCP connections the HTTP client has opened so far (diagnostics, benchmarks).
  long connections_opened() const;

 private:
  struct Impl;
  explicit CitiusClient(ClientSettings settings, std::unique_ptr<Impl> impl);

  ClientSettings settings_;
  std::unique_ptr<Impl> impl_;
  bool authenticated_ = false;
};

}  // namespace citius
