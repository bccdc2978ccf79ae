// needs: keyring
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "support/fake_portal.hpp"
#include "support/keyring_items.hpp"

using citius::CitiusState;
using citius::FifoMutex;
namespace commands = citius::commands;
namespace secrets = citius::secrets;

namespace {

// Guards against a deadlock turning into a hung test; never a speed check.
constexpr auto kDeadlockGuard = std::chrono::seconds(30);

// Waits until `count` callers queue for the lock (they have taken their tickets).
void wait_for_waiters(const FifoMutex& mutex, std::uint64_t count) {
  // The deadline is fixed once before polling, and waiting() is then checked every millisecond. A
  // failed ASSERT here returns only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  const auto give_up = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (mutex.waiting() < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "callers never queued";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Counts everything in line for the client lock. That includes blocked threads and queued entries
// alike, as the FifoMutex test shows by reaching two with one of each.
void wait_for_client_waiters(const CitiusState& state, std::uint64_t count) {
  const auto give_up = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (state.waiting_for_client() < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "callers never queued";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs the tasks it is given only when asked, on the asking thread, in the order given.
class ManualRunner {
 public:
  // Every returned runner captures this, so the ManualRunner must outlive each command that was
  // handed one. Posting only stores the task and never runs it.
  citius::TaskRunner runner() {
    return [this](std::move_only_function<void()> task) {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  // Runs every task given so far and those they give in turn; how many ran.
  int drain() {
    // Each task is popped under the lock but run outside it, so a task that posts further tasks
    // through runner() cannot deadlock on mutex_. The loop re-checks the queue, so those later
    // tasks run in the same call.
    int ran = 0;
    while (true) {
      std::move_only_function<void()> task;
      {
        const std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> tasks_;
};

// The error side is dumped as JSON, so a string message comes back quoted, for example failed
// "username and password are required".
std::string reply_text(const commands::CommandResult& result) {
  return result.has_value() ? "ok " + result->dump() : "failed " + result.error().dump();
}

// A real client pointed at a fake portal that signs in anyone.
class Commands : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp ends the test before its body runs. The fake portal is set to sign
  // in before the client is made from its settings.
  void SetUp() override {
    // Every test starts from an empty keyring, whatever an earlier test stored.
    for (const char* account : {secrets::kCredentialsAccount, secrets::kPreferencesAccount}) {
      testing_support::keyring::remove_raw(secrets::kService, account);
    }
    testing_support::serve_signed_in_portal(portal_);
    auto client = citius::CitiusClient::create(portal_.client_settings());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    state_ = std::make_unique<CitiusState>(std::move(*client));
  }

  // Takes the client lock itself, so it must not be called while the test still holds a Guard, or
  // it would block. Either an authenticated client or an auth cookie in the jar counts as signed
  // in.
  bool signed_in() {
    CitiusState::Guard client = state_->lock_client();
    return client->authenticated() || client->has_auth_cookie();
  }

  // A session as the portal's sign-in form hands it out: its cookie in the client's jar.
  void sign_in_as(const std::string& username, const std::string& password) {
    // The credentials are stored first, so later commands that read the store see the same user
    // whose cookie this form post leaves in the jar.
    ASSERT_TRUE(secrets::save({username, password}).has_value());
    CitiusState::Guard client = state_->lock_client();
    auto page = client->post_form(citius::kLoginPath,
                                  {{"txtUserName", username}, {"txtUserPass", password}});
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ASSERT_TRUE(client->has_auth_cookie());
  }

  // Members are destroyed in reverse order, so state_ and its client go before the portal they
  // talk to.
  testing_support::FakePortal portal_;  // made before the client, gone after it
  std::unique_ptr<CitiusState> state_;
};

}  // namespace

// Accepted usernames are kept exactly as given: leading spaces and a trailing no-break space
// survive into the status. Clearing the credentials leaves the saved fetchUnread preference in
// place.
TEST_F(Commands, GetStatusReportsWhatIsStoredAndNeverThePassword) {
  EXPECT_EQ(reply_text(commands::citius_get_status()),
            R"(ok {"configured":false,"username":null,"fetchUnread":false})");

  EXPECT_EQ(reply_text(commands::citius_save_credentials(*state_, "  ana\u00A0", "pw-XYZ")),
            "ok null");
  EXPECT_EQ(reply_text(commands::citius_get_status()),
            "ok {\"configured\":true,\"username\":\"  ana\u00A0\",\"fetchUnread\":false}");

  EXPECT_EQ(reply_text(commands::citius_save_preferences(true)), "ok null");
  const std::string status = reply_text(commands::citius_get_status());
  EXPECT_EQ(status, "ok {\"configured\":true,\"username\":\"  ana\u00A0\",\"fetchUnread\":true}");
  EXPECT_EQ(status.find("pw-XYZ"), std::string::npos);

  EXPECT_EQ(reply_text(commands::citius_clear_credentials(*state_)), "ok null");
  EXPECT_EQ(reply_text(commands::citius_get_status()),
            R"(ok {"configured":false,"username":null,"fetchUnread":true})");
}

TEST_F(Commands, GetStatusFailsWithTheMessageOfTheFirstUnreadableItem) {
  struct Row {
    const char* name;
    const char* preferences;  // nullptr: not stored
    const char* credentials;
    const char* message_start;
  };
  // Preferences are checked before credentials. When both items are unreadable, the preferences
  // message is the one returned.
  const Row rows[] = {
      {"preferences unreadable", R"({"fetchUnread":null})", R"({"username":"a","password":"p"})",
       "\"failed to parse stored preferences: "},
      {"both unreadable: preferences first", "[]", "[]", "\"failed to parse stored preferences: "},
      {"credentials unreadable", R"({"fetchUnread":true})", R"({"username":"a"})",
       "\"failed to parse stored credentials: "},
      {"credentials unreadable, no preferences", nullptr, "x",
       "\"failed to parse stored credentials: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row first removes the preferences item, so the nullptr row really runs without one; the
    // credentials item is overwritten on every row.
    testing_support::keyring::remove_raw(secrets::kService, "preferences");
    if (row.preferences != nullptr)
      testing_support::keyring::store_raw(secrets::kService, "preferences", row.preferences);
    testing_support::keyring::store_raw(secrets::kService, "credentials", row.credentials);
    const auto result = commands::citius_get_status();
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is_string());
    // The expected start includes an opening quote because dump() writes the error string as
    // quoted JSON.
    EXPECT_TRUE(result.error().dump().starts_with(row.message_start)) << result.error().dump();
  }
}

TEST_F(Commands, SavingOrClearingCredentialsEndsTheSession) {
  sign_in_as("ana", "pw");
  EXPECT_EQ(reply_text(commands::citius_save_credentials(*state_, "bob", "pw2")), "ok null");
  EXPECT_FALSE(signed_in());
  auto stored = secrets::load();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->username, "bob");

  sign_in_as("bob", "pw2");
  EXPECT_EQ(reply_text(commands::citius_clear_credentials(*state_)), "ok null");
  EXPECT_FALSE(signed_in());

  // Nothing stored any more: still null, and still a reset.
  sign_in_as("carla", "pw3");
  ASSERT_TRUE(secrets::clear().has_value());
  // Even with an empty store, clearing still ends the session.
  EXPECT_EQ(reply_text(commands::citius_clear_credentials(*state_)), "ok null");
  EXPECT_FALSE(signed_in());
}

TEST_F(Commands, RefusedCredentialsKeepTheStoreAndTheSession) {
  sign_in_as("ana", "pw");
  // Refused inputs are an empty username, a username of only whitespace (including a non-ASCII
  // space), and an empty password. A username with surrounding blanks is accepted, as the status
  // test shows.
  const std::pair<const char*, const char*> refused[] = {
      {"", "pw"}, {" \t\u2003", "pw"}, {"bob", ""}};
  for (const auto& [username, password] : refused) {
    SCOPED_TRACE(username);
    EXPECT_EQ(reply_text(commands::citius_save_credentials(*state_, username, password)),
              R"(failed "username and password are required")");
    EXPECT_TRUE(signed_in());
    auto stored = secrets::load();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->username, "ana");
  }
}

TEST_F(Commands, TestConnectionRepliesItsOutcomeInsideTheRecord) {
  // A missing configuration is not a failed command. It comes back as an ok reply whose record
  // carries ok false, a code and a message.
  EXPECT_EQ(
      reply_text(commands::citius_test_connection(*state_)),
      R"(ok {"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");

  ASSERT_TRUE(secrets::save({"ana", "pw"}).has_value());
  EXPECT_EQ(reply_text(commands::citius_test_connection(*state_)), R"(ok {"ok":true})");
  EXPECT_TRUE(signed_in());  // the session stays for the next portal command
}

TEST_F(Commands, TestConnectionReportsAStoreFailureWithItsCodeAndMessage) {
  testing_support::keyring::store_raw(secrets::kService, "credentials", R"({"username":"ana"})");
  const auto result = commands::citius_test_connection(*state_);
  ASSERT_TRUE(result.has_value());
  // The record must hold exactly three keys, with "ok" first.
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(result->begin().key(), "ok");
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_EQ((*result)["code"], "unexpected_response");
  EXPECT_TRUE(
      (*result)["message"].get<std::string>().starts_with("failed to parse stored credentials: "));
}

// Two tests at once never talk to the portal at the same time, and each gets its reply.
TEST_F(Commands, ConnectionTestsRunOneAfterTheOther) {
  ASSERT_TRUE(secrets::save({"ana", "pw"}).has_value());
  std::atomic<int> in_flight = 0;
  std::atomic<int> most_in_flight = 0;
  // The handler counts requests in progress at the same moment. The 50 ms sleep widens the window,
  // so any overlap between the two commands would push most_in_flight above one.
  portal_.on("GET", std::string(citius::kEntradaPath),
             [&](const testing_support::RecordedRequest& request) {
               const int now = ++in_flight;
               int most = most_in_flight.load();
               // On failure, compare_exchange_weak reloads most. The loop ends once this count is
               // stored or another thread has stored one at least as high.
               while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
               }
               std::this_thread::sleep_for(std::chrono::milliseconds(50));
               --in_flight;
               if (request.cookie(citius::kAuthCookieName) !=
                   std::string(testing_support::kSessionCookieValue)) {
                 return testing_support::Reply::redirect(std::string(citius::kLoginPath));
               }
               return testing_support::Reply::html(testing_support::entrada_page_html());
             });

  // The futures go last, after the lock is released, whatever way the test ends.
  std::future<commands::CommandResult> first;
  std::future<commands::CommandResult> second;
  // The optional lets the test release the guard at a chosen moment with reset(). Until then both
  // commands have to wait for it.
  std::optional<CitiusState::Guard> held;
  held.emplace(*state_);
  first = std::async(std::launch::async, [&] { return commands::citius_test_connection(*state_); });
  // The second command starts only after the first is queued, which fixes their arrival order.
  ASSERT_NO_FATAL_FAILURE(wait_for_client_waiters(*state_, 1));
  second =
      std::async(std::launch::async, [&] { return commands::citius_test_connection(*state_); });
  ASSERT_NO_FATAL_FAILURE(wait_for_client_waiters(*state_, 2));
  held.reset();

  ASSERT_EQ(first.wait_for(kDeadlockGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDeadlockGuard), std::future_status::ready);
  EXPECT_EQ(reply_text(first.get()), R"(ok {"ok":true})");
  EXPECT_EQ(reply_text(second.get()), R"(ok {"ok":true})");
  // A maximum of exactly one request in flight shows that the two commands reached the portal one
  // after the other.
  EXPECT_EQ(most_in_flight.load(), 1);
  EXPECT_FALSE(portal_.requests_to(citius::kEntradaPath).empty());
}

// Commands that never take the client lock answer while a long portal command holds it.
TEST_F(Commands, StatusAndPreferencesAnswerWhileTheClientIsBusy) {
  std::future<commands::CommandResult> preferences;  // destroyed after the lock is released
  std::future<commands::CommandResult> status;
  // The lock stays held for the whole test. If either command took it, its wait_for would run out
  // the deadlock guard.
  CitiusState::Guard held = state_->lock_client();
  preferences =
      std::async(std::launch::async, [] { return commands::citius_save_preferences(true); });
  ASSERT_EQ(preferences.wait_for(kDeadlockGuard), std::future_status::ready);
  EXPECT_EQ(reply_text(preferences.get()), "ok null");
  status = std::async(std::launch::async, [] { return commands::citius_get_status(); });
  ASSERT_EQ(status.wait_for(kDeadlockGuard), std::future_status::ready);
  EXPECT_EQ(reply_text(status.get()),
            R"(ok {"configured":false,"username":null,"fetchUnread":true})");
}

// The store changes at once; the reply waits until the holder is done and the reset ran.
TEST_F(Commands, SavingCredentialsWhileBusyStoresAtOnceAndRepliesAfterTheHolder) {
  sign_in_as("ana", "pw");
  std::future<commands::CommandResult> saved;  // destroyed after the lock is released
  std::optional<CitiusState::Guard> held;
  held.emplace(*state_);
  saved = std::async(std::launch::async,
                     [&] { return commands::citius_save_credentials(*state_, "bob", "pw2"); });

  // Once the save is queued, its keyring write has already happened; only the session reset and
  // the reply wait for the lock.
  ASSERT_NO_FATAL_FAILURE(wait_for_client_waiters(*state_, 1));
  auto stored = secrets::load();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->username, "bob");
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(held->client().has_auth_cookie());  // the holder keeps its session

  held.reset();
  ASSERT_EQ(saved.wait_for(kDeadlockGuard), std::future_status::ready);
  EXPECT_EQ(reply_text(saved.get()), "ok null");
  EXPECT_FALSE(signed_in());
}

// Commands queued behind a holder are entries, not threads: the Keychain write happens at
// once, the rest waits in line, and the replies come in that order once the lock is free.
TEST_F(Commands, QueuedCommandsWaitAsEntriesAndReplyInLineOrder) {
  sign_in_as("ana", "pw");
  ManualRunner runner;
  std::vector<std::string> replies;
  // Each callback keeps its own copy of the label and appends to replies without a lock. That
  // works because every callback runs on the test thread, either inside run_queued or inside
  // drain().
  auto record = [&replies](std::string label) {
    return [&replies, label](commands::CommandResult result) {
      replies.push_back(label + " " + reply_text(result));
    };
  };
  std::optional<CitiusState::Guard> held;
  held.emplace(*state_);
  commands::run_queued(*state_, commands::test_connection_command(), runner.runner(),
                       record("first"));
  commands::run_queued(*state_, commands::save_credentials_command("bob", "pw2"), runner.runner(),
                       record("save"));
  commands::run_queued(*state_, commands::test_connection_command(), runner.runner(),
                       record("last"));
  commands::run_queued(*state_, commands::save_credentials_command("", "pw3"), runner.runner(),
                       record("refused"));

  // The refused save answered at once; the stored change is there; the rest wait.
  EXPECT_EQ(replies,
            std::vector<std::string>{R"(refused failed "username and password are required")"});
  // The refused save was rejected before joining the line, so only three of the four commands
  // wait.
  EXPECT_EQ(state_->waiting_for_client(), 3u);
  auto stored = secrets::load();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->username, "bob");
  // While the lock is held, no queued command has been handed to the runner yet.
  EXPECT_EQ(runner.drain(), 0);

  held.reset();
  // Releasing the lock posts the first entry. Each entry passes the lock on when it finishes,
  // which posts the next one within the same drain() call, so three tasks run.
  EXPECT_EQ(runner.drain(), 3);
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"(refused failed "username and password are required")",
                         R"(first ok {"ok":true})", "save ok null", R"(last ok {"ok":true})"}));
  EXPECT_EQ(state_->waiting_for_client(), 0u);
  EXPECT_TRUE(signed_in());  // the last test signed in again as bob
}

