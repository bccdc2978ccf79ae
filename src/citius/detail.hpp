#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "citius/html.hpp"

namespace citius {

// The case detail page; its query carries the ProcessRef's ID and UNO values.
inline constexpr std::string_view kCaseDetailPath = "/habilus/myhabilus/dp.aspx";

// The header of one case as the case detail page shows it; each field absent when the page
// does not show it (or, for the last two, when it cannot be converted).
struct CaseHeader {
  std::optional<std::string> court;          // the court's name, white space normalised
  std::optional<std::string> court_section;  // the organic unit, normalised
  std::optional<std::string> species;        // the kind of proceedings, normalised
  std::optional<std::string> action_value;   // a plain decimal number text ("1234.56")
  std::optional<std::string> filed_at;       // ISO timestamp of the filing date

  bool operator==(const CaseHeader&) const = default;
};

// A case header, or the reason (a text for people) why the page shows no case.
using CaseHeaderResult = std::expected<CaseHeader, std::string>;

namespace detail {
// The normalised text of the first element with that id; absent when there is none, when
// its text is empty, or when the id does not make a valid selector.
std::optional<std::string> text_by_id(const html::Document& document, std::string_view id);
}  // namespace detail

// Reads the header of a case detail page. Refuses with the portal's error text when the
// page shows one, or with "case header missing tribunal and process number".
CaseHeaderResult parse_case_header(std::string_view page);
// The same, from the page already parsed.
CaseHeaderResult parse_case_header(const html::Document& document);

}  // namespace citius
