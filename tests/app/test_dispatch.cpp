// needs: display keyring
// The command dispatcher: its name matching, which commands may queue for the client lock,
// and what a flood of such commands does to the real window.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "services/tasks.hpp"
#include "shell/shell_fixture.hpp"
#include "support/fake_portal.hpp"
#include "support/threads.hpp"

using dossarim::app::Command;
using dossarim::app::match_command;
using dossarim::app::takes_client_lock;
using dossarim::services::Json;
using testing_support::process_thread_count;

namespace {

// Lets the page of the flood test look inside: "threads" (of the process), "waiting" (for
// the client lock) and "release" (the lock that the test holds).
class Control final : public dossarim::services::Service {
 public:
  Control(std::shared_ptr<citius::CitiusState> state,
          std::optional<citius::CitiusState::Guard>& held)
      : state_(std::move(state)), held_(held) {}
  std::string_view group() const override { return "ctl"; }
  void handle(std::string_view name, const dossarim::services::Request&,
              dossarim::services::Responder respond) override {
    if (name == "threads") return respond(Json(process_thread_count()));
    if (name == "waiting") return respond(Json(state_->waiting_for_client()));
    held_.reset();
    respond(Json(nullptr));
  }

 private:
  std::shared_ptr<citius::CitiusState> state_;
  std::optional<citius::CitiusState::Guard>& held_;
};

}  // namespace

