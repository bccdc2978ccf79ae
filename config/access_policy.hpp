#pragma once

// The access policy of the window "main": which commands its web content may invoke, from which
// pages, and on which files and links the file-system and opener services may act for it.
// Built once from constants at start-up and only read afterwards.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/patterns.hpp"

namespace dossarim::config {

// A scope value: boolean, number, text, list or map. Every scope entry of this program is an
// object with one text member, "path" (a path pattern) or "url" (a URL pattern).
using ScopeValue = nlohmann::json;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;  // command names without the group prefix
  std::vector<std::string> commands_denied;
  std::optional<std::string> description;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;

  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Members: a bare identifier names an entry of the same manifest, "core:path:default" one of
  // another manifest.
  std::vector<std::string> permissions;

  bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;

  bool operator==(const Manifest&) const = default;
};

// Content that the shell serves itself.
struct LocalContext {
  bool operator==(const LocalContext&) const = default;
};
// A page whose URL matches the pattern.
struct RemoteContext {
  shell::UrlPattern url;
  bool operator==(const RemoteContext&) const = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct Grant {
  std::optional<std::uint64_t> scope;  // key into ResolvedPolicy::command_scopes
  std::vector<shell::WildcardPattern> windows;
  std::vector<shell::WildcardPattern> webviews;
  ExecutionContext context;

  bool operator==(const Grant&) const = default;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;

  bool operator==(const Scope&) const = default;
};

struct ResolvedPolicy {
  bool app_commands_covered = true;  // the application's own commands are checked too
  std::map<std::string, std::vector<Grant>> allowed;  // command name -> grants in list order
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // group name ("fs") -> scope
};

struct AccessPolicy {
  std::map<std::string, Manifest> manifests;  // manifest name -> manifest
  ResolvedPolicy resolved;
};

// The window that every grant covers.
inline constexpr std::string_view kMainWindow = "main";
// The development origin that every grant group also admits.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:3001";
// The command that answers the window shell's own version (group "app").
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The front-end origin (build setting), e.g. "https://app.dossarim.pt".
std::string_view frontend_origin();
// The public case-law site's origin (build setting), which `open_url` may open.
std::string_view case_law_origin();
// The file system's global scope: what every file command and every transferred file may
// touch (the same scope the resolved policy carries under "fs").
Scope fs_global_scope();

// Builds the manifests and the resolved policy from the built-in constants. Fails only when a
// window or URL pattern does not parse (a build-setting origin that is not an https origin),
// with the parser's description.
std::expected<AccessPolicy, std::string> build_access_policy();

// Whether the plain-http development server's pages get the grants of the front end.
enum class DevelopmentOrigin { Granted, NotGranted };
// Development builds grant it (they load it); release builds do not.
DevelopmentOrigin development_origin_for_this_build();
// build_access_policy() with the development origin's grants chosen explicitly.
std::expected<AccessPolicy, std::string> build_access_policy(DevelopmentOrigin development);

}  // namespace dossarim::config
