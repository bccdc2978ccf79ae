#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "citius/client.hpp"
#include "citius/commands.hpp"
#include "citius/error.hpp"
#include "common/event_sink.hpp"

namespace citius {

// The name of the event stream of an import.
inline constexpr std::string_view kImportEventName = "citius-import";

// One record of the stream "citius-import"; `value` holds exactly one of the five kinds.
struct ImportEvent {
  struct Started {};
  struct Process {
    std::string court_case_number;
    std::string label;
    std::vector<std::string> lawyer_emails;
  };
  struct Warning {
    std::optional<std::string> court_case_number;  // set when it concerns one numbered process
    std::string message;
  };
  struct Error {
    std::optional<std::string> court_case_number;  // never set by the import itself
    std::string message;
  };
  struct Done {
    std::uint32_t processes_emitted = 0;
  };

  using Value = std::variant<Started, Process, Warning, Error, Done>;
  Value value;
};

// The record as compact JSON: "type" first, then the kind's keys in their fixed order,
// optional keys left out when empty (never null). Invalid UTF-8 becomes U+FFFD.
std::string to_json_text(const ImportEvent& event);

namespace import {
// Serialises the event once and hands it to the sink as "citius-import". A delivery
// failure is dropped (no log sink is installed) and never reaches the caller.
void emit(EventSink& sink, ImportEvent event);
}  // namespace import

// Lists every active process of the portal with its court case number and its lawyers'
// e-mail addresses, streaming "citius-import" events. Fails only when the session or the
// listing cannot be had (after its "error" and "done").
Result<void> run_import(const commands::AppContext& app, CitiusClient& client);

}  // namespace citius
