#include "core/vlm_proc.hpp"

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::string StandIn() { return vt::FixturePath("agents/stand_in.sh"); }

struct TCall {
  std::vector<std::string> args;
  std::string program = StandIn();
  std::string cwd;
  TEnvList env;
  std::string stdin_text;
  int32_t timeout_s = 0;
  int32_t max_kb = 0;
  TCancelCheck cancel;
  bool merge = false;
  TLineEvent extra_line;  // called after the line is stored
};

struct TOutcome {
  TProcResult res;
  std::vector<std::string> out, err;  // lines
  std::string chunks[2];              // stdout, stderr bytes as read
  int64_t ms = 0;
};

TOutcome Go(const TCall& c) {
  TOutcome o;
  const TLineEvent on_line = [&](const std::string& line, bool is_stderr) {
    (is_stderr ? o.err : o.out).push_back(line);
    if (c.extra_line) c.extra_line(line, is_stderr);
  };
  const TChunkEvent on_chunk = [&](const std::string& data, bool is_stderr) { o.chunks[is_stderr ? 1 : 0] += data; };
  const int64_t t0 = MonotonicMs();
  RunProcess(o.res, {.program = c.program,
                     .args = c.args,
                     .cwd = c.cwd,
                     .env = c.env,
                     .stdin_text = c.stdin_text,
                     .timeout_s = c.timeout_s,
                     .max_output_kb = c.max_kb,
                     .on_line = on_line,
                     .cancel = c.cancel,
                     .on_chunk = on_chunk,
                     .merge_stderr = c.merge});
  o.ms = MonotonicMs() - t0;
  return o;
}

// A bare brace list inside EXPECT_EQ would be split at its commas by the preprocessor; the
// parentheses of this call keep it one argument.
std::vector<std::string> V(std::initializer_list<std::string> l) { return l; }

// Gone, or a zombie left to its new parent.
// A process the code under test ended; the deadlines of the waits for it
// are set by the 30 s it would otherwise live, not by the machine's speed.
bool ProcessGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!f || !std::getline(f, stat)) return true;
  // The command name may itself hold spaces or a closing parenthesis, so the last one is taken: in
  // "12 (a) b) Z 1" the state letter Z stands two places after it.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The file may be absent or still empty when first read, so a failed parse is retried; on timeout
// the test is marked failed and 0 comes back.
pid_t ReadPid(const std::string& file) {
  pid_t pid = 0;
  EXPECT_TRUE(vt::WaitFor([&] {
    std::ifstream f(file);
    return static_cast<bool>(f >> pid) && pid > 0;
  }));
  return pid;
}

