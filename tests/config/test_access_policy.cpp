/*
 * Checks the access policy built with development origins granted: which manifests it carries,
 * what the application manifest defines, and how the resolved grants, command scopes and global
 * scopes come out. Every test reads one policy that access_policy() builds on its first call and
 * then shares, so the results do not depend on which test runs first. The resolved grants are
 * checked in two ways. Their shape is checked as one window per grant and blocks of five contexts.
 * Their content is checked as command counts per group, the file-system command list and the scope
 * entries by number.
 */
#include "config/access_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace dossarim::config;
using namespace dossarim::services;

// A function-local static is initialised on the first call, and that initialisation is thread-safe
// since C++11. The same object is then returned by reference to every test.
const AccessPolicy& access_policy() {
  static const AccessPolicy built =
      build_access_policy(dossarim::config::DevelopmentOrigin::Granted).value();
  return built;
}

// Collects the keys in the map's own iteration order. For sorted maps this is why the expected
// lists in these tests are alphabetical. The auto parameter makes this a template that accepts any
// map whose elements bind as key/value pairs.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// The names are compared in byte order. "__app-acl__" comes first because '_' sorts before
// lowercase letters, and "core" precedes "core:app" because it is a prefix of it.
TEST(AccessPolicy, CarriesTheNineteenManifestsInNameOrder) {
  EXPECT_EQ(keys(access_policy().manifests),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray",
                                      "core:webview", "core:window", "fs", "log", "opener", "os",
                                      "process", "store", "updater", "upload"}));
  for (const auto& [name, manifest] : access_policy().manifests) {
    // Every manifest except the application one names a default permission, and none carries a
    // global scope schema.
    EXPECT_EQ(manifest.default_permission.has_value(), name != "__app-acl__") << name;
    EXPECT_FALSE(manifest.global_scope_schema) << name;
  }
}

