/*
 * Runs a real vlmserver process and talks to it in raw bytes, checking status, framing, connection
 * reuse, limits, shutdown, chunk parsing and the access log. A site is written first and the
 * server started on it; clients then send requests and read answers in wire order from one buffer
 * per connection. The sites hold no pages apart from one script, so a well-formed request normally
 * ends in 404, and that status here means the request was read and understood. Tests on the
 * fixture must call its start step before they ask for the port.
 */
#include "common/text_util.hpp"
#include "e2e_server_harness.hpp"
#include "support/php_fpm.hpp"
#include "support/refused_heads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using e2e::kGet;
using e2e::TAnswer;
using e2e::TClient;
using e2e::TServer;
using e2e::TSite;

// For the plain tests, which own their site; inside the fixture the member of the same name hides
// this one.
int Port(const TSite& site) { return site.port; }

// The server is declared after the site and so destroyed first: the process is killed before the
// site it was started on goes away.
class ServerHttpTest : public ::testing::Test {
 protected:
  // The members are pasted behind the existing ones in the JSON object, so a non-empty string must
  // begin with a comma. The function returns void because ASSERT_TRUE needs that.
  void Start(const std::string& members = "") {
    site_ = std::make_unique<TSite>(members);
    server_ = std::make_unique<TServer>(*site_);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }
  int Port() const { return site_->port; }
  std::unique_ptr<TSite> site_;
  std::unique_ptr<TServer> server_;
};

TEST_F(ServerHttpTest, RefusedRequestsGetTheirStatusAndClose) {
  Start();
  std::vector<vt::RefusedHead> cases = vt::RefusedRequestHeads();
  // Refused at the head, before the body that follows it.
  cases.push_back({"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400,
                   "both Transfer-Encoding and Content-Length"});
  // Each case takes a new connection, since the server is expected to close the previous one.
  for (const auto& c : cases) {
    TClient client(Port());
    ASSERT_TRUE(client.Send(c.raw));
    const TAnswer a = client.ReadAnswer();
    EXPECT_EQ(a.status, c.status) << c.raw;
    EXPECT_TRUE(a.HasLine("Connection: close")) << a.head;
    EXPECT_NE(a.body.find("<p>" + HtmlEscape(c.message) + "</p>"), std::string::npos) << a.body;
    // This holds only for an orderly end with no further bytes, so the "abc" left behind the
    // refused head must not draw a second answer.
    EXPECT_TRUE(client.ClosedByPeer(3000)) << c.raw;
  }
}

