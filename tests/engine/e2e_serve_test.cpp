// `vlmengine serve` as the web app meets it: the start line and the files it
// makes, one request line per connection, the token check, run streaming,
// cancel and disconnect, the run registry, remembered sessions, the zone
// check of fs and exec requests, and shutdown.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_redirects.hpp"
#include "support/http_stub.hpp"
#include "support/other_user.hpp"
#include "support/proc_group.hpp"
#include "support/test_support.hpp"
#include "support/unix_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

using vt::ModeOf;

using vt::Exists;

// Builds the command line for one service whose socket and state lie in `dir`. The fixture
// directory goes first in PATH, so a program found there wins over an installed one of the same
// name. `env` replaces itself with the engine, so the pid of the started process is the engine's
// own, which the ping and signal tests rely on. `extra` comes last, after the fixed options.
std::vector<std::string> ServeArgv(const vt::TempDir& dir, const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv{"/usr/bin/env",
                                "PATH=" + vt::FixturePath("run") + ":" + (path ? path : "/usr/bin:/bin"),
                                vt::BinPath("vlmengine"),
                                "serve",
                                "--socket",
                                dir.File("s.sock"),
                                "--state",
                                dir.File("state"),
                                "--adapters",
                                vt::FixturePath("serve/adapters")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

class ServeTest : public ::testing::Test {
 protected:
  // Can be called again in one test to start another service on the same directory. It counts the
  // start lines before launching and waits for the count to grow, so a line left in the log by an
  // earlier service is not taken for this one's.
  void Start(const std::vector<std::string>& extra = {}) {
    const size_t started = StartLines();
    service_ = std::make_unique<vt::Background>(ServeArgv(dir_, extra), dir_.File("serve.log"));
    ASSERT_TRUE(vt::WaitFor([&] { return StartLines() > started; })) << Log();
    // The file is read only after the start line has shown, and again on every start. It ends in a
    // line feed, which is not part of the token and is dropped.
    token_ = vt::ReadAll(dir_.File("state/token"));
    token_.pop_back();
  }

  std::string Log() const { return vt::ReadAll(dir_.File("serve.log")); }
  size_t StartLines() const {
    size_t count = 0;
    // Only whole lines: the start line may still be on its way.
    const std::string log = Log();
    // With no line feed yet, `rfind` gives npos and adding one wraps to 0, so nothing is counted.
    // With "a serving b\nc serv" only the first line is kept, and the count is 1.
    for (const std::string& line : vt::Lines(log.substr(0, log.rfind('\n') + 1))) {
      count += line.find(" serving ") != std::string::npos;
    }
    return count;
  }
  std::string Socket() const { return dir_.File("s.sock"); }

  // Sends one request on its own connection and parses the reply. The right token is filled in
  // only when the caller gave none, so a test can send a wrong one. Anything but exactly one reply
  // line, such as the event stream of an accepted run, comes back as null and fails the caller's
  // comparison.
  Json Request(Json request) {
    if (!request.contains("token")) request["token"] = token_;
    const auto lines = vt::UnixRequest(Socket(), request.dump() + "\n");
    if (lines.size() != 1) return Json();
    return Json::parse(lines[0]);
  }

  // Starts a run whose agent sleeps; answers the agent's pid once it runs.
  pid_t StartSleepingRun(vt::UnixClient& client, const std::string& seconds) {
    const std::string pidfile = dir_.File("agent.pid");
    // A pid file left by an earlier run would satisfy the wait below at once and give the wrong
    // pid.
    std::filesystem::remove(pidfile);
    EXPECT_TRUE(client.Send(RunLine("echo", {{"prompt", "pidfile:" + pidfile + " sleep:" + seconds}})));
    // The file may exist before its text does, so the wait is for content and not for the file.
    EXPECT_TRUE(vt::WaitFor([&] { return vt::ReadAll(pidfile).size() > 1; }));
    const std::string text = vt::ReadAll(pidfile);
    // `stoi` throws on empty text; -1 lets the caller's check on the pid fail instead.
    return text.empty() ? -1 : std::stoi(text);
  }

  // Gives the raw line for tests that hold the connection themselves, to read the stream, drop it
  // half way or outlive the service. `body` becomes the "request" member, and the current token is
  // always used.
  std::string RunLine(const std::string& adapter, Json body) {
    Json request{{"token", token_}, {"op", "run"}, {"adapter", adapter}, {"request", body}};
    return request.dump() + "\n";
  }

  // Members are destroyed in reverse order, so the service holder goes before the directory that
  // has its socket, state and log.
  vt::TempDir dir_;
  std::unique_ptr<vt::Background> service_;
  std::string token_;
};

TEST_F(ServeTest, StartLineAndPrivateFiles) {
  Start();
  // The whole log is compared, so any further line written during a plain start fails the test.
  EXPECT_EQ(Log(), "vlmengine 0.2.0 serving " + Socket() + "  (2 adapters, state " + dir_.File("state") + ")\n");
  EXPECT_EQ(ModeOf(dir_.File("state")), 0700);
  EXPECT_EQ(ModeOf(dir_.File("state/token")), 0600);
  EXPECT_EQ(ModeOf(Socket()), 0600);
  const std::string token = vt::ReadAll(dir_.File("state/token"));
  // 64 hex digits and a line feed make 65 bytes. The first character that is no hex digit must
  // therefore be at index 64, which is the line feed itself.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token.back(), '\n');
}

TEST_F(ServeTest, PingReportsTheServingProcess) {
  Start();
  // Comparing the dumped text also pins the order of the members, because `ordered_json` keeps
  // them as inserted. An extra member in the reply fails as well.
  EXPECT_EQ(
      Request({{"op", "ping"}}).dump(),
      Json({{"type", "response"}, {"ok", true}, {"version", "0.2.0"}, {"pid", service_->Pid()}, {"runs", 0}}).dump());
  const Json status = Request({{"op", "status"}});
  EXPECT_EQ(status["version"], "0.2.0");
  EXPECT_EQ(status["live_runs"], 0);
  EXPECT_EQ(status["max_runs"], 16);
  EXPECT_EQ(status["runs"], Json::array());
  // The token is right here, so the refusal comes from the op alone.
  EXPECT_EQ(Request({{"op", "nope"}})["error"], "unknown op: nope");
}

TEST_F(ServeTest, WrongTokensWaitAndAreRefused) {
  Start();
  // Keeps the length and changes only the last byte: a token ending in 0 now ends in 1, and one
  // with any other ending now ends in 0. The result can never equal the real token.
  const Json wrong_byte = std::string(token_.begin(), token_.end() - 1) + (token_.back() == '0' ? "1" : "0");
  // Besides the changed byte these are a correct but short prefix, a value that is no string, and
  // an empty string. All four must get the same answer.
  for (const Json& token : {wrong_byte, Json(token_.substr(0, 10)), Json(12345), Json("")}) {
    const auto start = Clock::now();
    const Json reply = Request({{"token", token}, {"op", "ping"}});
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150)) << token;
    EXPECT_EQ(reply["error"], "unauthorized") << token;
  }
}

