/*
 * Drives the opener service along the same route as a real call: the built access policy decides
 * grants for the main window showing local content, a Request carries the resulting scopes, and
 * the service answers with one Outcome through a callback. The launcher handed to the service only
 * records what it is asked to open, so each test checks both the Outcome and that record. SetUp
 * builds a fake home whose cache holds a case_documents folder, a citius folder and a symlink
 * pointing out to the home folder.
 */
#include "shell/opener_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shell/acl.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::shell;

// Records what would have been opened; never starts a program.
class RecordingLauncher : public Launcher {
 public:
  // Each kind of request is recorded with its own prefix ("url ", "path ", "reveal "), so one
  // vector of strings covers all three.
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back("url " + url);
    return {};
  }
  std::expected<void, std::string> open_path(const fs::path& path) override {
    opened.push_back("path " + path.string());
    return {};
  }
  // One entry per path, in the order given.
  std::expected<void, std::string> reveal(const std::vector<fs::path>& paths) override {
    for (const auto& p : paths) opened.push_back("reveal " + p.string());
    return {};
  }
  std::vector<std::string> opened;
};

// Both branches carry their kind as well as the JSON text, so one EXPECT_EQ on two shown strings
// compares success against error too.
std::string shown(const Outcome& o) {
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}

class OpenerTest : public ::testing::Test {
 protected:
  // Only HOME and XDG_CACHE_HOME are defined, so every other folder resolves from the defaults
  // under HOME; .value() throws if resolution fails.
  void SetUp() override {
    home = tmp.path() / "home";
    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"XDG_CACHE_HOME", (home / ".cache").string()}};
    paths = AppPaths::resolve(
                [env](std::string_view n) -> std::optional<std::string> {
                  auto it = env.find(std::string(n));
                  return it == env.end() ? std::nullopt : std::optional(it->second);
                },
                "tech.tolvane.dossarim")
                .value();
    fs::create_directories(paths.app_cache / "case_documents");
    fs::create_directories(paths.app_cache / "citius");
    std::ofstream(paths.app_cache / "case_documents/peticao.pdf") << "x";
    std::ofstream(paths.app_cache / "citius/doc.pdf") << "x";
    std::ofstream(home / "notes.txt") << "x";
    // link.pdf lies inside case_documents by name but resolves to home/notes.txt, which the
    // open_path table expects to be refused.
    fs::create_symlink(home / "notes.txt", paths.app_cache / "case_documents/link.pdf");
    // Built last, once paths and launcher are ready.
    service = make_opener_service({paths, launcher});
  }

  Outcome call(const std::string& name, Json args) {
    // Static, so the policy is built once for every test in the process; .value() throws if
    // building it fails.
    static const auto policy = dossarim::config::build_access_policy().value().resolved;
    const std::string command = "plugin:opener|" + name;
    auto grants = decide(policy, command, "main", "main", CallingPage::local_content());
    // A refused decision comes back as an error Outcome without reaching the service.
    if (!grants) return std::unexpected(Json(grants.error()));
    Request request{command, std::move(args), Caller{"main", "main", "", true},
                    scopes_for(policy, command, *grants)};
    std::optional<Outcome> outcome;
    // call works only for a handler that responds before handle returns; otherwise outcome stays
    // empty and .value() throws std::bad_optional_access.
    service->handle(name, request, [&](Outcome o) { outcome = std::move(o); });
    return outcome.value();
  }

  testing_support::TempDir tmp;
  fs::path home;
  AppPaths paths;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::unique_ptr<Service> service;
};

TEST_F(OpenerTest, OpenUrlAdmitsTheGlobalSchemesAndTheCaseLawSite) {
  const std::string case_law = std::string(dossarim::config::case_law_origin()) + "/acordaos/123";
  struct Row {
    std::string url;
    bool opened;
  } rows[] = {
      {"https://www.dgsi.pt/jtrl.nsf", true},
      {"http://example.com:8080/x", true},
      {"mailto:tribunal@example.pt?subject=Processo", true},
      {"tel:+351213000000", true},
      {case_law, true},
      {"file:///etc/passwd", false},
      {"file://" + (paths.app_cache / "case_documents/peticao.pdf").string(), false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"x-scheme-handler:run", false},
      {"/etc/passwd", false},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("open_url", {{"url", row.url}});
    if (row.opened) {
      EXPECT_TRUE(outcome) << row.url << " " << shown(outcome);
      EXPECT_EQ(launcher->opened, std::vector<std::string>{"url " + row.url});
    } else {
      // A refusal must be exactly "Not allowed to open url " followed by the URL as given, and
      // must leave the launcher untouched.
      EXPECT_EQ(shown(outcome), shown(std::unexpected(Json("Not allowed to open url " + row.url))));
      EXPECT_TRUE(launcher->opened.empty()) << row.url;
    }
  }
  // A request carrying an extra "with" argument must fail, and nothing may be opened.
  EXPECT_FALSE(call("open_url", {{"url", "https://example.com/"}, {"with", "/bin/sh"}}));
  EXPECT_TRUE(launcher->opened.empty());
}

TEST_F(OpenerTest, OpenPathOnlyInsideCaseDocuments) {
  const std::string docs = (paths.app_cache / "case_documents").string();
  const std::string citius = (paths.app_cache / "citius/doc.pdf").string();
  struct Row {
    const char* name;
    std::string path;
    bool opened;
  } rows[] = {
      {"case_document", docs + "/peticao.pdf", true},
      {"doubled_separator", docs + "//peticao.pdf", true},
      {"citius_download_is_not_openable", citius, false},
      {"dot_dot_to_citius", docs + "/../citius/doc.pdf", false},
      {"symlink_out_of_scope", docs + "/link.pdf", false},
      {"home_file", (home / "notes.txt").string(), false},
      {"system_binary", "/usr/bin/env", false},
  };
  // The dot-dot and symlink rows are textually under case_documents; they are refused, so the
  // check goes by where the path leads.
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("open_path", {{"path", row.path}});
    if (row.opened) {
      EXPECT_TRUE(outcome) << row.name << " " << shown(outcome);
      // The doubled-separator row is also recorded as docs + "/peticao.pdf", so the launcher
      // receives the normalised path.
      EXPECT_EQ(launcher->opened, std::vector<std::string>{"path " + docs + "/peticao.pdf"})
          << row.name;
    } else {
      EXPECT_EQ(shown(outcome),
                shown(std::unexpected(Json("Not allowed to open path " + row.path))))
          << row.name;
      EXPECT_TRUE(launcher->opened.empty()) << row.name;
    }
  }
}

TEST_F(OpenerTest, RevealShowsExistingAbsolutePaths) {
  const std::string doc = (paths.app_cache / "case_documents/peticao.pdf").string();
  EXPECT_TRUE(call("reveal_item_in_dir", {{"paths", {doc}}}));
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"reveal " + doc});
  // A relative path fails, and so does a call using the singular "path" key with a missing file.
  // Only the first call reaches the launcher, giving a size of 1.
  EXPECT_FALSE(call("reveal_item_in_dir", {{"paths", {"relative/x"}}}));
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", doc + ".missing"}}));
  EXPECT_EQ(launcher->opened.size(), 1u);
}

}  // namespace