TEST_F(ServerHttpTest, OversizedBodyIsRefusedBeforeContinue) {
  Start();
  TClient client(Port());
  // 67108865 is 64 * 1024 * 1024 + 1, one byte over the limit. The body is never sent, so the
  // refusal has to come from the head alone.
  ASSERT_TRUE(client.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\nExpect: 100-continue\r\n\r\n"));
  // Reading to the end keeps an interim answer visible if there was one; the prefix test below
  // then fails, as the 413 would not come first.
  const std::string wire = client.ReadToEnd(5000);
  EXPECT_EQ(wire.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << wire;
  EXPECT_EQ(wire.find("100 Continue"), std::string::npos);
  EXPECT_NE(wire.find("request body too large (limit 64 MB)"), std::string::npos);
  EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ServerHttpTest, ContinueOnlyForHttp11) {
  Start();
  const std::string head = " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  TClient client(Port());
  ASSERT_TRUE(client.Send("POST /a" + head));
  const TAnswer interim = client.ReadAnswer(5000, true);
  // The whole head equals the status line, so the interim answer carries no fields. The client
  // holds its body back until this has arrived.
  EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("0123456789"));
  EXPECT_EQ(client.ReadAnswer().status, 404);

  // An HTTP/1.0 client does not know interim answers, so the same Expect field must be passed
  // over. Its body goes out with the head, and the final answer must be the first thing on the
  // wire.
  TClient old(Port());
  ASSERT_TRUE(old.Send("POST /b HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nab"));
  const std::string wire = old.ReadToEnd(5000);
  EXPECT_EQ(wire.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << wire;
  EXPECT_EQ(wire.find("100 Continue"), std::string::npos);
}

TEST_F(ServerHttpTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  TClient client(Port());
  // The three requests leave in one send. The chunked body of the second must be consumed up to
  // its last empty line, or the third would be parsed from the wrong place.
  ASSERT_TRUE(
      client.Send("GET /one HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n"
                  "POST /two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                  "GET /three HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // The client keeps the bytes behind one answer for the next call, so these three calls follow
  // the order on the wire.
  const TAnswer first = client.ReadAnswer();
  const TAnswer second = client.ReadAnswer();
  const TAnswer third = client.ReadAnswer();
  EXPECT_EQ(first.body, "{\"ok\":false,\"status\":404,\"error\":\"not found\"}\n");
  EXPECT_TRUE(first.HasLine("Connection: keep-alive"));
  EXPECT_EQ(second.status, 404);
  EXPECT_TRUE(second.HasLine("Connection: keep-alive"));
  EXPECT_EQ(third.status, 404);
  EXPECT_TRUE(third.HasLine("Connection: close"));
  EXPECT_TRUE(client.ClosedByPeer(3000));
}

TEST_F(ServerHttpTest, UnreadBodyIsSkippedWithinBounds) {
  Start();
  const auto post = [](size_t size) {
    return "POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
  };
  TClient small(Port());
  // 100 * 1024 is 102400 bytes, few enough to be read and dropped: the second 404 belongs to the
  // GET behind the body, on the same connection.
  ASSERT_TRUE(small.Send(post(100 * 1024) + kGet));
  EXPECT_EQ(small.ReadAnswer().status, 404);
  EXPECT_EQ(small.ReadAnswer().status, 404);

  TClient large(Port());
  // 1 << 20 is 1048576 bytes, more than the server skips: it answers and gives up the connection.
  // The two sizes only bracket the bound and do not fix its exact value.
  ASSERT_TRUE(large.Send(post(1 << 20)));
  EXPECT_EQ(large.ReadAnswer().status, 404);
  EXPECT_TRUE(large.ClosedByPeer(5000));
}

TEST_F(ServerHttpTest, CurlReusesOneConnection) {
  Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(Port());
  // Two -o options, one for each URL. num_connects counts the connections opened for a transfer: 1
  // for the first and 0 for the second, which reuses it.
  const vt::RunResult r = vt::Run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w",
                                   "%{http_code} %{num_connects}\n", base + "/a", base + "/b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "404 1\n404 0\n");
}

TEST_F(ServerHttpTest, LastRequestOfAConnectionSaysClose) {
  // With a limit of 2 the first answer still offers keep-alive and the second, the last one
  // allowed, announces the close.
  Start(R"(,"limits":{"max_requests_per_connection":2})");
  TClient client(Port());
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_TRUE(client.ReadAnswer().HasLine("Connection: keep-alive"));
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_TRUE(client.ReadAnswer().HasLine("Connection: close"));
  EXPECT_TRUE(client.ClosedByPeer(3000));
}

TEST_F(ServerHttpTest, IdleClients) {
  Start(R"(,"limits":{"keepalive_s":1})");
  TClient silent(Port());
  const int64_t started = MonotonicMs();
  const TAnswer a = silent.ReadAnswer(5000);
  EXPECT_EQ(a.status, 408);
  EXPECT_NE(a.body.find("request timed out"), std::string::npos);
  // The limit is 1000 ms; 900 leaves room because the measurement starts only after the connection
  // was made.
  EXPECT_GE(MonotonicMs() - started, 900);

  TClient served(Port());
  ASSERT_TRUE(served.Send(kGet));
  EXPECT_EQ(served.ReadAnswer().status, 404);
  // A connection that has been served once ends silently: a 408 sent now would count as further
  // bytes and fail this check.
  EXPECT_TRUE(served.ClosedByPeer(5000));
}

TEST_F(ServerHttpTest, ErrorAnswerSurvivesAClientStillSending) {
  Start();
  const struct {
    std::string head, status_line;
  } cases[] = {
      {"GET / HTTP/1.1\nHost: t\n\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Content Too Large\r\n"},
  };
  for (const auto& c : cases) {
    TClient client(Port());
    ASSERT_TRUE(client.Send(c.head));
    // The client goes on sending after the server has refused the request.
    client.Send(std::string(1 << 20, 'x'));
    // Closing a socket with unread input makes TCP send a reset, which can destroy an answer still
    // on its way. The flag is set by a receive error, not by a time-out. The result of the send
    // above is left unchecked, as the server may close while it runs.
    bool reset = false;
    const std::string wire = client.ReadToEnd(5000, &reset);
    EXPECT_EQ(wire.rfind(c.status_line, 0), 0u) << wire.substr(0, 200);
    EXPECT_FALSE(reset) << c.status_line;
  }
}

TEST_F(ServerHttpTest, BusyServerAnswers503) {
  Start(R"(,"limits":{"max_connections":1})");
  TClient held(Port());
  ASSERT_TRUE(held.Send(kGet));
  // Waiting for the answer makes sure this connection is established and counted before the second
  // one arrives; keep-alive then holds the only place.
  ASSERT_EQ(held.ReadAnswer().status, 404);
  TClient second(Port());
  second.Send(kGet);
  const std::string wire = second.ReadToEnd(5000);
  EXPECT_EQ(wire.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nServer: vlmserver\r\n"), std::string::npos);
  // The 4 skips the empty line that ends the head, so this compares the exact plain text body.
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "server busy: too many connections\n");
}

// Ten times the default connection limit (five where a fork costs several
// times more): a child count that reaping does not bring down ends in 503
// answers long before the last. A lower limit is not used: children that have
// answered stay a moment for the lingering close, and 4 clients in a row can
// then meet a limit of a few dozen.
constexpr int kDefaultConnectionLimit = 64;
#if defined(VELMORA_SANITIZED)
// 5 * 64 = 320 connections, 80 for each of the four threads.
constexpr int kShortConnections = 5 * kDefaultConnectionLimit;
#else
// 10 * 64 = 640 connections, 160 for each thread. The number must stay divisible by four, or the
// threads would open fewer than the test expects.
constexpr int kShortConnections = 10 * kDefaultConnectionLimit;
#endif

TEST_F(ServerHttpTest, ManyShortConnectionsLeaveNoZombies) {
  Start();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kShortConnections / 4; ++i) {
        TClient client(Port());
        client.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        // The request asks for a close, so the read ends with the connection. Failures only leave
        // the count short, and the comparison after the join reports them.
        if (client.ReadToEnd(5000).rfind("HTTP/1.1 404 ", 0) == 0) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, kShortConnections);
  // One zombie is tolerated, as a child may have just ended and not been reaped yet.
  EXPECT_TRUE(vt::WaitFor([&] { return server_->Zombies() <= 1; }, 1000)) << server_->Zombies();
}

TEST_F(ServerHttpTest, StopsWithOpenConnectionsWithinTheGrace) {
  // 60 seconds of keep-alive outlast the stop time, so the connections cannot end the test by
  // expiring on their own.
  Start(R"(,"limits":{"keepalive_s":60})");
  TClient a(Port());
  TClient b(Port());
  for (TClient* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(kGet));
    ASSERT_EQ(c->ReadAnswer().status, 404);
  }
  const int64_t started = MonotonicMs();
  // Stop returns -1 when the process outlives the 8000 ms, so 0 means both in time and with a
  // normal exit.
  EXPECT_EQ(server_->Stop(8000), 0);
  EXPECT_LT(MonotonicMs() - started, 7500);
  EXPECT_NE(server_->Stderr().find("vlmserver: shutting down (2 connections open)\n"), std::string::npos);
  EXPECT_TRUE(a.ClosedByPeer(1000));
}

// A chunk line that two readers could read two ways (blanks at the size, a
// bare or broken extension) ends the request before a script sees it.
TEST(ServerChunkedBodyTest, MalformedChunkLinesNeverReachTheScript) {
  std::atomic<int> backend_calls{0};
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& conn) {
    ++backend_calls;
    std::string body;
    // Echoes the decoded input behind an empty header block, so the accepted case can prove what
    // the script received. The chain stops at the first step that fails.
    if (conn.ReadParams() && conn.ReadStdin(&body)) conn.Stdout("\r\n" + body) && conn.End();
  });
  TSite site(R"(,"php":{"extensions":[".php"],"fastcgi":")" + fake.Address() + R"("})");
  // The content is never run, since the fake backend answers in place of PHP.
  site.dir.Write("www/up.php", "<?php\n");
  TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  const auto post = [&](const std::string& chunks) {
    TClient client(Port(site));
    EXPECT_TRUE(client.Send("POST /up.php HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks));
    return client.ReadAnswer();
  };
  // In order: an extension without a name, a blank after the size, a blank before it, a control
  // byte in a quoted value, and a character not allowed in a name.
  for (const std::string chunks : {"3;\r\nabc\r\n0\r\n\r\n", "3 \r\nabc\r\n0\r\n\r\n", " 3\r\nabc\r\n0\r\n\r\n",
                                   "3;a=\"x\x01\"\r\nabc\r\n0\r\n\r\n", "3;n@me\r\nabc\r\n0\r\n\r\n"}) {
    const TAnswer a = post(chunks);
    EXPECT_EQ(a.status, 400) << chunks << a.head;
    EXPECT_NE(a.body.find("malformed request body"), std::string::npos) << a.body;
  }
  EXPECT_EQ(backend_calls.load(), 0);
  // Blanks are accepted around the semicolon and the equals sign when an extension follows, and a
  // quoted semicolon does not start another one. The size is still 3, and the last chunk may carry
  // an extension too.
  const TAnswer good = post("3 ; a = \"x;y\"\r\nabc\r\n0;b\r\n\r\n");
  EXPECT_EQ(good.status, 200) << good.head;
  EXPECT_EQ(good.body, "abc");
}

}  // namespace

namespace {

TEST(ServerAccessLogTest, OneLinePerAnswer) {
  TSite site(R"(,"access_log":"${CONFIG_DIR}/logs/access.log","headers":{"X-Site":"demo"})");
  TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  {
    TClient client(Port(site));
    // The query must stay out of the log: the prefix checked further down has the closing quote
    // right after /page.
    ASSERT_TRUE(client.Send("GET /page?secret=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
    const TAnswer a = client.ReadAnswer();
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(a.HasLine("X-Site: demo"));
  }
  const std::string log = site.dir.File("logs/access.log");
  // The line is written after the answer: wait for it to keep the order.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::Lines(vt::ReadAll(log)).size() == 1; }, 3000));
  {
    TClient client(Port(site));
    ASSERT_TRUE(client.Send("BAD\r\n\r\n"));
    const TAnswer a = client.ReadAnswer();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.HasLine("X-Site: demo"));
  }
  ASSERT_TRUE(vt::WaitFor([&] { return vt::Lines(vt::ReadAll(log)).size() >= 2; }, 3000));
  // The wait accepts two or more lines and the size is checked exactly afterwards, so a surplus
  // line shows up as a failure and not as a time-out.
  const auto lines = vt::Lines(vt::ReadAll(log));
  ASSERT_EQ(lines.size(), 2u);
  // "yyyy-mm-dd hh:nn:ss " then the fields.
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 20u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], ' ');
  }
  const std::string first = lines[0].substr(20);
  const std::string prefix = "127.0.0.1 \"GET /page\" 404 ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string figures = first.substr(prefix.size());  // "<bytes> <ms>ms"
  // stoll stops at the blank, so only the byte count is compared.
  EXPECT_GT(std::stoll(figures), 100) << first;
  EXPECT_EQ(figures.substr(figures.size() - 2), "ms");
  // No method or path could be taken from the broken request, so dashes stand in their places.
  EXPECT_EQ(lines[1].substr(20), "127.0.0.1 \"- -\" 400 0 0ms");
  EXPECT_EQ(server.Stop(10000), 0);
}

}  // namespace
