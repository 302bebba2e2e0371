// The agent loop's single steps as command-line modes, as agent_loop.sh and
// the web app use them: intake of a queued request, prompt assembly, reply
// clean-up and the sign-in hint.
#include "support/open_hold.hpp"
#include "support/test_support.hpp"
#include "tests/engine/engine_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Runs the engine's single-step modes one at a time and checks what each leaves behind: the exit
// code, the two output streams and the files on disk. Every call goes through this helper with the
// mode name first and its flags after it. The refusals tested here share one contract: exit code 2
// and a message on standard error. The intake tests start from a queued request built by a
// fixture, while the prompt tests read stored input files and, on success, compare the result with
// stored output.
vt::RunResult StepsEngine(const std::vector<std::string>& args) { return vt::RunEngineWithoutAdapters(args); }

using vt::Exists;

// The members are initialised in the order they are declared and build on each other, so dir must
// stay first and queue must stay ahead of the two file names made from it.
struct QueuedRequest {
  vt::TempDir dir;
  std::string queue = dir.path() + "/queue", replies = dir.path() + "/replies", root = dir.path() + "/projects",
              prompt_out = dir.path() + "/prompt.txt";
  // The token t1 exists only in the file names: the prompt file carries it after "claude_prompt_",
  // the meta file before "_meta.json". Intake has to recover it from there and prints it as TOKEN.
  std::string prompt_file = queue + "/claude_prompt_t1.txt";
  std::string meta_file = queue + "/t1_meta.json";

  // The effort text goes into the JSON unescaped, so an argument must not hold a quote or a
  // backslash; the base64 alphabet has neither.
  explicit QueuedRequest(const std::string& effort_b64) {
    // The explicit length of 16 is 13 letters and spaces, one NUL and two line feeds. Without it
    // the string would end at the NUL and the test would lose the bytes that intake has to drop.
    dir.Write("queue/claude_prompt_t1.txt", std::string("Fix the build\0\n\n", 16));
    // "--model x\n" in base64; the effort is "careful: " and a line feed.
    dir.Write("queue/t1_meta.json", "{\n  \"project\": \"p1\",\n  \"chat\": \"c1\",\n  \"claude_effort\": \"" +
                                        effort_b64 +
                                        "\",\n  \"claude_args\": \"LS1tb2RlbCB4Cg==\",\n  \"style\": \"it's\"\n}\n");
  }
  // A successful intake removes the queued files, so one fixture serves one successful call.
  vt::RunResult Intake() const {
    return StepsEngine({"intake", "--agent", "claude", "--queue-dir", queue, "--response-dir", replies, "--prompt-file",
                        prompt_file, "--root", root, "--prompt-out", prompt_out});
  }
};

