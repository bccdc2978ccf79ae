#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "services/folders.hpp"
#include "services/paths.hpp"
#include "test_env.hpp"

using dossarim::services::AppPaths;
using dossarim::services::resolve_app_paths;

namespace {

using services_test::env_table;

constexpr const char* kId = "tech.tolvane.dossarim";

}  // namespace

TEST(AppPaths, FollowsXdgVariablesWhenAbsolute) {
  auto paths = resolve_app_paths(kId, env_table({{"HOME", "/home/ana"},
                                                 {"XDG_CACHE_HOME", "/c"},
                                                 {"XDG_CONFIG_HOME", "/cfg/"},
                                                 {"XDG_DATA_HOME", "/d"},
                                                 {"XDG_STATE_HOME", "/s"}}));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->cache, "/c/tech.tolvane.dossarim");
  EXPECT_EQ(paths->config, "/cfg/tech.tolvane.dossarim");
  EXPECT_EQ(paths->data, "/d/tech.tolvane.dossarim");
  EXPECT_EQ(paths->local_data, "/d/tech.tolvane.dossarim");
  EXPECT_EQ(paths->log, "/s/tech.tolvane.dossarim");
}

TEST(AppPaths, FallsBackToHomeForUnsetEmptyOrRelativeVariables) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Row rows[] = {
      {"unset", {{"HOME", "/home/ana"}}},
      {"empty", {{"HOME", "/home/ana"}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", ""}}},
      {"relative", {{"HOME", "/home/ana"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_DATA_HOME", "./x"}}},
  };
  for (const auto& row : rows) {
    auto paths = resolve_app_paths(kId, env_table(row.env));
    ASSERT_TRUE(paths) << row.name;
    EXPECT_EQ(paths->cache, "/home/ana/.cache/tech.tolvane.dossarim") << row.name;
    EXPECT_EQ(paths->config, "/home/ana/.config/tech.tolvane.dossarim") << row.name;
    EXPECT_EQ(paths->data, "/home/ana/.local/share/tech.tolvane.dossarim") << row.name;
    EXPECT_EQ(paths->log, "/home/ana/.local/state/tech.tolvane.dossarim") << row.name;
  }
}

// A password database without an entry for the user.
std::optional<std::filesystem::path> no_entry() {
  return std::nullopt;
}

TEST(AppPaths, FailsWithoutUsableHome) {
  EXPECT_FALSE(resolve_app_paths(kId, env_table({}), no_entry));
  EXPECT_FALSE(resolve_app_paths(kId, env_table({{"HOME", "relative/home"}}), no_entry));
  // Every kind given absolutely: HOME is not needed.
  EXPECT_TRUE(resolve_app_paths(kId,
                                env_table({{"XDG_CACHE_HOME", "/c"},
                                           {"XDG_CONFIG_HOME", "/c"},
                                           {"XDG_DATA_HOME", "/c"},
                                           {"XDG_STATE_HOME", "/c"}}),
                                no_entry));
}

// Without a usable HOME, the home folder is the password database's entry, for the
// application's folders and the user's folders alike.
TEST(AppPaths, FallsBackToThePasswordDatabaseWithoutUsableHome) {
  const auto database = [] { return std::optional<std::filesystem::path>("/var/lib/ana"); };
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Row rows[] = {
      {"unset", {}},
      {"empty", {{"HOME", ""}}},
      {"relative", {{"HOME", "home/ana"}}},
      {"unset, cache given", {{"XDG_CACHE_HOME", "/c"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto paths = resolve_app_paths(kId, env_table(row.env), database);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->cache, row.env.contains("XDG_CACHE_HOME")
                                ? "/c/tech.tolvane.dossarim"
                                : "/var/lib/ana/.cache/tech.tolvane.dossarim");
    EXPECT_EQ(paths->config, "/var/lib/ana/.config/tech.tolvane.dossarim");
    EXPECT_EQ(paths->data, "/var/lib/ana/.local/share/tech.tolvane.dossarim");
    EXPECT_EQ(paths->log, "/var/lib/ana/.local/state/tech.tolvane.dossarim");

    auto folders = dossarim::services::Folders::resolve(kId, env_table(row.env), database);
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->home, "/var/lib/ana");
    EXPECT_EQ(folders->app.log, paths->log);
    EXPECT_EQ(folders->config, "/var/lib/ana/.config");
  }
  // A usable HOME wins over the database.
  auto paths = resolve_app_paths(kId, env_table({{"HOME", "/home/ana"}}), database);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->log, "/home/ana/.local/state/tech.tolvane.dossarim");
}

TEST(AppPaths, RefusesIdentifierThatIsNotOneFolderName) {
  for (const char* id : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(resolve_app_paths(id, env_table({{"HOME", "/h"}}))) << id;
  }
}

TEST(AppPaths, ExpandsScopeVariablesOnlyAsWholeFirstComponent) {
  auto paths = resolve_app_paths(kId, env_table({{"HOME", "/h"}}));
  ASSERT_TRUE(paths);
  struct Row {
    const char* pattern;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"$APPCACHE/citius/*", "/h/.cache/tech.tolvane.dossarim/citius/*"},
      {"$APPCACHE", "/h/.cache/tech.tolvane.dossarim"},
      {"$APPCONFIG/*", "/h/.config/tech.tolvane.dossarim/*"},
      {"$APPDATA/*", "/h/.local/share/tech.tolvane.dossarim/*"},
      {"$APPLOCALDATA", "/h/.local/share/tech.tolvane.dossarim"},
      {"$APPLOG/*", "/h/.local/state/tech.tolvane.dossarim/*"},
      {"$APPCACHEX/citius", std::nullopt},
      {"$HOME/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"citius/$APPCACHE", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(paths->expand(row.pattern), row.expected) << row.pattern;
}
