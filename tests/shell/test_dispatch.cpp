// The command dispatcher's name matching and which commands may queue for the client lock.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using dossarim::app::Command;
using dossarim::app::match_command;
using dossarim::app::takes_client_lock;

// Each accepted name sits beside its Command, followed by near misses that must all give
// std::nullopt: blanks, capitals, a name cut short, a trailing NUL, the plugin-prefixed form and
// the empty string. The row name is printed with any failure. The 23-character row has the same
// length as citius_save_preferences and citius_save_credentials, so a match on length or prefix
// alone would fail it.
TEST(Dispatch, MatchesExactlyTheSevenNames) {
  struct Row {
    const char* name;
    std::string command;
    std::optional<Command> expected;
  };
  // std::string("citius_sync\0", 12) keeps the NUL as a twelfth character; a plain literal would
  // stop at it and give "citius_sync".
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

// Every Command appears once here. Only GetStatus and SavePreferences are expected to report false
// from takes_client_lock.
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
    // The enum is printed as its integer so a failing row can be identified.
    EXPECT_EQ(takes_client_lock(row.command), row.takes_lock) << static_cast<int>(row.command);
  }
}
