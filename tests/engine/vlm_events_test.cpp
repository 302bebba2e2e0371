/*
 * Checks the JSON lines that a TEventEmitter hands to its sink: the common head, the members each
 * operation adds, number rounding, secret redaction and UTF-8 repair. Most tests connect a
 * Collector to a new emitter, call operations and compare the stored lines as text, because member
 * order counts. Members checks the head, whose time varies, and returns the rest for comparison.
 * The sequence number belongs to the emitter, so expected numbers start at 1 again with each new
 * one. The format of run ids is tested separately at the end.
 */
#include "core/vlm_events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The sink captures this, so a Collector must outlive the emitter that uses it and must stay where
// it is. The tests declare it before the emitter, which destroys them in the right order.
struct Collector {
  std::vector<std::string> lines;
  TEventSink Sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// The line with its variable head (run_id, seq, t) checked and cut off, so
// the event's own members can be compared as text.
std::string Members(const std::string& line, int expected_seq) {
  const Json parsed = ParseJson(line);
  EXPECT_EQ(parsed["seq"].get<int>(), expected_seq);
  // The head is rebuilt from the parsed values and compared with the raw text, which also fixes
  // key order and the absence of spaces. What is returned starts with a comma, or is just "}" for
  // an event without members.
  const std::string head = "{\"type\":" + WriteJson(parsed["type"]) +
                           ",\"run_id\":\"R\",\"seq\":" + std::to_string(expected_seq) +
                           ",\"t\":" + std::to_string(parsed["t"].get<int64_t>());
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  return line.substr(head.size());
}

TEST(EventEmitter, FirstEventHasSeqOneAndTimeNearZero) {
  Collector c;
  TEventEmitter emitter("R", c.Sink());
  emitter.Done(0, "s1");
  ASSERT_EQ(c.lines.size(), 1u);
  const Json line = ParseJson(c.lines[0]);
  EXPECT_EQ(line["seq"].get<int>(), 1);
  EXPECT_GE(line["t"].get<int64_t>(), 0);
  // A small value shows that t counts from about the emitter's creation and is not a wall clock
  // time.
  EXPECT_LT(line["t"].get<int64_t>(), 1000);
  // The sink gets the bare line; a newline is not part of it.
  EXPECT_EQ(c.lines[0].find('\n'), std::string::npos);
}

// A new emitter per case keeps the sequence number at 1. Leaving out the tool arguments writes an
// empty object, not null, and 5000000000 input tokens would not fit in 32 bits.
TEST(EventEmitter, EachOperationWritesItsMembersInOrder) {
  const Json args = ParseJson(R"({"path":"a/b","n":[1,2]})");
  struct Case {
    const char* name;
    std::function<void(TEventEmitter&)> emit;
    std::string members;
  };
  // Doubles are written with 17 significant digits, after rounding. 12.345 percent becomes 1234.5
  // hundredths, a tie that goes to the even 1234, hence 12.34. The cost keeps six decimals:
  // 0.0123456789 becomes 0.012346, whose nearest double prints as 1.2345999999999999E-002.
  const std::vector<Case> cases = {
      {"start", [](TEventEmitter& e) { e.Start("claude", "m1", "s1"); },
       R"(,"adapter":"claude","model":"m1","session_id":"s1"})"},
      {"text", [](TEventEmitter& e) { e.Text("hi \"there\"\n"); }, R"(,"delta":"hi \"there\"\n"})"},
      {"tool_call none", [](TEventEmitter& e) { e.ToolCall("Bash"); }, R"(,"name":"Bash","args":{}})"},
      {"tool_call args", [&](TEventEmitter& e) { e.ToolCall("Read", &args); },
       R"(,"name":"Read","args":{"path":"a/b","n":[1,2]}})"},
      {"tool_result", [](TEventEmitter& e) { e.ToolResult("Read", false, "no file"); },
       R"(,"name":"Read","ok":false,"summary":"no file"})"},
      {"file_change", [](TEventEmitter& e) { e.FileChange("x.c", "+1"); }, R"(,"path":"x.c","diff":"+1"})"},
      {"progress", [](TEventEmitter& e) { e.Progress("build", 12.345); },
       R"(,"stage":"build","percent":1.2340000000000000E+001})"},
      {"usage", [](TEventEmitter& e) { e.Usage(5000000000LL, 7, 0.0123456789, 1.5); },
       R"(,"input_tokens":5000000000,"output_tokens":7,"cost":1.2345999999999999E-002,)"
       R"("seconds":1.5000000000000000E+000})"},
      {"log", [](TEventEmitter& e) { e.Log("stderr", std::string("a/b\x01", 4)); },
       R"(,"level":"stderr","message":"a/b\u0001"})"},
      {"error", [](TEventEmitter& e) { e.Error("timeout", "too slow", true); },
       R"(,"code":"timeout","message":"too slow","retryable":true})"},
      {"done", [](TEventEmitter& e) { e.Done(-3, ""); }, R"(,"exit_code":-3,"session_id":""})"},
      {"emit without members", [](TEventEmitter& e) { e.Emit("custom"); }, "}"},
  };
  for (const Case& tc : cases) {
    Collector c;
    TEventEmitter emitter("R", c.Sink());
    tc.emit(emitter);
    ASSERT_EQ(c.lines.size(), 1u) << tc.name;
    EXPECT_EQ(Members(c.lines[0], 1), tc.members) << tc.name;
  }
}

