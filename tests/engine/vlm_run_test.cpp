// The runner driven directly: real stand-in agents over the process
// transport, a loopback stub over the HTTP transport, recordings and replays,
// and the outcome table with its priorities.
#include "core/vlm_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

namespace {

// The result line has is_error false, and the failure shows in the subtype alone. With the stream
// parser the tests expect it to end as tool_error with the subtype as message.
const char kFailedResult[] = R"(out:{"type":"result","subtype":"error_max_turns","is_error":false})";

// The script takes the whole prompt as one argument and performs the steps named in it, so a
// test's prompt is its scenario. Only read_only is mapped as a tier, which makes any other tier
// name unsupported. The 30 s limit lies above the 20 s sleeps, so a cancelled run can't be
// mistaken for a timed-out one.
Json StepsDefinition(const std::string& parser = "plain") {
  return Json{{"id", "steps"},
              {"command", vt::FixturePath("run/steps.sh")},
              {"args", Json::array({"{prompt}"})},
              {"parser", parser},
              {"tiers", Json{{"read_only", Json::array()}}},
              {"limits", Json{{"timeout_s", 30}, {"max_output_kb", 64}}}};
}

TRunRequest Prompt(const std::string& steps) {
  TRunRequest request;
  request.prompt = steps;
  return request;
}

// A runner whose events are collected as parsed JSON objects.
class RunHarness {
 public:
  // The emitter's callback captures this harness by address, and the runner is built on the
  // emitter. A copied or moved harness would still collect into the old object.
  explicit RunHarness(Json definition = StepsDefinition())
      : adapter(std::move(definition)),
        emitter("test-run", [this](const std::string& line) { Collect(line); }),
        runner(emitter) {}

  int32_t Run(const TRunRequest& request) { return runner.Run(adapter, request); }
  int32_t Replay(const std::string& path, const TRunRequest& request = {}) {
    return runner.Replay(adapter, request, path);
  }

  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const Json& e : events) types.push_back(e["type"]);
    return types;
  }
  std::vector<Json> OfType(const std::string& type) const {
    std::vector<Json> found;
    for (const Json& e : events) {
      if (e["type"] == type) found.push_back(e);
    }
    return found;
  }
  std::string Text() const {
    std::string text;
    for (const Json& e : OfType("text")) text += e["delta"].get<std::string>();
    return text;
  }
  // Gives a null JSON value when there is no such event, which is what the is_null() checks on
  // "error" rely on.
  Json Last(const std::string& type) const {
    const std::vector<Json> found = OfType(type);
    return found.empty() ? Json() : found.back();
  }

  // Order matters here: members are built from top to bottom, so the event list and counter exist
  // before the emitter that fills them, and the emitter before the runner that uses it.
  TAdapter adapter;
  std::vector<Json> events;
  // Atomic because the HTTP stub's reply waits on it while Run is still blocking the test's own
  // thread.
  std::atomic<int> text_events{0};
  TEventEmitter emitter;
  TRunner runner;

 private:
  void Collect(const std::string& line) {
    events.push_back(ParseJson(line));
    // Counted after the event is stored. The vector has no lock, so code on another thread may
    // look at this counter but not at the events.
    if (events.back()["type"] == "text") ++text_events;
  }
};

// start first; at most one error, then usage and done last; seq 1..n.
void ExpectClosingShape(const RunHarness& h) {
  const std::vector<std::string> types = h.Types();
  // Start, usage and done are the shortest stream possible. The assertion also keeps the size() -
  // 2 and size() - 3 indexes below in range. Being fatal, it leaves this helper but not the test
  // that called it.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types[types.size() - 2], "usage");
  EXPECT_EQ(types.back(), "done");
  EXPECT_LE(h.OfType("error").size(), 1u);
  if (!h.OfType("error").empty()) {
    EXPECT_EQ(types[types.size() - 3], "error");
  }
  // The index is zero-based and seq starts at 1, so a lost, repeated or reordered event shows up
  // at its position.
  for (size_t i = 0; i < h.events.size(); ++i) EXPECT_EQ(h.events[i]["seq"], i + 1);
}

