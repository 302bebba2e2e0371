// The localchat and gemini modes against a loopback stand-in of the model
// servers: the reply growing line by line, the model pull, error answers,
// and the Gemini call over TLS with a test certificate.
#include "support/http_stub.hpp"
#include "support/proc_group.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

struct ChatFiles {
  // Has to stay the first member, since the initialisers below it write files through it or take
  // paths from it.
  vt::TempDir dir;
  std::string system = dir.Write("sys.txt", "Be brief."), user = dir.Write("user.txt", "Hi"), reply = dir.File("r.out"),
              log = dir.File("ollama.log"), bin = dir.File("bin");
  ChatFiles() {
    dir.Write("adapters/.keep", "");
    dir.Write("bin/ollama", vt::ReadAll(vt::FixturePath("legacy/ollama")), 0755);
  }
  // Runs the engine to its end and returns its output. Entries in env are applied after the
  // defaults, so a test can replace one of them.
  vt::RunResult Engine(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> argv = {vt::BinPath("vlmengine")};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::RunOptions opts;
    opts.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"STUB_LOG", log}, {"VLMENGINE_ADAPTERS", dir.File("adapters")}};
    for (const auto& [k, v] : env) opts.env[k] = v;
    // The key is removed unless the test passes one, so a key in the developer's environment
    // cannot reach the engine, and the test of the missing key really runs without it.
    opts.unset = {"GEMINI_API_KEY"};
    if (env.count("GEMINI_API_KEY")) opts.unset.clear();
    return vt::Run(argv, opts);
  }
  // The value of --timeout has to stay last: FailuresWriteTheErrorLineAndExit1 shortens the limit
  // by overwriting args.back(). Other tests append their options after it.
  std::vector<std::string> LocalChat(const vt::HttpStub& stub, const std::string& model = "m") const {
    return {"localchat", "--base", stub.Url("/"), "--model",    model,    "--system-file", system, "--user-file",
            user,        "--out",  reply,         "--agent-uc", "OLLAMA", "--timeout",     "10"};
  }
};

// Logs its argv, pauses in a child of its own, ends with a chosen code.
const char kPausingOllama[] =
    "#!/bin/sh\n"
    "echo $$ > \"$STUB_LOG.pgid\"\n"
    "printf '%s\\n' \"$*\" >> \"$STUB_LOG\"\n"
    "sleep \"${STUB_PAUSE:-0}\" &\n"
    "wait\n"
    "echo done >> \"$STUB_LOG\"\n"
    "exit \"${STUB_EXIT:-0}\"\n";

// The stand-in leads a process group of its own.
bool PullGroupGone(const std::string& log) {
  // kPausingOllama writes its process id to this file before it logs the pull, and the id names
  // the group because the script leads it. While the file is empty the answer is false, so polling
  // goes on instead of passing early.
  const std::string pgid = vt::ReadAll(log + ".pgid");
  return !pgid.empty() && vt::GroupGone(std::stoi(pgid));
}

// The engine in the background, for signals during a run.
std::unique_ptr<vt::Background> StartEngine(const ChatFiles& f, const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = {}) {
  // env takes the leading NAME=value words as settings and the first other word as the program, so
  // the extra settings have to be added before the engine's path.
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + f.bin + ":/usr/bin:/bin", "STUB_LOG=" + f.log,
                                   "VLMENGINE_ADAPTERS=" + f.dir.File("adapters")};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(vt::BinPath("vlmengine"));
  argv.insert(argv.end(), args.begin(), args.end());
  // The engine's output goes to engine.log, which InterruptDuringTheAnswerKeepsWhatArrived expects
  // to be empty.
  return std::make_unique<vt::Background>(argv, f.dir.File("engine.log"));
}

// The signal ends the engine with 130 well before anything it waits on.
void ExpectPromptStop(vt::Background& engine, int sig) {
  // The clock starts before the signal is sent. Wait allows 5 s, longer than the 1.5 s demanded
  // below, so a slow stop is reported as slow and not as a missing exit code. Both SIGINT and
  // SIGTERM have to give 130. A failed ASSERT leaves this helper but not the test that called it.
  const auto start = std::chrono::steady_clock::now();
  engine.Signal(sig);
  const std::optional<int> code = engine.Wait(5000);
  ASSERT_TRUE(code.has_value()) << sig;
  EXPECT_EQ(*code, 130) << sig;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << sig;
}