// Cost keeps six decimals, seconds three and percent two. So 0.0004 s becomes 0 and 61.23456 s
// becomes 61.235, while the ties 0.125 and 0.375 go to 0.12 and 0.38.
TEST(EventEmitter, UsageAndProgressNumbers) {
  struct Case {
    double cost, seconds, percent;
    const char *cost_text, *seconds_text, *percent_text;
  };
  const Case cases[] = {
      {0.0000000001, -0.0000000001, 0, "0.0000000000000000E+000", "0.0000000000000000E+000", "0.0000000000000000E+000"},
      {0.0123456789, 0.0004, 0.125, "1.2345999999999999E-002", "0.0000000000000000E+000",
       "1.2000000000000000E-001"},  // ties go to the even neighbour
      {2.0, 61.23456, 0.375, "2.0000000000000000E+000", "6.1234999999999999E+001", "3.8000000000000000E-001"},
  };
  for (const Case& tc : cases) {
    Collector c;
    TEventEmitter emitter("R", c.Sink());
    emitter.Usage(0, 0, tc.cost, tc.seconds);
    emitter.Progress("p", tc.percent);
    const std::string usage = std::string(R"(,"input_tokens":0,"output_tokens":0,"cost":)") + tc.cost_text +
                              R"(,"seconds":)" + tc.seconds_text + "}";
    EXPECT_EQ(Members(c.lines[0], 1), usage);
    // Both calls went through one emitter, so this line has sequence number 2.
    EXPECT_EQ(Members(c.lines[1], 2), std::string(",\"stage\":\"p\",\"percent\":") + tc.percent_text + "}");
  }
}

// The emitter rounds by hand; the result must be nearbyint's in every case
// (ties to even, the sign of a zero kept, magnitudes near 2^52 and 2^53).
TEST(EventEmitter, ProgressRoundingMatchesNearbyint) {
  // The small values are mostly ties once multiplied by 100: 0.005, 0.015 and 0.025 give 0.5, 1.5
  // and 2.5, which round to 0, 2 and 2. 4.5035996273704955e13 gives 2^52 - 0.5, about the last
  // place where a double can still hold a half; beyond it, careless rounding arithmetic could
  // alter a number that is already whole.
  const double cases[] = {0.005,
                          0.015,
                          0.025,
                          -0.005,
                          -0.015,
                          0.125,
                          -0.375,
                          1e-12,
                          -1e-12,
                          12.345,
                          99.995,
                          1e13,
                          -1e13,
                          4.5035996273704955e13,
                          4.5035996273704965e13,
                          9.007199254740991e13,
                          -4.5035996273704955e13};
  for (const double percent : cases) {
    Collector c;
    TEventEmitter emitter("R", c.Sink());
    emitter.Progress("p", percent);
    // nearbyint follows the current rounding mode, which by default is to nearest with ties to
    // even.
    const double expected = std::nearbyint(percent * 1e2) / 1e2;
    const double got = ParseJson(c.lines[0])["percent"].get<double>();
    EXPECT_EQ(got, expected) << percent;
    // Needed beside the comparison above because -0.0 equals 0.0: -0.005 must come back as a
    // negative zero.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << percent;
  }
}

