/*
 * Builds the application's access policy, made of two parts. The first is a map of permission
 * manifests: one for the app's own commands, one core manifest holding only a list of default
 * sets, and one per plugin. The second is a resolved policy that lists the grants for each command
 * name. The kUnscoped and kScoped tables feed both parts: the plugin manifests' default sets and
 * the PolicyBuilder grants are built from them, so editing a row changes both.
 * PolicyBuilder::prepare must succeed before grants are added, and finish moves the policy out, so
 * each builder is used once.
 */
#include "config/access_policy.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace dossarim::config {
namespace {

using services::AccessPolicy;
using services::ExecutionContext;
using services::Grant;
using services::LocalContext;
using services::Manifest;
using services::Permission;
using services::PermissionSet;
using services::RemoteContext;
using services::ResolvedPolicy;
using services::Scope;
using services::ScopeValue;
using services::UrlPattern;
using services::WildcardPattern;
using Names = std::initializer_list<std::string_view>;

// Both origins come from build settings. check_origin tests them in prepare, so a malformed
// setting makes build_access_policy return an error instead of a policy.
constexpr std::string_view kFrontendOrigin = DOSSARIM_FRONTEND_ORIGIN_SETTING;
constexpr std::string_view kCaseLawOrigin = DOSSARIM_CASE_LAW_ORIGIN_SETTING;

// The application's seven commands, in the order of the "allow-citius" set.
const Names kAppCommands = {
    "citius_save_credentials",        "citius_clear_credentials", "citius_get_status",
    "citius_save_preferences",        "citius_test_connection",   "citius_sync",
    "citius_import_active_processes",
};

// What each group grants without a scope.
struct GroupGrants {
  // The plugin group. It becomes the middle of "plugin:group|command" and is matched against
  // KnownCommands::group.
  std::string_view group;
  Names commands;
};

// Each command here gets grants with no scope: one for local content and one per remote page
// pattern.
const GroupGrants kUnscoped[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", kShellVersionCommand}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"process", {"exit", "restart"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"upload", {"download", "upload"}},
};

// Scoped grants; each row comes after the unscoped group of the same command.
struct ScopedGrants {
  std::string_view group;
  // A key into the command_scopes table that finish fills, numbered 1 to 7.
  std::uint64_t scope;
  Names commands;
};

// Some commands here are also granted unscoped (opener open_url, fs mkdir, read_file and exists).
// Their allowed list holds the unscoped grants first, then the scoped ones, because
// build_access_policy walks kUnscoped before kScoped.
const ScopedGrants kScoped[] = {
    {"opener", 1, {"open_url"}},
    {"opener", 2, {"open_path"}},
    {"fs",
     3,
     {"copy_file", "create", "ftruncate", "mkdir", "remove", "rename", "truncate", "write",
      "write_file", "write_text_file"}},
    {"fs", 4, {"read_file"}},
    {"fs", 5, {"exists"}},
    {"fs", 6, {"watch"}},
    {"fs", 7, {"stat"}},
};

// The same four names as the updater row of kUnscoped. Each command therefore also receives one
// extra local-only grant.
const Names kUpdaterCommands = {"check", "download", "download_and_install", "install"};

// Commands each plugin knows beyond what is granted; carried in its manifest, never granted.
struct KnownCommands {
  // The key of this plugin's manifest in the map from manifests(), such as "core:app".
  std::string_view manifest;
  std::string_view group;
  // These commands get allow and deny permissions in the manifest but are left out of its default
  // set.
  Names refused;
};

const KnownCommands kManifests[] = {
    {"core:app", "app", {"app_hide", "app_show", "default_window_icon", "set_app_theme"}},
    {"core:event", "event", {}},
    {"core:image", "image", {}},
    {"core:menu", "menu", {}},
    {"core:path", "path", {}},
    {"core:resources", "resources", {}},
    {"core:tray", "tray", {}},
    {"core:webview",
     "webview",
     {"create_webview", "create_webview_window", "set_webview_focus", "set_webview_position",
      "set_webview_size", "webview_close"}},
    {"core:window",
     "window",
     {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "set_focus",
      "set_fullscreen", "set_position", "set_size", "set_title", "show", "start_dragging",
      "toggle_maximize", "unmaximize", "unminimize"}},
    {"fs", "fs", {"fstat", "lstat", "open", "read", "seek", "size", "unwatch"}},
    {"log", "log", {"log"}},
    {"opener", "opener", {}},
    {"os", "os", {"hostname"}},
    {"process", "process", {}},
    {"store", "store", {}},
    {"updater", "updater", {}},
    {"upload", "upload", {}},
};

// The nine default sets listed by the core manifest, in this order.
const Names kCoreDefaults = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::vector<std::string> strings(Names names) {
  return {names.begin(), names.end()};
}

// Turns underscores into hyphens: "read_text_file" becomes "read-text-file".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

ScopeValue path_entry(std::string_view pattern) {
  return {{"path", pattern}};
}
ScopeValue url_entry(std::string_view pattern) {
  return {{"url", pattern}};
}

// Twelve path patterns, shared by the fs manifest's scope-app permission and by fs_global_scope,
// so both always match.
std::vector<ScopeValue> fs_global_entries() {
  std::vector<ScopeValue> entries;
  for (auto p : {"$APPCACHE/case_documents/*", "$APPCACHE/citius/*", "$APPCONFIG", "$APPCONFIG/*",
                 "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
                 "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}) {
    entries.push_back(path_entry(p));
  }
  return entries;
}

std::vector<ScopeValue> opener_global_entries() {
  return {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")};
}

// The identifier is kebab-cased, but the command keeps its underscores. Any prefix other than
// "allow" fills commands_denied: ("deny", "citius_sync") gives "deny-citius-sync" denying
// "citius_sync".
Permission command_permission(std::string_view prefix, std::string_view command) {
  Permission permission;
  permission.identifier = std::string(prefix) + "-" + kebab(command);
  (prefix == "allow" ? permission.commands_allowed : permission.commands_denied)
      .emplace_back(command);
  return permission;
}

// Produces 14 permissions, an allow and a deny for each of the seven app commands. Only the allow
// identifiers enter "allow-citius", in kAppCommands order.
Manifest app_manifest() {
  Manifest manifest;
  PermissionSet set{"allow-citius", "", {}};
  for (auto command : kAppCommands) {
    for (auto prefix : {"allow", "deny"}) {
      auto permission = command_permission(prefix, command);
      if (permission.identifier.starts_with("allow"))
        set.permissions.push_back(permission.identifier);
      manifest.permissions.emplace(permission.identifier, permission);
    }
  }
  manifest.permission_sets.emplace(set.identifier, set);
  return manifest;
}

// Collects the commands a group is granted across both tables, sorted and without repeats. For
// "fs", 7 unscoped and 14 scoped names less three repeats (mkdir, read_file, exists) leave 18.
std::vector<std::string_view> granted_commands(std::string_view group) {
  std::vector<std::string_view> out;
  for (const auto& row : kUnscoped)
    if (row.group == group) out.insert(out.end(), row.commands.begin(), row.commands.end());
  for (const auto& row : kScoped)
    if (row.group == group) out.insert(out.end(), row.commands.begin(), row.commands.end());
  // unique only removes adjacent duplicates, so the sort must come first.
  std::ranges::sort(out);
  auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

// Every granted or refused command gets an allow and a deny permission, but only granted commands
// join the default set. std::map::emplace keeps the first entry if an identifier repeats.
Manifest plugin_manifest(const KnownCommands& known) {
  Manifest manifest;
  PermissionSet defaults{"default", "", {}};
  auto granted = granted_commands(known.group);
  std::vector<std::string_view> all = granted;
  all.insert(all.end(), known.refused.begin(), known.refused.end());
  for (auto command : all) {
    for (auto prefix : {"allow", "deny"}) {
      auto permission = command_permission(prefix, command);
      manifest.permissions.emplace(permission.identifier, permission);
    }
  }
  for (auto command : granted) defaults.permissions.push_back("allow-" + kebab(command));
  // fs and opener also get "scope-app", a permission without commands that carries the group's
  // global allow list, and it joins the default set.
  if (known.group == "fs" || known.group == "opener") {
    // The group's global scope: a permission without commands.
    Permission scope;
    scope.identifier = "scope-app";
    scope.scope_allow = known.group == "fs" ? fs_global_entries() : opener_global_entries();
    manifest.permissions.emplace(scope.identifier, scope);
    defaults.permissions.push_back(scope.identifier);
  }
  if (known.group == "log") defaults.permissions.clear();
  manifest.default_permission = defaults;
  return manifest;
}

// The app manifest is stored under "__app-acl__". The core manifest has only a default set and no
// permissions.
std::map<std::string, Manifest> manifests() {
  std::map<std::string, Manifest> out;
  out.emplace("__app-acl__", app_manifest());
  Manifest core;
  core.default_permission = PermissionSet{"default", "", strings(kCoreDefaults)};
  out.emplace("core", core);
  for (const auto& known : kManifests)
    out.emplace(std::string(known.manifest), plugin_manifest(known));
  return out;
}

// ("fs", "read_file") gives "plugin:fs|read_file". The app's own commands are added under their
// bare names instead.
std::string command_name(std::string_view group, std::string_view command) {
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

// An https origin with nothing after the host (and port).
std::expected<void, std::string> check_origin(std::string_view name, std::string_view origin) {
  // Accepts only https with an authority, no userinfo, a non-empty host and an empty path. The
  // "?#" test is made on the raw text, so a query or fragment is refused however parse_url splits
  // it.
  auto parsed = services::parse_url(origin);
  bool bare = parsed && parsed->scheme == "https" && parsed->has_authority &&
              !parsed->has_userinfo && !parsed->host.empty() && parsed->path.empty() &&
              origin.find_first_of("?#") == std::string_view::npos;
  if (!bare) {
    return std::unexpected(std::string(name) + " \"" + std::string(origin) +
                           "\" is not an https origin");
  }
  return {};
}

class PolicyBuilder {
 public:
  // Holds one pattern for the main window, the remote page patterns, and the policy being filled.
  explicit PolicyBuilder(DevelopmentOrigin development) : development_(development) {}

  // Must succeed before add_group, which relies on window_ and remote_. Any failure returns early,
  // and build_access_policy passes the error on.
  std::expected<void, std::string> prepare() {
    if (auto ok = check_origin("front-end origin", kFrontendOrigin); !ok) return ok;
    if (auto ok = check_origin("case-law origin", kCaseLawOrigin); !ok) return ok;
    auto window = WildcardPattern::parse(kMainWindow);
    if (!window) return std::unexpected(window.error());
    window_ = *window;
    std::string front(kFrontendOrigin), dev(kDevelopmentOrigin);
    std::vector<std::string> pages = {front, front + "/*"};
    // The development server speaks plain http on a port any local program may take, so
    // only development builds (which load it) grant it anything.
    if (development_ == DevelopmentOrigin::Granted) {
      pages.push_back(dev);
      pages.push_back(dev + "/*");
    }
    for (const std::string& text : pages) {
      auto pattern = UrlPattern::parse(text);
      if (!pattern) return std::unexpected(pattern.error());
      remote_.push_back(*pattern);
    }
    return {};
  }

  // Appends the group of grants (local and each remote page) to `command`.
  void add_group(const std::string& command, std::optional<std::uint64_t> scope) {
    // operator[] creates the list on first use. Each call appends one local grant plus one per
    // remote pattern: 3 grants without the development origin, 5 with it.
    auto& list = policy_.allowed[command];
    list.push_back(grant(scope, LocalContext{}));
    for (const auto& pattern : remote_) list.push_back(grant(scope, RemoteContext{pattern}));
  }

  // A single unscoped grant for local content, with no remote pattern.
  void add_local_only(const std::string& command) {
    policy_.allowed[command].push_back(grant(std::nullopt, LocalContext{}));
  }

  // Moves policy_ out, so the builder must not be used afterwards.
  ResolvedPolicy finish() {
    policy_.app_commands_covered = true;
    // Each key matches a scope number in kScoped. Scope 1 (open_url) allows only the case-law
    // origin. Scope 3 (fs writes) covers both cache folders, and the others cover one folder each.
    policy_.command_scopes = {
        {1, {{url_entry(std::string(kCaseLawOrigin) + "/*")}, {}}},
        {2, {{path_entry("$APPCACHE/case_documents/*")}, {}}},
        {3, {{path_entry("$APPCACHE/case_documents/*"), path_entry("$APPCACHE/citius/*")}, {}}},
        {4, {{path_entry("$APPCACHE/citius/*")}, {}}},
        {5, {{path_entry("$APPCACHE/case_documents/*")}, {}}},
        {6, {{path_entry("$APPCACHE/case_documents/*")}, {}}},
        {7, {{path_entry("$APPCACHE/case_documents/*")}, {}}},
    };
    // The fs global scope reuses fs_global_entries, so it agrees with the fs manifest's scope-app
    // permission.
    policy_.global_scopes = {
        {"fs", fs_global_scope()},
        {"opener", {opener_global_entries(), {}}},
    };
    return std::move(policy_);
  }

 private:
  Grant grant(std::optional<std::uint64_t> scope, ExecutionContext context) const {
    // Every grant lists window_ as its only window. The fourth field is empty.
    return Grant{scope, {window_}, {}, std::move(context)};
  }

  WildcardPattern window_;
  std::vector<UrlPattern> remote_;
  DevelopmentOrigin development_;
  ResolvedPolicy policy_;
};

}  // namespace

std::string_view frontend_origin() {
  return kFrontendOrigin;
}
std::string_view case_law_origin() {
  return kCaseLawOrigin;
}

// Puts the twelve fs path patterns in the first list and leaves the second list empty.
Scope fs_global_scope() {
  return Scope{fs_global_entries(), {}};
}

// Chosen at compile time from DOSSARIM_DEV_BUILD, so a release build never grants the development
// origin.
DevelopmentOrigin development_origin_for_this_build() {
#if DOSSARIM_DEV_BUILD
  return DevelopmentOrigin::Granted;
#else
  return DevelopmentOrigin::NotGranted;
#endif
}

std::expected<AccessPolicy, std::string> build_access_policy() {
  return build_access_policy(development_origin_for_this_build());
}

// Grants are added in this order: app commands under bare names, then kUnscoped, then kScoped,
// then the updater's local-only grants. This order fixes each command's grant order, where
// unscoped grants come before scoped ones. The manifests are built separately and paired with the
// finished policy.
std::expected<AccessPolicy, std::string> build_access_policy(DevelopmentOrigin development) {
  PolicyBuilder builder(development);
  if (auto ok = builder.prepare(); !ok) return std::unexpected(ok.error());
  for (auto command : kAppCommands) builder.add_group(std::string(command), std::nullopt);
  for (const auto& row : kUnscoped) {
    for (auto command : row.commands)
      builder.add_group(command_name(row.group, command), std::nullopt);
  }
  for (const auto& row : kScoped) {
    for (auto command : row.commands)
      builder.add_group(command_name(row.group, command), row.scope);
  }
  // The second capability: local content only, for the updater.
  for (auto command : kUpdaterCommands) builder.add_local_only(command_name("updater", command));
  return AccessPolicy{manifests(), builder.finish()};
}

}  // namespace dossarim::config
