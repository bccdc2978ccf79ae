#pragma once

// A small CITIUS world served by the fake portal: a tree of courts, sections and processes,
// each process with its detail page, parties, history pages and document popups, plus the
// grid of unread notifications. Pages are shaped like the portal's own; tests describe the
// world as data and then read the workflows' event streams.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_portal.hpp"

namespace testing_support {

// A form body or query string decoded into (name, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);
// The first value of `name` in a form body or query string; empty when absent.
std::string form_value(std::string_view text, std::string_view name);

// How a page request fails.
enum class PageFault {
  Transport,        // the request fails in transport
  SignInPage,       // the portal answers with its sign-in page (an expired session)
  ErrorPage,        // the portal answers with its error page
  DeeplyNested,     // the portal answers a page of elements nested 100,000 deep
  ServerErrorPage,  // the portal answers its error page with status 500
  MaintenancePage,  // a page that is none of the portal's, with status 200 (maintenance)
};
using HistoryFault = PageFault;

// One party of a case's parties tree, with what its detail page shows.
struct WorldParty {
  std::string id;
  std::string role;  // "Autor", "Mandatário", ...
  std::string name;
  std::string parent;  // id of the party whose dependants list holds it; empty for top level
  std::string nif;     // empty: no tax number on the page
  std::string email;   // empty: no e-mail row
  std::string phone;   // empty: no phone row
  std::optional<PageFault> detail_fault = std::nullopt;  // how its detail page fails, if it does
};

// What ActoProcessual.aspx answers for a document.
enum class DocumentReply {
  Pdf,         // the document's bytes (document_bytes)
  SignInPage,  // the portal's sign-in page, status 200 (an expired session)
  ErrorPage,   // the portal's error page, status 200
  HtmlPage,    // some other HTML page, status 200
};

// One document behind a movement's popup.
struct WorldDocument {
  std::string text;  // the option text in the documents select
  DocumentReply reply = DocumentReply::Pdf;
  bool postback_fails = false;  // choosing it in the popup fails in transport
};

// One attachment of a movement's popup: an option of its attachments select, showing the
// movement's documents.
struct WorldAttachment {
  std::string text;
  std::optional<PageFault> postback_fault = std::nullopt;  // how choosing it fails, if it does
};

// One movement of a history page.
struct WorldMovement {
  std::string date;       // "15/03/2024"
  std::string reference;  // digits
  std::string name;
  std::string destination;
  std::string party_name;
  std::string quality;
  // The popup of the movement's documents: absent means no Doc link.
  std::optional<std::vector<WorldDocument>> documents;
  bool popup_is_error_page = false;  // the popup answers with the portal's error page
  std::optional<PageFault> popup_fault = std::nullopt;  // how the popup fails, if it does
  // The popup's attachments select; empty: the popup has none. Every attachment shows the
  // movement's documents, the first one chosen when the popup opens.
  std::vector<WorldAttachment> attachments = {};
};

// What a history page's pager shows of its position.
enum class HistoryPager {
  PageIndex,  // "pindex" counts the pages from 0, and the page reads "Página N / M"
  // "pindex" stays 1 on every page and no page number is shown; "txtLID" and "txtFID" hold the
  // references of the page's last and first movements
  LastId,
};

struct WorldCase {
  std::string id;  // ID query value
  std::string label;
  // Case header labels; an empty value leaves the label out of the page.
  std::string tribunal = "Comarca de Lisboa";
  std::string process_number;
  std::string section = "Juízo Central Cível de Lisboa - Juiz 3";
  std::string species = "Ação de Processo Comum";
  std::string value = "1.234,56 €";
  std::string filed = "05/03/2021";
  std::string header_error;                // text of lblError: the page refuses the case
  bool header_redirects_to_error = false;  // dp.aspx answers with the error page
  int parties_status = 200;
  std::optional<PageFault> header_fault = std::nullopt;   // how dp.aspx fails, if it does
  std::optional<PageFault> parties_fault = std::nullopt;  // how i.aspx fails, if it does
  std::vector<WorldParty> parties;
  std::vector<std::vector<WorldMovement>> history_pages;  // page 1 first, newest first
  int history_fails_at_page = 0;  // the pager postback for this page (2 or more) fails
  HistoryFault history_fault = HistoryFault::Transport;  // how it fails
  HistoryPager history_pager = HistoryPager::PageIndex;
  bool history_pager_stuck = false;  // every pager postback is answered with the first page
};

struct WorldSection {
  std::string id;
  std::string name;
  std::vector<WorldCase> cases;
};

struct WorldCourt {
  std::string id;
  std::string name;
  std::vector<WorldSection> sections;
};

// One row of the unread notifications grid.
struct WorldNotification {
  std::string processo;
  std::string referencia;
  std::string acto = "Notificação";
  std::string origem = "Tribunal";
  std::string data = "01-02-2024";
  std::string tribunal = "Comarca de Lisboa";
  std::string un_org = "Juízo Central Cível";
  std::string especie = "Ação de Processo Comum";
};

// How the grid's pager asks for another page.
enum class GridPager {
  Numbered,    // the grid's own pager: a "Page$<n>" postback link for every other page
  LinkButton,  // a "Seguinte" link button of the page, posting back its own event
};

struct World {
  std::vector<WorldCourt> courts;
  std::vector<WorldNotification> notifications;
  int notifications_status = 200;
  // Rows per page of the grid, whose pager then shows the others; 0 puts every row on page 1.
  std::size_t notifications_per_page = 0;
  // The request of this page of the grid (1 is the first page) fails with notifications_fault.
  int notifications_fail_at_page = 0;
  PageFault notifications_fault = PageFault::Transport;
  // The grid's pager answers every postback with the first page again.
  bool notifications_pager_stuck = false;
  GridPager notifications_pager = GridPager::Numbered;
  // After this many parties-tree requests the portal answers them with its sign-in page.
  std::optional<int> parties_sign_in_after;
  // The Processos page answers with the sign-in page.
  bool processos_shows_sign_in = false;
  std::optional<PageFault> search_fault =
      std::nullopt;  // how the Processos search post fails, if it does
  std::optional<PageFault> tree_fault = std::nullopt;  // how the tree service fails, if it does
  // How long the Processos page takes to answer.
  std::chrono::milliseconds processos_delay{0};
  // The bytes of a movement's document `ordinal` (0-based, in the popup's order); when
  // absent, every document is document_bytes(token).
  std::function<std::string(const WorldMovement&, std::size_t ordinal)> document;
};

// Routes the signed-in portal (serve_signed_in_portal) and every page of the world. The
// world is copied; the portal keeps serving it until it shuts down.
void serve_world(FakePortal& portal, const World& world);

// The bytes served for a document token, so tests can check the saved files.
std::string document_bytes(std::string_view token);

// The pages, for tests that want one on its own.
std::string processos_page_html(const World& world);
std::string case_detail_page_html(const WorldCase& c);
std::string parties_tree_page_html(const WorldCase& c);
std::string party_detail_page_html(const WorldParty& p);
std::string history_page_html(const WorldCase& c, std::size_t page_index);
// The documents popup of a movement with documents, showing its attachment `attachment` and
// that attachment's document `shown` (indexes from 0).
std::string popup_page_html(const WorldMovement& m, std::size_t attachment, std::size_t shown);
std::string notifications_page_html(const std::vector<WorldNotification>& rows);
// Page `shown` (from 1) of `page_count` of the grid, with the form and, for several pages, the
// pager.
std::string notifications_page_html(const std::vector<WorldNotification>& rows, std::size_t shown,
                                    std::size_t page_count, GridPager pager = GridPager::Numbered);
std::string error_page_html();
// A page that is none of the portal's: a maintenance notice.
std::string maintenance_page_html();
// A page of elements nested 100,000 deep.
std::string deeply_nested_page_html();
// A page of a few kilobytes whose tree holds more elements than a page may: each of its
// paragraphs reopens the 400 formatting elements left open before it.
std::string overgrown_page_html();
// The same with 50 attributes on each of the 400: its copies carry more attributes than a
// page may, long before there are too many elements.
std::string overattributed_page_html();

}  // namespace testing_support
