#pragma once

// What several of the services' tests need: an environment read from a table, the folders of
// a throwaway home, and whole files read and written.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "services/folders.hpp"

namespace services_test {

inline dossarim::services::EnvLookup env_table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

// The application's folders for a home at `home`, with every XDG folder in its usual place
// below it.
inline dossarim::services::Folders home_folders(const std::filesystem::path& home) {
  return dossarim::services::Folders::resolve(
             "tech.tolvane.dossarim",
             env_table({{"HOME", home.string()},
                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"XDG_DATA_HOME", (home / ".local/share").string()},
                        {"XDG_STATE_HOME", (home / ".local/state").string()}}))
      .value();
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_whole(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace services_test
