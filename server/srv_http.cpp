/*
 * Reads HTTP/1.x requests from a socket, plain or through a TLS layer, and writes response bytes
 * back. Input passes through one buffer: Fill appends what was received, and ReadLine and
 * ReadBytes consume it from BufPos on, so bytes after a head stay there for the body or the next
 * request. ReadRequest checks a whole head before handing out a TRequest. A TBodyReader then
 * decodes the body from the same connection and must reach its end before another head can be
 * read. Heads are bounded by a deadline, bodies by an earned time credit, writes by a budget
 * restarted in BeginResponse.
 */
#include "srv_http.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "srv_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The size of one receive, and also the largest total that WriteParts joins into a single TLS
// write.
constexpr int kFillBytes = 16384;
// Shorter waits are polled: a socket time-out of 0 would mean no time-out.
constexpr int64_t kMinSocketTimeoutMs = 20;
// Clients may send a stray CR LF after a body; more than this is not a request.
constexpr int kMaxLeadingEmptyLines = 4;
// The trailer section may hold this many lines, its closing empty line included.
constexpr int kMaxTrailerLines = 50;

// Returns false in every case, so a check can record its status and message and leave in one
// return statement.
bool Fail(int& status, std::string& message, int code, std::string text) {
  status = code;
  message = std::move(text);
  return false;
}

// Compares exactly: AddHeaderLine stores names in lower case, so `name` must be lower case too.
// Unlike TRequest::Header, the null result tells a missing header from an empty one. The pointer
// leads into Headers, so use it before adding another header.
std::string* FindHeader(TRequest& req, const std::string& name) {
  for (auto& [key, value] : req.Headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Splits at the first and the last space, so stray spaces end up in the target and are refused
// there: "GET /a b HTTP/1.1" gives the target "/a b". With two spaces and no target, "GET
// HTTP/1.1", the rest starts with the last space and the line is malformed.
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
    // Bytes from 128 up pass, so a target may hold raw non-ASCII text.
    if (b < 33 || b == 127) return Fail(status, message, 400, "control character in target");
  }
  if (req.Version == "HTTP/1.0") {
    req.Http10 = true;
  } else if (req.Version != "HTTP/1.1") {
    // A well-formed but unsupported version such as HTTP/2.0 gets 505; a last word that does not
    // start with "HTTP/" gets 400.
    if (req.Version.rfind("HTTP/", 0) == 0) return Fail(status, message, 505, "only HTTP/1.0 and HTTP/1.1");
    return Fail(status, message, 400, "malformed request line (no HTTP version)");
  }
  return true;
}

// One non-empty header line into the request.
bool AddHeaderLine(const std::string& line, TRequest& req, bool& saw_content_length, int& status,
                   std::string& message) {
  // Reads line[0] unchecked, so the caller must have dealt with the empty line first.
  if (line[0] == ' ' || line[0] == '\t') {
    return Fail(status, message, 400, "obsolete header line folding is not accepted");
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return Fail(status, message, 400, "header without a colon");
  // The name is not trimmed, so "Host : x" yields "host " with a blank, which fails the token
  // check instead of passing as a Host header.
  const std::string name = AsciiLowerCase(std::string_view(line).substr(0, colon));
  if (!IsToken(name)) return Fail(status, message, 400, "bad header name");
  const std::string value(TrimControls(std::string_view(line).substr(colon + 1)));
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) {
      return Fail(status, message, 400, "control character in a header value");
    }
  }
  // Set even when the value is empty, so that CheckFraming refuses an empty Content-Length rather
  // than taking the request for one without a body.
  if (name == "content-length") saw_content_length = true;
  std::string* old = FindHeader(req, name);
  // Also after an empty one: two Host lines name two hosts to whoever reads the last.
  if (old != nullptr && name == "host") return Fail(status, message, 400, "more than one Host header");
  // Repeated headers become one entry: values "a" and "b" are stored as "a, b", cookies as "a; b",
  // and an equal Content-Length is kept once. An empty earlier value is replaced, which avoids a
  // leading separator.
  if (old == nullptr) {
    req.Headers.emplace_back(name, value);
  } else if (old->empty()) {
    *old = value;
  } else if (name == "cookie") {
    *old += "; " + value;
  } else if (name == "content-length") {
    if (*old != value) return Fail(status, message, 400, "conflicting Content-Length headers");
  } else {
    *old += ", " + value;
  }
  return true;
}

