// Clients that hold a connection by sending a byte now and then: the head
// and the body of a request each have one deadline in all, so such a client
// is cut about as soon as one that sends nothing; and a PHP worker is never
// given a request whose body is still on its way.
#include "e2e_server_harness.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The bytes one at a time, `gap_ms` apart, until they are sent or the server
// ends the connection; the milliseconds from the first byte to that end
// (-1 when all were sent and the server kept waiting for `wait_ms` more).
int64_t TrickleUntilCut(e2e::TClient& client, const std::string& bytes, int gap_ms, int wait_ms, std::string& got) {
  const int64_t start = MonotonicMs();
  for (const char c : bytes) {
    if (!client.Send(std::string(1, c))) break;
    const std::string answer = client.ReadToEnd(gap_ms);
    got += answer;
    if (!answer.empty() || client.ClosedByPeer(0)) return MonotonicMs() - start;
  }
  got += client.ReadToEnd(wait_ms);
  return got.empty() ? -1 : MonotonicMs() - start;
}

TEST(SlowPeer, HeadSentByteByByteIsCutAtTheHeaderTimeOut) {
  // The request line alone would take longer than the header time-out.
  e2e::TSite site(R"(,"limits":{"header_timeout_s":1,"keepalive_s":20})");
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  e2e::TClient client(site.port);
  ASSERT_TRUE(client.Connected());
  std::string got;
  const int64_t ms =
      TrickleUntilCut(client, "GET /a-rather-long-path.html HTTP/1.1\r\nHost: t\r\nX-One: 1\r\n\r\n", 100, 3000, got);
  EXPECT_NE(got.find("HTTP/1.1 408 "), std::string::npos) << got;
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500) << got;
}

TEST(SlowPeer, BodySentByteByByteIsCutAndNeverReachesThePhpBackend) {
  std::atomic<int> backend_calls{0};
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& conn) {
    ++backend_calls;
    if (conn.ReadParams() && conn.ReadStdin()) conn.Stdout("\r\nok") && conn.End();
  });
  e2e::TSite site(R"(,"php":{"extensions":[".php"],"fastcgi":")" + fake.Address() + R"("},"limits":{"body_idle_s":1})");
  site.dir.Write("www/chat.php", "<?php echo 'ok';\n");
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();

  // Each byte within the idle time-out, far below the floor rate.
  e2e::TClient slow(site.port);
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(slow.Send("POST /chat.php HTTP/1.1\r\nHost: t\r\nContent-Length: 60000000\r\n\r\n"));
  std::string got;
  const int64_t ms = TrickleUntilCut(slow, std::string(100, 'x'), 200, 3000, got);
  EXPECT_NE(got.find("HTTP/1.1 408 "), std::string::npos) << got;
  EXPECT_NE(got.find("timed out reading the request body"), std::string::npos) << got;
  EXPECT_LT(ms, 3000) << got;
  EXPECT_EQ(backend_calls.load(), 0);

  // A body that arrives whole is passed on.
  e2e::TClient whole(site.port);
  ASSERT_TRUE(whole.Send("POST /chat.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(whole.ReadAnswer().status, 200);
  EXPECT_EQ(backend_calls.load(), 1);
}

// A large file whose reader takes 500 bytes every 20 ms, far below the
// floor rate: the server gives up about when the write time-out and the
// floor-rate time of what was taken are spent, and logs the short answer.
TEST(SlowPeer, LargeFileReaderFarBelowTheFloorRateIsCut) {
  e2e::TSite site(R"(,"access_log":"${CONFIG_DIR}/access.log","limits":{"write_timeout_s":1})");
  const std::string big(8 << 20, 'f');
  site.dir.Write("www/big.bin", big);
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(site.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd.Get(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  const int64_t started = MonotonicMs();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[500];
    while (!stop && ::recv(fd.Get(), buf, sizeof buf, 0) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const std::string log = site.dir.File("access.log");
  const bool logged = vt::WaitFor([&] { return !vt::ReadAll(log).empty(); }, 15000);
  const int64_t took = MonotonicMs() - started;
  stop = true;
  ::shutdown(fd.Get(), SHUT_RDWR);
  reader.join();
  ASSERT_TRUE(logged);
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 8000);
  const std::string line = vt::ReadAll(log);
  const size_t at = line.find("\"GET /big.bin\" 200 ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_LT(std::stoll(line.substr(at + 19)), static_cast<long long>(big.size()) / 2) << line;
}

}  // namespace
