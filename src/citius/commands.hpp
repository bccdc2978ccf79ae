#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "citius/client.hpp"
#include "common/event_sink.hpp"

namespace citius {

// Where the workflows' events leave the portal core.
using EventSink = dossarim::common::EventSink;

// Starts a task away from the calling thread. A runner handed to the client lock must run
// every task it is given, and must not throw.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

// A mutual exclusion that serves waiters strictly in arrival order. A waiter is either a
// blocked thread (lock) or a queued entry that holds no thread while it waits
// (lock_or_queue); both kinds share one line.
class FifoMutex {
 public:
  // How lock_or_queue went.
  enum class Entry {
    Acquired,  // nobody held it or waited: the caller holds it now
    Queued,    // `granted` waits in line
    Full,      // `max_waiting` callers wait already: nothing was queued
  };

  // Waits (with no time limit) until every earlier caller has had its turn.
  void lock();
  // Hands the lock to the next caller in line, or frees it. Only the holder may call it.
  void unlock();
  // Takes the lock at once when it is free and nobody waits, else queues `granted` behind
  // the earlier callers: the thread that hands the lock over calls it, with the lock then
  // held on the waiter's behalf, so `granted` must be quick and must not throw. Full (and
  // `granted` dropped uncalled) when `max_waiting` callers wait already.
  Entry lock_or_queue(std::move_only_function<void()> granted, std::size_t max_waiting);
  // Number of callers waiting for their turn, the holder not counted.
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// The managed state: the one CitiusClient behind the FIFO client lock.
class CitiusState {
 public:
  // Commands that may wait for the client at once without holding a thread; one more is
  // refused. No page has a reason to queue this many portal commands.
  static constexpr std::size_t kMaxClientWaiters = 1024;

  explicit CitiusState(std::unique_ptr<CitiusClient> client);
  CitiusState(const CitiusState&) = delete;
  CitiusState& operator=(const CitiusState&) = delete;

  // Exclusive access to the client until the guard is released or goes out of scope.
  class Guard {
   public:
    // Waits (with no time limit) for the client lock.
    explicit Guard(CitiusState& state);
    ~Guard() { release(); }
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    CitiusClient& client() { return *state_->client_; }
    CitiusClient* operator->() { return state_->client_.get(); }
    // Hands the lock on now; the guard gives no access afterwards.
    void release();

   private:
    friend class CitiusState;
    struct Adopt {};
    Guard(CitiusState& state, Adopt) : state_(&state) {}  // the lock is held already
    CitiusState* state_;
  };

  // Waits (with no time limit) for the client lock; callers wait in arrival order.
  Guard lock_client() { return Guard(*this); }
  // Waits for the client lock without holding a thread: `then` runs with the lock held, on
  // the calling thread when the lock is free, else as a task of `run` once every earlier
  // caller has had its turn. False, with `then` dropped uncalled, when kMaxClientWaiters
  // callers wait already.
  bool when_client_free(TaskRunner run, std::move_only_function<void(Guard)> then);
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

// ---------------------------------------------------------------------------------------
// The five commands that take the client lock, split where they wait for it, so that a
// waiting command can be kept as a queued entry instead of a blocked thread.

struct ClientCommand {
  std::string_view name;  // "citius_test_connection", ...
  // Work before the wait, without the lock (the Keychain write of the credential commands).
  // A result here is the reply, and the lock is never taken. May be empty.
  std::move_only_function<std::optional<CommandResult>()> before;
  // Work with the lock held. Its result is the reply, handed on once the lock is released.
  std::move_only_function<CommandResult(CitiusClient&)> with_client;
};

ClientCommand test_connection_command();
ClientCommand save_credentials_command(std::string username, std::string password);
ClientCommand clear_credentials_command();
// `app` (its event sink) must outlive the command.
ClientCommand sync_command(const AppContext& app, const SyncOptions& options);
ClientCommand import_command(const AppContext& app);

// The failure reply of a command refused because kMaxClientWaiters commands wait already:
// "too many commands are waiting for the CITIUS client; try again later".
CommandResult client_busy_reply();

// Runs `command` to its one result on the calling thread, which waits for the lock.
CommandResult run_waiting(CitiusState& state, ClientCommand command);

// Runs `command` without holding a thread while it waits for the lock: `before` runs on the
// calling thread, the rest as a task of `run` once the lock is handed over (or at once on
// the calling thread when it is free). `reply` receives the one result, after the lock was
// released; when kMaxClientWaiters commands wait already it receives client_busy_reply()
// at once. Nothing the command throws escapes: it becomes the failure reply.
void run_queued(CitiusState& state, ClientCommand command, TaskRunner run,
                std::move_only_function<void(CommandResult)> reply);

}  // namespace commands
}  // namespace citius
