/*
 * Sends requests through CtlExchange to a small server in the same process and checks the request
 * text, the reply line and the status given for each failure. TCtlServer binds and listens in its
 * constructor before its thread starts, so a client can connect as soon as the object exists. The
 * thread accepts one connection, hands it to the serve function and ends. The destructor joins it,
 * so what that function stored may be read once the server is gone.
 */
#include "common/ctl_client.hpp"

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

// A listening socket; `serve` gets each accepted connection on a thread.
class TCtlServer {
 public:
  // An empty `serve` starts no thread: connections then wait in the backlog unanswered.
  TCtlServer(const std::string& path, std::function<void(int)> serve) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.Get(), 4), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        UniqueFd client(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.Valid()) serve(client.Get());
      });
    }
  }
  ~TCtlServer() {
    // Blocks until a client has come and `serve` has returned, so a test that passes a serve
    // function must also connect.
    if (thread_.joinable()) thread_.join();
  }
  std::string received;

 private:
  UniqueFd fd_;
  std::thread thread_;
};

// Reads a byte at a time so that nothing after the line feed is taken. The line feed is dropped;
// end of file or an error ends the line as well.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A failed ASSERT returns from Send alone; the serving function goes on.
void Send(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

TEST(CtlExchange, SendsTheTokenFirstAndReturnsTheReplyLine) {
  vt::TempDir dir;
  const std::string sock = dir.File("s.sock");
  std::string request;
  {
    TCtlServer server(sock, [&](int fd) {
      request = ReadLine(fd);
      // The text after the line feed must not show up in the reply line.
      Send(fd, "{\"ok\":true}\nrest");
    });
    TCtlRequest req{.socket_path = sock, .token = "abc", .timeout_ms = 2000};
    req.members["op"] = "status";
    req.members["lines"] = 5;
    const TCtlReply reply = CtlExchange(req);
    EXPECT_EQ(reply.status, ECtlStatus::Ok);
    EXPECT_EQ(reply.line, "{\"ok\":true}");
  }
  // Read after the inner block, whose end joined the server thread that writes `request`.
  EXPECT_EQ(request, "{\"token\":\"abc\",\"op\":\"status\",\"lines\":5}");
}

TEST(CtlExchange, FailuresAreNamed) {
  vt::TempDir dir;
  const std::string sock = dir.File("s.sock");
  struct Case {
    const char* what;
    std::function<void(int)> serve;
    size_t max_reply;
    ECtlStatus want;
  };
  // The limit counts the reply without its line feed: 50 characters fit a limit of 50, although 51
  // bytes are sent.
  const Case cases[] = {
      {"closes", [](int fd) { ReadLine(fd); }, 1024, ECtlStatus::Closed},
      {"too large",
       [](int fd) {
         ReadLine(fd);
         Send(fd, std::string(100, 'x') + "\n");
       },
       50, ECtlStatus::TooLarge},
      {"just fits",
       [](int fd) {
         ReadLine(fd);
         Send(fd, std::string(50, 'x') + "\n");
       },
       50, ECtlStatus::Ok},
  };
  // bind refuses a name that exists, so the socket file of the round before is unlinked first.
  for (const Case& c : cases) {
    ::unlink(sock.c_str());
    TCtlServer server(sock, c.serve);
    TCtlRequest req{.socket_path = sock, .token = "t", .timeout_ms = 2000, .max_reply_bytes = c.max_reply};
    EXPECT_EQ(CtlExchange(req).status, c.want) << c.what;
  }
  EXPECT_EQ(CtlExchange({.socket_path = dir.File("none.sock")}).status, ECtlStatus::NotConnected);
  // A Unix socket address holds 108 bytes on Linux, too few for a name of 120. An empty path gets
  // the same status.
  EXPECT_EQ(CtlExchange({.socket_path = dir.File(std::string(120, 'x'))}).status, ECtlStatus::PathTooLong);
  EXPECT_EQ(CtlExchange({.socket_path = ""}).status, ECtlStatus::PathTooLong);
}

TEST(CtlExchange, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  vt::TempDir dir;
  const std::string sock = dir.File("mute.sock");
  TCtlServer mute(sock, nullptr);  // listens, never accepts
  const int64_t start = MonotonicMs();
  // The kernel completes the connect from the backlog, so the result is NoReply and not
  // NotConnected.
  EXPECT_EQ(CtlExchange({.socket_path = sock, .timeout_ms = 300}).status, ECtlStatus::NoReply);
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
}

}  // namespace
