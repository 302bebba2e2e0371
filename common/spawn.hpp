// The one child set-up behind every fork of the programs. A child gets a new
// session or process group when asked, its standard descriptors installed
// (lifted above 2 first, so installing one cannot overwrite another still to
// be installed), every other descriptor closed, default signal dispositions
// and an empty signal mask, then the working folder; only then does it exec
// or run its body. All signals stay blocked in the parent across the fork, so
// no handler of the parent ever runs in the child.
//
// Callers: the engine's process runner, the supervisor's process layer and
// probes, and every later runner. Between fork and exec the child makes
// async-signal-safe calls only; argument and environment arrays are built
// before the fork. SpawnBody's body runs in a forked copy of the caller and
// is for single-threaded callers only; SpawnBodyShared's body runs in the
// caller's own memory (nothing is copied, which matters where a fork is dear)
// and makes system calls only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

enum class EChildGroup {
  Keep,        // stays in the parent's session and group
  NewSession,  // setsid: leader of a new session and process group
  NewGroup,    // setpgid(0, 0): leader of a new group in the parent's session
};

struct TChildSetup {
  EChildGroup group = EChildGroup::NewSession;
  // Descriptors to install as 0, 1 and 2; -1 leaves the one inherited.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Entered last; empty keeps the parent's folder. Failing ends the child
  // with `cwd_failed_status`.
  std::string cwd{};
  int cwd_failed_status = 127;
  // An open folder entered instead of `cwd` (before the other descriptors
  // are closed), so the child works in the folder that was checked; -1: none.
  int cwd_fd = -1;
  // Descriptors above 2 that stay open under their own numbers (a status
  // pipe, a rule set for SpawnBody's body); -1: none.
  int keep_fd = -1;
  int keep_fd_2 = -1;
  // Sent to the child when the thread that forked it ends, so a child is
  // not left behind by a parent that was killed; 0: none.
  int death_signal = 0;
};

struct TSpawnRequest {
  TChildSetup setup{};
  std::string path{};               // run as it is: no lookup
  std::vector<std::string> argv{};  // argv[0] included
  std::vector<std::string> env{};   // NAME=VALUE lines, the child's whole environment
  // Listening sockets handed over as descriptors 3, 4, ... in this order,
  // announced to the program with LISTEN_FDS and LISTEN_PID (the child's
  // own pid) in its environment. Not together with keep_fd.
  std::vector<int> listen_fds{};
};

// Exit status of a child whose exec failed.
constexpr int kExecFailedStatus = 127;

// Forks and execs. Returns the child's pid, or -1 with errno set when the
// fork failed.
pid_t SpawnProgram(const TSpawnRequest& request);

// Forks a child that runs `body` after the set-up and ends with its result
// (1 when it throws); it never returns into the caller's code.
pid_t SpawnBody(const TChildSetup& setup, const std::function<int()>& body);

// Like SpawnBody, but the child shares the caller's memory until it execs or
// ends, and the caller is held that long. `body` (with `arg`) may only make
// system calls on data that is ready before the call: no allocation, no
// locks, no exceptions. It runs on a stack of its own in the caller's frame.
pid_t SpawnBodyShared(const TChildSetup& setup, int (*body)(void*), void* arg);
