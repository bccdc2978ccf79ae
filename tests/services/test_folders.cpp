/*
 * Checks that Folders::resolve builds its folder table from an injected environment table rather
 * than the process environment. User folders come from user-dirs.dirs under XDG_CONFIG_HOME, and
 * per-application folders are derived from an identifier. Results are read back through
 * directory(), which takes the BaseDirectory value as an int, and variable(), which takes a
 * "$NAME" string; both give an empty result when no folder applies.
 */
#include "services/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::env_table;

TEST(Folders, UserFoldersComeFromUserDirsFile) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.path() / "cfg");
  // Each line is a separate parsing case: a comment to skip, a $HOME/ prefix to expand, an
  // absolute path kept as is, a bare $HOME/, $HOMEevil (which starts with $HOME but not $HOME/)
  // and an unquoted value.
  std::ofstream(tmp.path() / "cfg/user-dirs.dirs") << "# comment\n"
                                                   << "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n"
                                                   << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                                                   << "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                   << "XDG_VIDEOS_DIR=\"$HOMEevil\"\n"
                                                   << "XDG_PICTURES_DIR=relative\n";
  auto f =
      Folders::resolve(
          "id", env_table({{"HOME", "/h"}, {"XDG_CONFIG_HOME", (tmp.path() / "cfg").string()}}))
          .value();
  auto dir = [&](BaseDirectory d) { return f.directory(static_cast<int>(d)); };
  EXPECT_EQ(dir(BaseDirectory::Download), fs::path("/h/Transferências"));
  EXPECT_EQ(dir(BaseDirectory::Document), fs::path("/srv/docs"));
  // Desktop is absent from the file, so it falls back to HOME joined with Desktop.
  EXPECT_EQ(dir(BaseDirectory::Desktop), fs::path("/h/Desktop"));
  EXPECT_FALSE(dir(BaseDirectory::Audio));    // set to the home folder: disabled
  EXPECT_FALSE(dir(BaseDirectory::Video));    // malformed
  EXPECT_FALSE(dir(BaseDirectory::Picture));  // not quoted
  EXPECT_FALSE(dir(BaseDirectory::Resource));
  // Indexes outside the table give an empty result rather than failing.
  EXPECT_FALSE(f.directory(0));
  EXPECT_FALSE(f.directory(99));
}

TEST(Folders, BaseDirectoriesAndVariablesNameTheSameFolders) {
  // XDG_CACHE_HOME and TMPDIR are set, so Cache and Temp take them directly; config, data and
  // state are unset and fall back under HOME, and each App folder appends the identifier.
  auto f = Folders::resolve("tech.tolvane.dossarim",
                            env_table({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}, {"TMPDIR", "/t"}}))
               .value();
  struct Row {
    BaseDirectory base;
    const char* variable;
    const char* folder;
  } rows[] = {
      {BaseDirectory::AppCache, "$APPCACHE", "/c/tech.tolvane.dossarim"},
      {BaseDirectory::AppConfig, "$APPCONFIG", "/h/.config/tech.tolvane.dossarim"},
      {BaseDirectory::AppData, "$APPDATA", "/h/.local/share/tech.tolvane.dossarim"},
      {BaseDirectory::AppLocalData, "$APPLOCALDATA", "/h/.local/share/tech.tolvane.dossarim"},
      {BaseDirectory::AppLog, "$APPLOG", "/h/.local/state/tech.tolvane.dossarim"},
      {BaseDirectory::Cache, "$CACHE", "/c"},
      {BaseDirectory::Home, "$HOME", "/h"},
      {BaseDirectory::Temp, "$TEMP", "/t"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(f.directory(static_cast<int>(row.base)), fs::path(row.folder)) << row.variable;
    EXPECT_EQ(f.variable(row.variable), fs::path(row.folder)) << row.variable;
  }
  EXPECT_FALSE(f.variable("APPCACHE"));  // the "$" is part of the name
  EXPECT_FALSE(f.variable("$NOSUCH"));
  EXPECT_FALSE(f.variable("$RUNTIME"));  // XDG_RUNTIME_DIR unset
}

}  // namespace
