// The serve mode: the engine as a local service on a Unix stream socket.
// The serving process makes its state folder and token, listens, and forks
// one worker per connection (HandleConnection, vlm_service_ops); it never
// waits for workers (SIGCHLD is ignored). Live runs are registered as run
// files in the state folder, written and removed by the workers.
// Single-threaded; signal handlers only set a flag or cancel a runner.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_main.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

extern const char kServiceVersion[];  // "0.2.0"

// The whole mode; 0 after an orderly shutdown, 1 when the socket could not
// be set up.
int32_t Serve(const TServiceOptions& options);

// The "serve" entry of the dispatch: fills the options (2 without --socket).
int ServeMode(const TModeContext& context);

// The listening descriptor, or -1 with `error` set. A socket left by a
// service that died is replaced; one that answers, or anything at the path
// that is not a socket, is left alone.
int CreateListenSocket(const TServiceOptions& options, std::string& error);

// 64 lower-case hex digits from 32 random bytes; throws when the random
// source cannot be read.
std::string NewToken();

// The token file's text with blanks and control bytes trimmed from both ends.
std::string ReadServiceToken(const std::string& path);

// Folder of the run files: the state folder + "/runs".
std::string RunsDir(const TServiceOptions& options);

// Four lines (worker pid, adapter, Unix start time, chat), written to a
// temporary file and renamed to RUNS/RUN_ID.run.
void WriteRunFile(const TServiceOptions& options, const std::string& run_id, const std::string& adapter_id,
                  const std::string& chat);

// Live-run entries {run_id, pid, adapter, started, chat}; run files of
// processes that are gone (or pid <= 1) are deleted on the way.
Json ListRuns(const TServiceOptions& options, int32_t& count);

// Line 4 of a run file, "" when it has fewer lines.
std::string RunFileChat(const std::vector<std::string>& lines);

// True when `pid` is a worker of the serving process `serve_pid`: its parent
// is that process and it runs the same program. A pid read from a run file is
// signalled only then, so a reused pid never gets the service's signals.
bool IsServiceWorker(pid_t pid, pid_t serve_pid);

// Removes RUNS/RUN_ID.run.
void RemoveRunFile(const TServiceOptions& options, const std::string& run_id);

// SIGTERM / SIGINT handler of the serving process: sets the stop flag.
void OnStopSignal(int signal_number);
