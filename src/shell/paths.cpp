/*
 * Resolves the user's home, the XDG base folders, the XDG user folders and the per-application
 * folders into one AppPaths value, then answers lookups by base-directory number or by variable
 * name. resolve reads everything once, through an EnvLookup and the user-dirs.dirs file under the
 * config folder. directory and variable only read the stored fields, and variable goes through
 * directory, so the two agree on which folders exist.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace dossarim::shell {
namespace {

namespace fs = std::filesystem;

// Only a non-empty absolute value counts; an unset, empty or relative one gives nullopt, so the
// caller's default applies. The result is normalized, so "/srv//cache/../c" becomes "/srv/c".
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value).lexically_normal();
}

std::optional<fs::path> password_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// Reads user-dirs.dirs lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads". A folder equal to
// the home folder means "not configured" and is left out.
std::map<std::string, fs::path> read_user_dirs(const fs::path& file, const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("XDG_")) continue;
    size_t eq = line.find("_DIR=\"");
    // The line must end in the closing quote and have at least one character past the opening
    // quote, so a lone opening quote cannot pass as the closing one. For
    // XDG_DOWNLOAD_DIR="$HOME/Downloads", eq is 12, the key is "DOWNLOAD" and the value is the 15
    // characters between the quotes.
    if (eq == std::string::npos || line.size() < eq + 7 || line.back() != '"') continue;
    std::string key = line.substr(4, eq - 4);
    std::string value = line.substr(eq + 6, line.size() - eq - 7);
    fs::path dir;
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      // "$HOME/x" keeps its tail and "$HOMEx" is skipped. A bare "$HOME" becomes the home folder
      // and is dropped below.
      if (!rest.empty() && rest.front() != '/') continue;
      dir = home.string() + rest;
    } else if (value.starts_with('/')) {
      dir = value;
    } else {
      continue;
    }
    dir = dir.lexically_normal();
    // lexically_normal keeps a trailing slash, so "$HOME/" gives home plus "/" and needs its own
    // comparison.
    if (dir == home || dir.string() == home.string() + "/") continue;
    dirs[key] = dir;
  }
  return dirs;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not be null-terminated. getenv runs at each
    // lookup, not when the lambda is made.
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

std::expected<AppPaths, std::string> AppPaths::resolve(const EnvLookup& env,
                                                       std::string_view identifier) {
  AppPaths p;
  auto home = absolute_env(env, "HOME");
  // When HOME is unset or relative, the password database entry is used instead; when neither
  // gives an absolute folder, the whole resolve fails.
  if (!home) home = password_home();
  if (!home) return std::unexpected("the home folder is unknown");
  p.home = *home;
  p.cache = absolute_env(env, "XDG_CACHE_HOME").value_or(p.home / ".cache");
  p.config = absolute_env(env, "XDG_CONFIG_HOME").value_or(p.home / ".config");
  p.data = absolute_env(env, "XDG_DATA_HOME").value_or(p.home / ".local/share");
  p.state = absolute_env(env, "XDG_STATE_HOME").value_or(p.home / ".local/state");
  p.temp = absolute_env(env, "TMPDIR").value_or("/tmp");
  // Has no default: it stays empty when XDG_RUNTIME_DIR is unset, empty or relative.
  p.runtime = absolute_env(env, "XDG_RUNTIME_DIR");
  p.executable = p.home / ".local/bin";
  p.user_dirs = read_user_dirs(p.config / "user-dirs.dirs", p.home);
  // Desktop is the only user folder with a default; the others stay absent unless user-dirs.dirs
  // names them.
  if (!p.user_dirs.contains("DESKTOP")) p.user_dirs["DESKTOP"] = p.home / "Desktop";

  const std::string id(identifier);
  p.app_cache = p.cache / id;
  p.app_config = p.config / id;
  p.app_data = p.data / id;
  p.app_local_data = p.data / id;
  p.app_log = p.state / id / "logs";
  return p;
}

std::expected<std::filesystem::path, std::string> AppPaths::directory(int base) const {
  auto user = [&](const char* key) -> std::expected<fs::path, std::string> {
    auto it = user_dirs.find(key);
    if (it == user_dirs.end()) return std::unexpected("unknown path");
    return it->second;
  };
  // Numbers outside 1 to 23 match no case and reach the final return, so 0 gives "unknown base
  // directory 0". User folders use the user-dirs.dirs keys, so Audio reads "MUSIC".
  switch (static_cast<BaseDirectory>(base)) {
    case BaseDirectory::Audio:
      return user("MUSIC");
    case BaseDirectory::Cache:
      return cache;
    case BaseDirectory::Config:
      return config;
    case BaseDirectory::Data:
      return data;
    case BaseDirectory::LocalData:
      return data;
    case BaseDirectory::Document:
      return user("DOCUMENTS");
    case BaseDirectory::Download:
      return user("DOWNLOAD");
    case BaseDirectory::Picture:
      return user("PICTURES");
    case BaseDirectory::Public:
      return user("PUBLICSHARE");
    case BaseDirectory::Video:
      return user("VIDEOS");
    case BaseDirectory::Resource:
      return std::unexpected("unknown path");
    case BaseDirectory::Temp:
      return temp;
    case BaseDirectory::AppConfig:
      return app_config;
    case BaseDirectory::AppData:
      return app_data;
    case BaseDirectory::AppLocalData:
      return app_local_data;
    case BaseDirectory::AppCache:
      return app_cache;
    case BaseDirectory::AppLog:
      return app_log;
    case BaseDirectory::Desktop:
      return user("DESKTOP");
    case BaseDirectory::Executable:
      return executable;
    case BaseDirectory::Font:
      return data / "fonts";
    case BaseDirectory::Home:
      return home;
    case BaseDirectory::Runtime:
      if (runtime) return *runtime;
      return std::unexpected("unknown path");
    case BaseDirectory::Template:
      return user("TEMPLATES");
  }
  return std::unexpected("unknown base directory " + std::to_string(base));
}

std::optional<std::filesystem::path> AppPaths::variable(std::string_view name) const {
  static const std::map<std::string_view, BaseDirectory> names = {
      {"APPCACHE", BaseDirectory::AppCache}, {"APPCONFIG", BaseDirectory::AppConfig},
      {"APPDATA", BaseDirectory::AppData},   {"APPLOCALDATA", BaseDirectory::AppLocalData},
      {"APPLOG", BaseDirectory::AppLog},     {"AUDIO", BaseDirectory::Audio},
      {"CACHE", BaseDirectory::Cache},       {"CONFIG", BaseDirectory::Config},
      {"DATA", BaseDirectory::Data},         {"LOCALDATA", BaseDirectory::LocalData},
      {"DESKTOP", BaseDirectory::Desktop},   {"DOCUMENT", BaseDirectory::Document},
      {"DOWNLOAD", BaseDirectory::Download}, {"EXE", BaseDirectory::Executable},
      {"FONT", BaseDirectory::Font},         {"HOME", BaseDirectory::Home},
      {"PICTURE", BaseDirectory::Picture},   {"PUBLIC", BaseDirectory::Public},
      {"RUNTIME", BaseDirectory::Runtime},   {"TEMPLATE", BaseDirectory::Template},
      {"VIDEO", BaseDirectory::Video},       {"TEMP", BaseDirectory::Temp},
  };
  auto it = names.find(name);
  // Unknown names and folders that directory() cannot give, such as "RUNTIME" without a runtime
  // folder, both yield nullopt.
  if (it == names.end()) return std::nullopt;
  auto dir = directory(static_cast<int>(it->second));
  return dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
}

}  // namespace dossarim::shell
