/*
 * Checks how files are served over HTTP by running ServeStatic against a socket pair and comparing
 * the raw bytes a client would read. The fixture writes a 1000-byte stylesheet with a fixed
 * modification time, so its validators can be computed once and compared exactly. Serve builds the
 * response, reads the other end on a second thread and splits the result into head lines and body.
 * Compressed replies then pass through Dechunk and Gunzip before comparison. Two plain tests at
 * the end call the cache rule lookup and the tag comparison directly, without a connection.
 */
#include "srv_static.hpp"

#include "srv_test_pipe.hpp"
#include "srv_util.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <thread>

namespace {

// 1000 bytes with a known modification time of 1700000000.7 s.
constexpr time_t kMtime = 1700000000;

// Builds text in which a wrongly placed slice shows up. Each row of 26 holds all letters, as 7 and
// 26 share no factor, and i / 26 shifts the next row by one: byte 0 is 'a', byte 1 is 'h' and byte
// 26 is 'b'. The pattern repeats only after 26 * 26 = 676 bytes.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Makes a request without the parser, so the header names passed in must already be lower case, as
// the tests below write them.
TRequest Request(const std::string& method, std::vector<std::pair<std::string, std::string>> headers = {}) {
  TRequest r;
  r.Method = method;
  r.Version = "HTTP/1.1";
  r.KeepAlive = true;
  r.Headers = std::move(headers);
  return r;
}

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    css_ = dir_.Write("site.css", Bytes(1000));
    SetMtime(css_, kMtime, 700000000);
    // The validators are built from whole seconds, although the file's own time carries a further
    // 0.7 s. The conditional tests depend on that difference.
    tag_ = MakeETag(1000, kMtime);
    last_modified_ = FormatHttpDate(kMtime);
  }
  // Uses EXPECT because ASSERT returns without a value and so needs a void function, as in
  // SetMtime.
  static int64_t FileMtime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtime;
  }
  static void SetMtime(const std::string& path, time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Serves while a reader drains the client side, so large files cannot stall.
  TWire Serve(const TRequest& req, const std::string& path, TStaticResult* result = nullptr,
              const std::string& script = "/site.css", bool gzip = false) {
    TPipe pipe;
    std::string wire;
    // The thread appends to wire by reference, so wire may be read only after the join below.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::recv(pipe.client.Get(), buf, sizeof buf, 0)) > 0;) wire.append(buf, n);
    });
    {
      // The response holds the connection and a pointer to the request; the inner block ends its
      // life before the connection is closed.
      TResponse resp(*pipe.conn, &req, 2000);
      resp.GzipEnabled = gzip;
      const TStaticResult r = ServeStatic(resp, req, path, script, config_);
      if (result != nullptr) *result = r;
    }
    // Closing the server end makes recv return 0 and the reader loop finish. Joining first would
    // wait forever.
    pipe.conn->Close();
    reader.join();
    // A whole head is not required, because a file that is not served leaves none and the caller
    // then gets an empty TWire.
    return SplitWire(wire, false);
  }

  vt::TempDir dir_;
  TServerConfig config_;
  std::string css_, tag_, last_modified_;
};