// names is pasted into the array as it is, so it has to be JSON objects separated by commas. An
// empty string gives a valid answer with no models.
vt::HttpStubReply Tags(const std::string& names) {
  return vt::HttpStubReply::Status(200, "{\"models\":[" + names + "]}", "Content-Type: application/json\r\n");
}

TEST(LocalChatCli, OllamaReplyGrowsLineByLine) {
  ChatFiles f;
  // The old text must be gone from the reply, because localchat starts the file anew, unlike the
  // gemini mode, which leaves earlier text in place.
  f.dir.Write("r.out", "old text");
  // Set by the watcher thread and read by the stub's answer, so it has to be atomic.
  std::atomic<bool> first_seen{false};
  vt::HttpStub stub([&](const vt::HttpStubRequest& q) {
    // 200000 spaces push the name far back in the body, so the engine finds the model only if it
    // reads the list to its end. The listed m:latest has to count as the requested m.
    if (q.target == "/api/tags") return Tags(std::string(200000, ' ') + "{\"name\":\"m:latest\"}");
    return vt::HttpStubReply::Head(200)
        .Send("{\"message\":{\"content\":\"Hel\"}}\n")
        .WaitUntil([&] { return first_seen.load(); })
        .Send("{\"message\":{\"content\":\"lo\"}}\n{\"message\":{\"content\":\"\"}}\n{\"error\":\"slow\"}\n")
        .Send("{\"message\":{\"content\":\"cut\"}}");
  });
  // Started before Engine, which blocks until the run is over. The stub holds back the second part
  // until this thread has seen Hel in the file, which proves that a line is written out as soon as
  // it arrives. It is joined before its result is checked.
  std::thread watcher([&] { first_seen = vt::WaitFor([&] { return vt::ReadAll(f.reply) == "Hel"; }, 8000); });
  const vt::RunResult r = f.Engine(f.LocalChat(stub));
  watcher.join();
  EXPECT_TRUE(first_seen.load());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // listed with ":latest" beyond the first chunk: no pull
  // Hel and lo are joined, the empty content adds nothing, and the error line appears in brackets.
  // The last piece, cut, has no line break and is left out.
  EXPECT_EQ(vt::ReadAll(f.reply), "Hello[ollama: slow]");
  const std::vector<vt::HttpStubRequest> requests = stub.Requests();
  // One request for the model list and one for the chat; in the latter the system text comes
  // before the user's.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"model":"m","stream":true,"messages":[{"role":"system","content":"Be brief."},)"
                              R"({"role":"user","content":"Hi"}]})");
  // The copy kept beside the reply is indented, while the body sent above is compact. 24
  // characters are enough to show the difference.
  EXPECT_EQ(vt::ReadAll(f.reply + ".payload").substr(0, 24), "{\n  \"model\": \"m\",\n  \"str");
  for (const std::string& side : {f.reply + ".payload", f.reply + ".err"}) {
    struct stat st {};
    ASSERT_EQ(::stat(side.c_str(), &st), 0);
    // The payload holds the conversation, so both side files are readable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
  }
}

TEST(LocalChatCli, UnlistedModelIsPulledFirst) {
  ChatFiles f;
  vt::HttpStub stub([&](const vt::HttpStubRequest& q) {
    if (q.target == "/api/tags") return Tags("{\"name\":\"other\"}");
    return vt::HttpStubReply::Status(200, "{\"message\":{\"content\":\"ok\"}}\n");
  });
  const vt::RunResult r = f.Engine(f.LocalChat(stub));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OLLAMA] pulling m (first use) \xE2\x80\xA6\n");
  EXPECT_EQ(vt::ReadAll(f.log), "pull m\n");
  EXPECT_EQ(vt::ReadAll(f.reply), "ok");
}