TEST_F(ServeTest, MalformedRequestLines) {
  // One megabyte is 1048576 bytes here. The first two cases sit on the edge: a line of exactly
  // that length, line feed included, is served, and one byte more is refused.
  Start({"--max-request-mb", "1"});
  // A ping whose line, with its line feed, is `bytes` long.
  const auto ping_of = [&](size_t bytes) {
    // `bytes` must be at least the length of head and tail together, since the unsigned
    // subtraction for the padding would wrap otherwise. The token stands at the front, so these
    // lines get past the 64 KiB rule and meet the configured limit.
    const std::string head = "{\"token\":\"" + token_ + "\",\"op\":\"ping\",\"pad\":\"", tail = "\"}\n";
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    std::string bytes;
    std::string error;  // "": the request is served
  } cases[] = {
      {ping_of(1048576), ""},
      {ping_of(1048577), "request too large"},
      // The client is still sending when the reply comes, and reads it then.
      {ping_of(3 << 20), "request too large"},
      {"\n", "the request is not valid JSON"},
      {"{\"op\":\n", "the request is not valid JSON"},
      {"[1]\n", "the request must be a JSON object"},
      {"{\"token\":\"" + token_ + "\",\"x\":\"" + std::string(1048577, 'x'), "request too large"},
      // Before its token shows, a request line may not grow beyond 64 KiB.
      {std::string(70000, 'x'), "request too large: a longer request needs its token within the first 65536 bytes"},
      {"{\"op\":\"ping\",\"x\":\"" + std::string(70000, 'x') + "\",\"token\":\"" + token_ + "\"}\n",
       "request too large: a longer request needs its token within the first 65536 bytes"},
  };
  for (const Case& c : cases) {
    const auto lines = vt::UnixRequest(Socket(), c.bytes);
    // A wrong number of lines is noted and the loop goes on, so one bad case does not hide the
    // others. The byte count in the message tells apart cases that share an error text.
    EXPECT_EQ(lines.size(), 1u) << c.error << " (" << c.bytes.size() << " bytes)";
    if (lines.size() != 1u) continue;
    const Json reply = Json::parse(lines[0]);
    EXPECT_EQ(reply["ok"], c.error.empty()) << c.bytes.size() << " bytes";
    // A served ping has no "error" member, so the default "" equals the empty error of its case.
    EXPECT_EQ(reply.value("error", ""), c.error) << c.bytes.size() << " bytes";
  }
  // A line ended by CR LF, with bytes after it, is one request.
  const auto lines = vt::UnixRequest(Socket(), Json({{"token", token_}, {"op", "ping"}}).dump() + "\r\ntrailing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["ok"], true);
}

TEST_F(ServeTest, SilentClientTimesOut) {
  // The short limit keeps the test quick. The client sends nothing at all, yet must get a reply
  // line and not just a closed connection; its own wait of 3000 ms leaves room for the 300 ms to
  // pass.
  Start({"--read-timeout-ms", "300"});
  vt::UnixClient client(Socket());
  std::string line;
  ASSERT_TRUE(client.ReadLine(line, 3000));
  EXPECT_EQ(Json::parse(line)["error"], "timed out waiting for the request line");
}

TEST_F(ServeTest, RunStreamsEventLinesOnly) {
  Start();
  vt::UnixClient client(Socket());
  ASSERT_TRUE(client.Send(RunLine("echo", {{"prompt", "out:hello"}})));
  // Returns when the service closes the connection, so the last line read is the last event of the
  // run.
  const auto lines = client.ReadAll();
  ASSERT_GE(lines.size(), 3u);
  std::string text;
  for (const std::string& line : lines) {
    const Json event = Json::parse(line);
    // A run that was accepted sends no "response" line, neither before nor after its events.
    EXPECT_NE(event["type"], "response") << line;
    // The agent's text may be split over several events, so the deltas are joined before the
    // search.
    if (event["type"] == "text") text += event["delta"].get<std::string>();
  }
  EXPECT_EQ(Json::parse(lines.front())["type"], "start");
  EXPECT_EQ(Json::parse(lines.back())["type"], "done");
  EXPECT_NE(text.find("hello"), std::string::npos);
}

TEST_F(ServeTest, RunRequestChecks) {
  Start({"--allowed-roots", dir_.File("root")});
  std::filesystem::create_directories(dir_.File("root/in"));
  // "rootx" begins with the same letters as the allowed "root" but is its sibling. A check that
  // compared only the start of the path would let it through.
  std::filesystem::create_directories(dir_.File("rootx"));
  struct Case {
    std::string adapter;
    Json body;
    std::string error;
  } cases[] = {
      {"nobody", Json::object(), "no such adapter: nobody"},
      {"echo", Json(), "missing \"request\""},
      {"echo", {{"cwd", dir_.File("missing")}}, "cwd does not exist: " + dir_.File("missing")},
      {"echo", {{"cwd", dir_.File("rootx")}}, "cwd is outside the allowed roots"},
      {"echo", {{"env", {{"LD_PRELOAD", "x"}}}}, "environment variable not allowed: LD_PRELOAD"},
      {"echo", {{"env", {{"ld_preload", "x"}}}}, "environment variable not allowed: ld_preload"},
      {"echo", {{"env", {{"bash_env", "x"}}}}, "environment variable not allowed: bash_env"},
      {"echo", {{"env", {{"NODE_OPTIONS", "x"}}}}, "environment variable not allowed: NODE_OPTIONS"},
      {"echo", {{"env", {{"BASH_FUNC_ls%%", "x"}}}}, "environment variable not allowed: BASH_FUNC_ls%%"},
      {"echo", {{"env", {{"A-B", "x"}}}}, "environment variable not allowed: A-B"},
      {"echo", {{"env", {{"", "x"}}}}, "environment variable not allowed: "},
      {"echo", {{"env", {{"PATH", "x"}}}}, "environment variable not allowed: PATH"},
      {"echo", {{"env", {{"HOME", "x"}}}}, "environment variable not allowed: HOME"},
      {"echo", {{"env", {{"XDG_CONFIG_HOME", "x"}}}}, "environment variable not allowed: XDG_CONFIG_HOME"},
      {"echo", {{"env", {{"xdg_data_home", "x"}}}}, "environment variable not allowed: xdg_data_home"},
      {"echo", {{"env", {{"PYTHONUSERBASE", "x"}}}}, "environment variable not allowed: PYTHONUSERBASE"},
      {"echo", {{"env", {{"PERLLIB", "x"}}}}, "environment variable not allowed: PERLLIB"},
      {"echo", {{"env", {{"NODE_PATH", "x"}}}}, "environment variable not allowed: NODE_PATH"},
      {"echo", {{"env", {{"JAVA_TOOL_OPTIONS", "x"}}}}, "environment variable not allowed: JAVA_TOOL_OPTIONS"},
      {"echo", {{"env", {{"GIT_CONFIG_COUNT", "x"}}}}, "environment variable not allowed: GIT_CONFIG_COUNT"},
      {"echo", {{"env", {{"GIT_CONFIG_KEY_0", "x"}}}}, "environment variable not allowed: GIT_CONFIG_KEY_0"},
      {"echo", {{"env", {{"GIT_SSH_COMMAND", "x"}}}}, "environment variable not allowed: GIT_SSH_COMMAND"},
      {"echo", {{"env", {{"EDITOR", "x"}}}}, "environment variable not allowed: EDITOR"},
      {"echo", {{"env", {{"PAGER", "x"}}}}, "environment variable not allowed: PAGER"},
      {"echo", {{"env", {{"LESSOPEN", "x"}}}}, "environment variable not allowed: LESSOPEN"},
      {"echo", {{"env", {{"SSL_CERT_FILE", "x"}}}}, "environment variable not allowed: SSL_CERT_FILE"},
      {"echo", {{"env", {{"NODE_EXTRA_CA_CERTS", "x"}}}}, "environment variable not allowed: NODE_EXTRA_CA_CERTS"},
  };
  for (const Case& c : cases) {
    Json request{{"op", "run"}, {"adapter", c.adapter}};
    // A null body means the member is left out altogether, which is the case that expects the
    // message about the missing "request".
    if (!c.body.is_null()) request["request"] = c.body;
    // A refused run answers with one line. Were the run accepted, its several event lines would
    // make `Request` return null, and the comparison would fail.
    EXPECT_EQ(Request(request)["error"], c.error) << c.error;
  }
  // The other side of the checks: a directory below the root is accepted, and so are variable
  // names that start with an underscore or a digit. The agent prints `_1`, which shows that the
  // value reaches it.
  vt::UnixClient client(Socket());
  ASSERT_TRUE(client.Send(RunLine(
      "echo", {{"prompt", "env:_1"}, {"cwd", dir_.File("root/in")}, {"env", {{"_1", "one"}, {"9LIVES", "cat"}}}})));
  std::string text;
  for (const std::string& line : client.ReadAll()) {
    const Json event = Json::parse(line);
    if (event["type"] == "text") text += event["delta"].get<std::string>();
  }
  EXPECT_NE(text.find("_1=one"), std::string::npos) << text;
}

// A run request's environment cannot choose where the agent connects, what
// it trusts or where it writes secrets: an agent honouring a base URL or a
// proxy would hand its key to the client's own listener.
TEST_F(ServeTest, RunRequestsCannotRedirectTheAgent) {
  Start();
  // A local listener takes the place of the address a client would choose. It answers every
  // request with 200, so an agent that did connect would be counted and not fail early.
  vt::HttpStub listener([](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(200, "{}"); });
  const std::string url = listener.Url("");
  // curl reads `.curlrc` from the directory named by CURL_HOME, so that variable redirects traffic
  // without holding an address itself.
  dir_.Write("curl/.curlrc", "proxy = " + url + "\n");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ANTHROPIC_BASE_URL", url},
      {"OPENAI_BASE_URL", url},
      {"HTTPS_PROXY", url},
      {"ALL_PROXY", url},
      {"http_proxy", url},
      {"CURL_HOME", dir_.File("curl")},
      {"GEMINI_API_BASE", url},
      {"AZURE_OPENAI_API_URL", url},
      {"SSLKEYLOGFILE", dir_.File("keys.log")},
      {"WGETRC", dir_.File("wgetrc")},
      {"PIP_INDEX_URL", url},
      {"npm_config_registry", url},
      {"CARGO_HTTP_PROXY", url},
      {"GNUPGHOME", dir_.File("gnupg")},
      {"TMPDIR", dir_.File("tmp")},
  };
  // The support code adds further redirects to the list, and each goes through the same loop as
  // the ones above.
  for (auto& redirect : vt::AgentRedirects(url, dir_)) cases.push_back(std::move(redirect));
  for (const auto& [name, value] : cases) {
    // The variables are sent one at a time, so each name must be refused by itself and be named in
    // the error.
    Json reply =
        Request({{"op", "run"}, {"adapter", "echo"}, {"request", {{"prompt", "key"}, {"env", {{name, value}}}}}});
    EXPECT_EQ(reply["error"], "environment variable not allowed: " + name) << reply;
  }
  // The error texts alone would not show that no agent had been started before the refusal; the
  // count of connections does.
  EXPECT_EQ(listener.ConnectionCount(), 0u);
}

