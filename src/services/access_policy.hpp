#pragma once

// The types of an access policy: the permission manifests of each command group and the
// resolved policy that the access check (acl.hpp) reads for every request: which commands a
// window's web content may invoke, from which pages, and the scopes of the files and links the
// file-system and opener services may act on for it. Built once at start-up, then only read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/patterns.hpp"

namespace dossarim::services {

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
  UrlPattern url;
  bool operator==(const RemoteContext&) const = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct Grant {
  std::optional<std::uint64_t> scope;  // key into ResolvedPolicy::command_scopes
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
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

}  // namespace dossarim::services
