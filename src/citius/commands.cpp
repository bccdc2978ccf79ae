/*
 * Serializes use of the one CitiusClient behind a first-in-first-out lock and runs the CITIUS
 * commands, whose replies are JSON values or JSON error strings. FifoMutex hands the lock from
 * unlock straight to the oldest waiter's callback, so the lock is never marked free while anyone
 * waits; CitiusState wraps it with a Guard and a bounded queue. A ClientCommand has an optional
 * `before` step, run without the lock, whose result ends the command, and a `with_client` step run
 * with the lock held. run_waiting blocks the caller for the lock, while run_queued gives the
 * locked step to a TaskRunner and answers through a callback.
 */
#include "citius/commands.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "citius/import.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"

namespace citius {

// ---------------------------------------------------------------------------------------
// The client lock

void FifoMutex::lock() {
  // A rendezvous between the queued callback, which the unlocking thread runs, and this thread.
  struct Turn {
    std::mutex mutex;
    std::condition_variable given;
    bool mine = false;
  } turn;
  // The hand-over notifies while it holds turn.mutex, so this thread cannot return (and end
  // `turn`) before the other one is done with it.
  auto granted = [&turn] {
    const std::lock_guard guard(turn.mutex);
    turn.mine = true;
    turn.given.notify_one();
  };
  // SIZE_MAX leaves the queue unbounded for blocking callers, so Full never comes back here; when
  // Acquired, `granted` is dropped without being called.
  if (lock_or_queue(granted, SIZE_MAX) == Entry::Acquired) return;
  std::unique_lock guard(turn.mutex);
  // The predicate also covers a hand-over whose notify comes before this wait starts, and spurious
  // wake-ups.
  turn.given.wait(guard, [&turn] { return turn.mine; });
}

void FifoMutex::unlock() {
  // The callback is moved out so it runs after mutex_ is released, since it may itself take or
  // release this lock.
  std::move_only_function<void()> next;
  {
    const std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      // The lock only becomes free here, on a release with an empty queue.
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock stays held: it now belongs to the next waiter.
  next();
}

// Takes the lock when it is free; otherwise queues `granted` unless max_waiting callbacks already
// wait. With max_waiting 2 and two queued, a third caller gets Full and its callback is destroyed
// without being called.
FifoMutex::Entry FifoMutex::lock_or_queue(std::move_only_function<void()> granted,
                                          std::size_t max_waiting) {
  const std::lock_guard guard(mutex_);
  if (!held_) {
    held_ = true;
    return Entry::Acquired;
  }
  if (waiters_.size() >= max_waiting) return Entry::Full;
  waiters_.push_back(std::move(granted));
  return Entry::Queued;
}

std::uint64_t FifoMutex::waiting() const {
  const std::lock_guard guard(mutex_);
  return waiters_.size();
}

CitiusState::CitiusState(std::unique_ptr<CitiusClient> client) : client_(std::move(client)) {}

CitiusState::Guard::Guard(CitiusState& state) : state_(&state) {
  // Blocks until this thread owns the lock, in arrival order.
  state_->lock_.lock();
}

void CitiusState::Guard::release() {
  // exchange clears state_ before unlocking, so a second release does nothing.
  if (state_ != nullptr) std::exchange(state_, nullptr)->lock_.unlock();
}

bool CitiusState::when_client_free(TaskRunner run, std::move_only_function<void(Guard)> then) {
  // Shared so that `then` stays here if queueing fails, and is called at most once.
  auto waiter = std::make_shared<std::move_only_function<void(Guard)>>(std::move(then));
  // This runs on the thread that unlocks and only passes the step to `run`, so the previous
  // holder's thread does not execute this command. The Guard is built with Adopt because the lock
  // is already held for this waiter when this runs.
  auto granted = [this, run = std::move(run), waiter]() mutable {
    run([this, waiter] { (*waiter)(Guard(*this, Guard::Adopt{})); });
  };
  switch (lock_.lock_or_queue(std::move(granted), kMaxClientWaiters)) {
    case FifoMutex::Entry::Acquired:
      (*waiter)(Guard(*this, Guard::Adopt{}));
      return true;
    case FifoMutex::Entry::Queued:
      return true;
    case FifoMutex::Entry::Full:
      return false;
  }
  return false;
}

namespace commands {

CommandResult failure_reply(const CitiusError& error) {
  // The error's message becomes the JSON error string, with malformed UTF-8 replaced so the JSON
  // text stays valid.
  return std::unexpected(Json(decode_utf8_lossy(error.message)));
}

CommandResult unexpected_failure(std::string_view command, std::string_view cause) {
  // For example command "citius_sync" and cause "boom" give "citius_sync failed unexpectedly:
  // boom".
  return std::unexpected(Json(
      decode_utf8_lossy(std::string(command) + " failed unexpectedly: " + std::string(cause))));
}

// ---------------------------------------------------------------------------------------
// Settings and connection commands

Json to_json(const CitiusStatus& status) {
  Json json = Json::object();
  json["configured"] = status.configured;
  // A missing username is written as JSON null rather than left out.
  json["username"] = status.username ? Json(*status.username) : Json(nullptr);
  json["fetchUnread"] = status.fetchUnread;
  return json;
}

Json to_json(const ConnectionTestResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  // The code and message keys appear only when the test failed.
  if (result.code) json["code"] = std::string(json_name(*result.code));
  if (result.message) json["message"] = *result.message;
  return json;
}

namespace {

CommandResult get_status() {
  // Preferences load first, so their failure is the one reported when both loads would fail.
  auto preferences = secrets::load_preferences();
  if (!preferences) return failure_reply(preferences.error());
  auto credentials = secrets::load();
  if (!credentials) return failure_reply(credentials.error());

  CitiusStatus status;
  // The load succeeds with no value when nothing is stored, which reads as not configured.
  status.configured = credentials->has_value();
  if (*credentials) status.username = std::move((*credentials)->username);
  status.fetchUnread = preferences->fetchUnread;
  return to_json(status);
}

CommandResult save_preferences(bool fetch_unread) {
  const auto saved = secrets::save_preferences(CitiusPreferences{fetch_unread});
  if (!saved) return failure_reply(saved.error());
  return Json(nullptr);
}

// The reply of a body whose success carries no value.
CommandResult reply_of(const Result<void>& outcome) {
  if (outcome) return Json(nullptr);
  return failure_reply(outcome.error());
}

// Ends any session so the next portal command signs in with what is stored then.
CommandResult reset_client(CitiusClient& client) {
  client.reset();
  return Json(nullptr);
}

// The part of a command before it waits for the lock; its result, if any, is the reply.
std::optional<CommandResult> run_before(ClientCommand& command) {
  if (!command.before) return std::nullopt;
  std::optional<CommandResult> early;
  // The before step runs as a command body under the command's name; this body returns null and
  // the step's own outcome travels through `early`.
  CommandResult failed = run_command_body(command.name, [&]() -> CommandResult {
    early = command.before();
    return Json(nullptr);
  });
  // A failed body wins over anything it stored; otherwise nullopt means the command goes on to
  // wait for the lock.
  if (!failed) return failed;
  return early;
}

// The part with the lock held; the lock is released before the result is handed on.
CommandResult run_with_client(ClientCommand& command, CitiusState::Guard client) {
  CommandResult result =
      run_command_body(command.name, [&] { return command.with_client(client.client()); });
  // Releasing before returning lets the next waiter start while this reply is still being handed
  // on.
  client.release();
  return result;
}

}  // namespace

CommandResult citius_get_status() {
  return run_command_body("citius_get_status", [] { return get_status(); });
}

CommandResult citius_save_credentials(CitiusState& state, std::string username,
                                      std::string password) {
  return run_waiting(state, save_credentials_command(std::move(username), std::move(password)));
}

CommandResult citius_save_preferences(bool fetch_unread) {
  return run_command_body("citius_save_preferences",
                          [&] { return save_preferences(fetch_unread); });
}

CommandResult citius_clear_credentials(CitiusState& state) {
  return run_waiting(state, clear_credentials_command());
}

CommandResult citius_test_connection(CitiusState& state) {
  return run_waiting(state, test_connection_command());
}

CommandResult citius_sync(const AppContext& app, CitiusState& state, const SyncOptions& options) {
  return run_waiting(state, sync_command(app, options));
}

CommandResult citius_import_active_processes(const AppContext& app, CitiusState& state) {
  return run_waiting(state, import_command(app));
}

// ---------------------------------------------------------------------------------------
// The commands that take the client lock

ClientCommand save_credentials_command(std::string username, std::string password) {
  // Credentials are stored before the lock is taken; only the session reset needs the client, so a
  // failed save never waits for the lock.
  return {"citius_save_credentials",
          [username = std::move(username),
           password = std::move(password)]() mutable -> std::optional<CommandResult> {
            const auto saved =
                secrets::save(CitiusCredentials{std::move(username), std::move(password)});
            if (!saved) return failure_reply(saved.error());
            return std::nullopt;  // stored: reset the session under the lock
          },
          reset_client};
}

ClientCommand clear_credentials_command() {
  return {"citius_clear_credentials",
          []() -> std::optional<CommandResult> {
            const auto cleared = secrets::clear();
            if (!cleared) return failure_reply(cleared.error());
            return std::nullopt;
          },
          reset_client};
}

ClientCommand test_connection_command() {
  // A failed test is a successful reply with ok false and the error's code and message, not an
  // error reply.
  return {"citius_test_connection", nullptr, [](CitiusClient& client) -> CommandResult {
            const Result<void> tested = client.test_connection();
            ConnectionTestResult result;
            result.ok = tested.has_value();
            if (!tested) {
              result.code = tested.error().code;
              result.message = tested.error().message;
            }
            return to_json(result);
          }};
}

ClientCommand sync_command(const AppContext& app, const SyncOptions& options) {
  // app and options are captured by copy because a queued command runs after this function has
  // returned.
  return {"citius_sync", nullptr, [app, options](CitiusClient& client) {
            return reply_of(run_sync(app, client, options));
          }};
}

ClientCommand import_command(const AppContext& app) {
  return {"citius_import_active_processes", nullptr,
          [app](CitiusClient& client) { return reply_of(run_import(app, client)); }};
}

CommandResult client_busy_reply() {
  return std::unexpected(
      Json("too many commands are waiting for the CITIUS client; try again later"));
}

CommandResult run_waiting(CitiusState& state, ClientCommand command) {
  // A before step's result ends the command without touching the lock; otherwise this thread
  // blocks in lock_client until its turn.
  if (auto early = run_before(command)) return std::move(*early);
  return run_with_client(command, state.lock_client());
}

void run_queued(CitiusState& state, ClientCommand command, TaskRunner run,
                std::move_only_function<void(CommandResult)> reply) {
  if (auto early = run_before(command)) {
    reply(std::move(*early));
    return;
  }
  // Both halves live in one shared entry: it stays here when the queue is full.
  struct Pending {
    ClientCommand command;
    std::move_only_function<void(CommandResult)> reply;
  };
  auto pending = std::make_shared<Pending>(std::move(command), std::move(reply));
  // With a free lock the reply is sent before run_queued returns; once queued it comes later, from
  // the task handed to `run`.
  const bool queued = state.when_client_free(std::move(run), [pending](CitiusState::Guard client) {
    pending->reply(run_with_client(pending->command, std::move(client)));
  });
  // When the queue is full the command never runs and its reply is the busy message.
  if (!queued) pending->reply(client_busy_reply());
}

}  // namespace commands
}  // namespace citius
