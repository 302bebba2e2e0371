// The supervisor's only contact with child processes: program lookup, starting
// a program in a session of its own with its output in a log file, polling
// and signalling children, reading /proc, and the network health probes.
//
// Every call is short and never waits for a child. A probe is a forked copy of
// the supervisor that ends with 0 (healthy) or 1 (not healthy); the caller
// polls it with PollChild like any other child and kills it when it overstays.
//
// Reaping: every child started here is on a reap list. The loop calls
// ReapChildren once per pass, which collects every ended child of the process
// (waitpid(-1)); ends of listed children are kept until PollChild hands them
// out, all others are dropped. A caller that gives up on a listed child (a
// killed probe it will not poll again) calls ForgetChild, so nothing is kept
// for it and no zombie stays behind. Single-threaded use only; SIGCHLD must not
// be ignored (that would make the kernel discard the ends).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

struct TChildEnd {
  bool Done = false;     // ended, or cannot be waited for
  int32_t ExitCode = 0;  // exit status, 128 + signal, or -1 when waiting failed
  int32_t Signal = 0;    // signal that ended the child, else 0
};

// Path of the program: a name without "/" is searched in the colon-separated
// folders (empty pieces skipped; must be an executable non-folder); a name with
// "/" is made absolute against the current folder and only has to exist as a
// non-folder. Empty when not found.
std::string FindInPath(const std::string& name, const std::string& searchPath);

// Starts the command (looked up on the PATH of the child's environment: ours
// with the override lines applied) with the arguments, in a new session, with
// standard input from /dev/null and standard output and error appended to the
// log file (folders created; 0640 for a new file; the supervisor's own output
// when it cannot be opened). The child gets default signal dispositions, an
// empty signal mask and no descriptors above 2; a failed exec ends it with 127.
// Returns the pid, or -1 with `error` set ("program not found: ...",
// "working directory does not exist: ...", "fork failed").
pid_t SpawnLogged(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& envOverrides, const std::string& cwd,
                  const std::string& logPath, std::string& error);

// Non-blocking wait. A pid of 0 or less is Done with code 0.
TChildEnd PollChild(pid_t pid);

// Collects every ended child (see the reaping note above); returns how many.
int ReapChildren();

// The caller will not poll this child again: its end is dropped when reaped.
void ForgetChild(pid_t pid);

// SIGKILL (force) or SIGTERM to the process group of pid, then to pid itself.
// Only for pids above 1; failures are ignored.
void KillGroup(pid_t pid, bool force);

// The process exists and may be signalled by us; false for pids below 2.
bool IsAlive(pid_t pid);

// Every process with its parent, from /proc (or `ps` where /proc is missing).
void ReadProcessTable(std::vector<pid_t>& pids, std::vector<pid_t>& parents);
// The `ps` form alone; false when ps could not be run.
bool ReadProcessTableFromPs(std::vector<pid_t>& pids, std::vector<pid_t>& parents);

// Scope "leader" (the process), "group" (its process group) or "children"
// (every descendant, not the process itself). Returns the number of
// processes signalled, or -1 for a pid of 1 or less or another scope.
int SignalScope(pid_t pid, int signal, const std::string& scope);

// What /proc tells about one process, for recognising it again later.
struct TProcInfo {
  pid_t Pid = 0;
  pid_t ParentPid = 0;
  pid_t Group = 0;
  pid_t Session = 0;
  uint64_t StartTime = 0;  // clock ticks after boot
  uid_t Uid = 0;           // real user id
  std::vector<std::string> Argv;
};
// False when the process does not exist or /proc cannot be read for it.
bool ReadProcInfo(pid_t pid, TProcInfo& info);
// First element of the process's command line; empty when unreadable.
std::string ProcArgv0(pid_t pid);
// Identity of the running kernel boot (/proc/sys/kernel/random/boot_id).
std::string BootId();

// Connects a socket within the time limit (the socket is left non-blocking).
bool ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, int timeoutMs);
// Connects to host (IPv4 or IPv6 literal, "localhost", or a name that is
// looked up) and port within the time limit.
bool TcpConnect(const std::string& host, int port, int timeoutMs, UniqueFd& out);

// Probe children. With `ownListenerOnly` the endpoint passes only when the
// socket that answers belongs to our own user (the peer's credentials for Unix
// sockets, the owner in /proc/net/tcp[6] for TCP). Each returns the probe's
// pid, or -1 when it could not be forked.
pid_t SpawnTcpProbe(const std::string& host, int port, int timeoutMs, bool ownListenerOnly = false);
pid_t SpawnUnixProbe(const std::string& socketPath, int timeoutMs, bool ownListenerOnly = false);
// Healthy for a status 200..399 to "GET path HTTP/1.0" on an http:// URL; the
// time limit applies to the connect and again to the reply.
pid_t SpawnHttpProbe(const std::string& url, int timeoutMs, bool ownListenerOnly = false);
