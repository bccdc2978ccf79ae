#include "shell/paths.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace dossarim::shell {
namespace {

std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The user's folder of one kind: the XDG variable when usable, otherwise HOME + fallback.
std::expected<std::filesystem::path, std::string> user_folder(const EnvLookup& env,
                                                              const char* variable,
                                                              std::string_view fallback) {
  if (auto path = absolute_value(env, variable)) return path->lexically_normal();
  auto home = absolute_value(env, "HOME");
  if (!home) {
    return std::unexpected(std::string("cannot resolve ") + variable +
                           ": neither it nor HOME is an absolute path");
  }
  return (*home / fallback).lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> AppPaths::folder_for(std::string_view variable) const {
  const std::array<std::pair<std::string_view, const std::filesystem::path*>, 5> table{{
      {"$APPCACHE", &cache},
      {"$APPCONFIG", &config},
      {"$APPDATA", &data},
      {"$APPLOCALDATA", &local_data},
      {"$APPLOG", &log},
  }};
  for (const auto& [name, folder] : table) {
    if (name == variable) return *folder;
  }
  return std::nullopt;
}

std::optional<std::string> AppPaths::expand(std::string_view pattern) const {
  const auto slash = pattern.find('/');
  const auto head = pattern.substr(0, slash);
  auto folder = folder_for(head);
  if (!folder) return std::nullopt;
  std::string result = folder->string();
  if (slash != std::string_view::npos) result.append(pattern.substr(slash));
  return result;
}

std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier,
                                                       const EnvLookup& env) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::unexpected(std::string("invalid application identifier"));
  }
  auto cache = user_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  auto config = user_folder(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = user_folder(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto state = user_folder(env, "XDG_STATE_HOME", ".local/state");
  if (!state) return std::unexpected(state.error());

  AppPaths paths;
  paths.cache = *cache / identifier;
  paths.config = *config / identifier;
  paths.data = *data / identifier;
  paths.local_data = *data / identifier;
  paths.log = *state / identifier;
  return paths;
}

std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier) {
  return resolve_app_paths(identifier, [](const char* name) { return std::getenv(name); });
}

}  // namespace dossarim::shell
