/*
 * Checks the JSON reader and writer as a pair: the exact text written for numbers, strings and
 * both layouts, and the texts the reader refuses. Both sides share the limit kMaxJsonDepth, which
 * the reader enforces by failing and the writer by cutting the value off with null.
 */
#include "common/json_io.hpp"

#include <gtest/gtest.h>

namespace {

// The form has one digit before the point, sixteen after it and an exponent of at least three
// digits. At seventeen significant digits the stored binary value shows, so 0.012346 is written as
// 1.2345999999999999E-002.
TEST(FormatJsonFloat, ExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5000000000000000E+000"},    {0.0, "0.0000000000000000E+000"},   {0.012346, "1.2345999999999999E-002"},
      {-2.25, "-2.2500000000000000E+000"}, {1e300, "1.0000000000000001E+300"}, {123.0, "1.2300000000000000E+002"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatJsonFloat(v), want) << v;
}

TEST(WriteJson, CompactKeepsOrderAndNumberKinds) {
  const Json j = ParseJson(R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5],"s":"x/y"})");
  EXPECT_EQ(WriteJson(j), R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5000000000000000E+000],"s":"x/y"})");
}

TEST(WriteJson, SpacedForm) {
  const Json j = ParseJson(R"({"exit":0,"o":{},"a":[1,2],"n":{"k":"v"}})");
  EXPECT_EQ(WriteJson(j, TJsonForm::jfSpaced), R"({ "exit" : 0, "o" : {}, "a" : [1, 2], "n" : { "k" : "v" } })");
}

TEST(WriteJson, StringEscapesUseUpperHexAndRepairBadUtf8) {
  // 0xFF can never occur in UTF-8 and is written as U+FFFD, the bytes EF BF BD, while the valid
  // pair C3 A9 passes through unchanged.
  Json j = std::string("a\x01\x1F\t\"\\\xFF\xC3\xA9");
  EXPECT_EQ(WriteJson(j), "\"a\\u0001\\u001F\\t\\\"\\\\\xEF\xBF\xBD\xC3\xA9\"");
}

TEST(ParseJson, RejectsEmptyAndGarbage) {
  Json out;
  std::string err;
  EXPECT_FALSE(TryParseJson("", out, &err));
  EXPECT_FALSE(TryParseJson("  \n", out, &err));
  EXPECT_FALSE(TryParseJson("{\"a\":", out, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(TryParseJson(" [1] ", out));
}

// Wraps inner in depth layers: Nested("[", "]", 2) gives "[[1]]". The openers may hold more than
// one bracket, so 25000 repeats of an object around an array make fifty thousand levels.
std::string Nested(const std::string& open, const std::string& close, int depth, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedWithoutCrashing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string at = Nested("[", "]", kMaxJsonDepth);
  const std::string beyond = Nested("[", "]", kMaxJsonDepth + 1);
  const Case cases[] = {
      {"arrays at the limit", at, true},
      {"arrays one beyond", beyond, false},
      {"objects one beyond", Nested("{\"a\":", "}", kMaxJsonDepth + 1), false},
      {"fifty thousand levels", Nested("{\"a\":[", "]}", 25000), false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\\\"{\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(300, '{') + "\"]", true},
      {"unclosed deep text", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    Json out;
    std::string err;
    EXPECT_EQ(TryParseJson(c.text, out, &err), c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.name;
    }
  }
}

TEST(WriteJson, ValuesBelowTheDepthLimitBecomeNull) {
  // Built in memory because the parser would refuse such a text. Moving the inner value into each
  // new array avoids copying the whole chain on every round.
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::string text = WriteJson(deep);
  // The arrays down to the limit are written and the next array inside becomes null. A text nested
  // exactly to the limit keeps its innermost 1, as the next check shows.
  EXPECT_EQ(text, Nested("[", "]", kMaxJsonDepth, "null"));
  EXPECT_EQ(WriteJson(ParseJson(Nested("[", "]", kMaxJsonDepth))), Nested("[", "]", kMaxJsonDepth));
}

TEST(JsonStr, WrongTypeCountsAsAbsent) {
  const Json j = ParseJson(R"({"a":"x","b":5})");
  EXPECT_EQ(JsonStr(j, "a", "d"), "x");
  EXPECT_EQ(JsonStr(j, "b", "d"), "d");
  EXPECT_EQ(JsonStr(j, "c", "d"), "d");
  // A root that is not an object gives the default too, instead of raising an error.
  EXPECT_EQ(JsonStr(Json::array(), "a", "d"), "d");
}

}  // namespace
