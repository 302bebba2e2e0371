// `vlmengine run` and `record` as a user meets them: event lines on standard
// output, exit codes, limits, signals, recordings and replays, and the HTTP
// transport against a loopback stub. The stand-in agents live in
// tests/fixtures/run and tests/fixtures/agents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/agent_redirects.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string SearchPath() {
  const char* path = std::getenv("PATH");
  return vt::FixturePath("run") + ":" + (path ? path : "/usr/bin:/bin");
}

std::map<std::string, std::string> EngineEnv(const std::string& adapters) {
  return {{"VLMENGINE_ADAPTERS", adapters}, {"PATH", SearchPath()}};
}

vt::RunResult RunEngine(const std::vector<std::string>& args, const std::string& cwd = "",
                        std::map<std::string, std::string> env = {},
                        const std::string& adapters = vt::FixturePath("run/adapters")) {
  std::vector<std::string> argv{vt::BinPath("vlmengine")};
  argv.insert(argv.end(), args.begin(), args.end());
  vt::RunOptions opts;
  opts.env = EngineEnv(adapters);
  // The caller's entries are applied last and so replace the defaults, PATH included.
  for (auto& [k, v] : env) opts.env[k] = v;
  opts.cwd = cwd;
  return vt::Run(argv, opts);
}

// Json::parse throws on a line that is not JSON, so a test that reads events this way also fails
// when the engine prints anything else on standard output.
std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : vt::Lines(out)) {
    if (!line.empty()) events.push_back(Json::parse(line));
  }
  return events;
}

std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const Json& e : events) types.push_back(e["type"]);
  return types;
}

std::vector<std::string> Deltas(const std::vector<Json>& events) {
  std::vector<std::string> deltas;
  for (const Json& e : events) {
    if (e["type"] == "text") deltas.push_back(e["delta"]);
  }
  return deltas;
}

// Searches from the end and gives null when there is no such event. Indexing that returned null
// directly yields null again, so a comparison fails with a readable message;
// BrokenRecordingEndsWith217 uses the null itself to show that no done event came.
Json Last(const std::vector<Json>& events, const std::string& type) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if ((*it)["type"] == type) return *it;
  }
  return Json();
}

using vt::ModeOf;

// Signal 0 delivers nothing and only checks that the process exists. ESRCH is required because
// EPERM would mean that it exists but belongs to someone else. A dead process that has not been
// reaped still counts as existing, so callers poll this.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Text without a leading number gives 0. Callers must check for a positive value before using it
// with kill, where 0 means the caller's own process group.
pid_t ReadPid(const std::string& path) { return static_cast<pid_t>(std::atoi(vt::ReadAll(path).c_str())); }

