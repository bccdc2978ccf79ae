// Fuzzes the parties tree and party detail readers.
//
// Input: the page (decoded as the client decodes pages), read both as a parties tree and as
// a detail page. Besides crashes and sanitizer reports, checks the record promises: ids never
// empty, parents naming an earlier party, a role or a name on every party, contacts with a
// known type and a non-empty value, a tax number of digits, and writable JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/html.hpp"
#include "citius/parties.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_known_type(const std::string& type) {
  static const std::set<std::string> kTypes = {"email",   "address",  "mobile",
                                               "website", "landline", "other"};
  return kTypes.contains(type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page =
      citius::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // The HTML layer garbles the text next to NUL characters inside tables (a fault of that
  // layer, fuzzed there); keep NULs out so that this target exercises the reader itself.
  std::erase(page, '\0');

  std::set<std::string> seen;
  for (const citius::TreeParty& party : citius::parse_intervenientes_tree(page)) {
    check(!party.id.empty());
    check(!party.quality.empty() || !party.name.empty());
    check(citius::normalize_whitespace(party.name) == party.name);
    if (party.parent) check(seen.contains(*party.parent));
    seen.insert(party.id);
    citius::is_mandatario_role(party.quality);
  }

  const citius::PartyDetail detail = citius::parse_party_detail(page);
  if (detail.tax_id) {
    check(!detail.tax_id->empty());
    for (char c : *detail.tax_id) check(c >= '0' && c <= '9');
  }
  bool email_listed = !detail.email;
  for (const citius::PartyContact& contact : detail.contacts) {
    check(is_known_type(contact.type));
    check(!contact.value.empty());
    check(!contact.label);
    if (contact.type == "email" && contact.value == detail.email) email_listed = true;
    citius::looks_like_landline(contact.value);
    // Throws (and so fails the run) if the value is not valid UTF-8.
    citius::to_json(contact).dump();
  }
  check(email_listed);
  return 0;
}
