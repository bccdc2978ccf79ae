// Fuzzes the HTML layer, the page helpers and the recognition of the portal's pages.
//
// Input: a first line used as a CSS selector, an input name, a date and an address; the rest
// is the page. Besides crashes and sanitizer reports, checks the promises that readers rely
// on: selections in document order without repeats, trimmed and normalised text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/html.hpp"
#include "citius/portal_pages.hpp"

namespace {

using citius::html::Document;
using citius::html::Element;

constexpr size_t kMaxFirstLine = 256;
constexpr size_t kMaxElementsVisited = 64;

void check(bool condition) {
  if (!condition) std::abort();
}

bool has_white_space_at_ends(const std::string& text) {
  return !text.empty() && (citius::trim(text).size() != text.size());
}

// A selection is a subsequence of the document's elements: in document order, no repeats.
void check_order(const std::vector<Element>& selection, const std::vector<Element>& all) {
  size_t cursor = 0;
  for (const Element& e : selection) {
    while (cursor < all.size() && !(all[cursor] == e)) ++cursor;
    check(cursor < all.size());
    ++cursor;
  }
}

void exercise_element(const Element& e, std::string_view selector) {
  (void)e.attr("id");
  (void)e.attr("VALUE");
  (void)e.local_name();
  (void)e.parent();
  (void)e.children();
  (void)e.following_siblings();
  (void)e.outer_html();
  std::string text = citius::element_text(e);
  check(!has_white_space_at_ends(text));
  std::vector<Element> inner = e.select(selector);
  for (const Element& i : inner) check(!(i == e));
}

void exercise_document(const Document& doc, std::string_view selector) {
  std::vector<Element> all = doc.select("*");
  std::vector<Element> selected = doc.select(selector);
  check_order(selected, all);
  std::optional<Element> first = doc.select_first(selector);
  check(first.has_value() == !selected.empty());
  if (first) check(*first == selected.front());
  size_t visited = 0;
  for (const Element& e : selected) {
    if (++visited > kMaxElementsVisited) break;
    exercise_element(e, selector);
  }
  (void)citius::input_value(doc, selector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view line = input.substr(0, std::min({newline, input.size(), kMaxFirstLine}));
  std::string_view page =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  exercise_document(Document::parse(page), line);
  exercise_document(Document::parse_fragment(page), line);

  std::string trimmed = citius::trim(page);
  check(citius::trim(trimmed) == trimmed);
  std::string normal = citius::normalize_whitespace(page);
  check(!has_white_space_at_ends(normal));
  check(normal.find("  ") == std::string::npos);
  check(citius::ascii_lower(page).size() == page.size());

  std::optional<std::string> iso = citius::pt_date_to_iso(line);
  if (iso) check(iso->size() == 24 && iso->ends_with("T00:00:00.000Z"));

  (void)citius::parse_aspnet_fields(page);
  (void)citius::looks_like_login_page(page);
  (void)citius::looks_like_entrada_page(page, line);
  (void)citius::looks_like_erro_page(page, line);
  (void)citius::sniffs_as_html(page);

  citius::Result<citius::LoginForm> form = citius::parse_login_form(page);
  if (!form) check(form.error().message == "login page missing __VIEWSTATE");
  std::optional<std::string> message = citius::login_error_message(page);
  if (message) check(!message->empty() && !has_white_space_at_ends(*message));
  return 0;
}
