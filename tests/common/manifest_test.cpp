/*
 * Checks how a manifest, a JSON map from file name to digest, becomes a TFileManifest, from text
 * and from a parsed document. The map is the "files" member if that is an object, otherwise the
 * top level itself.
 */
#include "common/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using TFiles = std::map<std::string, std::string>;

struct TCase {
  const char* name;
  std::string text;
  bool is_object;
  // True only if "files" is there and is an object; an empty object counts, the string "x0" does
  // not.
  bool has_files;
  // Digests are lowercased but not checked for form, so "y" stays. Names that are empty, absolute,
  // hold a zero byte or contain ".." are dropped, even "x..y", and the rest of the manifest is
  // still accepted.
  TFiles files;
};

TEST(Manifest, FormsAndSkippedEntries) {
  const TCase cases[] = {
      {"files member",
       R"({"version":"2","files":{"a.txt":"AB12","js/app.js":"cd"}})",
       true,
       true,
       {{"a.txt", "ab12"}, {"js/app.js", "cd"}}},
      {"top-level map", R"({"a.txt":"ff","version":"1"})", true, false, {{"a.txt", "ff"}, {"version", "1"}}},
      {"files not an object makes the top level the map",
       R"({"files":"x0","b":"y"})",
       true,
       false,
       {{"files", "x0"}, {"b", "y"}}},
      {"unsafe and non-string entries skipped",
       R"({"files":{"":"aa","/etc/passwd":"bb","a/../b":"cc","..":"dd","x..y":"ee","n":1,"o":{},"l":null,"ok/f":"FF"}})",
       true,
       true,
       {{"ok/f", "ff"}}},
      {"zero byte in a name skipped", R"({"files":{"a\u0000/etc":"aa","b":"bb"}})", true, true, {{"b", "bb"}}},
      {"empty files member", R"({"files":{}})", true, true, {}},
      {"not an object", R"(["a","b"])", false, false, {}},
      {"string document", R"("x")", false, false, {}},
  };
  for (const auto& c : cases) {
    TFileManifest m;
    std::string error;
    ASSERT_TRUE(ParseManifest(c.text, m, error)) << c.name << ": " << error;
    EXPECT_EQ(m.is_object, c.is_object) << c.name;
    EXPECT_EQ(m.has_files_member, c.has_files) << c.name;
    EXPECT_EQ(m.files, c.files) << c.name;
  }
}

TEST(Manifest, InvalidJsonReportsError) {
  for (const char* text : {"", "{", "{\"files\":{\"a\":\"b\",}}", "not json"}) {
    TFileManifest m;
    // A failed parse must also empty the result, so that entries of an earlier manifest cannot be
    // taken for this one's.
    m.files["stale"] = "x";
    std::string error;
    EXPECT_FALSE(ParseManifest(text, m, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(m.files.empty()) << text;
  }
}

TEST(Manifest, FromParsedDocument) {
  const Json doc = Json::parse(R"({"files":{"z":"A","a":"B"}})");
  const TFileManifest m = ManifestFromJson(doc);
  EXPECT_TRUE(m.has_files_member);
  EXPECT_EQ(m.files, (TFiles{{"a", "b"}, {"z", "a"}}));
}

}  // namespace