// The steady clock keeps the measured spans right when the system time is changed during a test.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// `vlmengine ARGS` in the background with the test adapters' environment,
// standard output to the file (started empty) or to the descriptor, standard
// error the test's own.
vt::Background BackgroundEngine(const std::vector<std::string>& args, const std::string& out_file, int stdout_fd = -1) {
  std::vector<std::string> argv{vt::BinPath("vlmengine")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vt::Background(argv, out_file,
                        {.env = EngineEnv(vt::FixturePath("run/adapters")),
                         .truncate = true,
                         .stdout_fd = stdout_fd,
                         .stderr_inherited = true});
}

TEST(EngineRun, PrintsStartTextUsageDoneInOrder) {
  const vt::RunResult r = RunEngine({"run", "hello", "--prompt", "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<Json> events = Events(r.out);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"start", "text", "text", "usage", "done"}));
  EXPECT_EQ(Deltas(events), (std::vector<std::string>{"Hello\n", "you-said:hi\n"}));
  ASSERT_FALSE(events.empty());
  const std::string run_id = events[0]["run_id"];
  EXPECT_EQ(run_id.size(), 22u);
  for (size_t i = 0; i < events.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps, so the event at index 0 carries 1.
    EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_EQ(events[i]["run_id"], run_id);
  }
  EXPECT_EQ(events[0]["adapter"], "hello");
  EXPECT_EQ(Last(events, "done")["exit_code"], 0);
}

TEST(EngineRun, OptionsReachTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> deltas;
  };
  // The first case shows the model name inside a variable that the caller did not pass. The second
  // shows that --env replaces that value and can add a new one. The third fixes the order of the
  // arguments: the model, then what the edit tier adds, then the prompt.
  const Case cases[] = {
      {{"--prompt", "env:VLM_GREETING", "--model", "m1"}, {"VLM_GREETING=hello m1\n"}},
      {{"--prompt", "env:VLM_GREETING env:VLM_OTHER", "--env", "VLM_GREETING=over", "--env", "VLM_OTHER=two"},
       {"VLM_GREETING=over\n", "VLM_OTHER=two\n"}},
      {{"--prompt", "argv", "--tier", "edit", "--model", "m2"},
       {"arg:--model\n", "arg:m2\n", "arg:--may-edit\n", "arg:argv\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run", "steps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const vt::RunResult r = RunEngine(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Deltas(Events(r.out)), c.deltas) << c.args[1];
  }
}

TEST(EngineRun, FailuresGiveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error_code;  // of the error event
  };
  // The rows cover a program that cannot be started, a tier the adapter lacks, too much output,
  // and an agent's own exit code passed through. The flood row also sleeps for 30 s, so the engine
  // has to end that agent itself.
  const Case cases[] = {
      {{"run", "missing", "--prompt", "hi"}, 127, "start_failed"},
      {{"run", "steps", "--prompt", "out:x", "--tier", "shell"}, 2, "tier_unsupported"},
      {{"run", "steps", "--prompt", "flood:1000000 sleep:30"}, 125, "output_limit"},
      {{"run", "steps", "--prompt", "out:x exit:9"}, 9, "exit_code"},
  };
  for (const Case& c : cases) {
    const vt::RunResult r = RunEngine(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << r.err;
    const std::vector<Json> events = Events(r.out);
    EXPECT_EQ(Last(events, "error")["code"], c.error_code);
    // The done event repeats the process's exit code, so a reader of the event stream learns the
    // result without the process status.
    EXPECT_EQ(Last(events, "done")["exit_code"], c.exit_code);
    EXPECT_EQ(Types(events).back(), "done");
  }
  // Without a prompt the missing program is still what gets reported.
  const Json start_failed = Last(Events(RunEngine({"run", "missing"}).out), "error");
  EXPECT_EQ(start_failed["message"], "program not found: no-such-agent-program-7f3a");
}

TEST(EngineRun, UsageComplaints) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // "" : any non-empty report
  };
  // Two rows share an unreadable prompt file: with an unknown adapter the answer is 2, with a
  // known one 217, so the adapter is looked up first. In the env rows, lower-case home is refused
  // like HOME, an allowed entry before it does not help, and record follows the same rule as run.
  const Case cases[] = {
      {{"run", "nope", "--prompt", "hi"}, 2, "no such adapter: nope\n"},
      {{"record", "nope"}, 2, "no such adapter: nope\n"},
      {{"run"}, 2, "no such adapter: \n"},
      {{"run", "nope", "--prompt-file", "/nonexistent/prompt.txt"}, 2, "no such adapter: nope\n"},
      {{"run", "steps", "--prompt-file", "/nonexistent/prompt.txt"}, 217, ""},
      // A caller's entries never choose the program nor what it loads.
      {{"run", "steps", "--env", "PATH=/tmp"}, 2, "environment variable not allowed: PATH\n"},
      {{"run", "steps", "--env", "VLM_OK=1", "--env", "home=/tmp"}, 2, "environment variable not allowed: home\n"},
      {{"record", "steps", "--env", "GIT_CONFIG_COUNT=1"}, 2, "environment variable not allowed: GIT_CONFIG_COUNT\n"},
  };
  for (const Case& c : cases) {
    const vt::RunResult r = RunEngine(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    if (c.err.empty()) {
      EXPECT_NE(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // No start event either: these complaints come before the event stream begins.
    EXPECT_EQ(r.out, "");
  }
}

// --env cannot point the agent, and the key it sends, at another listener.
TEST(EngineRun, EnvEntriesCannotRedirectTheAgent) {
  vt::HttpStub listener([](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(200, "{}"); });
  vt::TempDir dir;
  const std::string url = listener.Url("");
  // Two fixed names, one of them lower case, come ahead of the list that AgentRedirects supplies.
  std::vector<std::pair<std::string, std::string>> cases = {{"ANTHROPIC_BASE_URL", url}, {"https_proxy", url}};
  for (auto& redirect : vt::AgentRedirects(url, dir)) cases.push_back(std::move(redirect));
  for (const auto& [name, value] : cases) {
    const vt::RunResult r = RunEngine({"run", "steps", "--prompt", "key", "--env", name + "=" + value});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.err, "environment variable not allowed: " + name + "\n");
  }
  // Connections are counted, not requests, so an agent that connected without sending a complete
  // request would be caught too.
  EXPECT_EQ(listener.ConnectionCount(), 0u);
}

// Where a local agent listens is the definition's to say: its own env is
// not held to the rule for callers.
TEST(EngineRun, TheDefinitionsEnvStillChoosesTheEndpoint) {
  vt::HttpStub listener([](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(200, "{}"); });
  vt::TempDir dir;
  // A braced list of pairs that each begin with a string becomes a JSON object, as for tiers and
  // env, while the single string in args becomes an array. The command has no path, so it is found
  // through the fixture folder in PATH.
  const Json local{{"id", "local"},
                   {"command", "steps.sh"},
                   {"args", {"{prompt}"}},
                   {"parser", "plain"},
                   {"tiers", {{"read_only", Json::array()}}},
                   {"env", {{"OLLAMA_HOST", listener.Url("")}}}};
  dir.Write("adapters/local.json", local.dump());
  const vt::RunResult r = RunEngine({"run", "local", "--prompt", "key"}, "", {}, dir.File("adapters"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Deltas(Events(r.out)), std::vector<std::string>{"key sent\n"});
  EXPECT_EQ(listener.ConnectionCount(), 1u);
}

TEST(EngineRun, TimeLimitKillsTheWholeGroup) {
  vt::TempDir dir;
  const std::string pidfile = dir.File("grandchild.pid");
  const int64_t started = NowMs();
  const vt::RunResult r =
      RunEngine({"run", "steps", "--prompt", "grandchild:30:" + pidfile + " sleep:30", "--timeout", "1"});
  const int64_t elapsed = NowMs() - started;
  EXPECT_EQ(r.exit_code, 124) << r.err;
  // The lower bound shows that the one-second limit was really waited for, with a little room for
  // timing.
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 15000);  // the agent would sleep 30 s
  const Json error = Last(Events(r.out), "error");
  EXPECT_EQ(error["code"], "timeout");
  EXPECT_EQ(error["retryable"], true);
  const pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // The wait stays below the grandchild's own 30 s: after a run of about 1 s, 20 s more ends near
  // 21 s, before it would have exited by itself.
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(grandchild); }, 20000));
}

TEST(EngineRun, SigintCancelsTheRunAndKeepsTheRecording) {
  vt::TempDir dir;
  const std::string pidfile = dir.File("agent.pid");
  const std::string record = dir.File("cancelled.jsonl");
  const std::string out = dir.File("out.txt");
  vt::Background engine = BackgroundEngine(
      {"run", "steps", "--prompt", "out:started pidfile:" + pidfile + " sleep:30", "--record", record}, out);
  ASSERT_TRUE(vt::WaitFor([&] { return !vt::ReadAll(pidfile).empty(); }, 10000));
  // The signal must not go out until the line has passed through the engine, or the recording
  // checked below might lack it. The pid file alone shows only that the agent is running.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(out).find("started") != std::string::npos; }));
  const pid_t agent = ReadPid(pidfile);
  const int64_t signalled = NowMs();
  ASSERT_EQ(::kill(engine.Pid(), SIGINT), 0);
  // 130 is the shell's convention of 128 plus the signal number, 2 for SIGINT. SIGTERM gives the
  // same 130 in the next test, so the code stands for a cancelled run and not for the particular
  // signal.
  EXPECT_EQ(engine.Wait(10000), 130);
  EXPECT_LT(NowMs() - signalled, 3000);
  const std::vector<Json> events = Events(vt::ReadAll(out));
  EXPECT_EQ(Last(events, "error")["code"], "cancelled");
  EXPECT_EQ(Last(events, "done")["exit_code"], 130);
  // A cancelled recording is still complete: the line seen so far, then the closing exit entry.
  EXPECT_EQ(vt::ReadAll(record), "{ \"s\" : 0, \"l\" : \"started\" }\n{ \"exit\" : 130 }\n");
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(agent); }, 20000));
}

