#include "tools/vlm_exec.hpp"

#include "common/clock.hpp"
#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/spawn.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "tools/vlm_audit.hpp"
#include "tools/vlm_landlock.hpp"
#include "tools/vlm_pidgroup.hpp"
#include "tools/vlm_privileges.hpp"
#include "tools/vlm_seccomp.hpp"
#include "tools/vlm_sysview.hpp"
#include "tools/vlm_tool_reply.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

namespace {

constexpr size_t kMaxCommandBytes = 8192;
constexpr int kSetupFailedStatus = 125;
constexpr int kReadChunk = 16384;
constexpr int kPassMs = 200;
constexpr int64_t kTruncatedGraceMs = 2000;
constexpr int64_t kLeftoverBudgetMs = 2000;
constexpr rlim_t kFileSizeLimit = 536870912;
constexpr rlim_t kMemoryLimit = rlim_t{4} << 30;
constexpr int64_t kMaxProcesses = 512;
// RLIMIT_NPROC counts every process of the user, not only the command's.
constexpr rlim_t kMaxUserProcesses = 4096;
constexpr char kNoLandlock[] =
    "commands are not available here: this machine cannot confine them (needs Linux with "
    "Landlock). Nothing was run.";
constexpr char kNothingRun[] = ". Nothing was run.";

struct TExecPlan {
  std::string cmd;
  std::vector<std::string> read_write, read_only;
  std::string cwd_spec, cwd_real, scratch;
  dev_t cwd_dev = 0;
  ino_t cwd_ino = 0;
  int32_t timeout_s = 20;
  size_t limit = 256 * 1024;
  TEnvList env;
};

struct TOutcome {
  int exit = -1;
  std::string output;
  bool timed_out = false;
  bool truncated = false;
  bool process_limit = false;
  std::string setup_error;  // not empty: the child's set-up failed
};

Json SandboxReply(const std::string& error) { return Json{{"ok", false}, {"error", error}, {"sandbox", false}}; }

int32_t ClampedInt(const Json& request, const char* key, int32_t def, int32_t lo, int32_t hi) {
  const Json* value = JsonMember(request, key);
  if (!value || !value->is_number_integer()) return def;
  const int64_t number = value->is_number_unsigned()
                             ? static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), INT64_MAX))
                             : value->get<int64_t>();
  return static_cast<int32_t>(std::clamp<int64_t>(number, lo, hi));
}

// The refusal text for the command, or "".
std::string CheckCommand(const std::string& cmd) {
  if (TrimControls(cmd).empty()) return "type a command";
  if (cmd.size() > kMaxCommandBytes) return "the command line is too long";
  if (cmd.find('\0') != std::string::npos) return "bad command line";
  return "";
}

// The scratch folder is made relative to the zone's own descriptor; a link
// or anything else already in its place stays as it is (and is not granted).
void MakeScratch(const TZone& zone) {
  const UniqueFd root = zone.root ? zone.root->Reopen() : UniqueFd();
  if (!root.Valid()) return;
  struct stat info {};
  if (::fstatat(root.Get(), ".tmp", &info, AT_SYMLINK_NOFOLLOW) == 0) return;
  ::mkdirat(root.Get(), ".tmp", 0700);
}

// The first read-write zone: the command's home (the plan has one).
const TZone& HomeZone() {
  const TZones& zones = CurrentZones();
  return *std::find_if(zones.begin(), zones.end(), [](const TZone& zone) { return zone.rw; });
}

TEnvList ChildEnvironment(const TExecPlan& plan, const std::string& home) {
  const char* user = std::getenv("USER");
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          "HOME=" + home,
          "TMPDIR=" + plan.scratch,
          "LANG=C.UTF-8",
          "TERM=dumb",
          "NO_COLOR=1",
          "PWD=" + plan.cwd_real,
          std::string("USER=") + (user ? user : "")};
}

// ---- The child ---------------------------------------------------------------

std::vector<char*> PointerArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int ReportSetupFailure(int status_fd, const char* reason) {
  (void)!::write(status_fd, reason, std::strlen(reason));
  return kSetupFailedStatus;
}

