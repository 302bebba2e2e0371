/*
 * Checks the streaming HTTP client from its line splitter up to whole requests against a local
 * stub server. Body bytes pass through a sink that cuts them into lines and hands each to a
 * callback, and a sink ends a transfer early by throwing EStreamStop with a reason. The result
 * keeps three endings apart: cancelled, timed out, and a transport error with its text. Timing
 * tests use replies that stall or pause and compare elapsed time on the monotonic clock with loose
 * upper bounds. The last tests cover the short probe, which answers just a status and the first
 * piece of the body.
 */
#include "core/vlm_http.hpp"

#include "common/clock.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;
using Lines = std::vector<std::string>;

// Lines may arrive on the test thread while the stub's thread reads them.
struct TCollected {
  // Guards lines; both methods take it, while direct reads of lines happen only after the request
  // has returned.
  std::mutex lock;
  Lines lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return lines.size();
  }
};

// What one call gave: the result, the lines the callback received and the elapsed milliseconds,
// which the cancel and deadline tests compare with their limits.
struct TPost {
  THttpResult res;
  Lines lines;
  int64_t ms = 0;
};

// Runs one request to its end on the calling thread. The lines are copied without the lock because
// the call has returned by then and no other thread knows this collector.
TPost Post(const std::string& url, int32_t timeout_s = 5, bool drop_partial = false, THttpCancel cancel = {},
           const std::vector<std::string>& headers = {}, const std::string& body = "{\"a\":1}") {
  TPost p;
  TCollected got;
  const int64_t t0 = MonotonicMs();
  p.res = HttpPostStream({.url = url,
                          .body = body,
                          .timeout_s = timeout_s,
                          .on_line = [&](const std::string& l) { got.Add(l); },
                          .cancel = cancel,
                          .headers = headers,
                          .drop_partial = drop_partial});
  p.ms = MonotonicMs() - t0;
  p.lines = got.lines;
  return p;
}

// The reply is captured by value, so the stub can answer after the argument of this function is
// gone, and each request gets the same answer.
HttpStub Serve(HttpStubReply reply) {
  return HttpStub([reply](const HttpStubRequest&) { return reply; });
}

