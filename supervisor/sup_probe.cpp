#include "sup_probe.hpp"

#include "common/clock.hpp"
#include "common/connect.hpp"
#include "common/fd_io.hpp"
#include "common/spawn.hpp"
#include "common/tcp_owner.hpp"
#include "common/text_util.hpp"
#include "sup_spawn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// Forks a probe: it runs `check` in a session of its own, with default signals
// and none of the supervisor's descriptors, and never returns into the caller.
pid_t ForkProbe(const std::function<bool()>& check) {
  const pid_t pid = SpawnBody({.group = EChildGroup::NewSession}, [&] { return check() ? 0 : 1; });
  if (pid > 0) WatchChild(pid);
  return pid < 0 ? -1 : pid;
}

// ---- sockets ---------------------------------------------------------------

// The owner of the listening socket that accepted our connection decides,
// not the accepted entry: that one may be in a state (closing, not yet
// accepted) whose uid column says 0, which would pass for root's own.
// Without a listener row (it closed meanwhile) the connection row decides.
// A row with no inode names no owner.
bool TcpPeerOwnedBy(int fd, uid_t uid) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  TTcpEnd ours, theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      !TcpEndOf(reinterpret_cast<sockaddr*>(&local), llen, ours) ||
      !TcpEndOf(reinterpret_cast<sockaddr*>(&peer), plen, theirs)) {
    return false;
  }
  std::optional<bool> by_listener, by_connection;
  for (const TTcpSocket& row : TcpSocketsOnPort(theirs.port)) {
    if (!row.HasOwner()) continue;
    if (row.Listening() && row.local.port == theirs.port && (row.local == theirs || row.local.IsAny())) {
      // An exact-address listener wins over a wildcard one on the same port.
      if (!by_listener || row.local == theirs) by_listener = row.uid == uid;
    } else if (!by_connection && row.local == theirs && row.remote == ours) {
      by_connection = row.uid == uid;
    }
  }
  if (by_listener) return *by_listener;
  return by_connection.value_or(false);
}

bool UnixPeerOwnedBy(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

struct THttpTarget {
  std::string host;
  int port = 80;
  std::string path;
};

bool ParseHttpUrl(const std::string& url, THttpTarget& t) {
  if (url.size() < 7) return false;
  if (AsciiLowerCase(url.substr(0, 7)) != "http://") return false;
  const std::string rest = url.substr(7);
  const size_t slash = rest.find('/');
  std::string host_part = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string port_text;
  bool has_port = false;
  if (!host_part.empty() && host_part[0] == '[') {
    const size_t close = host_part.find(']');
    if (close == std::string::npos) return false;
    t.host = host_part.substr(1, close - 1);
    has_port = close + 1 < host_part.size() && host_part[close + 1] == ':';
    if (has_port) port_text = host_part.substr(close + 2, 6);
  } else {
    const size_t colon = host_part.find(':');
    has_port = colon != std::string::npos;
    t.host = host_part.substr(0, colon);
    if (has_port) port_text = host_part.substr(colon + 1, 6);
  }
  t.port = 80;
  int value = 0;
  if (has_port && ParseDecimalTo(std::string_view(port_text), value)) t.port = value;
  if (t.host == "localhost") t.host = "127.0.0.1";
  return true;
}

bool HttpProbe(const std::string& url, int timeout_ms, bool own_listener_only) {
  THttpTarget t;
  if (!ParseHttpUrl(url, t)) return false;
  UniqueFd fd;
  if (!TcpConnect(t.host, t.port, timeout_ms, fd)) return false;
  if (own_listener_only && !TcpPeerOwnedBy(fd.Get(), geteuid())) return false;
  const std::string request = "GET " + t.path + " HTTP/1.0\r\nHost: " + t.host + "\r\nConnection: close\r\n\r\n";
  if (WriteAll(fd.Get(), request, MonotonicMs() + std::max(timeout_ms, 0)).status != EWrite::Ok) return false;
  // A status line may arrive in pieces: read until its code is in or the
  // reply ends, within one time limit.
  const int64_t deadline = MonotonicMs() + std::max(timeout_ms, 0);
  std::string reply;
  while (reply.size() < 12) {
    if (WaitFd(fd.Get(), POLLIN, deadline) != EWait::Ready) return false;
    char buf[511];
    const ssize_t n = recv(fd.Get(), buf, sizeof buf - reply.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  int code = 0;
  if (reply.size() < 12 || !ParseDecimalTo(std::string_view(reply).substr(9, 3), code)) code = 0;
  return code >= 200 && code <= 399;
}

bool UnixProbe(const std::string& path, int timeout_ms, bool own_listener_only) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!ConnectWithTimeout(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout_ms)) return false;
  return !own_listener_only || UnixPeerOwnedBy(fd.Get(), geteuid());
}

// Candidate addresses of a host, without a name lookup where none is needed.
std::vector<sockaddr_storage> ResolveHost(const std::string& host, int port) {
  std::vector<sockaddr_storage> out;
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  const std::string name = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, name.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    out.push_back(ss);
    return out;
  }
  if (inet_pton(AF_INET6, name.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(ss);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage one{};
    std::memcpy(&one, ai->ai_addr, ai->ai_addrlen);
    out.push_back(one);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

// ---- connecting and probes -------------------------------------------------

bool ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  return ConnectBefore(fd, addr, len, MonotonicMs() + std::max(timeout_ms, 0)).status == EConnect::Connected;
}

bool TcpConnect(const std::string& host, int port, int timeout_ms, UniqueFd& out) {
  out.Reset();
  if (port < 1 || port > 65535) return false;
  const int64_t deadline = MonotonicMs() + std::max(timeout_ms, 0);
  for (const auto& ss : ResolveHost(host, port)) {
    UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) continue;
    const socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    if (ConnectWithTimeout(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len, static_cast<int>(left))) {
      out = std::move(fd);
      return true;
    }
  }
  return false;
}

pid_t SpawnTcpProbe(const std::string& host, int port, int timeout_ms, bool own_listener_only) {
  return ForkProbe([&] {
    UniqueFd fd;
    return TcpConnect(host, port, timeout_ms, fd) && (!own_listener_only || TcpPeerOwnedBy(fd.Get(), geteuid()));
  });
}

pid_t SpawnUnixProbe(const std::string& socket_path, int timeout_ms, bool own_listener_only) {
  return ForkProbe([&] { return UnixProbe(socket_path, timeout_ms, own_listener_only); });
}

pid_t SpawnHttpProbe(const std::string& url, int timeout_ms, bool own_listener_only) {
  return ForkProbe([&] { return HttpProbe(url, timeout_ms, own_listener_only); });
}