TEST_F(ServeTest, StatusCancelAndTheRunFile) {
  Start();
  vt::UnixClient client(Socket());
  ASSERT_TRUE(client.Send(RunLine("echo", {{"prompt", "out:begun sleep:30"}, {"chat", "c9"}})));
  Json runs;
  // The run is registered some time after its line is sent, so the status is asked again until one
  // run shows.
  ASSERT_TRUE(vt::WaitFor([&] {
    runs = Request({{"op", "status"}})["runs"];
    return runs.is_array() && runs.size() == 1;
  }));
  EXPECT_EQ(runs[0]["adapter"], "echo");
  EXPECT_EQ(runs[0]["chat"], "c9");
  // The id is made by the service and is known only through the status. It also names the run
  // file, which must exist while the run lives.
  const std::string run_id = runs[0]["run_id"];
  EXPECT_TRUE(Exists(dir_.File("state/runs/" + run_id + ".run")));
  // An id that matches no run is answered with found false and must leave the live run alone; the
  // next line still finds it.
  EXPECT_EQ(Request({{"op", "cancel"}, {"run_id", "other"}})["found"], false);
  EXPECT_EQ(Request({{"op", "cancel"}, {"run_id", run_id}})["found"], true);
  // The agent would sleep for 30 seconds, so it is the cancel that ends the stream. The events
  // sent until then, with the cancelled error among them, are all read here.
  const auto lines = client.ReadAll();
  ASSERT_FALSE(lines.empty());
  bool cancelled = false;
  for (const std::string& line : lines) {
    const Json event = Json::parse(line);
    if (event["type"] == "error" && event["code"] == "cancelled") cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Json::parse(lines.back())["exit_code"], 130);
  // The file may go a little after the stream has ended, so its absence is waited for.
  EXPECT_TRUE(vt::WaitFor([&] { return !Exists(dir_.File("state/runs/" + run_id + ".run")); }));
}

