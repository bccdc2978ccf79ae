// Feeds arbitrary pages to the history reader and the document-popup readers, and checks
// the promises their callers rely on (digit references, non-empty option values, tokens
// without delimiters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "citius/historico.hpp"
#include "citius/html.hpp"

namespace {

// Aborting makes the fuzzer record the current input as a failing case.
void require(bool condition) {
  if (!condition) std::abort();
}

// Empty text counts as not digits, so an empty reference fails the check.
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Rows must have an all-digit reference; a link, when present, is non-empty and free of quotes,
// "&" and ")"; optional text fields, when present, are non-empty.
void check_page(std::string_view page) {
  const citius::HistoricoPage read = citius::parse_historico_page(page);
  for (const citius::HistoricoRow& row : read.rows) {
    require(all_ascii_digits(row.reference));
    if (row.doc_link) {
      require(!row.doc_link->empty());
      require(row.doc_link->find_first_of("'\"&)") == std::string::npos);
    }
    for (const auto* field : {&row.destination, &row.party_name, &row.quality}) {
      if (*field) require(!(*field)->empty());
    }
  }
}

// Reads the same page as a document popup: every option value in both lists and each selected
// value must be non-empty, and the token holds no quotes, "&", ">" or whitespace.
void check_popup(std::string_view page) {
  for (std::string_view selector :
       {citius::kAttachmentOptionsSelector, citius::kDocumentOptionsSelector}) {
    for (const citius::SelectOption& option : citius::parse_select_options(page, selector)) {
      require(!option.value.empty());
    }
  }
  const auto document = citius::html::Document::parse(page);
  for (auto [name, id] : {std::pair{citius::kAttachmentsSelectName, citius::kAttachmentsSelectId},
                          std::pair{citius::kDocumentsSelectName, citius::kDocumentsSelectId}}) {
    if (auto value = citius::selected_option_value(document, name, id)) require(!value->empty());
  }
  if (auto token = citius::extract_acto_processual_w(page)) {
    require(!token->empty());
    require(token->find_first_of("'\"&> \t\r\n") == std::string::npos);
  }
}

}  // namespace

// Unlike the other targets, the bytes go in undecoded, and every input is read both as a history
// page and as a popup.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  check_page(page);
  check_popup(page);
  return 0;
}
