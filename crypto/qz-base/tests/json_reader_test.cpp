#include "qz_base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using qz_base::json_position;
using qz_base::read_json;

TEST(JsonReader, ReadsAtTheDepthLimitAndRefusesOneLevelMore) {
  const std::string ok = std::string(4, '[') + std::string(4, ']');
  auto value = read_json(ok, 4);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), "[[[[]]]]");

  // A bracket inside a string is not a level; the index is the bracket that
  // opened level 5.
  const std::string deep = "{\"[[\":[[[{\"a\":1}]]]}";
  auto failure = read_json(deep, 4);
  ASSERT_FALSE(failure.has_value());
  EXPECT_TRUE(failure.error().too_deep);
  EXPECT_EQ(failure.error().message, "nesting deeper than 4 levels");
  EXPECT_EQ(failure.error().index, deep.find("{\"a\""));
}

TEST(JsonReader, FailuresGiveTheIndexAndNeverQuoteTheInput) {
  struct Case {
    std::string text;
    std::size_t index;
    std::string message;
  };
  const Case cases[] = {
      {"[\"secret\", tru]", 14,
       "parse error at line 1, column 15: syntax error while parsing value - invalid literal"},
      {"{\"secret\" 1}", 10,
       "parse error at line 1, column 11: syntax error while parsing object separator - unexpected number "
       "literal; expected ':'"},
      {"[1e999]", 5, "number overflow"},
      {"", 0, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json(c.text, 8);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().too_deep);
    EXPECT_EQ(r.error().index, c.index);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos);
  }
}

// Objects far past a short scan, each key repeated at random places: a
// repeated key keeps its first place and takes its last value, at every
// level. Objects of a few members keep the same rule.
TEST(JsonReader, WideObjectsKeepFirstPlaceAndLastValue) {
  for (const std::size_t width : {3u, 16u, 17u, 40'000u}) {
    SCOPED_TRACE(width);
    std::vector<std::pair<std::string, int>> expected;
    std::unordered_map<std::string, std::size_t> at;
    std::string text = "{";
    std::uint64_t state = width;
    for (std::size_t i = 0; i < 2 * width; ++i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      std::string key = "k";
      key += std::to_string((state >> 33) % width);
      const int value = static_cast<int>(i);
      if (i > 0) text += ',';
      text += '"';
      text += key;
      text += "\":";
      text += std::to_string(value);
      const auto [it, added] = at.emplace(key, expected.size());
      if (added) expected.emplace_back(key, value);
      else expected[it->second].second = value;
    }
    // The same object once more, nested, after a member of the same key.
    const std::string inner = text + "}";
    text += ",\"nested\":0,\"nested\":" + inner + "}";

    auto read = read_json(text, 8);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    for (const nlohmann::ordered_json* object : {&*read, &read->at("nested")}) {
      const auto& members = object->get_ref<const nlohmann::ordered_json::object_t&>();
      const std::size_t own = object == &*read ? 1 : 0;  // "nested" is the outer object's last member
      ASSERT_EQ(members.size(), expected.size() + own);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(members.begin()[i].first, expected[i].first) << i;
        ASSERT_EQ(members.begin()[i].second, expected[i].second) << i;
      }
    }
    EXPECT_EQ(read->get_ref<const nlohmann::ordered_json::object_t&>().back().first, "nested");
  }
}

TEST(JsonReader, PositionCountsBytesFromOne) {
  const std::string text = "ab\ncd\n";
  EXPECT_EQ(json_position(text, 0).line, 1u);
  EXPECT_EQ(json_position(text, 0).column, 1u);
  EXPECT_EQ(json_position(text, 4).line, 2u);
  EXPECT_EQ(json_position(text, 4).column, 2u);
  EXPECT_EQ(json_position(text, 99).line, 3u);  // past the end counts as the end
  EXPECT_EQ(json_position(text, 99).column, 1u);
}

}  // namespace
