#pragma once

// Placeholder with the record shapes of the parties reader, replaced when it lands.

#include <optional>
#include <string>
#include <vector>

namespace citius {

struct PartyContact {
  std::string type;
  std::string value;
  std::optional<std::string> label;

  bool operator==(const PartyContact&) const = default;
};

struct Party {
  std::string role;
  std::string name;
  std::optional<std::string> tax_id;
  std::string citius_interveniente_id;
  std::optional<std::string> parent_citius_interveniente_id;
  std::vector<PartyContact> contacts;
  std::optional<std::string> email;

  bool operator==(const Party&) const = default;
};

}  // namespace citius