// A pull's failure does not stop the turn, and the chat waits for its end.
TEST(LocalChatCli, PullOutcomesAndAMissingOllama) {
  // exit_code is text because it is handed to the script through STUB_EXIT.
  struct Case {
    const char* name;
    bool installed;
    std::string exit_code;
  } cases[] = {{"pull ok", true, "0"}, {"pull failed", true, "3"}, {"no ollama", false, "0"}};
  for (const Case& c : cases) {
    ChatFiles f;
    if (c.installed) {
      f.dir.Write("bin/ollama", kPausingOllama, 0755);
    } else {
      // PATH still has /usr/bin and /bin, so this case relies on there being no ollama in those
      // folders.
      std::remove((f.bin + "/ollama").c_str());
    }
    std::atomic<bool> pull_done_first{false};
    vt::HttpStub stub([&](const vt::HttpStubRequest& q) {
      // An error in place of the model list also leads to a pull, just like a list that lacks the
      // model.
      if (q.target == "/api/tags") return vt::HttpStubReply::Status(404, "{\"error\":\"no\"}");
      // Evaluated at the moment the chat request comes in. The script writes done only after its
      // pause, so finding it in the log means the pull had ended by then. The pause of 0.3 s makes
      // a chat sent too early visible.
      pull_done_first = !c.installed || vt::ReadAll(f.log).find("done\n") != std::string::npos;
      return vt::HttpStubReply::Status(200, "{\"message\":{\"content\":\"ok\"}}\n");
    });
    const vt::RunResult r = f.Engine(f.LocalChat(stub), {{"STUB_PAUSE", "0.3"}, {"STUB_EXIT", c.exit_code}});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "[OLLAMA] pulling m (first use) \xE2\x80\xA6\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // done is logged before the script exits with the chosen code, so the log is the same for the
    // good and the failed pull. Without the tool it stays empty.
    EXPECT_EQ(vt::ReadAll(f.log), c.installed ? "pull m\ndone\n" : "") << c.name;
    EXPECT_TRUE(pull_done_first.load()) << c.name;
    EXPECT_EQ(vt::ReadAll(f.reply), "ok") << c.name;
  }
}

// A stop during the pull ends the turn at once: the pull's group is killed,
// no chat request is made and the reply of the last turn stays as it was.
TEST(LocalChatCli, InterruptDuringThePullGives130) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ChatFiles f;
    f.dir.Write("bin/ollama", kPausingOllama, 0755);
    // The earlier reply makes it visible if the engine clears the file before the pull is over.
    f.dir.Write("r.out", "last turn\n");
    vt::HttpStub stub([&](const vt::HttpStubRequest& q) {
      if (q.target == "/api/tags") return Tags("");
      return vt::HttpStubReply::Status(200, "{\"message\":{\"content\":\"late\"}}\n");
    });
    const auto engine = StartEngine(f, f.LocalChat(stub), {"STUB_PAUSE=20"});
    // The script writes the group id first and this line second, so once it is seen, PullGroupGone
    // has a file to read.
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(f.log) == "pull m\n"; }, 5000)) << sig;
    ExpectPromptStop(*engine, sig);
    // The script waits for a sleep it started itself. Killing only the script would leave that
    // sleep in the group, and this check would fail.
    EXPECT_TRUE(vt::WaitFor([&] { return PullGroupGone(f.log); }, 2000)) << sig;
    // No done line follows, so the script was ended during its pause. The single request counted
    // below is the one for the model list.
    EXPECT_EQ(vt::ReadAll(f.log), "pull m\n") << sig;
    EXPECT_EQ(stub.RequestCount(), 1u) << sig;
    EXPECT_EQ(vt::ReadAll(f.reply), "last turn\n") << sig;
  }
}

