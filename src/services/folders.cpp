/*
 * Builds the user's and the application's folders from environment lookups and the password
 * database, and answers the page's base-directory numbers and path-pattern variables from them.
 * Folders::resolve fills every field once. directory maps a number either to a field or to a
 * user-dirs entry. variable asks the application paths first, then maps its name to a number and
 * goes through directory, so both answer from the same resolved values.
 */
#include "services/folders.hpp"

#include <cstdlib>
#include <fstream>

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;

// Reads lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::map<std::string, fs::path> read_user_dirs(const fs::path& file, const fs::path& home) {
  // One entry per key; a key given twice keeps its later line because of the assignment below. A
  // file that cannot be opened yields no lines and an empty map.
  std::map<std::string, fs::path> dirs;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("XDG_")) continue;
    // The line must end in a quote that is not the opening one; an empty value passes here but is
    // skipped below, as it starts with neither "$HOME" nor "/".
    size_t eq = line.find("_DIR=\"");
    if (eq == std::string::npos || line.size() < eq + 7 || line.back() != '"') continue;
    // Tracing XDG_DOWNLOAD_DIR="$HOME/Downloads": "_DIR=\"" is found at 12, so the key is the 8
    // characters after "XDG_", "DOWNLOAD"; the value starts at 18 and runs 15 characters, stopping
    // before the closing quote, giving "$HOME/Downloads".
    std::string key = line.substr(4, eq - 4);
    std::string value = line.substr(eq + 6, line.size() - eq - 7);
    fs::path dir;
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      // "$HOME" must be a whole first component: "$HOMEDIR/x" is skipped. "$HOME" alone gives the
      // home folder and is dropped below.
      if (!rest.empty() && rest.front() != '/') continue;
      dir = home.string() + rest;
    } else if (value.starts_with('/')) {
      dir = value;
    } else {
      continue;
    }
    // Trailing slashes are trimmed, keeping a lone "/", so with home "/home/u" a value of "$HOME/"
    // becomes "/home/u" again and is left out. Relative values were already skipped above.
    std::string text = dir.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (fs::path(text) == home) continue;
    dirs[key] = text;
  }
  return dirs;
}

}  // namespace

std::expected<Folders, std::string> Folders::resolve(std::string_view identifier,
                                                     const EnvLookup& env,
                                                     const HomeLookup& database) {
  auto app = resolve_app_paths(identifier, env, database);
  if (!app) return std::unexpected(app.error());
  Folders f;
  f.app = *app;
  auto home = home_folder(env, database);
  if (!home) return std::unexpected("the home folder is unknown");
  f.home = *home;
  // The home folder is known, so each of these resolves.
  f.cache = user_folder(env, database, "XDG_CACHE_HOME", ".cache").value_or(f.home / ".cache");
  f.config = user_folder(env, database, "XDG_CONFIG_HOME", ".config").value_or(f.home / ".config");
  f.data =
      user_folder(env, database, "XDG_DATA_HOME", ".local/share").value_or(f.home / ".local/share");
  // TMPDIR is used only when absolute_env_path accepts it, else /tmp. An absent runtime makes
  // directory fail for Runtime.
  f.temp = absolute_env_path(env, "TMPDIR").value_or("/tmp");
  f.runtime = absolute_env_path(env, "XDG_RUNTIME_DIR");
  f.executable = f.home / ".local/bin";
  // user-dirs.dirs is read from the config folder just resolved, so an XDG_CONFIG_HOME override
  // moves where it is looked for. DESKTOP falls back even when it was left out for naming the home
  // folder.
  f.user_dirs = read_user_dirs(f.config / "user-dirs.dirs", f.home);
  if (!f.user_dirs.contains("DESKTOP")) f.user_dirs["DESKTOP"] = f.home / "Desktop";
  return f;
}

std::expected<Folders, std::string> Folders::resolve(std::string_view identifier) {
  return resolve(identifier, [](const char* name) { return std::getenv(name); });
}

std::expected<std::filesystem::path, std::string> Folders::directory(int base) const {
  // A user folder the file did not name fails with "unknown path"; only DESKTOP always has an
  // entry.
  auto user = [&](const char* key) -> std::expected<fs::path, std::string> {
    auto it = user_dirs.find(key);
    if (it == user_dirs.end()) return std::unexpected("unknown path");
    return it->second;
  };
  // The number is cast without a range check; one outside the enumerators matches no case and
  // reaches the final return. Data and LocalData both give `data`, and Font is derived from it.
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
      return app.config;
    case BaseDirectory::AppData:
      return app.data;
    case BaseDirectory::AppLocalData:
      return app.local_data;
    case BaseDirectory::AppCache:
      return app.cache;
    case BaseDirectory::AppLog:
      return app.log;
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
  return std::unexpected("unknown path");
}

std::optional<std::filesystem::path> Folders::variable(std::string_view name) const {
  // Application variables are looked up first, so they win over the table below for any name both
  // know.
  if (auto folder = app.folder_for(name)) return folder;
  static const std::map<std::string_view, BaseDirectory> names = {
      {"$AUDIO", BaseDirectory::Audio},         {"$CACHE", BaseDirectory::Cache},
      {"$CONFIG", BaseDirectory::Config},       {"$DATA", BaseDirectory::Data},
      {"$LOCALDATA", BaseDirectory::LocalData}, {"$DESKTOP", BaseDirectory::Desktop},
      {"$DOCUMENT", BaseDirectory::Document},   {"$DOWNLOAD", BaseDirectory::Download},
      {"$EXE", BaseDirectory::Executable},      {"$FONT", BaseDirectory::Font},
      {"$HOME", BaseDirectory::Home},           {"$PICTURE", BaseDirectory::Picture},
      {"$PUBLIC", BaseDirectory::Public},       {"$RUNTIME", BaseDirectory::Runtime},
      {"$TEMPLATE", BaseDirectory::Template},   {"$VIDEO", BaseDirectory::Video},
      {"$TEMP", BaseDirectory::Temp},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  auto dir = directory(static_cast<int>(it->second));
  // A known name whose folder is missing, such as Runtime when unset, also gives no value.
  return dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
}

}  // namespace dossarim::services