TEST(RunProcess, SplitsLinesAndDeliversChunksExactly) {
  struct TCase {
    std::string raw;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\\r\\nb", {"a", "b"}},
      {"a\\n\\nb\\n", {"a", "", "b"}},
      {"x\\r\\r\\ny\\r", {"x\r", "y\r"}},  // one CR stripped before LF; a final partial line is untrimmed
      {"\\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const TOutcome o = Go({.args = {"raw:" + c.raw, "err:e1", "err:"}});
    EXPECT_EQ(o.out, c.lines) << c.raw;
    EXPECT_EQ(o.err, V({"e1", ""})) << c.raw;
    // Bytes are counted before line ends are stripped: in the first row a\r\nb is 4 and the error
    // stream another 4, which makes 8.
    EXPECT_EQ(o.res.bytes, static_cast<int64_t>(o.chunks[0].size() + o.chunks[1].size()));
    EXPECT_EQ(o.chunks[1], "e1\n\n");
    EXPECT_EQ(o.res.exit_code, 0);
  }
}

// Death by a signal is reported as 128 plus its number: TERM is 15 and gives 143, KILL is 9 and
// gives 137. A program that cannot be found fails before a process exists, hence started is false
// and the code -1, while a bad working folder (126) or a failed exec (127) shows up after the
// start and leaves error empty.
TEST(RunProcess, ReportsHowTheChildEnded) {
  vt::TempDir dir;
  const std::string not_exec = dir.Write("script", "#!/bin/sh\necho hi\n", 0644);
  struct TCase {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    bool started;
    int exit_code;
    std::string error;
  } cases[] = {
      {StandIn(), {"exit:0"}, "", true, 0, ""},
      {StandIn(), {"exit:3"}, "", true, 3, ""},
      {StandIn(), {"exit:255"}, "", true, 255, ""},
      {StandIn(), {"kill:TERM"}, "", true, 143, ""},
      {StandIn(), {"kill:KILL"}, "", true, 137, ""},
      {StandIn(), {"exit:0"}, dir.File("no-such-folder"), true, 126, ""},
      {not_exec, {}, "", true, 127, ""},
      {dir.File("missing/stand_in.sh"), {}, "", false, -1, "program not found: " + dir.File("missing/stand_in.sh")},
      {"velmora-no-such-program", {}, "", false, -1, "program not found: velmora-no-such-program"},
  };
  for (const auto& c : cases) {
    const TOutcome o = Go({.args = c.args, .program = c.program, .cwd = c.cwd});
    EXPECT_EQ(o.res.started, c.started) << c.program;
    EXPECT_EQ(o.res.exit_code, c.exit_code) << c.program << " " << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(o.res.error, c.error);
    EXPECT_EQ(o.res.started, o.res.pid > 0);
    EXPECT_FALSE(o.res.timed_out || o.res.cancelled || o.res.output_limit);
  }
}

TEST(RunProcess, PassesArgumentsWorkingFolderAndEnvironment) {
  vt::TempDir dir;
  setenv("VLM_PROC_TEST_KEEP", "inherited", 1);
  setenv("VLM_PROC_TEST_OVER", "engine", 1);
  // The repeated variable checks that the last entry wins. The env program prints its whole
  // environment, so an older value left in as a duplicate would be seen too.
  TCall c{.args = {"argv", "two words", "", "--flag"},
          .cwd = dir.path(),
          .env = {"VLM_PROC_TEST_OVER=mine", "VLM_PROC_TEST_NEW=added", "VLM_PROC_TEST_OVER=last"}};
  const TOutcome o = Go(c);
  EXPECT_EQ(o.out, V({"arg:argv", "arg:two words", "arg:", "arg:--flag"}));

  c.program = "/usr/bin/env";
  c.args = {};
  const TOutcome e = Go(c);
  auto has = [&](const std::string& line) { return std::find(e.out.begin(), e.out.end(), line) != e.out.end(); };
  EXPECT_TRUE(has("VLM_PROC_TEST_KEEP=inherited"));
  EXPECT_TRUE(has("VLM_PROC_TEST_OVER=last"));
  EXPECT_TRUE(has("VLM_PROC_TEST_NEW=added"));
  EXPECT_FALSE(has("VLM_PROC_TEST_OVER=engine"));
  EXPECT_FALSE(has("VLM_PROC_TEST_OVER=mine"));

  c.program = "/bin/pwd";
  EXPECT_EQ(Go(c).out, V({ResolveRealPath(dir.path())}));
  unsetenv("VLM_PROC_TEST_KEEP");
  unsetenv("VLM_PROC_TEST_OVER");
}

// The given PATH serves both the lookup and the child: $0 shows the path that was found and $PATH
// what the child received. The second run lacks the entry, so the same name is not found.
TEST(RunProcess, PathEntryOfTheEnvironmentSteersTheLookup) {
  vt::TempDir dir;
  dir.Write("bin/vlm-proc-probe", "#!/bin/sh\necho \"$0 $PATH\"\n", 0755);
  const std::string bin = dir.File("bin");
  const TOutcome o = Go({.program = "vlm-proc-probe", .env = {"PATH=/nowhere", "PATH=" + bin}});
  EXPECT_EQ(o.out, V({bin + "/vlm-proc-probe " + bin}));
  EXPECT_EQ(Go({.program = "vlm-proc-probe"}).res.error, "program not found: vlm-proc-probe");
}

TEST(RunProcess, RelativeSearchPathGivesAnAbsoluteProgramPath) {
  vt::TempDir dir;
  dir.Write("bin/vlm-proc-probe", "#!/bin/sh\necho \"$0\"\n", 0755);
  const auto here = std::filesystem::current_path();
  // The working folder belongs to the whole test process; it must be the temporary one while bin
  // is looked up and is put back before the checks.
  std::filesystem::current_path(dir.path());
  // The child works in "/", so a relative program path would not be found there.
  const TOutcome o = Go({.program = "vlm-proc-probe", .cwd = "/", .env = {"PATH=bin"}});
  std::filesystem::current_path(here);
  EXPECT_EQ(o.res.exit_code, 0);
  EXPECT_EQ(o.out, V({ResolveRealPath(dir.path()) + "/bin/vlm-proc-probe"}));
}

TEST(RunProcess, FeedsStandardInput) {
  std::string big;
  // The text comes to 328,890 bytes, well over the 64 KiB a Linux pipe holds by default, so
  // writing it all before reading any output would leave both sides waiting forever.
  for (int i = 0; i < 20000; ++i) big += "input line " + std::to_string(i) + "\n";
  // The child echoes while the engine is still writing: neither side may stall.
  const TOutcome echoed = Go({.args = {"stdin"}, .stdin_text = big});
  EXPECT_EQ(echoed.chunks[0], big);
  EXPECT_EQ(echoed.out.size(), 20000u);

  // Empty text: end-of-file at once, so a reading child does not hang.
  const TOutcome empty = Go({.args = {"stdin", "out:after"}, .timeout_s = 5});
  EXPECT_FALSE(empty.res.timed_out);
  EXPECT_EQ(empty.out, V({"after"}));

  // A child that never reads and exits: the engine's write fails quietly
  // (the test process does not ignore SIGPIPE and would die of it).
  const TOutcome ignored = Go({.args = {"exit:4"}, .stdin_text = std::string(1 << 20, 'z')});
  EXPECT_EQ(ignored.res.exit_code, 4);
}

TEST(RunProcess, MergedStandardErrorArrivesOnStandardOutputInOrder) {
  const TOutcome o = Go({.args = {"out:one", "err:two", "out:three"}, .merge = true});
  EXPECT_EQ(o.out, V({"one", "two", "three"}));
  EXPECT_TRUE(o.err.empty());
  EXPECT_TRUE(o.chunks[1].empty());
}

TEST(RunProcess, TimeLimitEndsTheWholeGroup) {
  vt::TempDir dir;
  const std::string pidfile = dir.File("gc.pid");
  const TOutcome o = Go({.args = {"out:begun", "grandchild:30:" + pidfile, "sleep:30"}, .timeout_s = 1});
  EXPECT_TRUE(o.res.timed_out);
  EXPECT_FALSE(o.res.cancelled || o.res.output_limit);
  EXPECT_EQ(o.res.exit_code, 143);
  EXPECT_EQ(o.out, V({"begun"}));
  EXPECT_GE(o.ms, 1000);
  EXPECT_LT(o.ms, 5000);
  const pid_t gc = ReadPid(pidfile);
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(gc); }, 20000)) << "grandchild " << gc << " survived";
}

