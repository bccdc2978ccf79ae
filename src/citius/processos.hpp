#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius {

// The Processos page: the court level of the user's case tree and its search form.
inline constexpr std::string_view kProcessosPath = "/habilus/myhabilus/myhabilus.aspx";
// The tree service that answers one branch (sections of a court, processes of a section).
inline constexpr std::string_view kTreeElementsPath = "/habilus/Ajax/TreeElements.ashx";

// One entry of a tree fragment.
struct TreeSpan {
  std::string id;    // the span's id, trimmed then percent-decoded; never empty
  std::string text;  // element_text of the span

  bool operator==(const TreeSpan&) const = default;
};

// One portal process: `id` and `uno` are the ID and UNO query values of the case pages.
struct ProcessRef {
  std::string id;     // the process span's id
  std::string uno;    // the id of the section span the process was found under
  std::string label;  // the process span's text, as the portal shows it

  bool operator==(const ProcessRef&) const = default;
};

// Encodes a value for the ID or UNO query of a case page: ASCII letters and digits stay,
// every other byte becomes "%" and two upper-case hex digits ("12 34/5" -> "12%2034%2F5").
std::string encode_page_url_value(std::string_view value);

// A tree identifier as the pages carry it: trimmed, then percent-decoded leniently (a
// malformed escape stays as written, "+" stays "+", ill-formed UTF-8 becomes U+FFFD).
std::string decode_tree_id(std::string_view raw);

// Posts ordered pairs to the tree service and gives the fragment text. Fails with the
// client's error, with UnexpectedResponse when the status is outside 200 to 299 or the portal
// answers its error page, and with InvalidCredentials when it answers its sign-in page.
Result<std::string> tree_elements(CitiusClient& client, const FormPairs& pairs);

// The spans of a fragment (or page) with the given class, in document order; spans without
// a usable id are skipped. Never fails.
std::vector<TreeSpan> parse_tree_spans(std::string_view fragment, std::string_view class_name);
// The same, from the fragment already parsed.
std::vector<TreeSpan> parse_tree_spans(const html::Document& fragment, std::string_view class_name);

// Whether a process label names the court case number: equal as a whole, or the part of
// the label before its first "-" equals it (trimmed, ASCII case-insensitive).
bool process_label_matches(std::string_view label, std::string_view number);

// The court case number a process label starts with: the part before the first " - ",
// or the whole trimmed label when there is none (or that part is empty).
std::string court_case_number_from_label(std::string_view label);

// Runs the Processos search for a court case number and walks the filtered tree up to the
// first matching process; absent when none matches. Fails on a request failure, an expired
// session (InvalidCredentials), the portal's error page in place of the Processos page or the
// search result, a Processos page without view state or a failed tree request.
Result<std::optional<ProcessRef>> search_by_process_number(CitiusClient& client,
                                                           std::string_view number);

// Every process of every section of every court of the active-cases tree, in tree order
// (a process shown under two sections is listed twice). Fails on a request failure, an
// expired session (InvalidCredentials), the portal's error page in place of the Processos page
// or a failed tree request; never gives a partial list.
Result<std::vector<ProcessRef>> list_active_processes(CitiusClient& client);

}  // namespace citius