// Standard output is a pipe that nobody reads: the time limit and SIGTERM
// still end the run and its agent's group.
TEST(EngineRun, StuckReaderDoesNotHoldTheRunUp) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool sigterm;
    int exit_code;
  };
  const Case cases[] = {
      {"time limit", {"--timeout", "2"}, false, 124},
      {"SIGTERM", {}, true, 130},
  };
  for (const Case& c : cases) {
    vt::TempDir dir;
    const std::string pidfile = dir.File("agent.pid");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The output limit is raised to 4096 KB so that the 20,000 lines do not end the run at that
    // limit before the stuck pipe is tested.
    std::vector<std::string> args{"run",  "steps",    "--max-output-kb",
                                  "4096", "--prompt", "pidfile:" + pidfile + " lines:20000 sleep:30"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    vt::Background engine = BackgroundEngine(args, "", pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(vt::WaitFor([&] { return ReadPid(pidfile) > 0; }, 10000)) << c.name;
    const pid_t agent = ReadPid(pidfile);
    // The pipe has filled up: the engine is waiting to write.
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          int queued = 0;
          // FIONREAD reports how many bytes are waiting without taking them out, so polling leaves
          // the pipe blocked.
          return ::ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued >= 4096;
        },
        10000))
        << c.name;
    const int64_t from = NowMs();
    if (c.sigterm) {
      ASSERT_EQ(::kill(engine.Pid(), SIGTERM), 0);
    }
    const std::optional<int> code = engine.Wait(4000);
    // If the engine hangs, the agent's group is killed here, before the assertion leaves the test,
    // so that no sleeping agent stays behind. The negative pid addresses the group and relies on
    // the agent leading it.
    if (!code) ::kill(-agent, SIGKILL);
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_LT(NowMs() - from, 4000) << c.name;
    EXPECT_EQ(code, c.exit_code) << c.name;
    // The engine's exit alone is not enough: the agent, which would sleep on for 30 s, must be
    // gone as well.
    EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(agent); }, 20000)) << c.name;
    ::close(pipe_fds[0]);
  }
}