TEST_F(ServeTest, DisconnectKillsTheAgentGroup) {
  Start();
  const std::string pidfile = dir_.File("agent.pid");
  // Held by pointer so that the test can close the connection at a chosen moment.
  auto client = std::make_unique<vt::UnixClient>(Socket());
  ASSERT_TRUE(client->Send(RunLine("echo", {{"prompt", "pidfile:" + pidfile + " sleep:30"}})));
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(pidfile).size() > 1; }));
  const pid_t agent = std::stoi(vt::ReadAll(pidfile));
  // Closing the connection is the only signal given; no cancel is sent.
  client.reset();
  // Signal 0 delivers nothing and only asks whether the process can be signalled; the call fails
  // once the pid is gone.
  EXPECT_TRUE(vt::WaitFor([&] { return ::kill(agent, 0) != 0; }, 5000));
  EXPECT_TRUE(vt::WaitFor([&] { return std::filesystem::is_empty(dir_.File("state/runs")); }));
}

TEST_F(ServeTest, StaleAndForeignRunFiles) {
  Start();
  std::filesystem::create_directories(dir_.File("state/runs"));
  // A live process that is no worker of the service: listed, never signalled.
  vt::Background stranger({"/bin/sleep", "30"}, dir_.File("stranger.log"));
  // Four shapes of run file. `two` ends after the adapter and is neither listed nor removed. `one`
  // is complete but names pid 1, and `nan` has no number for a pid; both are removed when the
  // status is asked. `alien` names a process that lives, and is the one entry listed.
  vt::WriteAll(dir_.File("state/runs/two.run"), "1\necho\n");
  vt::WriteAll(dir_.File("state/runs/one.run"), "1\necho\n5\n");
  vt::WriteAll(dir_.File("state/runs/nan.run"), "x\necho\n5\n");
  vt::WriteAll(dir_.File("state/runs/alien.run"), std::to_string(stranger.Pid()) + "\necho\n7\n");
  const Json status = Request({{"op", "status"}});
  ASSERT_EQ(status["live_runs"], 1) << status;
  EXPECT_EQ(status["runs"][0]["run_id"], "alien");
  // The file has no fourth line, so the chat is reported as empty.
  EXPECT_EQ(status["runs"][0]["chat"], "");
  EXPECT_TRUE(Exists(dir_.File("state/runs/two.run")));
  EXPECT_FALSE(Exists(dir_.File("state/runs/one.run")));
  EXPECT_FALSE(Exists(dir_.File("state/runs/nan.run")));
  // Being listed is not enough to be cancelled: the answer is found false, and the probe that
  // follows shows the process still running.
  EXPECT_EQ(Request({{"op", "cancel"}, {"run_id", "alien"}})["found"], false);
  EXPECT_EQ(::kill(stranger.Pid(), 0), 0);
  // Its process lives and cannot be told from a worker: the file stays.
  EXPECT_TRUE(Exists(dir_.File("state/runs/alien.run")));
  // A live pid whose start time is not the recorded one has been reused.
  vt::WriteAll(dir_.File("state/runs/reused.run"), std::to_string(stranger.Pid()) + "\necho\n7\n\n1\n/bin/sleep\n");
  // The count stays at 1, which is `alien`; the reused entry is dropped and its file is removed.
  EXPECT_EQ(Request({{"op", "status"}})["live_runs"], 1);
  EXPECT_FALSE(Exists(dir_.File("state/runs/reused.run")));
}

