/*
 * Checks a quick scanner for one string member of a JSON line against the full parser. The scanner
 * answers found, absent or unsure, and unsure hands the line to the parser. Two tables fix which
 * lines it must answer and which it must leave alone; then thousands of randomly edited lines go
 * through ExpectAgreement, which compares each definite answer with ParseInFull.
 */
#include "core/vlm_json_scan.hpp"
#include "common/json_io.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// What the full parser says of the line: whether it is an object, and the
// member's text when the member is a string.
struct TFull {
  bool object = false;
  bool is_string = false;
  std::string text;
};

// A line that does not parse and one that is not an object give the same result, with object
// false, because the scanner may give a definite answer for neither.
TFull ParseInFull(const std::string& line, const char* key) {
  TFull full;
  Json value;
  if (!TryParseJson(line, value) || !value.is_object()) return full;
  full.object = true;
  const Json* member = JsonMember(value, key);
  full.is_string = member && member->is_string();
  if (full.is_string) full.text = member->get<std::string>();
  return full;
}

// The scanner may be unsure of anything, but when it answers, the answer is
// the full parser's.
void ExpectAgreement(const std::string& line, const char* key = "text") {
  std::string value;
  const TScanResult scanned = ScanStringMember(line, key, value);
  // Unsure passes at once, so a scanner that never answered would pass here too; the table of
  // common shapes rules that out.
  if (scanned == TScanResult::srUnsure) return;
  const TFull full = ParseInFull(line, key);
  ASSERT_TRUE(full.object) << "scanner took a line the parser refuses: " << line;
  // Absent covers both a missing member and one that is not a string, so the parser's is_string
  // must be false in either case.
  ASSERT_EQ(full.is_string, scanned == TScanResult::srFound) << line;
  if (full.is_string) {
    EXPECT_EQ(full.text, value) << line;
  }
}

// With repeated names the last one decides, whatever its type: a string followed by 7 is absent,
// and 7 followed by a string is found.
TEST(JsonScan, AnswersForTheCommonShapes) {
  struct TCase {
    std::string line;
    TScanResult want;
    std::string text;
  };
  const std::vector<TCase> cases = {
      {R"({"text":"line 1","n":1})", TScanResult::srFound, "line 1"},
      {R"(  {"n":-0.5, "text" : "a\"b\\c\/d\n\t" }  )", TScanResult::srFound, "a\"b\\c/d\n\t"},
      {R"({"a":[1,{"b":[true,false,null]},"x"],"text":"ok"})", TScanResult::srFound, "ok"},
      {R"({"text":"first","text":"second"})", TScanResult::srFound, "second"},
      {R"({"text":"first","text":7})", TScanResult::srAbsent, ""},
      {R"({"text":7,"text":"again"})", TScanResult::srFound, "again"},
      {R"({"text":["no"]})", TScanResult::srAbsent, ""},
      {R"({"other":"text"})", TScanResult::srAbsent, ""},
      {R"({})", TScanResult::srAbsent, ""},
      {R"({"text":""})", TScanResult::srFound, ""},
      {"{\"text\":\"caf\xC3\xA9\"}", TScanResult::srFound, "caf\xC3\xA9"},
  };
  for (const TCase& c : cases) {
    std::string value;
    EXPECT_EQ(ScanStringMember(c.line, "text", value), c.want) << c.line;
    if (c.want == TScanResult::srFound) {
      EXPECT_EQ(value, c.text) << c.line;
    }
    ExpectAgreement(c.line);
  }
}

TEST(JsonScan, LeavesHardOrInvalidLinesToTheParser) {
  const std::vector<std::string> lines = {
      "",
      "   ",
      "[1,2]",
      "\"text\"",
      R"({"text":"a\u0041"})",
      R"({"te\u0078t":"escaped name"})",
      R"({"te\"xt":"x"})",
      R"({"n":1e999,"text":"overflow"})",
      R"({"n":1E2,"text":"exponent"})",
      R"({"n":01,"text":"leading zero"})",
      R"({"n":-,"text":"x"})",
      R"({"n":1.,"text":"x"})",
      R"({"text":"x",})",
      R"({"text":"x"} {"text":"y"})",
      R"({"text":"x")",
      R"({"text":"x"}garbage)",
      "{\"text\":\"tab\tinside\"}",
      "\xEF\xBB\xBF{\"text\":\"after a mark\"}",
      "{\"text\":\"x\"}\x01",
      R"({"text":"bad \q escape"})",
      R"({"a":tru,"text":"x"})",
      R"({"a":nul})",
      std::string(40, '[') + std::string(40, ']'),
      "{\"a\":" + std::string(40, '[') + std::string(40, ']') + ",\"text\":\"deep\"}",
      "{\"n\":" + std::string(400, '7') + ",\"text\":\"long number\"}",
  };
  for (const std::string& line : lines) {
    std::string value;
    EXPECT_EQ(ScanStringMember(line, "text", value), TScanResult::srUnsure) << line;
  }
}

// Random edits of valid lines: wherever the scanner answers, the full parser
// agrees.
TEST(JsonScan, AgreesWithTheParserOnEditedLines) {
  const std::vector<std::string> seeds = {
      R"({"text":"line 1","n":1})",
      R"({"type":"x","text":"a\"b","list":[1,2.5,-3,{"k":null}],"ok":true})",
      R"({ "text" : "t" , "text" : "u" })",
      R"({"a":{"b":{"c":[[],{}]}},"text":"z"})",
  };
  const std::string alphabet = "{}[]\":,\\ntfu0123456789.-+eE \t";
  // A fixed seed makes a failure repeatable. Plain % is used below because the standard fixes the
  // generator's output but not that of its distributions.
  std::mt19937 rng(20261216);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string line = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // The check for an empty line keeps the % by line.size() from dividing by zero.
      for (int e = 0; e < edits && !line.empty(); ++e) {
        const size_t at = rng() % line.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            line[at] = c;
            break;
          case 1:
            line.insert(line.begin() + static_cast<long>(at), c);
            break;
          default:
            line.erase(at, 1);
        }
      }
      ExpectAgreement(line);
      // In the second seed k occurs only inside a nested object, so a scanner that took inner
      // members for top-level ones would show up here.
      ExpectAgreement(line, "k");
    }
  }
}

}  // namespace
