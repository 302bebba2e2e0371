// One connection of the serve mode, in its worker process: the request line
// with its size and time limits, the token check, and the operations (ping,
// adapters, detect, status, sessions, session_clear, cancel, run, sandbox,
// fs, exec). A run streams event lines; every other operation answers one
// compact JSON response line. Writes to the client have a time limit, so a
// client that stops reading cannot hold a worker or its run forever.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_adapter.hpp"
#include "core/vlm_options.hpp"
#include "core/vlm_sessions.hpp"
#include "tools/vlm_real_dir.hpp"

#include <cstdint>
#include <string>
#include <string_view>

class TRunner;

// How long one write to a client may wait for the client to read.
constexpr int32_t kClientWriteTimeoutMs = 10000;

// What every connection of one service shares; the service owns it.
struct TServiceContext {
  const TServiceOptions& options;
  const TAdapterList& adapters;
  TSessionStore& sessions;
  const std::string& token;
};

// What the serving process gives one connection's worker.
struct TConnectionLimits {
  int64_t read_deadline_ms = 0;  // monotonic ms by which the request line must have come
  int judged_fd = -1;            // closed once the request's token is found good, -1: none
};

// A request refused for its size is answered, and the connection shut for
// writing, before the rest of it is read away for a bounded time.
void HandleConnection(int conn, const TServiceContext& service, const TConnectionLimits& limits);

// A request line may take more than this only once the bytes received show a
// "token" member holding the service token.
constexpr size_t kUnauthorisedRequestBytes = 65536;

// The text before the first line feed; false with `error` set on time-out,
// a closed connection, a failed poll, more than `max_bytes` received (the
// line feed and anything after it count), or more than
// kUnauthorisedRequestBytes without the service token among them.
bool ReadRequestLine(int conn, int32_t max_bytes, int64_t deadline_ms, const std::string& token, std::string& line,
                     std::string& error);

// True when `text` holds the member "token" with `token` as its string value.
bool ShowsToken(std::string_view text, const std::string& token);

// Time depends only on the length of `presented`; the empty expected token
// matches nothing.
bool TokensEqual(const std::string& presented, const std::string& expected);

// The whole text, or false once the client fails or stops reading for
// kClientWriteTimeoutMs.
bool SendAll(int conn, const std::string& text);

// {"type":"response", members...} and a line feed; send failures ignored.
void SendServiceReply(int conn, const Json& members);
void SendServiceError(int conn, const std::string& message);

// Empty passes; else the folder must exist and lie inside the allowed roots.
// It is resolved once; `folder`, when given, gets what was checked.
bool CheckCwd(const TServiceOptions& options, const std::string& cwd, std::string& error, TRealDir* folder = nullptr);

// Whether a real path lies inside the allowed roots (every path does when
// none are set); "cwd is outside the allowed roots" in `error` when not.
bool InsideAllowedRoots(const TServiceOptions& options, const std::string& real_path, std::string& error);

// The event sink of one run over the connection.
class TSocketSink {
 public:
  explicit TSocketSink(int fd) : fd_(fd) {}
  void WriteLine(const std::string& line);
  // The cancel hook: true once the client has gone.
  bool PeerGone();
  void SetRunner(TRunner* runner) { runner_ = runner; }
  bool Broken() const { return broken_; }

 private:
  int fd_;
  bool broken_ = false;
  TRunner* runner_ = nullptr;
};

// SIGTERM / SIGINT of a worker carrying a run: cancels it.
void OnWorkerSignal(int signal_number);