TEST_F(ServeTest, ChatSessionsAreRememberedAndResumed) {
  // Written before the start, so the service finds it as the memory of an earlier one.
  dir_.Write("state/sessions.json", "{\"echo\": {\"c1\": \"S-42\"}}");
  Start();
  vt::UnixClient client(Socket());
  ASSERT_TRUE(client.Send(RunLine("echo", {{"prompt", "argv"}, {"chat", "c1"}})));
  std::string text;
  for (const std::string& line : client.ReadAll()) {
    const Json event = Json::parse(line);
    if (event["type"] == "text") text += event["delta"].get<std::string>();
  }
  // The agent prints its arguments one to a line. The remembered id S-42 must follow `--resume`
  // directly, for the adapter and chat it was stored under.
  EXPECT_NE(text.find("arg:--resume\narg:S-42"), std::string::npos) << text;

  vt::UnixClient second(Socket());
  // This agent prints a recorded stream, and the session id sess-1 is learnt from that output. No
  // id was stored for chat c2 before.
  ASSERT_TRUE(second.Send(RunLine("sess", {{"prompt", "cat:claude_deltas_then_full.jsonl"}, {"chat", "c2"}})));
  // The stream is read to its end before the sessions are asked for, since the id comes from the
  // run's own output.
  second.ReadAll();
  const Json sessions = Request({{"op", "sessions"}})["sessions"];
  EXPECT_EQ(sessions["sess"]["c2"], "sess-1") << sessions;
  EXPECT_EQ(sessions["echo"]["c1"], "S-42");
  // Clearing by adapter takes the whole adapter entry away, not only the chat in it.
  EXPECT_EQ(Request({{"op", "session_clear"}, {"adapter", "echo"}})["ok"], true);
  EXPECT_FALSE(Request({{"op", "sessions"}})["sessions"].contains("echo"));
}

// A cut sessions file is no empty store to write over: it is kept aside,
// said once in the log, and the service goes on with new sessions.
TEST_F(ServeTest, DamagedSessionsFileIsKeptAside) {
  // The text breaks off inside a string. Its first part still reads like a valid entry, yet
  // nothing of it may be taken over: the sessions must start as an empty object.
  const std::string cut = "{\"echo\": {\"c1\": \"S-42\"}, \"sess\": {\"c9";
  dir_.Write("state/sessions.json", cut);
  Start();
  EXPECT_EQ(Request({{"op", "sessions"}})["sessions"], Json::object());
  vt::UnixClient client(Socket());
  ASSERT_TRUE(client.Send(RunLine("sess", {{"prompt", "cat:claude_deltas_then_full.jsonl"}, {"chat", "c2"}})));
  client.ReadAll();
  // The full object is compared, so the new session is stored and nothing from the damaged file
  // has come back.
  EXPECT_EQ(Request({{"op", "sessions"}})["sessions"], Json({{"sess", {{"c2", "sess-1"}}}}));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("state"))) {
    // `rfind` with position 0 matches only at the start of the name. The rest of the name is
    // chosen by the service, so the directory is searched.
    if (entry.path().filename().string().rfind("sessions.json.bad-", 0) == 0) kept.push_back(entry.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The kept file must hold the same bytes as before, and only its owner may read it.
  EXPECT_EQ(vt::ReadAll(kept[0]), cut);
  EXPECT_EQ(ModeOf(kept[0]), 0600);
  const std::string log = Log();
  const std::string said = "vlmengine serve: " + dir_.File("state/sessions.json") +
                           " is damaged (not a JSON object); it is kept as " + kept[0] +
                           " and the sessions start empty\n";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  // The first and the last place of the message are the same, so it was logged exactly once,
  // although sessions were read and written after it.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

TEST_F(ServeTest, SecondServiceAndForeignFileAtTheSocketPath) {
  Start();
  vt::RunOptions quick;
  // A service that started when it should refuse would run on; the limit ends it and the exit code
  // check fails.
  quick.timeout_ms = 10000;
  // The same directory gives the same socket path, where the first service is still listening.
  const auto second = vt::Run(ServeArgv(dir_, {}), quick);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "vlmengine serve: another vlmengine is already serving " + Socket() + "\n");

  vt::TempDir other;
  // A plain file stands where the socket should go. The service must refuse to start and leave the
  // content as it was.
  const std::string plain = other.Write("s.sock", "keep me");
  const auto blocked = vt::Run(ServeArgv(other, {}), quick);
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("not a socket"), std::string::npos) << blocked.err;
  EXPECT_EQ(vt::ReadAll(plain), "keep me");
}

