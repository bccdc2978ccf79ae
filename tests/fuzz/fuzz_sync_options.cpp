// Fuzzes the decoding of a sync request.
//
// Input: any bytes, read as JSON. Besides crashes and sanitizer reports, checks that a
// decoded request reads back the same from its object form and from its positional form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "citius/sync.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

nlohmann::json object_form(const citius::SyncOptions& options) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : options.cases) {
    cases.push_back({{"caseId", c.case_id},
                     {"courtCaseNumber", c.court_case_number},
                     {"knownReferences", c.known_references}});
  }
  return {{"fetchUnread", options.fetch_unread}, {"cases", cases}};
}

nlohmann::json positional_form(const citius::SyncOptions& options) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : options.cases) {
    cases.push_back(nlohmann::json::array({c.case_id, c.court_case_number, c.known_references}));
  }
  return nlohmann::json::array({options.fetch_unread, cases});
}

bool same(const citius::SyncOptions& a, const citius::SyncOptions& b) {
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  const auto decoded = citius::decode_sync_options(json);
  if (!decoded) return 0;
  const auto from_object = citius::decode_sync_options(object_form(*decoded));
  const auto from_positions = citius::decode_sync_options(positional_form(*decoded));
  check(from_object.has_value() && same(*from_object, *decoded));
  check(from_positions.has_value() && same(*from_positions, *decoded));
  return 0;
}
