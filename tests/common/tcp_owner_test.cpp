/*
 * Looks up which user owns the far end of a TCP connection, first from a fixed table text and then
 * from live loopback sockets. Listen opens a port, Connect dials it, and accept4 yields the served
 * end whose peer is looked up through TcpPeerUid or a TTcpOwnerQuery. One thread can play both
 * sides because the kernel completes the handshake in the listen queue, before accept4 runs. The
 * port number ties the steps together: it comes back from Listen and selects the rows to compare.
 */
#include "common/tcp_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

namespace {

struct TListener {
  UniqueFd fd;
  int port = 0;
};

// The port stays zero in the address, so the kernel picks a free one and parallel runs do not
// collide. On failure the result is a default TListener, which callers detect through fd.Valid().
TListener Listen(int family) {
  TListener l;
  l.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd.Get(), 8) != 0) return {};
  // getsockname reads len as the buffer's capacity and writes back the real address length, so it
  // must be widened again after bind used the family's size.
  len = sizeof ss;
  ::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  TTcpEnd end;
  TcpEndOf(reinterpret_cast<sockaddr*>(&ss), len, end);
  l.port = end.port;
  return l;
}

// Returns once the handshake is done, without waiting for an accept. A failed connect gives an
// empty UniqueFd.
UniqueFd Connect(int family, int port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  return fd;
}

TEST(TcpTable, RowsOfBothTablesAndNothingElse) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4192 1 0\n"
      "   1: 0100007F:1F91 0100007F:D431 01 00000000:00000000 00:00000000 00000000 65534        0 0 1 0\n"
      "   2: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 0:0 00:0 0 7 0 99 1\n"
      "   3: 0100007G:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  x        0 1 1 0\n"
      "garbage\n";
  const std::vector<TTcpSocket> rows = ParseTcpTable(table);
  ASSERT_EQ(rows.size(), 3u);
  TTcpEnd loop8081, any6;
  ASSERT_TRUE(TcpEndOf("127.0.0.1", 8081, loop8081));
  EXPECT_TRUE(rows[0].local == loop8081);
  EXPECT_TRUE(rows[0].Listening());
  EXPECT_TRUE(rows[0].HasOwner());
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_TRUE(rows[0].remote.IsAny());
  EXPECT_EQ(rows[1].state, 1);
  EXPECT_EQ(rows[1].remote.port, 0xD431);
  // Row 1 has inode 0 while its uid column still holds a number, so the uid alone does not prove
  // an owner.
  EXPECT_FALSE(rows[1].HasOwner()) << "an orphaned row names no owner";
  ASSERT_TRUE(TcpEndOf("::1", 8081, any6));
  EXPECT_TRUE(rows[2].local == any6);
  EXPECT_FALSE(rows[2].local.IsV4());
  EXPECT_EQ(rows[2].uid, 7u);
}

