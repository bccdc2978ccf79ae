#include "services/opener_url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>

#include "services/patterns.hpp"

namespace dossarim::services {
namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct CharFree {
  void operator()(char* text) const { g_free(text); }
};

// The URL components and the percent-encode set each one uses (those of the URL Standard).
enum class Part { OpaquePath, Path, Query, Fragment };

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool is_hex(char c) {
  return g_ascii_isxdigit(c);
}

bool must_escape(unsigned char c, Part part) {
  if (c < 0x21 || c > 0x7E) return true;
  switch (part) {
    case Part::OpaquePath:
      return false;
    case Part::Path:
      return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '#' ||
             c == '?';
    case Part::Query:
      return c == '"' || c == '<' || c == '>' || c == '#';
    case Part::Fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
  }
  return true;
}

// `text` with the characters outside its component's syntax percent-encoded; absent when a
// "%" does not start an escape of two hex digits.
std::optional<std::string> escaped(std::string_view text, Part part) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
        return std::nullopt;
      }
    } else if (must_escape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Percent escapes decoded (they were checked by `escaped`).
std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                               g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Control characters (C0, DEL, C1) and every white-space character, the no-break space and
// the line and paragraph separators included. Ill-formed UTF-8 counts as malformed.
std::optional<UrlRefusal> character_fault(std::string_view url) {
  if (std::ranges::any_of(url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || u == ' ';
      })) {
    return UrlRefusal::ControlOrSpace;
  }
  if (!g_utf8_validate_len(url.data(), url.size(), nullptr)) return UrlRefusal::Malformed;
  const char* end = url.data() + url.size();
  for (const char* p = url.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c) || g_unichar_isspace(c)) return UrlRefusal::ControlOrSpace;
  }
  return std::nullopt;
}

// Whether a mailto query names a header that makes mail clients attach a local file. Names
// are compared decoded, without letter case or surrounding blanks, and "&", ";" and "?" all
// separate headers, since clients split them differently.
bool names_attachment(std::string_view query) {
  const std::string text = decoded(query);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find_first_of("&;?", start), text.size());
    std::string_view field(text.data() + start, end - start);
    std::string_view name = field.substr(0, field.find('='));
    while (!name.empty() && g_ascii_isspace(name.front())) name.remove_prefix(1);
    while (!name.empty() && g_ascii_isspace(name.back())) name.remove_suffix(1);
    const std::string lower = lowered(name);
    if (lower == "attach" || lower == "attachment") return true;
    start = end + 1;
  }
  return false;
}

// The host of an http(s) URL in its normal form: an IPv6 literal in brackets, or a host name
// in lower-case ASCII (international names in their "xn--" form).
std::optional<std::string> normal_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  const std::string text(host);
  if (text.find(':') != std::string::npos) {
    if (text.find('%') != std::string::npos || !g_hostname_is_ip_address(text.c_str())) {
      return std::nullopt;
    }
    return "[" + lowered(text) + "]";
  }
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  if (std::ranges::any_of(text, [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos;
      })) {
    return std::nullopt;
  }
  std::unique_ptr<char, CharFree> ascii(g_hostname_to_ascii(text.c_str()));
  if (!ascii) return std::nullopt;
  std::string out = lowered(ascii.get());
  bool plain = !out.empty() && std::ranges::all_of(out, [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_';
  });
  if (!plain) return std::nullopt;
  return out;
}

std::expected<std::string, UrlRefusal> normal_web_url(std::string_view url,
                                                      const std::string& scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return std::unexpected(UrlRefusal::Malformed);
  // A browser reads "\" as "/" before the query; other parsers do not. Nothing ambiguous is
  // passed on.
  if (rest.substr(0, rest.find_first_of("?#")).find('\\') != std::string_view::npos) {
    return std::unexpected(UrlRefusal::Malformed);
  }
  const std::string text(url);
  GError* raw_error = nullptr;
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(
      text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
      &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!uri || g_uri_get_userinfo(uri.get()) != nullptr) {
    return std::unexpected(UrlRefusal::Malformed);
  }
  const char* raw_host = g_uri_get_host(uri.get());
  auto host = normal_host(raw_host ? raw_host : "");
  if (!host) return std::unexpected(UrlRefusal::Malformed);

  std::string out = scheme + "://" + *host;
  const int port = g_uri_get_port(uri.get());
  if (port >= 0 && std::optional<int>(port) != default_port(scheme)) {
    out += ":" + std::to_string(port);
  }
  const char* raw_path = g_uri_get_path(uri.get());
  std::string_view path_text = raw_path && *raw_path ? raw_path : "/";
  auto path = escaped(path_text, Part::Path);
  if (!path) return std::unexpected(UrlRefusal::Malformed);
  out += *path;
  for (auto [text_of, part, mark] :
       {std::tuple{g_uri_get_query(uri.get()), Part::Query, '?'},
        std::tuple{g_uri_get_fragment(uri.get()), Part::Fragment, '#'}}) {
    if (!text_of) continue;
    auto piece = escaped(text_of, part);
    if (!piece) return std::unexpected(UrlRefusal::Malformed);
    out += mark;
    out += *piece;
  }
  return out;
}

// mailto and tel: an opaque path with an optional query and fragment.
std::expected<std::string, UrlRefusal> normal_opaque_url(std::string_view url,
                                                         const std::string& scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) return std::unexpected(UrlRefusal::Malformed);
  std::optional<std::string_view> fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  auto path = escaped(rest, Part::OpaquePath);
  if (!path || (path->empty() && !query)) return std::unexpected(UrlRefusal::Malformed);
  std::string out = scheme + ":" + *path;
  if (query) {
    auto piece = escaped(*query, Part::Query);
    if (!piece) return std::unexpected(UrlRefusal::Malformed);
    if (scheme == "mailto" && names_attachment(*query)) {
      return std::unexpected(UrlRefusal::MailAttachment);
    }
    out += "?" + *piece;
  }
  if (fragment) {
    auto piece = escaped(*fragment, Part::Fragment);
    if (!piece) return std::unexpected(UrlRefusal::Malformed);
    out += "#" + *piece;
  }
  return out;
}

}  // namespace

std::expected<std::string, UrlRefusal> normalise_url_to_open(std::string_view url) {
  if (auto fault = character_fault(url)) return std::unexpected(*fault);
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !g_ascii_isalpha(url.front())) {
    return std::unexpected(UrlRefusal::Malformed);
  }
  const std::string scheme = lowered(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return normal_web_url(url, scheme);
  if (scheme == "mailto" || scheme == "tel") return normal_opaque_url(url, scheme);
  return std::unexpected(UrlRefusal::Malformed);
}

}  // namespace dossarim::services
