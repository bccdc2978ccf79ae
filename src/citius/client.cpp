#include "citius/client.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include "citius/html.hpp"
#include "citius/portal_pages.hpp"
#include "citius/secrets.hpp"
#include "common/curl_support.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

namespace citius {

namespace curl = dossarim::common::curl;

namespace {

using curl::CurlString;
using curl::EasyPtr;
using curl::global_init_once;
using curl::SharePtr;
using curl::SlistPtr;
using curl::UrlPtr;

// ---- URLs -----------------------------------------------------------------------------

// The URL held by `url`, serialized without a default port.
std::optional<std::string> serialize(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlString owned(text);
  return std::string(owned.get());
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  CurlString owned(text);
  return std::string(owned.get());
}

Result<UrlPtr> parse_absolute(std::string_view text) {
  UrlPtr url(curl_url());
  if (!url) return unexpected_response("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
  if (rc != CURLUE_OK) return unexpected_response(curl_url_strerror(rc));
  return url;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The scheme that `text` begins with, ASCII-lowercased ("https" of "HTTPS://x"); absent when
// it begins with none.
std::optional<std::string> leading_scheme(std::string_view text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  return ascii_lower(text.substr(0, i));
}

enum class UrlPart { Path, Query, Fragment };

// Whether a byte of a web address's path, query or fragment is written percent-encoded:
// controls, bytes above 0x7E and the few characters each part may not hold as they are.
bool needs_escape(unsigned char c, UrlPart part) {
  if (c < 0x21 || c > 0x7E) return true;
  switch (part) {
    case UrlPart::Path:
      return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
    case UrlPart::Query:
      return c == '"' || c == '\'' || c == '<' || c == '>';
    case UrlPart::Fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
  }
  return false;
}

// The input as a browser's URL parser reads it, prepared for curl's parser, which does not
// do these steps itself: leading and trailing controls and spaces are dropped and every tab
// and line break removed; in a web address a backslash before the query counts as "/"; in the path,
// query and fragment the bytes that may not stand as they are get percent-encoded with
// upper-case digits (escapes already present are kept). The authority is left to curl.
// Addresses of other schemes only lose the blanks.
std::string as_parser_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  const std::optional<std::string> scheme = leading_scheme(text);
  if (scheme && *scheme != "http" && *scheme != "https") return text;
  const std::size_t after_scheme = scheme ? scheme->size() + 1 : 0;
  const std::size_t query_or_fragment =
      std::min(text.find_first_of("?#", after_scheme), text.size());
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(after_scheme),
               text.begin() + static_cast<std::ptrdiff_t>(query_or_fragment), '\\', '/');

  std::size_t path_start = after_scheme;
  if (text.compare(after_scheme, 2, "//") == 0) {
    path_start = std::min(text.find_first_of("/?#", after_scheme + 2), text.size());
  } else if (scheme) {
    return text;  // "https:x" without slashes: curl's parser decides
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = text.substr(0, path_start);
  UrlPart part = UrlPart::Path;
  for (std::size_t i = path_start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '?' && part == UrlPart::Path) {
      part = UrlPart::Query;
    } else if (c == '#' && part != UrlPart::Fragment) {
      part = UrlPart::Fragment;
    } else if (needs_escape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Host names compare without letter case; the serialized URL writes them in lower case.
bool lowercase_host(CURLU* url) {
  char* raw = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &raw, 0) != CURLUE_OK) return true;  // no host
  CurlString owned(raw);
  const std::string host = ascii_lower(owned.get());
  if (host == owned.get()) return true;
  return curl_url_set(url, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
}

// A redirect's Location read as a browser reads it, against the address of the answer that
// sent it. Addresses of schemes that are never fetched are read too, so that the redirect is
// refused for its scheme.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto url = parse_absolute(base);
  if (!url) return std::unexpected(url.error());
  const CURLUcode rc = curl_url_set(url->get(), CURLUPART_URL, as_parser_input(reference).c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return unexpected_response(curl_url_strerror(rc));
  if (!lowercase_host(url->get())) return unexpected_response("bad host name");
  if (auto text = serialize(url->get())) return *text;
  return unexpected_response("cannot serialize");
}

// ---- Cookies --------------------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// Whether a cookie of curl's list (Netscape format: domain, tail-match, path, secure,
// expiry, name, value) would be sent with a request to `host` at the root path "/".
bool sent_to_root(std::string_view line, std::string_view host, bool https,
                  std::string_view wanted_name) {
  auto fields = split_tabs(line);
  if (fields.size() < 7) return false;
  std::string_view domain = fields[0];
  if (starts_with(domain, "#HttpOnly_")) domain.remove_prefix(10);
  if (starts_with(domain, ".")) domain.remove_prefix(1);
  const bool tail_match = fields[1] == "TRUE";
  const std::string cookie_domain = lower(domain);
  const std::string request_host = lower(host);
  bool domain_ok = request_host == cookie_domain;
  if (!domain_ok && tail_match && request_host.size() > cookie_domain.size()) {
    domain_ok = request_host.ends_with("." + cookie_domain);
  }
  if (!domain_ok || fields[2] != "/") return false;
  if (fields[3] == "TRUE" && !https) return false;
  long long expires = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
  if (expires != 0 && expires <= static_cast<long long>(std::time(nullptr))) return false;
  return fields[5] == wanted_name;
}

// ---- UTF-8 -----------------------------------------------------------------------------

// The UTF-8 sequence a lead byte starts: its length (0 for a byte that starts none) and the
// allowed range of its second byte (Unicode table 3-7).
struct SequenceShape {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

SequenceShape sequence_shape(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from `at` are a well-formed start of the sequence `shape` describes: its
// length when the sequence is whole.
std::size_t well_formed_prefix(const unsigned char* data, std::size_t size, std::size_t at,
                               SequenceShape shape) {
  std::size_t taken = 1;
  while (taken < shape.length && at + taken < size) {
    const unsigned char c = data[at + taken];
    if (c < (taken == 1 ? shape.low : 0x80) || c > (taken == 1 ? shape.high : 0xBF)) break;
    ++taken;
  }
  return taken;
}

#if DOSSARIM_DEV_BUILD
// ---- Certificates ---------------------------------------------------------------------

using curl::read_file;
using curl::system_ca_bundle;

#endif  // DOSSARIM_DEV_BUILD

}  // namespace

// ---- Free functions -------------------------------------------------------------------

Result<std::string> resolve_url(std::string_view input, std::string_view portal_origin) {
  // The prefix test looks at the input exactly as given: "HTTPS://..." or " https://..."
  // go the relative way, where the parser still reads them as absolute addresses.
  const std::string prepared = as_parser_input(input);
  if (starts_with(input, "http://") || starts_with(input, "https://")) {
    auto url = parse_absolute(prepared);
    if (!url) {
      return unexpected_response("invalid URL " + std::string(input) + ": " + url.error().message);
    }
    if (!lowercase_host(url->get())) {
      return unexpected_response("invalid URL " + std::string(input) + ": bad host name");
    }
    if (auto text = serialize(url->get())) return *text;
    return unexpected_response("invalid URL " + std::string(input) + ": cannot serialize");
  }
  auto base = parse_absolute(portal_origin);
  if (!base) return unexpected_response("invalid base URL: " + base.error().message);
  CURLUcode rc = curl_url_set(base->get(), CURLUPART_URL, prepared.c_str(), 0);
  if (rc != CURLUE_OK) {
    return unexpected_response("invalid relative URL " + std::string(input) + ": " +
                               curl_url_strerror(rc));
  }
  if (!lowercase_host(base->get())) {
    return unexpected_response("invalid relative URL " + std::string(input) + ": bad host name");
  }
  if (auto text = serialize(base->get())) return *text;
  return unexpected_response("invalid relative URL " + std::string(input) + ": cannot serialize");
}

CitiusError map_network(std::string_view cause) {
  return CitiusError{CitiusErrorCode::Network, "network error: " + std::string(cause)};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      // Pages are mostly ASCII: copy the whole run at once.
      std::size_t end = i + 1;
      while (end < size && data[end] < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    const SequenceShape shape = sequence_shape(lead);
    if (shape.length == 0) {  // a byte that can never start a sequence
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest well-formed prefix: that is the maximal subpart when it falls short.
    const std::size_t taken = well_formed_prefix(data, size, i, shape);
    const std::size_t length = shape.length;
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

std::string encode_form(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto append_encoded = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
      if (plain) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_encoded(out, pairs[i].first);
    out += '=';
    append_encoded(out, pairs[i].second);
  }
  return out;
}

// ---- Settings -------------------------------------------------------------------------

namespace {

#if DOSSARIM_DEV_BUILD
// An https origin without path, query, fragment or user information, serialized as
// "https://host[:port]"; absent when the text is anything else.
std::optional<std::string> as_https_origin(std::string_view text) {
  if (!starts_with(lower(text), "https://")) return std::nullopt;
  auto url = parse_absolute(text);
  if (!url) return std::nullopt;
  if (url_part(url->get(), CURLUPART_USER) || url_part(url->get(), CURLUPART_PASSWORD) ||
      url_part(url->get(), CURLUPART_QUERY) || url_part(url->get(), CURLUPART_FRAGMENT)) {
    return std::nullopt;
  }
  auto path = url_part(url->get(), CURLUPART_PATH);
  if (path && *path != "/" && !path->empty()) return std::nullopt;
  // "https://host/" and "https://host" are both accepted; the trailing "/" is dropped.
  auto host = url_part(url->get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::string origin = "https://" + *host;
  char* port = nullptr;
  if (curl_url_get(url->get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    CurlString owned(port);
    if (std::string_view(owned.get()) != "443") origin += ":" + std::string(owned.get());
  }
  return origin;
}

#endif  // DOSSARIM_DEV_BUILD

}  // namespace

Result<ClientSettings> ClientSettings::from_build_and_environment() {
  ClientSettings settings;
  settings.portal_origin = DOSSARIM_PORTAL_ORIGIN_SETTING;
  settings.timeout = std::chrono::seconds(DOSSARIM_PORTAL_TIMEOUT_SECONDS_SETTING);
#if DOSSARIM_DEV_BUILD
  if (const char* origin = std::getenv("DOSSARIM_PORTAL_ORIGIN"); origin && *origin) {
    auto checked = as_https_origin(origin);
    if (!checked) {
      // The refused value is not repeated: it may carry a user name and password.
      return unexpected_response(
          "DOSSARIM_PORTAL_ORIGIN must be an https origin without path or user information, "
          "such as https://127.0.0.1:8443");
    }
    settings.portal_origin = *checked;
  }
  if (const char* ca_file = std::getenv("DOSSARIM_PORTAL_CA_FILE"); ca_file && *ca_file) {
    if (!read_file(ca_file)) {
      return unexpected_response("DOSSARIM_PORTAL_CA_FILE cannot be read: " + std::string(ca_file));
    }
    settings.extra_ca_file = ca_file;
  }
#endif
  return settings;
}

// ---- Content decoding -----------------------------------------------------------------

namespace {

// How a response body is encoded, from its Content-Encoding header.
enum class Coding { Identity, Gzip, Unsupported };

// Coding names compare without letter case; "identity" (and curl's "none") leave the body as
// it is, so "identity, gzip" is gzip. Anything but at most one gzip layer is unsupported.
Coding coding_of(std::string_view header) {
  std::vector<std::string> layers;
  while (!header.empty()) {
    const std::size_t comma = std::min(header.find(','), header.size());
    std::string name = ascii_lower(header.substr(0, comma));
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    if (!name.empty() && name != "identity" && name != "none") layers.push_back(std::move(name));
    header.remove_prefix(std::min(comma + 1, header.size()));
  }
  if (layers.empty()) return Coding::Identity;
  if (layers.size() == 1 && (layers[0] == "gzip" || layers[0] == "x-gzip")) return Coding::Gzip;
  return Coding::Unsupported;
}

// Decodes one response body as its pieces arrive and hands each decoded piece to a
// callback, which may stop the decoding (that is how the size bound ends a gzip bomb after
// at most one buffer of output). Curl could do the gzip decoding itself, but it takes a gzip
// stream that stops before its end as a whole body when the answer's framing is intact;
// here that is a failure.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder() { end_stream(); }

  // Forgets the previous body; the next one is read as `header` (Content-Encoding) says.
  void start(std::string_view header) {
    end_stream();
    cause_.clear();
    member_ended_ = false;
    next_member_.clear();
    header_ = header;
    coding_ = coding_of(header);
    if (coding_ == Coding::Gzip) {
      stream_ = z_stream{};
      // 16 + MAX_WBITS: the gzip wrapper, whose trailer checks length and CRC.
      if (inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK) {
        active_ = true;
      } else {
        cause_ = "cannot start gzip decoding";
      }
    }
  }

  bool gzip() const { return coding_ == Coding::Gzip; }

  // Decodes the next piece, handing the output to `deliver` (a callable taking a
  // std::string_view and giving false to stop). False when the body cannot be decoded (with
  // cause()) or when `deliver` stopped it (cause() empty).
  template <typename Deliver>
  bool feed(std::string_view piece, Deliver&& deliver) {
    if (!cause_.empty()) return false;
    switch (coding_) {
      case Coding::Identity:
        return piece.empty() || deliver(piece);
      case Coding::Unsupported:
        cause_ = "unsupported content encoding: " + header_;
        return false;
      case Coding::Gzip:
        return inflate_piece(piece, deliver);
    }
    return false;
  }

  // Whether the body ended where its coding says it ends; false, with cause(), otherwise. A
  // body that never arrived (no bytes at all) has nothing to check.
  bool finish(bool any_bytes) {
    if (!cause_.empty()) return false;
    if (coding_ != Coding::Gzip || !any_bytes) return true;
    if (!member_ended_) {
      cause_ = "gzip body ended before the end of its stream";
      return false;
    }
    if (!next_member_.empty()) return after_the_end();  // a lone byte that starts no member
    return true;
  }

  // Why the body could not be decoded; empty while it could.
  const std::string& cause() const { return cause_; }

 private:
  static constexpr std::string_view kGzipMagic = "\x1F\x8B";

  template <typename Deliver>
  bool inflate_piece(std::string_view piece, Deliver& deliver) {
    if (!active_) return false;
    while (!piece.empty()) {
      if (!member_ended_) {
        const std::optional<std::size_t> used = inflate_member(piece, deliver);
        if (!used) return false;
        piece.remove_prefix(*used);
        continue;
      }
      // The gzip format allows several members one after another, decoded as one body.
      // Bytes that do not start one are not the page's.
      const std::size_t take = std::min(piece.size(), kGzipMagic.size() - next_member_.size());
      next_member_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (next_member_.size() < kGzipMagic.size()) return true;  // wait for the next piece
      if (next_member_ != kGzipMagic) return after_the_end();
      if (inflateReset(&stream_) != Z_OK) return corrupt();
      member_ended_ = false;
      const std::string magic = std::exchange(next_member_, {});
      if (!inflate_member(magic, deliver)) return false;
    }
    return true;
  }

  // Inflates `input` until it is used up or the current member ends; gives the number of
  // bytes used, or nothing when decoding failed or was stopped.
  template <typename Deliver>
  std::optional<std::size_t> inflate_member(std::string_view input, Deliver& deliver) {
    std::array<unsigned char, 64 * 1024> buffer;
    std::size_t used = 0;
    while (used < input.size()) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(input.size() - used, 1u << 30));
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + used));
      stream_.avail_in = chunk;
      // Until the input is used up and the buffer was not filled (zlib may hold more output).
      do {
        stream_.next_out = buffer.data();
        stream_.avail_out = static_cast<uInt>(buffer.size());
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - stream_.avail_out;
        if (produced > 0 &&
            !deliver(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced))) {
          return std::nullopt;
        }
        if (rc == Z_STREAM_END) {
          member_ended_ = true;
          return used + (chunk - stream_.avail_in);
        }
        if (rc == Z_BUF_ERROR) break;  // no progress possible: it needs the next piece
        if (rc != Z_OK) {
          corrupt();
          return std::nullopt;
        }
      } while (stream_.avail_in > 0 || stream_.avail_out == 0);
      if (stream_.avail_in > 0) {  // zlib took no more input although it had room for output
        corrupt();
        return std::nullopt;
      }
      used += chunk;
    }
    return used;
  }

  bool corrupt() {
    cause_ = "corrupt gzip body: ";
    cause_ += stream_.msg != nullptr ? stream_.msg : "cannot be decoded";
    return false;
  }

  bool after_the_end() {
    cause_ = "data after the end of the gzip body";
    return false;
  }

  void end_stream() {
    if (active_) (void)inflateEnd(&stream_);
    active_ = false;
  }

  Coding coding_ = Coding::Identity;
  std::string header_;
  z_stream stream_{};
  bool active_ = false;        // stream_ holds zlib state to release
  bool member_ended_ = false;  // the current gzip member reached its end
  std::string next_member_;    // the first bytes after a member, while fewer than the magic
  std::string cause_;
};

// Whether `bytes` is well-formed UTF-8 (then decoding it changes nothing).
bool is_well_formed_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Pages are mostly ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == size) break;
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const SequenceShape shape = sequence_shape(lead);
    if (shape.length == 0 || well_formed_prefix(data, size, i, shape) != shape.length) {
      return false;
    }
    i += shape.length;
  }
  return true;
}

// A page's bytes as text: kept as they are when well-formed, else decoded lossily.
std::string as_text(std::string&& bytes) {
  if (is_well_formed_utf8(bytes)) return std::move(bytes);
  return decode_utf8_lossy(bytes);
}

}  // namespace

