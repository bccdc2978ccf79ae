#include "citius/historico.hpp"

#include "citius/durable.hpp"
#include "citius/portal_pages.hpp"
#include "citius/processos.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

namespace citius {
namespace {

// ---------------------------------------------------------------------------------------------
// Regular expressions (Unicode mode: \d covers every Unicode decimal digit). White space is
// written \p{White_Space}, the set that trimming uses: PCRE2's Unicode \s also takes U+180E.

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

class Regex {
 public:
  // Patterns are fixed texts of this file; one that does not compile leaves a regex that
  // never matches.
  explicit Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr));
  }

  // The first capture group of the leftmost match, or of none.
  std::vector<std::string> first_match(std::string_view subject, std::size_t groups) const {
    if (!code_) return {};
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) return {};
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, data.get(), nullptr);
    if (rc <= 0) return {};
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string> captures;
    for (std::size_t group = 1; group <= groups; ++group) {
      if (static_cast<int>(group) >= rc || ovector[2 * group] == PCRE2_UNSET) return {};
      captures.emplace_back(
          subject.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
    }
    return captures;
  }

 private:
  std::unique_ptr<pcre2_code, CodeFree> code_;
};

const Regex& doc_popup_link_regex() {
  static const Regex regex(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");
  return regex;
}

const Regex& acto_link_regex() {
  static const Regex regex(R"(ActoProcessual\.aspx\?w=([^'"&\p{White_Space}>]+))");
  return regex;
}

const Regex& pager_text_regex() {
  static const Regex regex(R"(Página\p{White_Space}+(\d+)\p{White_Space}*/\p{White_Space}*(\d+))");
  return regex;
}

