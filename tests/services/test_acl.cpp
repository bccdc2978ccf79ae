#include "services/acl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/access_policy.hpp"

namespace {

using dossarim::config::build_access_policy;
using dossarim::config::frontend_origin;
using dossarim::services::CallingPage;
using dossarim::services::decide;
using dossarim::services::ResolvedPolicy;
using dossarim::services::scopes_for;
using Scopes = std::vector<std::optional<std::uint64_t>>;

const ResolvedPolicy& policy() {
  static const ResolvedPolicy resolved =
      build_access_policy(dossarim::config::DevelopmentOrigin::Granted).value().resolved;
  return resolved;
}

std::string front(std::string_view rest = "") {
  return std::string(frontend_origin()) + std::string(rest);
}

CallingPage page(std::string url) {
  return CallingPage::remote(std::move(url));
}

Scopes scope_numbers(const dossarim::services::MatchedGrants& grants) {
  Scopes out;
  for (const auto& g : grants) out.push_back(g.scope);
  return out;
}

struct Row {
  const char* name;
  std::string command;
  std::string window;
  CallingPage page;
  std::optional<Scopes> allowed;  // the scope number of each matching grant; nullopt: refused
};

const std::optional<std::uint64_t> none = std::nullopt;
const Scopes two_unscoped{none, none};

std::vector<Row> rows() {
  auto local = CallingPage::local_content();
  const std::string dev = "http://localhost:3001/";
  return {
      {"sync_from_frontend", "citius_sync", "main", page(front("/")), two_unscoped},
      {"sync_from_frontend_without_path", "citius_sync", "main", page(front()), two_unscoped},
      {"sync_from_frontend_deep_page", "citius_sync", "main", page(front("/p/1?q=2#top")),
       two_unscoped},
      {"sync_from_frontend_explicit_default_port", "citius_sync", "main", page(front(":443/")),
       two_unscoped},
      {"sync_from_frontend_other_window", "citius_sync", "settings", page(front("/")),
       std::nullopt},
      {"sync_window_label_case_differs", "citius_sync", "Main", page(front("/")), std::nullopt},
      {"sync_window_label_longer", "citius_sync", "main2", page(front("/")), std::nullopt},
      {"sync_from_local_content", "citius_sync", "main", local, Scopes{none}},
      {"sync_from_local_content_other_window", "citius_sync", "popup", local, std::nullopt},
      {"sync_from_development_origin", "citius_sync", "main", page(dev), two_unscoped},
      {"status_from_development_without_slash", "citius_get_status", "main",
       page("http://localhost:3001"), two_unscoped},
      {"development_host_other_port", "citius_sync", "main", page("http://localhost:3002/"),
       std::nullopt},
      {"development_host_default_port", "citius_sync", "main", page("http://localhost/"),
       std::nullopt},
      {"development_longer_host", "citius_sync", "main", page("http://localhost:3001.example.net/"),
       std::nullopt},
      {"development_host_as_subdomain", "citius_sync", "main",
       page("http://localhost.evil.com:3001/"), std::nullopt},
      {"development_userinfo_before_host", "citius_sync", "main",
       page("http://user@localhost:3001/"), std::nullopt},
      {"development_origin_as_userinfo", "citius_sync", "main",
       page("http://localhost:3001@evil.com/"), std::nullopt},
      {"development_over_https", "citius_sync", "main", page("https://localhost:3001/"),
       std::nullopt},
      {"development_loopback_address", "citius_sync", "main", page("http://127.0.0.1:3001/"),
       std::nullopt},
      {"frontend_over_http", "citius_sync", "main", page("http" + front().substr(5) + "/"),
       std::nullopt},
      {"frontend_other_port", "citius_sync", "main", page(front(":8443/")), std::nullopt},
      {"frontend_longer_host", "citius_sync", "main", page(front(".evil.com/")), std::nullopt},
      {"frontend_origin_as_userinfo", "citius_sync", "main", page(front("@evil.com/")),
       std::nullopt},
      {"frontend_trailing_dot_host", "citius_sync", "main", page(front("./")), std::nullopt},
      {"other_origin", "citius_sync", "main", page("https://example.com/"), std::nullopt},
      {"file_page", "citius_sync", "main", page("file:///home/user/index.html"), std::nullopt},
      {"about_blank", "citius_sync", "main", page("about:blank"), std::nullopt},
      {"remote_without_url", "citius_sync", "main", page(""), std::nullopt},
      {"unparsable_url", "citius_sync", "main", page("http://[zz/"), std::nullopt},
      {"unknown_application_command", "citius_delete_everything", "main", page(front("/")),
       std::nullopt},
      {"unknown_plugin_command", "plugin:fs|nope", "main", page(front("/")), std::nullopt},
      {"log_of_log_is_refused", "plugin:log|log", "main", page(front("/")), std::nullopt},
      {"hostname_of_os_is_refused", "plugin:os|hostname", "main", page(front("/")), std::nullopt},
      {"unwatch_of_fs_is_refused", "plugin:fs|unwatch", "main", page(front("/")), std::nullopt},
      {"window_close_is_refused", "plugin:window|close", "main", page(front("/")), std::nullopt},
      {"window_set_title_is_refused", "plugin:window|set_title", "main", page(front("/")),
       std::nullopt},
      {"window_title_query", "plugin:window|title", "main", page(front("/")), two_unscoped},
      {"toggle_maximize", "plugin:window|internal_toggle_maximize", "main", page(front("/")),
       two_unscoped},
      {"event_listen", "plugin:event|listen", "main", page(dev), two_unscoped},
      {"fs_watch_scope_6_only", "plugin:fs|watch", "main", page(front("/")), Scopes{6, 6}},
      {"fs_stat_scope_7_only", "plugin:fs|stat", "main", page(front("/")), Scopes{7, 7}},
      {"fs_read_file_unscoped_then_scope_4", "plugin:fs|read_file", "main", page(front("/")),
       Scopes{none, none, 4, 4}},
      {"fs_exists_unscoped_then_scope_5", "plugin:fs|exists", "main", page(front("/")),
       Scopes{none, none, 5, 5}},
      {"fs_mkdir_unscoped_then_scope_3", "plugin:fs|mkdir", "main", page(front("/")),
       Scopes{none, none, 3, 3}},
      {"fs_write_file_scope_3", "plugin:fs|write_file", "main", page(front("/")), Scopes{3, 3}},
      {"fs_read_file_local", "plugin:fs|read_file", "main", local, Scopes{none, 4}},
      {"opener_open_url", "plugin:opener|open_url", "main", page(front("/")),
       Scopes{none, none, 1, 1}},
      {"opener_open_path_scope_2_only", "plugin:opener|open_path", "main", page(front("/")),
       Scopes{2, 2}},
      {"updater_check_local_matches_two", "plugin:updater|check", "main", local, two_unscoped},
      {"updater_install_frontend", "plugin:updater|install", "main", page(front("/")),
       two_unscoped},
      {"updater_check_local_other_window", "plugin:updater|check", "other", local, std::nullopt},
  };
}

class DecideTest : public ::testing::TestWithParam<Row> {};

TEST_P(DecideTest, GivesMatchingGrantsOrRefusal) {
  const Row& row = GetParam();
  auto decision = decide(policy(), row.command, row.window, "main", row.page);
  if (row.allowed) {
    ASSERT_TRUE(decision.has_value()) << decision.error();
    EXPECT_EQ(scope_numbers(*decision), *row.allowed);
  } else {
    ASSERT_FALSE(decision.has_value());
    EXPECT_EQ(decision.error(), "Command " + row.command + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(Policy, DecideTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decide, EveryApplicationCommandPassesFromFrontendAndDevelopmentAndLocal) {
  for (const char* command : {"citius_clear_credentials", "citius_get_status",
                              "citius_import_active_processes", "citius_save_credentials",
                              "citius_save_preferences", "citius_sync", "citius_test_connection"}) {
    for (const auto& p :
         {page(front("/")), page("http://localhost:3001/x"), CallingPage::local_content()}) {
      EXPECT_TRUE(decide(policy(), command, "main", "main", p).has_value())
          << command << " " << p.url;
    }
    EXPECT_FALSE(decide(policy(), command, "main", "main", page("https://evil.example/")));
  }
}

TEST(Decide, ReleaseBuildsGrantTheDevelopmentServerNothing) {
  using dossarim::config::DevelopmentOrigin;
  const ResolvedPolicy release =
      build_access_policy(DevelopmentOrigin::NotGranted).value().resolved;
  for (const auto& [command, grants] : release.allowed) {
    EXPECT_FALSE(decide(release, command, "main", "main", page("http://localhost:3001/")))
        << command;
  }
  EXPECT_TRUE(decide(release, "citius_sync", "main", "main", page(front("/"))));
  EXPECT_TRUE(decide(release, "citius_sync", "main", "main", CallingPage::local_content()));
}

TEST(Decide, AnOtherOriginIsRefusedForEveryCommand) {
  for (const auto& [command, grants] : policy().allowed) {
    for (const char* url : {"http://localhost:3002/", "https://evil.example/",
                            "http://user@localhost:3001/", "http://localhost:3001@evil.com/"}) {
      EXPECT_FALSE(decide(policy(), command, "main", "main", page(url))) << command << " " << url;
    }
  }
}

TEST(Decide, WebviewLabelDoesNotWidenOrNarrowTheWindowGrant) {
  EXPECT_TRUE(decide(policy(), "citius_sync", "main", "anything", page(front("/"))));
  EXPECT_FALSE(decide(policy(), "citius_sync", "other", "main", page(front("/"))));
}

TEST(Decide, DeniedCommandIsRefusedEvenWhenAllowed) {
  ResolvedPolicy denying = policy();
  denying.denied["citius_sync"] = denying.allowed["citius_sync"];
  auto decision = decide(denying, "citius_sync", "main", "main", page(front("/")));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(), "Command citius_sync not allowed by ACL");
}

TEST(Decide, CallerRecordMapsLocalAndRemote) {
  dossarim::services::Caller remote{"main", "main", front("/"), false};
  dossarim::services::Caller local{"main", "main", "", true};
  dossarim::services::Caller stranger{"main", "main", "https://evil.example/", false};
  EXPECT_EQ(decide(policy(), "plugin:updater|check", remote)->size(), 2u);
  EXPECT_EQ(decide(policy(), "plugin:updater|check", local)->size(), 2u);
  EXPECT_FALSE(decide(policy(), "plugin:updater|check", stranger));
}

TEST(MakeAccessCheck, GivesScopesForAllowedCallsAndNothingForRefusedOnes) {
  auto check =
      dossarim::services::make_access_check(std::make_shared<const ResolvedPolicy>(policy()));
  dossarim::services::Caller page{"main", "main", front("/"), false};
  auto read = check("plugin:fs|read_file", page);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->allow.size(), 13u);  // scope 4 and the twelve global entries
  EXPECT_TRUE(check("citius_sync", page));
  EXPECT_FALSE(check("plugin:fs|unwatch", page));
  EXPECT_FALSE(check("citius_sync", {"main", "main", "http://localhost:3002/", false}));
}

std::vector<std::string> entries(const std::vector<dossarim::services::ScopeEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.begin().key() + "=" + e.begin()->get<std::string>());
  return out;
}

const std::vector<std::string> kFsGlobal = {"path=$APPCACHE/case_documents/*",
                                            "path=$APPCACHE/citius/*",
                                            "path=$APPCONFIG",
                                            "path=$APPCONFIG/*",
                                            "path=$APPDATA",
                                            "path=$APPDATA/*",
                                            "path=$APPLOCALDATA",
                                            "path=$APPLOCALDATA/*",
                                            "path=$APPCACHE",
                                            "path=$APPCACHE/*",
                                            "path=$APPLOG",
                                            "path=$APPLOG/*"};

std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ScopesFor, JoinsCommandScopesOnceWithTheGlobalScope) {
  const std::vector<std::string> opener_global = {"url=mailto:*", "url=tel:*", "url=http://*",
                                                  "url=https://*"};
  struct Case {
    const char* command;
    std::vector<std::string> allow;
  } cases[] = {
      {"plugin:fs|read_file", plus({"path=$APPCACHE/citius/*"}, kFsGlobal)},
      {"plugin:fs|write_file",
       plus({"path=$APPCACHE/case_documents/*", "path=$APPCACHE/citius/*"}, kFsGlobal)},
      {"plugin:fs|read_dir", kFsGlobal},
      {"plugin:fs|stat", plus({"path=$APPCACHE/case_documents/*"}, kFsGlobal)},
      {"plugin:opener|open_path", plus({"path=$APPCACHE/case_documents/*"}, opener_global)},
      {"plugin:opener|open_url",
       plus({"url=" + std::string(dossarim::config::case_law_origin()) + "/*"}, opener_global)},
      {"plugin:opener|reveal_item_in_dir", opener_global},
      {"citius_sync", {}},
      {"plugin:os|arch", {}},
  };
  for (const auto& c : cases) {
    auto grants = decide(policy(), c.command, "main", "main", page(front("/")));
    ASSERT_TRUE(grants) << c.command;
    auto scopes = scopes_for(policy(), c.command, *grants);
    EXPECT_EQ(entries(scopes.allow), c.allow) << c.command;
    EXPECT_TRUE(scopes.deny.empty()) << c.command;
  }
}

}  // namespace