// Reads header lines up to the empty one. Time-out and end of stream are passed on with status and
// message untouched; only rrError fills them in.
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
    // The 2 stands for the CR LF that ReadLine removed. ReadLine limits a single line; this sum
    // limits all header lines together, without the request line.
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

// The codings of a Transfer-Encoding value, lower-cased, empty list items left out.
std::vector<std::string> TransferCodings(std::string_view value) {
  std::vector<std::string> codings;
  // The min turns "no comma" into the end of the value, and start then steps past it to end the
  // loop. For "gzip, chunked", 13 bytes long, start goes 0, 5, 14.
  for (size_t start = 0; start <= value.size();) {
    const size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view item = TrimControlsView(value.substr(start, comma - start));
    if (!item.empty()) codings.push_back(AsciiLowerCase(item));
    start = comma + 1;
  }
  return codings;
}

// Only a body whose last coding is chunked has an end this server can find;
// any other framing would be read one way here and another by a proxy in front.
bool CheckTransferCoding(std::string_view value, int& status, std::string& message) {
  const std::vector<std::string> codings = TransferCodings(value);
  if (codings.empty() || codings.back() != "chunked") {
    return Fail(status, message, 400, "Transfer-Encoding must end with \"chunked\"");
  }
  // Checks the codings before the last one, without their parameters. "chunked, chunked" is
  // malformed and gets 400, while "gzip, chunked" is valid but unsupported and gets 501 after the
  // loop.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    const std::string_view name = TrimControlsView(std::string_view(codings[i]).substr(0, codings[i].find(';')));
    if (!IsToken(name)) return Fail(status, message, 400, "bad Transfer-Encoding");
    if (name == "chunked") return Fail(status, message, 400, "\"chunked\" applied more than once");
  }
  if (codings.size() > 1) return Fail(status, message, 501, "only \"chunked\" transfer coding");
  return true;
}

// Derives from the headers how the body is delimited and whether the connection may be reused.
// With neither Transfer-Encoding nor Content-Length, Chunked and ContentLength keep their initial
// values.
bool CheckFraming(TRequest& req, bool saw_content_length, int& status, std::string& message) {
  req.Host = req.Header("host");
  if (!req.Http10 && req.Host.empty()) return Fail(status, message, 400, "HTTP/1.1 requires a Host header");
  // A proxy joins repeated Host lines with a comma.
  if (req.Host.find(',') != std::string::npos) return Fail(status, message, 400, "more than one Host value");
  const bool has_coding = FindHeader(req, "transfer-encoding") != nullptr;
  if (has_coding) {
    // With both headers present, two readers could disagree on where the body ends and so on where
    // the next request starts.
    if (saw_content_length) return Fail(status, message, 400, "both Transfer-Encoding and Content-Length");
    if (!CheckTransferCoding(req.Header("transfer-encoding"), status, message)) return false;
    req.Chunked = true;
  } else if (saw_content_length) {
    const std::string text = req.Header("content-length");
    // Digits only: a sign, a blank or a joined list such as "5, 6" is refused before anything is
    // converted.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(status, message, 400, "bad Content-Length");
    }
    // Up to 18 digits fit into int64_t, whose largest value has 19. The test counts characters, so
    // leading zeros count as well.
    if (text.size() >= 19) return Fail(status, message, 413, "Content-Length too large");
    req.ContentLength = static_cast<int64_t>(ParseDigits(text).value_or(0));
  }
  const std::string connection = AsciiLowerCase(req.Header("connection"));
  if (req.Http10) {
    // A 1.0 peer that sends a transfer coding cannot be trusted to frame the next request.
    req.KeepAlive = connection.find("keep-alive") != std::string::npos && !has_coding;
  } else {
    // HTTP/1.1 connections persist unless the client says close; for 1.0, above, the client has to
    // ask for keep-alive.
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

// The TLS layer is shut down first, while the descriptor it works over is still open. Fd becomes
// -1, so a repeated call, such as the one from the destructor, does not close a descriptor number
// that has since been reused.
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

// Stops sending, then reads and drops what the peer still sends. Closing a TCP socket with unread
// input can reset the connection and destroy a response the peer has not read yet. Ends at the
// peer's end of stream, an error, the time limit or max_bytes. TLS connections go straight to
// Close.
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
      // When nothing is pending the loop waits for more; n == 0 means that the peer has closed its
      // side.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0 || WaitFor(POLLIN, left) != EWait::Ready) break;
    }
  }
  Close();
}

