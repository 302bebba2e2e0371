#include "srv_http.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "srv_util.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kFillBytes = 16384;
// Shorter waits are polled: a socket time-out of 0 would mean no time-out.
constexpr int64_t kMinSocketTimeoutMs = 20;
// Clients may send a stray CR LF after a body; more than this is not a request.
constexpr int kMaxLeadingEmptyLines = 4;
// The trailer section may hold this many lines, its closing empty line included.
constexpr int kMaxTrailerLines = 50;

bool Fail(int& status, std::string& message, int code, std::string text) {
  status = code;
  message = std::move(text);
  return false;
}

std::string* FindHeader(TRequest& req, const std::string& name) {
  for (auto& [key, value] : req.Headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool ParseRequestLine(const std::string& line, TRequest& req, int& status, std::string& message) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos || sp1 == 0) return Fail(status, message, 400, "malformed request line");
  const std::string rest = line.substr(sp1 + 1);
  const size_t sp2 = rest.rfind(' ');
  if (sp2 == std::string::npos || sp2 == 0) return Fail(status, message, 400, "malformed request line");
  req.Method = line.substr(0, sp1);
  req.Target = rest.substr(0, sp2);
  req.Version = rest.substr(sp2 + 1);
  if (!IsToken(req.Method)) return Fail(status, message, 400, "bad method");
  if (req.Target.find(' ') != std::string::npos) return Fail(status, message, 400, "bad target");
  for (const char c : req.Target) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127) return Fail(status, message, 400, "control character in target");
  }
  if (req.Version == "HTTP/1.0") {
    req.Http10 = true;
  } else if (req.Version != "HTTP/1.1") {
    if (req.Version.rfind("HTTP/", 0) == 0) return Fail(status, message, 505, "only HTTP/1.0 and HTTP/1.1");
    return Fail(status, message, 400, "malformed request line (no HTTP version)");
  }
  return true;
}

// One non-empty header line into the request.
bool AddHeaderLine(const std::string& line, TRequest& req, bool& saw_content_length, int& status,
                   std::string& message) {
  if (line[0] == ' ' || line[0] == '\t') {
    return Fail(status, message, 400, "obsolete header line folding is not accepted");
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return Fail(status, message, 400, "header without a colon");
  const std::string name = AsciiLowerCase(std::string_view(line).substr(0, colon));
  if (!IsToken(name)) return Fail(status, message, 400, "bad header name");
  const std::string value(TrimControls(std::string_view(line).substr(colon + 1)));
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) {
      return Fail(status, message, 400, "control character in a header value");
    }
  }
  if (name == "content-length") saw_content_length = true;
  std::string* old = FindHeader(req, name);
  if (old == nullptr) {
    req.Headers.emplace_back(name, value);
  } else if (old->empty()) {
    *old = value;
  } else if (name == "cookie") {
    *old += "; " + value;
  } else if (name == "content-length") {
    if (*old != value) return Fail(status, message, 400, "conflicting Content-Length headers");
  } else if (name == "host") {
    return Fail(status, message, 400, "more than one Host header");
  } else {
    *old += ", " + value;
  }
  return true;
}

TReadResult ReadHeaders(TConn& conn, const TLimits& limits, int64_t deadline, TRequest& req, bool& saw_content_length,
                        int& status, std::string& message) {
  int64_t head_bytes = 0;
  int32_t lines = 0;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left < 0) return rrTimeout;
    std::string line;
    ELineFault fault = ELineFault::None;
    const TReadResult r = conn.ReadLine(limits.MaxHeaderBytes, left, line, fault);
    if (r == rrTimeout || r == rrEof) return r;
    if (r == rrError) {
      Fail(status, message, fault == ELineFault::TooLong ? 431 : 400,
           fault == ELineFault::TooLong ? "header line too long" : "malformed header line");
      return rrError;
    }
    if (line.empty()) return rrOk;
    head_bytes += static_cast<int64_t>(line.size()) + 2;
    ++lines;
    if (head_bytes > limits.MaxHeaderBytes) {
      Fail(status, message, 431, "header block too large");
      return rrError;
    }
    if (lines > limits.MaxHeaders) {
      Fail(status, message, 431, "too many headers");
      return rrError;
    }
    if (!AddHeaderLine(line, req, saw_content_length, status, message)) return rrError;
  }
}

