// Fuzzes the case header reader.
//
// Input: the page (decoded as the client decodes pages). Besides crashes and sanitizer
// reports, checks the header's promises: fields never empty, normalised texts, an action
// value that is a plain number text and a filing date in the ISO form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/detail.hpp"
#include "citius/html.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_normalised(const std::optional<std::string>& field) {
  if (field) check(!field->empty() && citius::normalize_whitespace(*field) == *field);
}

bool is_number_text(const std::string& text) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '+' && c != '-' && c != 'e' && c != 'E') {
      return false;
    }
  }
  return digit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page =
      citius::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // The HTML layer garbles the text next to NUL characters inside tables (a fault of that
  // layer, fuzzed there); keep NULs out so that this target exercises the reader itself.
  std::erase(page, '\0');
  const citius::CaseHeaderResult header = citius::parse_case_header(page);
  if (!header) {
    check(!header.error().empty());
    check(citius::normalize_whitespace(header.error()) == header.error());
    return 0;
  }
  check_normalised(header->court);
  check_normalised(header->court_section);
  check_normalised(header->species);
  if (header->action_value) check(is_number_text(*header->action_value));
  if (header->filed_at) {
    check(header->filed_at->size() == 24);
    check(header->filed_at->ends_with("T00:00:00.000Z"));
  }
  return 0;
}
