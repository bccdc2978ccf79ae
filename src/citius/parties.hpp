#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius {

// The parties tree of a case (query ID and UNO) and the detail page of one party (query ID).
inline constexpr std::string_view kPartiesTreePath = "/habilus/myhabilus/i.aspx";
inline constexpr std::string_view kPartyDetailPath = "/habilus/myhabilus/id.aspx";

// One entry of the parties tree.
struct TreeParty {
  std::string id;                     // trimmed and percent-decoded; never empty
  std::string quality;                // the role as the page words it; may be empty
  std::string name;                   // may be empty when the role is not
  std::optional<std::string> parent;  // id of the party whose dependants list holds it

  bool operator==(const TreeParty&) const = default;
};

// One contact line of a party.
struct PartyContact {
  std::string type;  // "email", "address", "mobile", "website", "landline" or "other"
  std::string value;
  std::optional<std::string> label;  // never set here; kept for the JSON form

  bool operator==(const PartyContact&) const = default;
};

// The contact as {"type", "value", "label"}; "label" is left out when it has no value.
nlohmann::ordered_json to_json(const PartyContact& contact);

// What the detail page of one party shows; the empty detail stands for a failed request.
struct PartyDetail {
  std::vector<PartyContact> contacts;  // page order; a fallback e-mail last
  std::optional<std::string> tax_id;   // ASCII digits, never empty
  std::optional<std::string> email;

  bool operator==(const PartyDetail&) const = default;
};

// One party of a case with its details.
struct Party {
  std::string role;
  std::string name;
  std::optional<std::string> tax_id;
  std::string citius_interveniente_id;
  std::optional<std::string> parent_citius_interveniente_id;
  std::vector<PartyContact> contacts;
  std::optional<std::string> email;

  bool operator==(const Party&) const = default;
};

// Every party of an "i.aspx" page, each before its dependants; empty when there is no tree.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view page);
// The same, from the page already parsed.
std::vector<TreeParty> parse_intervenientes_tree(const html::Document& document);

// Appends the parties of one tree list (and of its nested lists) to `out`; entries of a
// dependants list get the last party of their item as parent, others `parent`.
void walk_interv_list(const html::Element& list, const std::optional<std::string>& parent,
                      std::vector<TreeParty>& out);

// Reads one tree entry; absent when it has no usable id, or neither role nor name.
std::optional<TreeParty> parse_interv_span(const html::Element& span,
                                           const std::optional<std::string>& parent);

// Whether a role text names a lawyer of the case ("Mandatário ...", any ASCII case).
bool is_mandatario_role(std::string_view role);

// The tax number, contact lines and e-mail of an "id.aspx" page; never fails.
PartyDetail parse_party_detail(std::string_view page);
// The same, from the page already parsed.
PartyDetail parse_party_detail(const html::Document& document);

// Whether a contact value reads as a fixed-line number: at least 9 digits, the first a 2.
bool looks_like_landline(std::string_view value);

// GETs and reads the parties tree of a case. Fails with the client's error, with
// UnexpectedResponse when the status is outside 200 to 299 or the portal answers its error
// page, and with InvalidCredentials when it answers its sign-in page.
Result<std::vector<TreeParty>> fetch_intervenientes_tree(CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id);

// GETs and reads the detail page of one party. Fails as fetch_intervenientes_tree does.
Result<PartyDetail> fetch_party_detail(CitiusClient& client, std::string_view party_id);

// Every party of a case with its details, in tree order; a detail request that fails or
// answers outside 2xx gives that party the empty detail. Fails when the tree cannot be read,
// and when a detail request answers the sign-in page or the error page (the step cannot be
// trusted to have read anyone's details).
Result<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view process_id,
                                         std::string_view section_id);

// The e-mail addresses of the case's lawyers, without ASCII-case duplicates, in tree order.
// Fails as fetch_parties does; only lawyers' detail pages are requested.
Result<std::vector<std::string>> fetch_mandatario_emails(CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id);

}  // namespace citius
