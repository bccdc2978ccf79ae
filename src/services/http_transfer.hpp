#pragma once

// HTTP(S) transfers for the services (release manifests, update packages, file upload
// and download). The only place of the services that touches libcurl.
//
// Every transfer verifies the server's certificate and host name; waits are bounded (connect
// timeout, a stall limit, an optional limit on the whole exchange); redirects are followed
// (at most 10) only to the schemes the transfer allows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dossarim::services {

// Request headers as (name, value) pairs, sent in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Which URL schemes a transfer accepts, for the first request and for every redirect.
enum class AllowedSchemes { HttpsOnly, HttpAndHttps };

struct TransferSettings {
  AllowedSchemes schemes = AllowedSchemes::HttpsOnly;
  std::chrono::milliseconds connect_timeout{30'000};
  // The transfer fails when no byte moves for this long.
  std::chrono::milliseconds stall_timeout{60'000};
  // Limit on the whole exchange, connect to last byte; none when zero.
  std::chrono::milliseconds total_timeout{0};
  // Least time between two progress reports (the last report is always made).
  std::chrono::milliseconds progress_interval{100};
  // Test-only: a PEM file of extra trusted authorities, added to the system store (development
  // builds only; a release build refuses to transfer with it set). Verification stays on.
  std::string extra_ca_file;
};

// How far a transfer has come. `total` is absent while unknown (no Content-Length).
struct TransferProgress {
  std::uint64_t chunk = 0;  // bytes moved since the previous report
  std::uint64_t done = 0;   // bytes moved so far
  std::optional<std::uint64_t> total;
};

// Receives each piece of the response body in order; a failure stops the transfer and
// becomes its error.
using BodySink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Called as the body moves (the response body for a download, the request body for an
// upload). Reports are spaced out by TransferSettings::progress_interval except the last one,
// after which `done` equals the bytes moved.
using ProgressReport = std::function<void(const TransferProgress&)>;

// One exchange.
struct HttpExchange {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;             // absolute, of an allowed scheme
  HttpHeaders headers;
  // The request body, read from this descriptor (from its current offset) for `body_size`
  // bytes; -1 for none.
  int body_fd = -1;
  std::uint64_t body_size = 0;
  // Receives the response body; when unset the body is kept in HttpResult::body, up to
  // `max_body` bytes (a longer body fails the transfer).
  BodySink sink;
  std::uint64_t max_body = 16 * 1024 * 1024;
  // A bound on the response body whether kept or handed to the sink: a response announcing
  // a longer body fails at once, before its body is read; one without a length fails as soon
  // as it grows past the bound. None when unset.
  std::optional<std::uint64_t> max_length;
  ProgressReport progress;
};

struct HttpResult {
  long status = 0;
  std::string body;  // empty when a sink received it
};

// The extra trusted authorities of a development build: the PEM file that
// DOSSARIM_PORTAL_CA_FILE names (the local test servers' authority, the same one the portal
// client trusts). Empty when unset, and always in release builds, which ignore it.
std::string development_ca_file();

// Performs one exchange. Any HTTP status is a result; failures are transport failures
// (connection, certificate, time-out, a refused scheme), a failing sink or a refused request
// ("invalid header", an unsupported method). Messages name the host, never the query.
std::expected<HttpResult, std::string> http_transfer(const TransferSettings& settings,
                                                     const HttpExchange& exchange);

// True when `name` is an HTTP header token and `value` holds no line break or NUL.
bool valid_header(std::string_view name, std::string_view value);

// The scheme, host and port of an absolute URL, for messages ("https://host:8443"); the text
// "the address" when it does not parse.
std::string url_origin(std::string_view url);

}  // namespace dossarim::services
