/*
 * Works out where the application's files go on a Linux desktop. Environment and home lookups
 * arrive as functions, so every step can run against a substitute environment. absolute_env_path
 * vets one variable, home_folder prefers HOME over the password database, and user_folder combines
 * the two for one XDG kind. resolve_app_paths runs user_folder for four kinds and appends the
 * identifier, and AppPaths then maps scope variables such as "$APPCACHE" to those folders.
 */
#include "services/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

namespace dossarim::services {

std::optional<std::filesystem::path> password_database_home() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes is used then; a buffer that is
  // still too small makes getpwuid_r fail, which counts as no home.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir).lexically_normal();
}

std::optional<std::filesystem::path> absolute_env_path(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // Empty and relative values both fail this test, since neither starts with "/".
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value).lexically_normal();
}

std::optional<std::filesystem::path> home_folder(const EnvLookup& env, const HomeLookup& database) {
  if (auto home = absolute_env_path(env, "HOME")) return home;
  // An empty HomeLookup function means there is no database fallback at all.
  return database ? database() : std::nullopt;
}

std::expected<std::filesystem::path, std::string> user_folder(const EnvLookup& env,
                                                              const HomeLookup& database,
                                                              const char* variable,
                                                              std::string_view fallback) {
  if (auto path = absolute_env_path(env, variable)) return *path;
  auto home = home_folder(env, database);
  if (!home) {
    return std::unexpected(std::string("cannot resolve ") + variable +
                           ": it is not an absolute path and the home folder is unknown");
  }
  // Normalised because the fallback holds several components: ".local/share" under "/home/u" gives
  // "/home/u/.local/share".
  return (*home / fallback).lexically_normal();
}

std::optional<std::filesystem::path> AppPaths::folder_for(std::string_view variable) const {
  // Each entry points at a member of this object, so the table is only valid during the call.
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
  // Only the first component is looked up, and it must match exactly: "$APPCACHE" and
  // "$APPCACHE/x" expand, while "$APPCACHEX/x" and "x/$APPCACHE" do not.
  const auto slash = pattern.find('/');
  const auto head = pattern.substr(0, slash);
  auto folder = folder_for(head);
  if (!folder) return std::nullopt;
  std::string result = folder->string();
  // The slash and everything after it are kept verbatim, so "$APPLOG/a/../b" keeps its dot
  // segments.
  if (slash != std::string_view::npos) result.append(pattern.substr(slash));
  return result;
}

std::expected<AppPaths, std::string> resolve_app_paths(std::string_view identifier,
                                                       const EnvLookup& env,
                                                       const HomeLookup& database) {
  // Refusing any "/" as well as "." and ".." keeps each folder exactly one level below its XDG
  // root.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::unexpected(std::string("invalid application identifier"));
  }
  auto cache = user_folder(env, database, "XDG_CACHE_HOME", ".cache");
  // The first kind that cannot be resolved stops the whole resolution, and its message names that
  // kind's variable.
  if (!cache) return std::unexpected(cache.error());
  auto config = user_folder(env, database, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = user_folder(env, database, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto state = user_folder(env, database, "XDG_STATE_HOME", ".local/state");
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
  // The password database is read through the default argument, password_database_home.
  return resolve_app_paths(identifier, [](const char* name) { return std::getenv(name); });
}

}  // namespace dossarim::services
