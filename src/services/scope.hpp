#pragma once

// Scope reading: does a path or URL that a call names fall inside the scopes it carries?

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/folders.hpp"
#include "services/service.hpp"

namespace dossarim::services {

// The path a file operation acts on: `path` (a relative one taken against `base`, or against
// the working folder when `base` is empty) made absolute, normalised, and with its symbolic
// links resolved as far as it exists; a part that does not exist yet is appended as written.
// Fails on an empty path, one holding a NUL byte, or a symbolic-link loop.
std::expected<std::filesystem::path, std::string> resolve_for_access(
    std::string_view path, const std::filesystem::path& base = {});

// The "path" entries of a call's scopes, their leading variable ("$APPCACHE", ...) replaced
// by the folder it names. A "*" matches any run of characters, separators and leading dots
// included, so "$APPDATA/*" admits everything below the data folder; the variable's folder
// itself is compared literally. Entries with an unknown variable or a relative pattern admit
// nothing (as deny entries they refuse everything).
class PathScope {
 public:
  PathScope(const CallScopes& scopes, const Folders& folders);
  // True when an allow entry matches `resolved` (from resolve_for_access) and no deny entry does.
  bool allows(const std::filesystem::path& resolved) const;

 private:
  struct Entry {
    std::string prefix;  // a folder, compared literally
    std::string glob;    // the rest of the pattern
    bool matches(std::string_view path) const;
  };
  std::vector<Entry> allow_;
  std::vector<Entry> deny_;
  bool deny_all_ = false;
};

// True when a "url" allow entry of `scopes` matches `url` and no "url" deny entry does; URL
// entries are URL patterns (see UrlPattern). An entry that does not parse admits nothing.
bool url_in_scope(const CallScopes& scopes, std::string_view url);

}  // namespace dossarim::services
