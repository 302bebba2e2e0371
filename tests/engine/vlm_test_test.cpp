/*
 * Drives the checker that judges a collected event stream against a JSON expectation, then the
 * runner that produces such a stream and the reporter that totals many tests. Checker cases feed
 * hand-built lines straight to CheckEvents, while runner cases go through an adapter that replays
 * a recording, starts a process or calls an HTTP stub. A pass leaves the message empty and a
 * failure names the first broken check; a skipped test counts as passed for RunTest but carries a
 * message.
 */
#include "core/vlm_test.hpp"

#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// The live cases start this fixture program as a real process, so it has to be present and
// executable.
const std::string kFakeAgent = vt::FixturePath("harness/bin/vlm-fake-agent");
// Shared by the done events; the expectations below compare with this exit code 0 and session s1.
const char kDone[] = R"("exit_code":0,"session_id":"s1")";

// Event lines numbered from 1: each entry is a type and the members after
// seq (JSON text without braces).
TCollector Events(std::initializer_list<std::pair<const char*, const char*>> events) {
  TCollector collector;
  int seq = 0;
  for (const auto& [type, members] : events) {
    // Numbering by position keeps these streams valid for the seq check; a gap or a missing seq
    // has to be built with Raw.
    std::string line = R"({"type":")" + std::string(type) + R"(","run_id":"test","seq":)" + std::to_string(++seq);
    // Empty members add no comma, so {"start", ""} as the first entry becomes
    // {"type":"start","run_id":"test","seq":1}.
    if (*members) line += std::string(",") + members;
    collector.Add(line + "}");
  }
  return collector;
}

// Passes lines on untouched, for streams that Events cannot express, such as broken JSON,
// non-objects and wrong seq values.
TCollector Raw(std::initializer_list<std::string> lines) {
  TCollector collector;
  for (const std::string& line : lines) collector.Add(line);
  return collector;
}

// The two deltas join to "hello world", so an expected text like "o w" that spans both proves they
// are concatenated before the search.
TCollector Standard() {
  return Events({{"start", ""},
                 {"text", R"("delta":"hello ")"},
                 {"text", R"("delta":"world")"},
                 {"usage", R"("input_tokens":3,"output_tokens":4)"},
                 {"done", kDone}});
}

std::string Check(const TCollector& collector, const std::string& expect, int64_t ms = 0) {
  // The starting value shows that a pass really clears the string; with an empty start, a checker
  // that never wrote to it would look successful.
  std::string failure = "untouched";
  if (expect.empty()) {
    // A null expectation runs the structural checks alone. Empty text takes this branch because it
    // is not valid JSON and could not be parsed.
    CheckEvents(failure, collector, nullptr, ms);
  } else {
    const Json parsed = ParseJson(expect);
    CheckEvents(failure, collector, &parsed, ms);
  }
  return failure;
}

TEST(TestHarnessCheck, StructureOfTheStream) {
  // 79 one-byte characters and a two-byte é make 80 characters in 81 bytes, and the three y after
  // them must go. A cut at 80 bytes would split the é.
  const std::string long_bad = std::string(79, 'x') + "\xC3\xA9yyy";
  struct Case {
    const char* name;
    TCollector events;
    std::string failure;
  };
  // A line without seq reads as 0, and the message names the event by its position from 1, so the
  // gap case says event 2 has seq 3. In the last row there is exactly one done, so the count check
  // passes and the position check is the one to report.
  const Case cases[] = {
      {"well formed", Standard(), ""},
      {"no lines", TCollector(), "first event is not \"start\""},
      {"text first", Events({{"text", R"("delta":"x")"}, {"done", kDone}}), "first event is not \"start\""},
      {"not JSON", Raw({"not json"}), "an event line is not valid JSON: not json"},
      {"not an object", Raw({R"({"type":"start","seq":1})", "[1,2]"}), "an event line is not valid JSON: [1,2]"},
      {"cut to 80 characters", Raw({long_bad}),
       "an event line is not valid JSON: " + std::string(79, 'x') + "\xC3\xA9"},
      {"seq gap", Raw({R"({"type":"start","seq":1})", R"({"type":"done","seq":3})"}),
       "seq is not 1..n (event 2 has seq 3)"},
      {"seq missing", Raw({R"({"type":"start"})"}), "seq is not 1..n (event 1 has seq 0)"},
      {"no done", Events({{"start", ""}, {"text", R"("delta":"x")"}}), "expected exactly one \"done\", saw 0"},
      {"two dones", Events({{"start", ""}, {"done", kDone}, {"done", kDone}}), "expected exactly one \"done\", saw 2"},
      {"done not last", Events({{"start", ""}, {"done", kDone}, {"log", R"("level":"x")"}}),
       "\"done\" is not the last event"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Check(tc.events, ""), tc.failure) << tc.name;
    // The structural checks hold whatever is expected.
    EXPECT_EQ(Check(tc.events, R"({"exit": 99})").substr(0, tc.failure.size()), tc.failure) << tc.name;
  }
}

