// A TConn over one end of a socket pair, the test playing the client on the
// other end; for the unit tests of the connection, request and response code.
#pragma once

#include "common/unique_fd.hpp"
#include "srv_http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// A response as written: head lines without CR LF, then the body.
struct TWire {
  std::vector<std::string> head;
  std::string body;
  bool Has(const std::string& line) const { return std::find(head.begin(), head.end(), line) != head.end(); }
  bool HasField(const std::string& name) const {
    return std::any_of(head.begin(), head.end(), [&](const std::string& l) { return l.rfind(name + ":", 0) == 0; });
  }
};

// `head_required` false: a wire without a whole head gives an empty TWire.
inline TWire SplitWire(const std::string& wire, bool head_required = true) {
  TWire out;
  const size_t end = wire.find("\r\n\r\n");
  if (head_required) {
    EXPECT_NE(end, std::string::npos) << wire;
  }
  if (end == std::string::npos) return out;
  for (size_t at = 0; at < end;) {
    const size_t next = wire.find("\r\n", at);
    out.head.push_back(wire.substr(at, next - at));
    at = next + 2;
  }
  out.body = wire.substr(end + 4);
  return out;
}

struct TPipe {
  TPipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.Reset(fds[0]);
    conn = std::make_unique<TConn>(fds[1], "127.0.0.1", 4000);
  }
  void Send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void EndInput() const { ::shutdown(client.Get(), SHUT_WR); }
  // Closes the server side and returns everything it wrote.
  std::string Written() const {
    conn->Close();
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(client.Get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  UniqueFd client;
  std::unique_ptr<TConn> conn;
};
