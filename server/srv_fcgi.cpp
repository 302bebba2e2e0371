/*
 * Runs one FastCGI exchange over a non-blocking socket, in two phases: SendBody streams the
 * request while already taking answers, then AwaitEnd reads until the exchange settles. Both drive
 * a TPump, which moves bytes between the socket and its buffers, cuts the input into records and
 * turns STDOUT into one head and body pieces for the sink. The flags Ended, Aborted and Broken
 * stop both loops, and RunFcgiRequest derives the result from them. Newly received bytes have no
 * effect until ProcessRecords runs, so it follows the reads.
 */
#include "srv_fcgi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/clock.hpp"
#include "common/connect.hpp"
#include "common/fd_io.hpp"
#include "srv_util.hpp"

namespace {

// SendBody drains the queue before reading more body once it exceeds this. Since each piece is
// flushed before the next is read, only large parameters can reach it.
constexpr size_t kBodyBackPressure = 262144;
// Must not exceed kFcgiMaxContent, because each piece becomes one STDIN record and FcgiRecord cuts
// off what does not fit.
constexpr int kBodyPiece = 32768;
constexpr int kAbortFlushMs = 100;
constexpr int kWaitStepMs = 200;
constexpr size_t kMaxHead = 65536;
constexpr int kMaxHeadLines = 1000;
constexpr size_t kReceiveChunk = 65536;

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has no overflow check: callers pass digits only and limit their number, to 18 at most.
int64_t DigitsValue(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool NameIs(std::string_view name, std::string_view lower) { return AsciiLowerCase(name) == lower; }

// A plain decimal number that fits comfortably in 64 bits, else -1.
int64_t StrictLength(std::string_view text) {
  if (!AllDigits(text) || text.size() > 18) return -1;
  return DigitsValue(text);
}

bool Settled(const TPump& pump) { return pump.Ended || pump.Aborted || pump.Broken; }

// A flush that returned with bytes still queued waited the whole time-out
// without the backend taking or sending anything.
bool Stalled(const TPump& pump) { return !pump.OutBuf.empty() && !Settled(pump); }

}  // namespace

// On false, addr may be partly filled. A Unix path must leave room for the closing NUL in
// sun_path, and a NUL inside it would silently shorten the name.
bool ParseFcgiAddr(std::string_view text, TFcgiAddr& addr) {
  addr = TFcgiAddr{};
  if (text.substr(0, 5) == "unix:") {
    addr.IsUnix = true;
    addr.Path = std::string(text.substr(5));
    return !addr.Path.empty() && addr.Path.size() < sizeof(sockaddr_un::sun_path) &&
           addr.Path.find('\0') == std::string::npos;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  addr.Host = std::string(text.substr(0, colon));
  if (addr.Host == "localhost") addr.Host = "127.0.0.1";
  in_addr ip{};
  if (::inet_pton(AF_INET, addr.Host.c_str(), &ip) != 1) return false;
  const std::string_view port = text.substr(colon + 1);
  // Six digits always fit int32_t, so the range can be tested after the conversion: "009000" gives
  // 9000, while "70000" fails below.
  if (!AllDigits(port) || port.size() > 6) return false;
  addr.Port = static_cast<int32_t>(DigitsValue(port));
  return addr.Port >= 1 && addr.Port <= 65535;
}

// Each failure returns an invalid descriptor, and UniqueFd closes a socket already opened. The
// path length is tested again because an address need not come from ParseFcgiAddr.
UniqueFd FcgiConnect(const TFcgiAddr& addr, int timeout_ms) {
  UniqueFd fd(::socket(addr.IsUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return {};
  sockaddr_un un{};
  sockaddr_in in{};
  const sockaddr* sa = nullptr;
  socklen_t len = 0;
  if (addr.IsUnix) {
    if (addr.Path.empty() || addr.Path.size() >= sizeof un.sun_path) return {};
    un.sun_family = AF_UNIX;
    // The zeroed structure supplies the NUL that ends the path.
    std::memcpy(un.sun_path, addr.Path.data(), addr.Path.size());
    sa = reinterpret_cast<const sockaddr*>(&un);
    len = sizeof un;
  } else {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(addr.Port));
    if (::inet_pton(AF_INET, addr.Host.c_str(), &in.sin_addr) != 1) return {};
    sa = reinterpret_cast<const sockaddr*>(&in);
    len = sizeof in;
  }
  if (ConnectBefore(fd.Get(), sa, len, MonotonicMs() + timeout_ms).status != EConnect::Connected) return {};
  return fd;
}

// Builds the eight-byte header, then the content. Content beyond kFcgiMaxContent is dropped, so
// callers must split it beforehand.
std::string FcgiRecord(uint8_t type, std::string_view content) {
  const size_t n = std::min(content.size(), kFcgiMaxContent);
  std::string rec;
  rec.reserve(8 + n);
  rec += static_cast<char>(1);
  rec += static_cast<char>(type);
  rec += '\0';
  rec += static_cast<char>(1);
  // High byte first: 300 bytes of content are written as 1 and 44.
  rec += static_cast<char>((n >> 8) & 0xFF);
  rec += static_cast<char>(n & 0xFF);
  rec += '\0';
  rec += '\0';
  rec.append(content.data(), n);
  return rec;
}

std::string FcgiLength(size_t length) {
  if (length < 128) return std::string(1, static_cast<char>(length));
  std::string out(4, '\0');
  // The top bit tells the reader that four bytes follow the long form, which leaves 31 bits for
  // the length: 300 becomes 80 00 01 2C in hex.
  out[0] = static_cast<char>(((length >> 24) & 0x7F) | 0x80);
  out[1] = static_cast<char>((length >> 16) & 0xFF);
  out[2] = static_cast<char>((length >> 8) & 0xFF);
  out[3] = static_cast<char>(length & 0xFF);
  return out;
}

std::string FcgiParams(const std::vector<std::string>& params) {
  std::string out;
  std::string cur;  // pairs waiting for the next record
  for (const std::string& line : params) {
    // Without "=" the whole line is the name and the value is empty; "A=b=c" gives the name "A"
    // and the value "b=c".
    const size_t eq = line.find('=');
    const std::string_view name = std::string_view(line).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
    std::string pair = FcgiLength(name.size()) + FcgiLength(value.size());
    pair += name;
    pair += value;
    // Records end between pairs where a pair fits: some backends cannot
    // join a pair split across two records.
    if (!cur.empty() && cur.size() + pair.size() > kFcgiMaxContent && pair.size() <= kFcgiMaxContent) {
      out += FcgiRecord(kFcgiParams, cur);
      cur.clear();
    }
    cur += pair;
    // Only a pair too long for one record gets here. With 70000 bytes waiting, a record of 65535
    // leaves and 4465 bytes stay for following pairs to join.
    while (cur.size() > kFcgiMaxContent) {
      out += FcgiRecord(kFcgiParams, std::string_view(cur).substr(0, kFcgiMaxContent));
      cur.erase(0, kFcgiMaxContent);
    }
  }
  if (!cur.empty()) out += FcgiRecord(kFcgiParams, cur);
  // The empty record ends the parameter stream and is sent even when there are no parameters.
  out += FcgiRecord(kFcgiParams, {});
  return out;
}

// One call makes one entry in out_records_, even for several records, so QueueAbort keeps or drops
// them together. The entries add up to OutBuf.size() plus out_front_sent_; code that changes
// OutBuf must preserve this.
void TPump::Queue(std::string_view records) {
  if (records.empty()) return;
  OutBuf += records;
  out_records_.push_back(records.size());
}

void TPump::QueueAbort() {
  if (!out_records_.empty() && out_front_sent_ > 0) {
    // With an entry of 100 bytes of which 40 are sent, the remaining 60 stay and the abort record
    // follows them.
    OutBuf.resize(out_records_.front() - out_front_sent_);
    out_records_.resize(1);
  } else {
    OutBuf.clear();
    out_records_.clear();
    out_front_sent_ = 0;
  }
  Queue(FcgiRecord(kFcgiAbortRequest, {}));
}

// One send can finish several entries: with entries of 100 and 50, sending 120 removes the first
// and leaves 20 counted against the second.
void TPump::TakeSent(size_t count) {
  OutBuf.erase(0, count);
  out_front_sent_ += count;
  while (!out_records_.empty() && out_front_sent_ >= out_records_.front()) {
    out_front_sent_ -= out_records_.front();
    out_records_.pop_front();
  }
}

// Does at most one recv and only appends to InBuf; a time-out of 0 just looks. Interrupted or
// would-block reads count as Nothing, other errors as Closed.
TPump::ERead TPump::ReadAvailable(int timeout_ms) {
  if (WaitFd(Fd.Get(), POLLIN, MonotonicMs() + timeout_ms) != EWait::Ready) return ERead::Nothing;
  char buf[kReceiveChunk];
  const ssize_t n = ::recv(Fd.Get(), buf, sizeof buf, 0);
  if (n == 0) return ERead::Closed;
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ERead::Nothing : ERead::Closed;
  InBuf.append(buf, static_cast<size_t>(n));
  LastActivity = static_cast<uint64_t>(MonotonicMs());
  return ERead::Data;
}

// The time-out limits each wait, not the whole call, so a slow backend that keeps making progress
// is not cut off. Answers are taken while sending, because a backend blocked on its output might
// stop reading its input. The sink can therefore be called from here, and callers must look at the
// flags afterwards.
bool TPump::Flush(int timeout_ms) {
  while (!OutBuf.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(Fd.Get(), OutBuf.data(), OutBuf.size(), MSG_NOSIGNAL);
    if (n > 0) {
      TakeSent(static_cast<size_t>(n));
      LastActivity = static_cast<uint64_t>(MonotonicMs());
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // A backend that has finished may close before it read all input;
      // its answer can still be waiting in the receive queue.
      while (!Ended && !Aborted && ReadAvailable(0) == ERead::Data) ProcessRecords();
      if (Ended || Aborted) return true;
      Broken = true;
      return false;
    }
    pollfd p{Fd.Get(), POLLIN | POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // A time-out also returns true, with bytes left in OutBuf; Stalled recognises it by them.
    if (r <= 0) return true;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ERead got = ReadAvailable(0);
      if (got == ERead::Closed) {
        Broken = true;
        return false;
      }
      if (got == ERead::Data) {
        ProcessRecords();
        if (Aborted || Ended) return true;
      }
    }
  }
  return true;
}

// Takes whole records and leaves an incomplete one in InBuf for the next call. The content views
// point into InBuf, so it may only be shortened after the loop.
void TPump::ProcessRecords() {
  size_t pos = 0;
  while (InBuf.size() - pos >= 8 && !Aborted && !Ended) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(InBuf[pos + i]); };
    const uint8_t type = byte(1);
    const size_t content_len = (static_cast<size_t>(byte(4)) << 8) | byte(5);
    const size_t padding = byte(6);
    // A record with 300 content bytes and 4 of padding needs 312 bytes in all; with 311 it waits.
    if (InBuf.size() - pos < 8 + content_len + padding) break;
    const std::string_view content = std::string_view(InBuf).substr(pos + 8, content_len);
    pos += 8 + content_len + padding;
    if (type == kFcgiEndRequest) {
      Ended = true;
      // BodyLeft is -1 when no length applies, so only an announced body can be too short.
      if (Sink.HeadersSent && BodyLeft > 0 && ProtocolError.empty()) {
        ProtocolError = "the script's body is shorter than its Content-Length";
      }
    } else if (type == kFcgiStdout) {
      HandleStdout(content);
    } else if (type == kFcgiStderr && !content.empty()) {
      Sink.WriteStderr(std::string(content));
    }
  }
  InBuf.erase(0, pos);
}

// The first reason is kept, as later ones may only follow from it.
void TPump::Fail(const std::string& why) {
  if (ProtocolError.empty()) ProtocolError = why;
  Aborted = true;
}

void TPump::PassBody(std::string_view data) {
  // With 10 bytes left and 25 arriving, 10 go to the sink and the exchange fails. If the sink
  // refuses those 10, no reason is recorded and the result is frClientGone.
  if (BodyLeft >= 0 && static_cast<int64_t>(data.size()) > BodyLeft) {
    const std::string_view allowed = data.substr(0, static_cast<size_t>(BodyLeft));
    BodyLeft = 0;
    if (!allowed.empty() && !Sink.WriteBody(allowed)) {
      Aborted = true;
      return;
    }
    Fail("the script's body is longer than its Content-Length");
    return;
  }
  if (BodyLeft >= 0) BodyLeft -= static_cast<int64_t>(data.size());
  if (!Sink.WriteBody(data)) Aborted = true;
}

void TPump::HandleStdout(std::string_view content) {
  // An empty STDOUT record closes that stream, but completion is taken from END_REQUEST alone.
  if (content.empty()) return;
  if (Sink.HeadersSent) {
    PassBody(content);
    return;
  }
  // Earlier bytes held no terminator, so a new one ends in this content.
  const size_t from = HeadBuf.size() >= 3 ? HeadBuf.size() - 3 : 0;
  HeadBuf += content;
  const std::string_view hb = HeadBuf;
  size_t head_len = 0;
  size_t body_at = 0;
  // A leading blank line means an empty head: status 200, no lines, and the rest is body.
  if (hb.substr(0, 2) == "\r\n") {
    body_at = 2;
  } else if (hb.substr(0, 1) == "\n") {
    body_at = 1;
  } else {
    // Only a terminator that starts within the limit counts.
    const std::string_view window = hb.substr(0, kMaxHead + 4);
    const size_t crlf = window.find("\r\n\r\n", from);
    const size_t lflf = window.find("\n\n", from);
    if (crlf == std::string_view::npos && lflf == std::string_view::npos) {
      if (hb.size() >= kMaxHead + 4) Fail("the script's head is larger than 64 KiB");
      return;
    }
    // The earlier terminator wins. A missing one is npos, the largest size_t, so it loses the
    // comparison.
    if (crlf <= lflf) {
      head_len = crlf;
      body_at = crlf + 4;
    } else {
      head_len = lflf;
      body_at = lflf + 2;
    }
    // The window is sized for "\r\n\r\n", so a "\n\n" can still be found one or two bytes past the
    // limit.
    if (head_len > kMaxHead) {
      Fail("the script's head is larger than 64 KiB");
      return;
    }
  }
  // The head and body views need storage that outlives the ParseHead call, while HeadBuf is
  // emptied for good.
  const std::string gathered = std::move(HeadBuf);
  HeadBuf.clear();
  ParseHead(std::string_view(gathered).substr(0, head_len), std::string_view(gathered).substr(body_at));
}

void TPump::ParseHead(std::string_view head, std::string_view body) {
  std::string text;
  text.reserve(head.size());
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') continue;
    text += head[i];
  }
  int status = 200;
  int64_t length = -1;
  bool bad_length = false;
  std::vector<std::string> lines;
  size_t start = 0;
  // Lines after the first kMaxHeadLines are ignored, not treated as an error.
  for (int count = 0; start < text.size() && count < kMaxHeadLines; ++count) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = std::string_view(text).substr(start, nl - start);
    start = nl + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value = TrimControls(line.substr(colon + 1));
    if (NameIs(name, "status")) {
      // "404 Not Found" gives 404. Text that is not digits falls back to 200, while "20" is read
      // as 20 and refused below. The Status line itself is not passed on.
      const std::string_view code = std::string_view(value).substr(0, 3);
      status = AllDigits(code) ? static_cast<int>(DigitsValue(code)) : 200;
      continue;
    }
    if (NameIs(name, "content-length")) {
      const int64_t v = StrictLength(value);
      // Repeating the same length is accepted; 10 followed by 12 is not. The flag stays set
      // whatever later lines say.
      if (v < 0 || (length >= 0 && v != length)) bad_length = true;
      length = v;
    }
    lines.push_back(std::string(name) + ": " + value);
  }
  // A Location line turns status 200 into a redirect, even if the script sent that 200 itself.
  if (status == 200) {
    for (const std::string& line : lines) {
      if (NameIs(std::string_view(line).substr(0, 9), "location:")) {
        status = 302;
        break;
      }
    }
  }
  // Both refusals come before HeadersSent is set, so the sink has seen no part of the answer.
  if (bad_length) return Fail("the script sent a bad Content-Length");
  if (status < 200 || status > 599) return Fail("the script sent status " + std::to_string(status));
  Sink.BodyLength = length;
  Sink.HeadersSent = true;
  if (!Sink.WriteHeaders(status, lines)) {
    Aborted = true;
    return;
  }
  // Read back after WriteHeaders because the sink may have set it to -1, which switches off the
  // length check.
  BodyLeft = Sink.BodyLength;
  if (!body.empty()) PassBody(body);
}

