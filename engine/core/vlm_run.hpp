// The runner: runs one adapter for one request and reports it as events. It
// makes the adapter's stream parser, registers its secrets, starts the agent
// over the process transport (RunProcess) or the HTTP transport
// (HttpPostStream), feeds every output line to the parser, maps the outcome
// to at most one error event, a usage event, a done event and an exit code,
// and can record the raw output to a recording file or replay one instead of
// running the agent. Used by the run and record modes, the socket service and
// the test harness.
//
// A runner serves one Run or one Replay on the caller's thread. The emitter
// must outlive it. Cancel only stores a flag and may be called from a signal
// handler or from an event sink while Run is inside a transport.
//
// Recording: one spaced JSON object per line: { "s" : 0|1, "l" : "line" }
// for each output line (1 for standard error), then { "exit" : CODE }. Lines
// are repaired to UTF-8 and have the registered secrets redacted; the file is
// replaced atomically and has mode 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "core/vlm_adapter.hpp"
#include "core/vlm_events.hpp"
#include "core/vlm_parse.hpp"
#include "core/vlm_proc.hpp"

struct TModeContext;

// Raised by Replay for a recording line that is not JSON; an unreadable
// recording raises EFileError. Neither is caught by the runner: the run and
// record modes and the test command end with the unhandled-error report.
class EReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a run or replay ended, as FinishRun maps it to the run's outcome.
struct TRunEnd {
  int32_t exit_code = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool output_limit = false;
  std::string start_error{};
  std::string http_error{};
  int32_t http_status = 0;
};

class TRunner {
 public:
  explicit TRunner(TEventEmitter& emitter);
  ~TRunner();
  TRunner(const TRunner&) = delete;
  TRunner& operator=(const TRunner&) = delete;

  // Set by the caller before Run or Replay.
  std::string record_path;        // empty: no recording
  TCancelCheck cancel_hook;       // asked by IsCancelled until it answers true
  const TEnvList* env = nullptr;  // NAME=VALUE entries after the definition's; not owned
  // Called whenever the runner may next wait for agent output (at every
  // cancel test, after every HTTP line) and when a run ends: a sink that
  // batches its lines writes them out here, so no event waits on the agent.
  std::function<void()> flush_hook;

  // Once set the flag stays set; a cancel that comes before Run still counts.
  void Cancel() { cancelled_.store(true); }
  bool IsCancelled();
  // The flag alone: no hook asked, no events flushed.
  bool CancelRequested() const { return cancelled_.load(); }

  // Line hooks of the two transports.
  void OnLine(const std::string& line, bool is_stderr);
  void OnHttpLine(const std::string& line);

  // Both answer the run's exit code; see the outcome table in FinishRun.
  int32_t Run(const TAdapter& adapter, const TRunRequest& request);
  // Feeds a recording through the adapter's parser instead of running it.
  // Throws EFileError / EReplayError (see above).
  int32_t Replay(const TAdapter& adapter, const TRunRequest& request, const std::string& path);

  // Ends a run or replay: the parser's Finish, the first matching error
  // (start failure 127, time limit 124, cancel 130, output limit 125, HTTP
  // error or status 1, agent failure 1, non-zero exit), the recording, usage
  // and done. Answers the final exit code.
  int32_t FinishRun(const TAdapter& adapter, const TRunRequest& request, const TRunEnd& end);

  // system, the elements of the request's messages array, user.
  static Json BuildMessages(const TRunRequest& request);
  // The body template with "{messages}" strings replaced by BuildMessages
  // and placeholders expanded in every other string.
  static Json BuildBody(const Json& value, const TRunRequest& request);

  // Session id of the last done event.
  const std::string& ResultSession() const { return result_session_; }

 private:
  void BeginRun(const TAdapter& adapter);
  int32_t RunHttp(const TAdapter& adapter, const TRunRequest& request);
  int32_t RunProcessTransport(const TAdapter& adapter, const TRunRequest& request);
  void RegisterSecrets(const TAdapter& adapter, const TRunRequest& request);
  TEnvList AgentEnvironment(const TAdapter& adapter, const TRunRequest& request) const;
  // False with `error` set when the recording could not be written.
  bool SaveRecording(int32_t exit_code, std::string& error) const;
  void FlushEvents() {
    if (flush_hook) flush_hook();
  }

  TEventEmitter& emitter_;
  std::unique_ptr<TParser> parser_;
  std::string record_text_;  // recording lines gathered so far, each with its line feed
  std::atomic<bool> cancelled_{false};
  int64_t start_ms_ = 0;
  std::string result_session_;
};

// Event sink of the run and record modes: each line and a line feed on
// standard output. Lines are gathered and written out by Flush, which the
// run mode makes the runner's flush hook, so a reading client gets every
// event before the engine waits again, in one write per batch instead of one
// per line. Large batches and the destructor flush too.
//
// With a stop test, standard output is non-blocking for the sink's life (its
// flags are put back at the end) and a write that a stuck reader holds up
// asks the test every few milliseconds: once it answers true the sink gives
// up, and from then on writes only what fits at once and drops the rest, so
// the run's time limit, cancel and signals still end the run.
class TStdoutSink {
 public:
  TStdoutSink() = default;
  ~TStdoutSink();
  TStdoutSink(const TStdoutSink&) = delete;
  TStdoutSink& operator=(const TStdoutSink&) = delete;

  void SetStopTest(std::function<bool()> stop);
  void WriteLine(const std::string& line);
  void Flush();

 private:
  bool GiveUp();  // asks the stop test until it has said true once

  std::string pending_;
  std::function<bool()> stop_;
  bool gave_up_ = false;
  int saved_flags_ = -1;
};

// SIGINT / SIGTERM handler of the run and record modes: cancels the runner
// registered as the signal target, when there is one.
void OnRunSignal(int signal_number);

// The run and record modes: look the adapter up (parameter 2; none gives
// "no such adapter: " + id and 2), fill the request, run or replay with the
// events on standard output, and answer the runner's exit code.
int RunCommand(const TModeContext& context, bool record_mode);
int RunMode(const TModeContext& context);     // "run"
int RecordMode(const TModeContext& context);  // "record"