TEST(EngineRun, RecordThenReplay) {
  vt::TempDir dir;
  const std::map<std::string, std::string> env{{"VLM_TEST_TOKEN", "tok-123456789"}};
  const vt::RunResult rec =
      RunEngine({"record", "steps", "--prompt", "out:one env:VLM_TEST_TOKEN err:note out:two"}, dir.path(), env);
  EXPECT_EQ(rec.exit_code, 0) << rec.err;
  const std::string file = dir.File("steps.jsonl");
  const std::string recording = vt::ReadAll(file);
  // Only the owner may read or write a recording, since it holds the agent's output.
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(recording.find("tok-123456789"), std::string::npos);
  EXPECT_EQ(rec.out.find("tok-123456789"), std::string::npos);
  // The value is masked and the variable's name kept. In a recording, s is 0 for standard output
  // and 1 for standard error, as the note below shows.
  EXPECT_NE(recording.find("{ \"s\" : 0, \"l\" : \"VLM_TEST_TOKEN=[secret]\" }\n"), std::string::npos);
  EXPECT_NE(recording.find("{ \"s\" : 1, \"l\" : \"note\" }\n"), std::string::npos);
  // The closing entry is 14 characters and a line feed, hence 15, and nothing may follow it.
  EXPECT_EQ(recording.substr(recording.size() - 15), "{ \"exit\" : 0 }\n");

  const vt::RunResult replay = RunEngine({"run", "steps", "--replay", file}, dir.path());
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(Deltas(Events(replay.out)), Deltas(Events(rec.out)));
  // The replay cannot bring the token back, because only the mask was stored. The note from
  // standard error is not among the text events.
  EXPECT_EQ(Deltas(Events(replay.out)), (std::vector<std::string>{"one\n", "VLM_TEST_TOKEN=[secret]\n", "two\n"}));

  // A named recording file; the claude parser gives its text once.
  const std::string named = dir.File("claude.rec");
  const vt::RunResult claude =
      RunEngine({"record", "claude", "--prompt", "cat:claude_deltas_then_full.jsonl", "--record", named});
  EXPECT_EQ(claude.exit_code, 0) << claude.err;
  const vt::RunResult again = RunEngine({"run", "claude", "--replay", named});
  EXPECT_EQ(Deltas(Events(again.out)), (std::vector<std::string>{"Hel", "lo", " again"}));
  // The session id comes from the agent's own lines, so it survives a replay in which no agent
  // runs.
  EXPECT_EQ(Last(Events(again.out), "done")["session_id"], "sess-1");
}