TEST(RunProcess, ChildIgnoringTermIsKilled) {
  // With TERM ignored the child outlives the first signal; 137, which is 128 + 9, shows that KILL
  // followed. The 5 s bound covers the 1 s limit and the wait between the two signals.
  const TOutcome o = Go({.args = {"term:ignore", "out:ready", "sleep:30"}, .timeout_s = 1});
  EXPECT_TRUE(o.res.timed_out);
  EXPECT_EQ(o.res.exit_code, 137);
  EXPECT_LT(o.ms, 5000);
}

TEST(RunProcess, ChildTrappingTermEndsWithItsOwnStatus) {
  const TOutcome o = Go({.args = {"term:trap", "out:ready", "sleep:30"}, .timeout_s = 1});
  EXPECT_TRUE(o.res.timed_out);
  // The trap exits with 3 and that status is kept, so timed_out is what tells this end from an
  // ordinary failure.
  EXPECT_EQ(o.res.exit_code, 3);
}

TEST(RunProcess, OutputLimitCountsBothStreams) {
  // The limit of 1 KB is 1024 bytes and reaching it is allowed: 1024 passes, 1025 does not. In the
  // last row neither stream is over, but 1000 + 26 letters + a line feed make 1027. The limited
  // rows sleep 30 s so that the limit, not the script, ends them.
  struct TCase {
    std::vector<std::string> args;
    bool limited;
  } cases[] = {
      {{"flood:1024", "sleep:0.3"}, false},
      {{"flood:1025", "sleep:30"}, true},
      {{"flood:1000", "err:abcdefghijklmnopqrstuvwxyz", "sleep:30"}, true},
  };
  for (const auto& c : cases) {
    const TOutcome o = Go({.args = c.args, .timeout_s = 10, .max_kb = 1});
    EXPECT_EQ(o.res.output_limit, c.limited) << c.args[0];
    EXPECT_FALSE(o.res.timed_out) << c.args[0];
    EXPECT_EQ(o.res.exit_code, c.limited ? 143 : 0) << c.args[0];
  }
  // Limits of 0 or below mean none.
  for (const int32_t none : {0, -5}) {
    const TOutcome o = Go({.args = {"flood:300000", "sleep:0.1"}, .timeout_s = none, .max_kb = none});
    EXPECT_FALSE(o.res.output_limit || o.res.timed_out);
    EXPECT_EQ(o.res.bytes, 300000);
  }
}

