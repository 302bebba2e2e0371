/*
 * Starts programs with their output going to a log file and hands out how they ended. Two tables
 * keyed by pid tie the calls together: the reap list and the relay pipe ids. SpawnLogged enters a
 * new child in them, ReapChildren stores the wait status of a listed child, and PollChild or
 * ForgetChild takes the entries out again. A child has to be listed before ReapChildren or
 * KillOrphans next runs, or its status is dropped and, under the subreaper role, it is killed as
 * an orphan.
 */
#include "sup_spawn.hpp"

#include "common/env_list.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"
#include "sup_logrelay.hpp"
#include "sup_proctable.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

namespace {

// ---- reap list -------------------------------------------------------------

// Listed children; a value once the sweep has collected the child's status.
std::map<pid_t, std::optional<int>>& ReapList() {
  static std::map<pid_t, std::optional<int>> list;
  return list;
}

// The relay's id of the output pipe of each listed child that has one.
std::map<pid_t, uint64_t>& RelayedPipes() {
  static std::map<pid_t, uint64_t> pipes;
  return pipes;
}

constexpr int kRelayDrainMs = 200;

// The child has ended: what it wrote last is in its log once the relay has
// read its pipe to the end, which is at once unless something the child left
// behind still holds the pipe.
void AwaitRelay(pid_t child) {
  const auto it = RelayedPipes().find(child);
  if (it == RelayedPipes().end()) return;
  const uint64_t id = it->second;
  // Erased before the wait, so one pipe is waited for once at most.
  RelayedPipes().erase(it);
  AwaitDrained(id, kRelayDrainMs);
}

// ---- starting children -----------------------------------------------------

struct TExecPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: keep ours
  // SpawnLogged leaves this true, so the child leads its own group and KillGroup reaches its
  // descendants in that group too.
  bool new_session = true;
  std::vector<int> listen_fds;
};

pid_t ForkExec(const TExecPlan& plan) {
  return SpawnProgram({.setup = {.group = plan.new_session ? EChildGroup::NewSession : EChildGroup::Keep,
                                 .stdin_fd = plan.stdin_fd,
                                 .stdout_fd = plan.stdout_fd,
                                 .stderr_fd = plan.stderr_fd,
                                 .cwd = plan.cwd},
                       .path = plan.path,
                       .argv = plan.argv,
                       .env = plan.env,
                       .listen_fds = plan.listen_fds});
}

std::string EnvValue(const TEnvList& env, const std::string& name) {
  // The "=" belongs to the prefix, so asking for PATH does not match a line such as
  // "PATH_EXTRA=x".
  const std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  }
  return "";
}

}  // namespace

// A child killed by signal 9 gives Signal 9 and ExitCode 137 (128 + 9); one that returned 3 gives
// Signal 0 and ExitCode 3.
TChildEnd EndFromStatus(int status) {
  TChildEnd end;
  end.Done = true;
  if (WIFSIGNALED(status)) {
    end.Signal = WTERMSIG(status);
    end.ExitCode = 128 + end.Signal;
  } else {
    end.ExitCode = WEXITSTATUS(status);
  }
  return end;
}

std::string EndText(const TChildEnd& end) {
  return end.Signal != 0 ? "killed by signal " + std::to_string(end.Signal) : "exit " + std::to_string(end.ExitCode);
}

// ---- lookup and start ------------------------------------------------------

