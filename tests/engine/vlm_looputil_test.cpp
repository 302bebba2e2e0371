#include "loop/vlm_looputil.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LoopJson, SetValues) {
  const Json set[] = {Json(true), Json(0), Json(""), Json::array(), Json::object(), Json("x")};
  const Json unset[] = {Json(nullptr), Json(false)};
  for (const Json& v : set) EXPECT_TRUE(IsJsonSet(&v)) << v.dump();
  for (const Json& v : unset) EXPECT_FALSE(IsJsonSet(&v)) << v.dump();
  EXPECT_FALSE(IsJsonSet(nullptr));
}

TEST(LoopJson, QuoteJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "\"a/b\""},
      {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\x1B[0m", "\"\\u001B[0m\""},
      {"\x7F", "\"\\u007F\""},
      {std::string("\0\x0B", 2), "\"\\u0000\\u000B\""},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},  // bytes above 0x7F are never touched
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteJsonString(text), quoted) << quoted;
}

TEST(LoopJson, PrettyForms) {
  const Json doc = Json::parse(R"({"a":[1,"x",{}],"b":{"c":null,"d":[]},"e":true,"f":2.5})");
  EXPECT_EQ(PrettyJson(doc, 0),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": null,\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"e\": true,\n"
            "  \"f\": 2.5\n"
            "}");
  // A deeper start indents the inner lines only; the closing bracket stands
  // at the caller's depth.
  EXPECT_EQ(PrettyJson(Json::parse("[7]"), 1), "[\n    7\n  ]");
  EXPECT_EQ(PrettyJson(Json("a/\x01"), 3), "\"a/\\u0001\"");
}

TEST(LoopJson, EnsureJsonObject) {
  Json root = Json::parse(R"({"keep":{"x":1},"nul":null,"str":"s","z":0})");
  Json* keep = EnsureJsonObject(root, "keep");
  ASSERT_NE(keep, nullptr);
  (*keep)["y"] = 2;
  EXPECT_EQ(EnsureJsonObject(root, "str"), nullptr);
  ASSERT_NE(EnsureJsonObject(root, "nul"), nullptr);
  ASSERT_NE(EnsureJsonObject(root, "new"), nullptr);
  // The object stays in its place and keeps its members; null and absent
  // members become empty objects at the end.
  EXPECT_EQ(root.dump(), R"({"keep":{"x":1,"y":2},"str":"s","z":0,"nul":{},"new":{}})");
}

TEST(LoopText, SplitWords) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a\tb  c\nd", {"a", "b", "c", "d"}},
      {"  --x \"a b\"", {"--x", "\"a", "b\""}},
      {"a\r b\r\n", {"a\r", "b\r"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(SplitWords(text), words) << text;
}

TEST(LoopText, CleanText) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("he\0llo\n\n", 8), "hello"},
      {"a\r\n", "a\r"},
      {"\n\n", ""},
      {std::string("a\n\0\n", 4), "a"},  // the NUL goes first, then both line feeds
      {"a\nb", "a\nb"},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(CleanText(text), clean);
}

TEST(LoopText, RepairUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\x80", fffd + fffd},                        // overlong lead
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},  // overlong four-byte form
      {"a\xE2\x82", "a" + fffd + fffd},                 // cut at the end
      {"\xE2\x82"
       "A",
       fffd + fffd + "A"},                          // cut by an ASCII byte
      {"\xFF\xED\x9F\xBF", fffd + "\xED\x9F\xBF"},  // U+D7FF is fine
  };
  for (const auto& [text, repaired] : cases) EXPECT_EQ(RepairUtf8(text), repaired);
}

}  // namespace
