// The test library's background holder, as the suites use it.
#include "support/test_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Zombies count as gone: their reaper may be slow.
bool Gone(pid_t pid) {
  const std::string stat = vt::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may hold blanks or a ")" itself, so the last ")" is
  // the sure mark. The state letter follows one blank after it: "7 (a) b) Z" gives Z.
  const size_t paren = stat.rfind(')');
  return ::kill(pid, 0) != 0 || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST(Background, KeptStandardInputEnvironmentAndOutputs) {
  vt::TempDir dir;
  const std::string out = dir.File("out.txt");
  const std::string err = dir.File("err.txt");
  // The old text must be gone for the exact comparison below to hold, which shows that truncation
  // took place.
  vt::WriteAll(out, "old\n");
  vt::Background cat({"/bin/sh", "-c", "echo \"$BG_WORD\" >&2; cat"}, out,
                     {.env = {{"BG_WORD", "hello"}}, .keep_stdin = true, .truncate = true, .stderr_path = err});
  ASSERT_GT(cat.Pid(), 0);
  ASSERT_GE(cat.StdinFd(), 0);
  ASSERT_EQ(::write(cat.StdinFd(), "line\n", 5), 5);
  EXPECT_TRUE(vt::WaitFor([&] { return vt::ReadAll(out) == "line\n"; }));
  EXPECT_TRUE(vt::WaitFor([&] { return vt::ReadAll(err) == "hello\n"; }));
  EXPECT_TRUE(cat.Running());
  // End of file on its input ends cat, and the shell then exits with 0.
  cat.CloseStdin();
  EXPECT_EQ(cat.Wait(5000), 0);
  EXPECT_FALSE(cat.Running());
}

TEST(Background, StopGroupEndsTheWholeGroup) {
  vt::TempDir dir;
  const std::string pids = dir.File("pids");
  // The shell writes the sleeper's process id and then waits, so the group has two living members
  // when it is stopped.
  vt::Background shell({"/bin/sh", "-c", "sleep 300 & echo $! > " + pids + "; wait"}, dir.File("out"));
  // The line feed comes last, so once it is there the number is complete for stoi.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(pids).find('\n') != std::string::npos; }));
  const pid_t sleeper = std::stoi(vt::ReadAll(pids));
  EXPECT_TRUE(shell.StopGroup(5000).has_value());
  EXPECT_TRUE(vt::WaitFor([&] { return Gone(sleeper); }));
}

}  // namespace
