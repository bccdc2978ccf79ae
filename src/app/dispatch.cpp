#include "app/dispatch.hpp"

#include <memory>
#include <string>

#include "citius/commands.hpp"
#include "citius/sync.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/tasks.hpp"

namespace dossarim::app {
namespace {

using shell::Json;
using shell::Outcome;

Outcome to_outcome(citius::commands::CommandResult result) {
  if (result) return Json(std::move(*result));
  return std::unexpected(Json(std::move(result.error())));
}

// The managed CitiusState, or the shell's argument error when none is registered.
std::expected<std::shared_ptr<citius::CitiusState>, Json> injected_state(
    const shell::CommandRequest& request) {
  auto state = request.app ? request.app->state<citius::CitiusState>() : nullptr;
  if (!state) {
    return std::unexpected(
        Json("state not managed for field `state` on command `" + request.request.command + "`"));
  }
  return state;
}

// The application handle, or the shell's argument error when the request carries none.
std::expected<std::shared_ptr<shell::AppHandle>, Json> injected_app(
    const shell::CommandRequest& request) {
  if (!request.app) {
    return std::unexpected(
        Json("no application for field `app` on command `" + request.request.command + "`"));
  }
  return request.app;
}

Outcome get_status(const shell::CommandRequest&) {
  return to_outcome(citius::commands::citius_get_status());
}

Outcome test_connection(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  return to_outcome(citius::commands::citius_test_connection(**state));
}

Outcome save_credentials(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  auto username = shell::arg<std::string>(request.request, "username");
  if (!username) return std::unexpected(username.error());
  auto password = shell::arg<std::string>(request.request, "password");
  if (!password) return std::unexpected(password.error());
  return to_outcome(citius::commands::citius_save_credentials(**state, std::move(*username),
                                                              std::move(*password)));
}

Outcome save_preferences(const shell::CommandRequest& request) {
  auto fetch_unread = shell::arg<bool>(request.request, "fetchUnread");
  if (!fetch_unread) return std::unexpected(fetch_unread.error());
  return to_outcome(citius::commands::citius_save_preferences(*fetch_unread));
}

Outcome clear_credentials(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  return to_outcome(citius::commands::citius_clear_credentials(**state));
}

Outcome sync(const shell::CommandRequest& request) {
  auto app = injected_app(request);
  if (!app) return std::unexpected(app.error());
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  auto options = shell::arg<Json>(request.request, "options");
  if (!options) return std::unexpected(options.error());
  auto decoded = citius::decode_sync_options(nlohmann::json(*options));
  if (!decoded) {
    return std::unexpected(
        shell::invalid_argument(request.request.command, "options", decoded.error()));
  }
  citius::commands::AppContext context{(*app)->event_sink(), (*app)->paths().cache};
  return to_outcome(citius::commands::citius_sync(context, **state, *decoded));
}

Outcome import_active_processes(const shell::CommandRequest& request) {
  auto app = injected_app(request);
  if (!app) return std::unexpected(app.error());
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  citius::commands::AppContext context{(*app)->event_sink(), (*app)->paths().cache};
  return to_outcome(citius::commands::citius_import_active_processes(context, **state));
}

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  switch (name.size()) {
    case 11:
      if (name == "citius_sync") return Command::Sync;
      break;
    case 17:
      if (name == "citius_get_status") return Command::GetStatus;
      break;
    case 22:
      if (name == "citius_test_connection") return Command::TestConnection;
      break;
    case 23:
      if (name == "citius_save_credentials") return Command::SaveCredentials;
      if (name == "citius_save_preferences") return Command::SavePreferences;
      break;
    case 24:
      if (name == "citius_clear_credentials") return Command::ClearCredentials;
      break;
    case 30:
      if (name == "citius_import_active_processes") return Command::ImportActiveProcesses;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool takes_client_lock(Command command) {
  switch (command) {
    case Command::GetStatus:
    case Command::SavePreferences:
      return false;
    case Command::Sync:
    case Command::TestConnection:
    case Command::SaveCredentials:
    case Command::ClearCredentials:
    case Command::ImportActiveProcesses:
      return true;
  }
  return true;
}

bool dispatch_command(shell::CommandRequest&& request) {
  const auto command = match_command(request.request.command);
  if (!command) return false;
  auto task = [command = *command, request = std::move(request)]() mutable {
    run_command(command, std::move(request));
  };
  // A command queued behind the client lock must not keep the others from starting.
  if (takes_client_lock(*command)) {
    shell::run_waiting_task(std::move(task));
  } else {
    shell::run_task(std::move(task));
  }
  return true;
}

void run_command(Command command, shell::CommandRequest request) {
  Outcome outcome;
  switch (command) {
    case Command::Sync:
      outcome = sync(request);
      break;
    case Command::GetStatus:
      outcome = get_status(request);
      break;
    case Command::TestConnection:
      outcome = test_connection(request);
      break;
    case Command::SaveCredentials:
      outcome = save_credentials(request);
      break;
    case Command::SavePreferences:
      outcome = save_preferences(request);
      break;
    case Command::ClearCredentials:
      outcome = clear_credentials(request);
      break;
    case Command::ImportActiveProcesses:
      outcome = import_active_processes(request);
      break;
  }
  request.respond(std::move(outcome));
}

}  // namespace dossarim::app