// Asks the socket without waiting. Bytes already in Buf are not considered; Available tells about
// those.
bool TConn::InputPending() { return Fd >= 0 && WaitFor(POLLIN, 0) == EWait::Ready; }

void TConn::AttachSecureLayer(std::unique_ptr<TSecureLayer> layer) { Ssl = std::move(layer); }

// A negative time-out counts as 0, which makes this a check without waiting, so callers may pass a
// deadline that has just gone by.
EWait TConn::WaitFor(short events, int64_t timeout_ms) {
  return WaitFd(Fd, events, MonotonicMs() + std::max<int64_t>(timeout_ms, 0));
}

namespace {

// Takes the result of a receive that did not fail: n must be 0 or more, and 0 is the peer's end of
// stream.
TIoResult FromReceived(ssize_t n) {
  if (n == 0) return {.status = EIo::End};
  return {.status = EIo::Data, .count = n};
}

TIoResult FromWait(EWait wait) { return {.status = wait == EWait::TimedOut ? EIo::TimedOut : EIo::Failed}; }

}  // namespace

// Makes one successful receive of at most `count` bytes, with whichever wait suits the connection:
// a poll for short time-outs or when the socket option cannot be set, the socket's own time-out
// otherwise, and for TLS a read followed by a poll when needed.
TIoResult TConn::ReceiveSome(char* buf, int count, int64_t timeout_ms) {
  if (!Ssl) {
    if (timeout_ms < kMinSocketTimeoutMs || !SetReceiveTimeout(timeout_ms)) {
      const EWait ready = WaitFor(POLLIN, timeout_ms);
      if (ready != EWait::Ready) return FromWait(ready);
      const ssize_t n = ::recv(Fd, buf, static_cast<size_t>(count), MSG_DONTWAIT);
      if (n >= 0) return FromReceived(n);
      // Readiness can turn out to be false, so finding nothing after the poll is reported as a
      // time-out and not as a failure.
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
    // Read comes before the wait because a TLS layer may already hold decrypted bytes that a poll
    // on the socket would not show.
    const TIoResult got = Ssl->Read(buf, count);
    if (got.status != EIo::WouldBlock) return got;
    const int64_t left = deadline - MonotonicMs();
    if (left < 1) return {.status = EIo::TimedOut};
    // A TLS read may first have to send protocol data, so the layer decides which direction to
    // wait for.
    const EWait ready = WaitFor(Ssl->WantsWrite() ? POLLOUT : POLLIN, left);
    if (ready != EWait::Ready) return FromWait(ready);
  }
}

// Returns false when the option could not be set, and the caller then polls. Example: 10000 ms
// sets 9375. A later 9500 reuses it, since 9375 lies between 8313 and 9500; a later 9000 sets it
// anew, as a longer value would outlast the request.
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

// Receives once and appends to Buf. The consumed part before BufPos is removed first, which keeps
// the buffer from growing over a long connection but moves the unread bytes: positions in Buf are
// not valid after this call.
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

// Takes one line ended by CR LF and returns it without them. The deadline covers the whole line,
// however many receives it takes. rrEof is returned only when the stream ends between lines; an
// end inside a line is BadLineEnd. rrError with fault None means that the receive failed.
TReadResult TConn::ReadLine(int64_t max_length, int64_t timeout_ms, std::string& line, ELineFault& fault) {
  line.clear();
  fault = ELineFault::None;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  size_t scanned = 0;  // bytes after BufPos known to hold no line feed
  size_t lf;
  for (;;) {
    lf = Buf.find('\n', BufPos + scanned);
    if (lf != std::string::npos) break;
    // Kept relative to BufPos because Fill may move the unread bytes to the front. It saves
    // searching the same bytes again after each receive.
    scanned = Buf.size() - BufPos;
    if (Available() > max_length + 2) {
      fault = ELineFault::TooLong;
      return rrError;
    }
    const int64_t left = deadline - MonotonicMs();
    // Exactly 0 ms left still allows one Fill, which picks up data that has already arrived
    // without waiting.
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
  // Refuses a bare line feed and a CR anywhere but right before the line feed, so no other reader
  // can see a line break where this one does not. For "ab\r\n" at BufPos 0, lf is 3, the length is
  // 2 and BufPos moves to 4.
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

// Delivers at most `count` bytes and often fewer: buffered bytes are handed out without touching
// the socket, and otherwise a single Fill supplies them. Callers have to loop for an exact amount.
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
  return WriteAllFlagged(data, length, timeout_ms, 0);
}

// The time-out applies to waiting, not to the call as a whole. BytesOut is updated after each
// partial send because WaitToWrite grants time for the progress it shows. On failure Closed is
// set, since an unknown part of the data may be out and the response cannot be resumed.
bool TConn::WriteAllFlagged(const char* data, size_t length, int64_t timeout_ms, int flags) {
  if (Fd < 0) return false;
  while (length > 0) {
    if (!Ssl) {
      // Never a blocking send: a peer that stops reading must hit the time-out.
      const ssize_t n = ::send(Fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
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
      // Write takes an int, so larger data goes out in pieces. After WouldBlock the same pointer
      // and length are offered again.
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

// Returns the file bytes sent, without the head; fewer than `count` means that the file ended
// early. -1 is a failure or a connection this cannot serve, being closed or TLS. -2 means sendfile
// is not usable here; the head has already been written by then, so a caller that falls back must
// send only the file's bytes.
int64_t TConn::SendFile(std::string_view head, int file_fd, int64_t offset, int64_t count, int64_t timeout_ms) {
  if (Fd < 0 || Ssl) return -1;
  // The head waits in the socket for the file's first bytes: one packet, not two.
  if (!head.empty() && !WriteAllFlagged(head.data(), head.size(), timeout_ms, MSG_MORE)) return -1;
  // sendfile has no flag against blocking, and a blocking one would outwait
  // the write time-out; the socket blocks again for the reads after it.
  const int flags = ::fcntl(Fd, F_GETFL);
  if (flags < 0 || ::fcntl(Fd, F_SETFL, flags | O_NONBLOCK) != 0) return -2;
  const int64_t sent = SendFileNonBlocking(file_fd, offset, count, timeout_ms);
  ::fcntl(Fd, F_SETFL, flags);
  return sent;
}

int64_t TConn::SendFileNonBlocking(int file_fd, int64_t offset, int64_t count, int64_t timeout_ms) {
  constexpr int64_t kMostPerCall = int64_t{1} << 30;
  off_t at = static_cast<off_t>(offset);
  int64_t sent = 0;
  while (sent < count) {
    // sendfile advances `at` and leaves the descriptor's own file position alone, so a retry goes
    // on where the last call stopped.
    const ssize_t n = ::sendfile(Fd, file_fd, &at, static_cast<size_t>(std::min(count - sent, kMostPerCall)));
    if (n > 0) {
      sent += n;
      BytesOut += n;
      continue;
    }
    if (n == 0) break;  // the file shrank
    const int err = errno;
    if (err == EINTR || (err == EAGAIN && WaitToWrite(POLLOUT, timeout_ms))) continue;
    // Only before the first file byte can the caller switch to another method; later the same
    // errors count as a broken connection.
    if (sent == 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) return -2;
    Closed = true;
    return -1;
  }
  return sent;
}

// Call before each response: the waiting time adds up until it is reset here, and would otherwise
// be charged to the next response on the connection.
void TConn::BeginResponse() {
  write_waited_ms_ = 0;
  waited_from_bytes_ = -1;
}

bool TConn::WaitToWrite(short events, int64_t timeout_ms) {
  // Bytes that went into the socket's buffers before the first wait were
  // never the peer's reading.
  if (waited_from_bytes_ < 0) waited_from_bytes_ = BytesOut;
  // The total wait per response is timeout_ms plus what FloorMs grants for bytes sent since the
  // first wait. With a time-out of 10000, a grant of 1000 and 4000 already waited, the budget is
  // 7000 ms. A peer that takes a few bytes now and then therefore cannot renew the full time-out
  // each time.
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

// Sends the parts in order, on a plain socket with one gathering call where possible. More than 8
// non-empty parts are refused there before anything is sent, and Closed stays unset.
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
    // An empty part left at the end would make sendmsg return 0, which the loop below takes for a
    // failure.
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
      // Steps over what was sent. With parts of 10 and 20 bytes and n = 15, the first is used up
      // and the second starts 5 bytes further on with 15 left.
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
  // Stored names are in lower case, so folding the argument is enough for a case-insensitive
  // lookup. A missing header and an empty one both give an empty string.
  const std::string key = AsciiLowerCase(name);
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return {};
}

namespace {

bool IsHttpTokenChar(char c) {
  // strchr also finds the terminating zero of its list, so '\0' has to be excluded first.
  return IsAsciiLetter(c) || IsAsciiDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_|~`", c) != nullptr);
}

}  // namespace

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsHttpTokenChar); }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads what `accept` takes from `at` on; false when it takes nothing.
template <typename F>
bool TakeRun(std::string_view text, size_t& at, F accept) {
  // `at` stops at the first character not accepted, or at the end, and is unchanged when the
  // result is false.
  const size_t start = at;
  while (at < text.size() && accept(text[at])) ++at;
  return at > start;
}

// A quoted string from the double quote at `at`; false when unclosed or
// holding a control byte.
bool TakeQuoted(std::string_view text, size_t& at) {
  const auto is_text = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  };
  for (++at; at < text.size(); ++at) {
    if (text[at] == '"') {
      ++at;
      return true;
    }
    // A backslash takes the next character literally, so an escaped quote does not end the string.
    // That character must still be allowed text, and a backslash at the very end fails.
    if (text[at] == '\\') ++at;
    if (at == text.size() || !is_text(text[at])) return false;
  }
  return false;
}

}  // namespace

// Accepts an empty text or a run of ";name" and ";name=value" with blanks around the signs, where
// a value is a token or a quoted string. Blanks must be followed by more: ";a=1" passes, ";a=1 "
// does not.
bool IsChunkExtensions(std::string_view text) {
  size_t at = 0;
  const auto skip_blanks = [&] { TakeRun(text, at, IsBlank); };
  while (at < text.size()) {
    skip_blanks();
    if (at == text.size() || text[at] != ';') return false;
    ++at;
    skip_blanks();
    if (!TakeRun(text, at, IsHttpTokenChar)) return false;
    const size_t after_name = at;
    skip_blanks();
    if (at == text.size() || text[at] != '=') {
      // Goes back to before the blanks, so the next round demands a ';' after them. Without this,
      // ";a " would be accepted with its trailing blank.
      at = after_name;
      continue;
    }
    ++at;
    skip_blanks();
    const bool value = at < text.size() && text[at] == '"' ? TakeQuoted(text, at) : TakeRun(text, at, IsHttpTokenChar);
    if (!value) return false;
  }
  return true;
}

// `request` is set only with rrOk and is null otherwise; status and message are filled in only
// with rrError. request_line_ms limits the wait for the first byte, which on a reused connection
// is the idle time, and is skipped when bytes are already buffered.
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
  // Four empty lines are passed over and the fifth is an error. They share the deadline of the
  // head.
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

// Rounded down to whole milliseconds. It can be negative, as a read may take longer than the
// credit that was left.
int64_t TBodyReader::WaitBudget() const { return credit_us_ / 1000; }

// Received bytes buy waiting time: kFloorBytesPerSecond of them earn 1000000 microseconds, one
// second. The cap at BodyIdleMs keeps a fast start from saving up for a long stall later.
void TBodyReader::Earn(int64_t bytes) {
  credit_us_ = std::min(credit_us_ + bytes * 1000000 / kFloorBytesPerSecond, int64_t{Limits.BodyIdleMs} * 1000);
}

// Runs one read with the current budget and charges the time it took to the credit. Earning is
// left to Read, so chunk size lines and trailers use up credit without adding any.
template <typename F>
auto TBodyReader::Waited(F read) {
  const int64_t before = MonotonicMs();
  auto result = read(WaitBudget());
  credit_us_ -= (MonotonicMs() - before) * 1000;
  return result;
}

// Works even with the credit used up as long as the whole line is buffered, since ReadLine looks
// there before it checks the time. The fault is dropped; callers treat each rrError alike.
TReadResult TBodyReader::ReadBodyLine(int64_t max_length, std::string& line) {
  ELineFault fault = ELineFault::None;
  return Waited([&](int64_t budget) { return Conn.ReadLine(max_length, budget, line, fault); });
}

TIoResult TBodyReader::ReadBodyBytes(char* buf, int64_t count) {
  // What has arrived is delivered; a wait needs time left in the budget.
  if (Conn.Available() == 0 && WaitBudget() <= 0) return {.status = EIo::TimedOut};
  return Waited([&](int64_t budget) { return Conn.ReadBytes(buf, count, budget); });
}

// Returns 0 with the size in ChunkLeft, or -3 for a time-out, -4 for end of stream and -2 for
// anything else. "1A;x=1" has two digits and gives 1 * 16 + 10 = 26.
int64_t TBodyReader::ReadChunkSize() {
  std::string line;
  const TReadResult r = ReadBodyLine(80, line);
  if (r == rrTimeout) return -3;
  if (r == rrEof) return -4;
  if (r != rrOk) return -2;
  // The size starts the line, and only extensions may follow it.
  size_t digits = 0;
  int64_t value = 0;
  for (; digits < line.size() && digits < 16 && HexDigitValue(line[digits]) >= 0; ++digits) {
    value = value * 16 + HexDigitValue(line[digits]);
  }
  // At most 15 digits are accepted, which keeps an accepted size below 2^60.
  if (digits == 0 || digits >= 16 || !IsChunkExtensions(std::string_view(line).substr(digits))) return -2;
  ChunkLeft = value;
  return 0;
}

// Reads and discards the trailer lines. The body counts as done only after the closing empty line,
// so that the next request starts at the right byte.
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

// Returns the number of bytes stored, 0 at the end of the body, or a negative code: -1 above
// MaxBody, -2 broken chunk framing, -3 time-out, -4 connection ended or failed. MaxBody is tested
// here for chunked bodies only; otherwise Remaining is the bound.
int64_t TBodyReader::Read(char* buf, int64_t max_count) {
  if (Done) return 0;
  if (!Request.Chunked) {
    if (Remaining == 0) {
      Done = true;
      return 0;
    }
    const TIoResult got = ReadBodyBytes(buf, std::min(max_count, Remaining));
    if (got.status == EIo::TimedOut) return -3;
    // An end of stream before Remaining reaches 0 is an error, so a body cut short is not taken
    // for a complete one.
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
    // A chunk of size 0 is the last one and has no data; the trailer section follows it directly.
    if (ChunkLeft == 0) return ReadTrailers();
  }
  const TIoResult got = ReadBodyBytes(buf, std::min(max_count, ChunkLeft));
  if (got.status == EIo::TimedOut) return -3;
  if (got.status != EIo::Data) return -4;
  const int64_t n = got.count;
  ChunkLeft -= n;
  Total += n;
  Earn(n);
  // Tested after the bytes were stored, so on -1 `buf` has been written to although no count is
  // returned.
  if (MaxBody > 0 && Total > MaxBody) return -1;
  // The CR LF after the data is consumed together with the chunk's last bytes, so ChunkLeft == 0
  // on entry means that a size line comes next. If it is missing, the error is returned instead of
  // n.
  if (ChunkLeft == 0) {
    std::string line;
    const TReadResult r = ReadBodyLine(2, line);
    if (r == rrTimeout) return -3;
    if (r != rrOk || !line.empty()) return -2;
  }
  return n;
}