bool CheckFraming(TRequest& req, bool saw_content_length, int& status, std::string& message) {
  req.Host = req.Header("host");
  if (!req.Http10 && req.Host.empty()) return Fail(status, message, 400, "HTTP/1.1 requires a Host header");
  const std::string coding = AsciiLowerCase(req.Header("transfer-encoding"));
  if (!coding.empty()) {
    if (saw_content_length) return Fail(status, message, 400, "both Transfer-Encoding and Content-Length");
    if (coding != "chunked") return Fail(status, message, 501, "only \"chunked\" transfer coding");
    req.Chunked = true;
  } else if (saw_content_length) {
    const std::string text = req.Header("content-length");
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(status, message, 400, "bad Content-Length");
    }
    if (text.size() >= 19) return Fail(status, message, 413, "Content-Length too large");
    req.ContentLength = static_cast<int64_t>(ParseDigits(text).value_or(0));
  }
  const std::string connection = AsciiLowerCase(req.Header("connection"));
  if (req.Http10) {
    // A 1.0 peer that sends a transfer coding cannot be trusted to frame the next request.
    req.KeepAlive = connection.find("keep-alive") != std::string::npos && coding.empty();
  } else {
    req.KeepAlive = connection.find("close") == std::string::npos;
  }
  const std::string expect = AsciiLowerCase(req.Header("expect"));
  req.ExpectContinue = expect == "100-continue";
  if (!expect.empty() && !req.ExpectContinue) return Fail(status, message, 417, "unsupported Expect");
  return true;
}

}  // namespace

// ---- TConn ----

TConn::TConn(int fd, std::string peer_ip, int32_t peer_port)
    : Fd(fd), PeerIp(std::move(peer_ip)), PeerPort(peer_port) {}

TConn::~TConn() { Close(); }

void TConn::Close() {
  if (Ssl) {
    Ssl->Shutdown();
    Ssl.reset();
  }
  if (Fd >= 0) {
    ::shutdown(Fd, SHUT_RDWR);
    ::close(Fd);
    Fd = -1;
  }
  Closed = true;
}

void TConn::LingerClose(int32_t max_ms, int64_t max_bytes) {
  if (Fd >= 0 && !Ssl) {
    ::shutdown(Fd, SHUT_WR);
    const int64_t deadline = MonotonicMs() + max_ms;
    char buf[kFillBytes];
    int64_t dropped = 0;
    while (dropped < max_bytes) {
      const ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        dropped += n;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0 || WaitFor(POLLIN, left) != EWait::Ready) break;
    }
  }
  Close();
}

bool TConn::InputPending() { return Fd >= 0 && WaitFor(POLLIN, 0) == EWait::Ready; }

void TConn::AttachSecureLayer(std::unique_ptr<TSecureLayer> layer) { Ssl = std::move(layer); }

EWait TConn::WaitFor(short events, int64_t timeout_ms) {
  return WaitFd(Fd, events, MonotonicMs() + std::max<int64_t>(timeout_ms, 0));
}

namespace {

TIoResult FromReceived(ssize_t n) {
  if (n == 0) return {.status = EIo::End};
  return {.status = EIo::Data, .count = n};
}

TIoResult FromWait(EWait wait) { return {.status = wait == EWait::TimedOut ? EIo::TimedOut : EIo::Failed}; }

}  // namespace

TIoResult TConn::ReceiveSome(char* buf, int count, int64_t timeout_ms) {
  if (!Ssl) {
    if (timeout_ms < kMinSocketTimeoutMs || !SetReceiveTimeout(timeout_ms)) {
      const EWait ready = WaitFor(POLLIN, timeout_ms);
      if (ready != EWait::Ready) return FromWait(ready);
      const ssize_t n = ::recv(Fd, buf, static_cast<size_t>(count), MSG_DONTWAIT);
      if (n >= 0) return FromReceived(n);
      return {.status = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? EIo::TimedOut : EIo::Failed};
    }
    // One blocking receive instead of a poll and a receive. The socket's
    // time-out may end the wait a little early; the rest is waited for here.
    const int64_t deadline = MonotonicMs() + timeout_ms;
    for (;;) {
      const ssize_t n = ::recv(Fd, buf, static_cast<size_t>(count), 0);
      if (n >= 0) return FromReceived(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {.status = EIo::Failed};
      const EWait ready = WaitFor(POLLIN, deadline - MonotonicMs());
      if (ready != EWait::Ready) return FromWait(ready);
    }
  }
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    const TIoResult got = Ssl->Read(buf, count);
    if (got.status != EIo::WouldBlock) return got;
    const int64_t left = deadline - MonotonicMs();
    if (left < 1) return {.status = EIo::TimedOut};
    const EWait ready = WaitFor(Ssl->WantsWrite() ? POLLOUT : POLLIN, left);
    if (ready != EWait::Ready) return FromWait(ready);
  }
}

