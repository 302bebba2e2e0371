// The agent loop (`vlmengine loop AGENT`): one long-running process per agent
// that takes the web app's chat requests from the queue folder, one at a
// time in byte order of their prompt file names, runs the agent and writes
// the reply file (grown while the agent runs) and, last, the done file that
// the web server's bridge poll waits for. Caller: the main body's dispatch.
// The process is single-threaded; SIGINT cancels only the running agent,
// SIGTERM cancels it and then ends the loop with 143. The loop changes its
// working folder for every request, so the folders of the loop
// configuration are made absolute at start-up.
//
// A taken request stays recorded in queue/.inflight/ until its done file
// exists; a loop that starts ends the agent processes a killed loop left
// (its children also get SIGKILL when the loop dies) and answers each
// recorded request with an error line and its done file.
#pragma once

#include "core/vlm_options.hpp"
#include "loop/vlm_loopenv.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// 2 for an agent other than claude, gemini or ollama; 1 when no working
// folder can be entered; 0 when another loop already serves the agent; 143
// after SIGTERM. Otherwise it serves forever.
int AgentLoop(const std::string& agent);

// One request from the queue file's full path, every step in order, on a
// copy of `defaults` (the loop's configuration and start-up slots). A step
// that fails is logged and answered with an error line and the done file.
void ProcessRequest(const TRequestRun& defaults, const std::string& prompt_path);

// The queue file to serve next (full path), empty when there is none.
std::string NextQueuedPrompt(const TLoopConfig& config);

// The pid file names a live process, other than this one, whose command
// line is a loop of the configuration's agent; `pid` is the number read
// (0 when there is none).
bool OtherLoopServes(const TLoopConfig& config, const std::string& pid_file, int64_t& pid);

// Whole content of a file that reports no size (read in 4096-byte pieces);
// empty when it cannot be opened or read.
std::string ReadProcFile(const std::string& path);

// The SIGINT handler: asks the running agent to stop; the loop goes on.
void OnLoopInterrupt(int signal_number);

// The `loop` mode of the main body.
int LoopMode(const TModeContext& context);

// ---- Pieces, exposed for tests

// agent + "_prompt_" + anything + ".txt".
bool IsQueuedPromptName(std::string_view name, std::string_view agent);

// A command line (NULs as blanks) that runs a loop of the agent.
bool CmdlineServesAgent(std::string_view cmdline, std::string_view agent);

// The exclusive lock that one loop of an agent holds for its lifetime.
enum class ELoopLock { llHeld, llBusy, llUnavailable };
class TLoopLock {
 public:
  TLoopLock() = default;
  ~TLoopLock();
  TLoopLock(const TLoopLock&) = delete;
  TLoopLock& operator=(const TLoopLock&) = delete;
  // llBusy when another process holds it; llUnavailable when the lock file
  // cannot be opened (the loop then goes by the pid file alone).
  ELoopLock Acquire(const std::string& path);

 private:
  int fd_ = -1;
};

// The fixed File Operation Protocol and style guide texts of the prompt.
extern const char kCrudProtocolText[];
extern const char kStyleGuideText[];
