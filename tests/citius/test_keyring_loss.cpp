// needs: keyring
// The Secret Service goes away between two commands (its daemon ends): every command that
// needs it answers with a clear failure, nothing crashes, the password shows up nowhere, and
// the client lock stays free for the next command.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "citius/sync.hpp"
#include "support/collecting_sink.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"

using citius::CitiusState;
using testing_support::CollectingSink;
using testing_support::FakePortal;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr char kPassword[] = "s3gredo-que-nao-aparece";

// Output of a shell command (dbus-send talks to the test's own private session bus).
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

std::string owner_query(const std::string& method) {
  return "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus." +
         method + " string:org.freedesktop.secrets 2>/dev/null";
}

// Ends the keyring daemon that the test wrapper started, and waits until its name has left
// the bus. False when there was no daemon to end.
bool end_secret_service() {
  const std::string reply = run(owner_query("GetConnectionUnixProcessID"));
  const auto digits = reply.find_last_of(' ');
  if (digits == std::string::npos) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(reply.substr(digits + 1)));
  if (pid <= 1 || kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 500; ++i) {
    if (run(owner_query("NameHasOwner")).find("true") == std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void expect_clear_failure(const citius::commands::CommandResult& reply, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(reply.has_value()) << reply->dump();
  ASSERT_TRUE(reply.error().is_string());
  const std::string message = reply.error().get<std::string>();
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find(kPassword), std::string::npos);
}

TEST(SecretServiceLoss, CommandsFailClearlyAndTheNextCommandStillRuns) {
  TempDir temp;
  FakePortal portal;
  testing_support::serve_signed_in_portal(portal);
  auto client = citius::CitiusClient::create(portal.client_settings(2s));
  ASSERT_TRUE(client) << client.error().message;
  CitiusState state(std::move(*client));
  CollectingSink sink;
  const citius::commands::AppContext app{sink, temp.path() / "cache"};

  // Before: the store works.
  ASSERT_TRUE(citius::commands::citius_save_credentials(state, "advogada", kPassword));
  auto before = citius::commands::citius_get_status();
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ((*before)["configured"], true);

  ASSERT_TRUE(end_secret_service()) << "no keyring daemon to end";

  expect_clear_failure(citius::commands::citius_get_status(), "status");
  expect_clear_failure(citius::commands::citius_save_credentials(state, "advogada", kPassword),
                       "save credentials");
  expect_clear_failure(citius::commands::citius_clear_credentials(state), "clear credentials");
  expect_clear_failure(citius::commands::citius_save_preferences(true), "save preferences");

  // A sync cannot sign in without its credentials: "error" and "done", then the reply.
  expect_clear_failure(citius::commands::citius_sync(app, state, {false, {}}), "sync");
  const auto lines = sink.lines("citius-sync");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("\"type\":\"error\""), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos);

  // The lock was released every time: the client is free and still talks to the portal.
  EXPECT_EQ(state.waiting_for_client(), 0u);
  citius::CitiusState::Guard guard = state.lock_client();
  auto page = guard->get_text(std::string(citius::kEntradaPath));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
}

}  // namespace