TEST(LineSink, SplitsPiecesIntoLines) {
  struct Case {
    const char* name;
    Lines pieces;
    bool drop_partial;
    Lines want;
  } cases[] = {
      {"crlf and lf", {"a\r\nb\n"}, false, {"a", "b"}},
      {"partial last line delivered on flush", {"a\nb"}, false, {"a", "b"}},
      {"partial last line dropped", {"a\nb"}, true, {"a"}},
      {"line split across pieces", {"{\"x\":", "1}\n{\"y\"", ":2}\n"}, false, {"{\"x\":1}", "{\"y\":2}"}},
      {"cr and lf in separate pieces", {"a\r", "\nb\n"}, false, {"a", "b"}},
      {"empty lines kept", {"\n\r\n", "\n"}, false, {"", "", ""}},
      {"partial line not trimmed", {"x\n tail\r"}, false, {"x", " tail\r"}},
      {"only the last cr is dropped", {"a\r\r\n"}, false, {"a\r"}},
  };
  // A line is complete only at its line feed, and just one carriage return before it is dropped.
  // So "a\r" followed by "\nb\n" gives "a" and "b", "a\r\r\n" gives "a\r", and the unended "
  // tail\r" keeps its carriage return when flushed.
  for (const Case& c : cases) {
    Lines got;
    // The arguments are the line callback, the cancel check and a deadline in monotonic
    // milliseconds. An empty check and a deadline of 0 switch both stops off.
    TLineSink sink([&](const std::string& l) { got.push_back(l); }, {}, 0);
    sink.SetDropPartial(c.drop_partial);
    size_t total = 0;
    for (const std::string& piece : c.pieces) {
      // The sink must report the whole piece as taken, even when part of it is only held back for
      // a later line.
      EXPECT_EQ(sink.Write(piece.data(), piece.size()), piece.size()) << c.name;
      total += piece.size();
    }
    sink.Flush();
    EXPECT_EQ(got, c.want) << c.name;
    // Bytes counts raw input, line ends included: "a\r\nb\n" counts 5 although the lines hold two
    // characters. A dropped partial line counts too.
    EXPECT_EQ(sink.Bytes(), static_cast<int64_t>(total)) << c.name;
    sink.Flush();  // pending text was cleared
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LineSink, StopsOnCancelAndDeadline) {
  TLineSink cancelled([](const std::string&) {}, [] { return true; }, 0);
  EXPECT_THROW(cancelled.Write("a\n", 2), EStreamStop);
  EXPECT_EQ(cancelled.StopReason(), "cancel");
  // The cancel check runs before the piece is counted or split, so a stopped write leaves no
  // trace.
  EXPECT_EQ(cancelled.Bytes(), 0);

  // The deadline lies one millisecond in the past, so the first write must stop without any
  // waiting.
  TLineSink late([](const std::string&) {}, {}, MonotonicMs() - 1);
  try {
    late.Write("a\n", 2);
    FAIL() << "no stop";
  } catch (const EStreamStop& e) {
    EXPECT_STREQ(e.what(), "timeout");
  }
  EXPECT_EQ(late.StopReason(), "timeout");
}

TEST(LineSink, StopsWhenAnUnendedLineOutgrowsItsLimit) {
  struct Case {
    const char* name;
    Lines pieces;
    bool stops;
  } cases[] = {
      {"long lines that end are fine", {std::string(8, 'a') + "\n", std::string(8, 'b') + "\n"}, false},
      {"an unended line at the limit", {"abcd", "efgh"}, false},
      {"one byte beyond", {"abcd", "efgh", "i"}, true},
      {"beyond within one piece", {"x\n" + std::string(9, 'c')}, true},
  };
  for (const Case& c : cases) {
    Lines got;
    TLineSink sink([&](const std::string& l) { got.push_back(l); }, {}, 0);
    // The limit applies to the text still waiting for its line feed, not to the total. "abcd" and
    // "efgh" make exactly 8 and pass, one more byte stops, and two ended lines of 8 pass because
    // each line feed empties the pending text.
    sink.SetMaxLineBytes(8);
    bool stopped = false;
    try {
      for (const std::string& piece : c.pieces) sink.Write(piece.data(), piece.size());
    } catch (const EStreamStop& e) {
      stopped = true;
      EXPECT_STREQ(e.what(), "output limit") << c.name;
    }
    EXPECT_EQ(stopped, c.stops) << c.name;
  }
}

// The exception is the normal way out here: the piece is stored first and then the transfer is
// stopped, so the caller reads FirstChunk after catching.
TEST(FirstChunkStop, KeepsTheFirstPieceAndStops) {
  TFirstChunkStop stop;
  try {
    stop.Write("hello", 5);
    FAIL() << "no stop";
  } catch (const EStreamStop& e) {
    EXPECT_STREQ(e.what(), "first chunk");
  }
  EXPECT_EQ(stop.FirstChunk(), "hello");
}

TEST(HttpPostStream, DecodesEveryBodyFraming) {
  // The first line is 30 bytes with its line feed. Cutting at 10 and 35 puts one cut inside the
  // first line and one inside the second, after "{\"don", so chunk borders never match line
  // borders.
  const std::string ndjson = "{\"message\":{\"content\":\"Hel\"}}\n{\"done\":true}\n";
  struct Case {
    const char* name;
    HttpStubReply reply;
    bool drop_partial;
    int status;
    Lines want;
  } cases[] = {
      {"length-delimited", HttpStubReply::Status(200, "a\r\nb\n"), false, 200, {"a", "b"}},
      {"close-delimited", HttpStubReply::Head(200).Send("a\nb"), false, 200, {"a", "b"}},
      {"close-delimited, partial dropped", HttpStubReply::Head(200).Send("a\nb"), true, 200, {"a"}},
      {"chunked ndjson split mid-line",
       HttpStubReply::Chunked()
           .Chunk(ndjson.substr(0, 10))
           .Chunk(ndjson.substr(10, 25))
           .Chunk(ndjson.substr(35))
           .EndChunks(),
       false,
       200,
       {"{\"message\":{\"content\":\"Hel\"}}", "{\"done\":true}"}},
      {"chunked sse events",
       HttpStubReply::Chunked(200, "Content-Type: text/event-stream\r\n")
           .Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n")
           .Chunk("data: [DONE]\n\n")
           .EndChunks(),
       false,
       200,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}", "", "data: [DONE]", ""}},
      {"chunk extensions and trailer",
       HttpStubReply::Chunked().Send("3;name=v\r\nab\n\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       false,
       200,
       {"ab"}},
      {"chunked wins over a length",
       HttpStubReply::Head(200, "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n").Chunk("xyz\n").EndChunks(),
       false,
       200,
       {"xyz"}},
      {"slow drip",
       HttpStubReply::Chunked().Chunk("one\n").Pause(300).Chunk("tw").Pause(300).Chunk("o\n").EndChunks(),
       false,
       200,
       {"one", "two"}},
      {"interim 100 skipped",
       HttpStubReply::Raw("HTTP/1.1 100 Continue\r\n\r\n").Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nk\n"),
       false,
       200,
       {"k"}},
      {"404 body delivered",
       HttpStubReply::Status(404, "{\"error\":\"model not found\"}"),
       false,
       404,
       {"{\"error\":\"model not found\"}"}},
      {"503 without body", HttpStubReply::Status(503), false, 503, {}},
      {"redirect not followed", HttpStubReply::Status(302, "", "Location: /elsewhere\r\n"), false, 302, {}},
      {"204 has no body", HttpStubReply::Head(204).Stall(), false, 204, {}},
  };
  // All of these count as success, 404 and 503 included: error stays empty and the status tells
  // the outcome. In the 204 row the server stalls without closing, so a client that waited for a
  // body would run into the 5 second limit and fail the timed_out check.
  for (const Case& c : cases) {
    HttpStub stub = Serve(c.reply);
    const TPost p = Post(stub.Url("/api/chat"), 5, c.drop_partial);
    EXPECT_EQ(p.res.status, c.status) << c.name;
    EXPECT_EQ(p.res.error, "") << c.name;
    EXPECT_FALSE(p.res.timed_out) << c.name;
    EXPECT_FALSE(p.res.cancelled) << c.name;
    EXPECT_EQ(p.lines, c.want) << c.name;
    // One request shows that nothing was retried and that the 302 was not followed.
    EXPECT_EQ(stub.RequestCount(), 1u) << c.name;
  }
}

// Only decoded body bytes count: 3 for "ab\n" and 3 for the unended "cde", without the chunk size
// lines.
TEST(HttpPostStream, CountsBodyBytes) {
  HttpStub stub = Serve(HttpStubReply::Chunked().Chunk("ab\n").Chunk("cde").EndChunks());
  const TPost p = Post(stub.Url());
  EXPECT_EQ(p.res.bytes, 6);
}

TEST(HttpPostStream, SendsThePostWithItsHeaders) {
  HttpStub stub = Serve(HttpStubReply::Status(200, "ok\n"));
  // Extra headers are passed as Name=value and split at the first equals sign, so the value
  // "Bearer k=v" keeps its own.
  const TPost p = Post(stub.Url("/v1/chat/completions?x=1"), 5, false, {}, {"Authorization=Bearer k=v", "X-Extra=1"},
                       "{\"model\":\"m\"}");
  ASSERT_EQ(p.res.error, "");
  ASSERT_EQ(stub.RequestCount(), 1u);
  const HttpStubRequest req = stub.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(req.body, "{\"model\":\"m\"}");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(stub.Port()));
  EXPECT_EQ(req.Header("Content-Length"), "13");
  const std::string& head = req.head;
  const size_t type = head.find("Content-Type: application/json\r\n");
  const size_t auth = head.find("Authorization: Bearer k=v\r\n");
  const size_t extra = head.find("X-Extra: 1\r\n");
  ASSERT_NE(type, std::string::npos);
  ASSERT_NE(auth, std::string::npos);
  ASSERT_NE(extra, std::string::npos);
  // The client's own Content-Type comes first, then the extra headers in the order given.
  EXPECT_LT(type, auth);
  EXPECT_LT(auth, extra);
}

// The first line must reach the hook before the server sends the second.
TEST(HttpPostStream, HandsLinesOverWhileTheBodyArrives) {
  // The collector and the flag are declared before the stub because its handler refers to both:
  // locals are destroyed in reverse order, so the stub goes first.
  TCollected got;
  // Set inside the wait condition, by an assignment that is reached only when exactly one line has
  // arrived. If the client held lines back until the end, the wait would run out and the flag
  // would stay false.
  std::atomic<bool> first_seen_in_time{false};
  HttpStub stub([&](const HttpStubRequest&) {
    return HttpStubReply::Chunked()
        .Chunk("{\"n\":1}\n")
        .WaitUntil([&] { return got.Count() == 1 && (first_seen_in_time = true); }, 5000)
        .Chunk("{\"n\":2}\n")
        .EndChunks();
  });
  const THttpResult res = HttpPostStream(
      {.url = stub.Url(), .body = "{}", .timeout_s = 10, .on_line = [&](const std::string& l) { got.Add(l); }});
  EXPECT_TRUE(first_seen_in_time);
  EXPECT_EQ(got.lines, (Lines{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(res.error, "");
}

// The server has a full line ready, yet none may be delivered, and the call may not wait for
// anything.
TEST(HttpPostStream, CancelAlreadyTrueEndsAtOnce) {
  HttpStub stub = Serve(HttpStubReply::Chunked().Chunk("a\nb").EndChunks());
  const TPost p = Post(stub.Url(), 5, false, [] { return true; });
  EXPECT_TRUE(p.res.cancelled);
  EXPECT_FALSE(p.res.timed_out);
  EXPECT_EQ(p.res.error, "");
  EXPECT_TRUE(p.lines.empty());
  EXPECT_LT(p.ms, 200);
}

TEST(HttpPostStream, CancelWhileTheServerIsSilent) {
  HttpStub stub = Serve(HttpStubReply::Chunked().Chunk("a\npart").Stall());
  const int64_t t0 = MonotonicMs();
  // A time-out of 0 does not end the call at once, so the cancel check alone ends it. It turns
  // true after 300 ms while the client waits on a silent socket, which means the client must keep
  // asking during the wait; 450 ms are allowed for noticing.
  const TPost p = Post(stub.Url(), 0, false, [&] { return MonotonicMs() - t0 >= 300; });
  EXPECT_TRUE(p.res.cancelled);
  EXPECT_EQ(p.res.error, "");
  EXPECT_EQ(p.res.status, 200);
  EXPECT_EQ(p.lines, Lines{"a"});  // the partial line is not delivered on a stop
  EXPECT_GE(p.ms, 300);
  EXPECT_LT(p.ms, 300 + 450);
}

// No status line has arrived when the cancel comes, so the status stays 0, unlike the 200 in the
// test above.
TEST(HttpPostStream, CancelBeforeAnyAnswer) {
  HttpStub stub = Serve(HttpStubReply().Stall());
  const int64_t t0 = MonotonicMs();
  const TPost p = Post(stub.Url(), 0, false, [&] { return MonotonicMs() - t0 >= 200; });
  EXPECT_TRUE(p.res.cancelled);
  EXPECT_EQ(p.res.error, "");
  EXPECT_EQ(p.res.status, 0);
  EXPECT_LT(p.ms, 200 + 450);
}

// A deadline is reported through timed_out, not as an error text. What came before it is kept,
// status and whole lines, while the unended "part" is not delivered.
TEST(HttpPostStream, DeadlineWhileTheServerIsSilent) {
  HttpStub stub = Serve(HttpStubReply::Chunked().Chunk("a\npart").Stall());
  const TPost p = Post(stub.Url(), 1);
  EXPECT_TRUE(p.res.timed_out);
  EXPECT_FALSE(p.res.cancelled);
  EXPECT_EQ(p.res.error, "");
  EXPECT_EQ(p.res.status, 200);
  EXPECT_EQ(p.lines, Lines{"a"});
  EXPECT_GE(p.ms, 1000);
  EXPECT_LT(p.ms, 1000 + 450);
}

TEST(HttpPostStream, DeadlineWhileLinesKeepComing) {
  HttpStub stub([](const HttpStubRequest&) {
    HttpStubReply r = HttpStubReply::Chunked();
    // 40 lines at 50 ms take about 2 seconds, twice the limit, while each gap is far below it. The
    // limit must therefore cover the whole call; one restarted by every read would let all 40
    // lines through.
    for (int i = 0; i < 40; ++i) r.Chunk("tick\n").Pause(50);
    return r.EndChunks();
  });
  const TPost p = Post(stub.Url(), 1);
  EXPECT_TRUE(p.res.timed_out);
  EXPECT_EQ(p.res.error, "");
  EXPECT_GT(p.lines.size(), 5u);
  EXPECT_LT(p.lines.size(), 40u);
}

// A connection that breaks is an error and neither a time-out nor a cancel. The pending partial
// line is still handed over unless drop_partial is set: the chunk size 10 is hex for 16 bytes,
// only "half" arrives, and it is delivered in the first row but not in the second. The status
// keeps 200 once the status line has been read.
TEST(HttpPostStream, TransportFailures) {
  const int free_port = vt::FreePort();
  struct Case {
    const char* name;
    HttpStubReply reply;
    bool drop_partial;
    std::string error;
    int status;
    Lines want;
  } cases[] = {
      {"close in the middle of a chunk",
       HttpStubReply::Chunked().Chunk("a\n").Send("10\r\nhalf"),
       false,
       "the chunked body was cut off",
       200,
       {"a", "half"}},
      {"close in the middle of a chunk, partial dropped",
       HttpStubReply::Chunked().Send("10\r\nhalf"),
       true,
       "the chunked body was cut off",
       200,
       {}},
      {"length cut off",
       HttpStubReply::Head(200, "Content-Length: 50\r\n").Send("x\ny"),
       false,
       "the response body was cut off",
       200,
       {"x", "y"}},
      {"bad chunk size", HttpStubReply::Chunked().Send("zz\r\n"), false, "bad chunk size", 200, {}},
      {"closed before an answer", HttpStubReply(), false, "the connection closed before a response", 0, {}},
      {"not http", HttpStubReply::Raw("SSH-2.0-OpenSSH\r\n"), false, "not an HTTP response: SSH-2.0-OpenSSH", 0, {}},
      {"headers cut off",
       HttpStubReply::Raw("HTTP/1.1 200 OK\r\nX-A: 1\r\n"),
       false,
       "the response headers were cut off",
       200,
       {}},
  };
  for (const Case& c : cases) {
    HttpStub stub = Serve(c.reply);
    const TPost p = Post(stub.Url(), 5, c.drop_partial);
    EXPECT_EQ(p.res.error, c.error) << c.name;
    EXPECT_EQ(p.res.status, c.status) << c.name;
    EXPECT_EQ(p.lines, c.want) << c.name;
    EXPECT_FALSE(p.res.timed_out) << c.name;
  }

  // Nothing listens on this port, so the failure comes from the connect itself and no status
  // exists.
  const TPost refused = Post("http://127.0.0.1:" + std::to_string(free_port) + "/");
  EXPECT_EQ(refused.res.error, "connection failed (Connection refused)");
  EXPECT_EQ(refused.res.status, 0);
  EXPECT_FALSE(refused.res.timed_out);
}

TEST(HttpPostStream, RefusesWithoutSending) {
  // The stub really runs, so a request that slipped past a check would show up in its connection
  // count at the end.
  HttpStub stub = Serve(HttpStubReply::Status(200, "x\n"));
  const std::string port = std::to_string(stub.Port());
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    std::string error_start;
  } cases[] = {
      {"https", "https://127.0.0.1:" + port + "/", {}, "https is not supported by the built-in client ("},
      {"HTTPS in upper case", "HTTPS://127.0.0.1:" + port + "/", {}, "https is not supported by the built-in client ("},
      {"line feed in the URL", "http://127.0.0.1:" + port + "/a\r\nX-Evil: 1", {}, "refused: the URL"},
      {"line feed in a header", stub.Url(), {"X-Model=m\r\nX-Evil: 1"}, "refused: a request header"},
      {"control byte in a header name", stub.Url(), {"X\x01=1"}, "refused: a request header"},
      {"not a URL", "ftp://127.0.0.1:" + port + "/", {}, "not a usable URL"},
  };
  // A line feed in the URL or in a header would end its line early and start another header in the
  // request, so these calls must fail before connecting. The scheme check ignores case.
  for (const Case& c : cases) {
    const TPost p = Post(c.url, 5, false, {}, c.headers);
    // rfind with position 0 tests for a prefix, since the messages go on with details after it.
    EXPECT_EQ(p.res.error.rfind(c.error_start, 0), 0u) << c.name << ": " << p.res.error;
    EXPECT_EQ(p.res.status, 0) << c.name;
    EXPECT_TRUE(p.lines.empty()) << c.name;
  }
  EXPECT_NE(Post("https://x/").res.error.find("use the curl process transport instead"), std::string::npos);
  EXPECT_EQ(stub.ConnectionCount(), 0u);
}

// The bytes one by one, a pause before each.
HttpStubReply Trickle(const std::string& bytes, int pause_ms) {
  // Raw with an empty text adds no head, so the bytes passed in are the entire answer.
  HttpStubReply reply = HttpStubReply::Raw("");
  for (const char c : bytes) reply.Pause(pause_ms).Send(std::string(1, c));
  return reply;
}

TEST(HttpProbe, AnswersStatusAndFirstPiece) {
  struct Case {
    const char* name;
    HttpStubReply reply;
    int status;
    std::string body;
  } cases[] = {
      {"200 with body", HttpStubReply::Status(200, "{\"models\":[]}"), 200, "{\"models\":[]}"},
      {"empty body", HttpStubReply::Status(200), 200, ""},
      {"503", HttpStubReply::Status(503, "busy"), 503, "busy"},
      {"stops after the first piece", HttpStubReply::Chunked().Chunk("first").Stall(), 200, "first"},
      {"head then silence", HttpStubReply::Head(200).Stall(), 200, ""},
      {"silent server", HttpStubReply().Stall(), 0, ""},
      // Each byte comes well within the time limit, the head never does.
      {"head trickling in", Trickle("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 100), 0, ""},
  };
  // The limit of 400 ms covers the whole probe. The trickled answer has 39 bytes at 100 ms each,
  // nearly 4 seconds, so the probe gives up inside the head and answers 0. Once the head is
  // complete, silence no longer matters: the status is returned with an empty body.
  for (const Case& c : cases) {
    HttpStub stub = Serve(c.reply);
    // Starts with old text to show that the probe overwrites it even when no body comes.
    std::string body = "stale";
    const int64_t t0 = MonotonicMs();
    EXPECT_EQ(HttpProbe(stub.Url("/api/tags"), 400, body), c.status) << c.name;
    EXPECT_LT(MonotonicMs() - t0, 1500) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    ASSERT_EQ(stub.RequestCount(), 1u) << c.name;
    EXPECT_EQ(stub.Requests()[0].method, "GET") << c.name;
  }
}

// A refused connection and an https URL both give status 0 and an empty body; for https no
// connection is opened at all.
TEST(HttpProbe, AnswersZeroWithoutAServerOrForHttps) {
  std::string body = "stale";
  EXPECT_EQ(HttpProbe("http://127.0.0.1:" + std::to_string(vt::FreePort()) + "/", 1500, body), 0);
  EXPECT_EQ(body, "");
  HttpStub stub = Serve(HttpStubReply::Status(200, "x"));
  EXPECT_EQ(HttpProbe("HTTPS://127.0.0.1:" + std::to_string(stub.Port()) + "/", 1500, body), 0);
  EXPECT_EQ(stub.ConnectionCount(), 0u);
}

}  // namespace
