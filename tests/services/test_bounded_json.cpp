// Reading JSON text the shell did not write: nesting, members and nodes are bounded while the
// text is read, and objects keep the order of their members.
#include "services/bounded_json.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>

using dossarim::services::describe;
using dossarim::services::Json;
using dossarim::services::json_nodes;
using dossarim::services::JsonFault;
using dossarim::services::JsonLimits;
using dossarim::services::kMaxJsonDepth;
using dossarim::services::parse_json_bounded;

namespace {

// `levels` arrays around a 1, as '['.repeat(n) + '1' + ']'.repeat(n) writes it.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// `item` `count` times in a list.
std::string list_of(std::size_t count, const std::string& item) {
  std::string text = "[";
  text.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += item;
  }
  return text + "]";
}

// An object of `count` members "k<i>": i, written from the highest i down, so the order kept
// is not the order of the names.
std::string members(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = count; i > 0; --i) {
    if (i != count) text += ',';
    text += "\"k" + std::to_string(i - 1) + "\":" + std::to_string(i - 1);
  }
  return text + "}";
}

}  // namespace

TEST(BoundedJson, RefusesNestingBeyondTheBoundWhileReading) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<JsonFault> fault;  // nullopt: read
  };
  const Row rows[] = {
      {"at the bound", nested(kMaxJsonDepth), std::nullopt},
      {"one level more", nested(kMaxJsonDepth + 1), JsonFault::TooDeep},
      {"objects count as levels", R"({"x":)" + nested(kMaxJsonDepth) + "}", JsonFault::TooDeep},
      {"a hundred thousand levels", R"({"x":)" + nested(100'000) + "}", JsonFault::TooDeep},
      {"a hundred thousand, unclosed", std::string(100'000, '['), JsonFault::TooDeep},
      {"lone high surrogate", R"({"t":"a\ud800b"})", JsonFault::LoneSurrogate},
      {"lone low surrogate", R"({"t":"\udc00"})", JsonFault::LoneSurrogate},
      {"bytes that are not UTF-8", "{\"t\":\"\xed\xa0\x80\"}", JsonFault::NotUtf8},
      {"surrogate pair", R"({"t":"\ud83d\ude00"})", std::nullopt},
      {"trailing text", R"({"a":1} x)", JsonFault::NotJson},
      {"not JSON", "citius", JsonFault::NotJson},
      {"empty", "", JsonFault::NotJson},
      {"cut short", R"({"a":[1,)", JsonFault::NotJson},
  };
  for (const auto& row : rows) {
    const auto read = parse_json_bounded(row.text);
    if (row.fault) {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error(), *row.fault) << row.name;
    } else {
      EXPECT_TRUE(read) << row.name;
    }
  }
}

TEST(BoundedJson, RefusesMoreMembersOrNodesThanTheBoundsWhileReading) {
  struct Row {
    const char* name;
    std::string text;
    JsonLimits limits;
    std::optional<JsonFault> fault;  // nullopt: read
  };
  const JsonLimits small{.depth = kMaxJsonDepth, .members = 3, .nodes = 40};
  const Row rows[] = {
      {"members at the bound", R"({"a":1,"b":2,"c":3})", small, std::nullopt},
      {"one member more", R"({"a":1,"b":2,"c":3,"d":4})", small, JsonFault::TooManyMembers},
      {"a name written twice counts twice", R"({"a":1,"a":2,"a":3,"a":4})", small,
       JsonFault::TooManyMembers},
      {"members of a nested object", R"([{"a":1,"b":2,"c":3,"d":4}])", small,
       JsonFault::TooManyMembers},
      {"members of different objects add up to nodes, not members",
       R"([{"a":1,"b":2,"c":3},{"a":1}])", small, std::nullopt},
      // 4 for the list and 1 for each number.
      {"numbers at the node bound", list_of(36, "0"), small, std::nullopt},
      {"one number more", list_of(37, "0"), small, JsonFault::TooManyNodes},
      // 4 for the list and 4 for each string, list or object.
      {"strings at the node bound", list_of(9, R"("")"), small, std::nullopt},
      {"one string more", list_of(10, R"("")"), small, JsonFault::TooManyNodes},
      {"one empty object more", list_of(10, "{}"), small, JsonFault::TooManyNodes},
      // 4 for the object, 4 for each member and 1 for each number.
      {"members and numbers",
       R"({"a":1,"b":2,"c":3})",
       {.members = 3, .nodes = 18},
       JsonFault::TooManyNodes},
  };
  for (const auto& row : rows) {
    const auto read = parse_json_bounded(row.text, row.limits);
    if (row.fault) {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error(), *row.fault) << row.name;
    } else {
      EXPECT_TRUE(read) << row.name;
    }
  }
}

TEST(BoundedJson, CountsNodesAsTheReaderDoes) {
  const char* texts[] = {
      "1",
      R"("text")",
      "[]",
      "{}",
      R"({"a":[1,"x",{"b":null}],"c":{"d":[[]]}})",
      "[1.5,true,false,null,-3]",
  };
  for (const char* text : texts) {
    const auto read = parse_json_bounded(text);
    ASSERT_TRUE(read) << text;
    const std::size_t nodes = json_nodes(*read);
    EXPECT_TRUE(parse_json_bounded(text, {.nodes = nodes})) << text;
    EXPECT_FALSE(parse_json_bounded(text, {.nodes = nodes - 1})) << text;
  }
}

TEST(BoundedJson, ObjectsKeepTheOrderWrittenAndTheLastValueOfANameWrittenTwice) {
  // The same tree as the library's own ordered reader, small objects and large ones alike.
  std::string large = members(40);
  large.insert(large.size() - 1, R"(,"k39":"again","k0":{"n":[1]},"new":1,"k5":null)");
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":3})",
      R"({"z":{"y":1,"x":2,"y":{"w":[]}},"a":[{"k":1,"k":2}]})",
      large,
  };
  for (const auto& text : texts) {
    const auto read = parse_json_bounded(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->dump(), Json::parse(text).dump()) << text;
  }
  // Many members: every one kept, in the order written.
  const auto read = parse_json_bounded(members(100'000));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 100'000u);
  EXPECT_EQ(read->begin().key(), "k99999");
  EXPECT_EQ(std::prev(read->end()).key(), "k0");
  EXPECT_EQ((*read)["k50000"], 50'000);
}

TEST(BoundedJson, GivesTheSameTreeAsTheLibrary) {
  const std::string text =
      R"({"z":1,"a":[true,null,-2,3.5,"olá",{"k":"\u00e9\ud83d\ude00"}],"m":{},"e":[],"u":18446744073709551615})";
  const auto read = parse_json_bounded(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Json::parse(text));
  EXPECT_EQ(read->dump(), Json::parse(text).dump());  // keys keep their order
}

TEST(BoundedJson, FaultsAreDescribedWithoutQuotingTheText) {
  const auto read = parse_json_bounded(R"({"password":"s3cr3t\ud800"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(describe(read.error()),
            "holds a string with a lone UTF-16 surrogate (half of a pair), which is not text");
  EXPECT_EQ(describe(JsonFault::TooDeep), "is nested deeper than 128 levels");
  EXPECT_EQ(describe(JsonFault::NotJson), "is not JSON text");
  EXPECT_EQ(describe(JsonFault::TooManyMembers), "has an object with more than 1048576 members");
  EXPECT_EQ(describe(JsonFault::TooManyNodes),
            "holds more than 8388608 nodes (a number, true, false or null is one; a string, an "
            "array, an object or a member four)");
}
