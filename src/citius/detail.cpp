/*
 * Reads the header of a case detail page, taking each field from the normalised text of one
 * element picked by id. A missing or empty element leaves its field absent. The money amount and
 * the filing date are converted on the way. The page is refused when it shows an error label, or
 * when it shows neither court nor process number.
 */
#include "citius/detail.hpp"

#include <cstddef>

#include "citius/utf8.hpp"

namespace citius {

namespace {

constexpr char32_t kEuroSign = 0x20AC;

// The text without white space and euro signs.
std::string strip_blanks_and_euro(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = code_point_at(text, pos);
    // length comes from code_point_at, so a multi-byte character is kept or dropped whole, never
    // split.
    if (!is_white_space(c) && c != kEuroSign) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Skips a run of ASCII digits; gives how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

// [+-]? (digits ("." digits?)? | "." digits) ([eE] [+-]? digits)?
bool is_decimal_number(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t mantissa_digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    mantissa_digits += skip_digits(text, pos);
  }
  // A sign or a dot alone has no digits and is refused, for example "-.".
  if (mantissa_digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    // An exponent marker needs digits after it: "1e" and "1e+" fail.
    if (skip_digits(text, pos) == 0) return false;
  }
  // Trailing text fails: "12a" stops at 'a' with pos 2 of 3.
  return pos == text.size();
}

// A money amount as the portal writes it ("1.234,56 €") as a plain decimal text ("1234.56").
std::optional<std::string> action_value_from(std::string_view shown) {
  std::string cleaned = strip_blanks_and_euro(shown);
  if (cleaned.empty()) return std::nullopt;
  // With a comma present, dots are thousands separators and the comma is the decimal point:
  // "1.234,56 €" becomes "1234,56" and then "1234.56". Without a comma, "1.234" passes as one
  // point two three four.
  if (cleaned.find(',') != std::string::npos) {
    std::string plain;
    for (const char c : cleaned) {
      if (c == '.') continue;
      plain += c == ',' ? '.' : c;
    }
    cleaned = std::move(plain);
  }
  if (!is_decimal_number(cleaned)) return std::nullopt;
  return cleaned;
}

}  // namespace

namespace detail {

std::optional<std::string> text_by_id(const html::Document& document, std::string_view id) {
  const std::optional<html::Element> element = document.select_first("#" + std::string(id));
  if (!element) return std::nullopt;
  std::string text = normalize_whitespace(element_text(*element));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace detail

CaseHeaderResult parse_case_header(std::string_view page) {
  return parse_case_header(html::Document::parse(page));
}

CaseHeaderResult parse_case_header(const html::Document& document) {
  // The error label wins, so a page that shows both an error and a header is refused.
  if (auto error = detail::text_by_id(document, "lblError")) return std::unexpected(*error);

  CaseHeader header;
  header.court = detail::text_by_id(document, "lblTribunal");
  // The process number is only checked, never stored; either of the two is enough.
  if (!header.court && !detail::text_by_id(document, "lblNProcesso")) {
    return std::unexpected("case header missing tribunal and process number");
  }
  header.court_section = detail::text_by_id(document, "lblUnOrganica");
  header.species = detail::text_by_id(document, "lblEsp");
  if (auto value = detail::text_by_id(document, "lblVal"))
    header.action_value = action_value_from(*value);
  if (auto date = detail::text_by_id(document, "lblDA")) header.filed_at = pt_date_to_iso(*date);
  return header;
}

}  // namespace citius
