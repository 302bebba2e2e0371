// HTTP/1.1 as the engine's clients speak it over a connection of vlm_conn:
// URLs, the request head, the answer's status and header lines, and the one
// reader of answer bodies (chunked, with a declared length, or ended by the
// close) that both the buffered request of vlm_https and the streaming
// client of vlm_http use.
//
// Everything blocks the calling thread within the connection's deadline.
// Failures come back as values; only a body sink may throw, and what it
// throws passes through the reader to the caller.
#pragma once

#include "vlm_conn.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "http://" or "https://" (case-sensitive), host, optional ":port", path ("/"
// when absent, query kept). User information before the host fails.
bool ParseHttpUrl(const std::string& url, bool& is_tls, std::string& host, int32_t& port, std::string& path);

// True when the text holds a byte below 0x20 or DEL.
bool HasControlByte(std::string_view text);

// Request line, Host (with the port when it is not the scheme's), the
// client's own headers, `headers` as given, Content-Length (when the body is
// not empty or the method is POST or PUT) and the empty line.
// The views must outlive the call; only the body's size is used.
struct TRequestHead {
  std::string_view method{};
  std::string_view host{};
  int32_t port = 80;
  bool is_tls = false;
  std::string_view path{};
  std::span<const std::string> headers{};
  std::string_view body{};
};
std::string BuildRequestHead(const TRequestHead& request);

// The size of a chunk-size line: hexadecimal, blanks and any extension
// after ";" ignored.
bool ParseChunkSize(const std::string& line, uint64_t& size);

struct TAnswerHead {
  bool chunked = false;  // takes precedence over a length
  int64_t length = -1;   // -1: no declared length
  int32_t status = 0;
  std::string location{};      // the last Location header
  std::string content_type{};  // the first Content-Type header
};
// Status line and header lines into `head`; false with `error` set
// ("timed out waiting for the response", "the response headers were cut
// off", ...) when they cannot be read.
bool ReadResponseHead(TConn& conn, TAnswerHead& head, std::string& error);

// False where the answer carries no body whatever its headers say: a HEAD
// request, 1xx, 204 and 304.
bool AnswerHasBody(const std::string& method, int32_t status);

// Where the reader writes the answer body, piece by piece as it arrives.
class THttpBodySink {
 public:
  virtual ~THttpBodySink() = default;
  // Answers count, or raises EStreamStop (vlm_http).
  virtual size_t Write(const char* buffer, size_t count) = 0;
};

enum class EBodyRead {
  Done,
  CutOff,     // the connection ended before the body did
  TimedOut,   // the deadline passed (or the interrupt asked to stop)
  ReadError,  // a read failed, or a chunk-size line had no end
  BadChunkSize,
  TooLarge,  // more than TBodyRules::max_bytes
};

struct TBodyRules {
  int64_t max_bytes = 0;  // 0: no limit
  // A chunk goes to the sink only once it is in whole, so that a body cut
  // off mid-chunk leaves the sink with whole chunks only.
  bool whole_chunks = false;
};

// Reads the body that `head` announces to the sink.
EBodyRead ReadAnswerBody(TConn& conn, const TAnswerHead& head, THttpBodySink& sink, const TBodyRules& rules = {});
