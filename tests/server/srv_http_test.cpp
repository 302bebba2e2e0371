/*
 * Drives the request parser, the body reader and the connection's timed reads and writes over a
 * TPipe, whose client end the tests feed or drain. ReadFrom parses one head and ReadBody goes on
 * to read the body behind it, both under the small limits of TestLimits. The order on a connection
 * is ReadRequest, then a TBodyReader run to its end, then the next ReadRequest, since all of them
 * take bytes from the same buffered input. The connection tests measure elapsed time, with bounds
 * loose enough for a busy machine.
 */
#include "srv_http.hpp"

#include "common/clock.hpp"
#include "srv_test_pipe.hpp"
#include "support/refused_heads.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Small sizes let short inputs cross a limit, and short waits keep the time-out cases quick.
// Fields not set here keep their defaults.
TLimits TestLimits() {
  TLimits l;
  l.MaxLine = 256;
  l.MaxHeaderBytes = 1024;
  l.HeaderTimeoutMs = 300;
  l.BodyIdleMs = 200;
  return l;
}

struct TReadOutcome {
  TReadResult result;
  int status = 0;
  std::string message;
  std::unique_ptr<TRequest> request;
};

// All input is sent before the parser runs. With end_input false the client end stays open, so an
// unfinished head runs into a time-out instead of the end of the stream.
TReadOutcome ReadFrom(const std::string& raw, bool end_input = true, const TLimits& limits = TestLimits()) {
  TPipe pipe;
  pipe.Send(raw);
  if (end_input) pipe.EndInput();
  TReadOutcome out;
  out.result = ReadRequest(*pipe.conn, limits, out.request, out.status, out.message, 300);
  return out;
}

// Ends its own line only; a caller adds the empty line that closes the head.
const std::string kHost = "Host: a\r\n";

