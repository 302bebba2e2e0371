#include "common/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using TFiles = std::map<std::string, std::string>;

struct TCase {
  const char* name;
  std::string text;
  bool isObject;
  bool hasFiles;
  TFiles files;
};

TEST(Manifest, FormsAndSkippedEntries) {
  const TCase cases[] = {
      {"files member", R"({"version":"2","files":{"a.txt":"AB12","js/app.js":"cd"}})", true, true,
       {{"a.txt", "ab12"}, {"js/app.js", "cd"}}},
      {"top-level map", R"({"a.txt":"ff","version":"1"})", true, false, {{"a.txt", "ff"}, {"version", "1"}}},
      {"files not an object makes the top level the map", R"({"files":"x0","b":"y"})", true, false,
       {{"files", "x0"}, {"b", "y"}}},
      {"unsafe and non-string entries skipped",
       R"({"files":{"":"aa","/etc/passwd":"bb","a/../b":"cc","..":"dd","x..y":"ee","n":1,"o":{},"l":null,"ok/f":"FF"}})",
       true, true, {{"ok/f", "ff"}}},
      {"zero byte in a name skipped", R"({"files":{"a\u0000/etc":"aa","b":"bb"}})", true, true, {{"b", "bb"}}},
      {"empty files member", R"({"files":{}})", true, true, {}},
      {"not an object", R"(["a","b"])", false, false, {}},
      {"string document", R"("x")", false, false, {}},
  };
  for (const auto& c : cases) {
    TFileManifest m;
    std::string error;
    ASSERT_TRUE(ParseManifest(c.text, m, error)) << c.name << ": " << error;
    EXPECT_EQ(m.IsObject, c.isObject) << c.name;
    EXPECT_EQ(m.HasFilesMember, c.hasFiles) << c.name;
    EXPECT_EQ(m.Files, c.files) << c.name;
  }
}

TEST(Manifest, InvalidJsonReportsError) {
  for (const char* text : {"", "{", "{\"files\":{\"a\":\"b\",}}", "not json"}) {
    TFileManifest m;
    m.Files["stale"] = "x";
    std::string error;
    EXPECT_FALSE(ParseManifest(text, m, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(m.Files.empty()) << text;
  }
}

TEST(Manifest, FromParsedDocument) {
  const Json doc = Json::parse(R"({"files":{"z":"A","a":"B"}})");
  const TFileManifest m = ManifestFromJson(doc);
  EXPECT_TRUE(m.HasFilesMember);
  EXPECT_EQ(m.Files, (TFiles{{"a", "b"}, {"z", "a"}}));
}

}  // namespace