TEST(TestHarnessCheck, Expectations) {
  // A done without members and no usage event at all, to pin what missing values read as: exit
  // code -1, token counts -1 and an empty session.
  const TCollector bare = Events({{"start", ""}, {"done", ""}});
  // Of two error events the later code, timeout, is the one compared. The usage event here has no
  // counts, which read as 0, unlike the -1 for a stream that has no usage event.
  const TCollector errors = Events({{"start", ""},
                                    {"error", R"("code":"first")"},
                                    {"error", R"("code":"timeout")"},
                                    {"usage", ""},
                                    {"done", R"("exit_code":124)"}});
  // An error event without a code leaves the error code empty, and so it satisfies an expected
  // "none".
  const TCollector codeless = Events({{"start", ""}, {"error", R"("message":"m")"}, {"done", kDone}});
  struct Case {
    const char* name;
    // A reference lets several rows share one stream. The Standard() temporaries live as long as
    // the array because they are bound directly in its braces; giving Case a constructor would end
    // that and leave the references dangling.
    const TCollector& events;
    std::string expect;
    std::string failure;
  };
  // Wrongly typed expectations do not all act alike: a textual exit is ignored, a numeric
  // done_session still fails, a numeric error_code is compared as an empty string, and plain text
  // where an array belongs checks nothing. Order entries may skip events but use each one once, so
  // start, text, text, done passes over the usage event, while a third text finds no event left.
  // Checks run in a fixed order, so exit is reported first even when max_ms is written first.
  const Case cases[] = {
      {"all pass", Standard(),
       R"({"exit": 0, "done_session": "s1", "usage_in": 3, "usage_out": 4, "error_code": "none",
           "text_contains": ["hello world", "o w"], "text_not_contains": ["world hello"],
           "events_include": ["usage", "text"], "events_order": ["start", "text", "done"],
           "max_ms": 5})",
       ""},
      {"exit", Standard(), R"({"exit": 1})", "exit code 0, wanted 1"},
      {"exit not a number", Standard(), R"({"exit": "1"})", ""},
      {"exit absent in done", bare, R"({"exit": 0})", "exit code -1, wanted 0"},
      {"session", Standard(), R"({"done_session": "s2"})", "done.session_id is \"s1\""},
      {"session not a string", Standard(), R"({"done_session": 1})", "done.session_id is \"s1\""},
      {"session absent", bare, R"({"done_session": ""})", ""},
      {"usage in", Standard(), R"({"usage_in": 2})", "usage.input_tokens is 3"},
      {"no usage event", bare, R"({"usage_in": 0})", "usage.input_tokens is -1"},
      {"usage out", Standard(), R"({"usage_out": 5})", "usage.output_tokens is 4"},
      {"usage without counts", errors, R"({"usage_in": 0, "usage_out": 0})", ""},
      {"no error expected", errors, R"({"error_code": "none"})", "unexpected error event: timeout"},
      {"error without code", codeless, R"({"error_code": "none"})", ""},
      {"last error counts", errors, R"({"error_code": "timeout"})", ""},
      {"error missing", Standard(), R"({"error_code": "timeout"})", "error code \"\", wanted \"timeout\""},
      {"error code not a string", errors, R"({"error_code": 5})", "error code \"timeout\", wanted \"\""},
      {"text missing", Standard(), R"({"text_contains": ["hello", "nope"]})", "text does not contain \"nope\""},
      {"text missing cut", Standard(), R"({"text_contains": [")" + std::string(50, 'z') + R"("]})",
       "text does not contain \"" + std::string(40, 'z') + "\""},
      {"text forbidden", Standard(), R"({"text_not_contains": ["xyz", "lo wo"]})", "text contains forbidden \"lo wo\""},
      {"not an array", Standard(), R"({"text_contains": "nope", "events_include": "tool_call"})", ""},
      {"type missing", Standard(), R"({"events_include": ["usage", "tool_call"]})", "no \"tool_call\" event"},
      {"order kept apart", Standard(), R"({"events_order": ["start", "text", "text", "done"]})", ""},
      {"order broken", Standard(), R"({"events_order": ["text", "start"]})", "event order broken at \"start\""},
      {"order used up", Standard(), R"({"events_order": ["start", "text", "text", "text"]})",
       "event order broken at \"text\""},
      {"too slow", Standard(), R"({"max_ms": 4})", "took 5 ms, limit 4"},
      {"first failing check wins", Standard(), R"({"max_ms": 0, "text_contains": ["nope"], "exit": 3})",
       "exit code 0, wanted 3"},
      {"expect not an object", Standard(), R"(["exit", 3])", ""},
  };
  // Each row is judged as if it took 5 ms, so a max_ms of 5 passes and 4 fails: the limit itself
  // is still allowed.
  for (const Case& tc : cases) EXPECT_EQ(Check(tc.events, tc.expect, 5), tc.failure) << tc.name;
}