// The error event (none when `code` is empty; the message is not checked
// when empty) and the done event's exit code.
void ExpectOutcome(const RunHarness& h, const std::string& code, const std::string& message, bool retryable,
                   int32_t exit_code) {
  const Json error = h.Last("error");
  // Checked before the early return, so that runs without an error event have their exit code
  // verified too.
  EXPECT_EQ(h.Last("done")["exit_code"], exit_code);
  if (code.empty()) {
    EXPECT_TRUE(error.is_null()) << error.dump();
    return;
  }
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], code);
  if (!message.empty()) {
    EXPECT_EQ(error["message"], message);
  }
  EXPECT_EQ(error["retryable"], retryable);
}

TEST(Runner, OutcomesOfProcessRuns) {
  struct Case {
    const char* name;
    std::string parser, steps;
    int32_t timeout_s, max_output_kb;
    std::string tier, command;
    std::string error_code, message;  // "" : no error event / message not checked
    bool retryable;
    int32_t exit_code;
  };
  const std::string failed = kFailedResult;
  // A signal death is reported as 128 plus the signal number, so KILL (9) gives 137. A failure
  // told by the agent keeps a nonzero exit code, 3 staying 3, but turns 0 into 1 so that the
  // caller sees it. The failed result is printed before the 20 s sleep, and the 1 s limit still
  // wins with 124.
  const Case cases[] = {
      {"clean exit", "plain", "out:hello", 0, 0, "", "", "", "", false, 0},
      {"own exit code", "plain", "out:x exit:3", 0, 0, "", "", "exit_code", "the process exited with status 3", false,
       3},
      {"killed by a signal", "plain", "kill:KILL", 0, 0, "", "", "exit_code", "the process exited with status 137",
       false, 137},
      {"agent failure keeps the exit code", "claude_stream_json", failed + " exit:3", 0, 0, "", "", "tool_error",
       "error_max_turns", false, 3},
      {"agent failure on exit 0", "claude_stream_json", failed, 0, 0, "", "", "tool_error", "error_max_turns", false,
       1},
      {"time limit beats agent failure", "claude_stream_json", failed + " sleep:20", 1, 0, "", "", "timeout",
       "the run exceeded its time limit", true, 124},
      {"output limit", "plain", "flood:300000 sleep:20", 0, 64, "", "", "output_limit",
       "the run produced more output than the limit allows", false, 125},
      {"missing program", "plain", "out:x", 0, 0, "", "/nonexistent/agent-7f3a", "start_failed",
       "program not found: /nonexistent/agent-7f3a", false, 127},
      {"unmapped tier", "plain", "out:x", 0, 0, "shell", "", "tier_unsupported", "", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json definition = StepsDefinition(c.parser);
    // An empty command in a row keeps the step script; the "missing program" row replaces it with
    // a path that can't be started.
    if (!c.command.empty()) definition["command"] = c.command;
    RunHarness h(definition);
    TRunRequest request = Prompt(c.steps);
    request.timeout_s = c.timeout_s;
    request.max_output_kb = c.max_output_kb;
    request.tier = c.tier;
    const int64_t started = MonotonicMs();
    EXPECT_EQ(h.Run(request), c.exit_code);
    // Two rows end in a 20 s sleep. Staying under 10 s proves that the time and output limits stop
    // the process instead of waiting for it.
    EXPECT_LT(MonotonicMs() - started, 10000);
    ExpectClosingShape(h);
    ExpectOutcome(h, c.error_code, c.message, c.retryable, c.exit_code);
  }
}

TEST(Runner, UnmappedTierReportsZeroUsage) {
  RunHarness h;
  TRunRequest request = Prompt("out:x");
  // This tier is absent from StepsDefinition, so the run is refused. The step "out:x" would have
  // produced a text event, and the event list below has none.
  request.tier = "shell";
  request.session = "s-9";
  EXPECT_EQ(h.Run(request), 2);
  EXPECT_EQ(h.Types(), (std::vector<std::string>{"start", "error", "usage", "done"}));
  const Json usage = h.Last("usage");
  EXPECT_EQ(usage["input_tokens"], 0);
  EXPECT_EQ(usage["output_tokens"], 0);
  // Usage is still sent for a refused run, with zero seconds as well as zero tokens, so readers of
  // the stream get the same closing events as after a real run.
  EXPECT_EQ(usage["seconds"], 0.0);
  EXPECT_EQ(h.Last("done")["session_id"], "s-9");
}

TEST(Runner, FinishRunTakesTheFirstMatchingRow) {
  struct Case {
    int32_t exit_code;
    bool timed_out, cancelled, output_limit;
    std::string start_error, http_error;
    int32_t status;
    std::string code, message;
    bool retryable;
    int32_t final_code;
  };
  // Early rows also set the causes that rank below them, which proves the order: start error, time
  // limit, cancel, output limit, HTTP error text, HTTP status, exit code. Statuses 0, 200 and 299
  // are no error, while 302 is. Error text and 5xx are retryable, 404 and 302 are not. HTTP
  // failures turn exit code 0 into 1 but keep a 3.
  const Case cases[] = {
      {-1, true, true, true, "program not found: x", "boom", 503, "start_failed", "program not found: x", false, 127},
      {143, true, true, true, "", "boom", 503, "timeout", "the run exceeded its time limit", true, 124},
      {143, false, true, true, "", "", 0, "cancelled", "the run was cancelled", false, 130},
      {0, false, false, true, "", "boom", 0, "output_limit", "the run produced more output than the limit allows",
       false, 125},
      {0, false, false, false, "", "connection refused", 503, "http_error", "connection refused", true, 1},
      {3, false, false, false, "", "connection refused", 0, "http_error", "connection refused", true, 3},
      {0, false, false, false, "", "", 503, "http_error", "the server answered HTTP 503", true, 1},
      {0, false, false, false, "", "", 500, "http_error", "the server answered HTTP 500", true, 1},
      {0, false, false, false, "", "", 404, "http_error", "the server answered HTTP 404", false, 1},
      {0, false, false, false, "", "", 302, "http_error", "the server answered HTTP 302", false, 1},
      {0, false, false, false, "", "", 299, "", "", false, 0},
      {0, false, false, false, "", "", 0, "", "", false, 0},
      {2, false, false, false, "", "", 200, "exit_code", "the process exited with status 2", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.status));
    RunHarness h;
    // FinishRun is called without a Run before it, so combinations that a real process would
    // hardly produce can be tested. For that reason the full event order is not checked here.
    const int32_t got = h.runner.FinishRun(h.adapter, TRunRequest{},
                                           {.exit_code = c.exit_code,
                                            .timed_out = c.timed_out,
                                            .cancelled = c.cancelled,
                                            .output_limit = c.output_limit,
                                            .start_error = c.start_error,
                                            .http_error = c.http_error,
                                            .http_status = c.status});
    EXPECT_EQ(got, c.final_code);
    ExpectOutcome(h, c.code, c.message, c.retryable, c.final_code);
  }
}

