#pragma once

// The user's folders and the application's folders, resolved from the XDG environment.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dossarim::shell {

// Looks up one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// The folders a page may name by number ("baseDir" options, `resolve_directory`).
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

struct AppPaths {
  std::filesystem::path home;
  std::filesystem::path cache;                   // $XDG_CACHE_HOME or ~/.cache
  std::filesystem::path config;                  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data;                    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path state;                   // $XDG_STATE_HOME or ~/.local/state
  std::filesystem::path temp;                    // $TMPDIR or /tmp
  std::optional<std::filesystem::path> runtime;  // $XDG_RUNTIME_DIR
  std::filesystem::path executable;              // ~/.local/bin
  // XDG user folders from user-dirs.dirs, keyed "DESKTOP", "DOCUMENTS", "DOWNLOAD", "MUSIC",
  // "PICTURES", "PUBLICSHARE", "TEMPLATES", "VIDEOS".
  std::map<std::string, std::filesystem::path> user_dirs;

  std::filesystem::path app_cache;       // cache / identifier
  std::filesystem::path app_config;      // config / identifier
  std::filesystem::path app_data;        // data / identifier
  std::filesystem::path app_local_data;  // data / identifier (the same folder on Linux)
  std::filesystem::path app_log;         // state / identifier / "logs"

  // Resolves every folder for the application `identifier`. XDG variables that are unset,
  // empty or relative fall back to their defaults. Fails when no absolute home folder is known.
  static std::expected<AppPaths, std::string> resolve(const EnvLookup& env,
                                                      std::string_view identifier);

  // The folder a base-directory number names; fails for an unknown number or a folder this
  // system does not have (the resource folder, a user folder that is not configured).
  std::expected<std::filesystem::path, std::string> directory(int base) const;

  // The folder of a path-pattern variable name without "$": "APPCACHE", "APPCONFIG",
  // "APPDATA", "APPLOCALDATA", "APPLOG", "HOME", "CACHE", "CONFIG", "DATA", "LOCALDATA",
  // "TEMP", "DESKTOP", "DOCUMENT", "DOWNLOAD", ...; absent for an unknown name.
  std::optional<std::filesystem::path> variable(std::string_view name) const;
};

}  // namespace dossarim::shell
