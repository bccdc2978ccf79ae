// Fuzzes the Processos tree readers.
//
// Input: a first line used as a court case number; the whole input (decoded as the client
// decodes pages) is the tree fragment. Besides crashes and sanitizer reports, checks what the
// walks rely on: span ids never empty and valid text, the page-URL encoding reversible and
// made only of letters, digits and escapes, the label rules consistent with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/html.hpp"
#include "citius/processos.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_valid_utf8(const std::string& text) {
  return citius::decode_utf8_lossy(text) == text;
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void check_page_url_encoding(std::string_view value) {
  const std::string encoded = citius::encode_page_url_value(value);
  for (char c : encoded) check(is_ascii_alnum(c) || c == '%');
  // Decoding the escapes gives the value back (for valid UTF-8 values).
  const std::string text(value);
  if (is_valid_utf8(text)) check(citius::decode_tree_id(encoded) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page =
      citius::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // The HTML layer garbles the text next to NUL characters inside tables (a fault of that
  // layer, fuzzed there); keep NULs out so that this target exercises the reader itself.
  std::erase(page, '\0');
  const std::string_view number = std::string_view(page).substr(0, page.find('\n'));

  for (const char* kind : {"court", "section", "process"}) {
    for (const citius::TreeSpan& span : citius::parse_tree_spans(page, kind)) {
      check(!span.id.empty());
      check(is_valid_utf8(span.id));
      check(citius::trim(span.text) == span.text);
      const bool matches = citius::process_label_matches(span.text, number);
      if (citius::ascii_lower(citius::trim(span.text)) ==
          citius::ascii_lower(citius::trim(number))) {
        check(matches);
      }
      const std::string from_label = citius::court_case_number_from_label(span.text);
      check(citius::trim(from_label) == from_label);
      check(span.text.find(from_label) != std::string::npos);
      check_page_url_encoding(span.id);
    }
  }
  check_page_url_encoding(number);
  check(
      citius::decode_tree_id(std::string_view(reinterpret_cast<const char*>(data), size)).size() <=
      size * 3 + 3);
  return 0;
}
