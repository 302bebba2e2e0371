/*
 * Starts real child processes and checks what they inherit: signals, descriptors, session, group,
 * working directory and exit status. Programs started with SpawnProgram report through a pipe on
 * their standard output, which the helpers drain before they collect the exit status. The
 * SpawnBody tests run a function in the child instead, which reports through its exit status and,
 * in two tests, through a kept descriptor.
 */
#include "common/spawn.hpp"

#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Waits again when a signal interrupts the call. A child killed by a signal gives 128 plus its
// number, as shells do, so SIGKILL (9) gives 137.
int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program with its standard output into a pipe; returns the output.
std::string RunProgram(const std::string& path, const std::vector<std::string>& argv, TChildSetup setup,
                       int* exit_code = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // setup is a copy, so the caller's value is not changed.
  setup.stdout_fd = write_end.Get();
  const pid_t pid = SpawnProgram({.setup = setup, .path = path, .argv = argv, .env = CurrentEnvironment()});
  EXPECT_GT(pid, 0);
  // The parent's write end must be closed before reading, or the pipe would never report its end
  // and the read would hang.
  write_end.Reset();
  std::string out = ReadAllFd(read_end.Get(), 1 << 20).data;
  // The wait comes after the read: a child with more output than the pipe holds would block in its
  // write and never exit.
  const int code = WaitStatus(pid);
  if (exit_code) *exit_code = code;
  return out;
}

std::string RunScript(const std::string& script, TChildSetup setup, int* exit_code = nullptr) {
  return RunProgram("/bin/sh", {"sh", "-c", script}, setup, exit_code);
}

std::string StatusField(const std::string& status, const std::string& name) {
  for (const std::string& line : vt::Lines(status)) {
    // Skips the name, the colon and the one tab after it: for "SigBlk" the value starts at
    // position 8. A missing field gives "?", which cannot pass for a real value.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return "?";
}

TEST(SpawnProgram, ChildHasDefaultSignalsAnEmptyMaskAndOnlyStdio) {
  // What the test process changes must not reach the child.
  struct sigaction ignore {
  }, old_usr1{}, old_pipe{};
  // Ignored signals and the blocked mask both survive fork and exec, so without a reset in the
  // spawn the child would start with them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  // Left open across exec on purpose, so it reaches the child unless the spawn closes it. It must
  // lie above 2, where the child has its standard descriptors.
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_GT(leaked.Get(), 2);

  // The spawned program reads its own status: a shell blocks its signals
  // while it waits for a command, so its status says nothing of the spawn.
  const std::string status = RunProgram("/bin/cat", {"cat", "/proc/self/status"}, {});
  // The shell holds only what it was given while it waits for ls.
  const std::string fd_list = RunScript("ls /proc/$$/fd", {});

  // The call that restores the old mask also hands back the one in force until then, which shows
  // whether the spawns left SIGUSR2 blocked here.
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1) << "the parent's mask is given back";
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(status, "SigIgn"), "0000000000000000");
  const std::vector<std::string> fds = vt::Lines(fd_list);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(SpawnProgram, SessionAndGroupAsAsked) {
  const std::string self_sid = std::to_string(::getsid(0));
  const std::string self_pgid = std::to_string(::getpgid(0));
  struct Case {
    EChildGroup group;
    bool own_session;
    bool own_group;
  };
  // A session leader also leads a new group, so NewSession changes both ids, while NewGroup leaves
  // the child in the caller's session.
  const Case cases[] = {
      {EChildGroup::NewSession, true, true},
      {EChildGroup::NewGroup, false, true},
      {EChildGroup::Keep, false, false},
  };
  for (const Case& c : cases) {
    // Fields 4 to 6 of /proc/PID/stat: parent, group, session.
    const std::string out = RunScript("echo $$; cut -d' ' -f5,6 /proc/$$/stat", {.group = c.group});
    const std::vector<std::string> lines = vt::Lines(out);
    // The first line is the shell's pid, the second its group and session, such as "812" and then
    // "812 812" for a new session.
    ASSERT_EQ(lines.size(), 2u) << out;
    const std::string& pid = lines[0];
    const std::string pgid = lines[1].substr(0, lines[1].find(' '));
    const std::string sid = lines[1].substr(lines[1].find(' ') + 1);
    EXPECT_EQ(sid == pid, c.own_session) << out;
    EXPECT_EQ(sid == self_sid, !c.own_session) << out;
    EXPECT_EQ(pgid == pid, c.own_group) << out;
    EXPECT_EQ(pgid == self_pgid, !c.own_group) << out;
  }
}

