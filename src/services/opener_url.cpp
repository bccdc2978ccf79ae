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

// Whether the "%" at `i` starts an escape of two hex digits.
bool starts_escape(std::string_view text, size_t i) {
  return i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// `text` with the characters outside its component's syntax percent-encoded. Every "%" in
// `text` starts an escape (see with_blanks_and_stray_percents_escaped).
std::string escaped(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '%' && must_escape(c, part)) {
      append_escape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// `url` with its blanks and its stray "%" signs percent-encoded, as a browser writes them, so
// that the parser below sees only escapes. Both then count as part of whichever component
// holds them; in a host they make it malformed.
std::string with_blanks_and_stray_percents_escaped(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ' ' || (c == '%' && !starts_escape(url, i))) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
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

// Control characters (C0, DEL, C1) and every white-space character but the blank inside the
// URL: the no-break space, the line and paragraph separators, and a blank at either end
// (which a browser would drop, so the link is not what it shows). Ill-formed UTF-8 counts
// as malformed.
std::optional<UrlRefusal> character_fault(std::string_view url) {
  if (url.starts_with(' ') || url.ends_with(' ')) return UrlRefusal::ControlOrSpace;
  if (std::ranges::any_of(url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      })) {
    return UrlRefusal::ControlOrSpace;
  }
  if (!g_utf8_validate_len(url.data(), url.size(), nullptr)) return UrlRefusal::Malformed;
  const char* end = url.data() + url.size();
  for (const char* p = url.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c != ' ' && (g_unichar_iscntrl(c) || g_unichar_isspace(c))) {
      return UrlRefusal::ControlOrSpace;
    }
  }
  return std::nullopt;
}

// Whether the headers of a mail link name one that makes mail clients attach a local file.
// `headers` is everything after the link's first "?" or "#": some clients read headers up to
// the end of the link, fragment included. Names are compared decoded, without letter case,
// surrounding blanks or controls, and up to a NUL (where a C client stops reading); "&",
// ";", "?" and "#" all separate headers, since clients split them differently.
bool names_attachment(std::string_view headers) {
  const std::string text = decoded(headers);
  const auto blank_or_control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find_first_of("&;?#", start), text.size());
    std::string_view field(text.data() + start, end - start);
    std::string_view name = field.substr(0, field.find('='));
    name = name.substr(0, name.find('\0'));
    while (!name.empty() && blank_or_control(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank_or_control(name.back())) name.remove_suffix(1);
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
  out += escaped(path_text, Part::Path);
  for (auto [text_of, part, mark] :
       {std::tuple{g_uri_get_query(uri.get()), Part::Query, '?'},
        std::tuple{g_uri_get_fragment(uri.get()), Part::Fragment, '#'}}) {
    if (!text_of) continue;
    out += mark;
    out += escaped(text_of, part);
  }
  return out;
}

// mailto and tel: an opaque path with an optional query and fragment.
std::expected<std::string, UrlRefusal> normal_opaque_url(std::string_view url,
                                                         const std::string& scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) return std::unexpected(UrlRefusal::Malformed);
  if (size_t headers = rest.find_first_of("?#"); scheme == "mailto" &&
                                                 headers != std::string_view::npos &&
                                                 names_attachment(rest.substr(headers + 1))) {
    return std::unexpected(UrlRefusal::MailAttachment);
  }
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
  if (rest.empty() && !query) return std::unexpected(UrlRefusal::Malformed);
  std::string out = scheme + ":" + escaped(rest, Part::OpaquePath);
  if (query) out += "?" + escaped(*query, Part::Query);
  if (fragment) out += "#" + escaped(*fragment, Part::Fragment);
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
  const std::string text = with_blanks_and_stray_percents_escaped(url);
  if (scheme == "http" || scheme == "https") return normal_web_url(text, scheme);
  if (scheme == "mailto" || scheme == "tel") return normal_opaque_url(text, scheme);
  return std::unexpected(UrlRefusal::Malformed);
}

}  // namespace dossarim::services
