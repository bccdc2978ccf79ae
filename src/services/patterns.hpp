#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dossarim::services {

// Matches `text` against a glob where "*" (and "**") stands for any run of characters,
// separators included; every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A window or webview label pattern: "*" matches any run of characters, the rest is literal.
class WildcardPattern {
 public:
  // Parses a label pattern; fails on an empty pattern.
  static std::expected<WildcardPattern, std::string> parse(std::string_view text);
  // True when `label` matches the pattern.
  bool matches(std::string_view label) const { return glob_match(text_, label); }
  const std::string& text() const { return text_; }
  bool operator==(const WildcardPattern&) const = default;

 private:
  std::string text_;
};

// A URL split into its components. Scheme and host are lower-cased; `port` is the explicit
// port or absent; path, query and fragment stay percent-encoded as written.
struct ParsedUrl {
  std::string scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;
  std::optional<int> port;
  std::string path;
};

// Parses an absolute URL by the generic URI syntax; fails on anything that is not one.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// The port a URL of `scheme` reaches when it names none (80 for http, 443 for https), if any.
std::optional<int> default_port(std::string_view scheme);

// A URL pattern of the access policy and of the opener's scopes:
//   "<scheme>://<host>[:<port>][<path>][?*][#*]" or "<scheme>:<path>".
// The host is a literal name or "*" (any host, any port); a literal host without a port means
// the scheme's default port. A missing, empty or "/" path matches every path; otherwise "*"
// in the path matches any run of characters. Userinfo is not accepted in a pattern, and a URL
// that carries userinfo never matches one. Components are compared after parsing, never as
// string prefixes.
class UrlPattern {
 public:
  // Parses a pattern; fails on syntax this pattern language does not have.
  static std::expected<UrlPattern, std::string> parse(std::string_view text);
  // True when the parsed URL matches.
  bool matches(const ParsedUrl& url) const;
  // True when `url` parses and matches.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  bool has_authority_ = false;
  std::string host_;  // "*" for any host
  std::optional<int> port_;
  std::string path_;  // empty: any path
};

}  // namespace dossarim::services
