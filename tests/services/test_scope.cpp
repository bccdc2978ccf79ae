#include "services/scope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "config/access_policy.hpp"
#include "services/acl.hpp"
#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::home_folders;

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    folders = home_folders(root / "home");
    fs::create_directories(paths.cache / "citius");
    fs::create_directories(paths.cache / "case_documents");
    fs::create_directories(paths.data);
    fs::create_directories(root / "home/.ssh");
    touch(paths.cache / "citius/doc.pdf");
    touch(root / "home/.ssh/id_ed25519");
    fs::create_symlink(root / "home/.ssh/id_ed25519", paths.cache / "citius/key.pdf");
    fs::create_symlink(root / "home/.ssh", paths.cache / "case_documents/ssh");
    fs::create_symlink(paths.cache / "citius/doc.pdf", root / "home/into-scope.pdf");
  }

  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  CallScopes scopes_of(const std::string& command) {
    static const auto policy = dossarim::config::build_access_policy().value().resolved;
    auto grants = decide(policy, command, "main", "main", CallingPage::local_content()).value();
    return scopes_for(policy, command, grants);
  }

  bool allowed(const std::string& command, const std::string& path, const fs::path& base = {}) {
    auto resolved = resolve_for_access(path, base);
    return resolved && PathScope(scopes_of(command), folders).allows(*resolved);
  }

  testing_support::TempDir tmp;
  fs::path root;
  Folders folders;
  const AppPaths& paths = folders.app;
};

TEST_F(ScopeTest, PathsAreNormalisedAndResolvedBeforeMatching) {
  const std::string cache = paths.cache.string();
  const std::string data = paths.data.string();
  const std::string home = (root / "home").string();
  struct Row {
    const char* name;
    std::string command;
    std::string path;
    bool allowed;
  } rows[] = {
      {"citius_document", "plugin:fs|read_file", cache + "/citius/doc.pdf", true},
      {"doubled_separators", "plugin:fs|read_file", cache + "//citius///doc.pdf", true},
      {"dot_segments_inside", "plugin:fs|read_file", cache + "/citius/./x/../doc.pdf", true},
      {"trailing_separator", "plugin:fs|read_dir", cache + "/citius/", true},
      {"dotfile_inside_scope", "plugin:fs|read_file", cache + "/citius/.hidden", true},
      {"dot_dot_out_of_scope", "plugin:fs|read_file", cache + "/citius/../../../.ssh/id_ed25519",
       false},
      {"dot_dot_to_home_dotfile", "plugin:fs|write_file", cache + "/../../.bashrc", false},
      {"symlink_in_scope_to_secret", "plugin:fs|read_file", cache + "/citius/key.pdf", false},
      {"symlinked_folder_to_secret", "plugin:fs|read_dir", cache + "/case_documents/ssh", false},
      {"file_below_symlinked_folder", "plugin:fs|read_file",
       cache + "/case_documents/ssh/id_ed25519", false},
      {"symlink_outside_into_scope", "plugin:fs|read_file", home + "/into-scope.pdf", true},
      {"not_yet_existing_file", "plugin:fs|write_file", cache + "/case_documents/new.pdf", true},
      {"not_yet_existing_folders", "plugin:fs|mkdir", cache + "/case_documents/a/b/c", true},
      {"data_folder_file", "plugin:fs|write_file", data + "/settings.json", true},
      {"data_folder_itself", "plugin:fs|read_dir", data, true},
      {"data_folder_look_alike", "plugin:fs|write_file", data + "-evil/settings.json", false},
      {"cache_parent", "plugin:fs|read_dir", (root / "home/.cache").string(), false},
      {"home_dotfile", "plugin:fs|read_file", home + "/.bashrc", false},
      {"system_file", "plugin:fs|read_file", "/etc/passwd", false},
      {"root", "plugin:fs|read_dir", "/", false},
      {"empty_path", "plugin:fs|read_file", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(allowed(row.command, row.path), row.allowed) << row.name << ": " << row.path;
  }
}

TEST_F(ScopeTest, RelativePathsAreTakenAgainstTheBaseFolder) {
  EXPECT_TRUE(allowed("plugin:fs|read_file", "doc.pdf", paths.cache / "citius"));
  EXPECT_TRUE(allowed("plugin:fs|read_file", "citius/doc.pdf", paths.cache));
  EXPECT_FALSE(allowed("plugin:fs|read_file", "../../.ssh/id_ed25519", paths.cache / "citius"));
}

TEST_F(ScopeTest, ResolveForAccessGivesTheCanonicalTarget) {
  auto resolved = resolve_for_access((root / "home/into-scope.pdf").string());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(paths.cache / "citius/doc.pdf"));
  EXPECT_FALSE(resolve_for_access(std::string("/tmp/a\0b", 8)));
}

TEST_F(ScopeTest, DenyEntriesWinAndUnknownVariablesAdmitNothing) {
  CallScopes scopes;
  scopes.allow = {{{"path", "$APPCACHE/*"}}, {{"path", "$NOSUCH/*"}}};
  scopes.deny = {{{"path", "$APPCACHE/citius/*"}}};
  PathScope scope(scopes, folders);
  EXPECT_TRUE(scope.allows(paths.cache / "case_documents/a.pdf"));
  EXPECT_FALSE(scope.allows(paths.cache / "citius/doc.pdf"));
  EXPECT_FALSE(scope.allows("/NOSUCH/x"));

  scopes.deny = {{{"path", "$NOSUCH/*"}}};
  EXPECT_FALSE(PathScope(scopes, folders).allows(paths.cache / "case_documents/a.pdf"));
}

TEST(UrlScope, OpenerUrlsByParsedComponents) {
  const auto policy = dossarim::config::build_access_policy().value().resolved;
  auto scopes_of = [&](const std::string& command) {
    auto grants = decide(policy, command, "main", "main", CallingPage::local_content()).value();
    return scopes_for(policy, command, grants);
  };
  const CallScopes open_url = scopes_of("plugin:opener|open_url");
  const CallScopes open_path = scopes_of("plugin:opener|open_path");
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+351210000000", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"ftp://example.com/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(url_in_scope(open_url, row.url), row.allowed) << row.url;
  }
  EXPECT_TRUE(
      url_in_scope(open_url, std::string(dossarim::config::case_law_origin()) + "/acordao/1"));
  // open_path carries the opener's global URL entries too, but no path pattern admits a URL.
  EXPECT_TRUE(url_in_scope(open_path, "https://example.com/"));
}

}  // namespace