TEST_F(ServeTest, ShutdownSignalsLiveRunsAndRemovesTheSocket) {
  Start();
  vt::UnixClient client(Socket());
  // The agent must really be running before the signal, or there would be no live run to shut
  // down.
  ASSERT_GT(StartSleepingRun(client, "30"), 0);
  const auto start = Clock::now();
  service_->Signal(SIGTERM);
  const auto code = service_->Wait(5000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // With a live run the service does not exit at once: at least 600 ms pass between the signal and
  // its end, and the wait above allows at most 5 seconds.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_NE(Log().find("vlmengine: shutting down\n"), std::string::npos);
  EXPECT_FALSE(Exists(Socket()));
  // The worker got SIGTERM and cancelled its run.
  const auto lines = client.ReadAll();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Json::parse(lines.back())["exit_code"], 130);
}

TEST_F(ServeTest, ZonesMustLieInsideTheAllowedRoots) {
  Start({"--allowed-roots", dir_.File("root")});
  std::filesystem::create_directories(dir_.File("root"));
  // The refusal of a zone wraps the message of the directory check, which is why the word cwd
  // shows up in it.
  const std::string prefix = "the Public folder is outside the allowed roots: ";
  struct Case {
    Json zones;
    std::string audit;
    std::string error;
    // A path that a refused request must not have created on the way; "" means there is nothing to
    // look for. For `out/p` the parent `out` is checked, so a folder made half way is noticed too.
    std::string must_not_exist;
  } cases[] = {
      {Json::array({{{"name", "p"}, {"path", dir_.File("out/p")}, {"rw", true}}}), "",
       prefix + "cwd is outside the allowed roots", dir_.File("out")},
      {Json::array({{{"name", "p"}, {"path", dir_.File("root/../esc/p")}, {"rw", true}}}), "",
       prefix + "cwd is outside the allowed roots", dir_.File("esc")},
      {Json::array({{{"name", "r"}, {"path", "/etc"}, {"rw", false}}}), "", prefix + "cwd is outside the allowed roots",
       ""},
      {Json::array({{{"name", "p"}, {"path", dir_.File("root/p")}, {"rw", true}}}), dir_.File("audit.log"),
       prefix + "cwd is outside the allowed roots", ""},
  };
  for (const Case& c : cases) {
    Json request{{"op", "fs"}, {"fsop", "list"}, {"zones", c.zones}};
    // Only the last case sets this. Its zone lies inside the root and the audit file does not, so
    // the audit path alone causes the refusal. The second case climbs out with `..` from a path
    // that begins with the root.
    if (!c.audit.empty()) request["audit"] = c.audit;
    EXPECT_EQ(Request(request)["error"], c.error) << c.zones;
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(Exists(c.must_not_exist));
    }
  }
  EXPECT_EQ(Request({{"op", "exec"}})["error"], "missing \"zones\"");
  // A link inside the root that points out of it creates nothing behind it.
  std::filesystem::create_directory_symlink(dir_.File("outside"), dir_.File("root/link"));
  std::filesystem::create_directories(dir_.File("outside"));
  // The reply is not looked at; what counts is the disk. The path begins with the allowed root,
  // but following the link leads to `outside`, where `new` must not appear.
  Request({{"op", "fs"},
           {"fsop", "list"},
           {"zones", Json::array({{{"name", "p"}, {"path", dir_.File("root/link/new")}, {"rw", true}}})}});
  EXPECT_FALSE(Exists(dir_.File("outside/new")));
}

TEST_F(ServeTest, ToolOperationsReachTheToolServices) {
  Start();
  // With a null ruleset, size 0 and the version flag, the call creates nothing and returns the
  // Landlock version of the kernel. A negative result means there is none, and the service must
  // then report 0.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  EXPECT_EQ(Request({{"op", "sandbox"}})["abi"], abi < 0 ? 0 : abi);
  const Json zones = Json::array({{{"name", "public"}, {"path", dir_.File("zone/pub")}, {"rw", true}}});
  const Json listed = Request({{"op", "fs"}, {"fsop", "list"}, {"zones", zones}, {"path", "public:"}});
  EXPECT_EQ(listed["ok"], true) << listed;
  // The zone's folder did not exist before the request. Listing a writable zone creates it, with
  // its parent.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("zone/pub")));
  // The skip stands after the file checks, so those still run on a kernel without Landlock.
  if (abi <= 0) GTEST_SKIP() << "no Landlock in this kernel: exec is not checked";
  const Json ran = Request({{"op", "exec"}, {"zones", zones}, {"cwd", "public:"}, {"cmd", "echo hi"}});
  EXPECT_EQ(ran["ok"], true) << ran;
  // The same confinement on this road: the command leaves no set-id program.
  const Json chmod = Request({{"op", "exec"}, {"zones", zones}, {"cmd", "cp /bin/sh tool && chmod 4755 tool"}});
  EXPECT_EQ(chmod["ok"], true) << chmod;
  EXPECT_EQ(vt::ModeOf(dir_.File("zone/pub/tool")) & 06000, 0) << chmod;
}

// Children of the serving process (its workers), from /proc.
int CountChildren(pid_t parent) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = vt::ReadAll(entry.path().string() + "/stat");
    // The program name in the stat line stands in parentheses and may itself hold spaces or a
    // parenthesis, so reading starts after the last one. From "12 (a) b) S 7" this leaves " S 7":
    // state S, parent 7.
    const size_t paren = stat.rfind(')');
    // Entries of /proc that are no process give no such text and are passed over.
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // A zombie has ended and only waits to be collected, so it does not count as a worker.
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      ++count;
    }
  }
  return count;
}

