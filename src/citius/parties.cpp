/*
 * Reads a process's parties from the portal. The tree page lists parties as "span.interv" entries
 * in nested lists, and each party's detail page gives a tax number and contact rows.
 * walk_interv_list turns the tree into TreeParty entries; a nested list with id "dependentes"
 * attaches its entries to the last party of the enclosing item. fetch_parties joins every tree
 * entry with its detail. fetch_mandatario_emails reads details only for roles that start with
 * "mandatario" once accents are folded, and collects distinct addresses. A detail request that
 * fails or answers outside 2xx gives an empty detail rather than failing the whole fetch.
 */
#include "citius/parties.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "citius/portal_pages.hpp"
#include "citius/processos.hpp"
#include "citius/utf8.hpp"

namespace citius {

namespace {

// Stripped from a mailto href to leave the address itself.
constexpr std::string_view kMailto = "mailto:";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the class attribute, split at white space, holds `token` exactly.
bool has_class(const html::Element& element, std::string_view token) {
  // Normalising first lets a single space act as the separator, so a class of "a  interv " yields
  // the tokens "a" and "interv"; "interv" matches but "intervX" would not.
  const std::string classes = normalize_whitespace(element.attr("class").value_or(""));
  std::string_view rest = classes;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // substr with npos takes the whole remainder, which covers the last token.
    if (rest.substr(0, space) == token) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// The first "b" or "strong" element below `element` in document order: what the selector
// "b, strong" finds first, without compiling a selector for every entry of the tree.
std::optional<html::Element> first_bold_below(const html::Element& element) {
  std::vector<html::Element> pending = element.children();
  std::ranges::reverse(pending);  // a stack whose top is the next element in document order
  while (!pending.empty()) {
    const html::Element next = pending.back();
    pending.pop_back();
    const std::string name = next.local_name();
    if (name == "b" || name == "strong") return next;
    const std::vector<html::Element> children = next.children();
    // Children go on in reverse so the first child is popped next, giving a preorder walk: in span
    // > (i > b) (strong), the b inside i is found before the strong.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return std::nullopt;
}

std::string_view without_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view without_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

// The party of an entry whose role stands in a bold element; absent when that role is empty.
std::optional<TreeParty> party_from_bold(const html::Element& bold, const std::string& text,
                                         const std::string& id,
                                         const std::optional<std::string>& parent) {
  const std::string bold_text = element_text(bold);  // trimmed already
  // "Autor:" gives the role "Autor"; a bold holding only colons or blanks gives an empty role, and
  // the caller then falls back to splitting the text at its first colon.
  std::string role(trimmed(without_trailing(bold_text, ':')));
  if (role.empty()) return std::nullopt;
  std::string rest = text;
  // Only the first occurrence of the bold text is removed. For "Autor: Ana Silva" with bold
  // "Autor:", the rest " Ana Silva" becomes "Ana Silva" after trimming and dropping any leading
  // colon.
  if (const std::size_t at = rest.find(bold_text); at != std::string::npos) {
    rest.erase(at, bold_text.size());
  }
  // normalize_whitespace drops the white space at both ends itself.
  std::string name = normalize_whitespace(without_leading(trimmed(rest), ':'));
  return TreeParty{id, std::move(role), std::move(name), parent};
}

// The tax number: the digits after the first "nif" of the page's text, past blanks and colons.
std::optional<std::string> tax_number(const html::Document& document) {
  const std::optional<html::Element> root = document.select_first("html");
  if (!root) return std::nullopt;
  std::string text;
  // Text nodes are joined without separators, so the digits are read across element boundaries.
  for (const std::string& node : root->text_nodes()) text += node;
  // The position found in the lowered copy is then used on the original text, so this relies on
  // lowering leaving every byte in place.
  const std::size_t at = ascii_lower(text).find("nif");
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + 3;
  // Blanks and colons are stepped over by whole code points, so a multi-byte white-space character
  // is passed intact. "NIF: 123456789 x" gives "123456789", while "NIF - 123" gives nothing
  // because "-" stops the scan before any digit.
  while (pos < text.size()) {
    const auto [c, length] = code_point_at(text, pos);
    if (!is_white_space(c) && c != U':') break;
    pos += length;
  }
  const std::size_t start = pos;
  while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
  if (pos == start) return std::nullopt;
  return text.substr(start, pos - start);
}

std::string contact_type(std::string_view key, std::string_view value) {
  // The tests run in order, and an "@" in the value makes the contact "email" whatever its icon.
  // "fax" is tested before the landline check, so a fax number starting with 2 stays "other".
  if (contains(key, "email") || contains(value, "@")) return "email";
  if (contains(key, "court") || contains(key, "morada") || contains(key, "home")) return "address";
  if (contains(key, "phone") || contains(key, "telem") || contains(key, "mobile")) return "mobile";
  if (contains(key, "www") || contains(key, "web") || value.starts_with("http")) return "website";
  if (contains(key, "fax")) return "other";
  if (looks_like_landline(value)) return "landline";
  return "other";
}

// The value a contact cell shows: its text, else the text or mailto address of its link.
std::string contact_cell_value(const html::Element& cell) {
  std::string value = element_text(cell);
  if (!value.empty()) return value;
  const std::vector<html::Element> links = cell.select("a[href]");
  if (links.empty()) return value;
  value = element_text(links.front());
  const std::string href = links.front().attr("href").value_or("");
  // Only when the link has no text is the mailto address used, trimmed; other link kinds with
  // empty text give an empty value.
  if (value.empty() && href.starts_with(kMailto)) value = trim(href.substr(kMailto.size()));
  return value;
}

// One contact row: an icon in the first cell names the kind, the second cell holds the value.
std::optional<PartyContact> contact_from_row(const html::Element& row) {
  const std::vector<html::Element> cells = row.select("td");
  if (cells.size() < 2) return std::nullopt;
  const std::vector<html::Element> icons = cells[0].select("img");
  if (icons.empty()) return std::nullopt;
  // The lowered src of the icon is the key that contact_type matches against; a row whose icon has
  // no src is no contact.
  const std::string key = ascii_lower(icons.front().attr("src").value_or(""));
  if (key.empty()) return std::nullopt;
  std::string value = normalize_whitespace(contact_cell_value(cells[1]));
  if (value.empty()) return std::nullopt;
  // No label is ever set on contacts read from rows.
  return PartyContact{contact_type(key, value), std::move(value), std::nullopt};
}

// The first mailto link of the page that names an address (its text, else its href).
std::optional<std::string> fallback_email(const html::Document& document) {
  for (const html::Element& link : document.select("a[href^='mailto:']")) {
    const std::string href = link.attr("href").value_or("");
    if (!href.starts_with(kMailto)) continue;
    std::string candidate = element_text(link);
    // Link text wins over the href. An empty text falls back to the href's address, and a link
    // that gives neither is passed over for the next one.
    if (candidate.empty()) candidate = trim(std::string_view(href).substr(kMailto.size()));
    if (!candidate.empty()) return candidate;
  }
  return std::nullopt;
}

// Folds the Latin-1 a-with-accent letters (grave, acute, circumflex, tilde) to a plain "a".
std::string fold_accented_a(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8, C3 A0..A3 encode à, á, â, ã and C3 80..83 their capitals. Each such two-byte pair
    // becomes one ASCII letter, so "Mandatário" becomes "Mandatario". A lone C3 at the end is
    // copied unchanged.
    if (c == 0xC3 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0xA0 && next <= 0xA3) {
        out += 'a';
        ++i;
        continue;
      }
      if (next >= 0x80 && next <= 0x83) {
        out += 'A';
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string case_page_address(const CitiusClient& client, std::string_view path,
                              std::string_view process_id, std::string_view section_id) {
  // Both the process id and the section id are URL-encoded into the query as ID and UNO.
  return client.settings().portal_origin + std::string(path) +
         "?ID=" + encode_page_url_value(process_id) + "&UNO=" + encode_page_url_value(section_id);
}

// The parties tree and a party's detail page, judged by their status first. Read as a page,
// the sign-in page or the error page would show no parties.
constexpr PageExpectation kPartiesTreePage{.page_name = "i.aspx"};
constexpr PageExpectation kPartyDetailPage{.page_name = "id.aspx"};

std::string party_detail_address(const CitiusClient& client, std::string_view party_id) {
  return client.settings().portal_origin + std::string(kPartyDetailPath) +
         "?ID=" + encode_page_url_value(party_id);
}

// One party's detail within a composite fetch: a request that fails or answers outside 2xx
// gives the empty detail and the other parties are still read; a page that judge_page refuses
// fails the whole fetch.
Result<PartyDetail> detail_or_empty(CitiusClient& client, std::string_view party_id) {
  auto response = client.get_text(party_detail_address(client, party_id));
  if (!response || response->status < 200 || response->status > 299) return PartyDetail{};
  auto page = judge_page(std::move(*response), kPartyDetailPage);
  if (!page) return std::unexpected(std::move(page.error()));
  return parse_party_detail(*page->document);
}

bool contains_ignoring_ascii_case(const std::vector<std::string>& list, std::string_view item) {
  const std::string wanted = ascii_lower(item);
  return std::ranges::any_of(list, [&](const std::string& e) { return ascii_lower(e) == wanted; });
}

}  // namespace

nlohmann::ordered_json to_json(const PartyContact& contact) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["type"] = contact.type;
  json["value"] = contact.value;
  if (contact.label) json["label"] = *contact.label;
  return json;
}

std::vector<TreeParty> parse_intervenientes_tree(std::string_view page) {
  return parse_intervenientes_tree(html::Document::parse(page));
}

std::vector<TreeParty> parse_intervenientes_tree(const html::Document& document) {
  std::vector<TreeParty> parties;
  // A page without "ul#interv" gives an empty list, not an error.
  if (const std::optional<html::Element> tree = document.select_first("ul#interv")) {
    walk_interv_list(*tree, std::nullopt, parties);
  }
  return parties;
}

void walk_interv_list(const html::Element& list, const std::optional<std::string>& parent,
                      std::vector<TreeParty>& out) {
  // One frame per list being walked. Nested lists are walked through this explicit stack
  // rather than by recursion, so a page of lists nested thousands deep cannot exhaust the
  // thread's stack.
  struct ListWalk {
    ListWalk(const html::Element& list, std::optional<std::string> inherited)
        : items(list.children()), parent(std::move(inherited)) {}
    std::vector<html::Element> items;
    std::size_t next_item = 0;
    std::optional<std::string> parent;
    std::vector<html::Element> item_children;  // of the "li" being read
    std::size_t next_child = 0;
    std::optional<std::string> last_party;  // the last party seen in that "li"
  };
  std::vector<ListWalk> stack;
  stack.emplace_back(list, parent);
  while (!stack.empty()) {
    ListWalk& walk = stack.back();
    // An item's children are read one per pass. A nested "ul" pushes a frame, and its whole
    // subtree is walked before this item resumes, so `out` keeps document order.
    if (walk.next_child < walk.item_children.size()) {
      const html::Element child = walk.item_children[walk.next_child++];
      const std::string name = child.local_name();
      if (name == "span" && has_class(child, "interv")) {
        if (std::optional<TreeParty> party = parse_interv_span(child, walk.parent)) {
          walk.last_party = party->id;
          out.push_back(std::move(*party));
        }
      } else if (name == "ul") {
        // A nested list with id "dependentes" (any ASCII case) hangs its parties under the last
        // party seen earlier in the same item, or under none if there was none. Any other nested
        // list keeps the item's parent.
        const bool dependants = ascii_lower(child.attr("id").value_or("")) == "dependentes";
        std::optional<std::string> nested_parent = dependants ? walk.last_party : walk.parent;
        stack.emplace_back(child, std::move(nested_parent));  // `walk` is not used after this
      }
    } else if (walk.next_item < walk.items.size()) {
      const html::Element item = walk.items[walk.next_item++];
      walk.item_children.clear();
      walk.next_child = 0;
      // Reset for each item, so a "dependentes" list never attaches to a party from an earlier
      // item.
      walk.last_party.reset();
      // Children that are not "li" leave the child list empty and are skipped.
      if (item.local_name() == "li") walk.item_children = item.children();
    } else {
      stack.pop_back();
    }
  }
}

std::optional<TreeParty> parse_interv_span(const html::Element& span,
                                           const std::optional<std::string>& parent) {
  const std::optional<std::string> raw_id = span.attr("id");
  if (!raw_id) return std::nullopt;
  // An id that decodes to empty drops the entry.
  std::string id = decode_tree_id(*raw_id);
  if (id.empty()) return std::nullopt;
  const std::string text = normalize_whitespace(element_text(span));

  if (const std::optional<html::Element> bold = first_bold_below(span)) {
    // The bold role is tried first; only an empty bold role falls through to the colon split.
    if (auto party = party_from_bold(*bold, text, id, parent)) return party;
  }

  std::string role;
  std::string name = text;
  // "Réu: João Silva" gives the role "Réu" and the name "João Silva". With no colon, the whole
  // text is the name and the role stays empty.
  if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    role = normalize_whitespace(std::string_view(text).substr(0, colon));
    name = normalize_whitespace(std::string_view(text).substr(colon + 1));
  }
  if (role.empty() && name.empty()) return std::nullopt;
  return TreeParty{std::move(id), std::move(role), std::move(name), parent};
}

bool is_mandatario_role(std::string_view role) {
  // "Mandatário do Autor" folds and lowers to "mandatario do autor" and matches; any role whose
  // folded text begins otherwise does not.
  return ascii_lower(trim(fold_accented_a(role))).starts_with("mandatario");
}

PartyDetail parse_party_detail(std::string_view page) {
  return parse_party_detail(html::Document::parse(page));
}

PartyDetail parse_party_detail(const html::Document& document) {
  PartyDetail detail;
  detail.tax_id = tax_number(document);
  // Every "tr" under a table is tried, and rows that do not read as a contact are skipped.
  for (const html::Element& row : document.select("table tr")) {
    std::optional<PartyContact> contact = contact_from_row(row);
    if (!contact) continue;
    // A later e-mail row overwrites an earlier one here, while every row stays in contacts.
    if (contact->type == "email") detail.email = contact->value;
    detail.contacts.push_back(std::move(*contact));
  }
  // The page-wide mailto search is used only when no row gave an e-mail. Its address is added to
  // contacts too, so contacts and email agree.
  if (!detail.email) {
    if (std::optional<std::string> email = fallback_email(document)) {
      detail.email = email;
      detail.contacts.push_back(PartyContact{"email", std::move(*email), std::nullopt});
    }
  }
  return detail;
}

bool looks_like_landline(std::string_view value) {
  std::string digits;
  for (const char c : value) {
    if (is_ascii_digit(c)) digits += c;
  }
  // "21 234 5678" gives the digits "212345678": nine digits starting with 2, so a landline. "912
  // 345 678" starts with 9 and is not.
  return digits.size() >= 9 && digits.front() == '2';
}

Result<std::vector<TreeParty>> fetch_intervenientes_tree(CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id) {
  auto page =
      fetch_page(client, case_page_address(client, kPartiesTreePath, process_id, section_id),
                 kPartiesTreePage);
  if (!page) return std::unexpected(std::move(page.error()));
  return parse_intervenientes_tree(*page->document);
}

Result<PartyDetail> fetch_party_detail(CitiusClient& client, std::string_view party_id) {
  auto page = fetch_page(client, party_detail_address(client, party_id), kPartyDetailPage);
  if (!page) return std::unexpected(std::move(page.error()));
  return parse_party_detail(*page->document);
}

Result<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view process_id,
                                         std::string_view section_id) {
  auto tree = fetch_intervenientes_tree(client, process_id, section_id);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<Party> parties;
  parties.reserve(tree->size());
  for (TreeParty& entry : *tree) {
    // Details are fetched one party at a time, in tree order. A judge_page refusal ends the fetch,
    // and the parties read so far are dropped.
    auto read = detail_or_empty(client, entry.id);
    if (!read) return std::unexpected(std::move(read.error()));
    PartyDetail& detail = *read;
    // The tree entry and the detail are moved from, so neither is read again after this.
    parties.push_back(Party{std::move(entry.quality), std::move(entry.name),
                            std::move(detail.tax_id), std::move(entry.id), std::move(entry.parent),
                            std::move(detail.contacts), std::move(detail.email)});
  }
  return parties;
}

Result<std::vector<std::string>> fetch_mandatario_emails(CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id) {
  auto tree = fetch_intervenientes_tree(client, process_id, section_id);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<std::string> addresses;
  auto offer = [&](const std::string& address) {
    // Blank addresses and addresses that differ only in ASCII case are dropped, and the first
    // spelling is kept in order of first appearance.
    if (trim(address).empty() || contains_ignoring_ascii_case(addresses, address)) return;
    addresses.push_back(address);
  };
  for (const TreeParty& entry : *tree) {
    if (!is_mandatario_role(entry.quality)) continue;
    const auto read = detail_or_empty(client, entry.id);
    // A refused detail page fails the whole list, unlike a failed request or a non-2xx answer,
    // which only gives an empty detail.
    if (!read) return std::unexpected(read.error());
    const PartyDetail& detail = *read;
    // The detail's email usually also appears among its contacts; offer keeps it only once.
    if (detail.email) offer(*detail.email);
    for (const PartyContact& contact : detail.contacts) {
      if (contact.type == "email") offer(contact.value);
    }
  }
  return addresses;
}

}  // namespace citius