// A line nested 50,000 levels deep, live and replayed, is a raw log line: the
// run ends with its usage and done events.
TEST(EngineRun, DeeplyNestedAgentLineIsARawLine) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // The line is well-formed JSON in the shape of a tool call, so its depth is the one thing that
  // sets it apart from a line the parser would take.
  const std::string line =
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\","
      "\"name\":\"Bash\",\"input\":" +
      deep + "}]}}";
  vt::TempDir dir;
  const std::string recording = dir.File("deep.rec");
  const vt::RunResult live =
      RunEngine({"record", "claude", "--prompt", "out:" + line + " out:after", "--record", recording});
  const vt::RunResult replay = RunEngine({"run", "claude", "--replay", recording});
  // Both runs go through the same checks, so a replay must treat the line just as the live run
  // did.
  for (const vt::RunResult* r : {&live, &replay}) {
    EXPECT_EQ(r->exit_code, 0) << r->err;
    const std::vector<Json> events = Events(r->out);
    // Two log events: the deep line, and the word after, which shows that the lines that follow
    // are still read.
    EXPECT_EQ(Types(events), (std::vector<std::string>{"start", "log", "log", "usage", "done"}));
    const Json log = events.size() > 1 ? events[1] : Json();
    EXPECT_EQ(log.value("level", ""), "raw");
    // The message holds the entire line of more than 100,000 characters, uncut.
    EXPECT_EQ(log.value("message", ""), line);
  }
}

TEST(EngineRun, BrokenRecordingEndsWith217) {
  vt::TempDir dir;
  // The first line is valid, so the reader fails partway through; the second file in the loop does
  // not exist at all.
  const std::string bad = dir.Write("bad.jsonl", "{ \"s\" : 0, \"l\" : \"one\" }\nnot json\n");
  for (const std::string& file : {bad, dir.File("missing.jsonl")}) {
    const vt::RunResult r = RunEngine({"run", "steps", "--replay", file});
    EXPECT_EQ(r.exit_code, 217) << file;
    EXPECT_NE(r.err, "");
    const std::vector<Json> events = Events(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "start");
    // The start event is already out when the recording fails, but no done event follows. A reader
    // must therefore take the exit code, not the stream, as the sign that the run ended.
    EXPECT_TRUE(Last(events, "done").is_null());
  }
}

// Adapter definitions of the HTTP transport, pointing at the stub.
std::string HttpAdapters(const vt::TempDir& dir, const vt::HttpStub& stub) {
  // Placeholders are filled inside the JSON value. The quoted messages entry is replaced by a
  // whole array and not by text, as the request body checked in the next test shows.
  const Json body = Json::parse(R"({"model":"{model}","messages":"{messages}","stream":true})");
  const Json ollama = {{"id", "ollama"},
                       {"transport", "http"},
                       {"url", stub.Url("/api/chat")},
                       {"parser", "ollama_ndjson"},
                       {"body", body}};
  const Json openai = {{"id", "openai"},
                       {"transport", "http"},
                       {"url", stub.Url("/v1/chat/completions")},
                       {"parser", "openai_sse"},
                       {"body", body}};
  dir.Write("adapters/ollama.json", ollama.dump());
  dir.Write("adapters/openai.json", openai.dump());
  return dir.File("adapters");
}