// Text, log, error and tool result messages are redacted. The adapter name, tool name and diff
// used here pass through with the secret intact, so callers must not rely on the emitter to hide
// one there.
TEST(EventEmitter, RedactsRegisteredSecretsWhereTheTextIsUntrusted) {
  Collector c;
  TEventEmitter emitter("R", c.Sink());
  emitter.AddSecret("s3cr3t!!");
  emitter.AddSecret("short");  // under 6 bytes: never redacted
  // This secret is not valid UTF-8. The literal is split because the "b" of "byte" would otherwise
  // be read as part of the hex escape.
  emitter.AddSecret(
      std::string("bad\xFF"
                  "byte",
                  8));
  emitter.Text("key=s3cr3t!! and short");
  // Two occurrences side by side must both be replaced.
  emitter.Log("info", "s3cr3t!!s3cr3t!!");
  emitter.Error("x", "was s3cr3t!!", false);
  // Redaction has to come before UTF-8 repair: once \xFF had been replaced, the text would no
  // longer contain the registered bytes and the secret would slip through.
  emitter.ToolResult("t", true,
                     std::string("got bad\xFF"
                                 "byte",
                                 12));
  emitter.Start("s3cr3t!!", "", "");      // written as given
  emitter.ToolCall("s3cr3t!!", nullptr);  // written as given
  emitter.FileChange("p", "s3cr3t!!");    // repaired only
  const std::vector<std::string> expected = {
      R"(,"delta":"key=[secret] and short"})",
      R"(,"level":"info","message":"[secret][secret]"})",
      R"(,"code":"x","message":"was [secret]","retryable":false})",
      R"(,"name":"t","ok":true,"summary":"got [secret]"})",
      R"(,"adapter":"s3cr3t!!","model":"","session_id":""})",
      R"(,"name":"s3cr3t!!","args":{}})",
      R"(,"path":"p","diff":"s3cr3t!!"})",
  };
  ASSERT_EQ(c.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Members(c.lines[i], static_cast<int>(i) + 1), expected[i]);
  }
}

// The secrets overlap in "password1-extra", so the first one replaced destroys the match for the
// other. Registering password1 first leaves "-extra" in view, and the reverse order leaves "pass".
// A secret registered twice is still replaced once.
TEST(EventEmitter, SecretsApplyInRegistrationOrder) {
  struct Case {
    std::vector<std::string> secrets;
    std::string redacted;
  };
  const Case cases[] = {
      {{"password1", "word1-extra"}, "[secret]-extra"},
      {{"word1-extra", "password1"}, "pass[secret]"},
      {{"password1", "password1"}, "[secret]-extra"},
  };
  for (const Case& tc : cases) {
    TEventEmitter emitter("R", nullptr);
    for (const std::string& s : tc.secrets) emitter.AddSecret(s);
    EXPECT_EQ(emitter.Redact("password1-extra"), tc.redacted);
  }
}

// Each bad byte becomes one U+FFFD: the unfinished sequence E2 82 gives two of them, and the "A"
// after it survives. Valid text such as the accented e is left alone.
TEST(EventEmitter, RepairsInvalidUtf8InTexts) {
  struct Case {
    std::string delta;
    std::string written;
  };
  const Case cases[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
  };
  for (const Case& tc : cases) {
    Collector c;
    TEventEmitter emitter("R", c.Sink());
    emitter.Text(tc.delta);
    EXPECT_EQ(ParseJson(c.lines[0])["delta"].get<std::string>(), tc.written);
  }
}

// Events sent without a sink are counted but not kept for later: the sink set after three of them
// receives only the fourth, numbered 4.
TEST(EventEmitter, CountsEventsWithoutASink) {
  Collector c;
  TEventEmitter emitter("R", nullptr);
  emitter.Text("a");
  emitter.Text("b");
  emitter.Done(0, "");
  EXPECT_EQ(emitter.Seq(), 3);
  emitter.SetSink(c.Sink());
  emitter.Text("c");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(ParseJson(c.lines[0])["seq"].get<int>(), 4);
}

// The members keep the order they were given in, "z" before "a", rather than being sorted.
TEST(EventEmitter, EmitAppendsGivenMembersAfterTheHead) {
  Collector c;
  TEventEmitter emitter("R", c.Sink());
  emitter.Emit("x", ParseJson(R"({"z":1,"a":"b"})"));
  emitter.Emit("y", Json::array({1, 2}));  // not an object: no members
  EXPECT_EQ(Members(c.lines[0], 1), R"(,"z":1,"a":"b"})");
  EXPECT_EQ(Members(c.lines[1], 2), "}");
}

// The id has 22 characters: eight digits, a dash, six digits, a dash, four hex digits of the
// process id and two more hex digits.
TEST(RunId, HasDateTimePidAndRandomByte) {
  char pid_hex[8];
  // Only the low 16 bits are used, so four digits are enough for a larger process id: 70000 is
  // 0x11170 and shows as 1170.
  snprintf(pid_hex, sizeof pid_hex, "%04X", static_cast<unsigned>(getpid()) & 0xFFFF);
  for (int i = 0; i < 5; ++i) {
    const std::string id = NewRunId();
    ASSERT_EQ(id.size(), 22u) << id;
    // Index 8 is left out because it holds the dash between the two groups of digits.
    for (size_t k : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
      EXPECT_TRUE(id[k] >= '0' && id[k] <= '9') << id;
    }
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[15], '-');
    EXPECT_EQ(id.substr(16, 4), pid_hex);
    for (size_t k : {20, 21}) EXPECT_TRUE(isdigit(id[k]) || (id[k] >= 'A' && id[k] <= 'F')) << id;
  }
}

}  // namespace
