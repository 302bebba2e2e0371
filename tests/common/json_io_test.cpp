#include "common/json_io.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FormatJsonFloat, ExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5000000000000000E+000"},
      {0.0, "0.0000000000000000E+000"},
      {0.012346, "1.2345999999999999E-002"},
      {-2.25, "-2.2500000000000000E+000"},
      {1e300, "1.0000000000000001E+300"},
      {123.0, "1.2300000000000000E+002"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatJsonFloat(v), want) << v;
}

TEST(WriteJson, CompactKeepsOrderAndNumberKinds) {
  const Json j = ParseJson(R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5],"s":"x/y"})");
  EXPECT_EQ(WriteJson(j),
            R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5000000000000000E+000],"s":"x/y"})");
}

TEST(WriteJson, SpacedForm) {
  const Json j = ParseJson(R"({"exit":0,"o":{},"a":[1,2],"n":{"k":"v"}})");
  EXPECT_EQ(WriteJson(j, TJsonForm::jfSpaced),
            R"({ "exit" : 0, "o" : {}, "a" : [1, 2], "n" : { "k" : "v" } })");
}

TEST(WriteJson, StringEscapesUseUpperHexAndRepairBadUtf8) {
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

TEST(JsonStr, WrongTypeCountsAsAbsent) {
  const Json j = ParseJson(R"({"a":"x","b":5})");
  EXPECT_EQ(JsonStr(j, "a", "d"), "x");
  EXPECT_EQ(JsonStr(j, "b", "d"), "d");
  EXPECT_EQ(JsonStr(j, "c", "d"), "d");
  EXPECT_EQ(JsonStr(Json::array(), "a", "d"), "d");
}

}  // namespace
