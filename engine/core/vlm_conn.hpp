// The connection layer of the engine's HTTP clients: one IPv4 connection
// with an optional TLS layer, its receive buffer and its deadline, and the
// bounded reads and writes on it (send all, fill the buffer, read one line).
//
// Used by vlm_http_wire, vlm_https and vlm_http. Everything blocks the
// calling thread; waits are bounded by TConn::deadline and, on plain
// connections, cut short by TConn::interrupt when it is set. Nothing throws.
#pragma once

#include "common/unique_fd.hpp"
#include "vlm_tls.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

int64_t NowMs();
int64_t MsLeft(int64_t deadline);  // clamped to 0 .. 2000000000
// One poll for the events, repeated when interrupted by a signal.
bool WaitFdReady(int fd, short events, int timeout_ms);

// Dotted IPv4 literal unchanged, else the first IPv4 address of a lookup;
// empty when there is none.
std::string ResolveHostIPv4(const std::string& host);

// Asked at least every 200 ms during every wait on a connection; true ends
// the wait as if its time were up.
using TWaitInterrupt = std::function<bool()>;

// Non-blocking IPv4 connect bounded by the deadline; the descriptor stays
// non-blocking. -1 with the reason in `error` on failure.
int ConnectTcpDeadline(const std::string& address, int32_t port, int64_t deadline, std::string& error,
                       const TWaitInterrupt& interrupt = {});

// Bytes received but not yet consumed; consuming from the front is cheap.
class TRecvBuffer {
 public:
  const char* Data() const { return data_.data() + start_; }
  size_t Size() const { return data_.size() - start_; }
  std::string_view View() const { return {Data(), Size()}; }
  void Append(const char* bytes, size_t count);
  void Consume(size_t count);
  void Reserve(size_t count) { data_.reserve(start_ + count); }
  // Everything not yet consumed, moved out; the buffer is left empty.
  std::string TakeAll();

 private:
  std::string data_;
  size_t start_ = 0;
};

struct TConn {
  UniqueFd fd;
  TTlsPtr tls;           // closed before the socket
  int64_t deadline = 0;  // monotonic ms
  TRecvBuffer buffer;
  TWaitInterrupt interrupt;
  // When above 0, every single read or write gets this long from its start
  // instead of the overall deadline.
  int64_t io_limit_ms = 0;
};

// All of `data`, before the deadline.
bool SendAllDeadline(TConn& conn, std::string_view data);
// One read of at most 16384 bytes into the buffer: Data when bytes were
// appended, End at the end of the stream.
EConnIo FillBuffer(TConn& conn);
// Data with a line (line feed and one carriage return before it dropped), or
// FillBuffer's answer; Failed also when 65536 bytes hold no line feed.
EConnIo ReadHttpLine(TConn& conn, std::string& line);