namespace {

// The explicit size is needed: the text starts with a NUL, so a plain conversion would give an
// empty view.
const std::string_view kBeginResponder("\0\1\0\0\0\0\0\0", 8);

// Streams the request body while taking the backend's answer. An empty
// result lets the exchange go on to the wait phase.
std::optional<TFcgiResult> SendBody(TPump& pump, TFcgiSink& sink, int idle_ms) {
  char buf[kBodyPiece];
  bool finished = false;
  for (bool first = true; !finished && !Settled(pump); first = false) {
    // ReadBody may wait for the client, so output held by the sink has to leave first.
    if (!sink.FlushPending()) {
      pump.Aborted = true;
      break;
    }
    if (pump.OutBuf.size() > kBodyBackPressure) {
      if (!pump.Flush(idle_ms)) break;
      if (Stalled(pump)) return frTimeout;
      continue;
    }
    // Before the first piece the backend has not seen the request yet.
    if (!first && pump.ReadAvailable(0) == TPump::ERead::Closed) {
      pump.Broken = true;
      break;
    }
    // An answer that has already ended or failed stops the upload before more body is read.
    pump.ProcessRecords();
    if (pump.Aborted || pump.Ended) break;
    const int n = sink.ReadBody(buf, kBodyPiece);
    if (n < 0) {
      sink.BodyError = n;
      pump.QueueAbort();
      pump.Flush(kAbortFlushMs);
      return frBodyError;
    }
    if (n == 0) finished = true;
    // At the end of the body n is 0, and this queues the empty STDIN record that closes the
    // stream.
    pump.Queue(FcgiRecord(kFcgiStdin, std::string_view(buf, static_cast<size_t>(n))));
    if (!pump.Flush(idle_ms)) break;
    if (Stalled(pump)) return frTimeout;
  }
  if (!Settled(pump)) {
    pump.Flush(idle_ms);
    if (Stalled(pump)) return frTimeout;
  }
  pump.ProcessRecords();
  return std::nullopt;
}

// False means only the idle time-out; other endings are in the flags. Waiting in short steps lets
// the sink flush regularly, so the time-out may be noticed up to about one step late.
bool AwaitEnd(TPump& pump, int idle_ms) {
  while (!Settled(pump)) {
    if (!pump.Sink.FlushPending()) {
      pump.Aborted = true;
      break;
    }
    const TPump::ERead got = pump.ReadAvailable(kWaitStepMs);
    if (got == TPump::ERead::Closed) {
      pump.Broken = true;
    } else if (got == TPump::ERead::Data) {
      pump.ProcessRecords();
    } else if (static_cast<int64_t>(static_cast<uint64_t>(MonotonicMs()) - pump.LastActivity) > idle_ms) {
      return false;
    }
  }
  return true;
}

}  // namespace

