#include "services/path_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace dossarim::services;

std::string shown(const Outcome& o) {
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}

class PathServiceTest : public ::testing::Test {
 protected:
  PathServiceTest() {
    folders = Folders::resolve("tech.tolvane.dossarim", [](const char* name) -> const char* {
                std::string_view n = name;
                if (n == "HOME") return "/home/ana";
                if (n == "XDG_RUNTIME_DIR") return "/run/user/1000";
                return nullptr;
              }).value();
    service = make_path_service(folders);
  }
  Outcome call(const std::string& name, Json args) {
    std::optional<Outcome> outcome;
    service->handle(name, Request{"plugin:path|" + name, std::move(args), {}, {}},
                    [&](Outcome o) { outcome = std::move(o); });
    return outcome.value();
  }
  Folders folders;
  std::unique_ptr<Service> service;
};

TEST_F(PathServiceTest, ResolveDirectoryGivesTheApplicationAndUserFolders) {
  struct Row {
    BaseDirectory dir;
    const char* expected;
  } rows[] = {
      {BaseDirectory::AppCache, R"(ok "/home/ana/.cache/tech.tolvane.dossarim")"},
      {BaseDirectory::AppConfig, R"(ok "/home/ana/.config/tech.tolvane.dossarim")"},
      {BaseDirectory::AppData, R"(ok "/home/ana/.local/share/tech.tolvane.dossarim")"},
      {BaseDirectory::AppLocalData, R"(ok "/home/ana/.local/share/tech.tolvane.dossarim")"},
      {BaseDirectory::AppLog, R"(ok "/home/ana/.local/state/tech.tolvane.dossarim")"},
      {BaseDirectory::Home, R"(ok "/home/ana")"},
      {BaseDirectory::Desktop, R"(ok "/home/ana/Desktop")"},
      {BaseDirectory::Runtime, R"(ok "/run/user/1000")"},
      {BaseDirectory::Resource, R"(error "unknown path")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(call("resolve_directory", {{"directory", static_cast<int>(row.dir)}})),
              row.expected);
  }
  EXPECT_EQ(shown(call("resolve_directory", {{"directory", 16}, {"path", "citius//a.pdf"}})),
            R"(ok "/home/ana/.cache/tech.tolvane.dossarim/citius/a.pdf")");
  EXPECT_FALSE(call("resolve_directory", {{"directory", 999}}));
  EXPECT_FALSE(call("resolve_directory", {{"directory", -1}}));
}

TEST_F(PathServiceTest, TextOperations) {
  struct Row {
    const char* command;
    Json args;
    const char* expected;
  } rows[] = {
      {"normalize", {{"path", "/a//b/./c/../d/"}}, R"(ok "/a/b/d")"},
      {"normalize", {{"path", ""}}, R"(ok ".")"},
      {"join", {{"paths", {"/a", "b", "../c"}}}, R"(ok "/a/c")"},
      {"join", {{"paths", {"a", "/abs"}}}, R"(ok "/abs")"},
      {"basename", {{"path", "/x/peticao.pdf"}}, R"(ok "peticao.pdf")"},
      {"basename", {{"path", "/x/peticao.pdf"}, {"ext", ".pdf"}}, R"(ok "peticao")"},
      {"basename", {{"path", "/"}}, R"(error "no file name: /")"},
      {"dirname", {{"path", "/x/y/z.pdf"}}, R"(ok "/x/y")"},
      {"dirname", {{"path", "/"}}, R"(error "no parent folder: /")"},
      {"extname", {{"path", "a.tar.gz"}}, R"(ok "gz")"},
      {"extname", {{"path", "README"}}, R"(error "no extension: README")"},
      {"extname", {{"path", ".bashrc"}}, R"(error "no extension: .bashrc")"},
      {"is_absolute", {{"path", "/a"}}, "ok true"},
      {"is_absolute", {{"path", "a"}}, "ok false"},
      {"normalize", Json::object(), R"(error "missing required argument `path`")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(call(row.command, row.args)), row.expected) << row.command << " " << row.args;
  }
  auto resolved = call("resolve", {{"paths", {"a", "..", "b"}}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (std::filesystem::current_path() / "b").string());
}

}  // namespace
