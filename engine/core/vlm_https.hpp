// The engine's own HTTP/1.1 client for plain and TLS requests: one request
// per call over one fresh IPv4 connection ("Connection: close"), bounded by
// one overall deadline, the whole answer read into memory up to 64 MiB.
// Redirects are reported (Status, Location), never followed. TLS comes from
// OpenSSL 3 bound at run time (common/ssl_lib) on the first https request; a
// machine without it still makes plain requests. Every outcome, failures
// included, is reported in THttpsResult; nothing throws.
//
// The connection primitives below (TConn and the routines on it) also carry
// the streaming client of vlm_http. They block the calling thread; waits are
// bounded by TConn::deadline and, on plain connections, cut short by
// TConn::interrupt when it is set.
#pragma once

#include "common/unique_fd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct THttpsResult {
  bool OK = false;  // a complete answer was received, whatever its status
  int32_t Status = 0;
  std::string Body;  // de-chunked; on failure only the chunks decoded so far
  std::string Error;
  std::string Location;     // the last Location header
  std::string ContentType;  // the first Content-Type header
};

// Method is sent as given; each header line ("Name: value") is sent
// unchanged after the client's own. TimeoutS bounds connect, handshake,
// sending and receiving together. A non-empty CAFile (PEM) replaces the
// system trust store; a non-empty ConnectAddress (IPv4) is dialled instead of
// resolving the URL's host, which still serves as Host header, TLS server
// name and certificate name. A URL or header line holding a control byte is
// refused before anything is sent.
void HttpsRequest(THttpsResult& result, const std::string& method, const std::string& url,
                  const std::string& body, const std::vector<std::string>& headers,
                  int32_t timeout_s, const std::string& ca_file,
                  const std::string& connect_address);

// Largest body, in bytes, that HttpsRequest keeps.
constexpr int64_t kHttpsBodyLimit = 67108864;

// ---- Pieces shared with vlm_http -------------------------------------------

// "http://" or "https://" (case-sensitive), host, optional ":port", path ("/"
// when absent, query kept). User information before the host fails.
bool ParseHttpUrl(const std::string& url, bool& is_tls, std::string& host, int32_t& port,
                  std::string& path);

// Dotted IPv4 literal unchanged, else the first IPv4 address of a lookup;
// empty when there is none.
std::string ResolveHostIPv4(const std::string& host);

// True when the text holds a byte below 0x20 or DEL.
bool HasControlByte(std::string_view text);

int64_t NowMs();
int64_t MsLeft(int64_t deadline);  // clamped to 0 .. 2000000000
// One poll for the events, repeated when interrupted by a signal.
bool WaitFdReady(int fd, short events, int timeout_ms);
bool IsIpLiteral(const std::string& host);

// Asked at least every 200 ms during every wait on a connection; true ends
// the wait as if its time were up.
using TWaitInterrupt = std::function<bool()>;

// Non-blocking IPv4 connect bounded by the deadline; the descriptor stays
// non-blocking. -1 with the reason in `error` on failure.
int ConnectTcpDeadline(const std::string& address, int32_t port, int64_t deadline,
                       std::string& error, const TWaitInterrupt& interrupt = {});

// OpenSSL binding for the client, loaded once per process.
bool LoadOpenSSL(std::string& error);
bool OpenSSLReady(std::string& error);  // clears `error`, then LoadOpenSSL

struct ssl_st;
struct ssl_ctx_st;
struct TSslLib;

// One encrypted connection: OpenSSL's context and connection object over a
// socket that it does not own. Dropping it is TlsClose: one close
// notification sent (the peer's is not awaited), both objects freed.
struct TTlsState {
  TTlsState() = default;
  TTlsState(const TTlsState&) = delete;
  TTlsState& operator=(const TTlsState&) = delete;
  ~TTlsState();
  const TSslLib* lib = nullptr;
  ssl_ctx_st* ctx = nullptr;
  ssl_st* ssl = nullptr;
  int fd = -1;
};
using TTlsPtr = std::unique_ptr<TTlsState>;

// Handshake with peer verification against `host` (no IP literals).
TTlsPtr TlsConnect(int fd, const std::string& host, const std::string& ca_file,
                   int64_t budget_ms, std::string& error);
// Bytes moved (>0); 0 on a clean end of stream (reads); -1 time up; -2 error.
int TlsRead(TTlsState& state, char* buffer, int count, int64_t budget_ms);
int TlsWrite(TTlsState& state, const char* buffer, int count, int64_t budget_ms);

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
// One read of at most 16384 bytes into the buffer: the count appended, 0 at
// the end of the stream, -1 time up (or interrupted), -2 error.
int FillBuffer(TConn& conn);
// 1 with a line (line feed and one carriage return before it dropped), or
// FillBuffer's code below 1; -2 also when 65536 bytes hold no line feed.
int ReadHttpLine(TConn& conn, std::string& line);

// Request line, Host (with the port when it is not the scheme's), the
// client's own headers, `headers` as given, Content-Length (when the body is
// not empty or the method is POST or PUT) and the empty line.
std::string BuildRequestHead(const std::string& method, const std::string& host, int32_t port,
                             bool is_tls, const std::string& path,
                             const std::vector<std::string>& headers, const std::string& body);

// The size of a chunk-size line: hexadecimal, blanks and any extension
// after ";" ignored.
bool ParseChunkSize(const std::string& line, uint64_t& size);

struct TAnswerHead {
  bool chunked = false;  // takes precedence over a length
  int64_t length = -1;   // -1: no declared length
};
// Status line and header lines into Status, Location, ContentType and
// `head`; false with Error set when they cannot be read.
bool ReadAnswerHead(TConn& conn, THttpsResult& result, TAnswerHead& head);