// ---------------------------------------------------------------------------------------------
// Small text helpers.

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An unsigned 32-bit number written in ASCII digits; absent when it is not one.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  if (!is_ascii_digits(digits)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// Whether the page shows the option `value` of a select as chosen. Option lists are read once
// per loop, but each postback's reply may show another option, so a flag read from an earlier
// page does not say what the current page shows.
bool is_shown_as_selected(const std::vector<SelectOption>& options, std::string_view value) {
  return std::ranges::any_of(options, [&](const SelectOption& option) {
    return option.selected && option.value == value;
  });
}

bool shown_as_selected(std::string_view page, std::string_view option_selector,
                       std::string_view value) {
  return is_shown_as_selected(parse_select_options(page, option_selector), value);
}

// The options of a select on a popup page; fails when the page nests too deeply to be read.
Result<std::vector<SelectOption>> popup_options(std::string_view page,
                                                std::string_view option_selector) {
  const html::Document document = html::Document::parse(page);
  if (auto deep = nesting_failure("DocHistoricoPopup", document)) {
    return std::unexpected(std::move(*deep));
  }
  return select_options(document, option_selector);
}

// The popup form as a postback of `target` choosing `value` sends it, from `page`.
FormPairs popup_postback_form(std::string_view page, PopupSelect target, std::string_view value) {
  const html::Document document = html::Document::parse(page);
  const AspNetFields fields = parse_aspnet_fields(document);
  const auto field_value = [&](PopupSelect select, std::string_view name, std::string_view id) {
    if (select == target) return std::string(value);
    return selected_option_value(document, name, id).value_or("");
  };
  const std::string_view target_name =
      target == PopupSelect::Attachments ? kAttachmentsSelectName : kDocumentsSelectName;
  return {
      {"__EVENTTARGET", std::string(target_name)},
      {"__EVENTARGUMENT", ""},
      {"__LASTFOCUS", ""},
      {"__VIEWSTATE", fields.viewstate},
      {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
      {"__EVENTVALIDATION", fields.event_validation},
      {std::string(kAttachmentsSelectName),
       field_value(PopupSelect::Attachments, kAttachmentsSelectName, kAttachmentsSelectId)},
      {std::string(kDocumentsSelectName),
       field_value(PopupSelect::Documents, kDocumentsSelectName, kDocumentsSelectId)},
  };
}

// The popup, first opened and after each postback: the sign-in page, the portal's error page
// (judged before the status) and a status outside 2xx are failures that say what came back.
// The crawl parses each page itself.
constexpr PageExpectation kPopupPage{.page_name = "DocHistoricoPopup",
                                     .status = StatusRule::JudgedAfterPortalPages,
                                     .parse = PageParse::None};

// Chooses `value` in `target` by a postback of `page`; the reply's text once judged a popup page.
Result<std::string> choose_popup_option(CitiusClient& client, std::string_view url,
                                        std::string_view page, PopupSelect target,
                                        std::string_view value) {
  auto reply = post_page(client, url, popup_postback_form(page, target, value), kPopupPage);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->reply.body);
}

// Whether a failed popup request leaves nothing more to fetch for the movement: the request
// failed, or the session has ended.
bool ends_the_crawl(const CitiusError& error) {
  return error.code == CitiusErrorCode::Network ||
         error.code == CitiusErrorCode::InvalidCredentials;
}

std::string cell_text(const html::Element& cell) {
  return normalize_whitespace(element_text(cell));
}

// ---------------------------------------------------------------------------------------------
// History page reading.

std::optional<HistoricoRow> read_history_row(const html::Element& row) {
  const std::vector<html::Element> cells = row.select("td");
  if (cells.size() < 4) return std::nullopt;

  const std::string date_text = cell_text(cells[0]);
  if (ascii_lower(date_text) == "data") return std::nullopt;

  HistoricoRow out;
  out.reference = cell_text(cells[1]);
  if (!is_ascii_digits(out.reference)) return std::nullopt;

  const auto link = doc_popup_link_regex().first_match(cells[2].outer_html(), 1);
  if (!link.empty()) out.doc_link = link[0];

  out.name = cell_text(cells[3]);
  if (cells.size() >= 5) out.destination = nonempty(cell_text(cells[4]));
  if (cells.size() >= 6) out.party_name = nonempty(cell_text(cells[5]));
  if (cells.size() >= 7) out.quality = nonempty(cell_text(cells[6]));
  out.occurred_at = pt_date_to_iso(date_text);
  return out;
}

// The pager as a page shows it: whether it offers a next page.
struct PagerReading {
  bool has_next_page = false;
};

// The numbers of a page's "Página N / M" text (the root's text nodes joined), each absent when
// unreadable.
struct PagerText {
  std::optional<std::uint32_t> shown;
  std::optional<std::uint32_t> count;
};

// The page's "Página N / M" text; absent when it has none.
std::optional<PagerText> read_pager_text(const html::Document& document) {
  std::string text;
  if (auto root = document.select_first("html")) {
    for (const std::string& node : root->text_nodes()) text += node;
  }
  const auto numbers = pager_text_regex().first_match(text, 2);
  if (numbers.empty()) return std::nullopt;
  return PagerText{read_u32(numbers[0]), read_u32(numbers[1])};
}

PagerReading read_pager(std::string_view raw, const html::Document& document) {
  if (raw.find("btnPSeguinte") == std::string_view::npos) return {};
  if (!document.select("#btnPSeguinte, input[name='btnPSeguinte']").empty()) return {true};
  const auto text = read_pager_text(document);
  return {text && text->shown.value_or(0) < text->count.value_or(0)};
}

// The movements of one history page read from its text and the document parsed from it.
std::vector<HistoricoRow> read_history_rows(const html::Document& document) {
  std::vector<HistoricoRow> rows;
  for (const html::Element& row : document.select("#dgHist tr")) {
    if (auto read = read_history_row(row)) rows.push_back(std::move(*read));
  }
  return rows;
}

// The inputs of the pager form as a page holds them, each absent when the page has none.
struct PagerInputs {
  std::optional<std::string> page_size;  // DrpPager
  std::optional<std::string> last_id;    // txtLID
  std::optional<std::string> first_id;   // txtFID
  std::optional<std::string> index;      // pindex
  std::optional<std::string> count;      // pcount

  static PagerInputs read(const html::Document& document) {
    return {input_value(document, "DrpPager"), input_value(document, "txtLID"),
            input_value(document, "txtFID"), input_value(document, "pindex"),
            input_value(document, "pcount")};
  }
};

// Posts the history pager form of a page, from its hidden fields and pager inputs, to
// `page_url`.
Result<TextResponse> post_pager_form(CitiusClient& client, std::string_view page_url,
                                     const AspNetFields& fields, const PagerInputs& inputs) {
  const std::string pager = inputs.page_size.value_or("20");
  const FormPairs form = {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", fields.viewstate},
      {"__VIEWSTATEGENERATOR", fields.viewstate_generator},
      {"__EVENTVALIDATION", fields.event_validation},
      {"DrpPager", pager},
      {"txtLID", inputs.last_id.value_or("")},
      {"txtFID", inputs.first_id.value_or("")},
      {"pindex", inputs.index.value_or("0")},
      {"pcount", inputs.count.value_or(pager)},
      {"btnPSeguinte.x", "5"},
      {"btnPSeguinte.y", "6"},
  };
  return client.post_form(page_url, form);
}

// The history's first page and each page its pager posts for, both parsed by the walk itself,
// once per page. Read as a page without rows, an ended session, the portal's error page or a
// server error would end the walk as if the history were complete, and the movements on the
// pages not read would never be reported.
constexpr PageExpectation kHistoryFirstPage{.page_name = "h.aspx", .parse = PageParse::None};
constexpr PageExpectation kHistoryNextPage{.page_name = "h.aspx next page",
                                           .status = StatusRule::JudgedAfterPortalPages,
                                           .parse = PageParse::None};

// Tells a pager that does not move on from a long history. A page is the page before come
// back only when it shows the same movements, row for row and cell for cell, and no position
// signal of the pager moved forward: its "pindex" input, the page number of its "Página N / M"
// text. New movements alone are progress: a portal that pages by its "txtLID" input may leave
// "pindex" as it is. The same movements alone are not the same page: one notification sent to
// many parties is one movement with a row per destination, which can fill a page and run on
// into the next. A pager going round in a circle meets the bound on the number of pages.
class PagerProgress {
 public:
  // Records the page just read; the failure when it is the page before come back. `previous`
  // is the text of the page before and `previous_rows` its movements (both unused for the
  // first page).
  std::optional<std::string> repeats(const std::vector<HistoricoRow>& rows,
                                     std::span<const HistoricoRow> previous_rows,
                                     const PagerInputs& inputs, const html::Document& document,
                                     std::string_view previous) {
    ++pages_;
    const std::optional<std::uint32_t> index = position(inputs.index);
    const std::optional<std::uint32_t> previous_index = std::exchange(index_, index);
    if (pages_ == 1 || !std::ranges::equal(rows, previous_rows)) return std::nullopt;
    if (advances(previous_index, index)) return std::nullopt;
    // The text is read only now: a page whose movements repeat the page before's is rare.
    if (advances(shown_page(html::Document::parse(previous)), shown_page(document))) {
      return std::nullopt;
    }
    return "h.aspx pager did not move past page " + std::to_string(pages_ - 1);
  }

  // The failure when the walk has read as many pages as it may.
  std::optional<std::string> exhausted() const {
    if (pages_ < kMaxHistoricoPages) return std::nullopt;
    return "h.aspx pager offered more than " + std::to_string(kMaxHistoricoPages) + " pages";
  }

 private:
  static std::optional<std::uint32_t> position(const std::optional<std::string>& index) {
    if (!index) return std::nullopt;
    return read_u32(*index);
  }

  static std::optional<std::uint32_t> shown_page(const html::Document& document) {
    const auto text = read_pager_text(document);
    if (!text) return std::nullopt;
    return text->shown;
  }

  // Whether a signal moved forward: both pages show it, and the later one a greater number.
  static bool advances(std::optional<std::uint32_t> before, std::optional<std::uint32_t> now) {
    return before && now && *now > *before;
  }

  std::size_t pages_ = 0;
  std::optional<std::uint32_t> index_;  // the "pindex" of the page before
};

// ---------------------------------------------------------------------------------------------
// Files.

// A new document file in the attachments folder, to be named
// "citius-<reference>-<ordinal>-<six random>.pdf" once whole. The reference becomes part of a
// file name: only the portal's digit references may.
Result<NewFile> new_document_file(std::string_view reference, std::uint32_t ordinal,
                                  const std::filesystem::path& dir) {
  if (!is_ascii_digits(reference)) return unexpected_response("movement reference is not a number");
  return NewFile::create(
      dir, "citius-" + std::string(reference) + "-" + std::to_string(ordinal) + "-", ".pdf");
}

// Enough of a reply's start, past its leading white space, to tell a page from a document.
constexpr std::size_t kSniffBytes = 1024;

// Receives one reply of ActoProcessual.aspx. While it may still be a page (its start sniffs
// as HTML, or too little of it has come to tell) it is held in memory: a page is judged by
// its whole text, and bounded as every page is. A document is held up to the memory budget;
// beyond, it goes to its new file as it arrives, a file without a name until the document is
// whole (or, when its status or address refuses it already, is only counted).
class DocumentReceiver final : public BodyConsumer {
 public:
  DocumentReceiver(std::string_view reference, std::uint32_t ordinal,
                   const std::filesystem::path& dir)
      : reference_(reference), ordinal_(ordinal), dir_(dir) {
    held_.swap(spare_buffer());
  }
  ~DocumentReceiver() override {
    // The buffer of a document is kept for the thread's next one (not that of a page, which
    // may be far larger): growing a new one into fresh memory for every document, and giving
    // it back to the system after, would cost more than the copying into it.
    if (held_.capacity() <= 2 * kDocumentMemoryBudget) {
      held_.clear();
      held_.swap(spare_buffer());
    }
  }
  DocumentReceiver(const DocumentReceiver&) = delete;
  DocumentReceiver& operator=(const DocumentReceiver&) = delete;

  Result<void> begin(std::uint16_t status, std::string_view final_url, std::uint64_t) override {
    status_ = status;
    final_url_ = final_url;
    return {};
  }

  Result<void> write(std::string_view piece) override {
    size_ += piece.size();
    if (refused_early_) return {};
    held_.append(piece);
    if (held_.size() < kDocumentMemoryBudget) return {};
    if (head_.empty()) {
      if (may_be_page()) {
        if (held_.size() <= kMaxPageBytes) return {};
        return unexpected_response("portal page larger than " + std::string(kMaxPageSize) + " at " +
                                   final_url_);
      }
      head_ = held_.substr(0, std::min(held_.size(), content_start() + kSniffBytes));
      if (document_reply_refusal(status_, final_url_, held_, held_.size())) {
        refused_early_ = true;
        held_.clear();
        return {};
      }
      auto created = new_document_file(reference_, ordinal_, dir_);
      if (!created) return std::unexpected(std::move(created.error()));
      file_.emplace(std::move(*created));
    }
    auto written = file_->write(held_);
    held_.clear();
    return written;
  }

  // The saved document once the whole reply has arrived: refused as document_reply_refusal
  // says, or kept (written to its new file first when it was all held in memory).
  Result<std::pair<std::filesystem::path, Durability>> finish(const StreamedResponse& reply) {
    // Its start when the reply went on beyond the memory budget, else the whole reply.
    const std::string_view head = head_.empty() ? std::string_view(held_) : head_;
    if (auto refused = document_reply_refusal(reply.status, reply.final_url, head, size_)) {
      return std::unexpected(std::move(*refused));
    }
    if (!file_) {
      auto created = new_document_file(reference_, ordinal_, dir_);
      if (!created) return std::unexpected(std::move(created.error()));
      file_.emplace(std::move(*created));
    }
    if (!held_.empty()) {
      if (auto written = file_->write(held_); !written) return std::unexpected(written.error());
    }
    return std::move(*file_).keep();
  }

 private:
  static std::string& spare_buffer() {
    thread_local std::string spare;
    return spare;
  }
  // Where the reply's content starts, past a byte order mark and white space.
  std::size_t content_start() const {
    const std::size_t mark = held_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    return std::min(held_.find_first_not_of(" \t\n\r\f", mark), held_.size());
  }
  // Whether the reply held so far could still be a page.
  bool may_be_page() const {
    return held_.size() - content_start() < kSniffBytes || sniffs_as_html(held_);
  }

  std::string reference_;
  std::uint32_t ordinal_;
  std::filesystem::path dir_;
  std::uint16_t status_ = 0;
  std::string final_url_;
  std::string held_;  // what has not gone to the file
  std::string head_;  // the reply's start, kept once the reply is known to be no page
  std::uint64_t size_ = 0;
  bool refused_early_ = false;   // a document refused by its status or address: only counted
  std::optional<NewFile> file_;  // the document's file, once it is known to be no page
};

// Fetches one document into a new file; the file reaches the disk in the background.
Result<std::pair<std::filesystem::path, Durability>> fetch_document(
    CitiusClient& client, std::string_view token, std::string_view reference, std::uint32_t ordinal,
    const std::filesystem::path& dir) {
  const std::string address =
      "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=" + std::string(token);
  DocumentReceiver receiver(reference, ordinal, dir);
  auto reply = client.get_streamed(address, receiver);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return receiver.finish(*reply);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// History.

HistoricoPage parse_historico_page(std::string_view page) {
  const html::Document document = html::Document::parse(page);
  return HistoricoPage{read_history_rows(document), read_pager(page, document).has_next_page};
}

std::optional<std::string> nonempty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<TextResponse> post_next_page(CitiusClient& client, std::string_view page_url,
                                    std::string_view page) {
  const html::Document document = html::Document::parse(page);
  return post_pager_form(client, page_url, parse_aspnet_fields(document),
                         PagerInputs::read(document));
}

Result<std::vector<HistoricoRow>> walk_historico(CitiusClient& client, std::string_view process_id,
                                                 std::string_view section_id,
                                                 const std::set<std::string>& known_references) {
  const std::string address = client.settings().portal_origin +
                              "/habilus/myhabilus/h.aspx?ID=" + encode_page_url_value(process_id) +
                              "&UNO=" + encode_page_url_value(section_id);
  auto first = fetch_page(client, address, kHistoryFirstPage);
  if (!first) return std::unexpected(std::move(first.error()));

  std::string current_url = std::move(first->reply.final_url);
  std::string current_page = std::move(first->reply.body);
  std::string previous_page;
  std::vector<HistoricoRow> collected;
  std::size_t previous_rows_start = 0;  // where the page before's movements start in collected
  PagerProgress progress;
  while (true) {
    // One parse per page serves the rows, the pager and the pager form.
    const html::Document document = html::Document::parse(current_page);
    if (auto deep = nesting_failure("h.aspx", document)) return std::unexpected(std::move(*deep));
    const PagerReading pager = read_pager(current_page, document);
    const PagerInputs inputs = PagerInputs::read(document);
    std::vector<HistoricoRow> rows = read_history_rows(document);
    if (auto stuck = progress.repeats(rows, std::span(collected).subspan(previous_rows_start),
                                      inputs, document, previous_page)) {
      return unexpected_response(*stuck);
    }
    previous_rows_start = collected.size();
    for (HistoricoRow& row : rows) {
      if (known_references.contains(row.reference)) return collected;
      collected.push_back(std::move(row));
    }
    if (!pager.has_next_page) return collected;
    if (auto stuck = progress.exhausted()) return unexpected_response(*stuck);

    auto next = post_pager_form(client, current_url, parse_aspnet_fields(document), inputs);
    if (!next) return std::unexpected(std::move(next.error()));
    auto judged = judge_page(std::move(*next), kHistoryNextPage);
    if (!judged) return std::unexpected(std::move(judged.error()));
    current_url = std::move(judged->reply.final_url);
    previous_page = std::exchange(current_page, std::move(judged->reply.body));
  }
}

// ---------------------------------------------------------------------------------------------
// Popup selects.

std::vector<SelectOption> parse_select_options(std::string_view page,
                                               std::string_view option_selector) {
  return select_options(html::Document::parse(page), option_selector);
}

std::vector<SelectOption> select_options(const html::Document& document,
                                         std::string_view option_selector) {
  std::vector<SelectOption> out;
  for (const html::Element& option : document.select(option_selector)) {
    auto value = option.attr("value");
    if (!value || value->empty()) continue;
    out.push_back(SelectOption{std::move(*value), normalize_whitespace(element_text(option)),
                               option.attr("selected").has_value()});
  }
  return out;
}

std::optional<std::string> selected_option_value(const html::Document& page,
                                                 std::string_view select_name,
                                                 std::string_view select_id) {
  const std::string name(select_name);
  const std::string id(select_id);
  const std::string selected_selector =
      "select[name='" + name + "'] option[selected], select#" + id + " option[selected]";
  if (auto first = page.select_first(selected_selector)) {
    auto value = first->attr("value");
    if (value && !value->empty()) return value;
  }
  const std::string any_selector = "select[name='" + name + "'] option, select#" + id + " option";
  for (const html::Element& option : page.select(any_selector)) {
    auto value = option.attr("value");
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

Result<std::string> select_popup_option(CitiusClient& client, std::string_view url,
                                        std::string_view page, PopupSelect target,
                                        std::string_view value) {
  auto reply = client.post_form(url, popup_postback_form(page, target, value));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

std::optional<std::string> extract_acto_processual_w(std::string_view page) {
  auto token = acto_link_regex().first_match(page, 1);
  if (token.empty()) return std::nullopt;
  return std::move(token[0]);
}

std::string flattened_attachment_name(std::string_view label, std::string_view document_text,
                                      std::size_t attachment_count, std::size_t document_count) {
  if (document_count < 2) return std::string(label);
  if (attachment_count < 2) return std::string(document_text);
  return std::string(label) + " \u2014 " + std::string(document_text);
}

// ---------------------------------------------------------------------------------------------
// Documents.

Result<std::filesystem::path> persist_bytes(std::span<const std::uint8_t> bytes,
                                            std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& dir) {
  auto file = new_document_file(reference, ordinal, dir);
  if (!file) return std::unexpected(std::move(file.error()));
  auto written = file->write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return std::unexpected(std::move(written.error()));
  auto kept = std::move(*file).keep();
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (auto flushed = kept->second.wait(); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return std::move(kept->first);
}

std::optional<CitiusError> document_reply_refusal(std::uint16_t status, std::string_view final_url,
                                                  std::string_view head, std::size_t body_size) {
  // Only a page is searched for the portal's texts: a document may quote them (a decision
  // citing "não foi possível processar o pedido" is still a document), and a PDF of many
  // megabytes need not be searched at all.
  const bool page = sniffs_as_html(head);
  if (looks_like_erro_page(page ? head : std::string_view(), final_url)) {
    return CitiusError{CitiusErrorCode::UnexpectedResponse,
                       "ActoProcessual redirected to Erro.aspx"};
  }
  if (!is_2xx(status) || body_size == 0) {
    return CitiusError{CitiusErrorCode::UnexpectedResponse,
                       "ActoProcessual returned HTTP " + std::to_string(status) + " (" +
                           std::to_string(body_size) + " bytes)"};
  }
  if (auto signed_out =
          sign_in_page_failure("ActoProcessual", page ? head : std::string_view(), final_url)) {
    return signed_out;
  }
  if (page) {
    return CitiusError{CitiusErrorCode::UnexpectedResponse,
                       "ActoProcessual returned an HTML page instead of a document"};
  }
  return std::nullopt;
}

Result<std::filesystem::path> download_acto_pdf(CitiusClient& client, std::string_view token,
                                                std::string_view reference, std::uint32_t ordinal,
                                                const std::filesystem::path& dir) {
  auto saved = fetch_document(client, token, reference, ordinal, dir);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (auto flushed = saved->second.wait(); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return std::move(saved->first);
}

Result<void> DownloadCtx::push_ficheiros_or_single(std::string_view label,
                                                   std::size_t attachment_count) {
  // A document that cannot be fetched or saved keeps no ordinal.
  const auto save = [&](std::string_view token, std::string name) {
    auto saved = fetch_document(client, token, reference, ordinal, dir);
    if (!saved) {
      failed.push_back(FailedDocument{std::move(name), std::move(saved.error())});
      return;
    }
    out.push_back(DownloadedAttachment{std::move(name), std::move(saved->first), ordinal,
                                       std::move(saved->second)});
    ++ordinal;
  };

  auto listed = popup_options(page, kDocumentOptionsSelector);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<SelectOption>& documents = *listed;
  if (documents.empty()) {
    if (auto token = extract_acto_processual_w(page)) save(*token, std::string(label));
    return {};
  }
  // The options as the current page shows them: read again only when a postback changed it.
  std::vector<SelectOption> shown = documents;
  for (const SelectOption& document : documents) {
    std::string name =
        flattened_attachment_name(label, document.text, attachment_count, documents.size());
    if (!is_shown_as_selected(shown, document.value)) {
      auto reply =
          choose_popup_option(client, popup_url, page, PopupSelect::Documents, document.value);
      if (!reply && ends_the_crawl(reply.error())) return std::unexpected(std::move(reply.error()));
      if (!reply) {
        // The portal's error page, or a bad status: this attachment's other documents are
        // skipped, the next attachment is tried from the page in hand.
        failed.push_back(FailedDocument{std::move(name), std::move(reply.error())});
        return {};
      }
      page = std::move(*reply);
      auto shown_now = popup_options(page, kDocumentOptionsSelector);
      if (!shown_now) return std::unexpected(std::move(shown_now.error()));
      shown = std::move(*shown_now);
    }
    auto token = extract_acto_processual_w(page);
    if (!token) continue;
    save(*token, std::move(name));
  }
  return {};
}

namespace {

// Walks the popup's attachments, saving into the context; fails with the first request that
// fails, leaving what was saved before in the context.
Result<void> crawl_attachments(DownloadCtx& ctx) {
  auto listed = popup_options(ctx.page, kAttachmentOptionsSelector);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<SelectOption>& attachments = *listed;
  if (attachments.empty()) return ctx.push_ficheiros_or_single("Documento", 1);
  for (const SelectOption& attachment : attachments) {
    // The first option is checked on the page the list came from; later pages may show another.
    const bool chosen =
        &attachment == &attachments.front()
            ? is_shown_as_selected(attachments, attachment.value)
            : shown_as_selected(ctx.page, kAttachmentOptionsSelector, attachment.value);
    if (!chosen) {
      auto reply = choose_popup_option(ctx.client, ctx.popup_url, ctx.page,
                                       PopupSelect::Attachments, attachment.value);
      if (!reply) return std::unexpected(std::move(reply.error()));
      ctx.page = std::move(*reply);
    }
    auto pushed = ctx.push_ficheiros_or_single(attachment.text, attachments.size());
    if (!pushed) return pushed;
  }
  return {};
}

}  // namespace

MovementDocuments download_attachments(CitiusClient& client, std::string_view reference,
                                       std::string_view doc_link,
                                       const std::filesystem::path& dir) {
  const auto ended = [](CitiusError error) { return MovementDocuments{{}, {}, std::move(error)}; };
  if (!is_ascii_digits(reference)) {
    return ended({CitiusErrorCode::UnexpectedResponse, "movement reference is not a number"});
  }
  const std::string address =
      "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=" + std::string(doc_link);
  auto popup = fetch_page(client, address, kPopupPage);
  if (!popup) return ended(std::move(popup.error()));

  TextResponse& shown = popup->reply;
  DownloadCtx ctx{
      client, shown.final_url, std::move(shown.body), std::string(reference), dir, 0, {}, {}};
  auto crawled = crawl_attachments(ctx);
  MovementDocuments result{std::move(ctx.out), std::move(ctx.failed), std::nullopt};
  if (!crawled) result.failure = std::move(crawled.error());
  return result;
}

}  // namespace citius
