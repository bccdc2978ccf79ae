#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/durable.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius {

// ---------------------------------------------------------------------------------------------
// Case history: the movements grid of h.aspx and its pager.

// One movement of a case-history page.
struct HistoricoRow {
  std::string reference;                   // the movement's identity: ASCII digits, never empty
  std::string name;                        // the act's name; may be empty
  std::optional<std::string> occurred_at;  // "yyyy-mm-ddT00:00:00.000Z"; absent when no date
  std::optional<std::string> destination;
  std::optional<std::string> party_name;
  std::optional<std::string> quality;
  std::optional<std::string> doc_link;  // the "w" token of the movement's document popup

  bool operator==(const HistoricoRow&) const = default;
};

// One history page as read: its rows in grid order (newest first) and whether the pager
// offers a further page.
struct HistoricoPage {
  std::vector<HistoricoRow> rows;
  bool has_next_page = false;
};

// The most pages one history walk requests before it gives up on the portal's pager.
inline constexpr std::size_t kMaxHistoricoPages = 500;

// Reads the movements grid and the pager of one history page. Never fails: rows that do
// not fit are skipped.
HistoricoPage parse_historico_page(std::string_view page);

// The text trimmed of white space; absent when absent or when nothing is left.
std::optional<std::string> nonempty(std::optional<std::string> text);

// Every movement of the case newer than the first known one, newest first, page after page.
// Fails with the client's error; with UnexpectedResponse when the first page has a status
// outside 2xx, when a next page comes back with a status outside 2xx or as the portal's error
// page, when the pager brings back the page before (the same movements, and neither its
// "pindex" nor its "Página N" moved on) or offers more than kMaxHistoricoPages pages;
// with InvalidCredentials when the first or a next page comes back as the sign-in page ("h.aspx
// returned the sign-in page: the portal session has ended", "h.aspx next page returned ...").
Result<std::vector<HistoricoRow>> walk_historico(CitiusClient& client, std::string_view process_id,
                                                 std::string_view section_id,
                                                 const std::set<std::string>& known_references);

// Posts the history pager form of `page` to `page_url` (the address that page came from);
// gives the reply whatever its status. Fails only with the client's error.
Result<TextResponse> post_next_page(CitiusClient& client, std::string_view page_url,
                                    std::string_view page);

// ---------------------------------------------------------------------------------------------
// Documents of one movement: the DocHistoricoPopup page, its two selects and ActoProcessual.

// One option element of a select.
struct SelectOption {
  std::string value;
  std::string text;
  bool selected = false;

  bool operator==(const SelectOption&) const = default;
};

// One saved document.
struct DownloadedAttachment {
  std::string name;            // display name
  std::filesystem::path path;  // the new file, inside the attachments folder
  std::uint32_t ordinal = 0;   // 0 for the movement's first saved document, then 1, 2, ...
  // When the file is on disk under `path`: its content is written whole already, but the
  // flush to the disk and the naming may still run in the background. Report the document
  // only after durable.wait().
  Durability durable;

  bool operator==(const DownloadedAttachment&) const = default;
};

// A document of a movement that could not be fetched or saved.
struct FailedDocument {
  std::string name;  // the display name it would have had
  CitiusError error;

  bool operator==(const FailedDocument&) const = default;
};

// What the download of one movement's documents gave. Every saved document is listed, also
// when a later step failed.
struct MovementDocuments {
  std::vector<DownloadedAttachment> saved;  // in save order
  std::vector<FailedDocument> failed;       // in the order they were tried
  std::optional<CitiusError> failure;       // what ended the crawl early; absent when it ran out

  bool operator==(const MovementDocuments&) const = default;
};

// The two selects of the document popup.
enum class PopupSelect { Attachments, Documents };

inline constexpr std::string_view kAttachmentsSelectName = "lstAnexos";
inline constexpr std::string_view kAttachmentsSelectId = "lstAnexos";
inline constexpr std::string_view kAttachmentOptionsSelector =
    "select#lstAnexos option, select[name='lstAnexos'] option";
inline constexpr std::string_view kDocumentsSelectName = "ucActoView$ucDocumentosAto$ddlDocumentos";
inline constexpr std::string_view kDocumentsSelectId = "ucActoView_ucDocumentosAto_ddlDocumentos";
inline constexpr std::string_view kDocumentOptionsSelector =
    "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
    "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option";

