// The legacy, localchat and gemini modes as the agent loop runs them: stand-in
// agent tools in $HOME/.local/bin, a loopback HTTP(S) server for the model
// APIs, the reply file read while it grows, signals and exit codes.
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A home folder with the stand-in tools on the search path.
struct ToolHome {
  // Has to stay the first member, since the initialisers of the paths below all use it.
  vt::TempDir dir;
  std::string bin = dir.path() + "/.local/bin", log = dir.path() + "/tool.log";
  // The prompt ends in two line breaks on purpose: the tool logs show it arriving as plain "Fix
  // it". reply is only a path here, so a test can tell whether the engine made the file.
  std::string prompt = dir.Write("prompt.txt", "Fix it\n\n"), reply = dir.File("reply.out");

  ToolHome() {
    // Gives VLMENGINE_ADAPTERS a folder that holds nothing but a placeholder, so no adapter from
    // elsewhere takes part in the run.
    dir.Write("adapters/.keep", "");
    for (const char* tool : {"claude", "slowtool", "ollama"}) {
      dir.Write(std::string(".local/bin/") + tool, vt::ReadAll(vt::FixturePath(std::string("legacy/") + tool)), 0755);
    }
  }
  vt::RunOptions Options() const {
    vt::RunOptions opts;
    opts.env = {{"HOME", dir.path()},
                {"PATH", bin + ":/usr/bin:/bin"},
                {"STUB_LOG", log},
                {"VLMENGINE_ADAPTERS", dir.File("adapters")}};
    return opts;
  }
  vt::RunResult Engine(const std::vector<std::string>& args, vt::RunOptions opts) const {
    std::vector<std::string> argv = {vt::BinPath("vlmengine")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::Run(argv, opts);
  }
  vt::RunResult Engine(const std::vector<std::string>& args) const { return Engine(args, Options()); }
  // Returns the path, which the tests pass to --catalog and again to FailureLine, because the
  // engine quotes it in its message.
  std::string Catalog(const std::string& json) const { return dir.Write("cli_catalog.json", json); }
};

// The failure line names the catalog the tool came from.
std::string FailureLine(const std::string& catalog) {
  // The three escaped bytes are a dash in UTF-8, compared byte for byte. The label is SLOW because
  // the tests that use this line name their supplier slow.
  return "[SLOW ERROR] CLI failed or not installed \xE2\x80\x94 check " + catalog + ".\n";
}

TEST(LegacyCli, ClaudeGetsTheArgumentVectorAndItsResultLands) {
  ToolHome home;
  // Earlier text in the reply shows that the engine appends to the file instead of replacing it.
  home.dir.Write("reply.out", "before\n");
  const vt::RunResult r =
      home.Engine({"legacy", "--claude-model", "sonnet", "--prompt-file", home.prompt, "--out", home.reply,
                   "--extra-args", "--effort\t high", "--supplier", "ignored", "--catalog", "/nonexistent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One argument per line. The extra arguments are split at the tab and space into two and stand
  // between the model and the fixed options. The supplier and the catalog path, which does not
  // exist, have no effect once --claude-model is given.
  EXPECT_EQ(vt::ReadAll(home.log),
            "--model\nsonnet\n--effort\nhigh\n--dangerously-skip-permissions\n-p\nFix it\n"
            "--output-format\njson\n");
  EXPECT_EQ(vt::ReadAll(home.reply), "before\nthe answer\n");
}

TEST(LegacyCli, ClaudeWithoutResultLeavesStderrHeadAndItsStatus) {
  ToolHome home;
  // The line on stdout contains a JSON object but is not JSON as a whole, so x must not be taken
  // for the answer. What remains is the tool's stderr, then a line with its status, and the engine
  // exits with that same status.
  home.dir.Write(".local/bin/claude",
                 "#!/bin/sh\necho 'not json {\"result\":\"x\"}'\necho 'sign in first' >&2\nexit 5\n", 0755);
  const vt::RunResult r =
      home.Engine({"legacy", "--claude-model", "opus", "--prompt-file", home.prompt, "--out", home.reply});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(vt::ReadAll(home.reply), "sign in first\n[CLAUDE ERROR] claude exited with status 5\n");
}

// A claude run that ends badly says how after what it answered; a bad byte
// in the JSON result costs only that byte; the output kept is bounded.
TEST(LegacyCli, ClaudeRunsThatEndBadlySaySo) {
  // extra holds further engine options, and a negative exit_code means that the code is not
  // compared. 139 is 128 + 11, the shell's way of reporting death by signal 11. The flood case
  // writes 40000000 bytes against a bound of 16 MiB, which is 16777216.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> extra;
    int exit_code;
    std::string reply;
  } cases[] = {
      {"signal",
       "printf '{\"result\":\"half'\nkill -SEGV $$\n",
       {},
       139,
       "[CLAUDE ERROR] claude was killed by signal 11 (SIGSEGV)\n"},
      {"utf8", "printf '{\"result\":\"caf\\351 ok\"}\\n'\n", {}, 0, "caf\xEF\xBF\xBD ok\n"},
      {"flood",
       "head -c 40000000 /dev/zero | tr '\\0' x\n",
       {},
       -1,  // however the stop ended it
       "[CLAUDE ERROR] claude wrote more than 16 MiB; it was stopped\n"},
      {"time",
       "sleep 30\n",
       {"--timeout", "1"},
       124,
       "[CLAUDE ERROR] claude gave no answer within 1 s; it was stopped\n"},
  };
  for (const Case& c : cases) {
    // A new home per case is needed: the reply is appended to, so a shared one would carry the
    // text of the case before.
    ToolHome home;
    home.dir.Write(".local/bin/claude", "#!/bin/sh\n" + c.script, 0755);
    std::vector<std::string> args = {"legacy",    "--claude-model", "opus",    "--prompt-file",
                                     home.prompt, "--out",          home.reply};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const vt::RunResult r = home.Engine(args);
    // The flood case skips this check, as its end depends on how the pipeline dies; its reply text
    // is still compared below.
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.err;
    }
    EXPECT_EQ(vt::ReadAll(home.reply), c.reply) << c.name;
  }
}

TEST(LegacyCli, CatalogToolStreamsIntoTheReplyAndEndsWithTheFailureLine) {
  ToolHome home;
  // The catalog entry decides the call: the prefix ollama/ and the model qwen become the single
  // argument ollama/qwen after -m, as the log check at the end shows.
  const std::string catalog =
      home.Catalog(R"({"slow":{"binary":"slowtool","model_flag":"-m","model_prefix":"ollama/","backend":"ollama"}})");
  // Background is given only an argument vector and an output path, so /usr/bin/env sets the
  // variables that Options supplies elsewhere.
  vt::Background engine({"/usr/bin/env",
                         "HOME=" + home.dir.path(),
                         "PATH=" + home.bin + ":/usr/bin:/bin",
                         "STUB_LOG=" + home.log,
                         "VLMENGINE_ADAPTERS=" + home.dir.File("adapters"),
                         vt::BinPath("vlmengine"),
                         "legacy",
                         "--catalog",
                         catalog,
                         "--supplier",
                         "slow",
                         "--model",
                         "qwen",
                         "--prompt-file",
                         home.prompt,
                         "--out",
                         home.reply,
                         "--cwd",
                         home.bin,
                         "--local-base",
                         "http://h:9"},
                        home.dir.File("engine.log"));
  // Waits until the first line can be read while the tool still runs. A reply that was written
  // only at the end would already hold both lines and never equal this.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(home.reply) == "a\n"; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(vt::ReadAll(home.reply), "a\n");  // still in the pause
  const std::optional<int> code = engine.Wait(10000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(vt::ReadAll(home.reply), "a\nb\n" + FailureLine(catalog));
  const std::string log = vt::ReadAll(home.log);
  // Checks the order of the arguments, that the tool ran in the folder from --cwd, and that
  // --local-base reached it.
  EXPECT_NE(log.find("arg:-m\narg:ollama/qwen\narg:-p\narg:Fix it\ncwd:" + home.bin + "\nbase:http://h:9\n"),
            std::string::npos)
      << log;
}

// Reads the number after the five characters of pgid: in the tool's log. Signal 0 to a negative id
// sends nothing and only asks whether the group still has members, and ESRCH means it has none.
// Another error, such as missing permission, counts as still there. Without a log entry the answer
// is false, so a tool that never started cannot pass as one that was killed.
bool GroupGone(const std::string& log) {
  const size_t at = log.find("pgid:");
  if (at == std::string::npos) return false;
  const pid_t group = std::stoi(log.substr(at + 5));
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

TEST(LegacyCli, InterruptEndsTheRunWith130AndKillsTheToolsGroup) {
  ToolHome home;
  const std::string catalog = home.Catalog(R"({"slow":{"binary":"slowtool"}})");
  vt::Background engine(
      {"/usr/bin/env", "HOME=" + home.dir.path(), "PATH=" + home.bin + ":/usr/bin:/bin", "STUB_LOG=" + home.log,
       "STUB_PAUSE=20", "VLMENGINE_ADAPTERS=" + home.dir.File("adapters"), vt::BinPath("vlmengine"), "legacy",
       "--catalog", catalog, "--supplier", "slow", "--prompt-file", home.prompt, "--out", home.reply},
      home.dir.File("engine.log"));
  // The signal may go out only after the first line has arrived; before that the tool might not
  // have been started, and the test would check something else.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(home.reply) == "a\n"; }, 20000));
  const auto start = std::chrono::steady_clock::now();
  engine.Signal(SIGINT);
  const std::optional<int> code = engine.Wait(15000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(code.has_value());
  // 130 is 128 + 2, the shell's code for a run ended by SIGINT.
  EXPECT_EQ(*code, 130);
  EXPECT_LT(took, std::chrono::milliseconds(10000));  // the tool would pause 20 s
  // Polls for up to two seconds, because members of the killed group may take a moment to
  // disappear after the engine has exited.
  EXPECT_TRUE(vt::WaitFor([&] { return GroupGone(vt::ReadAll(home.log)); }, 2000));
  EXPECT_EQ(vt::ReadAll(home.reply), "a\n" + FailureLine(catalog));
}

TEST(LegacyCli, TimeLimitGives124) {
  ToolHome home;
  const std::string catalog = home.Catalog(R"({"slow":{"binary":"slowtool"}})");
  vt::RunOptions opts = home.Options();
  opts.env["STUB_PAUSE"] = "20";
  const vt::RunResult r = home.Engine({"legacy", "--catalog", catalog, "--supplier", "slow", "--prompt-file",
                                       home.prompt, "--out", home.reply, "--timeout", "1"},
                                      opts);
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(vt::ReadAll(home.reply), "a\n" + FailureLine(catalog));
  EXPECT_TRUE(vt::WaitFor([&] { return GroupGone(vt::ReadAll(home.log)); }, 2000));
}

TEST(LegacyCli, RefusalsLeaveTheReplyAlone) {
  ToolHome home;
  const std::string bad = home.dir.Write("bad.json", "{nope");
  const std::string list = home.dir.Write("list.json", "[1]");
  // A file with only white space is reported as not being an object, unlike bad.json, which is
  // reported as invalid JSON.
  const std::string blank = home.dir.Write("blank.json", " \n");
  // 200000 bytes is more than the 131072 bytes (128 KiB) that Linux accepts for one argument with
  // 4 KiB pages.
  const std::string big = home.dir.Write("big.txt", std::string(200000, 'x'));
  // err_start is compared as a prefix only, since the message for invalid JSON goes on with
  // details after the colon.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{"legacy", "--prompt-file", home.prompt}, 2, "legacy needs --prompt-file and --out\n"},
      {{"legacy", "--prompt-file", home.dir.File("none"), "--out", home.reply, "--supplier", "x"},
       2,
       "vlmengine legacy: prompt file not found: " + home.dir.File("none") + "\n"},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply}, 2, "vlmengine legacy: no supplier given\n"},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply, "--supplier", "x", "--catalog",
        home.dir.File("none.json")},
       2,
       "vlmengine legacy: catalog not found: " + home.dir.File("none.json") + "\n"},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply, "--supplier", "x", "--catalog", bad},
       2,
       "vlmengine legacy: catalog is not valid JSON: "},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply, "--supplier", "x", "--catalog", list},
       2,
       "vlmengine legacy: catalog is not a JSON object\n"},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply, "--supplier", "x", "--catalog", blank},
       2,
       "vlmengine legacy: catalog is not a JSON object\n"},
      {{"legacy", "--prompt-file", home.prompt, "--out", home.reply, "--claude-model", "--help"},
       2,
       "vlmengine legacy: model names must not begin with \"-\": --help\n"},
  };
  for (const Case& c : cases) {
    const vt::RunResult r = home.Engine(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    // access fails while the file is missing. The cases share one home, so a reply made by one of
    // them would also show up in those after it.
    EXPECT_NE(::access(home.reply.c_str(), F_OK), 0) << "reply made for " << c.args.back();
  }
  // Too large for one argument: a clear line, not the tool's failure line.
  const vt::RunResult r =
      home.Engine({"legacy", "--claude-model", "sonnet", "--prompt-file", big, "--out", home.reply});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(vt::ReadAll(home.reply),
            "[CLAUDE ERROR] the prompt is 200000 bytes, more than one command-line argument may hold (128 KiB)\n");
  EXPECT_EQ(vt::ReadAll(home.log), "");
}

