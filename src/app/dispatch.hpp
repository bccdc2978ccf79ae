#pragma once

#include <optional>
#include <string_view>

#include "shell/router.hpp"

namespace dossarim::app {

// The seven application commands.
enum class Command {
  Sync,                   // citius_sync
  GetStatus,              // citius_get_status
  TestConnection,         // citius_test_connection
  SaveCredentials,        // citius_save_credentials
  SavePreferences,        // citius_save_preferences
  ClearCredentials,       // citius_clear_credentials
  ImportActiveProcesses,  // citius_import_active_processes
};

// The command of exactly this name (length first, then the bytes); nullopt for any other.
std::optional<Command> match_command(std::string_view name);

// Whether the command takes the client lock at some point of its run (and may therefore wait
// for it without a time limit, as a queued entry that holds no thread): citius_sync,
// citius_import_active_processes, citius_test_connection, citius_save_credentials and
// citius_clear_credentials.
bool takes_client_lock(Command command);

// The shell's command handler: takes over one of the seven commands and starts it as a task
// on the worker pool (true), or leaves the request alone (false). Main thread; returns at
// once without decoding arguments or touching the client lock, and never throws: a command
// that the pool refuses fails with services::kTooManyTasks.
bool dispatch_command(shell::CommandRequest&& request);

// Runs one command to its single reply: decodes the parameters in order (the first failure
// is the reply), runs the body, replies. Runs on a worker thread; a command that waits for
// the client lock leaves the thread while it waits and replies from a later task. Beyond
// citius::CitiusState::kMaxClientWaiters waiting commands, one more fails at once with
// citius::commands::client_busy_reply().
void run_command(Command command, shell::CommandRequest request);

}  // namespace dossarim::app