// A stop while the server holds back the rest of the answer: 130 at once, and
// the reply holds the complete lines that arrived, not the torn one.
TEST(LocalChatCli, InterruptDuringTheAnswerKeepsWhatArrived) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ChatFiles f;
    // Sends two complete lines and the start of a third without its line break, then keeps the
    // connection open. Only Hel and lo may reach the reply.
    vt::HttpStub stub([&](const vt::HttpStubRequest& q) {
      if (q.target == "/api/tags") return Tags("{\"name\":\"m\"}");
      return vt::HttpStubReply::Head(200)
          .Send("{\"message\":{\"content\":\"Hel\"}}\n{\"message\":{\"content\":\"lo\"}}\n")
          .Send("{\"message\":{\"content\":\"torn")
          .Stall();
    });
    const auto engine = StartEngine(f, f.LocalChat(stub));
    // The signal waits until both complete lines are in the file; sent earlier, it could meet an
    // engine that has not read them yet.
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(f.reply) == "Hello"; }, 5000)) << sig;
    ExpectPromptStop(*engine, sig);
    EXPECT_EQ(vt::ReadAll(f.reply), "Hello") << sig;
    // The model is listed, so there is no pull message, and the stop itself must print nothing
    // either.
    EXPECT_EQ(vt::ReadAll(f.dir.File("engine.log")), "") << sig;
    // Comes after the checks, so the answer was held back during the whole stop.
    stub.Release();
  }
}

TEST(LocalChatCli, FailuresWriteTheErrorLineAndExit1) {
  ChatFiles f;
  // An error text in a JSON body is added after the status, while a body that is not JSON leaves
  // the status alone. The cases share one reply file, and the exact comparison works because each
  // run writes it anew.
  struct Case {
    vt::HttpStubReply answer;
    std::string line;
  } cases[] = {
      {vt::HttpStubReply::Status(500, "{\"error\":\"model crashed\"}\n"), "[OLLAMA ERROR] HTTP 500: model crashed\n"},
      {vt::HttpStubReply::Status(404, "nope"), "[OLLAMA ERROR] HTTP 404\n"},
  };
  for (const Case& c : cases) {
    vt::HttpStub stub(
        [&](const vt::HttpStubRequest& q) { return q.target == "/api/tags" ? Tags("{\"name\":\"m\"}") : c.answer; });
    const vt::RunResult r = f.Engine(f.LocalChat(stub));
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_EQ(vt::ReadAll(f.reply), c.line);
  }
  // An answer that stops halfway is cut at the time limit; what came stays out.
  vt::HttpStub stalled([&](const vt::HttpStubRequest& q) {
    if (q.target == "/api/tags") return Tags("{\"name\":\"m\"}");
    return vt::HttpStubReply::Head(200).Send("{\"message\":{\"content\":\"half\"}}\n").Stall();
  });
  std::vector<std::string> args = f.LocalChat(stalled);
  // Replaces the 10 after --timeout by 1, so the stalled answer runs into the limit quickly. The
  // half that had arrived must not remain in the reply, in contrast to a stop by signal, which
  // keeps it.
  args.back() = "1";
  const vt::RunResult late = f.Engine(args);
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(vt::ReadAll(f.reply), "[OLLAMA ERROR] timed out after 1 s\n");
  stalled.Release();
  // Nobody listening, and an https base the streaming client refuses.
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(vt::FreePort()), std::string("https://127.0.0.1:1")}) {
    // The options are spelled out because LocalChat takes its base from a stub. The openai style
    // goes straight to the chat request, so the failure comes from that and not from a look at the
    // model list.
    const vt::RunResult r = f.Engine({"localchat", "--base", base, "--style", "openai", "--model", "m", "--system-file",
                                      f.system, "--user-file", f.user, "--out", f.reply});
    EXPECT_EQ(r.exit_code, 1) << base;
    // 15 is the length of the prefix with its space. The rest depends on the system's wording and
    // is not compared.
    EXPECT_EQ(vt::ReadAll(f.reply).substr(0, 15), "[OLLAMA ERROR] ") << base;
  }
}

TEST(LocalChatCli, OpenAiFlavourNeverProbesAndReadsDeltas) {
  ChatFiles f;
  vt::HttpStub stub([&](const vt::HttpStubRequest&) {
    // The stream mixes in what such servers also send: empty lines, a comment line starting with a
    // colon, an event without choices and the closing [DONE]. None of it may end up in the reply,
    // which is just A and B.
    return vt::HttpStubReply::Head(200, "Content-Type: text/event-stream\r\n")
        .Send("data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n\n: ping\n")
        .Send("data: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\ndata: [DONE]\n");
  });
  std::vector<std::string> args = f.LocalChat(stub);
  args.push_back("--style");
  args.push_back("openai");
  const vt::RunResult r = f.Engine(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vt::ReadAll(f.reply), "AB");
  // A single request, to the chat address, shows that this style neither asks for the model list
  // nor pulls.
  ASSERT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ(stub.Requests()[0].target, "/v1/chat/completions");
}