// Beyond the bound, a command is refused at once with a clear message; the queue it could
// not join is served in full afterwards.
TEST(ClientQueue, RefusesBeyondItsBoundAndServesTheRest) {
  testing_support::FakePortal portal;
  auto client = citius::CitiusClient::create(portal.client_settings());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  CitiusState state(std::move(*client));
  ManualRunner runner;
  std::vector<std::size_t> served;
  std::vector<std::string> refusals;
  std::optional<CitiusState::Guard> held;
  held.emplace(state);
  const std::size_t queued = CitiusState::kMaxClientWaiters + 5;
  for (std::size_t i = 0; i < queued; ++i) {
    // Each body captures its own index by value, so served records the order in which the entries
    // ran.
    commands::ClientCommand command{"citius_sync", nullptr,
                                    [&served, i](citius::CitiusClient&) -> commands::CommandResult {
                                      served.push_back(i);
                                      return commands::Json(nullptr);
                                    }};
    commands::run_queued(state, std::move(command), runner.runner(),
                         [&refusals](commands::CommandResult result) {
                           // Only failure replies are collected; successful replies are ignored.
                           if (!result) refusals.push_back(result.error().get<std::string>());
                         });
  }
  // The queue stops at its bound, and the five extra commands are refused during run_queued
  // itself.
  EXPECT_EQ(state.waiting_for_client(), CitiusState::kMaxClientWaiters);
  ASSERT_EQ(refusals.size(), 5u);
  for (const auto& refusal : refusals) {
    EXPECT_EQ(refusal, "too many commands are waiting for the CITIUS client; try again later");
  }

  held.reset();
  EXPECT_EQ(runner.drain(), static_cast<int>(CitiusState::kMaxClientWaiters));
  ASSERT_EQ(served.size(), CitiusState::kMaxClientWaiters);
  // The entries that did get in are served strictly in the order they were queued, 0 upward.
  for (std::size_t i = 0; i < served.size(); ++i) ASSERT_EQ(served[i], i);
  EXPECT_EQ(state.waiting_for_client(), 0u);
}

