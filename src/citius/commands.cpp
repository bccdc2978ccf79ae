#include "citius/commands.hpp"

#include "citius/import.hpp"
#include "citius/sync.hpp"

namespace citius::commands {

// ---------------------------------------------------------------------------------------
// The workflow commands.

namespace {

// The reply of a body whose success carries no value.
CommandResult reply_of(const Result<void>& outcome) {
  if (outcome) return Json(nullptr);
  return std::unexpected(Json(outcome.error().message));
}

}  // namespace

CommandResult citius_sync(const AppContext& app, CitiusState& state, const SyncOptions& options) {
  Result<void> outcome;
  {
    auto client = state.lock_client();
    outcome = run_sync(app, client.client(), options);
  }
  return reply_of(outcome);
}

CommandResult citius_import_active_processes(const AppContext& app, CitiusState& state) {
  Result<void> outcome;
  {
    auto client = state.lock_client();
    outcome = run_import(app, client.client());
  }
  return reply_of(outcome);
}

}  // namespace citius::commands
