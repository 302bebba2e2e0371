// Process runner: starts one outside program as the leader of a new session
// and supervises it to its end. It feeds a standard-input text without
// blocking, hands standard output and standard error to the caller as raw
// chunks and as lines, enforces a time limit, an output limit and a cancel
// test, and terminates the child's whole process group when the run ends.
// Every engine mode that runs a program goes through RunProcess.
//
// RunProcess blocks the calling thread until the child has been reaped; the
// hooks run on that thread, from inside the supervision loop. A hook that
// throws ends the run early: the group is killed and the child reaped before
// the exception leaves RunProcess.
// The caller must leave its child alone: no waitpid(-1, ...) elsewhere and
// SIGCHLD not ignored while a run is in progress. A child reaped behind the
// runner's back is reported as an error (see TProcResult::error), and from
// then on its group is never signalled, since the id may have been reused.
#pragma once

#include "common/env_list.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TProcResult {
  bool started = false;  // the child was forked
  // Why the program was not started ("program not found: x", "could not start
  // x: fork failed"); or, with `started` true, why its end could not be seen.
  std::string error;
  int32_t exit_code = -1;  // exit status 0-255, 128+signal, -1 until reaped
  bool timed_out = false;
  bool cancelled = false;
  bool output_limit = false;
  int64_t bytes = 0;  // standard output and standard error together
  int32_t pid = 0;    // also the id of the child's session and process group
};

// Each output line without its line feed (and without one carriage return
// before it).
using TLineEvent = std::function<void(const std::string& line, bool is_stderr)>;
// Each block of bytes exactly as read.
using TChunkEvent = std::function<void(const std::string& data, bool is_stderr)>;
// Asked once per pass of the supervision loop (at least every 50 ms); true
// asks the run to stop.
using TCancelCheck = std::function<bool()>;

struct TProcRequest {
  // A bare name looked up on PATH (a "PATH=" entry of `env` replaces the
  // engine's own), or a path.
  std::string program{};
  std::vector<std::string> args{};
  std::string cwd{};  // empty keeps the engine's working folder
  int cwd_fd = -1;    // an open folder entered instead of `cwd`; -1: none
  TEnvList env{};     // entries override the engine's environment by name
  std::string stdin_text{};
  int32_t timeout_s = 0;      // 0 or less: no limit
  int32_t max_output_kb = 0;  // 0 or less: no limit
  TLineEvent on_line{};       // hooks may be empty
  TCancelCheck cancel{};
  TChunkEvent on_chunk{};
  bool merge_stderr = false;  // the child's standard error into the standard-output pipe
  int32_t death_signal = 0;   // sent to the child when the engine dies; 0: none
};

// Runs the program with `args` after it.
// Outcome: a working folder that cannot be entered gives exit_code 126, a
// program that cannot be executed 127, both with `started` true. Limits and
// cancel only set their flags; the exit code is what the reaped status says.
TProcResult RunProcess(const TProcRequest& request);
// The same into `result`, which is filled as the run goes (`pid` and
// `started` before the first hook runs), so that hooks may look at it and a
// hook's exception leaves it complete.
void RunProcess(TProcResult& result, const TProcRequest& request);