TEST(LoopStepsCli, IntakePrintsAssignmentsAndTakesTheRequest) {
  QueuedRequest q("Y2FyZWZ1bDogCg==");
  const vt::RunResult r = q.Intake();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so adding, dropping or reordering an assignment breaks this
  // test. Names without a value in the meta file are still printed, either empty or with a default
  // such as 'sonnet', so an eval overwrites whatever the shell held before. The arguments appear
  // twice: as received in CLAUDE_ARGS_B64, and decoded without the final line feed in
  // EXTRA_CLI_ARGS.
  const std::string expected = "TOKEN='t1'\nOUT_FILE='" + q.replies + "/t1.out'\nDONE_FILE='" + q.replies +
                               "/t1.done'\nMETA_FILE='" + q.meta_file +
                               "'\nMETA_FOUND='1'\nPROJECT='p1'\nCHAT_NAME='c1'\nCLAUDE_MODEL='sonnet'\n"
                               "GEMINI_MODEL='auto'\nCLAUDE_EFFORT='Y2FyZWZ1bDogCg=='\nGEMINI_EFFORT=''\n"
                               "CLAUDE_ARGS_B64='LS1tb2RlbCB4Cg=='\nGEMINI_ARGS_B64=''\nREQ_ROOT='" +
                               q.root +
                               "'\nREQ_DATA=''\nREQ_WEB=''\nRAG_B64=''\nMA_STYLE='it'\\''s'\nMA_MODE=''\n"
                               "REQ_IMAGES=''\nMODEL=''\nEXTRA_CLI_ARGS='--model x'\nPROJECT_DIR='" +
                               q.root + "/p1'\nCHAT_FILE='" + q.root + "/p1/chat_c1.json'\n";
  EXPECT_EQ(r.out, expected);
  // The decoded effort "careful: " loses its line feed but keeps its space, the prompt loses the
  // NUL and both line feeds, and the two are joined with nothing in between.
  EXPECT_EQ(vt::ReadAll(q.prompt_out), "careful: Fix the build");
  EXPECT_FALSE(Exists(q.prompt_file));
  EXPECT_FALSE(Exists(q.meta_file));

  // What the shell loop does with it.
  const vt::RunResult sh =
      vt::Run({"/bin/sh", "-c", "eval \"$1\"; printf '%s|%s' \"$MA_STYLE\" \"$EXTRA_CLI_ARGS\"", "sh", r.out});
  // The quote in it's is printed as '\'' (close, escaped quote, reopen), and eval turns it back
  // into one character. The space in "--model x" stays inside its variable for the same reason.
  EXPECT_EQ(sh.out, "it's|--model x");
}

TEST(LoopStepsCli, IntakeRefusalLeavesEveryFile) {
  // Twelve of these characters already decode to the nine bytes of "careful: "; the thirteenth, a
  // lone "=", makes the length no multiple of four, and intake refuses the value instead of
  // ignoring the rest.
  QueuedRequest q("Y2FyZWZ1bDog=");
  const std::string meta_before = vt::ReadAll(q.meta_file);
  const vt::RunResult r = q.Intake();
  EXPECT_EQ(r.exit_code, 2);
  // The caller evaluates standard output, so a refusal must not print even part of the
  // assignments.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlmengine intake: effort control is not clean base64\n");
  EXPECT_EQ(vt::ReadAll(q.prompt_file), std::string("Fix the build\0\n\n", 16));
  EXPECT_EQ(vt::ReadAll(q.meta_file), meta_before);
  EXPECT_FALSE(Exists(q.prompt_out));
}

TEST(LoopStepsCli, IntakeRefusesAProjectOutsideTheRoot) {
  QueuedRequest q("Y2FyZWZ1bDogCg==");
  // This replaces the whole meta file, leaving the project name as the only thing to refuse.
  // Decoded it is ../../home, and since the project folder is the root plus "/" plus the name, it
  // would climb out of the root.
  vt::WriteAll(q.meta_file, "{\"project\": \"..\\/..\\/home\"}");
  const vt::RunResult r = q.Intake();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "vlmengine intake: project name is not allowed\n");
  EXPECT_TRUE(Exists(q.prompt_file));
  EXPECT_FALSE(Exists(q.prompt_out));
}

// The web app's withdrawal (the prompt file unlinked) after the intake read
// the prompt, held at the open of the meta file: the request is refused,
// nothing of it is left and no prompt is handed on.
TEST(LoopStepsCli, IntakeRefusesARequestWithdrawnWhileItIsTaken) {
  QueuedRequest q("Y2FyZWZ1bDogCg==");
  // A third file of the same token, which intake must clear away along with the meta file.
  const std::string model_file = q.dir.Write("queue/t1_model.txt", "opus\n");
  // The hold has to be in place before Intake() starts, since its callback acts while the meta
  // file is being opened. It removes the prompt file only, so any other file that disappears was
  // removed by intake.
  const vt::OpenHold hold(q.meta_file, [&] { ::unlink(q.prompt_file.c_str()); });
  if (!hold.Watching()) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
  const vt::RunResult r = q.Intake();
  // Without this check, a run in which the meta file was never held could not be told from the
  // intended race.
  EXPECT_TRUE(hold.Held());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlmengine intake: the request was withdrawn before it was taken\n");
  // Unlike the refusals above, which keep the queued files, a withdrawn request is cleared
  // completely, as nobody is waiting for it any more.
  for (const std::string& file : {q.prompt_file, q.meta_file, model_file, q.prompt_out}) {
    EXPECT_FALSE(Exists(file)) << file;
  }
}