TFcgiResult RunFcgiRequest(const TFcgiAddr& addr, const std::vector<std::string>& params, TFcgiSink& sink,
                           int connect_timeout_ms, int idle_timeout_ms) {
  TPump pump(sink);
  pump.Fd = FcgiConnect(addr, connect_timeout_ms);
  if (!pump.Fd.Valid()) return frConnectFailed;
  pump.LastActivity = static_cast<uint64_t>(MonotonicMs());
  // The request head leaves with the first piece of the body (or its end).
  pump.Queue(FcgiRecord(kFcgiBeginRequest, kBeginResponder) + FcgiParams(params));
  if (const auto early = SendBody(pump, sink, idle_timeout_ms)) return *early;
  if (!AwaitEnd(pump, idle_timeout_ms)) return frTimeout;
  sink.ProtocolError = pump.ProtocolError;
  if (pump.Aborted) {
    // Unsent input is dropped in favour of the abort, and the short flush keeps an unresponsive
    // backend from holding up the caller.
    pump.QueueAbort();
    pump.Flush(kAbortFlushMs);
    return pump.ProtocolError.empty() ? frClientGone : frProtocolError;
  }
  // An error here means the body was too short; the backend has finished, so no abort is sent.
  // frOk does not imply a head: a script may end without completing one, leaving HeadersSent
  // false.
  if (pump.Ended) return pump.ProtocolError.empty() ? frOk : frProtocolError;
  return frBackendClosed;
}
