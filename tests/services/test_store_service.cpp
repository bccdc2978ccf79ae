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
  void restart(std::size_t max_bytes = kMaxStoreBytes, JsonLimits limits = {}) {
    resources = std::make_shared<ResourceTable>();
    service = make_store_service({paths, resources, max_bytes, limits});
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

TEST_F(StoreTest, AStoreHoldsNoMoreThanItsBoundsAndARefusedValueChangesNothing) {
  // Small bounds, so each row is quick to reach; the shell's are those of a page message.
  const std::size_t max_bytes = 200;
  const JsonLimits limits{.depth = 8, .members = 3, .nodes = 60};
  const std::string file = (paths.data / "bounded.json").string();
  // The store before each row: {"keep": 1, "old": "value"}, 4 + (4 + 1) + (4 + 4) = 17 nodes.
  const std::string before = "{\n  \"keep\": 1,\n  \"old\": \"value\"\n}";
  const std::string line = ",\n  \"new\": \"\"";  // what a new member "new": "" adds
  struct Row {
    const char* name;
    const char* key;
    Json value;
    std::string refusal;  // empty: taken
  };
  // A list of `lists` empty lists and `numbers` zeros: 4 + 4 * lists + numbers nodes.
  const auto list = [](int lists, int numbers) {
    Json value = Json::array();
    for (int i = 0; i < lists; ++i) value.push_back(Json::array());
    for (int i = 0; i < numbers; ++i) value.push_back(0);
    return value;
  };
  const Row rows[] = {
      {"text at the bound", "new", std::string(max_bytes - before.size() - line.size(), 'x'), ""},
      {"text one byte over", "new", std::string(max_bytes - before.size() - line.size() + 1, 'x'),
       "cannot set new: store " + file + " would be larger than 200 bytes"},
      // 4 + 5 for the store and "keep", 4 for the member "old", 47 for its value.
      {"nodes at the bound", "old", list(10, 3), ""},
      {"one node more", "old", list(10, 4),
       "cannot set old: store " + file + " would hold more than 60 nodes"},
  };
  for (const auto& row : rows) {
    fs::create_directories(paths.data);
    std::ofstream(paths.data / "bounded.json", std::ios::trunc) << before;
    restart(max_bytes, limits);
    auto rid = call("load", {{"path", "bounded.json"}}).value();
    const auto set = call("set", {{"rid", rid}, {"key", row.key}, {"value", row.value}});
    if (row.refusal.empty()) {
      EXPECT_EQ(shown(set), "ok null") << row.name;
      EXPECT_EQ(Json::parse(file_text("bounded.json"))[row.key], row.value) << row.name;
      continue;
    }
    EXPECT_EQ(shown(set), shown(std::unexpected(Json(row.refusal)))) << row.name;
    // Neither the store nor its file changed.
    EXPECT_EQ(shown(call("entries", {{"rid", rid}})), R"(ok [["keep",1],["old","value"]])")
        << row.name;
    EXPECT_EQ(file_text("bounded.json"), before) << row.name;
  }

  // A fourth member is refused; replacing one of three is not.
  restart(max_bytes, limits);
  auto rid = call("load", {{"path", "members.json"}}).value();
  for (const char* key : {"a", "b", "c", "a"}) {
    EXPECT_EQ(shown(call("set", {{"rid", rid}, {"key", key}, {"value", 1}})), "ok null") << key;
  }
  EXPECT_EQ(
      shown(call("set", {{"rid", rid}, {"key", "d"}, {"value", 1}})),
      shown(std::unexpected(Json("cannot set d: store " + (paths.data / "members.json").string() +
                                 " would have more than 3 members"))));
  EXPECT_EQ(shown(call("keys", {{"rid", rid}})), R"(ok ["a","b","c"])");
}

TEST_F(StoreTest, AStoreFileBeyondTheBoundsIsRefusedAndKept) {
  fs::create_directories(paths.data);
  const std::string store = (paths.data / "s.json").string();
  struct Row {
    const char* name;
    std::string text;
    std::string refusal;
  };
  const Row rows[] = {
      {"over the size bound", "{}" + std::string(kMaxStoreBytes - 1, ' '),
       "store " + store + " is larger than 64 MiB"},
      {"over the member bound", R"({"a":1,"b":2,"c":3,"d":4})",
       "store " + store + " has an object with more than 3 members"},
      {"over the node bound", R"({"a":[0,0,0,0,0,0,0,0,0,0,0,0]})",
       "store " + store + " holds more than 20 nodes"},
      {"within the bounds", R"({"a":[0],"b":2})", ""},
  };
  for (const auto& row : rows) {
    std::ofstream(paths.data / "s.json", std::ios::trunc) << row.text;
    // The shell's size bound, small member and node bounds.
    restart(kMaxStoreBytes, {.members = 3, .nodes = 20});
    const auto loaded = call("load", {{"path", "s.json"}});
    if (row.refusal.empty()) {
      EXPECT_TRUE(loaded) << row.name;
      continue;
    }
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error().get<std::string>().substr(0, row.refusal.size()), row.refusal)
        << row.name;
    EXPECT_EQ(fs::file_size(paths.data / "s.json"), row.text.size()) << row.name;
  }
}

TEST_F(StoreTest, MembersKeepTheirOrderThroughSavesAndReloads) {
  // Many members, written in an order that is not the order of their names.
  fs::create_directories(paths.data);
  std::string text = "{";
  for (int i = 20'000; i > 0; --i) {
    text += (i == 20'000 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  std::ofstream(paths.data / "order.json") << text << "}";
  auto rid = call("load", {{"path", "order.json"}}).value();
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "k500"}, {"value", "replaced"}}));
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "added"}, {"value", 0}}));

  restart();
  rid = call("load", {{"path", "order.json"}}).value();
  const Json keys = call("keys", {{"rid", rid}}).value();
  ASSERT_EQ(keys.size(), 20'001u);
  EXPECT_EQ(keys[0], "k20000");
  EXPECT_EQ(keys[19'500], "k500");
  EXPECT_EQ(keys[19'999], "k1");
  EXPECT_EQ(keys[20'000], "added");
  EXPECT_EQ(shown(call("get", {{"rid", rid}, {"key", "k500"}})), R"(ok ["replaced",true])");
}

TEST_F(StoreTest, ADeeplyNestedValueIsSavedNoLargerThanItsOwnText) {
  // As deep as a page message lets a value be, with many numbers at the bottom: indenting each
  // level on every line would make the file a hundred times the value's text.
  Json value = Json::array();
  for (int i = 0; i < 10'000; ++i) value.push_back(i);
  for (int level = 1; level < 126; ++level) value = Json::array({std::move(value)});
  auto rid = call("load", {{"path", "deep.json"}}).value();
  ASSERT_TRUE(call("set", {{"rid", rid}, {"key", "v"}, {"value", value}}));
  EXPECT_LT(fs::file_size(paths.data / "deep.json"), value.dump().size() + 16);
  EXPECT_EQ(file_text("deep.json"), "{\n  \"v\": " + value.dump() + "\n}");

  restart();
  rid = call("load", {{"path", "deep.json"}}).value();
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "v"}}).value(), Json::array({value, true}));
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
