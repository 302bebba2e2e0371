/*
 * Feeds agent output line by line into the parsers and checks the two things they produce: events
 * sent through an emitter, and outcome fields such as session_id, the token counts, cost, failed
 * and error. TBench joins a parser to an emitter that stores a short text per event, so a test can
 * compare whole event lists. Line order matters for the Claude parser, which remembers streamed
 * text until the full message arrives. The later tests cover the choice of parser by name, the
 * shared line decoder, extreme nesting and lines from a real process.
 */
#include "core/vlm_parse.hpp"

#include "core/vlm_proc.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// One short text per event, enough to tell events apart.
std::string Describe(const Json& ev) {
  // An event of a kind not listed below comes back as its bare type, so an unexpected one still
  // breaks a list comparison instead of vanishing.
  const std::string type = JsonStr(ev, "type");
  if (type == "text") return "text|" + JsonStr(ev, "delta");
  if (type == "log") return "log|" + JsonStr(ev, "level") + "|" + JsonStr(ev, "message");
  if (type == "tool_call") return "tool_call|" + JsonStr(ev, "name") + "|" + WriteJson(ev["args"]);
  if (type == "tool_result") {
    return "tool_result|" + JsonStr(ev, "name") + "|" + (ev["ok"].get<bool>() ? "ok" : "failed") + "|" +
           JsonStr(ev, "summary");
  }
  return type;
}

// A parser on an emitter whose lines are kept.
struct TBench {
  // The emitter's callback captures this, so a bench must stay where it was built; a copied or
  // moved one would still write into the old object's events.
  explicit TBench(const std::string& name, const Json& def = Json::object())
      : emitter("run", [this](const std::string& line) { events.push_back(Describe(ParseJson(line))); }),
        parser(MakeParser(name, emitter, def)) {}

  TBench& Feed(std::initializer_list<std::string> lines) {
    for (const auto& l : lines) parser->Feed(l);
    return *this;
  }
  // A missing fixture is reported with EXPECT because ASSERT can't be used in a function that
  // returns a value. The loop then reads nothing and the event comparison fails as well. getline
  // drops the line feed, so the parser sees bare lines.
  TBench& FeedFile(const std::string& fixture) {
    std::ifstream f(vt::FixturePath(fixture));
    EXPECT_TRUE(f.good()) << fixture;
    for (std::string line; std::getline(f, line);) parser->Feed(line);
    return *this;
  }

  // Members are built in this order and destroyed in reverse: the emitter's callback writes to
  // events, and the parser is made with the emitter, so each must come after what it uses.
  std::vector<std::string> events;
  TEventEmitter emitter;
  std::unique_ptr<TParser> parser;
};

using TLines = std::vector<std::string>;

TEST(ClaudeStreamParser, DeltasFollowedByTheFullMessageGiveTheTextOnce) {
  TBench b("claude_stream_json");
  b.FeedFile("agents/claude_deltas_then_full.jsonl");
  // The text events join to "Hello again" once. If the full message were emitted too, the same
  // words would appear a second time.
  EXPECT_EQ(b.events, (TLines{"log|debug|system:hook_started", "text|Hel", "text|lo", "text| again"}));
  EXPECT_EQ(b.parser->session_id, "sess-1");
  EXPECT_EQ(b.parser->input_tokens, 12);
  EXPECT_EQ(b.parser->output_tokens, 34);
  EXPECT_DOUBLE_EQ(b.parser->cost, 0.0123);
  EXPECT_FALSE(b.parser->failed);
}

TEST(ClaudeStreamParser, ToolsUnknownLinesAndAFailedResult) {
  TBench b("claude_stream_json");
  b.FeedFile("agents/claude_tools.jsonl");
  // A tool result carries the tool_use_id in its name field, here tu_1 and tu_2, not the name of
  // the tool. Content that isn't a string is written out as spaced JSON. Unknown event types and
  // lines that aren't JSON become log events, so nothing unexpected stops the run.
  EXPECT_EQ(b.events, (TLines{
                          "text|Let me look.",
                          "tool_call|Read|{\"file_path\":\"/tmp/a.txt\"}",
                          "tool_result|tu_1|ok|file body",
                          "tool_result|tu_2|failed|[{ \"type\" : \"text\", \"text\" : \"no such file\" }]",
                          "log|info|unhandled event type: rate_limit",
                          "log|raw|not json at all",
                      }));
  EXPECT_TRUE(b.parser->failed);
  EXPECT_EQ(b.parser->error, "error_max_turns");
  EXPECT_EQ(b.parser->session_id, "sess-2");
  EXPECT_EQ(b.parser->input_tokens, 100);
  EXPECT_EQ(b.parser->output_tokens, 7);
  EXPECT_DOUBLE_EQ(b.parser->cost, 0.5);
}

