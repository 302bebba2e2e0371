// Who owns a TCP socket of this machine: the uid the kernel records for each
// socket (its creator's). The server asks it of every loopback client, the
// shell and the supervisor of the sockets on the app's port.
//
// A socket whose process has closed it (orphaned, time-wait, or a
// connection the listener has not accepted yet) has no inode: its uid
// reads 0, which must never pass for root's, so such a socket names no
// owner here. Each call asks the kernel afresh.
#pragma once

#include "common/unique_fd.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One end of a TCP connection; IPv4 addresses in their IPv6-mapped form
// (::ffff:a.b.c.d), so that an IPv4 peer of a dual-stack socket compares
// equal to the same peer seen from an IPv4 socket.
struct TTcpEnd {
  uint8_t addr[16] = {};
  uint16_t port = 0;  // host byte order
  bool operator==(const TTcpEnd&) const = default;
  bool IsV4() const;
  bool IsAny() const;  // 0.0.0.0 or ::
};

struct TTcpSocket {
  TTcpEnd local{}, remote{};
  int state = 0;  // the kernel's TCP state: 1 established, 10 listening
  uid_t uid = 0;
  uint64_t inode = 0;
  bool Listening() const { return state == 10; }
  bool HasOwner() const { return inode != 0; }
};

// The end of a socket address (AF_INET or AF_INET6); false for other kinds.
bool TcpEndOf(const sockaddr* sa, socklen_t len, TTcpEnd& out);
// An address literal ("127.0.0.1", "::1") and a port; false when not one.
bool TcpEndOf(const std::string& ip, int port, TTcpEnd& out);

// The owner of the socket at the other end of the connected socket `fd`:
// nullopt when that end is not a socket of this machine, is closed already,
// or cannot be asked about. The socket diagnostics netlink interface answers
// for the one connection; /proc/net/tcp and tcp6 are read where it cannot.
std::optional<uid_t> TcpPeerUid(int fd);

// The same over one netlink socket kept open, for a caller that asks of
// every connection it accepts and knows the peer's end from accept.
class TTcpOwnerQuery {
 public:
  std::optional<uid_t> PeerUid(int fd, const TTcpEnd& theirs);

 private:
  UniqueFd nl_;
  uint32_t seq_ = 0;
};

// The rows of a /proc/net/tcp or tcp6 table text; lines that are not rows
// are skipped.
std::vector<TTcpSocket> ParseTcpTable(std::string_view table);
// Every TCP socket of this machine with `port` at its local or its remote
// end, from the socket diagnostics interface, or /proc/net/tcp and tcp6
// where it cannot be used. Either walks every bucket of the kernel's
// connection table: milliseconds on a machine with much memory.
std::vector<TTcpSocket> TcpSocketsOnPort(int port);