TEST(AccessPolicy, ApplicationManifestHasSevenPairsAndTheAllowCitiusSet) {
  const Manifest& app = access_policy().manifests.at("__app-acl__");
  // There are seven commands, each with one allow and one deny permission, so 7 × 2 = 14.
  ASSERT_EQ(app.permissions.size(), 14u);
  const std::vector<std::string> commands = {
      "citius_save_credentials",       "citius_clear_credentials", "citius_get_status",
      "citius_save_preferences",       "citius_test_connection",   "citius_sync",
      "citius_import_active_processes"};
  std::vector<std::string> allow_ids;
  for (const auto& command : commands) {
    // Permission ids use the command in kebab case: citius_get_status gives
    // allow-citius-get-status and deny-citius-get-status.
    std::string kebab = command;
    std::ranges::replace(kebab, '_', '-');
    const Permission& allow = app.permissions.at("allow-" + kebab);
    const Permission& deny = app.permissions.at("deny-" + kebab);
    // The allow permission lists the command in its second field and the deny permission in its
    // third. Every other field stays empty.
    EXPECT_EQ(allow, (Permission{"allow-" + kebab, {command}, {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(deny, (Permission{"deny-" + kebab, {}, {command}, {}, {}, {}, {}, {}}));
    allow_ids.push_back("allow-" + kebab);
  }
  // The single set lists the seven allow ids in the order of `commands` above, which is not
  // sorted, so the comparison also checks that order.
  ASSERT_EQ(keys(app.permission_sets), std::vector<std::string>{"allow-citius"});
  EXPECT_EQ(app.permission_sets.at("allow-citius"), (PermissionSet{"allow-citius", "", allow_ids}));
}

TEST(AccessPolicy, CoreManifestOnlyNamesTheNineCoreDefaults) {
  const Manifest& core = access_policy().manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_TRUE(core.permission_sets.empty());
  // This is compared as a vector, so the order of the nine defaults matters, and that order is not
  // alphabetical.
  EXPECT_EQ(core.default_permission->permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// The log manifest defines allow-log, yet no resolved command starts with the "plugin:log|"
// prefix. The manifest is present but nothing is granted from it.
TEST(AccessPolicy, LogManifestIsCarriedButGrantsNothing) {
  const Manifest& log = access_policy().manifests.at("log");
  EXPECT_TRUE(log.permissions.contains("allow-log"));
  for (const auto& [command, grants] : access_policy().resolved.allowed) {
    EXPECT_FALSE(command.starts_with("plugin:log|")) << command;
  }
}

TEST(AccessPolicy, EveryGrantCoversWindowMainOnlyWithFiveContextsPerGroup) {
  const auto& allowed = access_policy().resolved.allowed;
  EXPECT_TRUE(access_policy().resolved.app_commands_covered);
  EXPECT_TRUE(access_policy().resolved.denied.empty());
  const std::string front(frontend_origin());
  const std::vector<std::string> remote = {front, front + "/*", "http://localhost:3001",
                                           "http://localhost:3001/*"};
  // Grants come in blocks of five: one local context and four remote ones. Updater commands carry
  // one extra local grant at the end, so for example 6 grants means one block plus that extra
  // grant, and 6 % 5 = 1.
  for (const auto& [command, grants] : allowed) {
    bool updater = command.starts_with("plugin:updater|");
    ASSERT_EQ(grants.size() % 5, updater ? 1u : 0u) << command;
    // The loop stops before the updater's trailing grant, which is checked on its own below.
    for (size_t i = 0; i + (updater ? 1 : 0) < grants.size(); ++i) {
      const Grant& g = grants[i];
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
      if (i % 5 == 0) {
        EXPECT_TRUE(std::holds_alternative<LocalContext>(g.context)) << command;
      } else {
        ASSERT_TRUE(std::holds_alternative<RemoteContext>(g.context)) << command;
        EXPECT_EQ(std::get<RemoteContext>(g.context).url.text(), remote[i % 5 - 1]) << command;
      }
      // All five grants of a block share the scope of the block's first grant, grants[i - i % 5].
      // For i = 7 that is grants[5].
      EXPECT_EQ(g.scope, grants[i - i % 5].scope) << command;
    }
    // The extra updater grant is local and has no scope, yet it is still limited to window main.
    if (updater) {
      const Grant& last = grants.back();
      EXPECT_TRUE(std::holds_alternative<LocalContext>(last.context));
      EXPECT_FALSE(last.scope);
      EXPECT_EQ(last.windows[0].text(), "main");
    }
  }
}

TEST(AccessPolicy, GrantsExactlyTheCommandsOfEachGroup) {
  std::map<std::string, size_t> per_group;
  for (const auto& [command, grants] : access_policy().resolved.allowed) {
    // Application commands contain no '|'. Plugin commands look like "plugin:NAME|command", and
    // substr(7, bar - 7) takes NAME after the seven characters of "plugin:".
    auto bar = command.find('|');
    per_group[bar == std::string::npos ? "application" : command.substr(7, bar - 7)]++;
  }
  // The counts are of commands, not grants. The application count of 7 matches the seven citius
  // commands defined in the application manifest.
  EXPECT_EQ(per_group, (std::map<std::string, size_t>{{"application", 7},
                                                      {"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"webview", 4},
                                                      {"window", 28},
                                                      {"fs", 18},
                                                      {"opener", 3},
                                                      {"os", 7},
                                                      {"process", 2},
                                                      {"store", 14},
                                                      {"updater", 4},
                                                      {"upload", 2}}));
}

TEST(AccessPolicy, FileSystemGrantsNameTheStatedCommands) {
  std::vector<std::string> fs;
  for (const auto& [command, grants] : access_policy().resolved.allowed) {
    // substr(10) drops the ten characters of "plugin:fs|". The names arrive in the map's iteration
    // order, hence alphabetically.
    if (command.starts_with("plugin:fs|")) fs.push_back(command.substr(10));
  }
  EXPECT_EQ(fs,
            (std::vector<std::string>{
                "copy_file", "create", "exists", "ftruncate", "mkdir", "read_dir", "read_file",
                "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove",
                "rename", "stat", "truncate", "watch", "write", "write_file", "write_text_file"}));
}

TEST(AccessPolicy, CommandScopesOneToSevenAndTwoGlobalScopes) {
  const auto& resolved = access_policy().resolved;
  EXPECT_EQ(resolved.command_scopes.size(), 7u);
  // Returns the allow list of command scope n and, on the way, checks that the scope has no deny
  // entries.
  auto allow = [&](std::uint64_t n) {
    std::vector<ScopeValue> out = resolved.command_scopes.at(n).allow;
    EXPECT_TRUE(resolved.command_scopes.at(n).deny.empty());
    return out;
  };
  const ScopeValue docs = {{"path", "$APPCACHE/case_documents/*"}};
  const ScopeValue citius = {{"path", "$APPCACHE/citius/*"}};
  const ScopeValue case_law = {{"url", std::string(case_law_origin()) + "/*"}};
  // Scope 1 allows only URLs under the case-law origin. Scope 3 allows both cache folders, scope 4
  // only the citius folder, and scopes 2, 5, 6 and 7 only the case-document folder.
  EXPECT_EQ(allow(1), std::vector<ScopeValue>{case_law});
  EXPECT_EQ(allow(2), std::vector<ScopeValue>{docs});
  EXPECT_EQ(allow(3), (std::vector<ScopeValue>{docs, citius}));
  EXPECT_EQ(allow(4), std::vector<ScopeValue>{citius});
  for (std::uint64_t n : {5, 6, 7}) EXPECT_EQ(allow(n), std::vector<ScopeValue>{docs});
  // Only fs and opener carry global scopes. The twelve fs entries are compared in full by the last
  // test.
  EXPECT_EQ(keys(resolved.global_scopes), (std::vector<std::string>{"fs", "opener"}));
  EXPECT_EQ(resolved.global_scopes.at("fs").allow.size(), 12u);
  // The opener entries are compared as a vector, so their order (mailto, tel, http, https) is part
  // of the check.
  EXPECT_EQ(resolved.global_scopes.at("opener").allow,
            (std::vector<ScopeValue>{{{"url", "mailto:*"}},
                                     {{"url", "tel:*"}},
                                     {{"url", "http://*"}},
                                     {{"url", "https://*"}}}));
}

}  // namespace

// This test sits outside the anonymous namespace but still calls access_policy(), since both are
// in this translation unit. It checks that fs_global_scope() equals the resolved fs entry.
TEST(AccessPolicy, TheFileSystemGlobalScopeIsTheOneThePolicyCarries) {
  const auto& scopes = access_policy().resolved.global_scopes;
  ASSERT_TRUE(scopes.contains("fs"));
  EXPECT_EQ(scopes.at("fs"), dossarim::config::fs_global_scope());
}