TEST(Dispatch, MatchesExactlyTheSevenNames) {
  struct Row {
    const char* name;
    std::string command;
    std::optional<Command> expected;
  };
  const Row rows[] = {
      {"sync", "citius_sync", Command::Sync},
      {"status", "citius_get_status", Command::GetStatus},
      {"test", "citius_test_connection", Command::TestConnection},
      {"credentials", "citius_save_credentials", Command::SaveCredentials},
      {"preferences", "citius_save_preferences", Command::SavePreferences},
      {"clear", "citius_clear_credentials", Command::ClearCredentials},
      {"import", "citius_import_active_processes", Command::ImportActiveProcesses},
      {"trailing blank", "citius_sync ", std::nullopt},
      {"leading blank", " citius_sync", std::nullopt},
      {"capitals", "CITIUS_SYNC", std::nullopt},
      {"one capital", "citius_Get_status", std::nullopt},
      {"length 23, neither", "citius_save_somethings_", std::nullopt},
      {"shorter", "citius_syn", std::nullopt},
      {"trailing NUL", std::string("citius_sync\0", 12), std::nullopt},
      {"plugin form", "plugin:citius|sync", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(match_command(row.command), row.expected) << row.name;
  }
}

TEST(Dispatch, OnlyTheStatusAndThePreferenceNeverWaitForTheClientLock) {
  struct Row {
    Command command;
    bool takes_lock;
  };
  const Row rows[] = {
      {Command::Sync, true},
      {Command::GetStatus, false},
      {Command::TestConnection, true},
      {Command::SaveCredentials, true},
      {Command::SavePreferences, false},
      {Command::ClearCredentials, true},
      {Command::ImportActiveProcesses, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(takes_client_lock(row.command), row.takes_lock) << static_cast<int>(row.command);
  }
}

// Thousands of connection tests queued behind a long holder of the client lock (as a page
// flooding the command would): they wait as queued entries, not threads; beyond the bound
// they fail at once with a clear message; the commands that never take the lock answer
// meanwhile; once the lock is free every admitted one runs and replies, and the program
// goes on working.
TEST(Dispatch, AFloodOfQueuedCommandsNeedsNoThreadEachAndIsBounded) {
  testing_support::FakePortal portal;
  testing_support::serve_signed_in_portal(portal);
  ASSERT_TRUE(citius::secrets::save({"ana", "pw"}).has_value());
  auto client = citius::CitiusClient::create(portal.client_settings());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto state = std::make_shared<citius::CitiusState>(std::move(*client));
  std::optional<citius::CitiusState::Guard> held;
  held.emplace(*state);  // a long sync, as far as the queue can tell

  shell_test::ShellRun run;
  run.timeout_seconds = 240;
  run.handler = dossarim::app::dispatch_command;
  run.extra = [&](dossarim::shell::Builder& builder) {
    builder.manage(state);
    builder.plugin(std::make_shared<Control>(state, held));
  };
  run.pages["/"] = R"HTML(<!doctype html><html><head><script>
const invoke = (c, a) => window.__DESKTOP__.invoke(c, a);
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const report = (result) => invoke("plugin:test|report", { result });
(async () => {
  const kFlood = 3000;
  let settled = 0;
  const threadsBefore = await invoke("plugin:ctl|threads");
  const flood = [];
  for (let i = 0; i < kFlood; i++) {
    flood.push(outcome(invoke("citius_test_connection")).then((o) => (settled++, o)));
  }
  // Every request of the flood either waits for the client or was refused.
  let waiting = 0;
  let threadsMost = threadsBefore;
  for (;;) {
    waiting = await invoke("plugin:ctl|waiting");
    threadsMost = Math.max(threadsMost, await invoke("plugin:ctl|threads"));
    if (settled + waiting === kFlood) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const status = await outcome(invoke("citius_get_status"));
  const preferences = await outcome(invoke("citius_save_preferences", { fetchUnread: true }));
  const settledWhileHeld = settled;
  await invoke("plugin:ctl|release");
  const replies = await Promise.all(flood);
  const counts = {};
  for (const r of replies) counts[JSON.stringify(r)] = (counts[JSON.stringify(r)] || 0) + 1;
  report({
    threadsBefore, threadsMost, waiting, status, preferences, settledWhileHeld, counts,
    after: await outcome(invoke("citius_test_connection")),
    waitingAfter: await invoke("plugin:ctl|waiting"),
  });
})().catch((e) => report({ crashed: String(e) }));
</script></head><body></body></html>)HTML";

  const auto result = run.run();
  const Json& r = result.report;
  ASSERT_TRUE(r.is_object() && r.contains("counts")) << r.dump();
  const int flood = 3000;
  const int waiting = r["waiting"];
  EXPECT_GT(waiting, 0);
  EXPECT_LE(waiting, static_cast<int>(citius::CitiusState::kMaxClientWaiters));
  EXPECT_LE(r["threadsMost"].get<int>() - r["threadsBefore"].get<int>(),
            static_cast<int>(dossarim::services::kMaxWorkers));
  EXPECT_EQ(r["status"],
            (Json{{"ok", {{"configured", true}, {"username", "ana"}, {"fetchUnread", false}}}}));
  EXPECT_EQ(r["preferences"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["settledWhileHeld"].get<int>(), flood - waiting) << "none waiting got an answer";

  // Each request got one reply: the admitted ones their test, the others a clear refusal.
  const std::string passed = Json{{"ok", {{"ok", true}}}}.dump();
  const std::string client_busy =
      Json{{"err", "too many commands are waiting for the CITIUS client; try again later"}}.dump();
  const std::string pool_busy =
      Json{{"err", std::string(dossarim::services::kTooManyTasks)}}.dump();
  int total = 0;
  for (const auto& [reply, count] : r["counts"].items()) {
    EXPECT_TRUE(reply == passed || reply == client_busy || reply == pool_busy) << reply;
    total += count.get<int>();
  }
  EXPECT_EQ(total, flood);
  EXPECT_EQ(r["counts"].value(passed, 0), waiting);
  EXPECT_EQ(r["after"], (Json{{"ok", {{"ok", true}}}}));
  EXPECT_EQ(r["waitingAfter"], 0);
}

namespace {

// The child of the test below: a command dispatched while no thread can be made. Exits 0
// when the dispatcher took it over and the request failed with the pool's refusal.
int dispatch_without_threads() {
  const auto own_threads = static_cast<rlim_t>(process_thread_count());
  const rlimit none{own_threads, own_threads};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  std::optional<dossarim::services::Outcome> outcome;
  dossarim::shell::CommandRequest request{
      {"citius_get_status", Json::object(), {}, {}},
      [&outcome](dossarim::services::Outcome o) { outcome = std::move(o); },
      nullptr};
  if (!dossarim::app::dispatch_command(std::move(request))) return 12;
  if (!outcome || outcome->has_value()) return 13;
  return outcome->error() == Json(std::string(dossarim::services::kTooManyTasks)) ? 0 : 14;
}

}  // namespace

TEST(Dispatch, NoThreadToBeHadIsAFailureReplyNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(dispatch_without_threads()), ::testing::ExitedWithCode(0), "");
}