std::string Golden(const std::string& rel) { return vt::FixturePath("loop/prompt_ollama_xml/" + rel); }

TEST(LoopStepsCli, PromptForOllamaMatchesTheGoldenFiles) {
  vt::TempDir out;
  const vt::RunResult r = StepsEngine({"prompt",
                                       "--agent",
                                       "ollama",
                                       "--project",
                                       "site",
                                       "--project-dir",
                                       Golden("project"),
                                       "--data-dir",
                                       Golden("data"),
                                       "--model",
                                       "qwen3",
                                       "--prompt-style",
                                       "xml",
                                       "--user-file",
                                       Golden("in/user.txt"),
                                       "--history-file",
                                       Golden("in/history.txt"),
                                       "--rag-file",
                                       Golden("in/rag.txt"),
                                       "--workers-file",
                                       Golden("in/workers.txt"),
                                       "--tools-file",
                                       Golden("in/tools.txt"),
                                       "--caps-file",
                                       Golden("in/caps.txt"),
                                       "--crud-file",
                                       Golden("in/crud.txt"),
                                       "--out",
                                       out.File("prompt.txt"),
                                       "--sys-out",
                                       out.File("sys.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Joining both streams checks in one go that a successful assembly prints nothing; its results
  // go to the two output files.
  EXPECT_EQ(r.out + r.err, "");
  // System text and prompt are compared byte for byte, so any change in the assembled wording or
  // spacing needs the stored files changed with it.
  EXPECT_EQ(vt::ReadAll(out.File("sys.txt")), vt::ReadAll(Golden("expected_sys.txt")));
  EXPECT_EQ(vt::ReadAll(out.File("prompt.txt")), vt::ReadAll(Golden("expected_prompt.txt")));
}

TEST(LoopStepsCli, PromptComplaints) {
  vt::TempDir out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case has all the required flags and fails later, because the empty temporary folder
  // offers no style guide. The second leaves out --out and is stopped by the flag check, whose
  // message lists what is required.
  const Case cases[] = {
      {{"prompt", "--agent", "claude", "--project-dir", out.path(), "--data-dir", out.path(), "--user-file",
        Golden("in/user.txt"), "--crud-file", Golden("in/crud.txt"), "--out", out.File("p.txt")},
       "vlmengine prompt: style guide file missing\n"},
      {{"prompt", "--agent", "claude", "--project-dir", out.path(), "--data-dir", out.path(), "--user-file",
        Golden("in/user.txt")},
       "prompt needs --agent --project-dir --data-dir --user-file --out\n"},
  };
  for (const Case& tc : cases) {
    const vt::RunResult r = StepsEngine(tc.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_FALSE(Exists(out.File("p.txt")));
  }
}

TEST(LoopStepsCli, CleanOllamaReply) {
  vt::TempDir dir;
  // The input mixes colour codes, a carriage return and a dimmed line with a running time.
  // Cleaning rewrites the file in place: the codes and the carriage return go, and the "12s" line
  // disappears entirely.
  const std::string reply = dir.Write("t1.out", "\x1B[1;32mThe answer\x1B[0m is 4.\r\n\x1B[2m12s \x1B[0m\n");
  const std::string usage = dir.File("ollama_usage.jsonl");
  const vt::RunResult r = StepsEngine({"clean",
                                       "--agent",
                                       "ollama",
                                       "--out-file",
                                       reply,
                                       "--usage-log",
                                       usage,
                                       "--model",
                                       "qwen3",
                                       "--project",
                                       "site",
                                       "--chat",
                                       "default",
                                       "--start-ns",
                                       "1700000000000000000",
                                       "--end-ns",
                                       "1700000012345678901",
                                       "--prompt-chars",
                                       "400",
                                       "--ts",
                                       "2026-03-04T05:06:07"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two times differ by 12345678901 ns, printed as seconds with one decimal.
  EXPECT_EQ(r.out, "12.3\n");
  EXPECT_EQ(vt::ReadAll(reply), "The answer is 4.\n");
  // The token counts fit four characters to a token, rounded down: 400 prompt characters give 100,
  // and the 16 characters of "The answer is 4." give 4. The total is 12300 and not 12345 because
  // it follows the rounded 12.3 seconds.
  EXPECT_EQ(vt::ReadAll(usage),
            "{\"ts\":\"2026-03-04T05:06:07\",\"model\":\"qwen3\",\"project\":\"site\","
            "\"chat\":\"default\",\"prompt_tokens\":100,\"output_tokens\":4,"
            "\"total_ms\":12300}\n");

  const vt::RunResult missing = StepsEngine({"clean", "--agent", "ollama", "--start-ns", "1"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "vlmengine clean: output file not found\n");
}

// The usage log lies in a folder others may write: a link there is not
// followed and an existing log keeps its mode.
TEST(LoopStepsCli, UsageLogFollowsNoLinkAndKeepsItsMode) {
  vt::TempDir dir;
  const std::string target = dir.Write("target", "");
  ::chmod(target.c_str(), 0600);
  const std::string link = dir.File("www/ollama_usage.jsonl"), own = dir.Write("own/ollama_usage.jsonl", "");
  // Writing this file creates the www folder; without it the symlink call below would fail.
  dir.Write("www/.keep", "");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ::chmod(own.c_str(), 0600);
  for (const std::string& log : {link, own}) {
    // The reply is written anew for each log because cleaning edits it in place.
    const std::string reply = dir.Write("t.out", "answer\n");
    const vt::RunResult r = StepsEngine(
        {"clean", "--agent", "ollama", "--out-file", reply, "--usage-log", log, "--start-ns", "1700000000000000000"});
    // A log that is refused for being a link does not fail the step: the reply is still cleaned
    // and the exit code stays 0.
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(vt::ReadAll(target), "");
  EXPECT_EQ(static_cast<int>(std::filesystem::status(target).permissions()), 0600);
  // Six letters make one token. Finding the entry proves this log was really written, so the mode
  // check below is about a file that was used.
  EXPECT_NE(vt::ReadAll(own).find("\"output_tokens\":1,"), std::string::npos) << vt::ReadAll(own);
  EXPECT_EQ(static_cast<int>(std::filesystem::status(own).permissions()), 0600);
}

TEST(LoopStepsCli, SigninHintOnlyForShortReplies) {
  vt::TempDir dir;
  std::string reply = "Error: not logged in. Please run /login\n";
  // Padding to exactly 799 characters puts the short reply just below the limit; the long one has
  // a single dot more, 800, and gets no hint although it holds the same sign-in error.
  reply.resize(799, '.');
  const std::string short_file = dir.Write("short.out", reply);
  const std::string long_file = dir.Write("long.out", reply + ".");
  for (const std::string& file : {short_file, long_file}) {
    const vt::RunResult r = StepsEngine({"signin-hint", "--agent", "gemini", "--out-file", file});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  // The hint is appended, so the agent's own error stays readable above it. The upper-case GEMINI
  // is derived from --agent, as no --agent-uc was passed.
  EXPECT_EQ(vt::ReadAll(short_file),
            reply +
                "\n\n[VELMORA] gemini is installed but not signed in. Sign in once: on the GEMINI "
                "card click \"Open gemini CLI in a new terminal\" and sign in when it asks "
                "(/login or /auth opens the browser). Ollama needs no sign-in.\n");
  EXPECT_EQ(vt::ReadAll(long_file), reply + ".");

  // With --out-file left out there is no reply to examine, so the step stops at its flag check.
  const vt::RunResult bad = StepsEngine({"signin-hint", "--agent", "gemini", "--agent-uc", "G"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "signin-hint needs --agent --agent-uc --out-file\n");
}

}  // namespace
