// FastCGI client (responder role): runs one request against the PHP backend.
// It connects, sends the CGI parameters and the request body, and hands the
// script's answer, split into CGI head lines and body bytes, to a TFcgiSink.
// It knows nothing of HTTP or of the client connection: PHP dispatch
// implements the sink on top of the response and feeds the request body
// through ReadBody. Single-threaded; every wait is a poll on the one backend
// socket. The sink must outlive the RunFcgiRequest call.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

struct TFcgiAddr {
  bool IsUnix = false;
  std::string Host;  // dotted-quad IPv4 (TCP only)
  int32_t Port = 0;  // 1..65535 (TCP only)
  std::string Path;  // socket path (Unix only)
};

// "unix:PATH" (PATH non-empty, at most 107 bytes) or "HOST:PORT" with HOST a
// dotted-quad IPv4 address or "localhost" (taken as 127.0.0.1) and PORT
// 1..65535 in at most six digits. False for anything else.
bool ParseFcgiAddr(std::string_view text, TFcgiAddr& addr);

// Receiver of one exchange. RunFcgiRequest calls WriteStderr any number of
// times, WriteHeaders at most once, then WriteBody; ReadBody calls interleave
// with these until it returns 0 or less.
class TFcgiSink {
 public:
  virtual ~TFcgiSink() = default;

  bool HeadersSent = false;  // set by the client just before WriteHeaders
  int32_t BodyError = 0;     // the negative ReadBody result that ended the exchange
  // The script's Content-Length, -1 when it sent none; set by the client just
  // before WriteHeaders. The client passes at most that many body bytes and
  // reports frProtocolError when the script's body differs from it. A sink
  // that frames no body (HEAD, 204, 304) sets it to -1 in WriteHeaders.
  int64_t BodyLength = -1;
  // Why the answer was unusable, set with frProtocolError (for the log).
  std::string ProtocolError;

  // Lines are "Name: value". False: the client side is gone, stop.
  virtual bool WriteHeaders(int status, const std::vector<std::string>& headers) = 0;
  virtual bool WriteBody(std::string_view data) = 0;
  virtual void WriteStderr(const std::string& text) { (void)text; }
  // The client is about to wait (for the backend or the request body): what
  // the sink keeps back must leave now. False: the client side is gone.
  virtual bool FlushPending() { return true; }
  // Next request-body bytes: a positive count, 0 at the end, negative on failure.
  virtual int ReadBody(char* buffer, int max) {
    (void)buffer;
    (void)max;
    return 0;
  }
};

enum TFcgiResult {
  frOk,
  frConnectFailed,
  // No byte taken or sent by the backend for the idle time-out, while the
  // request went out or while its answer was awaited; no ABORT_REQUEST.
  frTimeout,
  frBackendClosed,
  frClientGone,
  frBodyError,
  // The script's head was unusable (larger than 64 KiB, a Content-Length that
  // is not one plain number, a status outside 200..599), or its body differed
  // from its Content-Length. ABORT_REQUEST was sent where the backend was
  // still running.
  frProtocolError,
};

// Params are "NAME=value" lines (the name ends at the first "=").
// Time-outs in milliseconds. Without a head sent (sink.HeadersSent false)
// nothing reached the sink but WriteStderr.
TFcgiResult RunFcgiRequest(const TFcgiAddr& addr, const std::vector<std::string>& params, TFcgiSink& sink,
                           int connect_timeout_ms, int idle_timeout_ms);

// Record and name/value encoding, exposed for tests.
enum : uint8_t {
  kFcgiBeginRequest = 1,
  kFcgiAbortRequest = 2,
  kFcgiEndRequest = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
};
constexpr size_t kFcgiMaxContent = 65535;

// Connected non-blocking socket, or an invalid one.
UniqueFd FcgiConnect(const TFcgiAddr& addr, int timeout_ms);
// One record, request id 1, no padding; content at most kFcgiMaxContent bytes.
std::string FcgiRecord(uint8_t type, std::string_view content);
// One byte below 128, else four bytes big-endian with the top bit set.
std::string FcgiLength(size_t length);
// PARAMS records of at most kFcgiMaxContent bytes each, cut between pairs
// unless a single pair is longer than that, then an empty one.
std::string FcgiParams(const std::vector<std::string>& params);

// State of one exchange, made by RunFcgiRequest; public for tests.
class TPump {
 public:
  explicit TPump(TFcgiSink& sink) : Sink(sink) {}
  TPump(const TPump&) = delete;
  TPump& operator=(const TPump&) = delete;

  UniqueFd Fd;
  TFcgiSink& Sink;
  std::string InBuf;          // received bytes not yet taken as whole records
  std::string OutBuf;         // bytes queued for the backend
  std::string HeadBuf;        // STDOUT gathered until the CGI head is complete
  bool Ended = false;         // END_REQUEST received
  bool Aborted = false;       // the exchange is abandoned (sink refused, bad answer)
  bool Broken = false;        // the backend connection failed or closed
  uint64_t LastActivity = 0;  // monotonic ms of the last byte sent or received
  std::string ProtocolError;  // why the answer was unusable; sets Aborted
  int64_t BodyLeft = -1;      // body bytes still announced by Content-Length

  // Appends whole records to OutBuf.
  void Queue(std::string_view records);
  // Drops queued records not yet begun and queues ABORT_REQUEST behind the
  // rest of a record already partly sent, so the stream stays well formed.
  void QueueAbort();
  enum class ERead { Data, Nothing, Closed };  // Closed: or failed
  ERead ReadAvailable(int timeout_ms);
  // False when the connection broke; true when OutBuf is empty, when the
  // exchange ended or was abandoned, or when the wait ran out (bytes stay).
  bool Flush(int timeout_ms);
  void ProcessRecords();
  void HandleStdout(std::string_view content);

 private:
  void TakeSent(size_t count);
  void PassBody(std::string_view data);
  void ParseHead(std::string_view head, std::string_view body);
  void Fail(const std::string& why);

  std::deque<size_t> out_records_;  // sizes of the records in OutBuf, front partly sent
  size_t out_front_sent_ = 0;
};