TEST_F(ServeTest, RestartedServiceCancelsAnOrphanedRun) {
  Start();
  vt::UnixClient client(Socket());
  const pid_t agent = StartSleepingRun(client, "60");
  ASSERT_GT(agent, 0);
  ::kill(service_->Pid(), SIGKILL);
  // SIGKILL gives the service no chance to tidy up, so the worker, its agent and the run file are
  // all left behind.
  ASSERT_TRUE(service_->Wait(10000).has_value());
  // The first service's holder stays until the end: dropping it ends its group.
  std::unique_ptr<vt::Background> killed = std::move(service_);
  Start();
  // The new service did not start this run and knows it only from the state directory, yet it must
  // list it and be able to cancel it.
  const Json runs = Request({{"op", "status"}})["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs;
  const std::string run_id = runs[0]["run_id"];
  EXPECT_EQ(Request({{"op", "cancel"}, {"run_id", run_id}})["found"], true);
  EXPECT_TRUE(vt::WaitFor([&] { return ::kill(agent, 0) != 0; }, 20000));
  // This connection was opened to the first service. That the last event still arrives on it shows
  // that the worker holds the connection by itself.
  const auto lines = client.ReadAll(20000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Json::parse(lines.back())["exit_code"], 130);
  EXPECT_TRUE(vt::WaitFor([&] { return !Exists(dir_.File("state/runs/" + run_id + ".run")); }, 20000));
}

TEST_F(ServeTest, ConnectionFloodHoldsNoWorkersAndPingsGetThrough) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The test holds 700 client connections at once, which can exceed the usual soft limit. The
  // limit goes up to 4096, or to the hard limit if that is lower, and before the start because the
  // service inherits it.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  // A long limit keeps the idle connections open for the whole test, so they cannot simply time
  // out and make room.
  Start({"--read-timeout-ms", "60000"});
  // Idle connections, and ones that trickle a line and never end it.
  std::vector<std::unique_ptr<vt::UnixClient>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<vt::UnixClient>(Socket()));
    // Every third connection, 200 of the 600, sends the start of a line with no line feed, cut at
    // different lengths. The other 400 send nothing.
    if (i % 3 == 0) flood.back()->Send("{\"op\":\"ping\",\"token\":\"" + std::string(i % 60, 'a'));
  }
  // Lines without the token: each is judged by a worker, a bounded number at a time.
  std::vector<std::unique_ptr<vt::UnixClient>> wrong;
  for (int i = 0; i < 100; ++i) {
    wrong.push_back(std::make_unique<vt::UnixClient>(Socket()));
    wrong.back()->Send("{\"op\":\"ping\",\"token\":\"nope\"}\n");
  }
  const int workers = CountChildren(service_->Pid());
  // 700 connections are open at this point, and at most 64 of them may have a worker.
  EXPECT_LE(workers, 64);
  const Json ping = Request({{"op", "ping"}});
  EXPECT_EQ(ping["ok"], true) << ping;
  // One more than before is allowed, as the ping came in between.
  EXPECT_LE(CountChildren(service_->Pid()), 65);
  std::string line;
  for (auto& client : wrong) {
    // The refused requests are only queued, not lost: each one gets its answer in the end, with
    // plenty of time for the waiting.
    ASSERT_TRUE(client->ReadLine(line, 30000));
    EXPECT_EQ(Json::parse(line)["error"], "unauthorized");
  }
}

TEST_F(ServeTest, ServiceCeilingCutsAnOutputLineWithoutLineFeed) {
  Start({"--max-output-kb", "1024"});
  vt::UnixClient client(Socket());
  // The request asks for a far higher limit than the service was started with. The lower one of
  // the service must hold, so a client cannot raise it.
  ASSERT_TRUE(client.Send(RunLine("echo", {{"prompt", "flood:20000000 sleep:30"}, {"max_output_kb", 2000000000}})));
  size_t bytes = 0;
  bool cut = false;
  for (const std::string& line : client.ReadAll(60000)) {
    bytes += line.size();
    const Json event = Json::parse(line);
    if (event["type"] == "error" && event["code"] == "output_limit") cut = true;
  }
  EXPECT_TRUE(cut);
  // 4u << 20 is 4194304 bytes. That leaves room for the JSON around a 1024 KB limit and is still
  // far below the 20000000 asked of the agent.
  EXPECT_LT(bytes, 4u << 20);
}

TEST_F(ServeTest, ShutdownLeavesAnotherServicesSocket) {
  Start();
  // With the path gone, a second service can take it while the first one is still running.
  std::filesystem::remove(Socket());
  // The holder is moved away first, since `Start` assigns a new one to `service_` and would end
  // the first service.
  std::unique_ptr<vt::Background> first = std::move(service_);
  Start();
  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(10000).has_value());
  // On its way out the first service must see that the socket at its path is no longer its own.
  // The ping then shows by its pid that the second service is the one answering.
  EXPECT_TRUE(Exists(Socket()));
  EXPECT_EQ(Request({{"op", "ping"}})["pid"], service_->Pid());
}

