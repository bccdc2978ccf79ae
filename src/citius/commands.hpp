#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "citius/client.hpp"
#include "citius/event_sink.hpp"

namespace citius {

// A mutual exclusion that serves waiters strictly in arrival order (ticket lock).
class FifoMutex {
 public:
  // Waits (with no time limit) until every earlier caller has had its turn.
  void lock();
  // Hands the lock to the next caller in line. Only the holder may call it.
  void unlock();
  // Number of callers waiting for their turn, the holder not counted (diagnostics, tests).
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The managed state: the one CitiusClient behind the FIFO client lock.
class CitiusState {
 public:
  explicit CitiusState(std::unique_ptr<CitiusClient> client);
  CitiusState(const CitiusState&) = delete;
  CitiusState& operator=(const CitiusState&) = delete;

  // Exclusive access to the client until the guard goes out of scope.
  class Guard {
   public:
    explicit Guard(CitiusState& state);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    CitiusClient& client() { return *state_.client_; }
    CitiusClient* operator->() { return state_.client_.get(); }

   private:
    CitiusState& state_;
  };

  // Waits (with no time limit) for the client lock; callers wait in arrival order.
  Guard lock_client() { return Guard(*this); }
  // Callers currently waiting for the client lock (diagnostics, tests).
  std::uint64_t waiting_for_client() const { return lock_.waiting(); }

 private:
  FifoMutex lock_;
  std::unique_ptr<CitiusClient> client_;
};

namespace commands {

// Replies keep their keys in the order they were written (records list their fields in order).
using Json = nlohmann::ordered_json;
// A command's outcome: the success reply, or the failure value (a JSON string).
using CommandResult = std::expected<Json, Json>;

// The failure reply for an error: its message alone, as a JSON string (the code is dropped).
// Bytes of the message that are not valid UTF-8 become U+FFFD, so the reply always serializes.
CommandResult failure_reply(const CitiusError& error);

// The failure reply for an exception that escaped a command body: "<command> failed
// unexpectedly: <cause>", as valid UTF-8.
CommandResult unexpected_failure(std::string_view command, std::string_view cause);

// Runs a command body so that nothing it throws reaches the shell: an exception becomes the
// failure reply of unexpected_failure. Locks the body takes are RAII guards, released on that
// path too.
template <typename Body>
CommandResult run_command_body(std::string_view command, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& error) {
    return unexpected_failure(command, error.what());
  } catch (...) {
    return unexpected_failure(command, "unknown exception");
  }
}

// Everything a command body may need from the running application.
struct AppContext {
  EventSink& events;
  std::filesystem::path app_cache_dir;  // $XDG_CACHE_HOME/tech.tolvane.dossarim
};

// ---------------------------------------------------------------------------------------
// Settings and connection commands. None of them emits an event.

// The reply record of citius_get_status. The password is never part of it.
struct CitiusStatus {
  bool configured = false;              // credentials are stored
  std::optional<std::string> username;  // exactly as stored; absent when none are stored
  bool fetchUnread = false;             // the stored preference
};
// {"configured":..,"username":..,"fetchUnread":..}; an absent user name is null.
Json to_json(const CitiusStatus& status);

// The reply record of citius_test_connection.
struct ConnectionTestResult {
  bool ok = false;
  std::optional<CitiusErrorCode> code;  // present exactly when ok is false
  std::optional<std::string> message;   // present exactly when ok is false
};
// {"ok":true}, or {"ok":false,"code":"<json name>","message":".."}.
Json to_json(const ConnectionTestResult& result);

// Reads the preference, then the credentials (never takes the client lock). Fails with the
// message of the first store read that fails.
CommandResult citius_get_status();
// Stores the credentials as received, then resets the client under its lock; replies null.
// A refused or failed store replies its message and leaves the client as it was.
CommandResult citius_save_credentials(CitiusState& state, std::string username,
                                      std::string password);
// Stores the preference (never takes the client lock); replies null or the store's message.
CommandResult citius_save_preferences(bool fetch_unread);
// Deletes the credentials (none stored counts as deleted), then resets the client under its
// lock; replies null. A failed delete replies its message and leaves the client as it was.
CommandResult citius_clear_credentials(CitiusState& state);
// Signs in if needed and checks the portal's start page, holding the client lock for the
// whole test. Never fails: the outcome is inside the ConnectionTestResult.
CommandResult citius_test_connection(CitiusState& state);

}  // namespace commands

// ---------------------------------------------------------------------------------------
// The two workflow commands. Each holds the client lock for its whole run and replies after
// releasing it: JSON null, or the failure's message as a JSON string.

struct SyncOptions;  // citius/sync.hpp

namespace commands {

// Body of citius_sync, after the shell decoded "options" with decode_sync_options. Streams
// "citius-sync"; fails with the attachments-folder or session error.
CommandResult citius_sync(const AppContext& app, CitiusState& state, const SyncOptions& options);

// Body of citius_import_active_processes (it takes no arguments). Streams "citius-import";
// fails with the session or listing error.
CommandResult citius_import_active_processes(const AppContext& app, CitiusState& state);

}  // namespace commands
}  // namespace citius
