// Fuzzes the unread notifications grid reader.
//
// Input: the page (decoded as the client decodes pages). Besides crashes and sanitizer
// reports, checks the row promises: a non-empty normalised reference, trimmed or normalised
// fields, and a JSON form that can always be written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/html.hpp"
#include "citius/notifications.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_trimmed(const std::string& text) {
  check(citius::trim(text) == text);
}

void check_normalised(const std::string& text) {
  check(citius::normalize_whitespace(text) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page =
      citius::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // The HTML layer garbles the text next to NUL characters inside tables (a fault of that
  // layer, fuzzed there); keep NULs out so that this target exercises the reader itself.
  std::erase(page, '\0');
  for (const citius::NotificationRow& row : citius::parse_notifications_grid(page)) {
    check(!row.referencia.empty());
    check_normalised(row.referencia);
    check_normalised(row.processo);
    for (const std::string* field :
         {&row.origem, &row.data_elaboracao, &row.acto, &row.tribunal, &row.un_org, &row.especie}) {
      check_trimmed(*field);
    }
    // Throws (and so fails the run) if a field is not valid UTF-8.
    const std::string json = citius::to_json(row).dump();
    check(json.starts_with("{\"origem\":"));
  }
  return 0;
}