TEST(TcpPeer, NamesTheClientsUserOnBothLoopbacks) {
  for (const int family : {AF_INET, AF_INET6}) {
    TListener l = Listen(family);
    if (!l.fd.Valid()) {
      // A host without IPv6 loopback skips that round, but a missing IPv4 one fails here, since
      // family is then AF_INET.
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    UniqueFd client = Connect(family, l.port);
    ASSERT_TRUE(client.Valid());
    UniqueFd served(::accept4(l.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Both ends belong to this process, so the peer's owner is its own effective user.
    EXPECT_EQ(TcpPeerUid(served.Get()), std::optional<uid_t>(::geteuid())) << family;
    // The client's own socket looks back at the listener's accepted one.
    EXPECT_EQ(TcpPeerUid(client.Get()), std::optional<uid_t>(::geteuid())) << family;

    bool listed = false;
    for (const TTcpSocket& row : TcpSocketsOnPort(l.port)) {
      // The port's rows also include the connected pair, so the listener is picked out by its
      // state.
      if (row.Listening()) listed = listed || row.uid == ::geteuid();
    }
    EXPECT_TRUE(listed);
  }
}

// The kernel's dump and its text tables describe the same sockets alike:
// addresses of both families, ports, states, owners.
TEST(TcpPeer, SocketsOnAPortAreThoseTheTablesList) {
  for (const int family : {AF_INET, AF_INET6}) {
    TListener l = Listen(family);
    if (!l.fd.Valid()) continue;
    UniqueFd client = Connect(family, l.port);
    ASSERT_TRUE(client.Valid());
    UniqueFd served(::accept4(l.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served.Valid());
    UniqueFd closed = Connect(family, l.port);  // never accepted: no owner yet
    ASSERT_TRUE(closed.Valid());

    std::vector<TTcpSocket> listed;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      for (const TTcpSocket& row : ParseTcpTable(vt::ReadAll(table))) {
        // The client's local port is an ephemeral one and it has the listener's port as its
        // remote, so both columns must be checked to catch both ends.
        if (row.local.port == l.port || row.remote.port == l.port) listed.push_back(row);
      }
    }
    const std::vector<TTcpSocket> dumped = TcpSocketsOnPort(l.port);
    // Folds address bytes, ports, state, uid and inode into one string, so a difference in any of
    // them shows up when the lists are compared.
    auto key = [](const TTcpSocket& r) {
      return std::string(reinterpret_cast<const char*>(r.local.addr), 16) + std::to_string(r.local.port) + "/" +
             std::string(reinterpret_cast<const char*>(r.remote.addr), 16) + std::to_string(r.remote.port) + "/" +
             std::to_string(r.state) + "/" + std::to_string(r.uid) + "/" + std::to_string(r.inode);
    };
    std::vector<std::string> a, b;
    for (const TTcpSocket& r : listed) a.push_back(key(r));
    for (const TTcpSocket& r : dumped) b.push_back(key(r));
    // The two sources need not list sockets in the same order.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // The count also keeps two empty lists from passing as equal.
    EXPECT_EQ(a.size(), 5u) << family << ": listener, both ends of the accepted pair, both of the waiting one";
    EXPECT_EQ(a, b) << family;
  }
}

TEST(TcpPeer, AClosedClientNamesNoOwner) {
  TListener l = Listen(AF_INET);
  ASSERT_TRUE(l.fd.Valid());
  UniqueFd client = Connect(AF_INET, l.port);
  ASSERT_TRUE(client.Valid());
  // Closing before the accept leaves the connection in the queue, so accept4 still returns it
  // while the client's socket no longer belongs to a process.
  client.Reset();
  UniqueFd served(::accept4(l.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.Valid());
  // Its uid column now reads root's; that must not count as root.
  EXPECT_EQ(TcpPeerUid(served.Get()), std::nullopt);
}

// The accept loop's one query, kept across connections: each answer is for
// its own connection, also after one that named no owner.
TEST(TcpPeer, OneQueryAnswersConnectionAfterConnection) {
  TTcpOwnerQuery query;
  for (const int family : {AF_INET, AF_INET6}) {
    TListener l = Listen(family);
    if (!l.fd.Valid()) continue;
    // The order covers a closed client after an open one, an open one after a closed one, and two
    // open ones in a row. A result left over from the previous round would show.
    for (const bool closed : {false, true, false, false, true}) {
      UniqueFd client = Connect(family, l.port);
      ASSERT_TRUE(client.Valid());
      if (closed) client.Reset();
      sockaddr_storage peer{};
      // accept4 takes len as the capacity of peer and fills in the client's address, which PeerUid
      // then gets as the far end to look for.
      socklen_t len = sizeof peer;
      UniqueFd served(::accept4(l.fd.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      TTcpEnd theirs;
      ASSERT_TRUE(TcpEndOf(reinterpret_cast<sockaddr*>(&peer), len, theirs));
      EXPECT_EQ(query.PeerUid(served.Get(), theirs), closed ? std::nullopt : std::optional<uid_t>(::geteuid()))
          << family << (closed ? " closed" : " open");
    }
  }
}

TEST(TcpPeer, AnotherUsersClientIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TListener l = Listen(AF_INET);
  ASSERT_TRUE(l.fd.Valid());
  // The child blocks reading this pipe until the parent closes the write end, which keeps the
  // client socket open during the lookup. The child closes its own copy of the write end first, or
  // its read would never see the end of file.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    // The group goes first, because after the user changes the process may no longer set its
    // group. _exit leaves without running the test program's exit handlers in the child.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    UniqueFd fd = Connect(AF_INET, l.port);
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(hold[0], &byte, 1);
    ::_exit(fd.Valid() ? 0 : 4);
  }
  ::close(hold[0]);
  UniqueFd served(::accept4(l.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(TcpPeerUid(served.Get()), std::optional<uid_t>(65534));
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero means a normal exit with code 0, so this also catches a failed user switch (3) or a
  // failed connect (4) in the child.
  EXPECT_EQ(status, 0);
}

}  // namespace
