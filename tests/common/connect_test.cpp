/*
 * Runs ConnectBefore on loopback TCP and Unix sockets and checks the status and errno it reports.
 * TcpListener opens a port that the kernel picks, and ConnectTcp makes one attempt at a port with
 * a two-second deadline and an optional wait callback. The listeners do not accept: the kernel
 * completes a connect by itself while the backlog has room.
 */
#include "common/connect.hpp"

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

UniqueFd TcpListener(int& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 asks the kernel for a free one; getsockname then overwrites `sa` with the port really
  // bound.
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd.Get(), 4), 0);
  EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  port = ntohs(sa.sin_port);
  return fd;
}

TConnectResult ConnectTcp(int port, const TConnectWait& wait = {}) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = Loopback(port);
  const TConnectResult r =
      ConnectBefore(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, MonotonicMs() + 2000, wait);
  // The socket was created blocking, so the flag shows that ConnectBefore switched it and left it
  // so. Callers have to expect a non-blocking socket, after a failure too.
  EXPECT_TRUE(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK);
  return r;
}

TEST(ConnectBefore, TcpOutcomes) {
  int port = 0;
  const UniqueFd listener = TcpListener(port);
  // The listener is closed at once, which leaves a port number where nothing listens, so the
  // connect is refused.
  int closed_port = 0;
  { const UniqueFd gone = TcpListener(closed_port); }

  EXPECT_EQ(ConnectTcp(port).status, EConnect::Connected);
  const TConnectResult refused = ConnectTcp(closed_port);
  EXPECT_EQ(refused.status, EConnect::Failed);
  EXPECT_EQ(refused.err, ECONNREFUSED);
  // A wait that gives up (a deadline passed, an interrupt) ends the connect.
  bool asked = false;
  // A loopback connect may finish at once, without any wait. `asked` records whether the callback
  // ran, and the expected status depends on it.
  const TConnectResult cut = ConnectTcp(port, [&](int, short, int64_t) {
    asked = true;
    return false;
  });
  EXPECT_EQ(cut.status, asked ? EConnect::NotReady : EConnect::Connected);
}

TEST(ConnectBefore, UnixSocketAndMissingPath) {
  vt::TempDir dir;
  const std::string path = dir.File("s.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed, so the copied path ends in a zero byte as long as it is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd missing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Nothing is bound at the path yet, hence ENOENT. The bind below creates the socket file, and
  // the same address then connects.
  const TConnectResult none =
      ConnectBefore(missing.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, MonotonicMs() + 1000);
  EXPECT_EQ(none.status, EConnect::Failed);
  EXPECT_EQ(none.err, ENOENT);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(ConnectBefore(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, MonotonicMs() + 1000).status,
            EConnect::Connected);
}

}  // namespace