bool TConn::SetReceiveTimeout(int64_t timeout_ms) {
  // A time-out set a little below the one asked for serves later calls that
  // ask for about the same, so a keep-alive connection sets it once.
  if (rcv_timeout_ms_ > 0 && rcv_timeout_ms_ <= timeout_ms && rcv_timeout_ms_ >= timeout_ms - timeout_ms / 8)
    return true;
  const int64_t ms = timeout_ms - timeout_ms / 16;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  rcv_timeout_ms_ = ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? ms : 0;
  return rcv_timeout_ms_ > 0;
}

TIoResult TConn::Fill(int64_t timeout_ms) {
  if (Fd < 0) return {.status = EIo::End};
  char buf[kFillBytes];
  const TIoResult got = ReceiveSome(buf, kFillBytes, timeout_ms);
  if (got.status != EIo::Data) return got;
  if (BufPos > 0) {
    Buf.erase(0, BufPos);
    BufPos = 0;
  }
  Buf.append(buf, static_cast<size_t>(got.count));
  BytesIn += got.count;
  return got;
}

TReadResult TConn::ReadLine(int64_t max_length, int64_t timeout_ms, std::string& line, ELineFault& fault) {
  line.clear();
  fault = ELineFault::None;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  size_t scanned = 0;  // bytes after BufPos known to hold no line feed
  size_t lf;
  for (;;) {
    lf = Buf.find('\n', BufPos + scanned);
    if (lf != std::string::npos) break;
    scanned = Buf.size() - BufPos;
    if (Available() > max_length + 2) {
      fault = ELineFault::TooLong;
      return rrError;
    }
    const int64_t left = deadline - MonotonicMs();
    if (left < 0) return rrTimeout;
    const EIo got = Fill(left).status;
    if (got == EIo::End) {
      if (Available() == 0) return rrEof;
      fault = ELineFault::BadLineEnd;
      return rrError;
    }
    if (got == EIo::TimedOut) return rrTimeout;
    if (got != EIo::Data) return rrError;
  }
  if (lf == BufPos || Buf[lf - 1] != '\r' || std::memchr(Buf.data() + BufPos, '\r', lf - 1 - BufPos) != nullptr) {
    fault = ELineFault::BadLineEnd;
    return rrError;
  }
  const size_t length = lf - 1 - BufPos;
  line.assign(Buf, BufPos, length);
  BufPos = lf + 1;
  if (static_cast<int64_t>(length) > max_length) {
    fault = ELineFault::TooLong;
    return rrError;
  }
  return rrOk;
}

TIoResult TConn::ReadBytes(char* dest, int64_t count, int64_t timeout_ms) {
  if (Available() == 0) {
    const TIoResult got = Fill(timeout_ms);
    if (got.status != EIo::Data) return got;
  }
  const int64_t take = std::min(count, Available());
  std::memcpy(dest, Buf.data() + BufPos, static_cast<size_t>(take));
  BufPos += static_cast<size_t>(take);
  return {.status = EIo::Data, .count = take};
}

bool TConn::WriteAll(const char* data, size_t length, int64_t timeout_ms) {
  if (Fd < 0) return false;
  while (length > 0) {
    if (!Ssl) {
      // Never a blocking send: a peer that stops reading must hit the time-out.
      const ssize_t n = ::send(Fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        length -= static_cast<size_t>(n);
        BytesOut += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && WaitToWrite(POLLOUT, timeout_ms)) {
        continue;
      }
    } else {
      const int piece = static_cast<int>(std::min<size_t>(length, 1 << 30));
      const TIoResult sent = Ssl->Write(data, piece);
      if (sent.status == EIo::Data) {
        data += sent.count;
        length -= static_cast<size_t>(sent.count);
        BytesOut += sent.count;
        continue;
      }
      if (sent.status == EIo::WouldBlock && WaitToWrite(Ssl->WantsWrite() ? POLLOUT : POLLIN, timeout_ms)) continue;
    }
    Closed = true;
    return false;
  }
  return true;
}

