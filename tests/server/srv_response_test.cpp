/*
 * Drives TResponse over an in-memory style test connection and compares the bytes that reach the
 * client with the head and body expected. A typical test builds a request with MakeRequest, hands
 * its address to the response, sends, and then splits the written bytes with SplitWire into head
 * lines and a raw body. The request is only pointed to, so it is declared before the response and
 * outlives it. Besides the wire, the tests watch the state a server loop depends on: KeepAlive,
 * Failed, HeadSent and the return value of Finish.
 */
#include "srv_response.hpp"

#include "srv_test_pipe.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Http10 and KeepAlive are set independently, so a 1.0 request still asks for keep-alive unless
// told otherwise. An empty accept_encoding adds no header at all, which is not the same as a
// header with an empty value.
TRequest MakeRequest(const std::string& method = "GET", bool http10 = false, bool keep_alive = true,
                     const std::string& accept_encoding = "") {
  TRequest r;
  r.Method = method;
  r.Version = http10 ? "HTTP/1.0" : "HTTP/1.1";
  r.Http10 = http10;
  r.KeepAlive = keep_alive;
  if (!accept_encoding.empty()) r.Headers.emplace_back("accept-encoding", accept_encoding);
  return r;
}

bool HasLine(const TWire& w, const std::string& line) {
  return std::find(w.head.begin(), w.head.end(), line) != w.head.end();
}

