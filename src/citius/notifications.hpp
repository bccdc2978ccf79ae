#pragma once

// Placeholder with the record shapes of the notifications reader, replaced when it lands.

#include <string>
#include <string_view>

namespace citius {

inline constexpr std::string_view kUnreadNotificationsPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

struct NotificationRow {
  std::string origem;
  std::string data_elaboracao;
  std::string acto;
  std::string tribunal;
  std::string un_org;
  std::string processo;
  std::string especie;
  std::string referencia;

  bool operator==(const NotificationRow&) const = default;
};

}  // namespace citius