TEST(Runner, ClaudeDeltasThenFullMessageGiveTheTextOnce) {
  RunHarness h(StepsDefinition("claude_stream_json"));
  TRunRequest request = Prompt("cat:claude_deltas_then_full.jsonl");
  request.session = "given";
  EXPECT_EQ(h.Run(request), 0);
  // The fixture sends the text as deltas and then again as a full message. The second copy must be
  // dropped, leaving three text events instead of a doubled text.
  EXPECT_EQ(h.Text(), "Hello again");
  EXPECT_EQ(h.OfType("text").size(), 3u);
  const Json usage = h.Last("usage");
  EXPECT_EQ(usage["input_tokens"], 12);
  EXPECT_EQ(usage["output_tokens"], 34);
  EXPECT_DOUBLE_EQ(usage["cost"].get<double>(), 0.0123);
  // The session named by the agent replaces the requested one at the end of the run. The start
  // event goes out before the agent has spoken, so it still carries "given".
  EXPECT_EQ(h.Last("done")["session_id"], "sess-1");
  EXPECT_EQ(h.runner.ResultSession(), "sess-1");
  EXPECT_EQ(h.events.front()["session_id"], "given");
}

TEST(Runner, DoneCarriesTheRequestSessionWhenTheAgentGivesNone) {
  RunHarness h;
  TRunRequest request = Prompt("out:x");
  // The plain parser finds no session in "x", so the done event falls back to the one in the
  // request.
  request.session = "chat-7";
  request.model = "m1";
  EXPECT_EQ(h.Run(request), 0);
  EXPECT_EQ(h.events.front()["adapter"], "steps");
  EXPECT_EQ(h.events.front()["model"], "m1");
  EXPECT_EQ(h.Last("done")["session_id"], "chat-7");
}

