#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kDescriptorBoundMax = 65536;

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
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= 1 && lim.rlim_cur <= kDescriptorBoundMax) {
    return static_cast<int>(lim.rlim_cur);
  }
  return kDescriptorBoundMax;
}

// From here on: the child of a fork, async-signal-safe calls only.

void ChildDefaultSignals() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool ChildInstallStdio(const TChildSetup& setup) {
  const int wanted[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
  int lifted[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] >= 0 && (lifted[i] = ::fcntl(wanted[i], F_DUPFD, 3)) < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) return false;
  }
  return true;
}

void ChildCloseFrom3(int bound) {
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < bound; ++fd) ::close(fd);
}

// Returns only on success.
void ChildSetUp(const TChildSetup& setup, const char* cwd, int bound) {
  if (setup.group == EChildGroup::NewSession) ::setsid();
  if (setup.group == EChildGroup::NewGroup) ::setpgid(0, 0);
  if (!ChildInstallStdio(setup)) ::_exit(kExecFailedStatus);
  ChildCloseFrom3(bound);
  ChildDefaultSignals();
  if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(setup.cwd_failed_status);
}

std::vector<char*> PointerArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t SpawnProgram(const TSpawnRequest& request) {
  const std::vector<char*> argv = PointerArray(request.argv);
  const std::vector<char*> envp = PointerArray(request.env);
  const char* cwd = request.setup.cwd.empty() ? nullptr : request.setup.cwd.c_str();
  const int bound = DescriptorBound();
  TSignalsBlocked blocked;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ChildSetUp(request.setup, cwd, bound);
  ::execve(request.path.c_str(), argv.data(), envp.data());
  ::_exit(kExecFailedStatus);
}

pid_t SpawnBody(const TChildSetup& setup, const std::function<int()>& body) {
  const char* cwd = setup.cwd.empty() ? nullptr : setup.cwd.c_str();
  const int bound = DescriptorBound();
  pid_t pid;
  {
    TSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      ChildSetUp(setup, cwd, bound);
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