TEST(ClaudeStreamParser, SingleLines) {
  // Longer than the 400 characters a tool result summary may hold, so the expected event shows the
  // cut.
  const std::string long_text(500, 'y');
  // One streamed piece of text, "d", put in front of full messages to test when they are
  // suppressed.
  const std::string delta =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"d"}}})";
  // A streamed "d" suppresses the text of the next assistant message and of that one alone: the
  // following "next" is emitted again, and a user message in between changes nothing. A type that
  // isn't a string reads as empty, as does a missing subtype. Array entries that aren't objects
  // are skipped. A tool call without input gets {}, and is_error must be a real boolean, so "yes"
  // still counts as ok.
  struct TCase {
    TLines lines;
    TLines events;
  } cases[] = {
      {{R"({"type":"system","subtype":"init"})"}, {}},
      {{R"({"type":"system"})"}, {"log|info|system:"}},
      {{R"({"type":"system","subtype":"compact"})"}, {"log|info|system:compact"}},
      {{R"({"subtype":"x"})"}, {"log|info|unhandled event type: "}},
      {{R"({"type":7})"}, {"log|info|unhandled event type: "}},
      {{"", "   ", "\t"}, {}},
      {{"[1,2]"}, {"log|raw|[1,2]"}},
      // Deltas of other kinds, and empty text deltas.
      {{R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})"},
       {"text|"}},
      // The next assistant message after the streamed one is emitted again.
      {{delta, R"({"type":"assistant","message":{"content":[{"type":"text","text":"d"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"next"}]}})"},
       {"text|d", "text|next"}},
      // A user message does not end the streamed message.
      {{delta, R"({"type":"user","message":{"content":[{"type":"text","text":"u"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"d"}]}})"},
       {"text|d"}},
      {{R"({"type":"assistant","message":{"content":[1,"x",{"type":"thinking","thinking":"t"},{"type":"text"}]}})"},
       {"text|"}},
      {{R"({"type":"assistant","message":{"content":"not an array"}})"}, {}},
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"},{"type":"tool_use","input":[1,"a"]},{"type":"tool_use","name":"N","input":"s"}]}})"},
       {"tool_call|Bash|{}", "tool_call||[1,\"a\"]", "tool_call|N|\"s\""}},
      {{R"({"type":"user","message":{"content":[{"type":"tool_result"},{"type":"tool_result","tool_use_id":"t","is_error":"yes","content":{"a":1,"b":[true,null,"x"],"c":{},"d":[]}}]}})"},
       {"tool_result||ok|", R"(tool_result|t|ok|{ "a" : 1, "b" : [true, null, "x"], "c" : {}, "d" : [] })"}},
      {{R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + long_text +
        R"("}]}})"},
       {"tool_result|t|ok|" + long_text.substr(0, 400)}},
      {{R"({"type":"result","subtype":"success","result":"final words","is_error":false})"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh bench per case, since the memory of streamed text would otherwise leak from one case
    // into the next.
    TBench b("claude_stream_json");
    for (const auto& l : c.lines) b.parser->Feed(l);
    EXPECT_EQ(b.events, c.events) << c.lines[0];
  }
}

TEST(ClaudeStreamParser, ResultOutcome) {
  // is_error set to true fails the run even with subtype success, and an error subtype fails it
  // even with is_error false; a result with neither passes. The error text is the result string in
  // the third row, the subtype in the fourth, and the plain word "error" when the line offers
  // nothing. A result of 5 isn't text, so the last row uses the subtype.
  struct TCase {
    std::string line;
    bool failed;
    std::string error;
  } cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})", false, ""},
      {R"({"type":"result"})", false, ""},
      {R"({"type":"result","is_error":true,"subtype":"success","result":"API Error: 500"})", true, "API Error: 500"},
      {R"({"type":"result","is_error":false,"subtype":"error_max_turns"})", true, "error_max_turns"},
      {R"({"type":"result","is_error":true})", true, "error"},
      {R"({"type":"result","is_error":"true","subtype":"error_during_execution","result":5})", true,
       "error_during_execution"},
  };
  for (const auto& c : cases) {
    TBench b("claude_stream_json");
    b.Feed({c.line});
    EXPECT_EQ(b.parser->failed, c.failed) << c.line;
    EXPECT_EQ(b.parser->error, c.error) << c.line;
    // Result lines yield no events, so callers learn the outcome from the fields alone.
    EXPECT_TRUE(b.events.empty()) << c.line;
  }
}