TEST(SpawnProgram, StandardDescriptorsCwdAndFailures) {
  vt::TempDir dir;
  const std::string input = dir.Write("in.txt", "from the file\n");
  const UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  int code = -1;
  // The first pwd writes to standard error, which is not the pipe, so the folder appears once in
  // the output.
  EXPECT_EQ(RunScript("cat; pwd >&2; pwd", {.stdin_fd = in.Get(), .cwd = dir.path()}, &code),
            "from the file\n" + dir.path() + "\n");
  EXPECT_EQ(code, 0);

  // The child cannot enter the folder and ends with the given status before the script runs.
  RunScript("true", {.cwd = dir.File("missing"), .cwd_failed_status = 126}, &code);
  EXPECT_EQ(code, 126);

  // A program that cannot be run still yields a pid; the failure shows only in the exit status.
  const pid_t pid = SpawnProgram({.path = dir.File("nothing-here"), .argv = {"x"}});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitStatus(pid), kExecFailedStatus);
}

TEST(SpawnBody, ExitStatusIsTheBodysResult) {
  // An exception in the body ends the child with 1. The last body checks that a default setup
  // makes the child a session leader.
  const std::pair<std::function<int()>, int> cases[] = {
      {[] { return 0; }, 0},
      {[] { return 3; }, 3},
      {[]() -> int { throw std::runtime_error("x"); }, 1},
      {[] { return ::getsid(0) == ::getpid() ? 0 : 4; }, 0},
  };
  for (const auto& [body, want] : cases) {
    const pid_t pid = SpawnBody({}, body);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitStatus(pid), want);
  }
}

TEST(SpawnBody, KeepsTheOneDescriptorAskedForAndClosesTheRest) {
  const UniqueFd below(::open("/dev/null", O_RDONLY));
  int status_fds[2];
  ASSERT_EQ(::pipe2(status_fds, O_CLOEXEC), 0);
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);
  // F_DUPFD takes the lowest free number from the given one upwards, so the kept descriptor has an
  // open one on either side and both ranges must be closed.
  const UniqueFd above(::fcntl(below.Get(), F_DUPFD, status_write.Get() + 1));
  ASSERT_LT(below.Get(), status_write.Get());
  ASSERT_GT(above.Get(), status_write.Get());
  const int keep = status_write.Get(), low = below.Get(), high = above.Get();
  const pid_t pid = SpawnBody({.keep_fd = keep}, [keep, low, high] {
    const bool others_closed = ::fcntl(low, F_GETFD) < 0 && ::fcntl(high, F_GETFD) < 0;
    const char* word = others_closed ? "kept" : "leaked";
    return ::write(keep, word, std::strlen(word)) > 0 ? 0 : 5;
  });
  ASSERT_GT(pid, 0);
  // Without this the parent would hold a write end itself and the read below would not see the end
  // of the pipe.
  status_write.Reset();
  EXPECT_EQ(WaitStatus(pid), 0);
  EXPECT_EQ(ReadAllFd(status_read.Get(), 64).data, "kept");
}

struct SharedBodyFds {
  int keep_a, keep_b, low, high;
};

// System calls only, as the shared child allows.
int ReportKeptFds(void* arg) {
  const SharedBodyFds& fds = *static_cast<const SharedBodyFds*>(arg);
  const bool others_closed = ::fcntl(fds.low, F_GETFD) < 0 && ::fcntl(fds.high, F_GETFD) < 0;
  const bool own_group = ::getpgid(0) == ::getpid();
  // Each outcome has its own status: 6 for wrong descriptors or group, 5 for a failed write and 7
  // for success, which a plain exit with 0 cannot imitate.
  if (!others_closed || !own_group || ::fcntl(fds.keep_b, F_GETFD) < 0) return 6;
  return ::write(fds.keep_a, "kept", 4) == 4 ? 7 : 5;
}

TEST(SpawnBodyShared, KeepsTwoDescriptorsClosesTheRestAndEndsWithTheBodysResult) {
  const UniqueFd below(::open("/dev/null", O_RDONLY));
  int status_fds[2];
  ASSERT_EQ(::pipe2(status_fds, O_CLOEXEC), 0);
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);
  // The offsets leave gaps, so there are numbers below, between and above the two kept
  // descriptors.
  const UniqueFd second(::fcntl(below.Get(), F_DUPFD_CLOEXEC, status_write.Get() + 2));
  const UniqueFd above(::fcntl(below.Get(), F_DUPFD, second.Get() + 3));
  ASSERT_LT(below.Get(), status_write.Get());
  SharedBodyFds fds{status_write.Get(), second.Get(), below.Get(), above.Get()};
  const pid_t pid = SpawnBodyShared({.group = EChildGroup::NewGroup, .keep_fd = fds.keep_a, .keep_fd_2 = fds.keep_b},
                                    ReportKeptFds, &fds);
  ASSERT_GT(pid, 0);
  status_write.Reset();
  EXPECT_EQ(WaitStatus(pid), 7);
  EXPECT_EQ(ReadAllFd(status_read.Get(), 64).data, "kept");
  // If the child shared the descriptor table, its closing of the rest would have closed this one
  // here too.
  EXPECT_GE(::fcntl(above.Get(), F_GETFD), 0) << "the caller's own descriptors stay open";
}

}  // namespace
