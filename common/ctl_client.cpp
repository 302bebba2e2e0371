/*
 * Sends one JSON line over a Unix socket and reads one line back, on a fresh connection for each
 * exchange. Connecting, sending and receiving each get the full timeout, so with 1000 ms an
 * exchange may take about three seconds.
 */
#include "common/ctl_client.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t kReplyPiece = 16384;

std::string RequestLine(const TCtlRequest& request) {
  Json line = Json::object();
  line["token"] = request.token;
  // Written after the token, so a member of that name replaces it.
  for (const auto& [key, value] : request.members.items()) line[key] = value;
  return WriteJson(line, TJsonForm::jfCompact) + "\n";
}

// A connect to a Unix socket whose backlog is full blocks; the send timeout
// bounds it (a non-blocking one would fail at once instead of waiting).
UniqueFd Connect(const sockaddr_un& addr, int timeout_ms) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  // 1500 ms becomes 1 s and 500000 microseconds.
  const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  while ((r = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (r != 0) fd.Reset();
  return fd;
}

// The deadline covers the whole reply, not each piece. Text received before a timeout or close
// stays in the reply; an oversized one is cleared.
TCtlReply ReadReplyLine(int fd, int64_t deadline, size_t max_bytes) {
  TCtlReply reply;
  std::string& text = reply.line;
  char piece[kReplyPiece];
  for (;;) {
    if (WaitFd(fd, POLLIN, deadline) != EWait::Ready) {
      reply.status = ECtlStatus::NoReply;
      return reply;
    }
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      reply.status = ECtlStatus::Closed;
      return reply;
    }
    const void* lf = std::memchr(piece, '\n', static_cast<size_t>(n));
    // For "ok\nxy" two bytes are kept: the line feed and whatever follows it are dropped, and
    // neither counts towards the limit.
    const size_t keep = lf ? static_cast<size_t>(static_cast<const char*>(lf) - piece) : static_cast<size_t>(n);
    if (text.size() + keep > max_bytes) {
      reply.status = ECtlStatus::TooLarge;
      text.clear();
      return reply;
    }
    text.append(piece, keep);
    if (lf) return reply;
  }
}

}  // namespace

TCtlReply CtlExchange(const TCtlRequest& request) {
  TCtlReply reply;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must leave one byte of the zeroed array as its terminator. An empty path gets the
  // same status.
  if (request.socket_path.empty() || request.socket_path.size() >= sizeof addr.sun_path) {
    reply.status = ECtlStatus::PathTooLong;
    return reply;
  }
  std::memcpy(addr.sun_path, request.socket_path.data(), request.socket_path.size());
  const UniqueFd fd = Connect(addr, request.timeout_ms);
  if (!fd.Valid()) {
    reply.status = ECtlStatus::NotConnected;
    return reply;
  }
  const std::string line = RequestLine(request);
  if (WriteAll(fd.Get(), line, MonotonicMs() + request.timeout_ms).status != EWrite::Ok) {
    reply.status = ECtlStatus::SendFailed;
    return reply;
  }
  return ReadReplyLine(fd.Get(), MonotonicMs() + request.timeout_ms, request.max_reply_bytes);
}
