// The reading half of HTTP/1.x: one client connection (TConn) with its
// receive buffer and deadline-bounded reads and writes, the request head
// reader (ReadRequest) and the request body reader (TBodyReader).
//
// Used by the connection loop, the response writer and the handlers. A TConn
// belongs to one process and one thread; requests and body readers must not
// outlive the connection they read from. Every wait is bounded by a time-out
// measured on the monotonic clock.
#pragma once

#include "common/fd_io.hpp"

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TLimits {
  int32_t MaxLine = 8192;
  int32_t MaxHeaderBytes = 32768;  // the whole head, and also one header or trailer line
  int32_t MaxHeaders = 100;
  int64_t MaxBody = 67108864;
  int32_t HeaderTimeoutMs = 10000;
  int32_t BodyIdleMs = 30000;
  int32_t KeepAliveMs = 5000;
  int32_t WriteTimeoutMs = 30000;
};

enum TReadResult { rrOk = 0, rrEof = 1, rrTimeout = 2, rrError = 3 };

// Why ReadLine answered rrError.
enum class ELineFault { None, TooLong, BadLineEnd };

// How one receive or send on a connection ended.
enum class EIo {
  Data,        // `count` bytes moved, at least 1
  End,         // the peer closed (receives only)
  WouldBlock,  // a secure layer's call would block (WantsWrite says which way to wait)
  TimedOut,
  Failed,
};
struct TIoResult {
  EIo status = EIo::Failed;
  int64_t count = 0;
};

// The secure session of a connection. The TLS layer implements it; without
// one the connection speaks plain TCP. The socket is non-blocking while a
// session is attached.
class TSecureLayer {
 public:
  virtual ~TSecureLayer() = default;
  // Data, End (reads), WouldBlock or Failed.
  virtual TIoResult Read(char* buf, int count) = 0;
  virtual TIoResult Write(const char* data, int count) = 0;
  // After WouldBlock: true when the session waits until the socket takes output.
  virtual bool WantsWrite() const = 0;
  // Ends the session (best effort); called once, before the socket closes.
  virtual void Shutdown() = 0;
};

class TConn {
 public:
  TConn(int fd, std::string peer_ip, int32_t peer_port);
  ~TConn();
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  // Ends the secure session, shuts the socket down both ways and closes it.
  void Close();
  // Error answers on a connection whose client may still be sending: stop
  // writing, read and drop what still comes for a bounded time, then Close,
  // so the client sees the answer instead of a reset.
  void LingerClose(int32_t max_ms, int64_t max_bytes);
  // Bytes from the peer wait in the socket, unread.
  bool InputPending();
  void AttachSecureLayer(std::unique_ptr<TSecureLayer> layer);

  int64_t Available() const { return static_cast<int64_t>(Buf.size() - BufPos); }
  // Data with the bytes appended (up to 16384), End, TimedOut or Failed.
  TIoResult Fill(int64_t timeout_ms);
  // `fault` tells why when the answer is rrError.
  TReadResult ReadLine(int64_t max_length, int64_t timeout_ms, std::string& line, ELineFault& fault);
  // Data with the bytes copied, End, TimedOut or Failed.
  TIoResult ReadBytes(char* dest, int64_t count, int64_t timeout_ms);
  // The time-out bounds the waits for the peer of one response in all (see
  // BeginResponse), and no single wait is longer.
  bool WriteAll(const char* data, size_t length, int64_t timeout_ms);
  bool WriteStr(std::string_view text, int64_t timeout_ms);
  // `head`, then the bytes [offset, offset + count) of a regular file, which
  // the kernel takes from the file itself; plain TCP only, never with a
  // secure layer. Waits are bounded as in WriteAll. The file bytes sent
  // (fewer than `count` when the file ended early); -1 when a write failed
  // (Closed is set); -2 when the file cannot be sent this way: the head has
  // gone out and nothing of the file, which the caller then writes itself.
  int64_t SendFile(std::string_view head, int file_fd, int64_t offset, int64_t count, int64_t timeout_ms);
  // The parts in order, with as few writes as the transport allows; waits
  // are bounded as in WriteAll.
  bool WriteParts(std::initializer_list<std::string_view> parts, int64_t timeout_ms);
  // Starts the write budget of one response: its waits for a peer that takes
  // no more may add up to the write time-out, plus the time the bytes taken
  // while it waited need at kFloorBytesPerSecond. A client that reads a
  // byte now and then is thus cut as one that reads nothing.
  void BeginResponse();

