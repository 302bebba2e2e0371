/*
 * Writes JSON texts to a temporary file and checks that ParseJsonFile gives the same document as
 * parsing the text in memory, or raises an error.
 */
#include "common/json_file.hpp"

#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonFile, SameDocumentAsParsingTheText) {
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null,{"c":"d"}],"e":-2,"f":18446744073709551615,"g":1.5})",
      "{\r\n\"z\": 1,\r\n\"a\": [ [], {}, [[\"x\"]] ]\r\n}\r\n",
      R"({"dup":1,"other":2,"dup":3})",
      "\xEF\xBB\xBF[\"bom\"]",
      R"("just a string")",
      "42",
      R"({"data_b64":")" + std::string(300000, 'A') + R"("})",
  };
  vt::TempDir dir;
  for (const std::string& text : cases) {
    const std::string path = dir.Write("doc.json", text);
    const Json parsed = ParseJsonFile(path);
    // Comparing the written form also covers member order, number kinds and repeated keys.
    EXPECT_EQ(WriteJson(parsed), WriteJson(ParseJson(text))) << text.substr(0, 80);
    EXPECT_EQ(parsed.type(), ParseJson(text).type());
  }
}

TEST(JsonFile, FailuresAreRaised) {
  vt::TempDir dir;
  EXPECT_THROW(ParseJsonFile(dir.File("missing.json")), EFileError);
  // A file that is there but holds no valid JSON, even an empty one, raises the parser's own
  // error; EFileError is for the file that cannot be opened.
  for (const std::string text : {"", "{", "{\"a\":1} x", "[1,]", "{\"a\" 1}"}) {
    const std::string path = dir.Write("bad.json", text);
    EXPECT_THROW(ParseJsonFile(path), Json::parse_error) << text;
  }
}

}  // namespace
