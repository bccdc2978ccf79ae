/*
 * Runs one HTTP exchange through a libcurl easy handle, driven by a Transfer object that lives
 * only for one http_transfer call. run checks the request first (method, scheme, headers,
 * development-only CA), then configure sets every option and registers the callbacks, then curl
 * performs the exchange. During the exchange curl calls on_write for response bytes and on_read
 * and on_seek for the request body. Both paths feed moved, which spaces out progress reports. An
 * error that a callback records in sink_error_ takes precedence over curl's own result code;
 * url_origin reduces addresses to scheme, host and port for every message.
 */
#include "services/http_transfer.hpp"

#include "common/curl_support.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#ifndef DOSSARIM_DEV_BUILD
// Unless the build defines it, this is a release build: a transfer with an extra CA file is
// refused and development_ca_file ignores the environment.
#define DOSSARIM_DEV_BUILD 0
#endif

namespace dossarim::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
// The body of a failed status is kept for the message, up to this many bytes.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

using common::curl::CurlString;
using common::curl::EasyPtr;
using common::curl::read_file;
using common::curl::SlistPtr;
using common::curl::system_ca_bundle;
using common::curl::UrlPtr;

// Checked before each transfer and each url_origin call; a failure becomes "cannot start the HTTP
// client" or the "the address" fallback.
bool global_init() {
  return common::curl::global_init_once() == CURLE_OK;
}

// Letters, digits and the listed punctuation only, so "X-Id" is a valid name while "X Id", "X:Id"
// or any non-ASCII byte is not.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using common::curl::Setup;

// The state of one running exchange, shared with curl's callbacks.
class Transfer {
 public:
  // Only references are kept, so settings and exchange must outlive the Transfer; http_transfer
  // keeps both alive for the whole run call.
  Transfer(const TransferSettings& settings, const HttpExchange& exchange)
      : settings_(settings), exchange_(exchange) {}