// ---- The client -----------------------------------------------------------------------

namespace {

using curl::Setup;

constexpr int kMaxRedirects = 10;

// The answer of a request whose body went to a consumer.
struct RawResponse {
  std::uint16_t status = 0;
  std::string final_url;
  std::uint64_t size = 0;
};

// What one exchange (one hop of a redirect chain) ended with.
struct Hop {
  std::uint16_t status = 0;
  std::string final_url;
  std::optional<std::string> redirect;  // where a 3xx answer with a Location points
};

// How much of a body may be decoded, and how to name the answer that holds more.
struct BodyBound {
  std::uint64_t bytes;
  std::string_view what;  // "page", "document"
  std::string_view size;  // the bound for people ("512 MiB")
};
constexpr BodyBound kPageBound{kMaxPageBytes, "page", kMaxPageSize};
constexpr BodyBound kDocumentBound{kMaxDocumentBytes, "document", "512 MiB"};
static_assert(kMaxDocumentBytes == 512ULL << 20);

// Collects a page's body in memory.
class PageCollector final : public BodyConsumer {
 public:
  Result<void> begin(std::uint16_t, std::string_view, std::uint64_t announced_size) override {
    body.reserve(static_cast<std::size_t>(std::min(announced_size, kMaxPageBytes)));
    return {};
  }
  Result<void> write(std::string_view piece) override {
    body.append(piece);
    return {};
  }
  std::string body;
};

// The scheme, host (lower case) and port of an absolute address; absent when it has none.
std::optional<std::string> origin_of(std::string_view address) {
  auto url = parse_absolute(address);
  if (!url) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url->get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlString owned_scheme(scheme);
  if (curl_url_get(url->get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlString owned_host(host);
  if (curl_url_get(url->get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlString owned_port(port);
  return ascii_lower(scheme) + "://" + ascii_lower(host) + ":" + port;
}

bool is_https(std::string_view address) {
  return ascii_lower(address.substr(0, 8)) == "https://";
}

// After a 301, 302 or 303 a post goes on as a GET without body; after any other redirect
// it is repeated (the browsers' rule).
bool redirect_turns_post_into_get(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303;
}

}  // namespace

struct CitiusClient::Impl {
  // The cookie jar's lock. Curl takes it (through the share handle below) for the moment
  // it reads cookies for a request or stores those of a response, never across a wait on
  // the network; has_auth_cookie and reset take it through the same calls.
  std::mutex jar_mutex;
  // Curl's own bookkeeping of the share handle.
  std::mutex share_mutex;
  // Declared before `easy`: the share (the jar) must outlive the handle that uses it.
  SharePtr share;
  EasyPtr easy;
  SlistPtr headers;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::chrono::milliseconds timeout{};
  std::string portal_origin;  // as origin_of gives it
  long connections = 0;

  // Configures the handle; the cause of the first failure, empty on success.
  std::string configure(const ClientSettings& settings);
  // One request, a GET or (with `form_body`) a form post, following its redirects; the
  // final answer's body goes to `consumer`, within `bound`.
  Result<RawResponse> perform(std::string url, const std::string* form_body, BodyConsumer& consumer,
                              const BodyBound& bound);

 private:
  // The state of the request under way.
  BodyConsumer* consumer_ = nullptr;
  const BodyBound* bound_ = nullptr;
  std::uint64_t spent_ = 0;  // body bytes of the request so far, every hop's, against the bound
  // The state of the exchange under way (one hop).
  BodyDecoder decoder_;
  bool headers_done_ = false;  // the answer's headers are all in (a 1xx answer's do not count)
  std::uint16_t answer_status_ = 0;
  // The Location of an answer that is a redirect, as sent; its body is nobody's then.
  std::optional<std::string> redirect_location_;
  std::string coding_;                      // the final answer's Content-Encoding
  std::optional<std::uint64_t> announced_;  // the body length the answer announces
  bool body_started_ = false;               // the answer's first body bytes have arrived
  std::uint64_t decoded_ = 0;               // decoded bytes handed to the consumer
  std::optional<CitiusError> stopped_;      // why the consumer or the bound ended the transfer

  // One hop: sends the request and reads its answer.
  Result<Hop> exchange(const std::string& url, const std::string* form_body,
                       std::chrono::steady_clock::time_point deadline);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    return data == CURL_LOCK_DATA_COOKIE ? jar_mutex : share_mutex;
  }
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
    // A short count makes curl abort the transfer; the reason is kept.
    return static_cast<Impl*>(self)->header_line(std::string_view(data, size * count))
               ? size * count
               : 0;
  }
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Impl*>(self)->receive(std::string_view(data, size * count)) ? size * count
                                                                                   : 0;
  }
  // One header line of the answer; the empty line ends its headers.
  bool header_line(std::string_view line) {
    if (line != "\r\n" && line != "\n") return true;
    return headers_done_ || judge_answer();
  }
  // Judges the answer once its headers are in: a redirect (a 3xx with a Location), whose body
  // is read and dropped, or the final answer, whose body goes to the consumer. A length that
  // the answer announces beyond what the bound leaves is refused before any of its body.
  bool judge_answer() {
    const std::uint16_t code = status();
    if (code < 200) return true;  // an interim answer (100, 103): the real one follows
    headers_done_ = true;
    answer_status_ = code;
    if (code >= 300 && code <= 399) {
      if (auto location = header_value("Location"); location && !location->empty()) {
        redirect_location_ = std::move(*location);
      }
    }
    if (!redirect_location_) coding_ = content_encoding();
    announced_ = announced_length();
    // A redirect's body counts as sent; a coded body's length says nothing of its decoded size.
    const bool counted_as_sent = redirect_location_ || coding_of(coding_) == Coding::Identity;
    if (counted_as_sent && announced_ && *announced_ > bound_->bytes - spent_) return too_large();
    return true;
  }
  // Takes one piece of the body. The first piece comes after all of the answer's headers.
  bool receive(std::string_view piece) {
    if (!headers_done_ && !judge_answer()) return false;
    if (redirect_location_) return drop(piece.size());
    if (!body_started_) {
      body_started_ = true;
      if (!start_body()) return false;
    }
    return decoder_.feed(piece, [this](std::string_view decoded) { return deliver(decoded); });
  }
  // A redirect's body is read as sent (not decoded) and dropped; it counts toward the bound.
  bool drop(std::size_t size) {
    if (size > bound_->bytes - spent_) return too_large();
    spent_ += size;
    return true;
  }
  bool start_body() {
    decoder_.start(coding_);
    const std::uint64_t announced = decoder_.gzip() ? 0 : announced_.value_or(0);
    return keep(consumer_->begin(answer_status_, effective_url().value_or(""), announced));
  }
  // Hands decoded bytes on, unless they go past the bound.
  bool deliver(std::string_view decoded) {
    if (decoded.size() > bound_->bytes - spent_) return too_large();
    spent_ += decoded.size();
    decoded_ += decoded.size();
    return keep(consumer_->write(decoded));
  }
  bool keep(Result<void> outcome) {
    if (outcome) return true;
    stopped_ = std::move(outcome.error());
    return false;
  }
  // Ends the transfer: the request's bodies go past the bound at this answer.
  bool too_large() {
    stopped_ = CitiusError{CitiusErrorCode::UnexpectedResponse,
                           "portal " + std::string(bound_->what) + " larger than " +
                               std::string(bound_->size) + " at " + effective_url().value_or("?")};
    return false;
  }
  std::uint16_t status() const {
    long code = 0;
    (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint16_t>(code);
  }
  std::optional<std::string> effective_url() const {
    char* url = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
      return std::nullopt;
    }
    return std::string(url);
  }
  // The value of the answer's first header of that name; absent when it has none.
  std::optional<std::string> header_value(const char* name) const {
    curl_header* header = nullptr;
    if (curl_easy_header(easy.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
      return std::nullopt;
    }
    return std::string(header->value);
  }
  // The body length that the answer's Content-Length announces; absent when it announces none
  // that can be read, or when a Transfer-Encoding frames the body instead.
  std::optional<std::uint64_t> announced_length() const {
    if (header_value("Transfer-Encoding")) return std::nullopt;
    const std::optional<std::string> value = header_value("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
  }
  // The answer's Content-Encoding, its repeated headers joined by ","; empty when none.
  std::string content_encoding() const {
    std::string joined;
    curl_header* header = nullptr;
    if (curl_easy_header(easy.get(), "Content-Encoding", 0, CURLH_HEADER, -1, &header) !=
        CURLHE_OK) {
      return joined;
    }
    const std::size_t amount = header->amount;
    joined = header->value;
    for (std::size_t index = 1; index < amount; ++index) {
      if (curl_easy_header(easy.get(), "Content-Encoding", index, CURLH_HEADER, -1, &header) ==
          CURLHE_OK) {
        joined += ",";
        joined += header->value;
      }
    }
    return joined;
  }
  // The error buffer's text, or curl's description of the code.
  std::string cause(CURLcode code) const {
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(code);
  }
};

// The one place where the HTTP client is configured.
std::string CitiusClient::Impl::configure(const ClientSettings& settings) {
  timeout = settings.timeout;
  portal_origin = origin_of(settings.portal_origin).value_or("");
  Setup setup(easy.get(), share.get());
  // The jar: in memory, behind its own lock, shared with has_auth_cookie and reset.
  setup.share_opt(CURLSHOPT_LOCKFUNC, &Impl::lock)
      .share_opt(CURLSHOPT_UNLOCKFUNC, &Impl::unlock)
      .share_opt(CURLSHOPT_USERDATA, static_cast<void*>(this))
      .share_opt(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE)
      .opt(CURLOPT_SHARE, share.get())
      .opt(CURLOPT_COOKIEFILE, "");
  // Redirects are followed by perform(), one exchange per hop, so that each hop is checked
  // (https only, a repeated post only to the portal) before anything is sent to it.
  setup.opt(CURLOPT_FOLLOWLOCATION, 0L);
  // Only the web: an address naming another scheme is refused.
  setup.opt(CURLOPT_PROTOCOLS_STR, "http,https").opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Never a trace of the exchange: it would show the posted password and the cookies.
  setup.opt(CURLOPT_VERBOSE, 0L);
  // gzip is asked for, and decoded in the write callback (BodyDecoder), not by curl.
  setup.opt(CURLOPT_ACCEPT_ENCODING, "gzip")
      .opt(CURLOPT_HTTP_CONTENT_DECODING, 0L)
      .opt(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  setup.opt(CURLOPT_NOSIGNAL, 1L);
  // Documents arrive in many pieces: take them in large ones.
  setup.opt(CURLOPT_BUFFERSIZE, 512L * 1024);
  // Browsers never send "Expect: 100-continue"; curl would for large posts, then wait.
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!headers) setup.fail("out of memory");
  setup.opt(CURLOPT_HTTPHEADER, headers.get())
      .opt(CURLOPT_ERRORBUFFER, error_buffer.data())
      .opt(CURLOPT_WRITEFUNCTION, &Impl::write)
      .opt(CURLOPT_WRITEDATA, static_cast<void*>(this))
      .opt(CURLOPT_HEADERFUNCTION, &Impl::header)
      .opt(CURLOPT_HEADERDATA, static_cast<void*>(this))
      // A proxy's answer to CONNECT is not the portal's: its headers are not judged.
      .opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if DOSSARIM_DEV_BUILD
  // Development builds may trust extra authorities (a local test portal) on top of the
  // system store; verification stays on.
  if (setup.ok() && !settings.extra_ca_file.empty()) {
    if (auto extra = read_file(settings.extra_ca_file)) {
      std::string bundle = system_ca_bundle(easy.get()) + "\n" + *extra;
      curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
      setup.opt(CURLOPT_CAINFO_BLOB, &blob);
    } else {
      setup.fail("cannot read CA file " + settings.extra_ca_file);
    }
  }
#endif
  return setup.cause();
}

Result<Hop> CitiusClient::Impl::exchange(const std::string& url, const std::string* form_body,
                                         std::chrono::steady_clock::time_point deadline) {
  CURL* handle = easy.get();
  // The bounded wait covers the whole request, connect to last byte, every hop included.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  Setup setup(handle, nullptr);
  setup.opt(CURLOPT_URL, url.c_str()).opt(CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  if (form_body != nullptr) {
    // Curl sends Content-Type application/x-www-form-urlencoded for these post fields.
    setup.opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body->size()))
        .opt(CURLOPT_POSTFIELDS, form_body->c_str());
  } else {
    // Forget the previous post's fields (their memory is gone), then back to GET.
    setup.opt(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr))
        .opt(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1})
        .opt(CURLOPT_HTTPGET, 1L);
  }
  if (!setup.ok()) return std::unexpected(map_network(setup.cause()));

