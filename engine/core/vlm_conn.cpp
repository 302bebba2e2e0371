#include "vlm_conn.hpp"

#include "common/clock.hpp"
#include "common/connect.hpp"
#include "common/fd_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

constexpr size_t kReadPiece = 16384;
constexpr size_t kMaxLine = 65536;
constexpr int64_t kWaitSliceMs = 200;

// TimedOut also when interrupted. The interrupt is also asked once more when
// the time is up, so that it names the cause.
EWait WaitReady(int fd, short events, int64_t deadline, const TWaitInterrupt& interrupt) {
  bool polled = false;
  for (;;) {
    if (interrupt && interrupt()) return EWait::TimedOut;
    const int64_t left = MsLeft(deadline);
    if (polled && left == 0) return EWait::TimedOut;
    const int64_t slice = interrupt ? std::min(left, kWaitSliceMs) : left;
    const EWait r = WaitFd(fd, events, NowMs() + slice);
    if (r != EWait::TimedOut) return r;
    polled = true;
  }
}

}  // namespace

int64_t NowMs() { return MonotonicMs(); }

int64_t MsLeft(int64_t deadline) { return std::clamp<int64_t>(deadline - NowMs(), 0, 2000000000); }

bool WaitFdReady(int fd, short events, int timeout_ms) {
  return WaitFd(fd, events, NowMs() + std::max(timeout_ms, 0)) == EWait::Ready;
}

std::string ResolveHostIPv4(const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string answer;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      answer = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  return answer;
}

// ---- Connection ---------------------------------------------------------------

int ConnectTcpDeadline(const std::string& address, int32_t port, int64_t deadline, std::string& error,
                       const TWaitInterrupt& interrupt) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    error = "cannot create a socket";
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || sa.sin_addr.s_addr == 0) {
    error = "bad address " + address;
    return -1;
  }
  const auto wait = [&interrupt](int socket, short events, int64_t until) {
    return WaitReady(socket, events, until, interrupt) == EWait::Ready;
  };
  const TConnectResult r = ConnectBefore(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, wait);
  if (r.status == EConnect::Connected) return fd.Release();
  error = r.status == EConnect::NotReady ? "connection timed out"
                                         : std::string("connection failed (") + ErrnoText(r.err) + ")";
  return -1;
}

void TRecvBuffer::Append(const char* bytes, size_t count) { data_.append(bytes, count); }

void TRecvBuffer::Consume(size_t count) {
  start_ += std::min(count, Size());
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ >= kReadPiece && start_ * 2 >= data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
}

std::string TRecvBuffer::TakeAll() {
  data_.erase(0, start_);
  start_ = 0;
  std::string all;
  all.swap(data_);
  return all;
}

bool SendAllDeadline(TConn& conn, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (conn.io_limit_ms > 0) conn.deadline = NowMs() + conn.io_limit_ms;
    const size_t rest = data.size() - sent;
    if (conn.tls) {
      const int count = static_cast<int>(std::min<size_t>(rest, INT_MAX));
      const TTlsIo written = TlsWrite(*conn.tls, data.data() + sent, count, MsLeft(conn.deadline));
      if (written.status != EConnIo::Data) return false;
      sent += static_cast<size_t>(written.count);
      continue;
    }
    const ssize_t n = ::send(conn.fd.Get(), data.data() + sent, rest, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (WaitReady(conn.fd.Get(), POLLOUT, conn.deadline, conn.interrupt) != EWait::Ready) return false;
    } else {
      return false;
    }
  }
  return true;
}

EConnIo FillBuffer(TConn& conn) {
  if (conn.io_limit_ms > 0) conn.deadline = NowMs() + conn.io_limit_ms;
  if (MsLeft(conn.deadline) == 0) return EConnIo::TimedOut;
  char piece[kReadPiece];
  if (conn.tls) {
    const TTlsIo got = TlsRead(*conn.tls, piece, sizeof piece, MsLeft(conn.deadline));
    if (got.status == EConnIo::Data) conn.buffer.Append(piece, static_cast<size_t>(got.count));
    return got.status;
  }
  for (;;) {
    const EWait ready = WaitReady(conn.fd.Get(), POLLIN, conn.deadline, conn.interrupt);
    if (ready == EWait::TimedOut) return EConnIo::TimedOut;
    if (ready == EWait::Failed) return EConnIo::Failed;
    const ssize_t n = ::recv(conn.fd.Get(), piece, sizeof piece, 0);
    if (n > 0) {
      conn.buffer.Append(piece, static_cast<size_t>(n));
      return EConnIo::Data;
    }
    if (n == 0) return EConnIo::End;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return EConnIo::Failed;
  }
}

EConnIo ReadHttpLine(TConn& conn, std::string& line) {
  for (;;) {
    const std::string_view have = conn.buffer.View();
    const size_t lf = have.find('\n');
    if (lf != std::string_view::npos) {
      line.assign(have.substr(0, lf));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      conn.buffer.Consume(lf + 1);
      return EConnIo::Data;
    }
    if (have.size() > kMaxLine) return EConnIo::Failed;
    const EConnIo got = FillBuffer(conn);
    if (got != EConnIo::Data) return got;
  }
}
