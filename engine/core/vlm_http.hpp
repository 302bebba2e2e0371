// Streaming plain-HTTP requests of the engine. HttpPostStream POSTs a JSON
// body and hands the answer body to a line hook while it is still arriving,
// with a cancel test and a deadline: the runner's HTTP transport and the
// local-model runs use it. HttpProbe is a short GET that learns the status
// and the first piece of the body (detect, the socket service, local-model
// runs). Both refuse https:// addresses; encrypted requests go through
// vlm_https.
//
// Both block the calling thread and open one fresh connection per call. The
// hooks run on that thread from inside the transfer; they must not start
// another request with the same sink. The answer body is read by the one
// body reader of vlm_http_wire into a THttpBodySink.
#pragma once

#include "vlm_http_wire.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct THttpResult {
  int32_t status = 0;  // 0 when no status line was received
  // Transport or refusal text; empty on success and on a stop by cancel or
  // deadline.
  std::string error;
  bool timed_out = false;
  bool cancelled = false;
  bool output_limit = false;  // a line grew beyond the line limit
  int64_t bytes = 0;          // body bytes received
};

// Each line of the answer body, without its line end.
using THttpLineEvent = std::function<void(const std::string& line)>;
// True asks the transfer to stop. Asked when a piece of body arrives and at
// least every 200 ms while the client waits.
using THttpCancel = std::function<bool()>;

// Raised by a sink inside the transfer to stop it; the message is the stop
// reason: "cancel", "timeout", "output limit" or "first chunk".
class EStreamStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits the body into lines for the line hook. The pending text is the part
// after the last line feed.
class TLineSink final : public THttpBodySink {
 public:
  // deadline_ms: monotonic milliseconds, 0 for none.
  TLineSink(THttpLineEvent on_line, THttpCancel cancel, int64_t deadline_ms);

  size_t Write(const char* buffer, size_t count) override;
  // Delivers the pending partial line unchanged (unless drop-partial), then
  // clears it.
  void Flush();
  // True (with the stop reason set) when the cancel hook answers true or
  // the deadline has passed.
  bool CheckStop();

  void SetDropPartial(bool drop) { drop_partial_ = drop; }
  // A line still without its line feed beyond this many bytes stops the
  // transfer ("output limit"); 0 for no limit.
  void SetMaxLineBytes(int64_t bytes) { max_line_bytes_ = bytes; }
  int64_t Bytes() const { return bytes_; }
  const std::string& StopReason() const { return stop_reason_; }

 private:
  std::string pending_;
  THttpLineEvent on_line_;
  THttpCancel cancel_;
  int64_t deadline_ms_;
  bool drop_partial_ = false;
  int64_t max_line_bytes_ = 0;
  int64_t bytes_ = 0;
  std::string stop_reason_;
};

// Keeps the first piece of body and stops the transfer.
class TFirstChunkStop final : public THttpBodySink {
 public:
  [[noreturn]] size_t Write(const char* buffer, size_t count) override;
  const std::string& FirstChunk() const { return first_chunk_; }

 private:
  std::string first_chunk_;
};

// Headers: "Name=Value" entries sent as "Name: Value" after Content-Type.
// TimeoutS >= 1 sets the deadline and the limit of each single read or write;
// otherwise there is no deadline and each read may take ten minutes. Every
// status is accepted and no redirect is followed. With DropPartial a last
// line without a line feed is not delivered. A URL or header holding a
// control byte is refused before anything is sent. MaxLineBytes above 0
// bounds the line not yet ended (TLineSink::SetMaxLineBytes); the body as a
// whole has no limit.
struct THttpPostRequest {
  std::string url{};
  std::string body{};
  int32_t timeout_s = 0;
  THttpLineEvent on_line{};
  THttpCancel cancel{};
  std::vector<std::string> headers{};  // "Name=Value"
  bool drop_partial = false;
  int64_t max_line_bytes = 0;
};
THttpResult HttpPostStream(const THttpPostRequest& request);

// The status received (0 when none) and the first piece of body, for a GET
// bounded as a whole by TimeoutMs, however slowly the answer trickles in.
// Never reports a message.
int32_t HttpProbe(const std::string& url, int32_t timeout_ms, std::string& body);
