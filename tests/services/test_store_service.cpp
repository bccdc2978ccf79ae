#include "services/store_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;

std::string shown(const Outcome& o) {
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.data = tmp.path() / "data/tech.tolvane.dossarim";
    restart();
  }

  // A fresh service and resource table, as after a restart of the program.
  void restart() {
    resources = std::make_shared<ResourceTable>();
    service = make_store_service({paths, resources});
  }

  Outcome call(const std::string& name, Json args) {
    std::optional<Outcome> outcome;
    int replies = 0;
    service->handle(name, Request{"plugin:store|" + name, std::move(args), {}, {}}, [&](Outcome o) {
      outcome = std::move(o);
      ++replies;
    });
    EXPECT_EQ(replies, 1);
    return outcome.value();
  }

  std::string file_text(const std::string& name) {
    std::ifstream in(paths.data / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing_support::TempDir tmp;
  AppPaths paths;
  std::shared_ptr<ResourceTable> resources;
  std::unique_ptr<Service> service;
};

TEST_F(StoreTest, ValuesPersistAcrossARestart) {
  auto rid = call("load", {{"path", "settings.json"}}).value();
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}));
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "recent"}, {"value", {1, 2, 3}}}));
  EXPECT_TRUE(fs::exists(paths.data / "settings.json"));

  restart();
  EXPECT_EQ(shown(call("get_store", {{"path", "settings.json"}})), "ok null");
  rid = call("load", {{"path", "settings.json"}}).value();
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "theme"}})), R"(ok ["dark",true])");
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "absent"}})), "ok [null,false]");
  EXPECT_EQ(shown(call("keys", {{"rid", rid}})), R"(ok ["theme","recent"])");
  EXPECT_EQ(shown(call("values", {{"rid", rid}})), R"(ok ["dark",[1,2,3]])");
  EXPECT_EQ(shown(call("entries", {{"rid", rid}})), R"(ok [["theme","dark"],["recent",[1,2,3]]])");
  EXPECT_EQ(shown(call("length", {{"rid", rid}})), "ok 2");
  EXPECT_EQ(shown(call("has", {{"rid", rid}, {"key", "recent"}})), "ok true");
  EXPECT_EQ(shown(call("delete", {{"rid", rid}, {"key", "recent"}})), "ok true");
  EXPECT_EQ(shown(call("delete", {{"rid", rid}, {"key", "recent"}})), "ok false");
  EXPECT_EQ(shown(call("get_store", {{"path", "settings.json"}})), shown(rid));

  restart();
  rid = call("load", {{"path", "settings.json"}}).value();
  EXPECT_EQ(shown(call("keys", {{"rid", rid}})), R"(ok ["theme"])");
}

TEST_F(StoreTest, DefaultsResetClearAndExplicitSave) {
  Json options = {{"defaults", {{"lang", "pt"}}}, {"autoSave", false}};
  auto rid = call("load", {{"path", "prefs.json"}, {"options", options}}).value();
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "lang"}})), R"(ok ["pt",true])");
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "lang"}, {"value", "en"}}));
  EXPECT_FALSE(fs::exists(paths.data / "prefs.json"));  // no autoSave
  EXPECT_TRUE(call("save", {{"rid", rid}}));
  EXPECT_EQ(Json::parse(file_text("prefs.json")), Json({{"lang", "en"}}));
  EXPECT_TRUE(call("reset", {{"rid", rid}}));
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "lang"}})), R"(ok ["pt",true])");
  EXPECT_TRUE(call("reload", {{"rid", rid}}));
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "lang"}})), R"(ok ["en",true])");
  EXPECT_TRUE(call("clear", {{"rid", rid}}));
  EXPECT_EQ(shown(call("length", {{"rid", rid}})), "ok 0");
}

TEST_F(StoreTest, AStoreFileThatIsNotJsonIsReportedAndKept) {
  fs::create_directories(paths.data);
  std::ofstream(paths.data / "broken.json") << "{not json";
  EXPECT_FALSE(call("load", {{"path", "broken.json"}}));
  EXPECT_EQ(file_text("broken.json"), "{not json");
}

