// The vault tool's runner, the unlock script and the readers of the tool's
// output, without a window: stand-in programs in temporary folders.
#include "shell_bw.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include "common/clock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Prints one line per argument, then BW_SESSION's state.
const char* const kEcho =
    "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\n"
    "echo \"session:${BW_SESSION-none}\"\n";

// The variable is already set in the parent, so the run has to replace it, or remove it when the
// request has no token.
TEST(ShellBw, RunPassesTheTokenInTheEnvironmentOnly) {
  vt::TempDir dir;
  const std::string program = dir.Write("bw", kEcho, 0755);
  vt::ScopedEnv inherited("BW_SESSION", "inherited");
  // The search text holds a space and must arrive as one argument, giving one "arg:" line.
  TBwRunRequest request{program, {"list", "items", "--search=a b"}, "tok123"};
  TBwResult r = RunBwWith(request);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "arg:list\narg:items\narg:--search=a b\narg:--nointeraction\nsession:tok123\n");
  // An empty token has to unset the variable. The script's ${BW_SESSION-none} prints "none" only
  // for an unset variable, so passing on an empty one would fail here.
  request.session = "";
  r = RunBwWith(request);
  EXPECT_NE(r.output.find("session:none"), std::string::npos) << r.output;
}

// Each failure has to come back as a result with ok false and a readable text: the tool's own
// words from standard error, a failed start, or the time limit.
TEST(ShellBw, RunFailures) {
  vt::TempDir dir;
  struct TCase {
    const char* name;
    std::string program;
    const char* output_part;
  } cases[] = {
      {"status", dir.Write("fails", "#!/bin/sh\necho 'Vault is locked.' >&2\nexit 1\n", 0755), "Vault is locked."},
      {"missing", dir.File("absent"), "cannot start"},
      {"not on PATH", "no-such-vault-tool-here", "cannot start no-such-vault-tool-here"},
      {"hangs", dir.Write("hangs", "#!/bin/sh\necho started\nexec sleep 30\n", 0755), "timed out"},
  };
  for (const TCase& c : cases) {
    const int64_t start = MonotonicMs();
    // The last field is the time limit in milliseconds; only the script that hangs reaches it.
    const TBwResult r = RunBwWith({c.program, {"status"}, "", 1000});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.output.find(c.output_part), std::string::npos) << c.name << ": " << r.output;
    // The hanging script sleeps for 30 s, so staying below 8 s shows that the run didn't wait for
    // it to end by itself. The wide margin allows for a slow machine.
    EXPECT_LT(MonotonicMs() - start, 8000) << c.name;
  }
}

TEST(ShellBw, FindBwPrefersTheUsersCopy) {
  vt::TempDir home;
  vt::ScopedEnv env("HOME", home.path());
  // The temporary home is still empty, so the bare name comes back and is left to the PATH lookup.
  EXPECT_EQ(FindBw(), "bw");
  home.Write(".local/bin/bw", kEcho, 0755);
  EXPECT_EQ(FindBw(), home.File(".local/bin/bw"));
}

TEST(ShellBw, FindUnlockTerminalInListOrder) {
  vt::TempDir dir;
  // This folder replaces the usual places, so terminals installed on the machine can't change the
  // result.
  vt::ScopedEnv env("VELMORA_SHELL_TERMINAL_DIR", dir.path());
  EXPECT_FALSE(FindUnlockTerminal());
  // An empty file will do, because the search looks for the program without running it.
  dir.Write("xterm", "", 0755);
  std::optional<TUnlockTerminal> t = FindUnlockTerminal();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->program, dir.File("xterm"));
  EXPECT_EQ(t->args, std::vector<std::string>{"-e"});
  // Added second but found first: the order of the built-in list decides, not which file came
  // earlier. Each terminal also brings its own arguments to put before the command.
  dir.Write("gnome-terminal", "", 0755);
  t = FindUnlockTerminal();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->program, dir.File("gnome-terminal"));
  EXPECT_EQ(t->args, (std::vector<std::string>{"--title", "Bitwarden unlock", "--"}));
}

// The script under bash with a stand-in tool; `sleep` is a no-op here.
struct TUnlockRun {
  // What one run left behind, copied out before its temporary folder is deleted.
  std::string file_content;
  bool file_exists = false;
  bool part_left = false;
  bool folder_left = false;
  std::string screen;
};