void TConn::BeginResponse() {
  write_waited_ms_ = 0;
  waited_from_bytes_ = -1;
}

bool TConn::WaitToWrite(short events, int64_t timeout_ms) {
  // Bytes that went into the socket's buffers before the first wait were
  // never the peer's reading.
  if (waited_from_bytes_ < 0) waited_from_bytes_ = BytesOut;
  const int64_t budget = timeout_ms + FloorMs(BytesOut - waited_from_bytes_) - write_waited_ms_;
  const int64_t limit = std::min(timeout_ms, budget);
  if (limit <= 0) return false;
  const int64_t before = MonotonicMs();
  const EWait ready = WaitFor(events, limit);
  write_waited_ms_ += MonotonicMs() - before;
  return ready == EWait::Ready;
}

bool TConn::WriteStr(std::string_view text, int64_t timeout_ms) {
  return text.empty() || WriteAll(text.data(), text.size(), timeout_ms);
}

bool TConn::WriteParts(std::initializer_list<std::string_view> parts, int64_t timeout_ms) {
  if (Fd < 0) return false;
  if (Ssl) {
    // One TLS record for small pieces instead of one per part.
    size_t total = 0;
    for (const std::string_view part : parts) total += part.size();
    if (total <= kFillBytes) {
      std::string joined;
      joined.reserve(total);
      for (const std::string_view part : parts) joined.append(part);
      return WriteStr(joined, timeout_ms);
    }
    for (const std::string_view part : parts) {
      if (!WriteStr(part, timeout_ms)) return false;
    }
    return true;
  }
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t count = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == kMaxParts) return false;
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    const ssize_t n = ::sendmsg(Fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      BytesOut += n;
      for (auto left = static_cast<size_t>(n); left > 0;) {
        const size_t take = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        left -= take;
        if (iov[first].iov_len == 0) ++first;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && WaitToWrite(POLLOUT, timeout_ms)) {
      continue;
    }
    Closed = true;
    return false;
  }
  return true;
}

// ---- TRequest and ReadRequest ----

std::string TRequest::Header(std::string_view name) const {
  const std::string key = AsciiLowerCase(name);
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return {};
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::strchr("!#$%&'*+-.^_|~`", c) == nullptr) return false;
  }
  return true;
}

TReadResult ReadRequest(TConn& conn, const TLimits& limits, std::unique_ptr<TRequest>& request, int& status,
                        std::string& message, int64_t request_line_ms) {
  request.reset();
  if (conn.Available() == 0) {
    const EIo first = conn.Fill(request_line_ms).status;
    if (first == EIo::End) return rrEof;
    if (first == EIo::TimedOut) return rrTimeout;
    if (first != EIo::Data) {
      Fail(status, message, 400, "malformed request line");
      return rrError;
    }
  }
  // One deadline for the whole head: a client that sends it a byte at a time
  // holds the connection no longer than one that sends nothing.
  const int64_t deadline = MonotonicMs() + limits.HeaderTimeoutMs;
  std::string line;
  ELineFault fault = ELineFault::None;
  TReadResult r = conn.ReadLine(limits.MaxLine, deadline - MonotonicMs(), line, fault);
  int empty_lines = 0;
  while (r == rrOk && line.empty()) {
    if (++empty_lines > kMaxLeadingEmptyLines) {
      Fail(status, message, 400, "malformed request line");
      return rrError;
    }
    r = conn.ReadLine(limits.MaxLine, deadline - MonotonicMs(), line, fault);
  }
  if (r == rrEof || r == rrTimeout) return r;
  if (r == rrError) {
    Fail(status, message, fault == ELineFault::TooLong ? 414 : 400,
         fault == ELineFault::TooLong ? "request line too long" : "malformed request line");
    return rrError;
  }
  auto req = std::make_unique<TRequest>();
  if (!ParseRequestLine(line, *req, status, message)) return rrError;
  bool saw_content_length = false;
  const TReadResult head = ReadHeaders(conn, limits, deadline, *req, saw_content_length, status, message);
  if (head != rrOk) return head;
  if (!CheckFraming(*req, saw_content_length, status, message)) return rrError;
  request = std::move(req);
  return rrOk;
}