  // Refusals are checked before a curl handle exists, so a bad request fails without touching the
  // network. sink_error_ is checked before rc because a callback that aborts leaves curl with only
  // a generic code. Any status, including 404, is returned as a result.
  std::expected<HttpResult, std::string> run() {
    if (!global_init()) return std::unexpected(std::string("cannot start the HTTP client"));
    if (auto refused = refuse_request(); !refused.empty()) return std::unexpected(refused);
    easy_.reset(curl_easy_init());
    if (!easy_) return std::unexpected(std::string("cannot start the HTTP client"));
    if (auto cause = configure(); !cause.empty()) return std::unexpected(failure(cause));
    if (exchange_.body_fd >= 0) {
      body_start_ = ::lseek(exchange_.body_fd, 0, SEEK_CUR);
      if (body_start_ < 0) body_start_ = 0;  // a pipe: no rewind on redirects
    }
    last_report_ = Clock::now();
    CURLcode rc = curl_easy_perform(easy_.get());
    if (!sink_error_.empty()) return std::unexpected(sink_error_);
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(too_long(exchange_.max_length.value_or(0)));
    }
    if (rc != CURLE_OK) return std::unexpected(failure(cause(rc)));
    long status = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      return std::unexpected(failure("no response status"));
    }
    // Only a 2xx status gets the closing progress report; an error page is never reported as
    // progress.
    if (is_success(status)) final_report();
    return HttpResult{status, std::move(body_)};
  }

 private:
  static bool is_success(long status) { return status >= 200 && status < 300; }
  bool uploading() const { return exchange_.body_fd >= 0; }

  // Returns the first reason that applies, or an empty string to accept. Method names are compared
  // exactly, so "get" is refused.
  std::string refuse_request() const {
    if (exchange_.method != "GET" && exchange_.method != "POST" && exchange_.method != "PUT") {
      return "unsupported method " + exchange_.method;
    }
    if (exchange_.method == "GET" && uploading()) return "a GET request carries no body";
    if (!scheme_allowed()) {
      return settings_.schemes == AllowedSchemes::HttpsOnly
                 ? "only https addresses are allowed"
                 : "only http and https addresses are allowed";
    }
    for (const auto& [name, value] : exchange_.headers) {
      if (!valid_header(name, value)) return "invalid header " + name;
    }
#if !DOSSARIM_DEV_BUILD
    if (!settings_.extra_ca_file.empty()) {
      return "extra certificate authorities are a development setting";
    }
#endif
    return {};
  }

  bool scheme_allowed() const {
    const auto colon = exchange_.url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = exchange_.url.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "https" ||
           (scheme == "http" && settings_.schemes == AllowedSchemes::HttpAndHttps);
  }

  // The one place where a transfer is configured.
  std::string configure() {
    // configure returns setup.cause(), which run treats as success when it is empty; steps after a
    // failed one are skipped where they check setup.ok().
    Setup setup(easy_.get());
    const char* schemes = settings_.schemes == AllowedSchemes::HttpsOnly ? "https" : "http,https";
    setup.opt(CURLOPT_PROTOCOLS_STR, schemes)
        .opt(CURLOPT_REDIR_PROTOCOLS_STR, schemes)
        .opt(CURLOPT_FOLLOWLOCATION, 1L)
        .opt(CURLOPT_MAXREDIRS, kMaxRedirects)
        .opt(CURLOPT_SSL_VERIFYPEER, 1L)
        .opt(CURLOPT_SSL_VERIFYHOST, 2L)
        .opt(CURLOPT_NOSIGNAL, 1L)
        .opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()))
        .opt(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .opt(CURLOPT_LOW_SPEED_TIME,
             std::max(1L, static_cast<long>(settings_.stall_timeout.count() / 1000)))
        .opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()))
        .opt(CURLOPT_ERRORBUFFER, error_buffer_.data())
        .opt(CURLOPT_WRITEFUNCTION, &Transfer::on_write)
        .opt(CURLOPT_WRITEDATA, static_cast<void*>(this))
        .opt(CURLOPT_URL, exchange_.url.c_str());
    if (exchange_.max_length) {
      // curl refuses an announced length beyond this before the body; on_write does the rest.
      constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
      // The min keeps a huge bound such as UINT64_MAX from turning negative when cast; it becomes
      // curl_off_t's largest value.
      setup.opt(CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(std::min(*exchange_.max_length, kMost)));
    }

    // No "Expect: 100-continue" round trip before a body.
    headers_.reset(curl_slist_append(nullptr, "Expect:"));
    // After a failure here setup.ok() is false, so the header loop below stops at once.
    if (!headers_) setup.fail("out of memory");
    for (const auto& [name, value] : exchange_.headers) {
      if (!setup.ok()) break;
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Appending to a non-empty list returns that same head. Releasing first stops the reset from
      // freeing the list it is about to hold; on failure headers_ still owns the old list.
      if (curl_slist* grown = curl_slist_append(headers_.get(), line.c_str())) {
        (void)headers_.release();
        headers_.reset(grown);
      } else {
        setup.fail("out of memory");
      }
    }
    setup.opt(CURLOPT_HTTPHEADER, headers_.get());

    if (exchange_.method == "GET") {
      setup.opt(CURLOPT_HTTPGET, 1L);
    } else if (!uploading()) {
      // A POST or PUT without a body sends an explicit empty body of length 0, so curl never waits
      // for input; PUT gets its verb through CUSTOMREQUEST.
      setup.opt(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}).opt(CURLOPT_POSTFIELDS, "");
      if (exchange_.method == "PUT") setup.opt(CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
      const auto size = static_cast<curl_off_t>(exchange_.body_size);
      // The seek callback lets curl rewind the body when it must send it again, as on a redirect.
      setup.opt(CURLOPT_READFUNCTION, &Transfer::on_read)
          .opt(CURLOPT_READDATA, static_cast<void*>(this))
          .opt(CURLOPT_SEEKFUNCTION, &Transfer::on_seek)
          .opt(CURLOPT_SEEKDATA, static_cast<void*>(this));
      if (exchange_.method == "PUT") {
        setup.opt(CURLOPT_UPLOAD, 1L).opt(CURLOPT_INFILESIZE_LARGE, size);
      } else {
        setup.opt(CURLOPT_POST, 1L).opt(CURLOPT_POSTFIELDSIZE_LARGE, size);
      }
    }

    if (setup.ok() && !settings_.extra_ca_file.empty()) {
      if (auto extra = read_file(settings_.extra_ca_file)) {
        std::string bundle = system_ca_bundle(easy_.get()) + "\n" + *extra;
        // CURL_BLOB_COPY makes curl keep its own copy, so the local bundle may go out of scope
        // after this block.
        curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
        setup.opt(CURLOPT_CAINFO_BLOB, &blob);
      } else {
        setup.fail("cannot read CA file " + settings_.extra_ca_file);
      }
    }
    return setup.cause();
  }

  // curl's error buffer holds a more specific text than the generic strerror message, so it is
  // preferred when filled.
  std::string cause(CURLcode code) const {
    if (error_buffer_[0] != '\0') return std::string(error_buffer_.data());
    return curl_easy_strerror(code);
  }

  std::string too_long(std::uint64_t bound) const {
    return "the response of " + url_origin(exchange_.url) + " is larger than " +
           std::to_string(bound) + " bytes";
  }

  std::string failure(const std::string& cause) const {
    return "request to " + url_origin(exchange_.url) + " failed: " + cause;
  }

  // Gives 0 while no status is known; 0 is not a success, so on_write treats such bytes as an
  // error page.
  long status_now() const {
    long status = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return status;
  }

  // curl reports -1 when the response announced no length; that becomes "unknown".
  std::optional<std::uint64_t> download_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }

  // Counts `bytes` moved and reports when the last report is old enough.
  void moved(std::uint64_t bytes, std::optional<std::uint64_t> total) {
    done_ += bytes;
    pending_ += bytes;
    total_ = total;
    if (!exchange_.progress) return;
    const auto now = Clock::now();
    if (now - last_report_ < settings_.progress_interval) return;
    report(now);
  }

  void report(Clock::time_point now) {
    last_report_ = now;
    reported_ = true;
    // std::exchange zeroes pending_, so each report's chunk holds only the bytes moved since the
    // previous one.
    exchange_.progress(TransferProgress{std::exchange(pending_, 0), done_, total_});
  }

  // Reports again if bytes are unreported or nothing was ever reported, so an empty body still
  // yields one report with done 0.
  void final_report() {
    if (!exchange_.progress) return;
    if (!uploading() && !total_) total_ = download_length();
    if (pending_ > 0 || !reported_) report(Clock::now());
  }

  // Returning anything but `length` aborts the transfer. With max_length 1000 and 900 bytes
  // received, a 200-byte piece fails because 1100 > 1000. An error page of 100 KiB keeps only its
  // first 65536 bytes. Response bytes count as progress only for a download.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* self = static_cast<Transfer*>(raw);
    const std::size_t length = size * count;
    const std::string_view piece(data, length);
    if (!is_success(self->status_now())) {
      // An error page: keep its start for the caller's message, never hand it to the sink.
      const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, self->body_.size());
      self->body_.append(piece.substr(0, room));
      return length;
    }
    const auto& bound = self->exchange_.max_length;
    if (bound && self->received_ + length > *bound) {
      self->sink_error_ = self->too_long(*bound);
      return CURL_WRITEFUNC_ERROR;
    }
    self->received_ += length;
    if (self->exchange_.sink) {
      if (auto ok = self->exchange_.sink(piece); !ok) {
        self->sink_error_ = ok.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      if (self->body_.size() + length > self->exchange_.max_body) {
        self->sink_error_ = self->too_long(self->exchange_.max_body);
        return CURL_WRITEFUNC_ERROR;
      }
      self->body_.append(piece);
    }
    if (!self->uploading()) self->moved(length, self->download_length());
    return length;
  }

  // Never asks for more than body_size minus sent_; returning 0 tells curl the body has ended. A
  // read that ends early aborts, since the announced length could no longer be met.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* raw) {
    auto* self = static_cast<Transfer*>(raw);
    const std::uint64_t left = self->exchange_.body_size - self->sent_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::read(self->exchange_.body_fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file shrank or cannot be read: the promised length can no longer be sent.
        self->sink_error_ = "cannot read the file being sent";
        return CURL_READFUNC_ABORT;
      }
      self->sent_ += static_cast<std::uint64_t>(n);
      self->moved(static_cast<std::uint64_t>(n), self->exchange_.body_size);
      return static_cast<std::size_t>(n);
    }
  }

  // Only absolute, non-negative positions are supported. The offset counts from the body's start,
  // so a body that began at file offset 4096 rewinds to 4096 plus offset.
  static int on_seek(void* raw, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(raw);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (::lseek(self->exchange_.body_fd, self->body_start_ + offset, SEEK_SET) < 0) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    // A rewind starts the body again; progress goes on counting what was sent.
    self->sent_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  const TransferSettings& settings_;
  const HttpExchange& exchange_;
  EasyPtr easy_;
  SlistPtr headers_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::string body_;
  // Set by a callback that aborts; run returns it in place of curl's error.
  std::string sink_error_;
  off_t body_start_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;  // response body bytes of a success status
  // done_ keeps growing across rewinds; pending_ holds the bytes not yet reported.
  std::uint64_t done_ = 0;
  std::uint64_t pending_ = 0;
  std::optional<std::uint64_t> total_;
  bool reported_ = false;
  Clock::time_point last_report_;
};

}  // namespace

// The Transfer lives on this stack frame, so the `this` pointer given to curl's callbacks stays
// valid for the whole perform.
std::expected<HttpResult, std::string> http_transfer(const TransferSettings& settings,
                                                     const HttpExchange& exchange) {
  Transfer transfer(settings, exchange);
  return transfer.run();
}

std::string development_ca_file() {
#if DOSSARIM_DEV_BUILD
  if (const char* file = std::getenv("DOSSARIM_PORTAL_CA_FILE"); file != nullptr) return file;
#endif
  return {};
}

// The length 3 keeps the NUL in the search set; a plain literal would end at it. An empty value is
// allowed.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, is_token_char)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string url_origin(std::string_view url) {
  if (!global_init()) return "the address";
  UrlPtr handle(curl_url());
  if (!handle) return "the address";
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return "the address";
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    // owner frees curl's copy when the lambda returns, after the std::string copy has been made.
    CurlString owner(text);
    return std::string(text);
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return "the address";
  std::string origin = *scheme + "://" + *host;
  if (auto port = part(CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

}  // namespace dossarim::services
