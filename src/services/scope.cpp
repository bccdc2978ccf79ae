/*
 * Checks the paths and URLs a call names against that call's scope entries. resolve_for_access
 * turns a path into absolute, link-resolved text. PathScope compiles each "path" entry once into a
 * literal folder prefix plus a glob, then tests a resolved path with deny entries before allow
 * entries. url_in_scope parses the URL and each "url" entry on every call. Entries are compared as
 * text, so paths must pass through resolve_for_access before allows.
 */
#include "services/scope.hpp"

#include <system_error>

#include "services/patterns.hpp"

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;

// The canonical form of a folder as far as it exists.
fs::path canonical_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  // If resolving the folder fails, its lexically normalised form is used instead, so the entry
  // still compiles.
  return ec ? dir.lexically_normal() : canonical;
}

std::string without_trailing_separator(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> text_member(const ScopeEntry& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<fs::path, std::string> resolve_for_access(std::string_view path,
                                                        const fs::path& base) {
  if (path.empty()) return std::unexpected("empty path");
  if (path.find('\0') != std::string_view::npos) return std::unexpected("path holds a NUL byte");
  fs::path absolute(path);
  std::error_code ec;
  if (absolute.is_relative()) {
    fs::path root = base.empty() ? fs::current_path(ec) : base;
    if (ec) return std::unexpected("working folder unknown: " + ec.message());
    absolute = root / absolute;
  }
  // The trailing separator is dropped before and after resolving, so "/tmp/x/" and "/tmp/x" yield
  // the same text for prefix comparison.
  fs::path normal(without_trailing_separator(absolute.lexically_normal().string()));
  fs::path resolved = fs::weakly_canonical(normal, ec);
  if (ec) return std::unexpected(ec.message());
  return fs::path(without_trailing_separator(resolved.string()));
}

PathScope::PathScope(const CallScopes& scopes, const Folders& folders) {
  auto compile = [&](const ScopeEntry& raw) -> std::optional<Entry> {
    auto pattern = text_member(raw, "path");
    if (!pattern) return std::nullopt;
    std::string_view text = *pattern;
    if (text.starts_with('$')) {
      size_t end = text.find('/');
      auto folder = folders.variable(text.substr(0, end));
      if (!folder) return std::nullopt;
      std::string rest(end == std::string_view::npos ? "" : text.substr(end));
      return Entry{canonical_folder(*folder).string(), without_trailing_separator(rest)};
    }
    if (!text.starts_with('/')) return std::nullopt;
    return Entry{"", fs::path(text).lexically_normal().string()};
  };
  for (const auto& raw : scopes.allow) {
    if (auto entry = compile(raw)) allow_.push_back(*entry);
  }
  for (const auto& raw : scopes.deny) {
    // Entries with no text "path" (such as "url" entries) are skipped, but a path entry that fails
    // to compile sets deny_all_ instead of being dropped.
    if (!text_member(raw, "path")) continue;
    if (auto entry = compile(raw)) {
      deny_.push_back(*entry);
    } else {
      deny_all_ = true;
    }
  }
}

bool PathScope::Entry::matches(std::string_view path) const {
  if (!path.starts_with(prefix)) return false;
  return glob_match(glob, path.substr(prefix.size()));
}

bool PathScope::allows(const fs::path& resolved) const {
  const std::string path = resolved.string();
  if (deny_all_) return false;
  for (const auto& entry : deny_) {
    if (entry.matches(path)) return false;
  }
  for (const auto& entry : allow_) {
    if (entry.matches(path)) return true;
  }
  return false;
}

bool url_in_scope(const CallScopes& scopes, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // For deny lists an unparsable entry counts as a match and refuses every URL; for allow lists it
  // is skipped.
  auto any_match = [&](const std::vector<ScopeEntry>& entries, bool unparsable_matches) {
    for (const auto& raw : entries) {
      auto text = text_member(raw, "url");
      if (!text) continue;
      auto pattern = UrlPattern::parse(*text);
      if (!pattern) {
        if (unparsable_matches) return true;
        continue;
      }
      if (pattern->matches(*parsed)) return true;
    }
    return false;
  };
  // A URL that does not parse is outside every scope.
  return !any_match(scopes.deny, true) && any_match(scopes.allow, false);
}

}  // namespace dossarim::services