TEST_F(StaticTest, FullFileWithValidatorsInOrder) {
  config_.CacheRules = {{"*.css", "max-age=60"}};
  TStaticResult result = srAborted;
  const TWire w = Serve(Request("GET"), css_, &result);
  EXPECT_EQ(result, srOk);
  // ASSERT stops the test here if the head is short, before the fixed indexes below read past its
  // end. Order matters as well as presence, hence indexes instead of Has.
  ASSERT_EQ(w.head.size(), 10u);
  EXPECT_EQ(w.head[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(w.head[3], "Content-Type: text/css; charset=utf-8");
  EXPECT_EQ(w.head[4], "Last-Modified: " + last_modified_);
  EXPECT_EQ(w.head[5], "ETag: " + tag_);
  EXPECT_EQ(w.head[6], "Accept-Ranges: bytes");
  EXPECT_EQ(w.head[7], "Cache-Control: max-age=60");
  EXPECT_EQ(w.head[8], "Content-Length: 1000");
  EXPECT_EQ(w.body, Bytes(1000));
}

// A range counts only for GET: the HEAD reply announces all 1000 bytes with status 200, not the 10
// that were asked for.
TEST_F(StaticTest, HeadSendsTheLengthWithoutTheFile) {
  const TWire w = Serve(Request("HEAD", {{"range", "bytes=0-9"}}), css_);
  EXPECT_EQ(w.head[0], "HTTP/1.1 200 OK");
  EXPECT_TRUE(w.Has("Content-Length: 1000"));
  EXPECT_FALSE(w.HasField("Content-Range"));
  EXPECT_EQ(w.body, "");
}

// An empty string in the table means the header is not sent. If-None-Match decides alone when
// present: the row with "other" gives 200 even though its date by itself would give 304. A date
// equal to or later than the file's gives 304, and an unreadable one is ignored.
TEST_F(StaticTest, ConditionalRequests) {
  const std::string earlier = FormatHttpDate(kMtime - 1);
  const struct {
    std::string if_none_match, if_modified_since;
    int status;
  } cases[] = {
      {tag_, "", 304},
      {"\"x\", " + tag_ + " , \"y\"", "", 304},
      {tag_.substr(2), "", 304},
      {"*", "", 304},
      {"\"other\"", last_modified_, 200},
      {"", last_modified_, 304},  // the sub-second part of the mtime does not count
      {"", FormatHttpDate(kMtime + 3600), 304},
      {"", earlier, 200},
      {"", "yesterday", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.if_none_match.empty()) h.emplace_back("if-none-match", c.if_none_match);
    if (!c.if_modified_since.empty()) h.emplace_back("if-modified-since", c.if_modified_since);
    for (const char* method : {"GET", "HEAD"}) {
      const TWire w = Serve(Request(method, h), css_);
      const std::string label = std::string(method) + " " + c.if_none_match + " | " + c.if_modified_since;
      EXPECT_EQ(w.head[0], c.status == 304 ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK") << label;
      // The checks below concern 304 only, which repeats the validators but has neither a length
      // nor a body.
      if (c.status != 304) continue;
      EXPECT_TRUE(w.Has("ETag: " + tag_)) << label;
      EXPECT_TRUE(w.Has("Last-Modified: " + last_modified_)) << label;
      EXPECT_FALSE(w.HasField("Content-Length")) << label;
      EXPECT_EQ(w.body, "") << label;
    }
  }
}

// An end past the file is cut to the last byte, so 990-2000 yields 990-999, 10 bytes; -200 means
// the last 200, from 800. Several ranges or an unknown unit give the whole file. With If-Range,
// the range is honoured only for the strong form of the tag or the exact date; anything else falls
// back to 200 with all 1000 bytes.
TEST_F(StaticTest, ByteRanges) {
  const std::string all = Bytes(1000);
  // Dropping the first two characters removes the W/ mark and leaves the quoted part.
  const std::string strong = tag_.substr(2);
  const struct {
    std::string range, if_range;
    int status;
    std::string content_range;
    size_t first, count;
  } cases[] = {
      {"bytes=0-99", "", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=990-2000", "", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-200", "", 206, "bytes 800-999/1000", 800, 200},
      {"bytes=0-1,5-9", "", 200, "", 0, 1000},
      {"items=0-5", "", 200, "", 0, 1000},
      {"bytes=0-99", strong, 206, "bytes 0-99/1000", 0, 100},
      {"bytes=0-99", tag_, 200, "", 0, 1000},
      {"bytes=0-99", "\"stale\"", 200, "", 0, 1000},
      {"bytes=0-99", last_modified_, 206, "bytes 0-99/1000", 0, 100},
      {"bytes=0-99", FormatHttpDate(kMtime - 2), 200, "", 0, 1000},
      {"bytes=0-99", "not a date", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"range", c.range}};
    if (!c.if_range.empty()) h.emplace_back("if-range", c.if_range);
    const TWire w = Serve(Request("GET", h), css_);
    const std::string label = c.range + " | " + c.if_range;
    EXPECT_EQ(w.head[0], c.status == 206 ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") << label;
    if (c.content_range.empty()) {
      EXPECT_FALSE(w.HasField("Content-Range")) << label;
    } else {
      EXPECT_TRUE(w.Has("Content-Range: " + c.content_range)) << label;
    }
    EXPECT_TRUE(w.Has("Content-Length: " + std::to_string(c.count))) << label;
    EXPECT_EQ(w.body, all.substr(c.first, c.count)) << label;
  }
}

TEST_F(StaticTest, UnsatisfiableRangeIs416WithoutValidators) {
  const TWire w = Serve(Request("GET", {{"range", "bytes=1000-"}}), css_);
  EXPECT_EQ(w.head[0], "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_TRUE(w.Has("Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(w.Has("Content-Range: bytes */1000"));
  EXPECT_FALSE(w.HasField("ETag"));
  EXPECT_FALSE(w.HasField("Accept-Ranges"));
  EXPECT_EQ(w.body, "Range Not Satisfiable\n");
}

TEST_F(StaticTest, FileLargerThanOnePiece) {
  const std::string big = Bytes(200000);
  const std::string path = dir_.Write("big.bin", big);
  TWire w = Serve(Request("GET"), path);
  EXPECT_TRUE(w.Has("Content-Type: application/octet-stream"));
  EXPECT_EQ(w.body, big);
  w = Serve(Request("GET", {{"range", "bytes=65000-140000"}}), path);
  // Both ends of a range are included: 140000 - 65000 + 1 = 75001 bytes.
  EXPECT_EQ(w.body, big.substr(65000, 75001));
}

// Undoes chunked transfer coding. A missing size line adds a marker to the output, which makes the
// caller's comparison fail visibly instead of looping.
std::string Dechunk(const std::string& body) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return out + "<bad chunking>";
    const size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(eol + 2, size);
    // Skips the size line's CR LF, the data and the CR LF after it. For "5\r\nhello\r\n0\r\n\r\n"
    // eol is 1, so the next size is read at 1 + 2 + 5 + 2 = 10.
    at = eol + 2 + size + 2;
  }
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each turn offers a fresh buffer and keeps only the part inflate filled. Input that is cut
  // short ends the loop with a code other than Z_STREAM_END, which the check below reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST_F(StaticTest, CompressedWhenAcceptedButNeverARange) {
  std::string js;
  while (js.size() < 300000) js += "function f" + std::to_string(js.size()) + "() { return 42; }\n";
  const std::string path = dir_.Write("app.js", js);
  const std::string png = dir_.Write("img.png", Bytes(5000));
  // Each request here accepts gzip and runs with compression enabled, so differences between the
  // replies come from the file or the range.
  const auto serve = [&](const std::string& file, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("accept-encoding", "gzip, deflate");
    return Serve(Request("GET", headers), file, nullptr, "/x", true);
  };
  TWire w = serve(path, {});
  EXPECT_TRUE(w.Has("Content-Encoding: gzip"));
  EXPECT_TRUE(w.Has("Vary: Accept-Encoding"));
  EXPECT_TRUE(w.Has("Transfer-Encoding: chunked"));
  EXPECT_FALSE(w.HasField("Content-Length"));
  EXPECT_FALSE(w.HasField("Accept-Ranges"));
  // The tag still describes the file on disk, with its uncompressed size. The time is read back
  // because this file, unlike site.css, was not given a fixed one.
  EXPECT_TRUE(w.Has("ETag: " + MakeETag(static_cast<int64_t>(js.size()), FileMtime(path))));
  EXPECT_EQ(Gunzip(Dechunk(w.body)), js);

  // Range offsets count bytes of the plain file, so the slice is sent uncompressed despite the
  // accepted gzip.
  w = serve(path, {{"range", "bytes=10-19"}});
  EXPECT_EQ(w.head[0], "HTTP/1.1 206 Partial Content");
  EXPECT_FALSE(w.HasField("Content-Encoding"));
  EXPECT_EQ(w.body, js.substr(10, 10));

  w = serve(png, {});
  EXPECT_FALSE(w.HasField("Content-Encoding"));
  EXPECT_TRUE(w.Has("Content-Length: 5000"));
}

TEST_F(StaticTest, OnlyRegularFilesWithoutAFinalLink) {
  const std::string link = dir_.File("link.css");
  ASSERT_EQ(::symlink(css_.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // test also shows that serving does not hang on one.
  const std::string fifo = dir_.File("pipe.css");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {dir_.File("missing.css"), dir_.path(), link, fifo}) {
    TStaticResult result = srOk;
    const TWire w = Serve(Request("GET"), path, &result);
    EXPECT_EQ(result, srNotFound) << path;
    EXPECT_TRUE(w.head.empty()) << path;
  }
}

// Bypasses Serve, whose reader needs the client end that is dropped here before anything is
// written.
TEST_F(StaticTest, GoneClientAborts) {
  TPipe pipe;
  pipe.client.Reset();
  const TRequest req = Request("GET");
  TResponse resp(*pipe.conn, &req, 1000);
  EXPECT_EQ(ServeStatic(resp, req, css_, "/site.css", config_), srAborted);
}

// The first matching rule wins, so /assets/x.png gets "assets" although *.png fits too. Letter
// case is ignored, and a pattern with a folder is anchored at the start: /deep/assets/x.png falls
// through to "png".
TEST(CacheControlFor, FirstRuleOnNameOrWholePath) {
  TServerConfig cfg;
  cfg.CacheRules = {{"*.JS", "js"}, {"/assets/*", "assets"}, {"*.png", "png"}, {"*", "rest"}};
  const struct {
    std::string path, value;
  } cases[] = {
      {"/app.js", "js"},   {"/assets/x.png", "assets"}, {"/img/x.png", "png"}, {"/deep/assets/x.png", "png"},
      {"/readme", "rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheControlFor(c.path, cfg), c.value) << c.path;
  EXPECT_EQ(CacheControlFor("/app.js", TServerConfig{}), "");
}

// The tag encodes size and time in hex: 3e8 is 1000 and 6553f100 is 1700000000. The W/ mark is
// disregarded, but the quotes are required and letter case counts.
TEST(ETagMatches, WeakComparisonOverLists) {
  const std::string tag = "W/\"3e8-6553f100\"";
  const struct {
    std::string value;
    bool match;
  } cases[] = {
      {"W/\"3e8-6553f100\"", true},
      {"\"3e8-6553f100\"", true},
      {" * ", true},
      {"\"a\",W/\"3e8-6553f100\"", true},
      {"\"3e8-6553f101\"", false},
      {"3e8-6553f100", false},
      {"\"3E8-6553F100\"", false},
      {"", false},
      {",", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ETagMatches(c.value, tag), c.match) << c.value;
}

}  // namespace