// Blocked threads and queued entries wait in one line, served in arrival order.
TEST(FifoMutex, BlockedThreadsAndQueuedEntriesShareOneLine) {
  // Built with nullptr as its client, since only the lock is exercised.
  CitiusState state(nullptr);
  ManualRunner runner;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    const std::lock_guard guard(order_mutex);
    order.emplace_back(who);
  };
  std::optional<CitiusState::Guard> held;
  held.emplace(state);
  ASSERT_TRUE(
      state.when_client_free(runner.runner(), [&](CitiusState::Guard) { note("entry 1"); }));
  auto blocked = std::async(std::launch::async, [&] {
    CitiusState::Guard guard = state.lock_client();
    note("thread");
  });
  // Waiting for two waiters proves the thread is in line before entry 2 joins, which fixes the
  // order entry 1, thread, entry 2.
  ASSERT_NO_FATAL_FAILURE(wait_for_client_waiters(state, 2));
  ASSERT_TRUE(
      state.when_client_free(runner.runner(), [&](CitiusState::Guard) { note("entry 2"); }));

  held.reset();
  EXPECT_EQ(runner.drain(), 1);  // entry 1 ran and handed the lock to the thread
  ASSERT_EQ(blocked.wait_for(kDeadlockGuard), std::future_status::ready);
  // Entry 2's task reaches the runner only after the thread's guard is gone, which is why the
  // future is awaited between the two drains.
  EXPECT_EQ(runner.drain(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"entry 1", "thread", "entry 2"}));
  EXPECT_EQ(state.waiting_for_client(), 0u);
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  FifoMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;

  mutex.lock();
  // Stops spawning threads once a wait fails, so no thread is left to race for a place in line.
  bool queued_in_turn = true;
  for (int i = 0; i < kWaiters && queued_in_turn; ++i) {
    threads.emplace_back([&, i] {
      mutex.lock();
      {
        const std::lock_guard guard(order_mutex);
        order.push_back(i);
      }
      mutex.unlock();
    });
    // The next thread starts only once this one has queued, so arrival order is 0, 1, 2...
    wait_for_waiters(mutex, static_cast<std::uint64_t>(i) + 1);
    queued_in_turn = !HasFatalFailure();
  }
  // The mutex is unlocked and every thread is joined before the assertion. Otherwise a failed wait
  // would leave threads blocked, and destroying a joinable std::thread terminates the program.
  mutex.unlock();
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(queued_in_turn);

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mutex.waiting(), 0u);
}