// In the table, X-Long makes a single line of 1108 bytes, over the 1024 allowed for headers, while
// A and B are 603 bytes each and break the limit only together. A head cut in the middle of a line
// is malformed, not an end of stream.
TEST(ReadRequestTest, RefusesMalformedHeads) {
  // "GET /" and " HTTP/1.1" take 5 + 9 = 14 bytes, so 242 letters fill the line to exactly
  // MaxLine. The first case below has one letter more and gets 414.
  const std::string max_line = "GET /" + std::string(256 - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(max_line.size(), 256u);
  // Beside the heads refused under any limits: the test limits' own, and
  // heads cut short by the end of the input.
  std::vector<vt::RefusedHead> cases = {
      {"GET /" + std::string(256 - 13, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 414, "request line too long"},
      {"GET / HTTP/1.1\r\r\n", 400, "malformed request line"},
      {"GET / HTTP/1.1", 400, "malformed request line"},
      {"GET\r\n", 400, "malformed request line"},
      {" GET / HTTP/1.1\r\n", 400, "malformed request line"},
      {"GET  HTTP/1.1\r\n", 400, "malformed request line"},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(1100, 'v') + "\r\n\r\n", 431, "header line too long"},
      {"GET / HTTP/1.1\r\nA: " + std::string(600, 'v') + "\r\nB: " + std::string(600, 'v') + "\r\n\r\n", 431,
       "header block too large"},
      {"GET / HTTP/1.1\r\n" + kHost + "X: a", 400, "malformed header line"},
  };
  for (const vt::RefusedHead& head : vt::RefusedRequestHeads()) cases.push_back(head);
  for (const auto& c : cases) {
    const TReadOutcome out = ReadFrom(c.raw);
    EXPECT_EQ(out.result, rrError) << c.raw;
    EXPECT_EQ(out.status, c.status) << c.raw;
    EXPECT_EQ(out.message, c.message) << c.raw;
    // A refused head must leave no half-filled request behind.
    EXPECT_EQ(out.request, nullptr);
  }
}

TEST(ReadRequestTest, AcceptsAndFillsTheRequest) {
  const std::string max_line = "GET /" + std::string(256 - 14, 'a') + " HTTP/1.1";
  // The limit is inclusive: a line of 256 bytes passes.
  EXPECT_EQ(ReadFrom(max_line + "\r\n" + kHost + "\r\n").result, rrOk);

  // Empty lines before the request line are skipped. Repeated fields become one entry: cookies are
  // joined with "; ", other fields with ", ", and two equal Content-Length values count as one.
  TReadOutcome out = ReadFrom(
      "\r\n\r\nPOST /p?q=1 HTTP/1.1\r\nHOST:  example.org \r\nCookie: a=1\r\nCookie: b=2\r\n"
      "Accept: x\r\nAccept: y\r\nContent-Length: 18\r\ncontent-length: 18\r\nExpect: 100-CONTINUE\r\n"
      "X-Empty:\r\n\r\n");
  ASSERT_EQ(out.result, rrOk) << out.message;
  const TRequest& r = *out.request;
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/p?q=1");
  EXPECT_EQ(r.Version, "HTTP/1.1");
  EXPECT_EQ(r.Host, "example.org");
  EXPECT_EQ(r.Header("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.Header("accept"), "x, y");
  EXPECT_EQ(r.ContentLength, 18);
  EXPECT_TRUE(r.ExpectContinue);
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_TRUE(r.HasBody());
  EXPECT_FALSE(r.Http10);
  // Nine header lines give six entries, because Cookie, Accept and Content-Length each appear
  // twice.
  ASSERT_EQ(r.Headers.size(), 6u);
  EXPECT_EQ(r.Headers[0].first, "host");
  EXPECT_EQ(r.Headers[5], (std::pair<std::string, std::string>{"x-empty", ""}));

  // Eighteen nines still fit a signed 64-bit integer, so this length must arrive unchanged.
  out = ReadFrom("POST / HTTP/1.1\r\n" + kHost + "Content-Length: " + std::string(18, '9') + "\r\n\r\n");
  ASSERT_EQ(out.result, rrOk) << out.message;
  EXPECT_EQ(out.request->ContentLength, 999999999999999999LL);

  // Empty list items are no codings; an empty line before the real one is no value.
  for (const char* coding : {"Transfer-Encoding: Chunked\r\n", "Transfer-Encoding: ,chunked ,\r\n",
                             "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n"}) {
    out = ReadFrom("POST / HTTP/1.1\r\n" + kHost + coding + "\r\n");
    ASSERT_EQ(out.result, rrOk) << coding << out.message;
    EXPECT_TRUE(out.request->Chunked) << coding;
    // -1 means that no length was declared, which differs from a declared length of zero.
    EXPECT_EQ(out.request->ContentLength, -1);
  }
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The option names
// match in any letter case, and a 1.0 request needs no Host.
TEST(ReadRequestTest, KeepAliveRules) {
  const struct {
    std::string head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + kHost, true},
      {"GET / HTTP/1.1\r\n" + kHost + "Connection: Close\r\n", false},
      {"GET / HTTP/1.0\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
      // A 1.0 request framed by a transfer coding is read, then the connection ends.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    const TReadOutcome out = ReadFrom(c.head + "\r\n");
    ASSERT_EQ(out.result, rrOk) << c.head << out.message;
    EXPECT_EQ(out.request->KeepAlive, c.keep_alive) << c.head;
  }
}

TEST(ReadRequestTest, EndOfStreamAndTimeouts) {
  EXPECT_EQ(ReadFrom("").result, rrEof);
  // A lone empty line is skipped, so the stream still ends before any request began.
  EXPECT_EQ(ReadFrom("\r\n").result, rrEof);
  int64_t started = MonotonicMs();
  EXPECT_EQ(ReadFrom("", false).result, rrTimeout);
  EXPECT_LT(MonotonicMs() - started, 2000);
  started = MonotonicMs();
  EXPECT_EQ(ReadFrom("GET / HTTP/1.1\r\nHost: a\r\n", false).result, rrTimeout);
  // Ten milliseconds below the 300 allowed leave room for clock rounding.
  EXPECT_GE(MonotonicMs() - started, 290);
  // Here the input ends between two header lines, which counts as end of stream; ending inside a
  // line gives 400 instead, as the malformed heads show.
  EXPECT_EQ(ReadFrom("GET / HTTP/1.1\r\nHost: a\r\n").result, rrEof);
}

// Body of a request whose head is given, read in pieces of seven bytes.
struct TBodyOutcome {
  std::string body;
  // Result of the final Read: 0 at the proper end of the body, -1 over max_body, -2 for malformed
  // framing, -3 for a time-out and -4 when the input ended too early.
  int64_t last = 0;
};

// The head comes without its closing empty line, which is added here. A max_body of 0 sets no
// limit.
TBodyOutcome ReadBody(const std::string& head, const std::string& rest, bool end_input, int64_t max_body = 0) {
  TPipe pipe;
  pipe.Send(head + "\r\n" + rest);
  if (end_input) pipe.EndInput();
  std::unique_ptr<TRequest> request;
  int status = 0;
  std::string message;
  const TLimits limits = TestLimits();
  EXPECT_EQ(ReadRequest(*pipe.conn, limits, request, status, message, 300), rrOk) << message;
  TBodyOutcome out;
  if (!request) return out;
  TBodyReader reader(*pipe.conn, *request, limits, max_body);
  // So small a buffer splits chunks over several reads: the 26 letters of the alphabet need at
  // least four.
  char buf[7];
  // The guard ends the test if a reader keeps returning bytes without reaching an end.
  for (int guard = 0; guard < 10000; ++guard) {
    out.last = reader.Read(buf, sizeof buf);
    if (out.last <= 0) break;
    out.body.append(buf, static_cast<size_t>(out.last));
  }
  // The end must be stable: another Read returns 0 again and takes nothing from the connection's
  // next request.
  if (out.last == 0) {
    EXPECT_EQ(reader.Read(buf, sizeof buf), 0);
  }
  return out;
}

// Includes the empty line that ends the trailer part, so Trailers(1) is "T0: v", a line end and an
// empty line.
std::string Trailers(int fields) {
  std::string out;
  for (int i = 0; i < fields; ++i) out.append("T").append(std::to_string(i)).append(": v\r\n");
  return out + "\r\n";
}

// Sizes are hexadecimal, so 1a announces 26 bytes. With a limit of 12, the chunk of 10 passes, but
// the next one of 8 would make 18 and is refused before any of its bytes are handed out; a body of
// exactly 10 under a limit of 10 passes. A size of 17 digits fails even when it is mostly zeros.
// Where an X stands in place of the chunk's line end, the expected body is empty although "abc"
// came first.
TEST(BodyReaderTest, LengthAndChunkedBodies) {
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n";
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const struct {
    std::string head, rest;
    bool end_input;
    int64_t max_body;
    std::string body;
    int64_t last;
  } cases[] = {
      {post + "Content-Length: 5\r\n", "hello", false, 0, "hello", 0},
      {post, "", false, 0, "", 0},
      {post + "Content-Length: 10\r\n", "hello", true, 0, "hello", -4},
      {post + "Content-Length: 10\r\n", "hello", false, 0, "hello", -3},
      {chunked, "1a;name=x\r\n" + alphabet + "\r\n0\r\n\r\n", false, 0, alphabet, 0},
      {chunked, "1A ; a = \"q \\\" ;\" ;b;c=d\r\n" + alphabet + "\r\n0;last\r\n\r\n", false, 0, alphabet, 0},
      {chunked, "3\r\nabc\r\n2;x=\"\"\r\nde\r\n0\r\nX: y\r\n\r\n", false, 0, "abcde", 0},
      {chunked, "3\r\nabc\r\n2 \r\nde\r\n0\r\n\r\n", false, 0, "abc", -2},
      {chunked, " 3\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3\t\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a;\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;=x\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a \r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;n@me\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=b c\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=\"open\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=\x01\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=\"\x01\"\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a=\"x\x7f\"\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3;a\x01\r\nabc\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "0 \r\n\r\n", false, 0, "", -2},
      {chunked, "1234567890abcdef\r\n", false, 0, "", -2},
      {chunked, "00000000000000001\r\n", false, 0, "", -2},
      {chunked, "zz\r\n", false, 0, "", -2},
      {chunked, ";ext\r\n", false, 0, "", -2},
      {chunked, "3\r\nabcX\r\n0\r\n\r\n", false, 0, "", -2},
      {chunked, "3\r\nab", true, 0, "ab", -4},
      {chunked, "3\r\nab", false, 0, "ab", -3},
      {chunked, "", true, 0, "", -4},
      {chunked, "0\r\n" + Trailers(49), false, 0, "", 0},
      {chunked, "0\r\n" + Trailers(50), false, 0, "", -2},
      {chunked, "0\r\nT: v\r\n", false, 0, "", -3},
      {chunked, "a\r\n0123456789\r\n8\r\n01234567\r\n0\r\n\r\n", false, 12, "0123456789", -1},
      {chunked, "a\r\n0123456789\r\n0\r\n\r\n", false, 10, "0123456789", 0},
  };
  for (const auto& c : cases) {
    const TBodyOutcome out = ReadBody(c.head, c.rest, c.end_input, c.max_body);
    EXPECT_EQ(out.body, c.body) << c.head << c.rest;
    EXPECT_EQ(out.last, c.last) << c.head << c.rest;
  }
}

// All three requests are sent at once, so one receive may bring in bytes of later ones. Each body
// reader has to stop exactly at its body's end, or the next request line would be damaged.
TEST(BodyReaderTest, PipelinedRequestsShareTheBuffer) {
  TPipe pipe;
  pipe.Send(
      "POST /1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n");
  pipe.EndInput();
  const TLimits limits = TestLimits();
  std::string bodies;
  std::string targets;
  for (;;) {
    std::unique_ptr<TRequest> request;
    int status = 0;
    std::string message;
    const TReadResult r = ReadRequest(*pipe.conn, limits, request, status, message, 300);
    // The fourth round finds no more input and must report a plain end of stream.
    if (r != rrOk) {
      EXPECT_EQ(r, rrEof);
      break;
    }
    targets += request->Target;
    TBodyReader reader(*pipe.conn, *request, limits, 0);
    char buf[64];
    // Reading on to 0 also consumes the last chunk and its trailer part, which stand before the
    // next request.
    for (int64_t n; (n = reader.Read(buf, sizeof buf)) > 0;) bodies.append(buf, static_cast<size_t>(n));
    // Holds for the GET too: a request without a body is done after its first Read.
    EXPECT_TRUE(reader.Done);
  }
  EXPECT_EQ(targets, "/1/2/3");
  EXPECT_EQ(bodies, "abcdxyz");
}

TEST(ConnTest, WriteToAPeerThatStopsReadingTimesOut) {
  TPipe pipe;
  // Large enough to overfill the socket buffers, since nobody reads the other end.
  const std::string big(8 << 20, 'x');
  const int64_t started = MonotonicMs();
  EXPECT_FALSE(pipe.conn->WriteAll(big.data(), big.size(), 150));
  // After a partial write the peer cannot tell where a new response would begin, so the connection
  // is closed.
  EXPECT_TRUE(pipe.conn->Closed);
  EXPECT_LT(MonotonicMs() - started, 3000);
  // Bytes the system accepted before the stall are still counted.
  EXPECT_GT(pipe.conn->BytesOut, 0);
}

// A reader slower than the writer gets every byte, in order, whether the
// bytes are written whole or as parts (an empty part among them).
TEST(ConnTest, SlowReaderIsServedToTheEnd) {
  const std::string big(2 << 20, 'y');
  for (const bool parts : {false, true}) {
    SCOPED_TRACE(parts ? "WriteParts" : "WriteAll");
    TPipe pipe;
    std::string got;
    // The thread owns `got` until it is joined; the test looks at it only after that.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::recv(pipe.client.Get(), buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string want = parts ? "head\r\n" + big + "\r\n0\r\n\r\n" : big;
    EXPECT_TRUE(parts ? pipe.conn->WriteParts({"head\r\n", "", big, "\r\n", "0\r\n\r\n"}, 200)
                      : pipe.conn->WriteAll(big.data(), big.size(), 200));
    // The count covers all parts, and the empty part adds nothing to it.
    EXPECT_EQ(pipe.conn->BytesOut, static_cast<int64_t>(want.size()));
    // Must come before the join: the reader's recv returns 0 only once this end is closed.
    pipe.conn->Close();
    reader.join();
    EXPECT_TRUE(got == want);
  }
}

// A reader that takes a little now and then keeps every single wait short,
// but one response waits for it no longer in all than the time-out and the
// floor-rate time of what it took.
TEST(ConnTest, ReaderFarBelowTheFloorRateIsCutWithinTheWriteTimeOut) {
  TPipe pipe;
  // A small send buffer keeps the system from swallowing much of the body, so the writer really
  // has to wait for the reader.
  const int small = 16384;
  ::setsockopt(pipe.conn->Fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::atomic<int64_t> taken{0};
  std::thread reader([&] {
    char buf[500];
    for (ssize_t n; (n = ::recv(pipe.client.Get(), buf, sizeof buf, 0)) > 0;) {
      taken += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 25 KB/s
    }
  });
  // At 500 bytes every 20 ms this body would need about 42 seconds, so the upper bound below holds
  // only if the write is given up.
  const std::string big(1 << 20, 'z');
  pipe.conn->BeginResponse();
  const int64_t started = MonotonicMs();
  EXPECT_FALSE(pipe.conn->WriteAll(big.data(), big.size(), 2000));
  const int64_t took = MonotonicMs() - started;
  pipe.conn->Close();
  reader.join();
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 8000) << taken.load() << " bytes taken";
}

// Each wait for input lasts its own time-out, whatever an earlier wait on the
// same connection allowed.
TEST(ConnTest, EveryReadWaitsItsOwnTimeOut) {
  TPipe pipe;
  // The values go down and up again, so a time-out left over from an earlier wait would show
  // either way. The timed-out reads leave the connection usable.
  for (const int64_t timeout_ms : {300, 1000, 100, 40, 10, 300}) {
    std::string line;
    ELineFault fault = ELineFault::None;
    const int64_t started = MonotonicMs();
    EXPECT_EQ(pipe.conn->ReadLine(100, timeout_ms, line, fault), rrTimeout) << timeout_ms;
    const int64_t waited = MonotonicMs() - started;
    EXPECT_GE(waited, timeout_ms - 2) << timeout_ms;
    EXPECT_LT(waited, timeout_ms + 250) << timeout_ms;
  }
  pipe.Send("late\r\n");
  std::string line;
  ELineFault fault = ELineFault::None;
  EXPECT_EQ(pipe.conn->ReadLine(100, 300, line, fault), rrOk);
  // The line arrives without its line end.
  EXPECT_EQ(line, "late");
}

TEST(ConnTest, TokenCharacters) {
  EXPECT_TRUE(IsToken("GET"));
  // Holds each punctuation mark that a token may contain; the loop below tries separators and a
  // byte outside ASCII.
  EXPECT_TRUE(IsToken("x-!#$%&'*+.^_`|~09"));
  EXPECT_FALSE(IsToken(""));
  for (const char* bad : {"a b", "a:b", "a\"", "a(b", "a/b", "a@b", "\x80"}) EXPECT_FALSE(IsToken(bad)) << bad;
}

}  // namespace