  headers_done_ = false;
  answer_status_ = 0;
  redirect_location_.reset();
  coding_.clear();
  announced_.reset();
  body_started_ = false;
  decoded_ = 0;
  stopped_.reset();
  decoder_.start("");
  error_buffer[0] = '\0';
  const CURLcode rc = curl_easy_perform(handle);
  long new_connections = 0;
  if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK) {
    connections += new_connections;
  }
  if (rc != CURLE_OK) {
    // A consumer, the bound or a body that could not be decoded aborted the transfer: that
    // is the cause to give.
    if (stopped_) return std::unexpected(std::move(*stopped_));
    if (!decoder_.cause().empty()) return std::unexpected(map_network(decoder_.cause()));
    return std::unexpected(map_network(cause(rc)));
  }
  auto final_url = effective_url();
  if (!headers_done_ || !final_url) {
    return std::unexpected(map_network("response details unavailable"));
  }
  Hop hop;
  hop.status = answer_status_;
  hop.final_url = std::move(*final_url);
  if (redirect_location_) {
    auto target = resolve_reference(hop.final_url, *redirect_location_);
    if (!target) {
      return std::unexpected(map_network("redirect to " + *redirect_location_ +
                                         " cannot be followed: " + target.error().message));
    }
    hop.redirect = std::move(*target);
    return hop;
  }
  if (!decoder_.finish(body_started_)) return std::unexpected(map_network(decoder_.cause()));
  return hop;
}