TEST(EngineRun, HttpTransportStreamsOllamaAndOpenAi) {
  vt::HttpStub stub([](const vt::HttpStubRequest& request) {
    if (request.target == "/api/chat") {
      // The answer arrives in pieces with a pause, so the engine must handle lines as they come.
      // The text appears in both forms, response and message content, and the last line has empty
      // text, which adds no delta, together with the token counts.
      return vt::HttpStubReply::Chunked(200)
          .Chunk(R"({"response":"Hel","done":false})"
                 "\n")
          .Pause(50)
          .Chunk(R"({"message":{"role":"assistant","content":"lo"},"done":false})"
                 "\n")
          .Chunk(R"({"response":"","done":true,"prompt_eval_count":26,"eval_count":298})"
                 "\n")
          .EndChunks();
    }
    return vt::HttpStubReply::Status(200, vt::ReadAll(vt::FixturePath("agents/openai.sse")));
  });
  vt::TempDir dir;
  const std::string adapters = HttpAdapters(dir, stub);
  // The order matters: the body checked at the end is that of request 0, which has to be the first
  // adapter's.
  for (const char* id : {"ollama", "openai"}) {
    const vt::RunResult r = RunEngine({"run", id, "--prompt", "hi", "--model", "m1"}, "", {}, adapters);
    EXPECT_EQ(r.exit_code, 0) << id << r.err;
    const std::vector<Json> events = Events(r.out);
    EXPECT_EQ(Deltas(events), (std::vector<std::string>{"Hel", "lo"})) << id;
    EXPECT_GT(Last(events, "usage")["output_tokens"], 0) << id;
  }
  ASSERT_EQ(stub.RequestCount(), 2u);
  // The body keeps the template's field order, with the model and the prompt filled in.
  EXPECT_EQ(stub.Requests()[0].body,
            R"({ "model" : "m1", "messages" : [{ "role" : "user", "content" : "hi" }], "stream" : true })");
}

// An answer without line feeds ends the run at the output limit instead of
// growing one line without bound; lines that end are not limited in total.
TEST(EngineRun, HttpLineBeyondTheOutputLimitEndsTheRun) {
  vt::HttpStub stub([](const vt::HttpStubRequest& request) {
    // 64 << 20 is 67,108,864 bytes without a line feed, against a limit of 64 KB, or 65,536 bytes.
    if (request.target == "/api/chat") return vt::HttpStubReply::Head(200).SendFill(64 << 20, 'x');
    std::string lines;
    // Each line is 116 bytes with its line feed, so 2000 of them make 232,000 bytes: far over the
    // limit in total, far below it one by one.
    for (int i = 0; i < 2000; ++i) lines += "{\"response\":\"" + std::string(100, 'y') + "\"}\n";
    return vt::HttpStubReply::Status(200, lines);
  });
  vt::TempDir dir;
  const std::string adapters = HttpAdapters(dir, stub);
  const vt::RunResult r = RunEngine({"run", "ollama", "--prompt", "hi", "--max-output-kb", "64"}, "", {}, adapters);
  EXPECT_EQ(r.exit_code, 125) << r.err;
  const std::vector<Json> events = Events(r.out);
  EXPECT_EQ(Last(events, "error")["code"], "output_limit");
  EXPECT_EQ(Last(events, "done")["exit_code"], 125);

  const vt::RunResult many = RunEngine({"run", "openai", "--prompt", "hi", "--max-output-kb", "64"}, "", {}, adapters);
  // Only the exit code is checked, because these lines are not in the event-stream form that this
  // adapter's parser reads.
  EXPECT_EQ(many.exit_code, 0) << many.err;
}

TEST(EngineRun, HttpStatusErrors) {
  vt::HttpStub stub([](const vt::HttpStubRequest& request) {
    // The path tells the two adapters apart, so one stub can give each its own status.
    return vt::HttpStubReply::Status(request.target == "/api/chat" ? 503 : 404, "no\n");
  });
  vt::TempDir dir;
  const std::string adapters = HttpAdapters(dir, stub);
  // A 503 may pass, so it is marked as worth another try; a 404 is not. Both end the run with exit
  // code 1.
  const std::pair<const char*, bool> cases[] = {{"ollama", true}, {"openai", false}};
  for (const auto& [id, retryable] : cases) {
    const vt::RunResult r = RunEngine({"run", id, "--prompt", "hi"}, "", {}, adapters);
    EXPECT_EQ(r.exit_code, 1) << id;
    const Json error = Last(Events(r.out), "error");
    EXPECT_EQ(error["code"], "http_error");
    EXPECT_EQ(error["retryable"], retryable);
  }
}

}  // namespace