TEST(Runner, StandardErrorBecomesLogEvents) {
  RunHarness h;
  EXPECT_EQ(h.Run(Prompt("err:warning-one")), 0);
  const std::vector<Json> logs = h.OfType("log");
  // One line on standard error makes one log event, without its newline, and adds nothing to the
  // text.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "stderr");
  EXPECT_EQ(logs[0]["message"], "warning-one");
  EXPECT_EQ(h.Text(), "");
}

TEST(Runner, StdinPromptNeverReachesTheArguments) {
  Json definition = StepsDefinition();
  definition["command"] = vt::FixturePath("agents/stand_in.sh");
  definition["prompt_via"] = "stdin";
  // With the prompt sent through stdin, the {prompt} placeholder expands to an empty string. The
  // argument itself stays in the list, which gives the bare "arg:" at the end of the expected
  // text.
  definition["args"] = Json::array({"stdin", "argv", "{prompt}"});
  RunHarness h(definition);
  EXPECT_EQ(h.Run(Prompt("private words\n")), 0);
  EXPECT_EQ(h.Text(), "private words\narg:stdin\narg:argv\narg:\n");
}

TEST(Runner, EnvironmentEntriesAndTheirSecrets) {
  Json definition = StepsDefinition();
  // Values are expanded like arguments, so {model} becomes m1, and the number 42 is passed as
  // text. VLM_EXTRA is not defined here and prints as empty, ready for the second block to supply
  // it.
  definition["env"] = Json{{"VLM_GREETING", "hello {model}"}, {"VLM_NUMBER", 42}, {"VLM_TOKEN", "definition-token"}};
  definition["env_secret"] = Json::array({"VLM_TOKEN"});
  const std::string steps = "env:VLM_GREETING env:VLM_NUMBER env:VLM_EXTRA env:VLM_TOKEN";
  {
    RunHarness h(definition);
    TRunRequest request = Prompt(steps);
    request.model = "m1";
    EXPECT_EQ(h.Run(request), 0);
    EXPECT_EQ(h.Text(), "VLM_GREETING=hello m1\nVLM_NUMBER=42\nVLM_EXTRA=\nVLM_TOKEN=[secret]\n");
  }
  {
    // The caller's entries come after the definition's and win; a secret
    // given that way is redacted too.
    RunHarness h(definition);
    const TEnvList extra = {"VLM_GREETING=override", "VLM_EXTRA=x", "VLM_TOKEN=caller-token-1"};
    // The runner is handed a pointer, so the list has to stay alive until Run returns.
    h.runner.env = &extra;
    EXPECT_EQ(h.Run(Prompt(steps)), 0);
    EXPECT_EQ(h.Text(), "VLM_GREETING=override\nVLM_NUMBER=42\nVLM_EXTRA=x\nVLM_TOKEN=[secret]\n");
  }
}

TEST(Runner, CancelStopsTheRunAndTheHookIsNotAskedAgain) {
  RunHarness h;
  int asked = 0;
  // Starts at -1, a value that the call count can't reach, so the final comparison also fails if
  // the hook never answered true.
  int asked_when_true = -1;
  h.runner.cancel_hook = [&] {
    ++asked;
    // Holds the cancel back until the first text has arrived, which puts it inside the 20 s sleep.
    if (h.text_events.load() == 0) return false;
    asked_when_true = asked;
    return true;
  };
  const int64_t started = MonotonicMs();
  EXPECT_EQ(h.Run(Prompt("out:first sleep:20")), 130);
  EXPECT_LT(MonotonicMs() - started, 5000);
  // The count taken when the hook said true must still be the total: one true answer settles it,
  // and the hook may not be called again.
  EXPECT_EQ(asked, asked_when_true);
  EXPECT_EQ(h.Last("error")["code"], "cancelled");
  EXPECT_EQ(h.Last("error")["retryable"], false);
}

TEST(Runner, CancelBeforeTheRunStillCounts) {
  RunHarness h;
  // The request is made before there is a run to stop. Run has to honour it instead of clearing it
  // at the start, otherwise the script would sleep for 20 s.
  h.runner.Cancel();
  const int64_t started = MonotonicMs();
  EXPECT_EQ(h.Run(Prompt("sleep:20")), 130);
  EXPECT_LT(MonotonicMs() - started, 5000);
}