TEST(RunProcess, CancelStopsTheRun) {
  bool ready = false;
  TCall c{.args = {"out:ready", "sleep:30"}};
  c.cancel = [&] { return ready; };
  c.extra_line = [&](const std::string& line, bool) { ready = line == "ready"; };
  const TOutcome o = Go(c);
  EXPECT_TRUE(o.res.cancelled);
  EXPECT_FALSE(o.res.timed_out);
  EXPECT_EQ(o.res.exit_code, 143);
  EXPECT_LT(o.ms, 5000);
}

TEST(RunProcess, BackgroundProcessHoldingThePipeIsEndedAfterTheDrain) {
  vt::TempDir dir;
  const std::string pidfile = dir.File("gc.pid");
  // The child exits at once, but its background process keeps the write ends open, so end-of-file
  // would not come for 30 s. At least 250 ms show that a drain period was waited out, and status 5
  // must survive the clean-up.
  const TOutcome o = Go({.args = {"grandchild:30:" + pidfile, "out:bye", "exit:5"}});
  EXPECT_EQ(o.res.exit_code, 5);
  EXPECT_FALSE(o.res.timed_out || o.res.cancelled);
  EXPECT_EQ(o.out, V({"bye"}));
  EXPECT_GE(o.ms, 250);
  EXPECT_LT(o.ms, 20000);  // the grandchild holds the pipes for 30 s
  const pid_t gc = ReadPid(pidfile);
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(gc); }, 20000)) << "grandchild " << gc << " survived";
}

TEST(RunProcess, CancelWhileDrainingKeepsTheChildsStatus) {
  vt::TempDir dir;
  TProcResult res;
  // True once the child has ended (observed without reaping it), while its
  // background process still holds the pipes open.
  const TCancelCheck cancel = [&] {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 while the child runs and then leaves si_pid at 0, so
    // both conditions are needed. Without WNOWAIT the status 6 would be consumed here and lost to
    // RunProcess. Once the child has been reaped the call fails and the answer is false, so the
    // check has to be asked before that.
    return waitid(P_PID, res.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };
  RunProcess(res, {.program = StandIn(), .args = {"grandchild:30:" + dir.File("gc.pid"), "exit:6"}, .cancel = cancel});
  EXPECT_TRUE(res.cancelled);
  EXPECT_EQ(res.exit_code, 6);
  const pid_t gc = ReadPid(dir.File("gc.pid"));
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(gc); }, 20000));
}