// Covers three ways out: leaving a scope, unwinding through an exception, and then a fresh lock
// taken from another thread, which can only succeed if both earlier guards released the lock.
TEST(FifoMutex, ClientGuardReleasesOnEveryPath) {
  CitiusState state(nullptr);
  { CitiusState::Guard first = state.lock_client(); }
  try {
    CitiusState::Guard second = state.lock_client();
    throw std::runtime_error("failure while holding the client");
  } catch (const std::runtime_error&) {
  }
  auto third =
      std::async(std::launch::async, [&] { CitiusState::Guard guard = state.lock_client(); });
  EXPECT_EQ(third.wait_for(kDeadlockGuard), std::future_status::ready);
}

// run_command_body turns any escaping exception into a failure string of the form "<name> failed
// unexpectedly: <what>", and uses "unknown exception" for a thrown non-exception value. The guard
// is destroyed during unwinding, so the lock is free again.
TEST(CommandBody, EscapingExceptionsBecomeFailureRepliesAndFreeTheClient) {
  struct Row {
    const char* name;
    commands::CommandResult (*body)(CitiusState& state);
    std::string reply;  // the failure reply's text
  };
  const Row rows[] = {
      {"runtime error while holding the client",
       [](CitiusState& state) -> commands::CommandResult {
         CitiusState::Guard client = state.lock_client();
         throw std::runtime_error("boom");
       },
       "citius_sync failed unexpectedly: boom"},
      {"JSON written strictly from a text with invalid UTF-8",
       [](CitiusState& state) -> commands::CommandResult {
         CitiusState::Guard client = state.lock_client();
         // dump() in its default strict mode throws the JSON library's type_error. That happens
         // before a result exists, so the reply carries that exception's text.
         return commands::Json(std::string("Ac\xe7\xe3o")).dump();
       },
       "citius_sync failed unexpectedly: [json.exception.type_error.316] invalid UTF-8 byte at "
       "index 3: 0xE3"},
      {"something that is not an exception class",
       [](CitiusState& state) -> commands::CommandResult {
         CitiusState::Guard client = state.lock_client();
         throw 42;
       },
       "citius_sync failed unexpectedly: unknown exception"},
      {"an error message with invalid UTF-8",
       [](CitiusState&) {
         // failure_reply replaces the invalid bytes in the message with replacement characters, as
         // the expected text shows.
         return commands::failure_reply(
             {citius::CitiusErrorCode::UnexpectedResponse, "Sec\xe7\xe3o 2 \xff"});
       },
       "Sec\uFFFD\uFFFDo 2 \uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CitiusState state(nullptr);
    auto reply = commands::run_command_body("citius_sync", [&] { return row.body(state); });
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is_string());
    EXPECT_EQ(reply.error().get<std::string>(), row.reply);
    // The reply can be dumped strictly without throwing, so every failure text it carries is valid
    // UTF-8.
    EXPECT_NO_THROW((void)reply.error().dump());  // a shell writing it strictly gets no surprise
    auto next =
        std::async(std::launch::async, [&] { CitiusState::Guard guard = state.lock_client(); });
    EXPECT_EQ(next.wait_for(kDeadlockGuard), std::future_status::ready);
  }
}
