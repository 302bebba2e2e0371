/*
 * Finds the uid behind a TCP connection and lists the sockets on a port, asking the kernel over
 * netlink first and reading the /proc tables when that fails. Both sources are brought to the same
 * form, 16 address bytes and a host-order port, so ends compare with plain equality whichever way
 * they came. A single-connection query distinguishes a definite answer, which may be that there is
 * no owner, from an unusable interface; only the latter leads to the tables. The query object
 * keeps its netlink socket and sequence number between calls, and drops the socket after any
 * exchange it could not use.
 */
#include "common/tcp_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>
#include <sstream>

#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

namespace {

// The first 12 bytes of ::ffff:a.b.c.d. SetV4 writes them and IsV4 tests them, so the two must
// agree.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Far above any table a desktop holds; a larger one is read in part.
constexpr size_t kTableLimit = 64u << 20;
// The same bound for the rows of a socket diagnostics dump.
constexpr size_t kDumpRowLimit = 500000;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SetV4(TTcpEnd& end, const void* addr4) {
  std::memcpy(end.addr, kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(end.addr + 12, addr4, 4);
}

// "0100007F:1F91" (IPv4, one word) or four words of IPv6: each word is the
// address's next four bytes read as a number of host byte order.
bool ParseProcEnd(std::string_view text, TTcpEnd& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  uint8_t bytes[16];
  // One round per group of eight hex digits: colon 8 gives one word, colon 32 gives four. Storing
  // the word with memcpy in host order undoes the way the kernel printed it: on a little-endian
  // machine 0100007F is stored as 7f 00 00 01, which is 127.0.0.1.
  for (size_t w = 0; w < colon / 8; ++w) {
    uint32_t word = 0;
    for (const char c : text.substr(w * 8, 8)) {
      const int digit = HexDigitValue(c);
      if (digit < 0) return false;
      word = word << 4 | static_cast<uint32_t>(digit);
    }
    std::memcpy(bytes + w * 4, &word, 4);
  }
  // The port is printed as a plain number, so it needs no byte swap: 1F91 is 8081.
  const std::string_view port = text.substr(colon + 1);
  uint32_t p = 0;
  if (port.size() != 4) return false;
  for (const char c : port) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    p = p << 4 | static_cast<uint32_t>(digit);
  }
  if (colon == 8) {
    SetV4(out, bytes);
  } else {
    std::memcpy(out.addr, bytes, 16);
  }
  out.port = static_cast<uint16_t>(p);
  return true;
}

// A table that cannot be read is skipped, so a machine without tcp6 still yields its IPv4 rows.
// /proc/net is itself a symbolic link, hence the Follow.
std::vector<TTcpSocket> ReadTables() {
  std::vector<TTcpSocket> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const TSmallFile file = ReadSmallFile(table, kTableLimit, ELinks::Follow);
    if (!file.ok) continue;
    std::vector<TTcpSocket> part = ParseTcpTable(file.text);
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

// Looks for the peer's own socket, whose local end is our remote end, so the two ends are swapped
// compared with our side. The first matching row decides, even when it has no inode and so names
// no owner.
std::optional<uid_t> OwnerFromTables(const TTcpEnd& theirs, const TTcpEnd& ours) {
  for (const TTcpSocket& row : ReadTables()) {
    if (row.local == theirs && row.remote == ours) {
      return row.HasOwner() ? std::optional<uid_t>(row.uid) : std::nullopt;
    }
  }
  return std::nullopt;
}

// For IPv4 only the first word is written, from the last four bytes of the mapped form; the other
// three keep the zeros of the caller's cleared message.
void FillDiagAddress(const TTcpEnd& end, int family, __be32 out[4]) {
  if (family == AF_INET) {
    std::memcpy(&out[0], end.addr + 12, 4);
  } else {
    std::memcpy(out, end.addr, 16);
  }
}

// The one-second limits keep a caller from hanging on a reply that never comes; a timed-out recv
// returns -1, which the callers treat as an unusable interface.
UniqueFd OpenDiagSocket() {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.Valid()) return nl;
  const timeval limit{1, 0};
  ::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(nl.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return nl;
}

bool SendToKernel(int nl, const void* msg, size_t size) {
  // The port id left at 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(nl, msg, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(size);
}

// The one socket whose local end is `theirs` and remote end `ours`, asked
// over `nl` with sequence number `seq`. Answers with the socket's row, an
// error (ENOENT: no such socket here), or nothing when the interface cannot
// be used (nullopt with `usable` false; the socket may then hold a late
// reply and is not to be asked again).
std::optional<uid_t> OwnerFromDiag(int nl, uint32_t seq, const TTcpEnd& theirs, const TTcpEnd& ours, bool& usable) {
  // Stays false through every early return below, so a failure at any step sends PeerUid to the
  // tables.
  usable = false;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  // IPv4 is asked for only when both ends are mapped addresses; otherwise both go out as full
  // 16-byte IPv6 addresses.
  const int family = theirs.IsV4() && ours.IsV4() ? AF_INET : AF_INET6;
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The request describes the peer's socket, so its source is theirs and its destination ours.
  // Ports and addresses travel in network order.
  msg.req.id.idiag_sport = htons(theirs.port);
  msg.req.id.idiag_dport = htons(ours.port);
  FillDiagAddress(theirs, family, msg.req.id.idiag_src);
  FillDiagAddress(ours, family, msg.req.id.idiag_dst);
  // Without a cookie the kernel matches on the addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!SendToKernel(nl, &msg, sizeof msg)) return std::nullopt;
  // One row and its few attributes; small, as the server asks with every
  // page of its stack that this touches copied after each fork.
  alignas(nlmsghdr) char buf[1024];
  const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
  // A different sequence number marks an answer to some other request, which must not be taken for
  // this connection's owner.
  if (!NLMSG_OK(head, static_cast<unsigned>(n)) || head->nlmsg_seq != seq) return std::nullopt;
  if (head->nlmsg_type == NLMSG_ERROR) {
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
    // The length is checked before error is read. ENOENT is a real answer, no such socket, so the
    // tables need not be read; any other error leaves usable false.
    usable = head->nlmsg_len >= NLMSG_LENGTH(sizeof *err) && err->error == -ENOENT;
    return std::nullopt;
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  // Set before the inode test: a socket without an inode is a definite answer of no owner, and its
  // uid of 0 must not be returned as root's.
  usable = true;
  const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  if (row->idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(row->idiag_uid);
}

void EndFromDiag(uint8_t family, const __be32 addr[4], __be16 port, TTcpEnd& out) {
  if (family == AF_INET) {
    SetV4(out, addr);
  } else {
    std::memcpy(out.addr, addr, 16);
  }
  out.port = ntohs(port);
}

// Every TCP socket of both families in one walk of the kernel's tables: the
// old request form without a family asks for both, where each family's own
// request walks the whole connection table again. The rows with `port` at
// either end; nullopt when the interface cannot be used or a reply is not
// understood.
std::optional<std::vector<TTcpSocket>> DiagDumpOnPort(int port) {
  const UniqueFd nl = OpenDiagSocket();
  if (!nl.Valid()) return std::nullopt;
  struct {
    // The older request struct goes with TCPDIAG_GETSOCK, unlike the v2 form used for a single
    // connection.
    nlmsghdr head;
    inet_diag_req req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = TCPDIAG_GETSOCK;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.head.nlmsg_seq = 1;
  msg.req.idiag_family = AF_UNSPEC;
  // All state bits are set, so listening and closing sockets are dumped as well as established
  // ones.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!SendToKernel(nl.Get(), &msg, sizeof msg)) return std::nullopt;
  std::vector<TTcpSocket> rows;
  size_t seen = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    // Each wait ends at the socket's receive time-out.
    const ssize_t n = ::recv(nl.Get(), buf.data(), buf.size(), 0);
    // A time-out or error throws away the rows gathered so far, so the caller falls back to the
    // tables instead of taking a partial list for a full one.
    if (n <= 0) return std::nullopt;
    unsigned left = static_cast<unsigned>(n);
    // One datagram may carry many messages; NLMSG_NEXT steps to the next and lowers left, and
    // NLMSG_OK ends the loop when no whole message remains.
    for (auto* head = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(head, left);
         head = NLMSG_NEXT(head, left)) {
      if (head->nlmsg_seq != 1) return std::nullopt;
      // Only this message proves the dump complete; running out of messages in one buffer just
      // leads to the next recv.
      if (head->nlmsg_type == NLMSG_DONE) return rows;
      if ((head->nlmsg_type != TCPDIAG_GETSOCK && head->nlmsg_type != SOCK_DIAG_BY_FAMILY) ||
          head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      if (d->idiag_family != AF_INET && d->idiag_family != AF_INET6) continue;
      TTcpSocket row;
      EndFromDiag(d->idiag_family, d->id.idiag_src, d->id.idiag_sport, row.local);
      EndFromDiag(d->idiag_family, d->id.idiag_dst, d->id.idiag_dport, row.remote);
      row.state = d->idiag_state;
      row.uid = d->idiag_uid;
      row.inode = d->idiag_inode;
      // The kernel is given no port filter, so the choice is made here.
      if (row.local.port == port || row.remote.port == port) rows.push_back(row);
      // Counts the rows of both families examined, not just the matches kept. At the limit the
      // matches found so far are returned as a success.
      if (++seen >= kDumpRowLimit) return rows;
    }
  }
}

bool LocalEndOf(int fd, TTcpEnd& out) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
         TcpEndOf(reinterpret_cast<sockaddr*>(&local), len, out);
}

}  // namespace

bool TTcpEnd::IsV4() const { return std::memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0; }

bool TTcpEnd::IsAny() const {
  static const uint8_t kAny[16] = {};
  return std::memcmp(addr, kAny, 16) == 0 || (IsV4() && std::memcmp(addr + 12, kAny, 4) == 0);
}

bool TcpEndOf(const sockaddr* sa, socklen_t len, TTcpEnd& out) {
  // The length is compared before the cast, so a short address is refused and not read past its
  // end.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    SetV4(out, &v4->sin_addr);
    out.port = ntohs(v4->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out.addr, &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

// Port 0 is accepted, unlike in OpenTcpListener. out is left untouched on failure.
bool TcpEndOf(const std::string& ip, int port, TTcpEnd& out) {
  in_addr v4{};
  in6_addr v6{};
  if (port < 0 || port > 65535) return false;
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    SetV4(out, &v4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::memcpy(out.addr, &v6, 16);
  } else {
    return false;
  }
  out.port = static_cast<uint16_t>(port);
  return true;
}

// Uses a temporary query, so each call opens a netlink socket of its own; a caller with many
// connections does better to keep a TTcpOwnerQuery.
std::optional<uid_t> TcpPeerUid(int fd) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  TTcpEnd theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      !TcpEndOf(reinterpret_cast<sockaddr*>(&peer), plen, theirs)) {
    return std::nullopt;
  }
  return TTcpOwnerQuery().PeerUid(fd, theirs);
}

// The netlink socket is opened on first use. Each request takes a new sequence number, and the
// count runs on when the socket is replaced, so replies stay tied to their requests. The object
// changes with each call and has no lock, so threads must not share one unguarded.
std::optional<uid_t> TTcpOwnerQuery::PeerUid(int fd, const TTcpEnd& theirs) {
  TTcpEnd ours;
  if (!LocalEndOf(fd, ours)) return std::nullopt;
  if (!nl_.Valid()) nl_ = OpenDiagSocket();
  bool usable = false;
  std::optional<uid_t> uid;
  if (nl_.Valid()) uid = OwnerFromDiag(nl_.Get(), ++seq_, theirs, ours, usable);
  if (usable) return uid;
  // Dropping the socket also drops any late reply queued on it; the next call opens a new one.
  nl_.Reset();
  return OwnerFromTables(theirs, ours);
}

std::vector<TTcpSocket> ParseTcpTable(std::string_view table) {
  std::vector<TTcpSocket> rows;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The queue pair and the timer pair are each one blank-free field joined by a colon, which
    // makes the inode the tenth. Further fields are ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    TTcpSocket row;
    // The state is two hex digits: 0A gives 0 * 16 + 10 = 10, listening. The table's heading line
    // has enough words to get this far but is dropped here, as its "st" is not hex.
    const std::optional<uint64_t> st =
        state.size() == 2 && HexDigitValue(state[0]) >= 0 && HexDigitValue(state[1]) >= 0
            ? std::optional<uint64_t>(HexDigitValue(state[0]) * 16 + HexDigitValue(state[1]))
            : std::nullopt;
    if (!st || !ParseProcEnd(local, row.local) || !ParseProcEnd(remote, row.remote) || !ParseDecimalTo(uid, row.uid) ||
        !ParseDecimalTo(inode, row.inode)) {
      continue;
    }
    row.state = static_cast<int>(*st);
    rows.push_back(row);
  }
  return rows;
}

// An empty dump is still an answer; the tables are read only on nullopt. Rows without an inode are
// included, so check HasOwner before relying on a uid.
std::vector<TTcpSocket> TcpSocketsOnPort(int port) {
  if (std::optional<std::vector<TTcpSocket>> dumped = DiagDumpOnPort(port)) return *dumped;
  std::vector<TTcpSocket> rows;
  for (const TTcpSocket& row : ReadTables()) {
    if (row.local.port == port || row.remote.port == port) rows.push_back(row);
  }
  return rows;
}
