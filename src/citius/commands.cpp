#include "citius/commands.hpp"

#include <utility>

#include "citius/import.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"

namespace citius {

// ---------------------------------------------------------------------------------------
// The client lock

void FifoMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    const std::lock_guard guard(mutex_);
    ++serving_;
  }
  // Every waiter wakes and checks its ticket; only the next in line goes on.
  turn_changed_.notify_all();
}

std::uint64_t FifoMutex::waiting() const {
  const std::lock_guard guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_;  // the holder has a ticket too
  return queued == 0 ? 0 : queued - 1;
}

CitiusState::CitiusState(std::unique_ptr<CitiusClient> client) : client_(std::move(client)) {}

CitiusState::Guard::Guard(CitiusState& state) : state_(state) {
  state_.lock_.lock();
}

CitiusState::Guard::~Guard() {
  state_.lock_.unlock();
}

namespace commands {

CommandResult failure_reply(const CitiusError& error) {
  return std::unexpected(Json(decode_utf8_lossy(error.message)));
}

CommandResult unexpected_failure(std::string_view command, std::string_view cause) {
  return std::unexpected(Json(
      decode_utf8_lossy(std::string(command) + " failed unexpectedly: " + std::string(cause))));
}

// ---------------------------------------------------------------------------------------
// Settings and connection commands

Json to_json(const CitiusStatus& status) {
  Json json = Json::object();
  json["configured"] = status.configured;
  json["username"] = status.username ? Json(*status.username) : Json(nullptr);
  json["fetchUnread"] = status.fetchUnread;
  return json;
}

Json to_json(const ConnectionTestResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  if (result.code) json["code"] = std::string(json_name(*result.code));
  if (result.message) json["message"] = *result.message;
  return json;
}

namespace {

CommandResult get_status() {
  auto preferences = secrets::load_preferences();
  if (!preferences) return failure_reply(preferences.error());
  auto credentials = secrets::load();
  if (!credentials) return failure_reply(credentials.error());

  CitiusStatus status;
  status.configured = credentials->has_value();
  if (*credentials) status.username = std::move((*credentials)->username);
  status.fetchUnread = preferences->fetchUnread;
  return to_json(status);
}

// Ends any session so the next portal command signs in with what is stored then.
void reset_client(CitiusState& state) {
  CitiusState::Guard client = state.lock_client();
  client->reset();
}

CommandResult save_credentials(CitiusState& state, std::string username, std::string password) {
  const auto saved = secrets::save(CitiusCredentials{std::move(username), std::move(password)});
  if (!saved) return failure_reply(saved.error());
  reset_client(state);
  return Json(nullptr);
}

CommandResult save_preferences(bool fetch_unread) {
  const auto saved = secrets::save_preferences(CitiusPreferences{fetch_unread});
  if (!saved) return failure_reply(saved.error());
  return Json(nullptr);
}

CommandResult clear_credentials(CitiusState& state) {
  const auto cleared = secrets::clear();
  if (!cleared) return failure_reply(cleared.error());
  reset_client(state);
  return Json(nullptr);
}

CommandResult test_connection(CitiusState& state) {
  Result<void> tested;
  {
    CitiusState::Guard client = state.lock_client();
    tested = client->test_connection();
  }  // released before the reply is written
  ConnectionTestResult result;
  result.ok = tested.has_value();
  if (!tested) {
    result.code = tested.error().code;
    result.message = std::move(tested.error().message);
  }
  return to_json(result);
}

}  // namespace

CommandResult citius_get_status() {
  return run_command_body("citius_get_status", [] { return get_status(); });
}

CommandResult citius_save_credentials(CitiusState& state, std::string username,
                                      std::string password) {
  return run_command_body("citius_save_credentials", [&] {
    return save_credentials(state, std::move(username), std::move(password));
  });
}

CommandResult citius_save_preferences(bool fetch_unread) {
  return run_command_body("citius_save_preferences",
                          [&] { return save_preferences(fetch_unread); });
}

CommandResult citius_clear_credentials(CitiusState& state) {
  return run_command_body("citius_clear_credentials", [&] { return clear_credentials(state); });
}

CommandResult citius_test_connection(CitiusState& state) {
  return run_command_body("citius_test_connection", [&] { return test_connection(state); });
}

}  // namespace commands
}  // namespace citius

namespace citius::commands {

// ---------------------------------------------------------------------------------------
// The workflow commands.

namespace {

// The reply of a body whose success carries no value.
CommandResult reply_of(const Result<void>& outcome) {
  if (outcome) return Json(nullptr);
  return failure_reply(outcome.error());
}

// Runs one workflow holding the client lock, and replies once the lock is released.
template <typename Workflow>
CommandResult run_locked(CitiusState& state, Workflow&& workflow) {
  Result<void> outcome;
  {
    auto client = state.lock_client();
    outcome = std::forward<Workflow>(workflow)(client.client());
  }
  return reply_of(outcome);
}

}  // namespace

CommandResult citius_sync(const AppContext& app, CitiusState& state, const SyncOptions& options) {
  return run_command_body("citius_sync", [&] {
    return run_locked(state, [&](CitiusClient& client) { return run_sync(app, client, options); });
  });
}

CommandResult citius_import_active_processes(const AppContext& app, CitiusState& state) {
  return run_command_body("citius_import_active_processes", [&] {
    return run_locked(state, [&](CitiusClient& client) { return run_import(app, client); });
  });
}

}  // namespace citius::commands
