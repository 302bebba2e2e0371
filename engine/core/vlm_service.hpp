// The serve mode: the engine as a local service on a Unix stream socket.
// The serving process makes its state folder and reads its token, listens,
// and hands each connection to a forked worker (HandleConnection,
// vlm_service_ops) once the client has sent its first bytes; it never waits
// for workers (SIGCHLD is ignored). Idle connections cost the serving
// process a descriptor each and no worker, and only a bounded number of
// workers may be reading a request line that has not yet shown the token, so
// a flood of connections cannot exhaust processes or memory. Live runs are
// registered as run files in the state folder, written and removed by the
// workers; a run file names its worker well enough (pid, process start time,
// program) for a restarted service to cancel it.
// Single-threaded; signal handlers only set a flag or cancel a runner.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The whole mode; 0 after an orderly shutdown, 1 when the token file is
// refused or the socket could not be set up.
int32_t Serve(const TServiceOptions& options);

// The "serve" entry of the dispatch: fills the options (2 without --socket).
int ServeMode(const TModeContext& context);

// Which file the service bound, so that it removes only that one.
struct TSocketFileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The listening descriptor, or -1 with `error` set. A socket left by a
// service that died is replaced; one that answers, or anything at the path
// that is not a socket, is left alone. `bound` gets the socket file's id.
int CreateListenSocket(const TServiceOptions& options, std::string& error, TSocketFileId* bound = nullptr);

// 64 lower-case hex digits from 32 random bytes; throws when the random
// source cannot be read.
std::string NewToken();

// The token file's text with blanks and control bytes trimmed from both ends.
// Opened without following a link and without blocking; false with `error`
// set for anything but a regular file, a file that others than the owner may
// write or that users outside its group may read, and an empty token.
bool ReadServiceToken(const std::string& path, std::string& token, std::string& error);

// Folder of the run files: the state folder + "/runs".
std::string RunsDir(const TServiceOptions& options);

// Six lines (worker pid, adapter, Unix start time, chat, the worker's start
// time in clock ticks since boot, its program), written to a temporary file
// and renamed to RUNS/RUN_ID.run. Lines 5 and 6 identify the worker after the
// service that forked it is gone.
void WriteRunFile(const TServiceOptions& options, const std::string& run_id, const std::string& adapter_id,
                  const std::string& chat);

// Live-run entries {run_id, pid, adapter, started, chat}; run files of
// processes that are gone (or pid <= 1, or whose pid now names another
// process) are deleted on the way.
Json ListRuns(const TServiceOptions& options, int32_t& count);

// Line 4 of a run file, "" when it has fewer lines.
std::string RunFileChat(const std::vector<std::string>& lines);

// SIGTERM to the worker of every live run with that id that is known to be
// one: the process the run file's identity lines name, or, for a run file
// without them, a child of `serve_pid` running the same program. A run file
// whose process is alive but cannot be recognised is kept and not signalled.
// True when a worker was signalled.
bool SignalRun(const TServiceOptions& options, const std::string& run_id, pid_t serve_pid);

// True when `pid` is a worker of the serving process `serve_pid`: its parent
// is that process and it runs the same program.
bool IsServiceWorker(pid_t pid, pid_t serve_pid);

// Removes RUNS/RUN_ID.run.
void RemoveRunFile(const TServiceOptions& options, const std::string& run_id);

// SIGTERM / SIGINT handler of the serving process: sets the stop flag.
void OnStopSignal(int signal_number);