// Lowers, never raises: a tighter limit the engine was started with holds.
void SetLimit(int resource, rlim_t value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) == 0 && limit.rlim_max < value) value = limit.rlim_max;
  limit = {value, value};
  ::setrlimit(resource, &limit);
}

bool EnterFolder(const TExecPlan& plan) {
  struct stat info {};
  return ::chdir(plan.cwd_real.c_str()) == 0 && ::stat(".", &info) == 0 && info.st_dev == plan.cwd_dev &&
         info.st_ino == plan.cwd_ino;
}

// Everything the child uses, made before it starts.
struct TChildStart {
  const TExecPlan* plan;
  int status_fd;
  int ruleset_fd;
  const char* pid_group;    // nullptr: bounded by RLIMIT_NPROC instead
  const TSystemView* view;  // nullptr: the command does not run as root
  char* const* argv;
  char* const* envp;
};

// Runs in the engine's own memory until the exec: system calls only.
int ChildBody(void* start_arg) {
  const TChildStart& start = *static_cast<const TChildStart*>(start_arg);
  SetLimit(RLIMIT_CPU, static_cast<rlim_t>(start.plan->timeout_s) + 5);
  SetLimit(RLIMIT_FSIZE, kFileSizeLimit);
  SetLimit(RLIMIT_CORE, 0);
  SetLimit(RLIMIT_DATA, kMemoryLimit);
  // RLIMIT_DATA leaves shared mappings out (shared anonymous memory, memfd
  // and tmpfs files): the address space bounds every kind.
  SetLimit(RLIMIT_AS, kMemoryLimit);
  if (start.pid_group == nullptr || !JoinPidGroup(start.pid_group)) SetLimit(RLIMIT_NPROC, kMaxUserProcesses);
  if (start.view != nullptr) {
    if (const char* failed = start.view->Enter()) return ReportSetupFailure(start.status_fd, failed);
  }
  if (const char* failed = DropAllCapabilities()) return ReportSetupFailure(start.status_fd, failed);
  if (const char* failed = EnforceLandlock(start.ruleset_fd)) return ReportSetupFailure(start.status_fd, failed);
  if (const char* failed = InstallExecFilter()) return ReportSetupFailure(start.status_fd, failed);
  if (!EnterFolder(*start.plan)) return ReportSetupFailure(start.status_fd, "cannot enter the folder");
  ::execve("/bin/sh", start.argv, start.envp);
  return kExecFailedStatus;
}

// ---- What the command leaves -----------------------------------------------

// Every process of the command stays in the shell's group (the filter
// refuses setsid and setpgid), and a kill of a group reaches each member,
// those being forked included. What dies hands its children to this process
// (a subreaper), which reaps them, so the group is gone once none is left,
// zombies included. Only the group's members are reaped: children the
// caller had before the run are left alone.
void EndGroup(pid_t group, int64_t deadline) {
  while (::kill(-group, SIGKILL) == 0 || errno != ESRCH) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (MonotonicMs() > deadline) return;
    ::usleep(500);
  }
}

class TSubreaper {
 public:
  TSubreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~TSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was_); }
  TSubreaper(const TSubreaper&) = delete;
  TSubreaper& operator=(const TSubreaper&) = delete;

 private:
  int was_ = 0;
};

// ---- The engine's side of a run ----------------------------------------------

int ExitFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class TShell {
 public:
  explicit TShell(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~TShell() {
    if (!reaped_) {
      Kill();
      Reap(-1);
    }
  }
  TShell(const TShell&) = delete;
  TShell& operator=(const TShell&) = delete;

  int PidFd() const { return pidfd_.Get(); }
  // The group; the shell itself too while it is not reaped (its pid is not
  // ours to signal after that).
  void Kill() const {
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // The shell has ended (it is left for Reap).
  bool Ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Waits until the deadline (-1: without one); false when the shell still runs.
  bool Reap(int64_t deadline) {
    while (!reaped_) {
      const int flags = deadline < 0 ? 0 : WNOHANG;
      const pid_t got = ::waitpid(pid_, &status_, flags);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        reaped_ = true;
        break;
      }
      if (deadline >= 0 && MonotonicMs() > deadline) return false;
      if (got == 0) WaitEnd(deadline);
    }
    return true;
  }
  int Exit() const { return ExitFromStatus(status_); }

 private:
  void WaitEnd(int64_t deadline) const {
    const int ms = static_cast<int>(std::clamp<int64_t>(deadline - MonotonicMs(), 0, kPassMs));
    if (pidfd_.Valid()) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
    }
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

void Append(TOutcome& out, const char* bytes, size_t count, size_t limit) {
  const size_t room = limit - std::min(limit, out.output.size());
  if (count > room) out.truncated = true;
  out.output.append(bytes, std::min(count, room));
}

// Reads the output until its end, the time limit, the truncation grace, or
// (once the shell has ended) until nothing more is waiting.
void Collect(TOutcome& out, int read_fd, const TShell& shell, const TExecPlan& plan, int64_t start) {
  const int64_t limit_ms = int64_t{plan.timeout_s} * 1000;
  bool shell_ended = false;
  char buffer[kReadChunk];
  for (;;) {
    const int64_t elapsed = MonotonicMs() - start;
    if (elapsed > limit_ms) {
      out.timed_out = true;
      return;
    }
    if (out.truncated && out.output.size() >= plan.limit && elapsed > kTruncatedGraceMs) return;
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {shell.PidFd(), POLLIN, 0}};
    const int slice = shell.PidFd() >= 0 ? kPassMs : 20;
    const int wait = shell_ended ? 0 : static_cast<int>(std::min<int64_t>(slice, limit_ms - elapsed + 1));
    const int ready = ::poll(fds, shell.PidFd() >= 0 && !shell_ended ? 2 : 1, wait);
    if (ready < 0 && errno != EINTR) return;
    if (ready == 0 && shell_ended) return;
    if (ready > 0 && fds[0].revents != 0) {
      const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      Append(out, buffer, static_cast<size_t>(n), plan.limit);
    }
    if (!shell_ended) shell_ended = shell.PidFd() >= 0 ? fds[1].revents != 0 : shell.Ended();
  }
}

struct TPipe {
  UniqueFd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

// False when the pipes or the fork could not be made. A rule set that cannot
// be made is a set-up failure: nothing is started.
bool RunShell(const TExecPlan& plan, TOutcome& out) {
  const UniqueFd ruleset = BuildLandlockRuleset(out.setup_error, plan.read_write, plan.read_only, plan.scratch);
  if (!ruleset.Valid()) return true;
  TPipe output, status;
  if (!output.Open() || !status.Open()) return false;
  const UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::vector<std::string> args = {"/bin/sh", "-c", plan.cmd};
  const std::vector<char*> argv = PointerArray(args);
  const std::vector<char*> envp = PointerArray(plan.env);
  const TPidGroup group(kMaxProcesses);
  std::optional<TSystemView> view;
  if (CommandsRunAsRoot()) {
    std::vector<std::string> zones = plan.read_write;
    zones.insert(zones.end(), plan.read_only.begin(), plan.read_only.end());
    if (!view.emplace(zones).Valid()) return out.setup_error = view->Error(), true;
  }
  TSubreaper subreaper;
  TChildSetup setup;
  setup.group = EChildGroup::NewGroup;
  setup.stdin_fd = null_in.Get();
  setup.stdout_fd = setup.stderr_fd = output.write.Get();
  setup.keep_fd = status.write.Get();
  setup.keep_fd_2 = ruleset.Get();
  TChildStart start{&plan,
                    status.write.Get(),
                    ruleset.Get(),
                    group.Valid() ? group.ProcsPath() : nullptr,
                    view ? &*view : nullptr,
                    argv.data(),
                    envp.data()};
  const pid_t pid = SpawnBodyShared(setup, ChildBody, &start);
  output.write.Reset();
  status.write.Reset();
  if (pid < 0) return false;
  ::setpgid(pid, pid);
  const int64_t start_ms = MonotonicMs();
  {
    TShell shell(pid);
    Collect(out, output.read.Get(), shell, plan, start_ms);
    if (out.timed_out || out.truncated) shell.Kill();
    output.read.Reset();
    if (!shell.Reap(start_ms + int64_t{plan.timeout_s} * 1000)) {
      out.timed_out = true;
      shell.Kill();
      shell.Reap(-1);
    }
    shell.Kill();
    out.exit = shell.Exit();
  }
  group.KillAll();
  EndGroup(pid, MonotonicMs() + kLeftoverBudgetMs);
  out.process_limit = group.LimitReached();
  out.setup_error = ReadAllFd(status.read.Get(), 4096).data;
  return true;
}

// The plan's zones, folders and limits, or the refusal in `error`.
bool Plan(Json& request, TExecPlan& plan, std::string& error) {
  plan.cmd = JsonStr(request, "cmd");
  if (!(error = CheckCommand(plan.cmd)).empty()) return false;
  LoadRequestZones(request);
  plan.read_write = ZonePaths(true);
  plan.read_only = ZonePaths(false);
  if (plan.read_write.empty()) return error = "there is no Public folder to run in", false;
  plan.cwd_spec = JsonStr(request, "cwd");
  if (plan.cwd_spec.empty()) plan.cwd_spec = "public:";
  bool is_rw = false;
  try {
    ResolveZoneCwd(plan.cwd_spec, plan.cwd_real, is_rw);
  } catch (const EFs& e) {
    return error = "folder: " + e.Message(), false;
  }
  struct stat info {};
  if (plan.cwd_real.empty() || ::stat(plan.cwd_real.c_str(), &info) != 0) {
    return error = "that folder cannot be used", false;
  }
  plan.cwd_dev = info.st_dev;
  plan.cwd_ino = info.st_ino;
  const std::string& home = plan.read_write.front();
  plan.scratch = home + "/.tmp";
  MakeScratch(HomeZone());
  plan.timeout_s = ClampedInt(request, "timeout_s", 20, 1, 120);
  plan.limit = static_cast<size_t>(ClampedInt(request, "max_output_kb", 256, 1, 4096)) * 1024;
  plan.env = ChildEnvironment(plan, home);
  return true;
}

Json Reply(Json& request, const TExecPlan& plan, const TOutcome& out) {
  if (!out.setup_error.empty()) return SandboxReply(TrimControls(out.setup_error) + kNothingRun);
  request["cmd_logged"] = LoggedCommand(plan.cmd);
  Json reply{{"ok", true},
             {"exit", out.exit},
             {"output", out.output},
             {"timed_out", out.timed_out},
             {"truncated", out.truncated},
             {"cwd", plan.cwd_spec}};
  if (out.process_limit) reply["limit_reached"] = "processes";
  return reply;
}

// A request refused before anything ran is audited with what it asked to run
// (the request itself gains no "cmd_logged": nothing ran).
void AuditRefusal(const TAuditLog& audit, const Json& request, const Json& reply) {
  Json logged = request;
  if (logged.is_object()) {
    const std::string cmd = JsonStr(request, "cmd");
    logged.erase("cmd_logged");
    if (!TrimControls(cmd).empty()) logged["cmd_logged"] = LoggedCommand(cmd);
  }
  audit.Write(logged, "exec", reply);
}

}  // namespace

Json RunExecRequest(Json& request) {
  // Resolved before the command can change what its path leads to.
  const TAuditLog audit(request);
  TExecPlan plan;
  std::string error;
  bool planned = false;
  try {
    planned = Plan(request, plan, error);
  } catch (const std::exception& e) {
    AuditRefusal(audit, request, ErrorReply(e.what()));
    throw;
  }
  if (!planned) {
    const Json reply = ErrorReply(error);
    AuditRefusal(audit, request, reply);
    return reply;
  }
  Json reply;
  if (LandlockAbi() < 1) {
    reply = SandboxReply(kNoLandlock);
  } else {
    TOutcome out;
    reply = RunShell(plan, out) ? Reply(request, plan, out) : ErrorReply("could not start");
  }
  audit.Write(request, "exec", reply);
  return reply;
}

int ExecMode(const TModeContext& context) {
  Json request;
  if (!ReadRequestFile(context.params, request)) {
    std::cerr << "exec needs --request-file FILE\n";
    return 2;
  }
  std::cout << WriteJson(RunExecRequest(request)) << '\n';
  return 0;
}
