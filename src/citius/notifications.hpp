#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius {

// The grid of unread notifications and citations (its first page; its pager shows the rest).
inline constexpr std::string_view kUnreadNotificationsPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

// The most pages of the unread grid that one reading requests before it gives up on the
// portal's pager.
inline constexpr std::size_t kMaxNotificationPages = 500;

// One row of the unread notifications grid; a value the row does not show is empty.
struct NotificationRow {
  std::string origem;           // trimmed
  std::string data_elaboracao;  // trimmed; the date as the portal writes it
  std::string acto;             // trimmed
  std::string tribunal;         // trimmed
  std::string un_org;           // trimmed
  std::string processo;         // white space normalised
  std::string especie;          // trimmed
  std::string referencia;       // white space normalised; never empty

  bool operator==(const NotificationRow&) const = default;
};

// The row as a JSON object with the keys "origem", "dataElaboracao", "acto", "tribunal",
// "unOrg", "processo", "especie" and "referencia", in that order, every value a string.
nlohmann::ordered_json to_json(const NotificationRow& row);

namespace notifications {
// The trimmed text of the first element whose id is exactly `id`; empty text when it has
// none; absent when there is no such element or the id does not make a valid selector.
std::optional<std::string> text_by_id(const html::Document& document, std::string_view id);
}  // namespace notifications

// The rows of the notifications page in document order, one per reference span with text.
// Never fails: any other page gives no rows.
std::vector<NotificationRow> parse_notifications_grid(std::string_view page);

// A postback link of the grid's pager: the event target and argument ("Page$2", "Page$Next")
// of its __doPostBack call.
struct GridPageLink {
  std::string target;
  std::string argument;

  bool operator==(const GridPageLink&) const = default;
};

// The pager link that shows page `page` (counted from 1) of the grid: the link "Page$<page>",
// else a "Page$Next" link; absent when the page offers neither.
std::optional<GridPageLink> grid_page_link(const html::Document& document, std::uint32_t page);

// The unread notifications as one reading found them: the rows of every page, and why the
// grid could not be read whole (the rows read before that stay).
struct UnreadGrid {
  std::vector<NotificationRow> rows;
  std::optional<CitiusError> failure;
};

// Reads the grid and every further page its pager offers through its own links ("Page$<n>",
// "Page$Next"), posting the page's own form with the pager link as event. A page fails the
// reading when its request fails, when it answers outside 2xx ("NotCitIndex.aspx returned HTTP
// <status> at <address>"), as the sign-in page or as the portal's error page, and when it is
// not recognised as the grid (no notification row, no form posting back to NotCitIndex.aspx,
// no grid). The reading fails too when the pager does not move, offers more than
// kMaxNotificationPages pages, or offers a next page by any other control (a link button, say),
// which is not sent: the grid's other postbacks open notifications.
UnreadGrid fetch_unread_notifications(CitiusClient& client);

}  // namespace citius