std::string FindInPath(const std::string& name, const std::string& search_path) {
  // An empty name has no "/" and takes the first branch, so name[0] is not reached for it. With
  // the supervisor in /srv, "bin/tool" becomes "/srv/bin/tool"; the child's own working directory
  // plays no part.
  if (name.find('/') == std::string::npos || name[0] == '/') return FindOnPath(name, search_path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : FindOnPath(cwd.string() + "/" + name, "");
}

pid_t SpawnLogged(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& env_overrides, const std::string& cwd, const std::string& log_path,
                  std::string& error) {
  return SpawnLogged(command, args, env_overrides, cwd, TLogTarget{.path = log_path}, error);
}

pid_t SpawnLogged(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& env_overrides, const std::string& cwd, const TLogTarget& target,
                  std::string& error, const std::vector<int>& listen_fds) {
  error.clear();
  const std::string& log_path = target.path;
  TExecPlan plan;
  for (const auto& e : CurrentEnvironment()) SetEnvLine(plan.env, e);
  // Overrides go in after our own environment, and before the lookup below, so an overridden PATH
  // also decides which program is found.
  for (const auto& e : env_overrides) SetEnvLine(plan.env, e);

  plan.path = FindInPath(command, EnvValue(plan.env, "PATH"));
  if (plan.path.empty()) {
    error = "program not found: " + command;
    return -1;
  }
  if (!cwd.empty() && !IsFolder(cwd, ELinks::Follow)) {
    error = "working directory does not exist: " + cwd;
    return -1;
  }
  // argv[0] is the resolved path, not the configured name; the take-over check looks for the
  // resolved program there.
  plan.argv.push_back(plan.path);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  plan.cwd = cwd;
  plan.listen_fds = listen_fds;

  std::error_code ec;
  const auto log_dir = std::filesystem::path(log_path).parent_path();
  if (!log_dir.empty()) std::filesystem::create_directories(log_dir, ec);
  const UniqueFd log = OpenLogFile(log_path);
  const UniqueFd dev_null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  plan.stdin_fd = dev_null.Get();
  plan.stdout_fd = plan.stderr_fd = log.Get();
  // Without a relay (none asked for, or none takes the pipe) the child
  // writes to the file itself.
  UniqueFd pipe_in;
  uint64_t relayed = 0;
  int ends[2];
  // O_CLOEXEC keeps both ends from leaking into other programs; a stray copy of the write end
  // would keep the relay from seeing the pipe end.
  if (log.Valid() && target.max_kb > 0 && pipe2(ends, O_CLOEXEC) == 0) {
    const UniqueFd pipe_out(ends[0]);
    // Held outside this block because the write end must stay open until the fork. Our copy closes
    // on return, leaving the child's side to decide when the pipe ends.
    pipe_in.Reset(ends[1]);
    // Widened before multiplying: 2097152 KB times 1024 is 2^31, which overflows a 32-bit int.
    if (RelayPipe(pipe_out, log_path, static_cast<int64_t>(target.max_kb) * 1024, target.keep, relayed)) {
      plan.stdout_fd = plan.stderr_fd = pipe_in.Get();
    } else {
      relayed = 0;
    }
  }

  const pid_t pid = ForkExec(plan);
  if (pid < 0) {
    error = "fork failed";
    return -1;
  }
  WatchChild(pid);
  if (relayed != 0) RelayedPipes()[pid] = relayed;
  return pid;
}

void EndLogRelays(int timeout_ms) {
  RelayedPipes().clear();
  EndLogRelay(timeout_ms);
}

void WatchChild(pid_t pid) { ReapList()[pid]; }

// ---- waiting and signalling -----------------------------------------------

TChildEnd PollChild(pid_t pid) {
  if (pid <= 0) return TChildEnd{true, 0, 0};
  auto& list = ReapList();
  // Looked up before waitpid, because a status ReapChildren has already collected cannot be waited
  // for a second time.
  if (const auto it = list.find(pid); it != list.end() && it->second) {
    const int status = *it->second;
    list.erase(it);
    AwaitRelay(pid);
    return EndFromStatus(status);
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Still running: the entry stays listed for a later poll.
  if (r == 0) return TChildEnd{};
  list.erase(pid);
  AwaitRelay(pid);
  // Waiting failed, for instance because the pid is not our child; reported as done with code -1,
  // so the caller does not poll forever.
  if (r < 0) return TChildEnd{true, -1, 0};
  return EndFromStatus(status);
}

int ReapChildren() {
  auto& list = ReapList();
  int count = 0;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // 0 means children remain but none has ended; a negative result here means there is none left
    // to wait for.
    if (r <= 0) break;
    ++count;
    if (LogRelayReaped(r, status)) continue;
    if (const auto it = list.find(r); it != list.end()) it->second = status;
  }
  return count;
}

// Neither signals nor waits. Once unlisted, a child that is still running counts as an orphan for
// KillOrphans.
void ForgetChild(pid_t pid) {
  ReapList().erase(pid);
  if (const auto it = RelayedPipes().find(pid); it != RelayedPipes().end()) {
    ForgetPipe(it->second);
    RelayedPipes().erase(it);
  }
}

void KillGroup(pid_t pid, bool force) {
  // kill(-1) would signal every process we may signal, and kill(0) our own group.
  if (pid <= 1) return;
  const int sig = force ? SIGKILL : SIGTERM;
  kill(-pid, sig);
  // Reaches pid even when it leads no group of its own.
  kill(pid, sig);
}

namespace {
bool g_subreaper = false;
}

bool BecomeSubreaper() {
  g_subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  return g_subreaper;
}

int KillOrphans() {
  // Without the subreaper role every child is one we started ourselves.
  if (!g_subreaper) return 0;
  std::vector<pid_t> pids, parents;
  ReadProcessTable(pids, parents);
  const pid_t self = getpid();
  const auto& list = ReapList();
  int count = 0;
  for (size_t i = 0; i < pids.size(); ++i) {
    // Direct children only; what an orphan leaves behind is handed to us when it dies, and is
    // caught by a later call.
    if (parents[i] != self || pids[i] <= 1 || list.count(pids[i]) != 0 || IsLogRelay(pids[i])) continue;
    if (kill(pids[i], SIGKILL) == 0) ++count;
  }
  return count;
}

// Signal 0 only checks. An ended child that is not yet reaped still counts as alive, and a process
// we may not signal does not.
bool IsAlive(pid_t pid) { return pid >= 2 && kill(pid, 0) == 0; }
