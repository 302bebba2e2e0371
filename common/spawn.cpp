/*
 * Starts children in three ways that share one set-up. The parent prepares what needs allocation
 * or lookup (pointer arrays, descriptor bound, its own pid), blocks signals and forks; the child
 * runs ChildSetUp and then execs or runs a body. The steps of ChildSetUp depend on their order,
 * and a failing one ends the child with an exit status, so the parent learns of it by waiting, not
 * from the returned pid.
 */
#include "common/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kDescriptorBoundMax = 65536;
constexpr size_t kSharedStackBytes = 64 * 1024;

// Signals stay blocked from before the fork until the child has reset its
// dispositions.
class TSignalsBlocked {
 public:
  TSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~TSignalsBlocked() {
    // Keeps the errno of a failed fork intact for the caller.
    const int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    errno = saved_errno;
  }
  TSignalsBlocked(const TSignalsBlocked&) = delete;
  TSignalsBlocked& operator=(const TSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Where close_range is missing the child closes one by one up to this.
int DescriptorBound() {
  // Called before the fork. An unlimited or very high limit falls back to the fixed bound, which
  // keeps the closing loop short.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= 1 && lim.rlim_cur <= kDescriptorBoundMax) {
    return static_cast<int>(lim.rlim_cur);
  }
  return kDescriptorBoundMax;
}

// From here on: the child of a fork, async-signal-safe calls only.

void ChildDefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The kernel refuses to change these two. Failures for other numbers are ignored.
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Unblocking comes after the reset, so a signal that arrived meanwhile meets the default action
  // and not a handler of the parent.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool ChildInstallStdio(const TChildSetup& setup) {
  const int wanted[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
  int lifted[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    // With stdin_fd = 1 and stdout_fd = 0, a direct dup2 onto 0 would destroy the source of 1. The
    // lifted copies are closed later by ChildCloseFrom.
    if (wanted[i] >= 0 && (lifted[i] = ::fcntl(wanted[i], F_DUPFD, 3)) < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) return false;
  }
  return true;
}

void ChildCloseRange(unsigned first, unsigned last, int bound) {
  // Happens when a kept descriptor is the first of the range, which leaves nothing to close in
  // front of it.
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (int fd = static_cast<int>(first); fd < bound && static_cast<unsigned>(fd) <= last; ++fd) {
    ::close(fd);
  }
}

// Closes the gaps around the kept descriptors, lower one first. From 3 with 7 and 5 kept, it
// closes 3 to 4, then 6, then 8 upward. A value of -1, or the same number given twice, is skipped
// by the comparison with `from`.
void ChildCloseFrom(unsigned from, int bound, int keep_a, int keep_b) {
  const int kept[2] = {keep_a < keep_b ? keep_a : keep_b, keep_a < keep_b ? keep_b : keep_a};
  for (const int keep : kept) {
    if (keep < static_cast<int>(from)) continue;
    ChildCloseRange(from, static_cast<unsigned>(keep) - 1, bound);
    from = static_cast<unsigned>(keep) + 1;
  }
  ChildCloseRange(from, ~0U, bound);
}

// The handed-over sockets to 3, 4, ...: each is lifted above that range
// first, so that placing one cannot overwrite another still to be placed.
bool ChildPlaceListeners(int* fds, int count) {
  for (int i = 0; i < count; ++i) {
    if ((fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3 + count)) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    // dup2 clears the close-on-exec flag on the new number, so the placed sockets survive the
    // exec.
    if (::dup2(fds[i], 3 + i) < 0) return false;
  }
  return true;
}

// Writes the pid into the digits reserved after "LISTEN_PID=".
void ChildFillPid(char* digits, size_t width) {
  unsigned long pid = static_cast<unsigned long>(::getpid());
  char text[24];
  size_t n = 0;
  do {
    text[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < sizeof text);
  // Digits come out lowest first and are turned round: 4071 is collected as 1704. The terminator
  // then cuts off the unused zeros of the reserved field.
  if (n > width) return;
  for (size_t i = 0; i < n; ++i) digits[i] = text[n - 1 - i];
  digits[n] = '\0';
}

// `fds` is overwritten by the child and `pid_digits` points into its environment string; a count
// of 0 means no handover.
struct TListenPass {
  int* fds = nullptr;
  int count = 0;
  char* pid_digits = nullptr;
  size_t pid_width = 0;
};

// Returns only on success.
void ChildSetUp(const TChildSetup& setup, const char* cwd, int bound, pid_t parent, const TListenPass& pass = {}) {
  // The parent may have died before prctl took effect, and then no signal would come. A changed
  // parent pid reveals that.
  if (setup.death_signal > 0 && (::prctl(PR_SET_PDEATHSIG, setup.death_signal) != 0 || ::getppid() != parent)) {
    ::_exit(kExecFailedStatus);
  }
  if (setup.group == EChildGroup::NewSession) ::setsid();
  if (setup.group == EChildGroup::NewGroup) ::setpgid(0, 0);
  if (!ChildInstallStdio(setup)) ::_exit(kExecFailedStatus);
  if (setup.cwd_fd >= 0 && ::fchdir(setup.cwd_fd) != 0) ::_exit(setup.cwd_failed_status);
  if (pass.count > 0) {
    // Runs after the standard descriptors and fchdir, since placing sockets may overwrite the
    // numbers those steps read from.
    if (!ChildPlaceListeners(pass.fds, pass.count)) ::_exit(kExecFailedStatus);
    ChildFillPid(pass.pid_digits, pass.pid_width);
  }
  ChildCloseFrom(3 + static_cast<unsigned>(pass.count), bound, setup.keep_fd, setup.keep_fd_2);
  ChildDefaultSignals();
  if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(setup.cwd_failed_status);
}

// The result points into `items`, which must stay alive and unchanged until the exec. The closing
// null is what execve needs.
std::vector<char*> PointerArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// clone hands its child a single pointer, so all arguments travel in this struct.
struct TSharedStart {
  const TChildSetup* setup;
  const char* cwd;
  int bound;
  int (*body)(void*);
  void* arg;
  pid_t parent;
};

int SharedChildMain(void* start_arg) {
  const TSharedStart* start = static_cast<const TSharedStart*>(start_arg);
  ChildSetUp(*start->setup, start->cwd, start->bound, start->parent);
  ::_exit(start->body(start->arg));
}

}  // namespace

pid_t SpawnProgram(const TSpawnRequest& request) {
  const std::vector<char*> argv = PointerArray(request.argv);
  // LISTEN_PID's digits are written by the child, which alone knows its pid.
  std::vector<std::string> env;
  TListenPass pass;
  // A copy, because the child replaces the numbers in place.
  std::vector<int> listen_fds = request.listen_fds;
  if (!listen_fds.empty()) {
    for (const std::string& line : request.env) {
      // Inherited lines of this kind are dropped, so the program finds only the values added
      // below.
      if (line.rfind("LISTEN_PID=", 0) != 0 && line.rfind("LISTEN_FDS=", 0) != 0 &&
          line.rfind("LISTEN_FDNAMES=", 0) != 0) {
        env.push_back(line);
      }
    }
    env.push_back("LISTEN_FDS=" + std::to_string(listen_fds.size()));
    env.push_back("LISTEN_PID=" + std::string(20, '0'));
    // The pointer is taken after the last push_back, as growth of the vector could move the
    // string. 11 is the length of "LISTEN_PID=", and 20 digits hold any 64-bit number.
    pass = {listen_fds.data(), static_cast<int>(listen_fds.size()), env.back().data() + 11, 20};
  }
  const std::vector<char*> envp = PointerArray(listen_fds.empty() ? request.env : env);
  const char* cwd = request.setup.cwd.empty() ? nullptr : request.setup.cwd.c_str();
  const int bound = DescriptorBound();
  const pid_t parent = ::getpid();
  TSignalsBlocked blocked;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ChildSetUp(request.setup, cwd, bound, parent, pass);
  ::execve(request.path.c_str(), argv.data(), envp.data());
  ::_exit(kExecFailedStatus);
}

pid_t SpawnBody(const TChildSetup& setup, const std::function<int()>& body) {
  const char* cwd = setup.cwd.empty() ? nullptr : setup.cwd.c_str();
  const int bound = DescriptorBound();
  const pid_t parent = ::getpid();
  pid_t pid;
  {
    TSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      ChildSetUp(setup, cwd, bound, parent);
      // Stays 1 when the body throws. The exception must not leave this block, or the child would
      // go on in the caller's code.
      int status = 1;
      try {
        status = body();
      } catch (...) {
      }
      ::_exit(status);
    }
  }
  return pid;
}

pid_t SpawnBodyShared(const TChildSetup& setup, int (*body)(void*), void* arg) {
  TSharedStart start{&setup, setup.cwd.empty() ? nullptr : setup.cwd.c_str(), DescriptorBound(), body, arg, ::getpid()};
  // The child's frames lie in this one, which stays put while it runs.
  alignas(64) char stack[kSharedStackBytes];
  TSignalsBlocked blocked;
  // The stack grows downward, so its upper end is passed. CLONE_VFORK holds the calling thread
  // until the child execs or ends, which keeps `start` and `stack` valid. Descriptors, working
  // folder and signal dispositions are not shared, so the child's set-up leaves the caller's
  // alone.
  const pid_t pid = ::clone(SharedChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames never returned; their red zones must not outlive it
  // in the caller's stack.
  __asan_unpoison_memory_region(stack, sizeof stack);
#endif
  return pid;
}