Result<RawResponse> CitiusClient::Impl::perform(std::string url, const std::string* form_body,
                                                BodyConsumer& consumer, const BodyBound& bound) {
  consumer_ = &consumer;
  bound_ = &bound;
  spent_ = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int redirects = 0;; ++redirects) {
    auto hop = exchange(url, form_body, deadline);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (!hop->redirect) return RawResponse{hop->status, std::move(hop->final_url), decoded_};
    if (redirects == kMaxRedirects) {
      return std::unexpected(
          map_network("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    }
    // Never from https to anything else: the session cookies and the forms would travel in
    // clear (and curl would send the jar's cookies without their secure flag).
    if (!is_https(*hop->redirect)) {
      return std::unexpected(map_network("redirect to " + *hop->redirect + " refused: not https"));
    }
    if (form_body != nullptr) {
      if (redirect_turns_post_into_get(hop->status)) {
        form_body = nullptr;
      } else if (origin_of(*hop->redirect) != portal_origin) {
        // A form (the sign-in form carries the password) is sent again only to the portal.
        return std::unexpected(map_network("redirect to " + *hop->redirect +
                                           " refused: a form is only sent again to the portal"));
      }
    }
    url = std::move(*hop->redirect);
  }
}

Result<std::unique_ptr<CitiusClient>> CitiusClient::create(ClientSettings settings) {
  auto failed = [](std::string cause) {
    return fail(CitiusErrorCode::Network, "failed to create HTTP client: " + cause);
  };
  if (CURLcode init = global_init_once(); init != CURLE_OK) {
    return failed(curl_easy_strerror(init));
  }

  auto impl = std::make_unique<Impl>();
  impl->share.reset(curl_share_init());
  if (!impl->share) return failed("cannot create the cookie jar");
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return failed("cannot create the HTTP handle");
  if (std::string cause = impl->configure(settings); !cause.empty()) return failed(cause);
  return std::unique_ptr<CitiusClient>(new CitiusClient(std::move(settings), std::move(impl)));
}

CitiusClient::CitiusClient(ClientSettings settings, std::unique_ptr<Impl> impl)
    : settings_(std::move(settings)), impl_(std::move(impl)) {}

CitiusClient::~CitiusClient() = default;

Result<TextResponse> CitiusClient::get_text(std::string_view address) {
  auto url = resolve_url(address, settings_.portal_origin);
  if (!url) return std::unexpected(url.error());
  PageCollector page;
  auto raw = impl_->perform(std::move(*url), nullptr, page, kPageBound);
  if (!raw) return std::unexpected(raw.error());
  return TextResponse{std::move(raw->final_url), as_text(std::move(page.body)), raw->status};
}

Result<TextResponse> CitiusClient::post_form(std::string_view address, const FormPairs& pairs) {
  auto url = resolve_url(address, settings_.portal_origin);
  if (!url) return std::unexpected(url.error());
  const std::string body = encode_form(pairs);
  PageCollector page;
  auto raw = impl_->perform(std::move(*url), &body, page, kPageBound);
  if (!raw) return std::unexpected(raw.error());
  return TextResponse{std::move(raw->final_url), as_text(std::move(page.body)), raw->status};
}

Result<BytesResponse> CitiusClient::get_bytes(std::string_view address) {
  auto url = resolve_url(address, settings_.portal_origin);
  if (!url) return std::unexpected(url.error());
  PageCollector page;
  auto raw = impl_->perform(std::move(*url), nullptr, page, kPageBound);
  if (!raw) return std::unexpected(raw.error());
  return BytesResponse{raw->status, std::move(raw->final_url),
                       std::vector<std::uint8_t>(page.body.begin(), page.body.end())};
}

Result<StreamedResponse> CitiusClient::get_streamed(std::string_view address,
                                                    BodyConsumer& consumer) {
  auto url = resolve_url(address, settings_.portal_origin);
  if (!url) return std::unexpected(url.error());
  auto raw = impl_->perform(std::move(*url), nullptr, consumer, kDocumentBound);
  if (!raw) return std::unexpected(raw.error());
  return StreamedResponse{raw->status, std::move(raw->final_url), raw->size};
}

bool CitiusClient::has_auth_cookie() const {
  auto origin = parse_absolute(settings_.portal_origin);
  if (!origin) return false;
  auto host = url_part(origin->get(), CURLUPART_HOST);
  auto scheme = url_part(origin->get(), CURLUPART_SCHEME);
  if (!host || !scheme) return false;
  curl_slist* list = nullptr;
  // Curl holds the jar's lock while it copies the cookies out.
  if (curl_easy_getinfo(impl_->easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
    return false;
  }
  SlistPtr cookies(list);
  for (const curl_slist* item = cookies.get(); item != nullptr; item = item->next) {
    if (sent_to_root(item->data, *host, *scheme == "https", kAuthCookieName)) return true;
  }
  return false;
}

void CitiusClient::reset() {
  // Curl holds the jar's lock while it empties it; a failure leaves the jar as it is and
  // the flag is cleared all the same.
  (void)curl_easy_setopt(impl_->easy.get(), CURLOPT_COOKIELIST, "ALL");
  authenticated_ = false;
}

long CitiusClient::connections_opened() const {
  return impl_->connections;
}

// ---- Sign-in and session keeping ------------------------------------------------------

namespace {

constexpr std::string_view kCaptchaMessage =
    "CITIUS requires a CAPTCHA; automated login is not possible";
constexpr std::string_view kNotAuthenticatedMessage =
    "session is not authenticated (redirected to login)";

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The sign-in form's nine pairs, in the order the portal's page posts them.
FormPairs sign_in_pairs(const LoginForm& form, const CitiusCredentials& credentials) {
  return {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", form.viewstate},
      {"__VIEWSTATEGENERATOR", form.viewstate_generator},
      {"__EVENTVALIDATION", form.event_validation},
      {"txtUserName", credentials.username},
      {"txtUserPass", credentials.password},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
}

}  // namespace

Result<void> CitiusClient::ensure_session() {
  auto credentials = secrets::load();
  if (!credentials) return std::unexpected(credentials.error());
  if (!credentials->has_value()) {
    return fail(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured");
  }
  return ensure_session_with(**credentials);
}

Result<void> CitiusClient::ensure_session_with(const CitiusCredentials& credentials) {
  if (authenticated_ && has_auth_cookie()) {
    if (verify_entrada()) return {};
    // Whatever made the check fail, a fresh sign-in decides.
    reset();
  }
  return login(credentials);
}

Result<void> CitiusClient::login(const CitiusCredentials& credentials) {
  reset();
  auto page = get_text(kLoginPath);
  if (!page) return std::unexpected(page.error());
  if (!is_success(page->status)) {
    return unexpected_response("login page returned HTTP " + std::to_string(page->status));
  }
  auto form = parse_login_form(page->body);
  if (!form) return std::unexpected(form.error());
  if (form->captcha) return fail(CitiusErrorCode::CaptchaRequired, std::string(kCaptchaMessage));

  // Posted back to the address fetched above, not to where its answer ended up.
  auto answer = post_form(kLoginPath, sign_in_pairs(*form, credentials));
  if (!answer) return std::unexpected(answer.error());
  if (looks_like_login_page(answer->body)) {
    // A page the parser stopped reading shows neither a CAPTCHA nor the portal's reason.
    if (auto unread = nesting_failure("login.aspx", html::Document::parse(answer->body))) {
      return std::unexpected(std::move(*unread));
    }
    auto again = parse_login_form(answer->body);
    if (again && again->captcha) {
      return fail(CitiusErrorCode::CaptchaRequired, std::string(kCaptchaMessage));
    }
    return fail(CitiusErrorCode::InvalidCredentials,
                login_error_message(answer->body).value_or("invalid username or password"));
  }
  if (has_auth_cookie()) {
    authenticated_ = true;
    return {};
  }
  return fail(CitiusErrorCode::InvalidCredentials, "login did not issue auth cookie (HTTP " +
                                                       std::to_string(answer->status) + ", url " +
                                                       answer->final_url + ")");
}

namespace {

// The start page's own texts: an ended session, and one text for any other page in its place.
std::optional<CitiusError> entrada_text(ReplyFault fault, const TextResponse& reply) {
  if (fault == ReplyFault::SignedOut) {
    return CitiusError{CitiusErrorCode::InvalidCredentials, std::string(kNotAuthenticatedMessage)};
  }
  return CitiusError{CitiusErrorCode::UnexpectedResponse, "Entrada.aspx check failed (HTTP " +
                                                              std::to_string(reply.status) +
                                                              ", url " + reply.final_url + ")"};
}

constexpr PageExpectation kEntradaPage{
    .page_name = "Entrada.aspx",
    .status = StatusRule::JudgedAfterPortalPages,
    .parse = PageParse::None,
    .recognise =
        [](const TextResponse& reply, const html::Document*) {
          return looks_like_entrada_page(reply.body, reply.final_url);
        },
    .expected = "the start page",
    .own_text = entrada_text,
};

}  // namespace

Result<void> CitiusClient::verify_entrada() {
  auto page = fetch_page(*this, kEntradaPath, kEntradaPage);
  if (!page) return std::unexpected(std::move(page.error()));
  return {};
}

Result<void> CitiusClient::test_connection() {
  if (auto session = ensure_session(); !session) return session;
  return verify_entrada();
}

}  // namespace citius
