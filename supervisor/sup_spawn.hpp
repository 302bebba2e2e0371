// The supervisor's children: program lookup, starting a program in a session
// of its own with its output in a log file, polling, reaping and signalling.
//
// Every call is short and never waits for a child. Reaping: every child
// started here (and every probe, sup_probe) is on a reap list. The loop calls
// ReapChildren once per pass, which collects every ended child of the process
// (waitpid(-1)); ends of listed children are kept until PollChild hands them
// out, all others are dropped. A caller that gives up on a listed child (a
// killed probe it will not poll again) calls ForgetChild, so nothing is kept
// for it and no zombie stays behind. Single-threaded use only; SIGCHLD must not
// be ignored (that would make the kernel discard the ends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct TChildEnd {
  bool Done = false;     // ended, or cannot be waited for
  int32_t ExitCode = 0;  // exit status, 128 + signal, or -1 when waiting failed
  int32_t Signal = 0;    // signal that ended the child, else 0
};

// The end of a child from its wait status, and its text for the log and the
// status: "killed by signal N" or "exit N".
TChildEnd EndFromStatus(int status);
std::string EndText(const TChildEnd& end);

// Path of the program: a name without "/" is searched in the colon-separated
// folders (empty pieces skipped; must be an executable non-folder); a name with
// "/" is made absolute against the current folder and only has to exist as a
// non-folder. Empty when not found.
std::string FindInPath(const std::string& name, const std::string& search_path);

// Starts the command (looked up on the PATH of the child's environment: ours
// with the override lines applied) with the arguments, in a new session, with
// standard input from /dev/null and standard output and error appended to the
// log file (folders created; 0640 for a new file; the supervisor's own output
// when it cannot be opened). The child gets default signal dispositions, an
// empty signal mask and no descriptors above 2; a failed exec ends it with 127.
// Returns the pid, or -1 with `error` set ("program not found: ...",
// "working directory does not exist: ...", "fork failed").
pid_t SpawnLogged(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& env_overrides, const std::string& cwd, const std::string& log_path,
                  std::string& error);

// A log file and the size it is kept within while the child runs.
struct TLogTarget {
  std::string path;
  int max_kb = 0;  // 0 or less: the child appends to the file itself, unbounded
  int keep = 3;    // old files kept by the rotation
};
// The same; with a size, the child's output goes through the log relay
// (sup_logrelay.hpp), which rotates the file while the child runs. When the
// child is seen to end, PollChild waits a moment for the relay to drain its
// pipe, so the log holds the child's last words by then. `listen_fds` are
// handed to the child as descriptors 3 and on (LISTEN_FDS, LISTEN_PID).
pid_t SpawnLogged(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& env_overrides, const std::string& cwd, const TLogTarget& log,
                  std::string& error, const std::vector<int>& listen_fds = {});

// At shutdown, once the children it serves are gone: waits up to
// `timeout_ms` for the log relay to drain and end, then kills it.
void EndLogRelays(int timeout_ms);

// Puts a child started elsewhere in this process on the reap list.
void WatchChild(pid_t pid);

// Non-blocking wait. A pid of 0 or less is Done with code 0.
TChildEnd PollChild(pid_t pid);

// Collects every ended child (see the reaping note above); returns how many.
int ReapChildren();

// The caller will not poll this child again: its end is dropped when reaped.
void ForgetChild(pid_t pid);

// SIGKILL (force) or SIGTERM to the process group of pid, then to pid itself.
// Only for pids above 1; failures are ignored.
void KillGroup(pid_t pid, bool force);

// Makes this process the subreaper of its descendants (prctl), so that what a
// service leaves behind when its main process ends becomes our child rather
// than init's; false when the kernel refuses.
bool BecomeSubreaper();

// After BecomeSubreaper (else it does nothing): SIGKILL to every child of
// ours that is on no reap list and not the log relay, i.e. orphans of ended services handed to us
// as their subreaper. Their ends are reaped by ReapChildren. Returns how many
// were signalled.
int KillOrphans();

// The process exists and may be signalled by us; false for pids below 2.
bool IsAlive(pid_t pid);