// The colon is part of the match and rfind with position 0 looks at the start of the line only, so
// "Name" does not match "X-Name: v". The comparison is case-sensitive.
bool HasField(const TWire& w, const std::string& name) {
  return std::any_of(w.head.begin(), w.head.end(), [&](const std::string& l) { return l.rfind(name + ":", 0) == 0; });
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT": A upper, a lower, 0 a digit.
bool DateShaped(const std::string& line) {
  const std::string shape = "Date: Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (line.size() != shape.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    // The is* functions are undefined for negative values other than EOF, which a plain char above
    // 127 can be.
    const auto c = static_cast<unsigned char>(line[i]);
    const bool ok = shape[i] == 'A'   ? std::isupper(c)
                    : shape[i] == 'a' ? std::islower(c)
                    : shape[i] == '0' ? std::isdigit(c)
                                      : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(ResponseTest, HeadFieldsInOrder) {
  TPipe pipe;
  const TRequest req = MakeRequest();
  TResponse resp(*pipe.conn, &req, 1000);
  resp.ExtraHeaders = {"X-Frame-Options: DENY"};
  EXPECT_TRUE(resp.SendResponse(200, "text/html; charset=utf-8", "12345678"));
  const TWire w = SplitWire(pipe.Written());
  // This must be an ASSERT: the lines below index w.head, and a shorter head would be read out of
  // bounds.
  ASSERT_EQ(w.head.size(), 7u);
  EXPECT_EQ(w.head[0], "HTTP/1.1 200 OK");
  EXPECT_TRUE(DateShaped(w.head[1])) << w.head[1];
  EXPECT_EQ(w.head[2], "Server: vlmserver");
  EXPECT_EQ(w.head[3], "Content-Type: text/html; charset=utf-8");
  EXPECT_EQ(w.head[4], "X-Frame-Options: DENY");
  EXPECT_EQ(w.head[5], "Content-Length: 8");
  EXPECT_EQ(w.head[6], "Connection: keep-alive");
  EXPECT_EQ(w.body, "12345678");
  EXPECT_TRUE(resp.KeepAlive);
  EXPECT_EQ(resp.Status, 200);
}

// Each row gives a request, a status and a declared length, and the framing that must follow. With
// an unknown length a 1.1 reply is chunked, while a 1.0 reply has no way to mark its end except
// closing, so keep-alive is lost even though the request asked for it. HEAD keeps the framing
// fields of a GET but sends no body. A 90-byte body under a declared 100 makes Finish return false
// and drops keep-alive, because the client would take the next reply for the missing 10 bytes.
TEST(ResponseTest, FramingByMethodStatusAndVersion) {
  const struct {
    const char* name;
    TRequest req;
    bool no_request;
    int status;
    // -1 stands for a length not known in advance.
    int64_t length;
    std::string write;
    std::vector<std::string> lines, absent;
    // The body as it stands on the wire, chunk sizes included: "abc" is expected as
    // "3\r\nabc\r\n0\r\n\r\n".
    std::string body;
    bool finished, keep_alive;
  } cases[] = {
      {"chunked",
       MakeRequest(),
       false,
       200,
       -1,
       "abc",
       {"Transfer-Encoding: chunked", "Connection: keep-alive"},
       {"Content-Length"},
       "3\r\nabc\r\n0\r\n\r\n",
       true,
       true},
      {"head with length",
       MakeRequest("HEAD"),
       false,
       200,
       500,
       "",
       {"Content-Length: 500"},
       {"Transfer-Encoding"},
       "",
       true,
       true},
      {"head without length",
       MakeRequest("HEAD"),
       false,
       200,
       -1,
       "x",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       "",
       true,
       true},
      {"204 drops the body",
       MakeRequest(),
       false,
       204,
       -1,
       "xyz",
       {"HTTP/1.1 204 No Content"},
       {"Content-Length", "Transfer-Encoding"},
       "",
       true,
       true},
      {"304", MakeRequest(), false, 304, 100, "", {}, {"Content-Length", "Transfer-Encoding"}, "", true, true},
      {"1xx", MakeRequest(), false, 101, -1, "", {"Content-Length: 0"}, {"Transfer-Encoding"}, "", true, true},
      {"1.0 close-delimited",
       MakeRequest("GET", true),
       false,
       200,
       -1,
       "abc",
       {"Connection: close"},
       {"Transfer-Encoding", "Content-Length"},
       "abc",
       true,
       false},
      {"no request",
       MakeRequest(),
       true,
       400,
       2,
       "no",
       {"HTTP/1.1 400 Bad Request", "Connection: close"},
       {},
       "no",
       true,
       false},
      {"short body",
       MakeRequest(),
       false,
       200,
       100,
       std::string(90, 'x'),
       {"Content-Length: 100"},
       {},
       std::string(90, 'x'),
       false,
       false},
      {"long body", MakeRequest(), false, 200, 3, "abcd", {}, {}, "abcd", false, false},
  };
  // A head and body kept back by HoldHead and WriteHeld must reach the wire
  // exactly as ones sent at once.
  const char* const kModes[] = {"", " (held head)", " (held head and body)"};
  // Mode 0 sends head and body directly, mode 1 holds only the head, mode 2 holds both. In mode 2
  // nothing but Finish follows WriteHeld, so Finish has to push out whatever is still held.
  for (int mode = 0; mode < 3; ++mode) {
    for (const auto& c : cases) {
      const std::string name = c.name + std::string(kModes[mode]);
      TPipe pipe;
      TResponse resp(*pipe.conn, c.no_request ? nullptr : &c.req, 1000);
      ASSERT_TRUE(mode > 0 ? resp.HoldHead(c.status, {}, c.length) : resp.WriteHead(c.status, {}, c.length)) << name;
      // The write succeeds even where its bytes are dropped (HEAD, 204) or do not fit the declared
      // length; such a mismatch shows up in Finish and KeepAlive instead.
      EXPECT_TRUE(mode == 2 ? resp.WriteHeld(c.write) : resp.WriteText(c.write)) << name;
      EXPECT_EQ(resp.Finish(), c.finished) << name;
      EXPECT_EQ(resp.KeepAlive, c.keep_alive) << name;
      const TWire w = SplitWire(pipe.Written());
      for (const auto& line : c.lines) EXPECT_TRUE(HasLine(w, line)) << name << ": " << line;
      for (const auto& field : c.absent) EXPECT_FALSE(HasField(w, field)) << name << ": " << field;
      EXPECT_EQ(w.body, c.body) << name;
    }
  }
}

// A handler line replaces an ExtraHeaders line of the same name whatever its case, and its value
// is trimmed. A line with a CR or LF in its name or value, without a colon or without a name is
// dropped whole, so no part of it can become a header of its own.
TEST(ResponseTest, HandlerLinesOverrideAndAreChecked) {
  TPipe pipe;
  const TRequest req = MakeRequest();
  TResponse resp(*pipe.conn, &req, 1000);
  // An empty ServerName leaves the Server field out.
  resp.ServerName = "";
  resp.ExtraHeaders = {"X-Frame-Options: DENY", "Cache-Control: no-store", "broken", ":x"};
  EXPECT_TRUE(resp.SendResponse(200, "text/plain", "ok",
                                {"x-frame-options:   SAMEORIGIN  ", "X-Bad: a\nInjected: 1", "X-Cr: a\rb",
                                 "Evil\r\nName: v", ": nameless", "no colon", "Content-Length: 2"}));
  const TWire w = SplitWire(pipe.Written());
  EXPECT_TRUE(HasLine(w, "x-frame-options: SAMEORIGIN"));
  EXPECT_FALSE(HasLine(w, "X-Frame-Options: DENY"));
  EXPECT_TRUE(HasLine(w, "Cache-Control: no-store"));
  EXPECT_TRUE(HasLine(w, "Content-Length: 2"));
  // "Injected" and "Name" would turn up here if a line break inside a handler line got through.
  for (const char* name : {"Server", "X-Bad", "Injected", "X-Cr", "Evil", "Name", "broken", "no colon"}) {
    EXPECT_FALSE(HasField(w, name)) << name;
  }
  // SendResponse knows the length itself and the handler passes one too, yet the field may appear
  // just once.
  EXPECT_EQ(std::count_if(w.head.begin(), w.head.end(),
                          [](const std::string& l) { return l.rfind("Content-Length", 0) == 0; }),
            1);
  EXPECT_EQ(w.body, "ok");
}

// BytesOut tells held bytes from sent ones. Nothing leaves at HoldHead, the first FlushHeld sends
// the head, and a second one has nothing to send. WriteHeld("o") is kept back even after the head
// has gone, and WriteText("k") then sends both, in order, for exactly 2 more bytes.
TEST(ResponseTest, HeldHeadLeavesOnFlush) {
  TPipe pipe;
  const TRequest req = MakeRequest();
  TResponse resp(*pipe.conn, &req, 1000);
  ASSERT_TRUE(resp.HoldHead(200, {"Content-Type: text/plain"}, 2));
  EXPECT_EQ(pipe.conn->BytesOut, 0);
  EXPECT_TRUE(resp.FlushHeld());
  const int64_t head_bytes = pipe.conn->BytesOut;
  EXPECT_GT(head_bytes, 0);
  EXPECT_TRUE(resp.FlushHeld());
  EXPECT_EQ(pipe.conn->BytesOut, head_bytes);
  EXPECT_TRUE(resp.WriteHeld("o"));
  EXPECT_EQ(pipe.conn->BytesOut, head_bytes);
  EXPECT_TRUE(resp.WriteText("k"));
  EXPECT_EQ(pipe.conn->BytesOut, head_bytes + 2);
  EXPECT_TRUE(resp.Finish());
  const TWire w = SplitWire(pipe.Written());
  EXPECT_TRUE(HasLine(w, "Content-Length: 2"));
  EXPECT_EQ(w.body, "ok");
}

// Once a head is out, another WriteHead reports success but changes neither Status nor the wire,
// so late error handling cannot put a second head into the stream.
TEST(ResponseTest, SecondHeadIsIgnored) {
  TPipe pipe;
  const TRequest req = MakeRequest();
  TResponse resp(*pipe.conn, &req, 1000);
  ASSERT_TRUE(resp.SendResponse(404, "text/plain", "a"));
  EXPECT_TRUE(resp.WriteHead(500, {}, 0));
  EXPECT_EQ(resp.Status, 404);
  const std::string wire = pipe.Written();
  EXPECT_EQ(wire.find("500"), std::string::npos);
}

TEST(ResponseTest, WriteFailureMarksTheResponse) {
  TPipe pipe;
  // With the client end gone before anything is sent, the first write fails.
  pipe.client.Reset();
  const TRequest req = MakeRequest();
  TResponse resp(*pipe.conn, &req, 1000);
  EXPECT_FALSE(resp.SendResponse(200, "text/plain", "hello"));
  // HeadSent is set even though the write failed, so it means that a head was attempted, not that
  // it arrived.
  EXPECT_TRUE(resp.HeadSent);
  EXPECT_TRUE(resp.Failed);
  EXPECT_FALSE(resp.KeepAlive);
  EXPECT_TRUE(pipe.conn->Closed);
  EXPECT_FALSE(resp.WriteText("more"));
  EXPECT_FALSE(resp.Finish());
}

// The member defaults describe a reply that does get compressed, and each row changes only what it
// names. 1024 is the smallest known length that qualifies, so 1023 fails, while an unknown length
// passes. The client must name gzip itself: "*" is not enough, and any spelling of q=0 refuses it.
// When Content-Type is repeated the last one decides, and a blank Content-Encoding counts as none.
TEST(ResponseTest, ShouldGzip) {
  const struct {
    const char* name;
    bool enabled = true;
    std::string method = "GET";
    bool http10 = false;
    int status = 200;
    std::string accept = "gzip, deflate";
    THeadLines lines = {"Content-Type: application/json"};
    int64_t length = 1024;
    bool gzip = true;
  } cases[] = {
      {"json at the threshold"},
      {.name = "below the threshold", .length = 1023, .gzip = false},
      {.name = "unknown length", .length = -1},
      {.name = "disabled", .enabled = false, .gzip = false},
      {.name = "head", .method = "HEAD", .gzip = false},
      {.name = "http/1.0", .http10 = true, .gzip = false},
      {.name = "206", .status = 206, .gzip = false},
      {.name = "304", .status = 304, .gzip = false},
      {.name = "no accept-encoding", .accept = "", .gzip = false},
      {.name = "star", .accept = "*", .gzip = false},
      {.name = "capitals among others", .accept = "br, GZIP"},
      {.name = "q=0", .accept = "gzip;q=0", .gzip = false},
      {.name = "q=0 with a space", .accept = "gzip; q=0, br", .gzip = false},
      {.name = "q=0.000", .accept = "gzip;q=0.000", .gzip = false},
      {.name = "q=0.5", .accept = "gzip;q=0.5"},
      {.name = "png", .lines = {"Content-Type: image/png"}, .gzip = false},
      {.name = "no type", .lines = {}, .gzip = false},
      {.name = "already encoded", .lines = {"Content-Type: text/css", "Content-Encoding: br"}, .gzip = false},
      {.name = "empty encoding", .lines = {"Content-Type: text/css", "Content-Encoding:  "}},
      {.name = "last type counts", .lines = {"Content-Type: text/css", "content-type: image/png"}, .gzip = false},
  };
  for (const auto& c : cases) {
    TPipe pipe;
    const TRequest req = MakeRequest(c.method, c.http10, true, c.accept);
    TResponse resp(*pipe.conn, &req, 1000);
    resp.GzipEnabled = c.enabled;
    EXPECT_EQ(resp.ShouldGzip(c.status, c.lines, c.length), c.gzip) << c.name;
  }
  TPipe pipe;
  // Without a request there is no Accept-Encoding to consult, so the answer is no even with gzip
  // enabled and a compressible type.
  TResponse no_request(*pipe.conn, nullptr, 1000);
  no_request.GzipEnabled = true;
  EXPECT_FALSE(no_request.ShouldGzip(200, {"Content-Type: text/html"}, -1));
}

// Case, outer spaces and parameters are ignored. Structured suffixes such as +json and +xml count,
// but a longer name such as application/jsonx does not, and text/event-stream is an exception
// among the text types.
TEST(ResponseTest, CompressibleTypes) {
  for (const char* yes :
       {"text/html", " Text/CSS ; charset=utf-8", "application/json", "application/javascript", "application/xml",
        "image/svg+xml", "application/manifest+json", "application/ld+json", "application/atom+xml"}) {
    EXPECT_TRUE(IsCompressibleType(yes)) << yes;
  }
  for (const char* no :
       {"text/event-stream", "image/png", "application/octet-stream", "", "application/jsonx", "font/woff2"}) {
    EXPECT_FALSE(IsCompressibleType(no)) << no;
  }
}

// Stands in for the gzip writer: marks every piece and the end.
class TMarkCoder : public TBodyCoder {
 public:
  // The vector is borrowed, so it must stay alive until the last Compress call.
  explicit TMarkCoder(std::vector<bool>* flushes) : flushes_(flushes) {}
  // The brackets make each call visible in the output: "ab" becomes "[ab]", 4 bytes, which is also
  // the chunk size expected on the wire.
  bool Compress(const char* data, size_t count, bool flush, std::string& out) override {
    flushes_->push_back(flush);
    out += "[" + std::string(data, count) + "]";
    return true;
  }
  bool FinishMember(std::string& out) override {
    out += "END";
    return true;
  }

 private:
  std::vector<bool>* flushes_;
};

// Runs the same reply with an unknown and a known length. Both end up chunked, because the
// compressed size is not known when the head leaves.
TEST(ResponseTest, BodyCoderHook) {
  for (const int64_t length : {int64_t{-1}, int64_t{2000}}) {
    TPipe pipe;
    const TRequest req = MakeRequest("GET", false, true, "gzip");
    TResponse resp(*pipe.conn, &req, 1000);
    std::vector<bool> flushes;
    int level = 0;
    resp.GzipEnabled = true;
    resp.GzipLevel = 4;
    resp.MakeGzip = [&](int l) {
      level = l;
      return std::make_unique<TMarkCoder>(&flushes);
    };
    ASSERT_TRUE(
        resp.WriteHead(200, {"Content-Type: text/plain", "Content-Length: 2000", "Accept-Ranges: bytes"}, length));
    EXPECT_TRUE(resp.WriteText("ab"));
    EXPECT_TRUE(resp.Finish());
    // A repeated Finish must add nothing; otherwise "END" and the closing chunk would appear twice
    // in the body below.
    EXPECT_TRUE(resp.Finish());
    const TWire w = SplitWire(pipe.Written());
    EXPECT_EQ(level, 4);
    // Compress is asked to flush only when the length was unknown, so streamed pieces are not kept
    // waiting in the coder.
    EXPECT_EQ(flushes, std::vector<bool>{length < 0});
    EXPECT_TRUE(HasLine(w, "Content-Encoding: gzip"));
    EXPECT_TRUE(HasLine(w, "Vary: Accept-Encoding"));
    EXPECT_TRUE(HasLine(w, "Transfer-Encoding: chunked"));
    // Both the handler's Content-Length and the length argument describe the uncompressed body, so
    // neither may reach the client. Only 2 of the 2000 bytes are written here and Finish still
    // succeeds: with a coder in use the declared length is not enforced.
    EXPECT_FALSE(HasField(w, "Content-Length"));
    EXPECT_FALSE(HasField(w, "Accept-Ranges"));
    EXPECT_EQ(w.body, "4\r\n[ab]\r\n3\r\nEND\r\n0\r\n\r\n");
  }
  TPipe pipe;
  const TRequest req = MakeRequest("GET", false, true, "gzip");
  TResponse resp(*pipe.conn, &req, 1000);
  resp.GzipEnabled = true;
  // A factory that yields no coder makes WriteHead fail before a single byte is written, and the
  // response is marked failed.
  resp.MakeGzip = [](int) { return std::unique_ptr<TBodyCoder>(); };
  EXPECT_FALSE(resp.WriteHead(200, {"Content-Type: text/plain"}, -1));
  EXPECT_TRUE(resp.Failed);
  EXPECT_FALSE(resp.KeepAlive);
  EXPECT_EQ(pipe.Written(), "");
}

}  // namespace
