/*
 * Matches window labels and URLs against the access policy's patterns. glob_match is the shared
 * engine: WildcardPattern applies it to labels and UrlPattern to URL paths. parse_url splits a URL
 * into ParsedUrl components through GLib's GUri, keeping path escapes as written.
 * UrlPattern::parse splits a pattern by hand into the same components, and matches compares the
 * two field by field, filling in default ports on both sides.
 */
#include "services/patterns.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace dossarim::services {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change and other bytes, UTF-8 included, pass through, so the locale cannot
  // alter the result.
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  // The generic URI rule: a letter, then letters, digits, "+", "-" or ".".
  if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
  return std::ranges::all_of(
      scheme, [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars accepts a leading "-", so port < 0 rejects "-1"; "80x" fails the end check and
  // "99999" fails the upper bound.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

// Greedy match with one backtrack point: after a mismatch, the latest star swallows one more text
// character and matching resumes behind it. Keeping only the latest star is enough because a star
// matches any run, so no stack is needed.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      // Example: "a*c" against "abc": the star first covers nothing, "b" fails against "c", so
      // resume moves past "b" and the star covers it, then "c" matches.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<WildcardPattern, std::string> WildcardPattern::parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty label pattern");
  WildcardPattern pattern;
  pattern.text_ = text;
  return pattern;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  // Refused first because c_str below would cut the URL short at the NUL.
  if (url.find('\0') != std::string_view::npos) return std::unexpected("URL holds a NUL byte");
  std::string text(url);
  GError* raw_error = nullptr;
  // G_URI_FLAGS_ENCODED keeps percent escapes as written, so a URL path is compared in the same
  // escaped form as a pattern path.
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!uri) return std::unexpected(error ? std::string(error->message) : "invalid URL");

  ParsedUrl parsed;
  parsed.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  parsed.has_authority = host != nullptr;
  parsed.host = host ? ascii_lower(host) : "";
  parsed.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
  // GLib gives -1 when no port is written, which leaves port absent so matches can apply the
  // default.
  if (int port = g_uri_get_port(uri.get()); port >= 0) parsed.port = port;
  parsed.path = g_uri_get_path(uri.get());
  return parsed;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(text) +
                           "\": " + std::string(why));
  };
  UrlPattern pattern;
  pattern.text_ = text;

  // The first colon ends the scheme, so a pattern with no colon, or with a non-scheme before it,
  // is refused.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail("no scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!valid_scheme(scheme)) return fail("bad scheme");
  pattern.scheme_ = ascii_lower(scheme);
  std::string_view rest = text.substr(colon + 1);

  // Query and fragment: only "match anything" is part of the language.
  for (char mark : {'#', '?'}) {
    size_t at = rest.find(mark);
    if (at == std::string_view::npos) continue;
    std::string_view tail = rest.substr(at + 1);
    if (!tail.empty() && tail != "*") return fail("query and fragment patterns must be empty or *");
    rest = rest.substr(0, at);
  }

  if (rest.starts_with("//")) {
    pattern.has_authority_ = true;
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return fail("userinfo is not allowed");
    if (authority.starts_with('[')) return fail("IP literal hosts are not supported");
    // With IP literals refused, the last colon can only start a port; "host:" leaves an empty port
    // text, which parse_port refuses.
    size_t port_colon = authority.rfind(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      auto port = parse_port(authority.substr(port_colon + 1));
      if (!port) return fail("bad port");
      pattern.port_ = port;
    }
    if (host.empty()) return fail("empty host");
    bool literal = std::ranges::all_of(
        host, [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_'; });
    if (host != "*" && !literal) return fail("host must be a name or *");
    if (host == "*" && pattern.port_) return fail("a port needs a literal host");
    pattern.host_ = ascii_lower(host);
    pattern.path_ = rest == "/" ? "" : std::string(rest);
  } else {
    // An opaque pattern such as "mailto:*" must give a path, since nothing else is left to
    // compare.
    if (rest.empty()) return fail("empty path");
    pattern.path_ = rest;
  }
  return pattern;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != scheme_ || url.has_authority != has_authority_) return false;
  if (has_authority_) {
    if (url.has_userinfo || url.host.empty()) return false;
    if (host_ != "*") {
      if (url.host != host_) return false;
      auto wanted = port_ ? port_ : default_port(scheme_);
      auto actual = url.port ? url.port : default_port(url.scheme);
      if (wanted != actual) return false;
    }
  }
  if (path_.empty()) return true;
  return glob_match(path_, url.path.empty() && has_authority_ ? "/" : url.path);
}

bool UrlPattern::matches(std::string_view url) const {
  // A URL that fails to parse does not match, and the parse error is dropped.
  auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

}  // namespace dossarim::services
