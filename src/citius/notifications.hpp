#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/html.hpp"

namespace citius {

// The grid of unread notifications and citations (only its first page is ever read).
inline constexpr std::string_view kUnreadNotificationsPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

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

}  // namespace citius