// The working state of one movement's download.
struct DownloadCtx {
  CitiusClient& client;
  std::string popup_url;  // every postback goes here
  std::string page;       // the current popup page, replaced by each postback's reply
  std::string reference;  // the movement's reference, used in the file names
  std::filesystem::path dir;
  std::uint32_t ordinal = 0;  // raised after each saved document
  std::vector<DownloadedAttachment> out;
  std::vector<FailedDocument> failed;

  // Saves the documents of the attachment shown on the current page into `out`; a document
  // that cannot be fetched or saved goes into `failed` and keeps no ordinal. A document
  // postback answered with the portal's error page or a status outside 2xx goes into `failed`
  // too, and the attachment's other documents are skipped. Fails when a document postback
  // fails in transport or is answered with the sign-in page.
  Result<void> push_ficheiros_or_single(std::string_view label, std::size_t attachment_count);
};

// Downloads every document of one movement into `dir`, choosing each attachment and document
// by a postback unless the page in hand already shows it. The crawl ends early (its `failure`)
// with the client's error; with InvalidCredentials when the popup or a postback answers the
// sign-in page; with UnexpectedResponse when the popup or an attachment postback answers the
// portal's error page or a status outside 2xx ("DocHistoricoPopup returned ..."), or for a
// reference that is not ASCII digits. The documents saved before stay listed, and their files
// in the folder.
MovementDocuments download_attachments(CitiusClient& client, std::string_view reference,
                                       std::string_view doc_link, const std::filesystem::path& dir);

// Posts the popup form of `page` to `url` choosing `value` in `target`; gives the reply's
// text whatever its status. Fails only with the client's error.
Result<std::string> select_popup_option(CitiusClient& client, std::string_view url,
                                        std::string_view page, PopupSelect target,
                                        std::string_view value);

// The options matched by `option_selector` that carry a non-empty value, in document order.
std::vector<SelectOption> parse_select_options(std::string_view page,
                                               std::string_view option_selector);
// The same, from the page already parsed.
std::vector<SelectOption> select_options(const html::Document& document,
                                         std::string_view option_selector);

// The value a select currently holds: its first option marked selected, else its first
// option with a value; absent when it has none.
std::optional<std::string> selected_option_value(const html::Document& page,
                                                 std::string_view select_name,
                                                 std::string_view select_id);

// The "w" token of the page's first ActoProcessual.aspx link; absent when there is none.
std::optional<std::string> extract_acto_processual_w(std::string_view page);

// The display name of a document: the attachment's label, the document's text, or both
// joined by " — " when there are several attachments and several documents.
std::string flattened_attachment_name(std::string_view label, std::string_view document_text,
                                      std::size_t attachment_count, std::size_t document_count);

// Why a reply of ActoProcessual.aspx holds no document, judged by its status, its final
// address and the first bytes of its body (`head`: the whole body or at least its start; the
// pages are told apart by what the head shows), `body_size` being the whole body's length:
// the portal's error page, a status outside 2xx, an empty body, the sign-in page (the session
// has ended) or any other HTML page. Absent when the reply is a document to keep.
std::optional<CitiusError> document_reply_refusal(std::uint16_t status, std::string_view final_url,
                                                  std::string_view head, std::size_t body_size);

// The most of a document held in memory: a larger one is written to its file as it arrives.
inline constexpr std::size_t kDocumentMemoryBudget = 1u << 20;

// Fetches one document into a new file, as persist_bytes names and writes it: a document
// larger than kDocumentMemoryBudget goes to its file as it arrives, and a transfer that fails
// leaves nothing. The file is on disk under its name on return. Fails with the client's
// error, with InvalidCredentials when the portal answers its sign-in page, or with
// UnexpectedResponse for any other reply that document_reply_refusal refuses.
Result<std::filesystem::path> download_acto_pdf(CitiusClient& client, std::string_view token,
                                                std::string_view reference, std::uint32_t ordinal,
                                                const std::filesystem::path& dir);

// Writes `bytes` to a new file "citius-<reference>-<ordinal>-<6 random>.pdf" in `dir`
// (created when missing), which has that name only once it is whole and on disk; never
// overwrites. Fails with UnexpectedResponse when the folder or the file cannot be made,
// written or named (nothing of the file stays then), or when the reference is not ASCII digits.
Result<std::filesystem::path> persist_bytes(std::span<const std::uint8_t> bytes,
                                            std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& dir);

}  // namespace citius