// ---- TBodyReader ----

TBodyReader::TBodyReader(TConn& conn, const TRequest& request, const TLimits& limits, int64_t max_body)
    : Conn(conn),
      Request(request),
      Limits(limits),
      Remaining(std::max<int64_t>(request.ContentLength, 0)),
      MaxBody(max_body),
      Done(!request.HasBody()),
      credit_us_(int64_t{limits.BodyIdleMs} * 1000) {}

int64_t TBodyReader::WaitBudget() const { return credit_us_ / 1000; }

void TBodyReader::Earn(int64_t bytes) {
  credit_us_ = std::min(credit_us_ + bytes * 1000000 / kFloorBytesPerSecond, int64_t{Limits.BodyIdleMs} * 1000);
}

template <typename F>
auto TBodyReader::Waited(F read) {
  const int64_t before = MonotonicMs();
  auto result = read(WaitBudget());
  credit_us_ -= (MonotonicMs() - before) * 1000;
  return result;
}

TReadResult TBodyReader::ReadBodyLine(int64_t max_length, std::string& line) {
  ELineFault fault = ELineFault::None;
  return Waited([&](int64_t budget) { return Conn.ReadLine(max_length, budget, line, fault); });
}

TIoResult TBodyReader::ReadBodyBytes(char* buf, int64_t count) {
  // What has arrived is delivered; a wait needs time left in the budget.
  if (Conn.Available() == 0 && WaitBudget() <= 0) return {.status = EIo::TimedOut};
  return Waited([&](int64_t budget) { return Conn.ReadBytes(buf, count, budget); });
}

int64_t TBodyReader::ReadChunkSize() {
  std::string line;
  const TReadResult r = ReadBodyLine(80, line);
  if (r == rrTimeout) return -3;
  if (r == rrEof) return -4;
  if (r != rrOk) return -2;
  const std::string size = TrimControls(std::string_view(line).substr(0, line.find(';')));
  if (size.empty() || size.size() >= 16) return -2;
  int64_t value = 0;
  for (const char c : size) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return -2;
    value = value * 16 + digit;
  }
  ChunkLeft = value;
  return 0;
}

int64_t TBodyReader::ReadTrailers() {
  for (int lines = 0;; ++lines) {
    if (lines == kMaxTrailerLines) return -2;
    std::string line;
    const TReadResult r = ReadBodyLine(Limits.MaxHeaderBytes, line);
    if (r == rrTimeout) return -3;
    if (r != rrOk) return -2;
    if (line.empty()) break;
  }
  LastChunk = true;
  Done = true;
  return 0;
}

int64_t TBodyReader::Read(char* buf, int64_t max_count) {
  if (Done) return 0;
  if (!Request.Chunked) {
    if (Remaining == 0) {
      Done = true;
      return 0;
    }
    const TIoResult got = ReadBodyBytes(buf, std::min(max_count, Remaining));
    if (got.status == EIo::TimedOut) return -3;
    if (got.status != EIo::Data) return -4;
    const int64_t n = got.count;
    Remaining -= n;
    Total += n;
    Earn(n);
    return n;
  }
  if (ChunkLeft == 0) {
    if (LastChunk) {
      Done = true;
      return 0;
    }
    const int64_t sized = ReadChunkSize();
    if (sized < 0) return sized;
    if (ChunkLeft == 0) return ReadTrailers();
  }
  const TIoResult got = ReadBodyBytes(buf, std::min(max_count, ChunkLeft));
  if (got.status == EIo::TimedOut) return -3;
  if (got.status != EIo::Data) return -4;
  const int64_t n = got.count;
  ChunkLeft -= n;
  Total += n;
  Earn(n);
  if (MaxBody > 0 && Total > MaxBody) return -1;
  if (ChunkLeft == 0) {
    std::string line;
    const TReadResult r = ReadBodyLine(2, line);
    if (r == rrTimeout) return -3;
    if (r != rrOk || !line.empty()) return -2;
  }
  return n;
}