// The default process id is the test's own, which is alive for the whole run; a dead one makes the
// script drop the token.
TUnlockRun RunUnlockScript(const std::string& tool_body, int64_t shell_pid = ::getpid()) {
  vt::TempDir dir;
  // Placed first on PATH below, so the script's pauses take no time.
  dir.Write("bin/sleep", "#!/bin/sh\n", 0755);
  // The tool and the output folder both have quotes and spaces in their names, so each run also
  // tests the script's quoting.
  const std::string tool = dir.Write("it's bw", tool_body, 0755);
  const std::string file = dir.File("out 'x'/token");
  ::mkdir(dir.File("out 'x'").c_str(), 0700);
  vt::RunOptions opts;
  opts.env["PATH"] = dir.File("bin") + ":/usr/bin:/bin";
  const vt::RunResult r = vt::Run({"/bin/bash", "-c", UnlockScript(tool, file, shell_pid)}, opts);
  TUnlockRun out;
  out.screen = r.out + r.err;
  struct stat st {};
  out.file_exists = ::stat(file.c_str(), &st) == 0;
  if (out.file_exists) {
    out.file_content = vt::ReadAll(file);
    // The token file must give nothing to group or others: mode 0600 leaves 0 under this mask,
    // while 0644 would leave 044.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  // The partial file must be gone after success, failure and a dropped unlock alike.
  out.part_left = ::stat((file + ".part").c_str(), &st) == 0;
  out.folder_left = ::stat(dir.File("out 'x'").c_str(), &st) == 0;
  return out;
}

TEST(ShellBw, UnlockScriptWritesTheTokenOnlyOnSuccess) {
  const TUnlockRun ok = RunUnlockScript("#!/bin/sh\n[ \"$1 $2\" = 'unlock --raw' ] && printf 'tok-1'\n");
  EXPECT_TRUE(ok.file_exists) << ok.screen;
  EXPECT_EQ(ok.file_content, "tok-1");
  EXPECT_FALSE(ok.part_left);
  EXPECT_NE(ok.screen.find("Unlocked. This window closes in 2 s."), std::string::npos) << ok.screen;
  EXPECT_NE(ok.screen.find("Your master password goes to bw, not to Velmora."), std::string::npos);

  // A failing tool's own words on standard output are not a token.
  const TUnlockRun failed = RunUnlockScript("#!/bin/sh\necho 'Invalid master password.'\nexit 1\n");
  // A failed unlock still leaves the file, but empty, unlike the dropped one further down, which
  // leaves no file at all.
  EXPECT_TRUE(failed.file_exists) << failed.screen;
  EXPECT_EQ(failed.file_content, "");
  EXPECT_FALSE(failed.part_left);
  EXPECT_NE(failed.screen.find("Unlock failed (not logged in? run: bw login)."), std::string::npos);

  // Exit status 0 without output is no token either, and ends with the same empty file.
  const TUnlockRun silent = RunUnlockScript("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(silent.file_content, "");
  EXPECT_TRUE(silent.file_exists);

  // The shell was killed while the password was typed: the token is dropped with its folder.
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child has to be reaped first: until then it is a zombie whose process id still exists, and
  // the script could take the shell for alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const TUnlockRun orphan = RunUnlockScript("#!/bin/sh\nprintf 'tok-2'\n", child);
  EXPECT_FALSE(orphan.file_exists) << orphan.screen;
  EXPECT_FALSE(orphan.part_left);
  EXPECT_FALSE(orphan.folder_left);
  EXPECT_NE(orphan.screen.find("AI Velmora has ended; the unlock was dropped."), std::string::npos) << orphan.screen;
}

TEST(ShellBw, LoginItemsAndSecrets) {
  const Json list = ParseJson(R"([
    {"id": "a", "name": "Mail", "type": 1, "login": {"username": "me", "password": "p"}},
    {"id": "b", "name": "Note", "type": 2, "notes": "x"},
    {"id": "c", "name": "NoUser", "type": 1, "login": {"password": "p"}},
    {"id": "d", "type": 1},
    {"id": "e", "name": "Text type", "type": "1", "login": {}},
    7
  ])");
  // Only objects whose type is the number 1 are listed, so the note, the text "1" and the bare 7
  // drop out. A missing name or username becomes "", and passwords are left out of the list.
  EXPECT_EQ(WriteJson(BwLoginItems(list)),
            R"([{"id":"a","name":"Mail","username":"me"},{"id":"c","name":"NoUser","username":""},)"
            R"({"id":"d","name":"","username":""}])");
  // A single item outside an array gives an empty list, not an error.
  EXPECT_EQ(WriteJson(BwLoginItems(ParseJson(R"({"id": "a", "type": 1})"))), "[]");

  const std::optional<Json> full = BwLoginSecret(list[0]);
  ASSERT_TRUE(full);
  EXPECT_EQ(WriteJson(*full), R"({"name":"Mail","username":"me","password":"p"})");
  EXPECT_EQ(WriteJson(*BwLoginSecret(list[2])), R"({"name":"NoUser","username":"","password":"p"})");
  // Without a login object there is no secret: the note has none, the next item's is null, and an
  // array isn't an item.
  EXPECT_FALSE(BwLoginSecret(list[1]));
  EXPECT_FALSE(BwLoginSecret(ParseJson(R"({"name": "x", "login": null})")));
  EXPECT_FALSE(BwLoginSecret(ParseJson("[]")));
}

}  // namespace