TEST(TestHarnessCheck, StringsFromJsonArray) {
  // Elements that are not strings become their JSON text, so 5 gives "5" and null gives "null".
  // The empty string keeps its place, so positions match the array.
  EXPECT_EQ(StringsFromJsonArray(ParseJson(R"(["a", 5, true, "", null])")),
            (std::vector<std::string>{"a", "5", "true", "", "null"}));
  for (const char* other : {R"("a")", "{}", "7", "null"}) {
    EXPECT_TRUE(StringsFromJsonArray(ParseJson(other)).empty()) << other;
  }
}

// Held by unique_ptr so that one helper serves both the tests that keep the adapter and those that
// hand it over to a TAdapterList.
std::unique_ptr<TAdapter> Adapter(const std::string& definition) {
  return std::make_unique<TAdapter>(ParseJson(definition));
}

// Builds replay text with one object per output line and a closing object for the exit code.
// Recording({"abc"}, 0) gives { "s" : 0, "l" : "abc" } and then { "exit" : 0 }. Quotes and control
// characters in a line are escaped, so each record stays on one line.
std::string Recording(std::initializer_list<std::string> stdout_lines, int exit_code) {
  std::string text;
  for (const std::string& line : stdout_lines) {
    text += "{ \"s\" : 0, \"l\" : " + WriteJsonString(line) + " }\n";
  }
  return text + "{ \"exit\" : " + std::to_string(exit_code) + " }\n";
}

