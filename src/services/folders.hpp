#pragma once

// The user's folders beside the application's own (AppPaths): what the "baseDir" numbers of
// the file-system service and `resolve_directory` name, and the folders of path-pattern
// variables.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/paths.hpp"

namespace dossarim::services {

// The folders a page may name by number.
enum class BaseDirectory : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

struct Folders {
  AppPaths app;                      // the application's cache, config, data, local-data, log
  std::filesystem::path home;        // $HOME, else the password database's entry
  std::filesystem::path cache;       // $XDG_CACHE_HOME or ~/.cache
  std::filesystem::path config;      // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data;        // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path temp;        // $TMPDIR or /tmp
  std::filesystem::path executable;  // ~/.local/bin
  std::optional<std::filesystem::path> runtime;  // $XDG_RUNTIME_DIR
  // XDG user folders from user-dirs.dirs, keyed "DESKTOP", "DOCUMENTS", "DOWNLOAD", "MUSIC",
  // "PICTURES", "PUBLICSHARE", "TEMPLATES", "VIDEOS"; a folder set to the home folder is left
  // out. "DESKTOP" defaults to ~/Desktop.
  std::map<std::string, std::filesystem::path> user_dirs;

  // Resolves every folder for `identifier` through `env` and the password database (the
  // same resolution as resolve_app_paths). Fails when no absolute home folder is known.
  static std::expected<Folders, std::string> resolve(
      std::string_view identifier, const EnvLookup& env,
      const HomeLookup& database = password_database_home);
  // Same, from the process environment.
  static std::expected<Folders, std::string> resolve(std::string_view identifier);

  // The folder a base-directory number names; fails for an unknown number or a folder this
  // system does not have (the resource folder, an unconfigured user folder): "unknown path".
  std::expected<std::filesystem::path, std::string> directory(int base) const;

  // The folder of a path-pattern variable: "$APPCACHE", "$APPCONFIG", "$APPDATA",
  // "$APPLOCALDATA", "$APPLOG", "$HOME", "$CACHE", "$CONFIG", "$DATA", "$LOCALDATA", "$TEMP",
  // "$DESKTOP", "$DOCUMENT", "$DOWNLOAD", ...; absent for an unknown name.
  std::optional<std::filesystem::path> variable(std::string_view name) const;
};

}  // namespace dossarim::services