TEST(ClaudeStreamParser, SessionIdAndCounts) {
  TBench b("claude_stream_json");
  // Values of the wrong type don't get through. The numeric id 42 leaves "first" in place, 3.9
  // tokens are cut to 3, and the strings "7" and "1" count as 0.
  b.Feed(
      {R"({"type":"system","subtype":"init","session_id":"first"})",
       R"({"type":"system","subtype":"init","session_id":42})",
       R"({"type":"result","subtype":"success","total_cost_usd":"1","usage":{"input_tokens":3.9,"output_tokens":"7"}})"});
  EXPECT_EQ(b.parser->session_id, "first");
  EXPECT_EQ(b.parser->input_tokens, 3);
  EXPECT_EQ(b.parser->output_tokens, 0);
  EXPECT_EQ(b.parser->cost, 0);
}

// The byte 0xFF can't occur in UTF-8. It becomes U+FFFD and the line is still read as a message,
// where a raw log line would lose the structure. The literals are split after the escape because a
// following b would be read as another hex digit.
TEST(ClaudeStreamParser, InvalidUtf8InsideAMessageStaysText) {
  TBench b("claude_stream_json");
  b.Feed(
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xFF"
       "b\"}]}}"});
  EXPECT_EQ(b.events, (TLines{"text|a\xEF\xBF\xBD"
                              "b"}));
}