TEST(TestHarnessRun, ReplayPassSkipAndFailure) {
  vt::TempDir fixtures;
  // The first line is longer than the cut for quoted events, and four lines give more events than
  // a failure message quotes.
  fixtures.Write("r.jsonl", Recording({std::string(200, 'q'), "abc", "third", "fourth"}, 0));
  const auto adapter = Adapter(R"({"id": "p"})");
  struct Case {
    std::string test;
    std::string mode;
    bool ok;
    std::string message;
  };
  // The first row looks for "qq", a line feed and "abc", so replayed lines must be joined by line
  // feeds. A replay member that is not a string counts as no fixture, and "live": false skips the
  // test in live mode even though it has a recording.
  const Case cases[] = {
      {R"({"replay": "r.jsonl", "expect": {"text_contains": ["qq\nabc"]}})", "replay", true, ""},
      {R"({"replay": "r.jsonl", "expect": {"exit": 0}})", "replay", true, ""},
      {R"({"expect": {"exit": 0}})", "replay", true, "skipped (no replay fixture)"},
      {R"({"replay": 7})", "replay", true, "skipped (no replay fixture)"},
      {R"({"replay": "r.jsonl", "live": false})", "live", true, "skipped (not a live test)"},
      {R"({"replay": "r.jsonl", "expect": {"exit": 1}})", "replay", false,
       "exit code 0, wanted 1\n"
       "      | {\"type\":\"start\",\"run_id\":\"test\",\"seq\":1,"},
  };
  for (const Case& tc : cases) {
    // The fixture folder must work with and without a trailing slash.
    for (const std::string& dir : {fixtures.path(), fixtures.path() + "/"}) {
      std::string message = "untouched";
      EXPECT_EQ(RunTest(*adapter, ParseJson(tc.test), tc.mode, dir, message), tc.ok) << tc.test;
      // A failure goes on with quoted events that vary in detail, so only its start is compared;
      // passes and skips are compared in full below.
      EXPECT_EQ(message.substr(0, tc.message.size()), tc.message) << tc.test;
      if (tc.ok) {
        EXPECT_EQ(message, tc.message) << tc.test;
      }
    }
  }
  std::string message;
  ASSERT_FALSE(RunTest(*adapter, ParseJson(R"({"replay": "r.jsonl", "expect": {"exit": 1}})"), "replay",
                       fixtures.path(), message));
  const std::vector<std::string> lines = vt::Lines(message);
  ASSERT_EQ(lines.size(), 4u) << message;
  // The indented bar in front of an event takes 8 characters, and at most 140 of the event itself
  // follow.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(lines[i].rfind("      | {\"type\":", 0), 0u) << lines[i];
    EXPECT_LE(lines[i].size(), 8u + 140u) << lines[i];
  }
  EXPECT_EQ(lines[2].size(), 8u + 140u) << "the long text event is cut";
  // Finding seq 3 on the last line shows that the events quoted are the first three, not the last.
  EXPECT_NE(lines[3].find("\"seq\":3"), std::string::npos) << lines[3];
}

TEST(TestHarnessRun, BrokenFixturesAreNotCaught) {
  vt::TempDir fixtures;
  // The broken line follows a valid one, so a reader that checked just the first line would miss
  // it.
  fixtures.Write("bad.jsonl", "{ \"s\" : 0, \"l\" : \"ok\" }\nnot json\n");
  const auto adapter = Adapter(R"({"id": "p"})");
  for (const char* name : {"bad.jsonl", "missing.jsonl"}) {
    const Json test = {{"replay", name}};
    std::string message;
    // An unreadable recording has to reach the caller as an exception, so that it cannot pass for
    // an ordinary failure or a skip.
    EXPECT_ANY_THROW(RunTest(*adapter, test, "replay", fixtures.path(), message)) << name;
  }
}

