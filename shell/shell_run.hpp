// How the shell runs outside programs: quoting for /bin/sh, the program
// lookup, bounded captures of a program's output and detached starts.
//
// Every child gets standard input on /dev/null and a group of its own, and
// is started with only async-signal-safe calls between fork and exec (WebKit
// runs threads in this process). A capture waits at most its time limit and
// then kills the child's whole group, so the window never hangs on one.
// Detached children are reaped by a timer on the GTK main loop; callers run
// on that loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// "'" + text with every "'" written as '\'' + "'".
std::string ShellQuote(const std::string& text);

// The first of /usr/bin/NAME, /bin/NAME, /usr/local/bin/NAME that exists,
// names in list order; empty when none does.
std::string FindProgram(const std::vector<std::string>& names);

struct TCaptureResult {
  bool started = false;
  bool timed_out = false;
  int status = -1;     // exit status; -1 when killed or not started
  std::string output;  // standard output (with standard error when merged), at most the limit
};

struct TCaptureRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  int timeout_ms = 3000;
  bool merge_stderr = false;
  size_t limit = 1024 * 1024;
  // The child's whole environment (NAME=VALUE lines); none: this process's.
  std::optional<std::vector<std::string>> env{};
};

TCaptureResult RunCapture(const TCaptureRequest& request);

// "/bin/sh -c COMMAND", standard output only; empty when the shell cannot
// be started or the command runs past the limit.
std::string RunShellCapture(const std::string& command, int timeout_ms = 3000);

// "/bin/sh -c COMMAND" with its output on /dev/null, waited for until the
// limit; the exit status, -1 when it could not start or was killed.
int RunShellStatus(const std::string& command, int timeout_ms = 3000);

// Starts a program in a new session with standard input, output and error
// on /dev/null and does not wait for it; `extra_env` lines are added to the
// environment. False when the fork failed.
bool SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