TEST(Runner, FlushHookRunsBeforeEachWaitAndAtTheEnd) {
  RunHarness h;
  std::vector<size_t> seen;  // events collected at each flush
  h.runner.flush_hook = [&] { seen.push_back(h.events.size()); };
  EXPECT_EQ(h.Run(Prompt("out:one sleep:0.3 out:two")), 0);
  ASSERT_FALSE(seen.empty());
  // The last flush sees the complete list, so done is not left waiting in a buffer.
  EXPECT_EQ(seen.back(), h.events.size());
  // While the agent slept, the first text had already been flushed.
  const size_t first_text = 2;
  bool flushed_between = false;
  // The stream is start, one, two, usage, done: 5 events. The test accepts a flush that saw at
  // least 2 and fewer than 5 - 2 = 3, so exactly start and the first text.
  for (size_t n : seen) flushed_between |= n >= first_text && n < h.events.size() - 2;
  EXPECT_TRUE(flushed_between);
}

// ---- Recordings

std::string ReadBytes(const std::string& path) { return ReadFileIfPresent(path); }

using vt::ModeOf;

TEST(RunnerRecording, RawLinesRepairedRedactedAndPrivate) {
  vt::TempDir dir;
  // The file starts with other content and mode 0644. Both must be gone afterwards: the recording
  // replaces the content, and the mode becomes 0600.
  const std::string path = dir.Write("rec.jsonl", "old content\n", 0644);
  Json definition = StepsDefinition();
  definition["env"] = Json{{"VLM_RUN_SECRET", "s3cr3t-value"}};
  definition["env_secret"] = Json::array({"VLM_RUN_SECRET"});
  RunHarness h(definition);
  h.runner.record_path = path;
  // The octal bytes 303 251 are a valid UTF-8 é, while 377 can't occur in UTF-8 and is replaced by
  // U+FFFD. The short sleep gives the standard output lines time to be read before the one on
  // standard error, since two pipes have no order between them.
  EXPECT_EQ(h.Run(Prompt("env:VLM_RUN_SECRET raw:caf\\303\\251-\\377\\n sleep:0.2 "
                         "err:oops-s3cr3t-value exit:4")),
            4);
  // "s" is 0 for standard output and 1 for standard error. Secrets are replaced before a line is
  // written, on both streams, and the exit code closes the file.
  EXPECT_EQ(ReadBytes(path),
            "{ \"s\" : 0, \"l\" : \"VLM_RUN_SECRET=[secret]\" }\n"
            "{ \"s\" : 0, \"l\" : \"caf\xC3\xA9-\xEF\xBF\xBD\" }\n"
            "{ \"s\" : 1, \"l\" : \"oops-[secret]\" }\n"
            "{ \"exit\" : 4 }\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(h.Text(), "VLM_RUN_SECRET=[secret]\ncaf\xC3\xA9-\xEF\xBF\xBD\n");
}

TEST(RunnerRecording, NoOutputWritesNoRecording) {
  vt::TempDir dir;
  RunHarness h;
  h.runner.record_path = dir.File("rec.jsonl");
  EXPECT_EQ(h.Run(Prompt("exit:0")), 0);
  EXPECT_EQ(h.Types(), (std::vector<std::string>{"start", "usage", "done"}));
  // Here record_path is set and the run succeeds, yet no file appears; ModeOf answers -1 for that.
  EXPECT_EQ(ModeOf(h.runner.record_path), -1);
}

TEST(RunnerRecording, UnwritableRecordingIsReported) {
  vt::TempDir dir;
  RunHarness h;
  h.runner.record_path = dir.File("no-such-folder/rec.jsonl");
  // The script itself ends with 0; the failed recording alone raises the result to 1. It is told
  // through a log event at level "error", and the closing events still follow in order.
  EXPECT_EQ(h.Run(Prompt("out:x")), 1);
  const Json log = h.Last("log");
  ASSERT_FALSE(log.is_null());
  EXPECT_EQ(log["level"], "error");
  // Only the start of the message is compared, because the reason after the colon depends on the
  // system.
  EXPECT_EQ(log["message"].get<std::string>().rfind("could not write the recording " + h.runner.record_path + ": ", 0),
            0u);
  EXPECT_EQ(h.Last("done")["exit_code"], 1);
  ExpectClosingShape(h);
}

TEST(RunnerRecording, ReplayReproducesTheRun) {
  vt::TempDir dir;
  const std::string path = dir.File("rec.jsonl");
  RunHarness live(StepsDefinition("claude_stream_json"));
  live.runner.record_path = path;
  EXPECT_EQ(live.Run(Prompt("cat:claude_deltas_then_full.jsonl err:note exit:5")), 5);

  RunHarness replay(StepsDefinition("claude_stream_json"));
  // A recording holds the agent's raw lines rather than events, so the replay needs the same
  // parser to arrive at the same text, session and error. The exit code 5 comes from the
  // recording's last line, as no process is started.
  EXPECT_EQ(replay.Replay(path), 5);
  EXPECT_EQ(replay.Text(), live.Text());
  EXPECT_EQ(replay.OfType("text").size(), live.OfType("text").size());
  EXPECT_EQ(replay.Last("log")["message"], "note");
  EXPECT_EQ(replay.OfType("log").size(), live.OfType("log").size());
  EXPECT_EQ(replay.Last("error")["message"], "the process exited with status 5");
  EXPECT_EQ(replay.Last("done")["session_id"], "sess-1");
}

TEST(RunnerRecording, ReplayReadsLenientLineForms) {
  vt::TempDir dir;
  // Lines may end in CR LF, LF or a lone CR, and blank ones are skipped. A missing "s" means
  // standard output, and a missing "l" an empty line, which adds the last newline to the text. The
  // array is valid JSON but not an object, so it is passed over.
  const std::string path = dir.Write("rec.jsonl",
                                     "{\"s\":0,\"l\":\"one\"}\r\n"
                                     "\r\n"
                                     "  {  \"l\" : \"two\" }\r"
                                     "{\"s\":1,\"l\":\"on stderr\"}\n"
                                     "[1, 2]\n"
                                     "{\"s\":0}\n"
                                     "{\"exit\":2}\n");
  RunHarness h;
  const std::string again = dir.File("again.jsonl");
  h.runner.record_path = again;
  EXPECT_EQ(h.Replay(path), 2);
  EXPECT_EQ(h.Text(), "one\ntwo\n\n");
  ASSERT_EQ(h.OfType("log").size(), 1u);
  EXPECT_EQ(h.Last("log")["message"], "on stderr");
  EXPECT_EQ(h.Last("error")["message"], "the process exited with status 2");
  // Recording a replay writes the regular form: the seven lines read become four output lines and
  // the exit line.
  EXPECT_EQ(ReadBytes(again),
            "{ \"s\" : 0, \"l\" : \"one\" }\n{ \"s\" : 0, \"l\" : \"two\" }\n"
            "{ \"s\" : 1, \"l\" : \"on stderr\" }\n{ \"s\" : 0, \"l\" : \"\" }\n"
            "{ \"exit\" : 2 }\n");
}

TEST(RunnerRecording, ExitLineValues) {
  // A fraction is cut, so 7.9 gives 7. A string or null counts as 0, even when the string holds
  // digits.
  const std::pair<const char*, int32_t> cases[] = {
      {"{\"exit\":\"3\"}", 0}, {"{\"exit\":7.9}", 7}, {"{\"exit\":null}", 0}, {"{\"exit\":130}", 130}};
  for (const auto& [line, code] : cases) {
    vt::TempDir dir;
    RunHarness h;
    EXPECT_EQ(h.Replay(dir.Write("rec.jsonl", std::string(line) + "\n")), code) << line;
  }
}

TEST(RunnerRecording, BrokenRecordingsAreLetThrough) {
  vt::TempDir dir;
  {
    RunHarness h;
    const std::string path = dir.Write("bad.jsonl", "{\"l\":\"one\"}\nnot json\n{\"exit\":0}\n");
    // Lines are handled as they are read, so "one" has been emitted by the time the second line
    // fails. The exception leaves Replay without closing events, and a caller must not wait for
    // done.
    EXPECT_THROW(h.Replay(path), EReplayError);
    EXPECT_EQ(h.Text(), "one\n");
    EXPECT_TRUE(h.OfType("done").empty());
  }
  {
    RunHarness h;
    // A missing file raises a different exception from a malformed line, which lets callers tell
    // the two apart.
    EXPECT_THROW(h.Replay(dir.File("missing.jsonl")), EFileError);
  }
}

// ---- Bodies

TEST(RunnerBody, MessagesAndTemplates) {
  TRunRequest request;
  request.system = "be brief";
  request.prompt = "hi";
  request.model = "m1";
  // A string that is just "{messages}" is replaced by the message array, not by text. Other
  // strings have their placeholders filled at any depth, array items included, and numbers, true
  // and null pass through unchanged. {session} becomes empty because the request has none.
  const Json tmpl = ParseJson(
      R"({"model":"{model}","messages":"{messages}","stream":true,"n":2.5,"x":null,
          "options":{"tags":["{prompt}!", 3, {"k":"{session}"}]}})");
  EXPECT_EQ(WriteJson(TRunner::BuildBody(tmpl, request), TJsonForm::jfSpaced),
            R"({ "model" : "m1", "messages" : [{ "role" : "system", "content" : "be brief" }, )"
            R"({ "role" : "user", "content" : "hi" }], "stream" : true, )"
            R"("n" : 2.5000000000000000E+000, "x" : null, "options" : { "tags" : ["hi!", 3, { "k" : "" }] } })");

  struct Case {
    std::string system, messages, prompt, expect;
  };
  // The order is system, history, prompt, and an empty system or prompt adds no message. History
  // that is not JSON, or not an array, is ignored and the prompt still goes out. Entries inside a
  // valid array are passed on as they are, even "odd" and 4.
  const Case cases[] = {
      {"", "", "", "[]"},
      {"", "not json", "p", R"([{"role":"user","content":"p"}])"},
      {"", R"({"role":"user"})", "", "[]"},
      {"s", R"([{"role":"assistant","content":"a"}, "odd", 4])", "p",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"},"odd",4,)"
       R"({"role":"user","content":"p"}])"},
  };
  for (const Case& c : cases) {
    TRunRequest r;
    r.system = c.system;
    r.messages = c.messages;
    r.prompt = c.prompt;
    EXPECT_EQ(WriteJson(TRunner::BuildMessages(r)), c.expect) << c.messages;
  }
}