TEST(OllamaParser, TextCountsAndErrors) {
  TBench fixture("ollama_ndjson");
  fixture.FeedFile("agents/ollama.ndjson");
  EXPECT_EQ(fixture.events, (TLines{"text|Hel", "text|lo"}));
  EXPECT_EQ(fixture.parser->input_tokens, 26);
  EXPECT_EQ(fixture.parser->output_tokens, 298);
  EXPECT_FALSE(fixture.parser->failed);

  // An error ends the handling of its line: the response and eval_count beside it are ignored, and
  // an error that isn't a string fails the run with an empty text. Otherwise a non-empty response
  // is preferred to message.content. Counts are taken when done is the boolean true, so "true" as
  // a string leaves them at 0, while a response of 5 gives no text but doesn't block the counts.
  struct TCase {
    std::string line;
    TLines events;
    bool failed;
    std::string error;
    int64_t in, out;
  } cases[] = {
      {R"({"error":"model 'x' not found","response":"ignored","done":true,"eval_count":4})",
       {},
       true,
       "model 'x' not found",
       0,
       0},
      {R"({"error":{"code":1}})", {}, true, "", 0, 0},
      {R"({"done":true})", {}, false, "", 0, 0},
      {R"({"response":"r","message":{"content":"m"}})", {"text|r"}, false, "", 0, 0},
      {R"({"response":"","message":{"content":"m"},"done":"true","eval_count":4})", {"text|m"}, false, "", 0, 0},
      {R"({"response":5,"done":true,"prompt_eval_count":1,"eval_count":2})", {}, false, "", 1, 2},
      {"not json", {"log|raw|not json"}, false, "", 0, 0},
      {"  ", {}, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    TBench b("ollama_ndjson");
    b.Feed({c.line});
    EXPECT_EQ(b.events, c.events) << c.line;
    EXPECT_EQ(b.parser->failed, c.failed) << c.line;
    EXPECT_EQ(b.parser->error, c.error) << c.line;
    EXPECT_EQ(b.parser->input_tokens, c.in) << c.line;
    EXPECT_EQ(b.parser->output_tokens, c.out) << c.line;
  }
}

TEST(OpenAiSseParser, EventsCountsAndErrors) {
  TBench fixture("openai_sse");
  fixture.FeedFile("agents/openai.sse");
  // The "event:" line of the SSE format isn't interpreted, it just shows up as a raw log.
  EXPECT_EQ(fixture.events, (TLines{"log|raw|event: message", "text|Hel", "text|lo"}));
  EXPECT_EQ(fixture.parser->input_tokens, 5);
  EXPECT_EQ(fixture.parser->output_tokens, 2);

  // The prefix "data:" must start the line; a leading space turns the whole line into a raw log.
  // Comments, blank lines, empty payloads and [DONE] are silent. A payload that isn't a JSON
  // object is logged without its prefix. An error outranks choices in the same payload, and one
  // without a message gives the word "error".
  struct TCase {
    std::string line;
    TLines events;
    bool failed;
    std::string error;
  } cases[] = {
      {": comment", {}, false, ""},
      {"", {}, false, ""},
      {"data: [DONE]", {}, false, ""},
      {"data:", {}, false, ""},
      {"data:   ", {}, false, ""},
      {"dat", {"log|raw|dat"}, false, ""},
      {" data: {}", {"log|raw| data: {}"}, false, ""},
      {"data: not json", {"log|raw|not json"}, false, ""},
      {"data: [1]", {"log|raw|[1]"}, false, ""},
      {R"(data: {"choices":[]})", {}, false, ""},
      {R"(data: {"choices":["x"]})", {}, false, ""},
      {R"(data: {"choices":[{"delta":{"content":7}}]})", {}, false, ""},
      {R"(data: {"error":{"message":"rate limited"},"choices":[{"delta":{"content":"no"}}]})",
       {},
       true,
       "rate limited"},
      {R"(data: {"error":"flat"})", {}, true, "error"},
  };
  for (const auto& c : cases) {
    TBench b("openai_sse");
    b.Feed({c.line});
    EXPECT_EQ(b.events, c.events) << c.line;
    EXPECT_EQ(b.parser->failed, c.failed) << c.line;
    EXPECT_EQ(b.parser->error, c.error) << c.line;
  }

  // A later usage object replaces the earlier one as a whole and isn't added to it: the prompt
  // count goes from 1 to 9, not 10, and the missing completion count drops from 2 to 0.
  TBench later("openai_sse");
  later.Feed(
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", R"(data: {"usage":{"prompt_tokens":9}})"});
  EXPECT_EQ(later.parser->input_tokens, 9);
  EXPECT_EQ(later.parser->output_tokens, 0);
}

TEST(JsonlGenericParser, TextKeyFromTheDefinition) {
  // 312 characters in all, so the info log is expected to hold the first 200.
  const std::string long_line = R"({"other":")" + std::string(300, 'q') + R"("})";
  TBench custom("jsonl_generic", Json::parse(R"({"text_key":"out"})"));
  // An object without usable text, whether the key is absent or its value empty, is logged as info
  // with the line itself. Text after the closing brace makes the line invalid JSON and therefore a
  // raw log.
  custom.Feed({R"({"out":"hi"})", R"({"text":"no"})", R"({"out":""})", long_line, R"({"out":"x"} trailing)", ""});
  EXPECT_EQ(custom.events, (TLines{"text|hi", R"(log|info|{"text":"no"})", R"(log|info|{"out":""})",
                                   "log|info|" + long_line.substr(0, 200), R"(log|raw|{"out":"x"} trailing)"}));

  // No key, a key that isn't a string and a null definition all fall back to "text".
  for (const Json& def : {Json::object(), Json::parse(R"({"text_key":5})"), Json()}) {
    TBench b("jsonl_generic", def);
    b.Feed({R"({"text":"t","out":"o"})"});
    EXPECT_EQ(b.events, (TLines{"text|t"})) << def.dump();
  }
}

TEST(PlainParser, EveryLineIsTextWithALineFeed) {
  TBench b("plain");
  // The line feed lost when the output was split into lines is put back, so even an empty line
  // yields "\n". JSON isn't decoded here.
  b.Feed({"a", "", "{\"text\":\"json too\"}"});
  EXPECT_EQ(b.events, (TLines{"text|a\n", "text|\n", "text|{\"text\":\"json too\"}\n"}));
}

TEST(MakeParser, ChoosesByExactName) {
  // No line is fed in this test, so the emitter has nothing to send and can do without a callback.
  TEventEmitter emitter("run", nullptr);
  const Json def = Json::object();
  // T appears in no parameter and can't be deduced, hence the explicit operator() calls below. The
  // parser is a temporary that lives until the end of the return expression, long enough for the
  // cast.
  auto is = [&]<typename T>(const std::string& name) {
    return dynamic_cast<T*>(MakeParser(name, emitter, def).get()) != nullptr;
  };
  EXPECT_TRUE(is.operator()<TClaudeStreamParser>("claude_stream_json"));
  EXPECT_TRUE(is.operator()<TOllamaParser>("ollama_ndjson"));
  EXPECT_TRUE(is.operator()<TOpenAiSseParser>("openai_sse"));
  EXPECT_TRUE(is.operator()<TJsonlGenericParser>("jsonl_generic"));
  // Names that don't match exactly, through case, a trailing space or emptiness, get the plain
  // parser rather than an error or null.
  for (const std::string name : {"plain", "", "Claude_stream_json", "openai_sse ", "anything"}) {
    EXPECT_TRUE(is.operator()<TPlainParser>(name)) << name;
  }
}

TEST(ParseJsonLine, ObjectsOnly) {
  std::vector<std::string> logs;
  TEventEmitter emitter("run", [&](const std::string& line) { logs.push_back(Describe(ParseJson(line))); });
  // Blank lines give no object and no log, which is checked before anything else can add to logs.
  EXPECT_FALSE(ParseJsonLine(" \t ", emitter));
  EXPECT_FALSE(ParseJsonLine("", emitter));
  EXPECT_TRUE(logs.empty());
  const auto obj = ParseJsonLine(" {\"a\":1} ", emitter);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["a"], 1);
  // Valid JSON that isn't an object is refused just like broken JSON. The log keeps the line as it
  // came, with its leading space.
  EXPECT_FALSE(ParseJsonLine(" \"str\"", emitter));
  EXPECT_FALSE(ParseJsonLine("{\"a\":", emitter));
  EXPECT_EQ(logs, (TLines{"log|raw| \"str\"", "log|raw|{\"a\":"}));
}

// A line nested far deeper than any agent writes is not JSON to the parsers:
// it becomes a raw log line and the run goes on.
TEST(ParseJsonLine, DeepNestingIsARawLineInEveryParser) {
  // The brackets balance, so the depth of 50000 is the sole reason to refuse the text. Code that
  // recurses once per level could run out of stack on it.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string tool_use =
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\","
      "\"name\":\"Bash\",\"input\":" +
      deep + "}]}}";
  const std::string tool_result =
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\","
      "\"tool_use_id\":\"t1\",\"content\":" +
      deep + "}]}}";
  struct Case {
    const char* parser;
    std::string line;
    std::string raw;  // the text of the raw log line
  };
  const Case cases[] = {
      {"claude_stream_json", tool_use, tool_use},
      {"claude_stream_json", tool_result, tool_result},
      {"ollama_ndjson", "{\"response\":" + deep + "}", "{\"response\":" + deep + "}"},
      {"openai_sse", "data: {\"choices\":" + deep + "}", "{\"choices\":" + deep + "}"},
      {"jsonl_generic", "{\"text\":" + deep + "}", "{\"text\":" + deep + "}"},
  };
  for (const Case& c : cases) {
    TBench b(c.parser);
    // The second line is ordinary, so feeding it shows that the parser can still be used after the
    // refused one.
    b.Feed({c.line, "{\"type\":\"result\",\"response\":\"after\",\"text\":\"after\"}"});
    // Must stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(b.events.empty()) << c.parser;
    EXPECT_EQ(b.events.front(), "log|raw|" + c.raw) << c.parser;
  }
}

// The stand-in agent prints the canned stream through a real pipe; the
// lines reach the parser as the runner hands them out.
TEST(ParsersOverRealOutput, ClaudeStreamThroughTheProcessRunner) {
  TBench b("claude_stream_json");
  const TProcResult res = RunProcess({.program = vt::FixturePath("agents/stand_in.sh"),
                                      .args = {"cat:claude_deltas_then_full.jsonl", "err:warning on stderr"},
                                      .timeout_s = 10,
                                      .on_line = [&](const std::string& line, bool is_stderr) {
                                        if (!is_stderr) b.parser->Feed(line);
                                      }});
  EXPECT_EQ(res.exit_code, 0);
  std::string text;
  for (const auto& e : b.events) {
    // rfind with position 0 is a prefix test, and substr(5) drops "text|". Joining the pieces
    // makes the check independent of how the text was divided into events.
    if (e.rfind("text|", 0) == 0) text += e.substr(5);
  }
  EXPECT_EQ(text, "Hello again");
  EXPECT_EQ(b.parser->session_id, "sess-1");
}

}  // namespace