TEST(RunProcess, LongLinesAndManyLines) {
  const TOutcome one = Go({.args = {"flood:8000000"}});
  ASSERT_EQ(one.out.size(), 1u);
  EXPECT_EQ(one.out[0].size(), 8000000u);
  EXPECT_EQ(one.out[0].find_first_not_of('x'), std::string::npos);

  const TOutcome many = Go({.args = {"lines:200000"}});
  ASSERT_EQ(many.out.size(), 200000u);
  EXPECT_EQ(many.out.front(), "line 1");
  // Lines count from 1 and indexes from 0; a lost or doubled line before this point would shift
  // the text.
  EXPECT_EQ(many.out[123455], "line 123456");
  EXPECT_EQ(many.out.back(), "line 200000");
}

TEST(RunProcess, ChildStartsClean) {
  // A descriptor far above 1024 without close-on-exec must not reach the child.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  constexpr int kHighFd = 5000;
  // Descriptor 5000 needs a soft limit of at least 5001. If the hard limit is lower, dup2 fails
  // and have_high drops the check for that descriptor.
  if (lim.rlim_cur <= kHighFd) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kHighFd + 1);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  const bool have_high = dup2(null_fd, kHighFd) == kHighFd;
  const int low_fd = dup(null_fd);  // no close-on-exec either

  // Dispositions and mask that the engine (or a test runner) may carry.
  struct sigaction ign {
  }, old_pipe{}, old_usr2{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &ign, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  const TOutcome o = Go({.args = {"fd:" + std::to_string(kHighFd), "fd:" + std::to_string(low_fd), "sigs"}});

  // The old state is restored before the checks, since a failed ASSERT leaves the function and
  // would carry the changes into later tests.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  if (have_high) close(kHighFd);
  close(low_fd);
  close(null_fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(o.out.size(), 4u);
  if (have_high) {
    EXPECT_EQ(o.out[0], "closed " + std::to_string(kHighFd));
  }
  EXPECT_EQ(o.out[1], "closed " + std::to_string(low_fd));
  // The value is a hexadecimal bit mask with signal n at bit n-1: on usual Linux machines a leaked
  // SIGUSR1 (10) would show as 200, and ignored SIGUSR2 (12) and SIGPIPE (13) together as 1800.
  EXPECT_EQ(o.out[2], "SigBlk:\t0000000000000000");
  EXPECT_EQ(o.out[3], "SigIgn:\t0000000000000000");
}

TEST(RunProcess, ChildReapedBehindTheRunnersBackIsAnError) {
  TOutcome o;
  const TLineEvent on_line = [&](const std::string& line, bool) {
    if (line != "ready") return;
    // The negative pid kills the child's whole group. The hook then collects the status itself, so
    // RunProcess finds no child to wait for and has no exit code to report.
    kill(-o.res.pid, SIGKILL);
    int status = 0;
    waitpid(o.res.pid, &status, 0);
  };
  RunProcess(o.res, {.program = StandIn(), .args = {"out:ready", "sleep:30"}, .timeout_s = 10, .on_line = on_line});
  EXPECT_TRUE(o.res.started);
  EXPECT_EQ(o.res.exit_code, -1);
  EXPECT_NE(o.res.error.find("lost track of process"), std::string::npos) << o.res.error;
  EXPECT_FALSE(o.res.timed_out);
}

TEST(RunProcess, HookThatThrowsLeavesNoChildBehind) {
  TProcResult res;
  const TLineEvent on_line = [](const std::string&, bool) { throw std::runtime_error("stop"); };
  EXPECT_THROW(RunProcess(res, {.program = StandIn(), .args = {"out:ready", "sleep:30"}, .on_line = on_line}),
               std::runtime_error);
  ASSERT_GT(res.pid, 0);
  int status = 0;
  // With WNOHANG a child still running would give 0 instead of blocking for up to 30 s; -1 with
  // ECHILD means it was ended and collected before the exception got out.
  EXPECT_EQ(waitpid(res.pid, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
