/*
 * Finds and lists the user's portal processes by walking the Processos case tree. The court spans
 * come from the Processos page, or from the reply to its search postback; each court is posted to
 * the tree service for its section spans, and each section for its process spans.
 * search_by_process_number first GETs the page for its view state, posts the search form built
 * from it, then walks the filtered tree until a label matches. list_active_processes walks the
 * unfiltered tree straight from the page. A TreeQuery carries the difference between the two walks
 * into every branch request, and span ids are trimmed and percent-decoded as they are read.
 */
#include "citius/processos.hpp"

#include <array>
#include <utility>

#include "citius/html.hpp"
#include "citius/portal_pages.hpp"

namespace citius {

namespace {

// Names of the Processos form all start with this prefix.
constexpr std::string_view kFormPrefix = "ctl00$ctl00$Conteudo$cpHabilus$";

// Joins the prefix and a suffix, so "txtFind" becomes the prefix followed by "txtFind", the name
// the search pair is sent under.
std::string form_name(std::string_view suffix) {
  return std::string(kFormPrefix) + std::string(suffix);
}

// Takes a digit of either case; -1 for any other character makes decode_tree_id copy the '%' as
// written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tests the byte itself, with no locale, so bytes of 128 and above are never kept as they are by
// encode_page_url_value.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Only ASCII letters fold through ascii_lower; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// What distinguishes the search walk from the listing walk in the tree requests.
struct TreeQuery {
  std::string text;   // the number as given (search) or empty (listing)
  std::string chk_m;  // "True" (search) or "False" (listing)
};

// The request for one court's sections. chkPM is always False and searchOption 1; only text and
// chkM differ between a search walk and a listing walk.
FormPairs court_request(const TreeQuery& query, const std::string& court) {
  return {{"type", "court"},  {"court", court},      {"text", query.text},
          {"chkPM", "False"}, {"chkM", query.chk_m}, {"searchOption", "1"}};
}

// The court request with the section pair after court; the section id is the decoded id read from
// that court's branch.
FormPairs section_request(const TreeQuery& query, const std::string& court,
                          const std::string& section) {
  return {{"type", "section"}, {"court", court},      {"section", section}, {"text", query.text},
          {"chkPM", "False"},  {"chkM", query.chk_m}, {"searchOption", "1"}};
}

// A branch of the tree as the tree service answers it: a fragment of spans.
constexpr PageExpectation kTreeBranch{.page_name = "TreeElements.ashx",
                                      .parse = PageParse::Fragment};

// The spans of one class in a tree branch the tree service answered.
Result<std::vector<TreeSpan>> branch_spans(CitiusClient& client, const FormPairs& request,
                                           std::string_view class_name) {
  // kTreeBranch asks for a fragment parse, so the judged page carries a document whenever
  // post_page succeeds.
  auto branch = post_page(client, kTreeElementsPath, request, kTreeBranch);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return parse_tree_spans(*branch->document, class_name);
}

// Visits every process of the tree below the given courts, depth first in document order.
// The visitor returns true to stop the walk; the walk then makes no further request.
template <typename Visitor>
Result<void> walk_tree(CitiusClient& client, const std::vector<TreeSpan>& courts,
                       const TreeQuery& query, Visitor&& visit) {
  // Requests go in order: one for each court, then one for each of its sections before the next
  // court. For 2 courts of 3 sections each that is 2 + 6 posts, unless the visitor stops the walk.
  // The first failed branch ends the walk with its error.
  for (const TreeSpan& court : courts) {
    auto sections = branch_spans(client, court_request(query, court.id), "section");
    if (!sections) return std::unexpected(std::move(sections.error()));
    for (const TreeSpan& section : *sections) {
      auto processes =
          branch_spans(client, section_request(query, court.id, section.id), "process");
      if (!processes) return std::unexpected(std::move(processes.error()));
      for (const TreeSpan& process : *processes) {
        // Stopping returns success at once, so the remaining sections and courts are never
        // requested; uno is the id of the section the process was found under.
        if (visit(ProcessRef{process.id, section.id, process.text})) return {};
      }
    }
  }
  return {};
}

// The 18 pairs of the Processos search postback, in the order the portal's form sends them.
FormPairs search_form(const html::Document& document, std::string_view number) {
  // The page's own values of the cache and hidden inputs are echoed back, with the fallbacks used
  // when the page lacks that input. txtFind takes the number, chkM is sent as "on" and rdbOpt as
  // "1".
  const AspNetFields fields = parse_aspnet_fields(document);
  auto page_value = [&](std::string_view suffix, std::string_view fallback) {
    return input_value(document, form_name(suffix)).value_or(std::string(fallback));
  };
  return {
      {"appPath", "/habilus"},
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", fields.viewstate},
      {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
      {"__EVENTVALIDATION", fields.event_validation},
      {form_name("chkPMCache"), page_value("chkPMCache", "False")},
      {form_name("chkM"), "on"},
      {form_name("chkMCache"), page_value("chkMCache", "False")},
      {form_name("rdbOpt"), "1"},
      {form_name("rdbOptCache"), page_value("rdbOptCache", "1")},
      {form_name("txtFindCache"), page_value("txtFindCache", "")},
      {form_name("txtFind"), std::string(number)},
      {form_name("btnGet.x"), "15"},
      {form_name("btnGet.y"), "19"},
      {form_name("sh"), page_value("sh", "0")},
      {form_name("IDN"), page_value("IDN", "0")},
      {form_name("UnO"), page_value("UnO", "0")},
  };
}

// The Processos page and the reply to its search. Their status is not judged: the courts they
// show decide. The sign-in page has texts of its own; the error page shows no courts, so read as
// the tree every case would be "not found".
constexpr PageExpectation kProcessosPage{
    .page_name = "myhabilus.aspx",
    .status = StatusRule::NotJudged,
    .own_text = [](ReplyFault fault, const TextResponse&) -> std::optional<CitiusError> {
      // Only the signed-out fault gets its own wording; std::nullopt leaves the error page with
      // judge_page's one wording.
      if (fault != ReplyFault::SignedOut) return std::nullopt;
      return CitiusError{CitiusErrorCode::InvalidCredentials,
                         "session expired while opening Processos"};
    },
};
// Judged like the page, except that the search reply is parsed as a fragment and a signed-out
// reply names the search.
constexpr PageExpectation kProcessosSearch{
    .page_name = "Processos search",
    .status = StatusRule::NotJudged,
    .parse = PageParse::Fragment,
    .own_text = [](ReplyFault fault, const TextResponse&) -> std::optional<CitiusError> {
      if (fault != ReplyFault::SignedOut) return std::nullopt;
      return CitiusError{CitiusErrorCode::InvalidCredentials,
                         "session expired during process search"};
    },
};

// GETs the Processos page, parsed as `parse` says.
Result<PortalPage> open_processos(CitiusClient& client, PageParse parse) {
  // The constant is copied so one expectation serves both callers: the search needs a Document for
  // its form, the listing only a Fragment for the court spans.
  PageExpectation expected = kProcessosPage;
  expected.parse = parse;
  return fetch_page(client, kProcessosPath, expected);
}

}  // namespace

// Spaces, hyphens and every byte of a multi-byte character are escaped: "é" in UTF-8, bytes 0xC3
// 0xA9, becomes "%C3%A9". The reserve covers the worst case of three characters per byte.
std::string encode_page_url_value(std::string_view value) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(byte)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string decode_tree_id(std::string_view raw) {
  const std::string trimmed = trim(raw);
  std::string bytes;
  bytes.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // The bound means a '%' needs two characters after it: "%41" gives 'A' (4 * 16 + 1 = 65),
    // while a '%' two characters or fewer from the end, or one before non-hex characters, is
    // copied as it stands.
    if (trimmed[i] == '%' && i + 2 < trimmed.size()) {
      const int high = hex_value(trimmed[i + 1]);
      const int low = hex_value(trimmed[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += trimmed[i];
  }
  // The bytes are rebuilt first and only then read as UTF-8, so an escaped multi-byte character
  // decodes whole.
  return decode_utf8_lossy(bytes);
}

// Judged as a tree branch but left unparsed: the caller gets the fragment text itself.
Result<std::string> tree_elements(CitiusClient& client, const FormPairs& pairs) {
  PageExpectation expected = kTreeBranch;
  expected.parse = PageParse::None;  // read by the caller
  auto branch = post_page(client, kTreeElementsPath, pairs, expected);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return std::move(branch->reply.body);
}

std::vector<TreeSpan> parse_tree_spans(std::string_view fragment, std::string_view class_name) {
  return parse_tree_spans(html::Document::parse_fragment(fragment), class_name);
}

std::vector<TreeSpan> parse_tree_spans(const html::Document& document,
                                       std::string_view class_name) {
  std::vector<TreeSpan> spans;
  // The selector is built from the class name: "court" gives "span.court".
  for (const html::Element& span : document.select("span." + std::string(class_name))) {
    const std::optional<std::string> raw_id = span.attr("id");
    // Spans with no id, or whose id is empty once trimmed and decoded (such as "  "), are dropped;
    // this keeps every TreeSpan id non-empty.
    if (!raw_id) continue;
    std::string id = decode_tree_id(*raw_id);
    if (id.empty()) continue;
    spans.push_back(TreeSpan{std::move(id), element_text(span)});
  }
  return spans;
}

// Label "123/20.0 - Name" with number "123/20.0" fails the whole-label compare, then matches
// through the trimmed part before the first '-'. Since the cut is at the first '-', a number that
// contains a hyphen matches only a label equal to it as a whole.
bool process_label_matches(std::string_view label, std::string_view number) {
  const std::string trimmed_label = trim(label);
  const std::string trimmed_number = trim(number);
  if (equals_ignoring_ascii_case(trimmed_label, trimmed_number)) return true;
  const std::size_t hyphen = trimmed_label.find('-');
  if (hyphen == std::string::npos) return false;
  return equals_ignoring_ascii_case(trim(std::string_view(trimmed_label).substr(0, hyphen)),
                                    trimmed_number);
}

// The split is on " - " with its spaces, unlike process_label_matches, so "12-3/20 - Name" gives
// "12-3/20".
std::string court_case_number_from_label(std::string_view label) {
  std::string trimmed = trim(label);
  const std::size_t separator = trimmed.find(" - ");
  if (separator != std::string::npos) {
    std::string number = trim(std::string_view(trimmed).substr(0, separator));
    if (!number.empty()) return number;
  }
  return trimmed;
}

Result<std::optional<ProcessRef>> search_by_process_number(CitiusClient& client,
                                                           std::string_view number) {
  // The page is parsed as a whole document because its ASP.NET fields and form inputs are read
  // from it.
  auto page = open_processos(client, PageParse::Document);
  if (!page) return std::unexpected(std::move(page.error()));
  const html::Document& document = *page->document;
  // This check fails before any search postback is sent.
  if (parse_aspnet_fields(document).viewstate.empty()) {
    return unexpected_response("myhabilus.aspx missing __VIEWSTATE");
  }

  auto reply = post_page(client, kProcessosPath, search_form(document, number), kProcessosSearch);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The court spans of the search reply, not those of the page, start the walk.
  const std::vector<TreeSpan> courts = parse_tree_spans(*reply->document, "court");
  std::optional<ProcessRef> found;
  // The number goes again into every branch request, with chkM True.
  const TreeQuery query{std::string(number), "True"};
  // The first process whose label matches stops the walk; when none matches, found stays empty and
  // the result is absent.
  auto walked = walk_tree(client, courts, query, [&](ProcessRef&& process) {
    if (!process_label_matches(process.label, number)) return false;
    found = std::move(process);
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return found;
}

Result<std::vector<ProcessRef>> list_active_processes(CitiusClient& client) {
  // The listing reads only court spans, so the page is parsed as a fragment.
  auto page = open_processos(client, PageParse::Fragment);
  if (!page) return std::unexpected(std::move(page.error()));

  const std::vector<TreeSpan> courts = parse_tree_spans(*page->document, "court");
  std::vector<ProcessRef> processes;
  // Empty text and chkM False request each branch unfiltered.
  const TreeQuery query{"", "False"};
  // The visitor never stops the walk, so every branch is requested; when any branch fails, the
  // list gathered so far is dropped and only the error is returned.
  auto walked = walk_tree(client, courts, query, [&](ProcessRef&& process) {
    processes.push_back(std::move(process));
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return processes;
}

}  // namespace citius
