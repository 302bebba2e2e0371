#include "shell_run.hpp"

#include "common/clock.hpp"

#include "support/test_support.hpp"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ShellRun, ShellQuote) {
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(RunShellCapture("printf %s " + ShellQuote("a'b; $(x) `y`")), "a'b; $(x) `y`");
}

TEST(ShellRun, CaptureHasNoInputAndATimeLimitForTheWholeGroup) {
  const TCaptureResult input = RunCapture({{"/bin/sh", "-c", "cat; echo end"}, 3000, false});
  EXPECT_EQ(input.output, "end\n");
  EXPECT_EQ(input.status, 0);
  const int64_t start = MonotonicMs();
  const TCaptureResult slow = RunCapture({{"/bin/sh", "-c", "sleep 30 & echo started; wait"}, 1500, false});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.output, "started\n");
  EXPECT_LT(MonotonicMs() - start, 10000);
  const TCaptureResult merged = RunCapture({{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3000, true});
  EXPECT_EQ(merged.output, "out\nerr\n");
  EXPECT_EQ(merged.status, 3);
  EXPECT_FALSE(RunCapture({{"/nonexistent/prog"}, 1000, false}).status == 0);
}

// Only the shell is waited for: a program it leaves in the background keeps
// no pipe of the caller open, and a shell past the limit is killed.
TEST(ShellRun, ShellStatusWaitsForTheShellOnly) {
  vt::TempDir dir;
  const std::string pid_file = dir.File("pid");
  const int64_t start = MonotonicMs();
  EXPECT_EQ(RunShellStatus("sleep 30 & echo $! > '" + pid_file + "'; exit 3", 10000), 3);
  EXPECT_LT(MonotonicMs() - start, 5000);
  const int pid = std::atoi(vt::ReadAll(pid_file).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(RunShellStatus("sleep 30", 300), -1);
  EXPECT_LT(MonotonicMs() - start, 10000);
}

TEST(ShellRun, FindProgram) {
  EXPECT_EQ(FindProgram({"no-such-program-here", "sh"}), "/usr/bin/sh");
  EXPECT_EQ(FindProgram({"no-such-program-here"}), "");
}

}  // namespace