TEST(LegacyCli, MissingToolGives127AndTheFailureLine) {
  ToolHome home;
  const std::string catalog = home.Catalog(R"({"slow":{"binary":"no-such-tool"}})");
  const vt::RunResult r = home.Engine(
      {"legacy", "--catalog", catalog, "--supplier", "slow", "--prompt-file", home.prompt, "--out", home.reply});
  // 127 is the shell's code for a command not found. The missing program is named on stderr, while
  // the reply gets the same failure line as a tool that ran and failed.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "vlmengine legacy: program not found: no-such-tool\n");
  EXPECT_EQ(vt::ReadAll(home.reply), FailureLine(catalog));
}

TEST(LegacyCli, OpencodeReplyLosesItsBannerAndTheModelIsConfigured) {
  ToolHome home;
  // Prints an empty line and a banner, then text with a second, indented banner in the middle. The
  // expected reply loses both banner lines and the empty line before the first, keeps the empty
  // line inside the text and gains no line break at the end.
  home.dir.Write(".local/bin/opencode",
                 "#!/bin/sh\nprintf '\\n> build \\302\\267 qwen\\nline one\\n\\n  > build \\302\\267 x\\nend'\n", 0755);
  // The catalog is an empty object, so opencode has to work without an entry of its own.
  const std::string catalog = home.Catalog("{}");
  const vt::RunResult r = home.Engine({"legacy", "--catalog", catalog, "--supplier", "opencode", "--model", "qwen",
                                       "--prompt-file", home.prompt, "--out", home.reply});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vt::ReadAll(home.reply), "line one\n\nend");
  // The path lies under the temporary HOME. The engine is expected to write the file itself,
  // listing the requested model under the ollama provider, since nothing in the test creates it.
  const std::string config = home.dir.File(".config/opencode/opencode.json");
  EXPECT_EQ(vt::ReadAll(config),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {\n    \"ollama\": {\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n      \"name\": \"Ollama (local)\",\n"
            "      \"options\": {\n        \"baseURL\": \"http://127.0.0.1:11434/v1\"\n      },\n"
            "      \"models\": {\n        \"qwen\": {\n          \"name\": \"qwen\"\n        }\n      }\n"
            "    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // Only the owner may read or write the configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
