#include "app/dispatch.hpp"

#include <memory>
#include <string>

#include "citius/commands.hpp"
#include "citius/sync.hpp"
#include "services/args.hpp"
#include "services/tasks.hpp"
#include "shell/app.hpp"

namespace dossarim::app {
namespace {

using services::Json;
using services::Outcome;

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

Outcome save_preferences(const shell::CommandRequest& request) {
  auto fetch_unread = services::arg<bool>(request.request, "fetchUnread");
  if (!fetch_unread) return std::unexpected(fetch_unread.error());
  return to_outcome(citius::commands::citius_save_preferences(*fetch_unread));
}

// A command that takes the client lock, with its parameters decoded.
struct ClientCall {
  std::shared_ptr<citius::CitiusState> state;
  citius::commands::ClientCommand command;
};
using DecodedCall = std::expected<ClientCall, Json>;

DecodedCall test_connection(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  return ClientCall{*state, citius::commands::test_connection_command()};
}

DecodedCall save_credentials(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  auto username = services::arg<std::string>(request.request, "username");
  if (!username) return std::unexpected(username.error());
  auto password = services::arg<std::string>(request.request, "password");
  if (!password) return std::unexpected(password.error());
  return ClientCall{*state, citius::commands::save_credentials_command(std::move(*username),
                                                                       std::move(*password))};
}

DecodedCall clear_credentials(const shell::CommandRequest& request) {
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  return ClientCall{*state, citius::commands::clear_credentials_command()};
}

// The workflows' view of the application: its event sink and cache folder. The request
// keeps the application alive until the reply.
citius::commands::AppContext app_context(shell::AppHandle& app) {
  return {app.event_sink(), app.paths().cache};
}

DecodedCall sync(const shell::CommandRequest& request) {
  auto app = injected_app(request);
  if (!app) return std::unexpected(app.error());
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  auto options = services::arg<Json>(request.request, "options");
  if (!options) return std::unexpected(options.error());
  auto decoded = citius::decode_sync_options(nlohmann::json(*options));
  if (!decoded) {
    return std::unexpected(
        services::invalid_argument(request.request.command, "options", decoded.error()));
  }
  return ClientCall{*state, citius::commands::sync_command(app_context(**app), *decoded)};
}

DecodedCall import_active_processes(const shell::CommandRequest& request) {
  auto app = injected_app(request);
  if (!app) return std::unexpected(app.error());
  auto state = injected_state(request);
  if (!state) return std::unexpected(state.error());
  return ClientCall{*state, citius::commands::import_command(app_context(**app))};
}

// Decodes the parameters of a command that takes the client lock, in the order of the
// command table; the first failure is the reply.
DecodedCall decode_client_call(Command command, const shell::CommandRequest& request) {
  switch (command) {
    case Command::TestConnection:
      return test_connection(request);
    case Command::SaveCredentials:
      return save_credentials(request);
    case Command::ClearCredentials:
      return clear_credentials(request);
    case Command::Sync:
      return sync(request);
    case Command::ImportActiveProcesses:
      return import_active_processes(request);
    case Command::GetStatus:
    case Command::SavePreferences:
      break;
  }
  return std::unexpected(Json("command `" + request.request.command + "` takes no client"));
}

// Runs a command that takes the client lock. While it waits for the lock it is a queued
// entry, not a thread; once handed the lock it goes on as an admitted task of the pool.
void run_client_command(Command command, shell::CommandRequest request) {
  auto call = decode_client_call(command, request);
  if (!call) {
    request.respond(std::unexpected(call.error()));
    return;
  }
  citius::commands::run_queued(
      *call->state, std::move(call->command),
      [](std::move_only_function<void()> task) { services::run_admitted_task(std::move(task)); },
      [request = std::move(request)](citius::commands::CommandResult result) {
        request.respond(to_outcome(std::move(result)));
      });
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
  // Kept to settle the request when no worker takes it; nothing may reach the caller, the
  // window's message handler.
  services::Responder respond;
  try {
    respond = request.respond;
    auto task = [command = *command, request = std::move(request)]() mutable {
      run_command(command, std::move(request));
    };
    if (!services::run_task(std::move(task))) {
      respond(std::unexpected(Json(std::string(services::kTooManyTasks))));
    }
  } catch (...) {
    const auto& settle = respond ? respond : request.respond;
    try {
      if (settle) settle(std::unexpected(Json(std::string(services::kTooManyTasks))));
    } catch (...) {
      // Out of memory even for the reply: the request's own guard answers when it goes.
    }
  }
  return true;
}

void run_command(Command command, shell::CommandRequest request) {
  if (takes_client_lock(command)) {
    run_client_command(command, std::move(request));
    return;
  }
  Outcome outcome = command == Command::GetStatus ? get_status(request) : save_preferences(request);
  request.respond(std::move(outcome));
}

}  // namespace dossarim::app
