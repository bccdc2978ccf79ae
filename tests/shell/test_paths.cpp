/*
 * Checks AppPaths::resolve with an injected environment lookup, so no real variables are read. It
 * covers XDG base folders joined with the identifier, fallbacks under HOME when a variable is
 * unset, empty or relative, and user folders read from user-dirs.dirs in the config home.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::shell;

// The map is moved into the lambda. A name missing from it gives std::nullopt, exactly as an unset
// variable would.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(AppPaths, XdgFoldersFollowedByTheIdentifier) {
  auto p = AppPaths::resolve(fake_env({{"HOME", "/h"},
                                       {"XDG_CACHE_HOME", "/c"},
                                       {"XDG_CONFIG_HOME", "/cfg/"},
                                       {"XDG_DATA_HOME", "/d"},
                                       {"XDG_STATE_HOME", "/s"}}),
                             "tech.tolvane.dossarim")
               .value();
  EXPECT_EQ(p.app_cache, "/c/tech.tolvane.dossarim");
  // The trailing slash on "/cfg/" leaves no doubled separator before the identifier.
  EXPECT_EQ(p.app_config, "/cfg/tech.tolvane.dossarim");
  EXPECT_EQ(p.app_data, "/d/tech.tolvane.dossarim");
  // Local data shares the data folder.
  EXPECT_EQ(p.app_local_data, "/d/tech.tolvane.dossarim");
  // Logs go under the state folder plus "logs".
  EXPECT_EQ(p.app_log, "/s/tech.tolvane.dossarim/logs");
  // variable resolves names such as APPCACHE and HOME; an unknown name gives an empty optional.
  EXPECT_EQ(p.variable("APPCACHE"), fs::path("/c/tech.tolvane.dossarim"));
  EXPECT_EQ(p.variable("HOME"), fs::path("/h"));
  EXPECT_FALSE(p.variable("NOSUCH"));
}

// An empty value counts as unset, and a relative one is ignored. With HOME "/h" and identifier
// "id", the cache becomes "/h" + ".cache" + "id".
TEST(AppPaths, UnsetEmptyOrRelativeXdgVariablesFallBackToDefaults) {
  auto p =
      AppPaths::resolve(
          fake_env({{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}, {"XDG_CONFIG_HOME", "relative/cfg"}}),
          "id")
          .value();
  EXPECT_EQ(p.app_cache, "/h/.cache/id");
  EXPECT_EQ(p.app_config, "/h/.config/id");
  EXPECT_EQ(p.app_data, "/h/.local/share/id");
  EXPECT_EQ(p.app_log, "/h/.local/state/id/logs");
}

TEST(AppPaths, UserFoldersComeFromUserDirsFile) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.path() / "cfg");
  // The file mixes a comment line, a $HOME expansion, an absolute path, an entry equal to the home
  // folder itself, and "$HOMEevil", where $HOME is not followed by a slash.
  std::ofstream(tmp.path() / "cfg/user-dirs.dirs") << "# comment\n"
                                                   << "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n"
                                                   << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                                                   << "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                   << "XDG_VIDEOS_DIR=\"$HOMEevil\"\n";
  auto p = AppPaths::resolve(
               fake_env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", (tmp.path() / "cfg").string()}}), "id")
               .value();
  EXPECT_EQ(p.directory(static_cast<int>(BaseDirectory::Download)), fs::path("/h/Transferências"));
  EXPECT_EQ(p.directory(static_cast<int>(BaseDirectory::Document)), fs::path("/srv/docs"));
  // Desktop has no entry, so it falls back to HOME plus "Desktop".
  EXPECT_EQ(p.directory(static_cast<int>(BaseDirectory::Desktop)), fs::path("/h/Desktop"));
  EXPECT_FALSE(p.directory(static_cast<int>(BaseDirectory::Audio)));  // the home folder: disabled
  EXPECT_FALSE(p.directory(static_cast<int>(BaseDirectory::Video)));  // malformed
  // Resource has no entry and gets no fallback.
  EXPECT_FALSE(p.directory(static_cast<int>(BaseDirectory::Resource)));
  // directory takes a plain int, so out-of-range values are tried too; both yield no path.
  EXPECT_FALSE(p.directory(0));
  EXPECT_FALSE(p.directory(99));
}

}  // namespace