  std::string Buf;
  size_t BufPos = 0;  // index of the next unread byte of Buf
  int Fd = -1;
  std::string PeerIp;
  int32_t PeerPort = 0;
  std::optional<uid_t> PeerUid;  // who owns the peer's socket, when the kernel names one
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  bool Closed = false;
  std::unique_ptr<TSecureLayer> Ssl;

 private:
  TIoResult ReceiveSome(char* buf, int count, int64_t timeout_ms);
  // WriteAll with extra send flags for a plain socket (MSG_MORE).
  bool WriteAllFlagged(const char* data, size_t length, int64_t timeout_ms, int flags);
  int64_t SendFileNonBlocking(int file_fd, int64_t offset, int64_t count, int64_t timeout_ms);
  // Waits for the socket to take output (or input, for a secure layer)
  // within the response's write budget.
  bool WaitToWrite(short events, int64_t timeout_ms);
  // False when the socket takes no time-out (then waits are polled).
  bool SetReceiveTimeout(int64_t timeout_ms);
  EWait WaitFor(short events, int64_t timeout_ms);

  int64_t rcv_timeout_ms_ = 0;      // the socket's receive time-out, 0 when none is set
  int64_t write_waited_ms_ = 0;     // waits of this response for the peer so far
  int64_t waited_from_bytes_ = -1;  // BytesOut when the response first waited, -1 before
};

// The slowest a peer may send a body or take an answer, on average, once its
// first time-out's worth of waiting is spent.
inline constexpr int64_t kFloorBytesPerSecond = 65536;

// Milliseconds `bytes` need at the floor rate.
inline int64_t FloorMs(int64_t bytes) { return bytes * 1000 / kFloorBytesPerSecond; }

class TRequest {
 public:
  // The value stored for the lower-cased name, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasBody() const { return Chunked || ContentLength >= 1; }

  std::string Method;
  std::string Target;
  std::string Version;
  std::string Path;   // filled by the router
  std::string Query;  // filled by the router
  std::string Host;
  // Lower-cased names in the order first seen; repeated headers combined.
  std::vector<std::pair<std::string, std::string>> Headers;
  int64_t ContentLength = -1;
  bool Chunked = false;
  bool KeepAlive = false;
  bool ExpectContinue = false;
  bool Http10 = false;
};

// Non-empty and made of HTTP token characters only.
bool IsToken(std::string_view text);

// What may follow a chunk size: ";" name [= token or quoted string], repeated,
// with blanks allowed only around the ";" and the "=".
bool IsChunkExtensions(std::string_view text);

// Reads one request head. On rrOk `request` holds the new request; on rrError
// `status` and `message` say why. The first byte may take request_line_ms;
// from it on, the whole head (empty lines before it, the request line, the
// header lines) must arrive within the limits' HeaderTimeoutMs.
TReadResult ReadRequest(TConn& conn, const TLimits& limits, std::unique_ptr<TRequest>& request, int& status,
                        std::string& message, int64_t request_line_ms);

// Delivers the body of one request. The connection and the request must
// outlive the reader.
class TBodyReader {
 public:
  TBodyReader(TConn& conn, const TRequest& request, const TLimits& limits, int64_t max_body);

  // Bytes delivered (1 or more), 0 at the end of the body, -1 too large,
  // -2 malformed, -3 time-out, -4 the connection ended before the end.
  // Time-out: the body falls behind the floor rate. Its waits draw on a
  // credit of BodyIdleMs that each delivered byte tops up by its floor-rate
  // time, never above BodyIdleMs: a burst buys no later trickle.
  int64_t Read(char* buf, int64_t max_count);

  TConn& Conn;
  const TRequest& Request;
  TLimits Limits;
  int64_t Remaining = 0;
  int64_t ChunkLeft = 0;
  bool LastChunk = false;
  int64_t Total = 0;
  int64_t MaxBody = 0;
  bool Done = false;

 private:
  int64_t ReadChunkSize();
  int64_t ReadTrailers();
  // The next wait's time-out; 0 or less when the body's time is up.
  int64_t WaitBudget() const;
  // Calls `read`, a wait on the peer, and counts its time against the body.
  template <typename F>
  auto Waited(F read);
  TReadResult ReadBodyLine(int64_t max_length, std::string& line);
  TIoResult ReadBodyBytes(char* buf, int64_t count);

  // Adds the floor-rate time of `bytes` to the credit, up to its cap.
  void Earn(int64_t bytes);

  int64_t credit_us_ = 0;
};