// ---- HTTP transport

Json HttpDefinition(const std::string& url, const std::string& parser) {
  // The URL and the body may both hold placeholders. The 10 s limit ends a stuck request as a
  // timeout, so a broken transport fails a test rather than blocking it.
  return Json{{"id", "web"},
              {"transport", "http"},
              {"url", url},
              {"parser", parser},
              {"limits", Json{{"timeout_s", 10}}},
              {"body", ParseJson(R"({"model":"{model}","messages":"{messages}","stream":true})")}};
}

TEST(RunnerHttp, OllamaLinesStreamAsTheyArrive) {
  // The stub must come first, since its URL goes into the definition, yet its reply has to look at
  // the harness. The pointer bridges this: it stays null until the harness exists, and it is
  // atomic because the reply runs beside the test.
  std::atomic<RunHarness*> harness{nullptr};
  vt::HttpStub stub([&](const vt::HttpStubRequest&) {
    return vt::HttpStubReply::Chunked(200)
        .Chunk(R"({"response":"Hel","done":false})"
               "\n")
        .WaitUntil([&] { return harness.load() && harness.load()->text_events.load() >= 1; })
        .Chunk(R"({"message":{"content":"lo"},"done":false})"
               "\n")
        .Chunk(R"({"response":"","done":true,"prompt_eval_count":26,"eval_count":298})")
        .EndChunks();
  });
  RunHarness h(HttpDefinition(stub.Url("/api/chat?model={model}"), "ollama_ndjson"));
  harness = &h;
  TRunRequest request;
  request.system = "sys";
  request.prompt = "hi";
  request.model = "m1";
  const int64_t started = MonotonicMs();
  EXPECT_EQ(h.Run(request), 0);
  EXPECT_LT(MonotonicMs() - started, 5000);  // the stub's wait was met, not timed out
  // The two halves come from different fields, "Hel" from response and "lo" from message.content,
  // so both line shapes must be understood.
  EXPECT_EQ(h.Text(), "Hello");
  // The counts stand in the last chunk, which has no newline at its end, so the remainder must be
  // parsed when the body ends.
  EXPECT_EQ(h.Last("usage")["input_tokens"], 26);
  EXPECT_EQ(h.Last("usage")["output_tokens"], 298);
  EXPECT_TRUE(h.Last("error").is_null());
  const std::vector<vt::HttpStubRequest> sent = stub.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/chat?model=m1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({ "model" : "m1", "messages" : [{ "role" : "system", "content" : "sys" }, )"
                          R"({ "role" : "user", "content" : "hi" }], "stream" : true })");
}

TEST(RunnerHttp, OpenAiEventsAreRecorded) {
  vt::HttpStub stub([](const vt::HttpStubRequest&) {
    return vt::HttpStubReply::Status(200, ReadFileIfPresent(vt::FixturePath("agents/openai.sse")),
                                     "Content-Type: text/event-stream\r\n");
  });
  vt::TempDir dir;
  RunHarness h(HttpDefinition(stub.Url("/v1/chat/completions"), "openai_sse"));
  h.runner.record_path = dir.File("rec.jsonl");
  EXPECT_EQ(h.Run(Prompt("hi")), 0);
  EXPECT_EQ(h.Text(), "Hello");
  EXPECT_EQ(h.Last("usage")["input_tokens"], 5);
  EXPECT_EQ(h.Last("usage")["output_tokens"], 2);
  const std::string rec = ReadBytes(h.runner.record_path);
  // The recording keeps each line of the event stream as received, including comments and the
  // [DONE] marker that yield no text. HTTP output is filed as stream 0, and a successful request
  // closes with exit 0.
  EXPECT_EQ(rec.rfind("{ \"s\" : 0, \"l\" : \": keep-alive comment\" }\n", 0), 0u);
  EXPECT_NE(rec.find("{ \"s\" : 0, \"l\" : \"data: [DONE]\" }\n{ \"exit\" : 0 }\n"), std::string::npos);
}

TEST(RunnerHttp, FailedRequests) {
  struct Case {
    const char* name;
    int status;  // stub answer
    std::string url_path, model;
    bool https;
    std::string message_start;
    bool retryable;
    size_t requests_sent;
  };
  // The last two rows fail before anything is sent, so the stub counts no request, and they still
  // count as retryable. In the last row the model's CR LF would end the request line early once
  // put into the URL. A 503 is marked retryable but sent once: repeating it is up to the caller.
  const Case cases[] = {
      {"503", 503, "/api", "m", false, "the server answered HTTP 503", true, 1},
      {"404", 404, "/api", "m", false, "the server answered HTTP 404", false, 1},
      {"https refused", 200, "/api", "m", true, "https is not supported", true, 0},
      {"control byte in the URL", 200, "/api?m={model}", "m\r\nX-Evil: 1", false, "refused", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::HttpStub stub(
        [&](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(c.status, "{\"error\":\"nope\"}\n"); });
    std::string url = stub.Url(c.url_path);
    if (c.https) url = "https://" + url.substr(7);
    RunHarness h(HttpDefinition(url, "ollama_ndjson"));
    TRunRequest request = Prompt("hi");
    request.model = c.model;
    EXPECT_EQ(h.Run(request), 1);
    const Json error = h.Last("error");
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["code"], "http_error");
    EXPECT_EQ(error["message"].get<std::string>().rfind(c.message_start, 0), 0u) << error["message"];
    EXPECT_EQ(error["retryable"], c.retryable);
    EXPECT_EQ(stub.RequestCount(), c.requests_sent);
  }
}

TEST(RunnerHttp, CancelWhileTheServerIsSilent) {
  vt::HttpStub stub([](const vt::HttpStubRequest&) {
    // After one line the server sends nothing more and keeps the connection open, so the cancel
    // hook must be asked while the runner waits for data, not just when some arrives.
    return vt::HttpStubReply::Chunked(200).Chunk("{\"response\":\"a\"}\n").Stall();
  });
  RunHarness h(HttpDefinition(stub.Url("/api"), "ollama_ndjson"));
  int64_t first_text_ms = 0;
  h.runner.cancel_hook = [&] {
    if (h.text_events.load() == 0) return false;
    // Timing starts when the hook first sees text, not when the run starts, so the one-second
    // bound measures the cancel and not the connection setup.
    if (first_text_ms == 0) first_text_ms = MonotonicMs();
    return true;
  };
  EXPECT_EQ(h.Run(Prompt("hi")), 130);
  EXPECT_LT(MonotonicMs() - first_text_ms, 1000);
  EXPECT_EQ(h.Last("error")["code"], "cancelled");
  // Released after the checks, so the server is still silent throughout the cancelled run.
  stub.Release();
}

}  // namespace