TEST_F(StoreTest, AStoreFileNestedTooDeeplyIsRefusedWhileRead) {
  // Anything that can write the data folder (the page, through the fs group) can plant one.
  fs::create_directories(paths.data);
  const auto nested = [](std::size_t levels) {
    return R"({"v":)" + std::string(levels, '[') + "1" + std::string(levels, ']') + "}";
  };
  std::ofstream(paths.data / "deep.json") << nested(100'000);
  std::ofstream(paths.data / "bound.json") << nested(127);
  EXPECT_EQ(shown(call("load", {{"path", "deep.json"}})),
            shown(std::unexpected(Json("store " + (paths.data / "deep.json").string() +
                                       " is nested deeper than 128 levels"))));
  EXPECT_EQ(file_text("deep.json"), nested(100'000));
  // As deep as a value the bridge takes: it loads, reads back and saves.
  auto rid = call("load", {{"path", "bound.json"}}).value();
  EXPECT_TRUE(call("get", {{"rid", rid}, {"key", "v"}}));
  EXPECT_TRUE(call("save", {{"rid", rid}}));
}

TEST_F(StoreTest, StorePathsStayInsideTheDataFolder) {
  fs::create_directories(paths.data);
  fs::create_symlink(tmp.path() / "outside.json", paths.data / "link.json");
  for (const char* path : {"../escape.json", "/etc/passwd", "sub/../../escape.json", ".", ""}) {
    EXPECT_EQ(shown(call("load", {{"path", path}})),
              shown(std::unexpected(Json("forbidden path: " + std::string(path)))))
        << path;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data/escape.json"));
  // A link that points nowhere yet is never followed.
  EXPECT_FALSE(call("load", {{"path", "link.json"}}));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside.json"));
  EXPECT_TRUE(call("load", {{"path", "sub/nested.json"}}));
  EXPECT_TRUE(call("load", {{"path", (paths.data / "abs.json").string()}}));
}

TEST_F(StoreTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
  const fs::path file = paths.data / "s.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  ASSERT_TRUE(write_file_atomically(file, "2"));
  EXPECT_EQ(file_text("s.json"), "2");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.data)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(write_file_atomically(paths.data / "s.json/inner", "x"));  // parent is a file
}

TEST_F(StoreTest, ClosedStoresAreGoneAndArgumentsAreChecked) {
  auto rid = call("load", {{"path", "a.json"}}).value();
  EXPECT_TRUE(resources->close(rid.get<std::uint32_t>()));
  EXPECT_FALSE(call("get", {{"rid", rid}, {"key", "x"}}));
  EXPECT_EQ(shown(call("get_store", {{"path", "a.json"}})), "ok null");
  auto again = call("load", {{"path", "a.json"}}).value();
  EXPECT_NE(again, rid);
  EXPECT_EQ(shown(call("set", {{"rid", again}, {"key", 1}, {"value", 2}})),
            shown(std::unexpected(Json("argument `key` must be a string"))));
  EXPECT_EQ(shown(call("set", {{"rid", again}, {"key", "k"}})),
            shown(std::unexpected(Json("missing required argument `value`"))));
}

TEST_F(StoreTest, AFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  const fs::path outside = tmp.path() / "outside";
  struct Row {
    const char* name;
    fs::path swapped;  // the folder replaced by a link to `outside` after the store was loaded
  } rows[] = {
      {"store_subfolder", paths.data / "sub"},
      {"data_folder_itself", paths.data},
  };
  for (const auto& row : rows) {
    fs::remove_all(tmp.path() / "data");
    fs::remove_all(outside);
    fs::create_directories(paths.data / "sub");
    fs::create_directories(outside / "sub");
    const std::string planted = R"({"secret":"outside"})";
    std::ofstream(outside / "prefs.json") << planted;
    std::ofstream(outside / "sub/prefs.json") << planted;
    restart();
    auto rid = call("load", {{"path", "sub/prefs.json"}}).value();

    fs::rename(row.swapped, row.swapped.string() + ".old");
    fs::create_symlink(row.swapped == paths.data ? outside : outside, row.swapped);

    EXPECT_FALSE(call("set", {{"rid", rid}, {"key", "k"}, {"value", 1}})) << row.name;
    EXPECT_FALSE(call("save", {{"rid", rid}})) << row.name;
    EXPECT_FALSE(call("reload", {{"rid", rid}})) << row.name;
    EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "secret"}})), "ok [null,false]") << row.name;
    // Nothing was written or left outside.
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      if (e.is_regular_file()) {
        ++entries;
        std::ifstream in(e.path());
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), planted) << row.name << " " << e.path();
      }
    }
    EXPECT_EQ(entries, 2u) << row.name;
    fs::remove(row.swapped);
  }
}

}  // namespace
