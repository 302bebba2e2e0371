// A TConn over one end of a socket pair, the test playing the client on the
// other end; for the unit tests of the connection, request and response code.
#pragma once

#include "common/unique_fd.hpp"
#include "srv_http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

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
