/*
 * Starts child processes and either waits for them or leaves them to a timer. The waiting calls
 * fix one deadline before the start; a capture first drains the pipe and then collects the exit
 * status, both against that deadline. Detached children go on a shared pid list that the timer
 * polls, so they do not stay behind as zombies.
 */
#include "shell_run.hpp"

#include "shell_libs.hpp"

#include "common/clock.hpp"
#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::vector<pid_t> g_detached;
bool g_reaper_running = false;

gboolean ReapDetached(gpointer) {
  // waitpid gives 0 only while the child still runs; a reaped pid and an error such as ECHILD both
  // leave the list.
  std::erase_if(g_detached, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  // The flag falls together with the timer: returning false removes the source, and the next
  // detached start arms a new one.
  g_reaper_running = !g_detached.empty();
  return g_reaper_running;
}

void WatchDetached(pid_t pid) {
  g_detached.push_back(pid);
  if (g_reaper_running || !Api().g_timeout_add) return;
  g_reaper_running = true;
  Api().g_timeout_add(500, ReapDetached, nullptr);
}

UniqueFd OpenNull(int flags) { return UniqueFd(::open("/dev/null", flags | O_CLOEXEC)); }

// Waits for the child's end until the deadline; past it kills its group.
int WaitChild(pid_t pid, int64_t deadline, bool& timed_out) {
  int status = 0;
  while (true) {
    // Asked before the deadline is looked at, so a child that has already ended reports its own
    // status even when the time is up.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (MonotonicMs() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      // SIGKILL does not reap: this blocking wait collects the child, and is repeated when a
      // signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    ::usleep(10 * 1000);
  }
}

// Reads on past the limit and discards the excess, so the child does not block on a full pipe.
// With limit 10, 8 bytes held and 5 read, 2 are appended.
void ReadUntil(int fd, int64_t deadline, size_t limit, std::string& out) {
  char buffer[4096];
  while (WaitFd(fd, POLLIN, deadline) == EWait::Ready) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buffer, std::min(static_cast<size_t>(n), limit - std::min(limit, out.size())));
  }
}

// Standard input, output and error on /dev/null; -1 when the fork failed.
pid_t SpawnQuiet(const std::vector<std::string>& argv, EChildGroup group, const std::vector<std::string>& extra_env) {
  UniqueFd null_in = OpenNull(O_RDONLY), null_out = OpenNull(O_WRONLY);
  TSpawnRequest spawn;
  spawn.setup.group = group;
  spawn.setup.stdin_fd = null_in.Get();
  spawn.setup.stdout_fd = null_out.Get();
  spawn.setup.stderr_fd = null_out.Get();
  spawn.path = argv.front();
  spawn.argv = argv;
  spawn.env = CurrentEnvironment();
  for (const std::string& line : extra_env) SetEnvLine(spawn.env, line);
  return SpawnProgram(spawn);
}

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Name order outweighs folder order: the first name in /usr/local/bin wins over the second in
// /usr/bin.
std::string FindProgram(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      const std::string path = folder + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) return path;
    }
  }
  return "";
}

TCaptureResult RunCapture(const TCaptureRequest& request) {
  TCaptureResult result;
  int fds[2];
  if (request.argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  UniqueFd null_in = OpenNull(O_RDONLY), null_out = OpenNull(O_WRONLY);
  TSpawnRequest spawn;
  spawn.setup.group = EChildGroup::NewGroup;
  spawn.setup.stdin_fd = null_in.Get();
  spawn.setup.stdout_fd = write_end.Get();
  spawn.setup.stderr_fd = request.merge_stderr ? write_end.Get() : null_out.Get();
  spawn.path = request.argv.front();
  spawn.argv = request.argv;
  spawn.env = request.env ? *request.env : CurrentEnvironment();
  const int64_t deadline = MonotonicMs() + request.timeout_ms;
  const pid_t pid = SpawnProgram(spawn);
  if (pid < 0) return result;
  // The parent's copy of the write end has to go first, or the read would never see end of file
  // and would last until the deadline.
  write_end.Reset();
  result.started = true;
  ReadUntil(read_end.Get(), deadline, request.limit, result.output);
  result.status = WaitChild(pid, deadline, result.timed_out);
  return result;
}

std::string RunShellCapture(const std::string& command, int timeout_ms) {
  TCaptureResult r = RunCapture({{"/bin/sh", "-c", command}, timeout_ms, false});
  // The exit status is not looked at: a command that fails in time still returns what it printed.
  if (!r.started || r.timed_out) return "";
  return r.output;
}

int RunShellStatus(const std::string& command, int timeout_ms) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  const pid_t pid = SpawnQuiet({"/bin/sh", "-c", command}, EChildGroup::NewGroup, {});
  if (pid < 0) return -1;
  bool timed_out = false;
  return WaitChild(pid, deadline, timed_out);
}

bool SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return false;
  const pid_t pid = SpawnQuiet(argv, EChildGroup::NewSession, extra_env);
  if (pid < 0) return false;
  WatchDetached(pid);
  return true;
}