TEST(TestHarnessRun, LiveRunsTheAgentWithTheRequest) {
  vt::TempDir cwd;
  // The path is spliced into JSON text below, so it needs quoting and escaping first.
  const std::string agent = WriteJsonString(kFakeAgent);
  // The placeholders are filled from the request and the agent prints the result back, which lets
  // text_contains show what each one became. The edit tier adds an argument of its own, while
  // read_only adds none.
  const auto adapter = Adapter(R"({"id": "live", "command": )" + agent +
                               R"(, "args": ["say", "{prompt}|{model}|{session}|{cwd}"],
          "tiers": {"read_only": [], "edit": ["edit-mode"]}})");
  const auto hanging =
      Adapter(R"({"id": "hang", "command": )" + agent + R"(, "args": ["--hang"], "tiers": {"read_only": []}})");
  const auto missing = Adapter(R"({"id": "gone", "command": "/nonexistent/agent",
                                   "tiers": {"read_only": []}})");
  struct Case {
    // Points into the adapters owned by the locals above, which therefore have to outlive the
    // table.
    const TAdapter& adapter;
    std::string test;
    bool ok;
    std::string message;
  };
  // In the second row a number and an array stand where text belongs; they fill in as empty, as do
  // the absent session and cwd, which leaves just "|||". The third row names a recording that live
  // mode must not need. Tier shell is not among the adapter's tiers and ends with exit 2. The
  // hanging agent is stopped by its 1 second timeout, and max_ms leaves 4 more seconds for
  // stopping it.
  const Case cases[] = {
      {*adapter,
       R"({"request": {"prompt": "p", "model": "m", "session": "s", "cwd": )" + WriteJsonString(cwd.path()) + R"(},
           "expect": {"exit": 0, "done_session": "s", "error_code": "none",
                      "text_contains": ["p|m|s|)" +
           cwd.path() + R"(\n"]}})",
       true, ""},
      {*adapter, R"({"request": {"prompt": 5, "model": ["m"]}, "expect": {"text_contains": ["|||\n"]}})", true, ""},
      {*adapter, R"({"replay": "none.jsonl", "request": {"tier": "edit"}, "expect": {"exit": 0}})", true, ""},
      {*adapter, R"({"request": {"tier": "shell"}, "expect": {"exit": 2, "error_code": "tier_unsupported"}})", true,
       ""},
      {*hanging, R"({"request": {"timeout_s": 1}, "expect": {"exit": 124, "error_code": "timeout", "max_ms": 5000}})",
       true, ""},
      {*missing, R"({"live": true, "expect": {"exit": 127, "error_code": "start_failed"}})", true, ""},
      {*missing, R"({"expect": {"exit": 0}})", false, "exit code 127, wanted 0\n      | "},
  };
  for (const Case& tc : cases) {
    std::string message = "untouched";
    // The fixture folder does not exist, so a live run that tried to read from it would be
    // noticed.
    EXPECT_EQ(RunTest(tc.adapter, ParseJson(tc.test), "live", "/nonexistent", message), tc.ok) << tc.test << "\n"
                                                                                               << message;
    EXPECT_EQ(message.substr(0, tc.message.size()), tc.message) << tc.test;
  }
}

TEST(TestHarnessRun, LiveHttpRequestCarriesTheMessages) {
  HttpStub stub([](const HttpStubRequest&) {
    return HttpStubReply::Status(200, "{\"message\":{\"content\":\"pong\"},\"done\":true}\n");
  });
  // The {messages} placeholder is written as a string but has to be sent as a real JSON array,
  // while {model} stays a string.
  const auto adapter = Adapter(WriteJson(Json{{"id", "model"},
                                              {"transport", "http"},
                                              {"parser", "ollama_ndjson"},
                                              {"url", stub.Url("/api/chat")},
                                              {"body", {{"model", "{model}"}, {"messages", "{messages}"}}}}));
  // The earlier messages travel as JSON text inside a string, hence the escaped quotes.
  const Json test = ParseJson(R"({"request": {"prompt": "ping", "system": "be brief",
      "model": "tiny", "messages": "[{\"role\": \"assistant\", \"content\": \"earlier\"}]"},
      "expect": {"exit": 0, "text_contains": ["pong"]}})");
  std::string message;
  EXPECT_TRUE(RunTest(*adapter, test, "live", "", message)) << message;
  // Has to stop the test on failure, because the next line reads the first request.
  ASSERT_EQ(stub.RequestCount(), 1u);
  const Json body = ParseJson(stub.Requests()[0].body);
  // The system text goes first, the earlier messages keep their place in the middle and the prompt
  // comes last as a user message.
  EXPECT_EQ(body, ParseJson(R"({"model": "tiny", "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "assistant", "content": "earlier"},
      {"role": "user", "content": "ping"}]})"));
}