TEST(LocalChatCli, InputRefusals) {
  ChatFiles f;
  // An object is valid JSON of the wrong kind and gets its own message. An empty file and a
  // missing one are both reported as invalid JSON.
  const std::string object = f.dir.Write("h.json", "{}"), empty = f.dir.Write("e.json", "");
  vt::HttpStub stub([](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(200, ""); });
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {{"--history-file", object}, "vlmengine localchat: history is not a JSON array\n"},
      {{"--history-file", empty}, "vlmengine localchat: history is not valid JSON\n"},
      {{"--history-file", f.dir.File("none.json")}, "vlmengine localchat: history is not valid JSON\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = f.LocalChat(stub);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const vt::RunResult r = f.Engine(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // A name with a leading dash could be read as an option when it is passed to a command such as
  // ollama pull, so it has to be refused before the tool is run.
  const vt::RunResult dash = f.Engine(f.LocalChat(stub, "--insecure"));
  EXPECT_EQ(dash.exit_code, 2);
  EXPECT_EQ(dash.err, "vlmengine localchat: model names must not begin with \"-\": --insecure\n");
  // Together with the empty log this shows that the four refusals happen before a request is sent
  // or a tool is started.
  EXPECT_EQ(stub.RequestCount(), 0u);
  EXPECT_EQ(vt::ReadAll(f.log), "");
}

// status and body are what the stub answers; reply and code are what the engine has to make of it.
struct GeminiCase {
  int status;
  std::string body;
  std::string reply;
  int code;
};

TEST(GeminiCli, AnswersAndErrorLines) {
  ChatFiles f;
  const std::string prompt = f.dir.Write("p.txt", "Say hi");
  // The texts of the parts are written one per line, and reading stops at the first part that is
  // not an object, so t3 is dropped. Answers with status 200 exit with 0 even when the reply holds
  // an error line; statuses 400 and 503 give 1.
  const GeminiCase cases[] = {
      {200, R"({"candidates":[{"content":{"parts":[{"text":"t1"},{"text":"t2"}]}}]})", "t1\nt2\n", 0},
      {200, R"({"candidates":[{"content":{"parts":[{"text":"t1"},3,{"text":"t3"}]}}]})", "t1\n", 0},
      {200, R"({"candidates":[{"finishReason":"SAFETY"}]})", "[GEMINI ERROR] SAFETY\n", 0},
      {200, R"({"candidates":[]})", "[GEMINI ERROR] empty response\n", 0},
      {200, "not json", "[GEMINI ERROR] \n", 0},
      {400, R"({"error":{"code":400,"message":"msg"}})", "[GEMINI ERROR] msg\n", 1},
      {503, "busy", "[GEMINI ERROR] HTTP 503\n", 1},
  };
  for (const GeminiCase& c : cases) {
    vt::HttpStub stub([&](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(c.status, c.body); });
    // Has to go between cases, because text already in the reply suppresses the error line for an
    // empty answer, as the next test shows.
    std::remove(f.reply.c_str());
    const vt::RunResult r =
        f.Engine({"gemini", "--base", stub.Url("//"), "--model", "g-pro", "--prompt-file", prompt, "--out", f.reply},
                 {{"GEMINI_API_KEY", "k123"}});
    EXPECT_EQ(r.exit_code, c.code) << c.body << r.err;
    EXPECT_EQ(vt::ReadAll(f.reply), c.reply) << c.body;
    ASSERT_EQ(stub.Requests().size(), 1u);
    const vt::HttpStubRequest q = stub.Requests()[0];
    // Url is given two slashes here, yet the path has to arrive with a single one. The key travels
    // in a header and does not show up in the target.
    EXPECT_EQ(q.target, "/v1beta/models/g-pro:generateContent");
    EXPECT_EQ(q.Header("x-goog-api-key"), "k123");
    EXPECT_EQ(q.body, R"({"contents":[{"parts":[{"text":"Say hi"}]}]})");
  }
}

TEST(GeminiCli, TextAlreadyThereSuppressesTheEmptyLine) {
  ChatFiles f;
  const std::string prompt = f.dir.Write("p.txt", "x");
  // With earlier text in the file, an answer without candidates leaves it exactly as it was, where
  // AnswersAndErrorLines expects the line about an empty response.
  f.dir.Write("r.out", "earlier\n");
  vt::HttpStub stub([](const vt::HttpStubRequest&) { return vt::HttpStubReply::Status(200, "{\"candidates\":[]}"); });
  const vt::RunResult r =
      f.Engine({"gemini", "--base", stub.Url("/"), "--model", "g", "--prompt-file", prompt, "--out", f.reply},
               {{"GEMINI_API_KEY", "k"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(vt::ReadAll(f.reply), "earlier\n");
}

TEST(GeminiCli, OverTlsWithTestCertificate) {
  ChatFiles f;
  const vt::TestCert cert = vt::MakeTestCert(f.dir, "gemini.test");
  // Declared before the stub, which is handed a pointer to it, so it outlives the stub.
  const vt::HttpStubTls tls{cert.cert_file, cert.key_file};
  vt::HttpStub stub(
      [](const vt::HttpStubRequest& q) {
        // Any other key gets 403, so the expected reply also proves that the header arrived intact
        // through TLS.
        if (q.Header("x-goog-api-key") != "secret") return vt::HttpStubReply::Status(403, "{}");
        return vt::HttpStubReply::Status(200, R"({"candidates":[{"content":{"parts":[{"text":"over tls"}]}}]})");
      },
      &tls);
  const std::string prompt = f.dir.Write("p.txt", "x");
  // The certificate is made for gemini.test, so the URL has to use that name; --resolve leads it
  // to the loopback stub, and --ca-file makes the test certificate acceptable.
  const vt::RunResult r = f.Engine({"gemini", "--base", stub.Url("", "gemini.test"), "--model", "g", "--prompt-file",
                                    prompt, "--out", f.reply, "--ca-file", cert.cert_file, "--resolve", "127.0.0.1"},
                                   {{"GEMINI_API_KEY", "secret"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vt::ReadAll(f.reply), "over tls\n");
  // Without the test certificate the peer is not trusted.
  std::remove(f.reply.c_str());
  // The same call without --ca-file, so the certificate check is the only thing that can turn the
  // success above into a failure. Only the start of the line is compared, as the reason behind it
  // may be worded differently.
  const vt::RunResult untrusted = f.Engine({"gemini", "--base", stub.Url("", "gemini.test"), "--model", "g",
                                            "--prompt-file", prompt, "--out", f.reply, "--resolve", "127.0.0.1"},
                                           {{"GEMINI_API_KEY", "secret"}});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_EQ(vt::ReadAll(f.reply).substr(0, 15), "[GEMINI ERROR] ");
}

TEST(GeminiCli, Refusals) {
  ChatFiles f;
  const std::string prompt = f.dir.Write("p.txt", "x");
  // No env is passed, so Engine removes the key from the environment.
  const vt::RunResult no_key = f.Engine({"gemini", "--model", "g", "--prompt-file", prompt, "--out", f.reply});
  EXPECT_EQ(no_key.exit_code, 2);
  EXPECT_EQ(no_key.err, "vlmengine gemini: no API key (GEMINI_API_KEY)\n");
  const vt::RunResult no_prompt = f.Engine(
      {"gemini", "--model", "g", "--prompt-file", f.dir.File("none"), "--out", f.reply}, {{"GEMINI_API_KEY", "k"}});
  EXPECT_EQ(no_prompt.exit_code, 2);
  EXPECT_EQ(no_prompt.err, "vlmengine gemini: prompt file not found\n");
  // The key is missing here as well, but the usage line is what appears, so the options are
  // checked before the key.
  const vt::RunResult usage = f.Engine({"gemini", "--model", "g"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "gemini needs --model --prompt-file --out\n");
  // Checked once at the end, for all three refusals: none of them may create the reply file.
  EXPECT_NE(::access(f.reply.c_str(), F_OK), 0);
}

}  // namespace
