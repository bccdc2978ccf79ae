// Reading JSON text the shell did not write: nesting is bounded while the text is read.
#include "services/bounded_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using dossarim::services::describe;
using dossarim::services::Json;
using dossarim::services::JsonFault;
using dossarim::services::kMaxJsonDepth;
using dossarim::services::parse_json_bounded;

namespace {

// `levels` arrays around a 1, as '['.repeat(n) + '1' + ']'.repeat(n) writes it.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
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
}