TEST(TestHarnessReport, LinesAndSummary) {
  vt::TempDir fixtures;
  fixtures.Write("r.jsonl", Recording({"abc"}, 0));
  // Two adapters share the id p, so choosing p must run the tests of both. The tests member of q
  // is not an array and r has none, and both add nothing to the totals.
  TAdapterList adapters;
  adapters.Add(Adapter(R"({"id": "p", "tests": [
      {"name": "ok", "replay": "r.jsonl", "expect": {"text_contains": ["abc"]}},
      {"replay": "r.jsonl", "expect": {"exit": 1}},
      {"name": "nofix"},
      {"name": 5, "replay": "r.jsonl"}]})"));
  adapters.Add(Adapter(R"({"id": "q", "tests": {"name": "not an array"}})"));
  adapters.Add(Adapter(R"({"id": "r"})"));
  adapters.Add(Adapter(R"({"id": "p", "tests": [{"name": "second p", "replay": "r.jsonl"}]})"));
  struct Case {
    std::string which;
    bool verbose;
    int32_t failed;
    std::vector<std::string> lines;  // the fail line's event lines are left out
  };
  // A missing name and a name that is not a string are both shown as a question mark. The three
  // escaped bytes are a dash in UTF-8.
  const std::string fail = "  FAIL  p / ?  \xE2\x80\x94 exit code 0, wanted 1";
  // Verbose adds just the line for the skipped test; the total counts it either way. For p the
  // passes are ok, the test with the numeric name and second p, which makes 3. An unknown or empty
  // id selects nothing and still prints the blank line and the summary.
  const Case cases[] = {
      {"all",
       false,
       1,
       {"  PASS  p / ok", fail, "  PASS  p / ?", "  PASS  p / second p", "", "replay: 3 passed, 1 failed, 1 skipped"}},
      {"p",
       true,
       1,
       {"  PASS  p / ok", fail, "  skip  p / nofix  skipped (no replay fixture)", "  PASS  p / ?",
        "  PASS  p / second p", "", "replay: 3 passed, 1 failed, 1 skipped"}},
      {"q", true, 0, {"", "replay: 0 passed, 0 failed, 0 skipped"}},
      {"nobody", false, 0, {"", "replay: 0 passed, 0 failed, 0 skipped"}},
      {"", false, 0, {"", "replay: 0 passed, 0 failed, 0 skipped"}},
  };
  for (const Case& tc : cases) {
    std::ostringstream out;
    EXPECT_EQ(RunTests(adapters, tc.which, "replay", fixtures.path(), tc.verbose, out), tc.failed) << tc.which;
    std::vector<std::string> lines;
    for (const std::string& line : vt::Lines(out.str())) {
      if (line.rfind("      | ", 0) != 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, tc.lines) << tc.which << "\n" << out.str();
    EXPECT_EQ(out.str().back(), '\n');
  }
}

TEST(TestHarnessReport, EveryFailureCounts) {
  vt::TempDir fixtures;
  // No output and exit code 3, so each test that wants exit 0 fails.
  fixtures.Write("r.jsonl", Recording({}, 3));
  Json tests = Json::array();
  // 300 is more than one byte can hold: a count cut down to a process exit status would come back
  // as 300 - 256 = 44.
  for (int i = 0; i < 300; ++i) tests.push_back({{"name", "t"}, {"replay", "r.jsonl"}, {"expect", {{"exit", 0}}}});
  TAdapterList adapters;
  adapters.Add(std::make_unique<TAdapter>(Json{{"id", "many"}, {"tests", tests}}));
  std::ostringstream out;
  EXPECT_EQ(RunTests(adapters, "all", "replay", fixtures.path(), false, out), 300);
  // The leading line feed makes sure the summary starts on a line of its own.
  EXPECT_NE(out.str().find("\nreplay: 0 passed, 300 failed, 0 skipped\n"), std::string::npos);
}

}  // namespace
