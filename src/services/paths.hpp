#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dossarim::services {

// The application's own folders: the user's folder of each kind followed by the identifier.
//
//   cache       $XDG_CACHE_HOME/<id>   (default ~/.cache/<id>)
//   config      $XDG_CONFIG_HOME/<id>  (default ~/.config/<id>)
//   data        $XDG_DATA_HOME/<id>    (default ~/.local/share/<id>)
//   local_data  $XDG_DATA_HOME/<id>    (Linux has no separate roaming/local split)
//   log         $XDG_STATE_HOME/<id>   (default ~/.local/state/<id>; the XDG home of logs)
//
// An XDG variable that is unset, empty or relative is ignored, as the XDG base directory rules
// say; the home folder is HOME, or the password database's entry when HOME is unset, empty or
// relative. Nothing here creates a folder.
struct AppPaths {
  std::filesystem::path cache;
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path local_data;
  std::filesystem::path log;

  // The folder that a scope variable names: "$APPCACHE", "$APPCONFIG", "$APPDATA",
  // "$APPLOCALDATA" or "$APPLOG"; nullopt for any other text.
  std::optional<std::filesystem::path> folder_for(std::string_view variable) const;

  // A path pattern whose first component is one of the variables above, with the variable
  // replaced by its folder ("$APPCACHE/citius/*" -> "/home/u/.cache/<id>/citius/*");
  // nullopt when the pattern does not start with a known variable.
  std::optional<std::string> expand(std::string_view pattern) const;
};

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Gives the home folder that the password database names for the user; nullopt when none.
using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

// The running user's home folder in the password database, when it is absolute.
std::optional<std::filesystem::path> password_database_home();

// The value of environment variable `name` as a normalised path, when it is absolute.
std::optional<std::filesystem::path> absolute_env_path(const EnvLookup& env, const char* name);

// The user's home folder: HOME when it is absolute, else the password database's entry.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env, const HomeLookup& database);

// The user's folder of one kind: the XDG variable `variable` when it is absolute, else
// `fallback` below the home folder. Fails when neither gives an absolute folder.
std::expected<std::filesystem::path, std::string> user_folder(const EnvLookup& env,
                                                              const HomeLookup& database,
                                                              const char* variable,
                                                              std::string_view fallback);

// The folders of `identifier` from the process environment. Fails only when a folder's XDG
// variable is not usable and no home folder is known (HOME and the password database).
std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier);

// Same, reading the environment through `env` and the password database through `database`
// (tests pass their own).
std::expected<AppPaths, std::string> resolve_app_paths(
    std::string_view identifier, const EnvLookup& env,
    const HomeLookup& database = password_database_home);

}  // namespace dossarim::services