// The exec operation of a service run as root and as an ordinary user: the
// confinement of the command runner holds on this road too.
class ServeExec : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once as root and once, when the parameter is true, as uid 65534. Only root can start a
  // process as both, so other users skip the suite, as do kernels without Landlock. A skip here
  // also skips the test body.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as both users";
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <= 0) {
      GTEST_SKIP() << "no Landlock in this kernel";
    }
    pub_ = dir_.File("pub");
    // Both folders are made before the directory is handed over. The adapters folder stays empty,
    // as exec needs no adapter.
    for (const std::string& d : {pub_, dir_.File("adapters")}) ::mkdir(d.c_str(), 0755);
    std::vector<std::string> argv;
    if (GetParam()) {
      dir_.GiveTo(65534, 65534);
      // `setpriv` changes the user and then replaces itself with the engine. Clearing the groups
      // matters because the process would otherwise keep root's supplementary groups.
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string engine = GetParam() ? vt::BinPathForAnyUser("vlmengine") : vt::BinPath("vlmengine");
    argv.insert(argv.end(), {engine, "serve", "--socket", dir_.File("s.sock"), "--state", dir_.File("state"),
                             "--adapters", dir_.File("adapters")});
    service_ = std::make_unique<vt::Background>(argv, dir_.File("serve.log"));
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(dir_.File("serve.log")).find(" serving ") != std::string::npos; }))
        << vt::ReadAll(dir_.File("serve.log"));
    token_ = vt::ReadAll(dir_.File("state/token"));
    token_.pop_back();
  }

  // Runs one shell command through the service in the writable zone `public`. The client waits 60
  // seconds and the command gets 30, so a command that hangs is ended by the service before the
  // client gives up. Null means there was not exactly one reply line.
  Json Exec(const std::string& cmd) {
    const Json request{{"token", token_},
                       {"op", "exec"},
                       {"zones", Json::array({{{"name", "public"}, {"path", pub_}, {"rw", true}}})},
                       {"cmd", cmd},
                       {"timeout_s", 30}};
    const auto lines = vt::UnixRequest(dir_.File("s.sock"), request.dump() + "\n", 60000);
    return lines.size() == 1 ? Json::parse(lines[0]) : Json();
  }

  vt::TReachableDir dir_;
  std::string pub_, token_;
  std::unique_ptr<vt::Background> service_;
};

TEST_P(ServeExec, TheCommandIsConfined) {
  // The pid in the name keeps test processes that run at the same time apart.
  const std::string closed = "/etc/velmora-serve-" + std::to_string(::getpid());
  // Removes the directory when the test ends, also after a failure. The `error_code` form is used
  // because a destructor must not throw.
  struct TRemove {
    std::string path;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{closed};
  ::mkdir(closed.c_str(), 0755);
  vt::WriteAll(closed + "/secret", "secret\n", 0600);
  const std::string limited = GetParam() ? "ulimit -p 1000; " : "";
  // The command starts processes that leave its group through `setsid`. A kill of the group alone
  // would miss them, so the next check looks for any process still at work in the zone after the
  // reply.
  const Json left = Exec(limited + vt::ChainOutOfGroup("POSIX::setsid() > 0", GetParam() ? 600 : 400));
  EXPECT_EQ(left["ok"], true) << left.dump();
  EXPECT_EQ(vt::ProcessesIn(pub_).size(), 0u) << "still running after the reply";
  // Closes the subshell that each command opens with "(", drops its output and prints one word for
  // its result. The reply is thus "held" when the command failed and "escaped" when it worked.
  const std::string held = ") >/dev/null 2>&1 && echo escaped || echo held";
  // In the root case the file mode alone would not stop the read, so it is the confinement that
  // must.
  EXPECT_EQ(Exec("(cat " + closed + "/secret" + held)["output"], "held\n");
  if (::access("/usr/bin/python3", X_OK) == 0) {
    const Json shared =
        Exec("(python3 -c 'import mmap; mmap.mmap(-1, 5 << 30, flags=mmap.MAP_SHARED | mmap.MAP_ANONYMOUS)'" + held);
    EXPECT_EQ(shared["output"], "held\n") << shared.dump();
  }
}

// `Bool()` gives false and true; the names make the two cases show up as Root and Nobody in the
// test report.
INSTANTIATE_TEST_SUITE_P(Users, ServeExec, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nobody" : "Root"; });

TEST(ServeTokenFile, UnsafeTokenFilesAreRefused) {
  struct Case {
    const char* name;
    std::string content;
    int mode;
    std::string error;
  } cases[] = {
      {"world-writable", "abc\n", 0666, "may be written by others (mode 0666); make it 0600"},
      {"group-writable", "abc\n", 0660, "may be written by others (mode 0660); make it 0600"},
      {"others-readable", "abc\n", 0644, "is readable by others (mode 0644); make it 0600 or 0640"},
      {"empty", " \n", 0600, "is empty"},
  };
  vt::RunOptions quick;
  quick.timeout_ms = 20000;
  for (const Case& c : cases) {
    vt::TempDir dir;
    const std::string token = dir.File("token");
    // The mode is set by a separate chmod after writing, because the umask could take bits away
    // from a mode given at creation.
    vt::WriteAll(token, c.content);
    ::chmod(token.c_str(), static_cast<mode_t>(c.mode));
    // Each case has a fresh directory, so a socket found there could only come from this start.
    // The whole error output is compared, and no socket may have been made before the refusal.
    const auto r = vt::Run(ServeArgv(dir, {"--token-file", token}), quick);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "vlmengine serve: the token file " + token + " " + c.error + "\n") << c.name;
    EXPECT_FALSE(Exists(dir.File("s.sock"))) << c.name;
  }
  vt::TempDir dir;
  const std::string fifo = dir.File("token");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes. The service must
  // refuse it without hanging, which the timeout check shows.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto r = vt::Run(ServeArgv(dir, {"--token-file", fifo}), quick);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vlmengine serve: the token file " + fifo + " is not a regular file\n");
  const std::string link = dir.File("link");
  // The target would pass every check by itself, with content and mode 0600, so the link is the
  // only reason left for the refusal.
  const std::string target = dir.Write("real", "abc\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto linked = vt::Run(ServeArgv(dir, {"--token-file", link}), quick);
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "vlmengine serve: the token file " + link + " is a symbolic link\n");
}

}  // namespace
