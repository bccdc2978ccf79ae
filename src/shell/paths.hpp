#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dossarim::shell {

// The application's own folders: the user's folder of each kind followed by the identifier.
//
//   cache       $XDG_CACHE_HOME/<id>   (default ~/.cache/<id>)
//   config      $XDG_CONFIG_HOME/<id>  (default ~/.config/<id>)
//   data        $XDG_DATA_HOME/<id>    (default ~/.local/share/<id>)
//   local_data  $XDG_DATA_HOME/<id>    (Linux has no separate roaming/local split)
//   log         $XDG_STATE_HOME/<id>   (default ~/.local/state/<id>; the XDG home of logs)
//
// An XDG variable that is unset, empty or relative is ignored, as the XDG base directory rules
// say. Nothing here creates a folder.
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

// The folders of `identifier` from the process environment. Fails when a folder's XDG
// variable is not usable and HOME is unset, empty or relative.
std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier);

// Same, reading the environment through `env` (tests pass their own table).
std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier,
                                                       const EnvLookup& env);

}  // namespace dossarim::shell
