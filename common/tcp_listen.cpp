/*
 * Opens bound TCP sockets from an address literal and a port, and reads facts back from
 * descriptors through getsockopt and getsockname. The opening path turns the text into a sockaddr,
 * creates the socket, sets the options its mode calls for, binds, and listens unless the mode is a
 * placeholder. The first failing one of those system calls ends the path with its errno in err. No
 * state is kept between calls.
 */
#include "common/tcp_listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Tries IPv4, then IPv6; inet_pton takes literals only, so no name lookup can block here. The port
// is narrowed to 16 bits, so the caller checks its range first. len is set only on success.
bool FillAddress(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
    return true;
  }
  return false;
}

// Returns -1 on failure, for instance when fd is no socket. The constants IsListeningTcp compares
// with are all positive, so a failed query simply fails the comparison.
int SockInt(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

}  // namespace

int DefaultListenBacklog() { return SOMAXCONN; }

UniqueFd OpenTcpListener(const std::string& ip, int port, int backlog, EListen mode, int& err) {
  err = 0;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (port < 1 || port > 65535 || !FillAddress(ip, port, ss, len)) {
    err = EINVAL;
    return {};
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    err = errno;
    return {};
  }
  const int one = 1;
  const bool listen = mode != EListen::Placeholder;
  // A placeholder gets no SO_REUSEADDR: two bound sockets that both have it
  // and neither listens do not exclude each other, whoever owns them.
  if (listen) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // These options act on the bind below and so must be set before it. SO_REUSEPORT is needed on
  // both sockets that are to share the port, hence on Shared and Placeholder alike.
  if (mode != EListen::Alone) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (listen && ::listen(fd.Get(), backlog > 0 ? backlog : DefaultListenBacklog()) != 0)) {
    // errno is saved before fd goes out of scope, as closing a descriptor may overwrite it.
    err = errno;
    return {};
  }
  return fd;
}

// bind reports EADDRNOTAVAIL, while socket itself reports EAFNOSUPPORT when the kernel lacks the
// address family.
bool AddressUnavailable(int err) { return err == EADDRNOTAVAIL || err == EAFNOSUPPORT; }

bool IsListeningTcp(int fd) {
  const int domain = SockInt(fd, SOL_SOCKET, SO_DOMAIN);
  return (domain == AF_INET || domain == AF_INET6) && SockInt(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM &&
         SockInt(fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_TCP && SockInt(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
}

std::string LocalEndText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}
