/*
 * Checks how files are served over real connections: which paths are refused, and the headers,
 * ranges, compression, redirects, error bodies and log lines that result. The fixture writes one
 * configuration and a tree of files for each test and only then starts the server. Tests use curl
 * where a normal client's behaviour matters, and a raw client where the request bytes must stay as
 * written or several requests share a connection. Captured headers are turned into lines by small
 * helpers before they are compared. The final test serves the shipped configuration instead of the
 * fixture's.
 */
#include "common/json_io.hpp"
#include "e2e_server_harness.hpp"
#include "srv_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

using e2e::TAnswer;
using e2e::TClient;
using e2e::TServer;
using e2e::TSite;

// The i / 7 term breaks the 256-byte cycle that i * 131 alone would have. The bytes repeat every
// 896, since 896 * 131 + 128 is a multiple of 256. An offset that is wrong by a power of two, such
// as 65536, therefore yields different data. Byte 8, for example, is 1049 & 0xff = 25.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

vt::RunResult Curl(std::vector<std::string> args) {
  // The time limit makes a hanging server fail the test instead of blocking the run.
  args.insert(args.begin(), {"/usr/bin/curl", "-s", "--max-time", "10"});
  return vt::Run(args);
}

// Header lines of curl -sI / -D output, without CR LF.
std::vector<std::string> HeadLines(const std::string& text) {
  std::vector<std::string> lines;
  // Element 0 is the status line. For output of curl -i the lines of the body follow those of the
  // header, because the blank line between them is dropped.
  for (std::string line : vt::Lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasField(const std::vector<std::string>& lines, const std::string& name) {
  // The match must start the line and include ": ", so "Content-Length" is not found inside
  // another field's name or value. Case counts.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(name + ": ", 0) == 0; });
}

std::string FieldValue(const std::vector<std::string>& lines, const std::string& name) {
  // Gives the first field of that name, and an empty string when there is none.
  for (const std::string& l : lines) {
    if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
  }
  return "";
}

// The first 20 characters of a log line with every digit written as 9.
std::string DateShape(const std::string& line) {
  // A well-formed stamp becomes "9999-99-99 99:99:99 ", so one comparison checks the digits, the
  // separators and the space after them.
  std::string shape = line.substr(0, 20);
  for (char& c : shape) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return shape;
}

class ServerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<TSite>();
    // This replaces the site's own configuration completely and so repeats the chosen port. The
    // log limit of 1 KB with two old files kept makes AccessLogLinesAndRotation rotate after a few
    // dozen requests.
    site_->config = site_->dir.Write(
        "files.json", "{\"listen\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(site_->port) + "}," +
                          R"("mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www","index":["index.html"]}],)"
                          R"("allowed_hosts":["localhost","127.0.0.1"],"deny":[".*","*~","*.bak"],)"
                          R"("gzip":{"enabled":true},"cache_rules":[{"match":"*.css","value":"max-age=600"}],)"
                          R"("access_log":"${CONFIG_DIR}/logs/access.log","access_log_max_kb":1,)"
                          R"("access_log_keep":2})");
    // Each line added below holds the length so far, so no two are alike. The text ends just above
    // 200000 bytes and is repetitive enough to compress well.
    js_.clear();
    while (js_.size() < 200000) js_ += "var v" + std::to_string(js_.size()) + " = 'some text';\n";
    Www("style.css", std::string(1000, 'c'));
    Www("data.bin", Pattern(1000));
    Www("app.js", js_);
    Www("img.png", Pattern(20000));
    Www("page.html", "<p>page</p>");
    Www("docs/index.html", "docs index");
    Www("a b/index.html", "spaced");
    Www(".git/config", "[core]");
    Www("notes.txt~", "backup");
    // The file lies beside the web root, not in it, so the link to it below leads out of the
    // served tree.
    site_->dir.Write("outside.txt", "secret");
    std::filesystem::create_symlink(site_->dir.File("outside.txt"), site_->dir.File("www/leak.txt"));
    // Links inside the root whose targets the deny rules refuse by name.
    Www("sub/.git/config", "[core] linked");
    std::filesystem::create_symlink("sub/.git", site_->dir.File("www/ok"));
    std::filesystem::create_symlink("notes.txt~", site_->dir.File("www/notes-link.txt"));
    std::filesystem::create_symlink("page.html", site_->dir.File("www/page-link.html"));
    // Started after the files and the configuration are written. Tests may still add files later,
    // as the one with big.bin does.
    server_ = std::make_unique<TServer>(*site_);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
    base_ = "http://127.0.0.1:" + std::to_string(site_->port);
  }
  void Www(const std::string& rel, const std::string& content) const { site_->dir.Write("www/" + rel, content); }
  std::string WwwPath(const std::string& rel) const { return site_->dir.File("www/" + rel); }

  // Opens a fresh connection for each call and reads one answer, so earlier requests cannot affect
  // it.
  TAnswer Raw(const std::string& head) const {
    TClient client(site_->port);
    EXPECT_TRUE(client.Send(head));
    return client.ReadAnswer();
  }

  std::unique_ptr<TSite> site_;
  std::unique_ptr<TServer> server_;
  std::string base_, js_;
};

TEST_F(ServerFilesTest, ContainmentAndRefusals) {
  // The encoded dots must be decoded before the climb is judged, so both spellings give the same
  // 400. Denied files, denied link targets and the link out of the root all get the plain 404 of a
  // missing file, which does not reveal that they exist. Requests refused for their path syntax or
  // Host also end the connection, while a 404 leaves it open.
  const struct {
    std::string target, host;
    int status;
    std::string message;
    bool closes;
  } cases[] = {
      {"/../etc/passwd", "localhost", 400, "bad request path: path climbs above the root", true},
      {"/%2e%2e/etc/passwd", "localhost", 400, "bad request path: path climbs above the root", true},
      {"/a%2Fb", "localhost", 400, "bad request path: encoded slash", true},
      {"/leak.txt", "localhost", 404, "not found", false},
      {"/.git/config", "localhost", 404, "not found", false},
      {"/notes.txt~", "localhost", 404, "not found", false},
      {"/sub/.git/config", "localhost", 404, "not found", false},
      {"/ok/config", "localhost", 404, "not found", false},
      {"/notes-link.txt", "localhost", 404, "not found", false},
      {"/page.html", "evil.example:80", 421, "this Host is not served here", true},
  };
  for (const auto& c : cases) {
    // A raw client is needed here, since curl would by default remove the "/../" from the path
    // before sending it.
    TClient client(site_->port);
    ASSERT_TRUE(client.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    const TAnswer a = client.ReadAnswer();
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_NE(a.body.find("<p>" + c.message + "</p>"), std::string::npos) << c.target << "\n" << a.body;
    // An expected close gets up to three seconds to arrive. Where the connection should stay open
    // the wait runs to its end, so it is kept to 200 ms.
    EXPECT_EQ(client.ClosedByPeer(c.closes ? 3000 : 200), c.closes) << c.target;
  }
  // The Host is compared without regard to case and without its port.
  EXPECT_EQ(Raw("GET /page.html HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(site_->port) + "\r\n\r\n").body,
            "<p>page</p>");
  EXPECT_EQ(Raw("GET /page-link.html HTTP/1.1\r\nHost: localhost\r\n\r\n").body, "<p>page</p>");
}

TEST_F(ServerFilesTest, CurlHeadShowsValidatorsAndRevalidates) {
  const vt::RunResult head = Curl({"-I", base_ + "/style.css"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  const std::vector<std::string> lines = HeadLines(head.out);
  std::vector<std::string> names;
  // Starts at 1 to skip the status line. The whole list is compared, so an added, missing or moved
  // header fails.
  for (size_t i = 1; i < lines.size(); ++i) names.push_back(lines[i].substr(0, lines[i].find(':')));
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "Server", "Content-Type", "Last-Modified", "ETag", "Accept-Ranges",
                                             "Cache-Control", "Content-Length", "Connection"}))
      << head.out;
  EXPECT_TRUE(HasLine(lines, "Content-Type: text/css; charset=utf-8"));
  EXPECT_TRUE(HasLine(lines, "Content-Length: 1000"));
  const std::string etag = FieldValue(lines, "ETag");
  // 3e8 is 1000 in hexadecimal, the size of style.css.
  EXPECT_EQ(etag.rfind("W/\"3e8-", 0), 0u) << etag;
  // The prefix W/"3e8- takes indexes 0 to 6, so the search starts at 7. The first character that
  // is not a hex digit must be the closing quote at the very end.
  EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 7), etag.size() - 1) << etag;
  EXPECT_EQ(etag.back(), '"') << etag;

  // Each validator is sent alone, so each must be enough to get a 304. That answer repeats the
  // ETag but carries no Content-Length.
  for (const std::string& condition :
       {"If-None-Match: " + etag, "If-Modified-Since: " + FieldValue(lines, "Last-Modified")}) {
    const vt::RunResult again = Curl({"-i", "-H", condition, base_ + "/style.css"});
    const std::vector<std::string> l = HeadLines(again.out);
    ASSERT_FALSE(l.empty()) << condition;
    EXPECT_EQ(l[0], "HTTP/1.1 304 Not Modified") << condition;
    EXPECT_FALSE(HasField(l, "Content-Length")) << again.out;
    EXPECT_TRUE(HasLine(l, "ETag: " + etag));
  }
}

TEST_F(ServerFilesTest, ByteRanges) {
  const std::string out = site_->dir.File("part.bin");
  const std::string headers = site_->dir.File("part.head");
  // Header and body go to separate files, so the body can be compared byte for byte.
  vt::RunResult r = Curl({"-r", "0-99", "-D", headers, "-o", out, base_ + "/data.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = HeadLines(vt::ReadAll(headers));
  EXPECT_EQ(lines[0], "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(HasLine(lines, "Content-Range: bytes 0-99/1000"));
  EXPECT_TRUE(HasLine(lines, "Content-Length: 100"));
  EXPECT_EQ(vt::ReadAll(out), Pattern(1000).substr(0, 100));

  r = Curl({"-H", "Range: bytes=1000-", "-D", headers, "-o", out, base_ + "/data.bin"});
  lines = HeadLines(vt::ReadAll(headers));
  EXPECT_EQ(lines[0], "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_TRUE(HasLine(lines, "Content-Range: bytes */1000"));
  EXPECT_EQ(vt::ReadAll(out), "Range Not Satisfiable\n");
}

// Bodies above one piece, whole and in ranges, one after another on one
// connection, and a small file after them.
TEST_F(ServerFilesTest, LargeFilesAndTheirRangesArriveExactOnOneConnection) {
  // That is 3158073 bytes.
  const std::string big = Pattern((3 << 20) + 12345);
  Www("big.bin", big);
  // The extra text must bring its own CR LF; the one added after it is the blank line that ends
  // the header.
  const auto get = [](const std::string& extra) {
    return "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n" + extra + "\r\n";
  };
  TClient client(site_->port);
  // All five requests are sent before any answer is read. Each answer must therefore end exactly
  // at its Content-Length, or the next one would be read from the wrong place.
  ASSERT_TRUE(client.Send(get("") + get("Range: bytes=70000-2500000\r\n") + get("Range: bytes=-100000\r\n") +
                          get("Range: bytes=3000000-\r\n") +
                          "GET /style.css HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // Both ends of a range count: 2500000 - 70000 + 1 = 2430001 bytes. The suffix range takes the
  // last 100000 bytes, from 3058073 to 3158072, and the open one the 158073 bytes from 3000000 on.
  const struct {
    int status;
    std::string range;
    size_t first, count;
  } cases[] = {
      {200, "", 0, big.size()},
      {206, "bytes 70000-2500000/" + std::to_string(big.size()), 70000, 2430001},
      {206,
       "bytes " + std::to_string(big.size() - 100000) + "-" + std::to_string(big.size() - 1) + "/" +
           std::to_string(big.size()),
       big.size() - 100000, 100000},
      {206, "bytes 3000000-" + std::to_string(big.size() - 1) + "/" + std::to_string(big.size()), 3000000,
       big.size() - 3000000},
  };
  for (const auto& c : cases) {
    const TAnswer a = client.ReadAnswer(20000);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_TRUE(a.HasLine("Content-Length: " + std::to_string(c.count))) << a.head;
    if (!c.range.empty()) {
      EXPECT_TRUE(a.HasLine("Content-Range: " + c.range)) << a.head;
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of binary
    // data.
    EXPECT_TRUE(a.body == big.substr(c.first, c.count)) << c.range << ": " << a.body.size() << " bytes";
  }
  // The small file arriving intact shows that no bytes of the large answers were left on the
  // connection.
  const TAnswer css = client.ReadAnswer();
  EXPECT_EQ(css.status, 200) << css.head;
  EXPECT_EQ(css.body, std::string(1000, 'c'));
}

TEST_F(ServerFilesTest, GzipForTextOnlyWhenAccepted) {
  const std::string out = site_->dir.File("got.js");
  const std::string headers = site_->dir.File("got.head");
  vt::RunResult r = Curl({"--compressed", "-D", headers, "-o", out, base_ + "/app.js"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = HeadLines(vt::ReadAll(headers));
  EXPECT_TRUE(HasLine(lines, "Content-Encoding: gzip"));
  EXPECT_TRUE(HasLine(lines, "Vary: Accept-Encoding"));
  // The compressed size is not announced, so the body comes in chunks and Content-Length has to be
  // absent.
  EXPECT_TRUE(HasLine(lines, "Transfer-Encoding: chunked"));
  EXPECT_FALSE(HasField(lines, "Content-Length"));
  // --compressed made curl unpack the body, so the saved file must equal the original.
  const vt::RunResult cmp = vt::Run({"/usr/bin/cmp", out, WwwPath("app.js")});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;

  // A q of 0 refuses gzip although its name is there, "br" does not offer it, and the image is not
  // compressed even for a client that accepts it.
  const struct {
    std::string file, accept_encoding;
    std::string length;
  } plain[] = {
      {"/app.js", "gzip;q=0", std::to_string(js_.size())},
      {"/app.js", "br", std::to_string(js_.size())},
      {"/img.png", "gzip", "20000"},
  };
  for (const auto& c : plain) {
    // Without --compressed curl saves the body as it came, so one compressed by mistake would fail
    // the comparison below.
    r = Curl({"-H", "Accept-Encoding: " + c.accept_encoding, "-D", headers, "-o", out, base_ + c.file});
    lines = HeadLines(vt::ReadAll(headers));
    EXPECT_FALSE(HasField(lines, "Content-Encoding")) << c.file << " " << c.accept_encoding;
    EXPECT_TRUE(HasLine(lines, "Content-Length: " + c.length)) << c.file << " " << c.accept_encoding;
    EXPECT_EQ(vt::Run({"/usr/bin/cmp", out, WwwPath(c.file.substr(1))}).exit_code, 0) << c.file;
  }
}

TEST_F(ServerFilesTest, RedirectsMethodsAndErrorBodies) {
  // A folder asked for without its final slash is redirected to the same path with one.
  vt::RunResult r = Curl({"-I", base_ + "/docs"});
  std::vector<std::string> lines = HeadLines(r.out);
  EXPECT_EQ(lines[0], "HTTP/1.1 301 Moved Permanently");
  EXPECT_TRUE(HasLine(lines, "Location: /docs/"));
  r = Curl({"-L", base_ + "/a%20b"});
  EXPECT_EQ(r.out, "spaced");
  EXPECT_EQ(Curl({base_ + "/docs/"}).out, "docs index");

  r = Curl({"-i", "-X", "POST", "-d", "x=1", base_ + "/page.html"});
  lines = HeadLines(r.out);
  EXPECT_EQ(lines[0], "HTTP/1.1 405 Method Not Allowed");
  EXPECT_TRUE(HasLine(lines, "Allow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS"));
  // Refusing the method does not cost the client its connection.
  EXPECT_TRUE(HasLine(lines, "Connection: keep-alive"));

  // The form of an error body follows the Accept header: JSON when asked for, and HTML for curl's
  // default of accepting anything.
  r = Curl({"-H", "Accept: application/json", base_ + "/missing.png"});
  EXPECT_EQ(r.out, "{\"ok\":false,\"status\":404,\"error\":\"not found\"}\n");
  r = Curl({base_ + "/missing.png"});
  EXPECT_EQ(r.out,
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head><body>"
            "<h1>404 Not Found</h1><p>not found</p></body></html>\n");
}

TEST_F(ServerFilesTest, AccessLogLinesAndRotation) {
  const std::string log = site_->dir.File("logs/access.log");
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) {
    const TAnswer a = Raw("GET /r/" + std::to_string(i) + "?q=secret HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The query string must stay out of the log: the text looked for below has the closing quote
    // directly after the number. That quote also keeps request 1 from matching the line of request
    // 10.
    ASSERT_EQ(a.status, 404);
    // The line is written after the answer; wait for it so the order is known.
    const std::string tail = "\"GET /r/" + std::to_string(i) + "\" 404 ";
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          // The line may already have moved to the .1 file if a rotation came right after it was
          // written.
          for (const char* suffix : {"", ".1"}) {
            if (vt::ReadAll(log + suffix).find(tail) != std::string::npos) return true;
          }
          return false;
        },
        3000))
        << i;
  }
  EXPECT_TRUE(std::filesystem::exists(log + ".1"));
  EXPECT_TRUE(std::filesystem::exists(log + ".2"));
  EXPECT_FALSE(std::filesystem::exists(log + ".3"));
  std::vector<std::string> lines;
  // Oldest file first, so the collected lines are in the order of the requests.
  for (const char* suffix : {".2", ".1", ""}) {
    // The 100 bytes of slack leave room for the line that takes a file past its limit of 1024.
    EXPECT_LE(vt::ReadAll(log + suffix).size(), 1024u + 100u) << suffix;
    for (const std::string& line : vt::Lines(vt::ReadAll(log + suffix))) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 20u);
  // Rotation drops the oldest lines, so what is left must be an unbroken run up to the last
  // request. With 45 lines left, for example, it starts at number 15.
  int expected = kRequests - static_cast<int>(lines.size());
  for (const std::string& line : lines) {
    ASSERT_EQ(DateShape(line), "9999-99-99 99:99:99 ") << line;
    int number = -1;
    long long bytes = 0;
    long long ms = -1;
    // %n stores how many characters were read, but only when everything before it matched. It
    // stays 0 on a mismatch and falls short when text follows, so comparing it with the length
    // checks the whole line.
    int used = 0;
    const std::string rest = line.substr(20);
    std::sscanf(rest.c_str(), "127.0.0.1 \"GET /r/%d\" 404 %lld %lldms%n", &number, &bytes, &ms, &used);
    ASSERT_EQ(static_cast<size_t>(used), rest.size()) << line;
    EXPECT_GT(bytes, 0) << line;
    EXPECT_EQ(number, expected++) << "lines are lost or out of order";
  }
}

// The shipped configuration, served from a copy beside a web folder.
TEST(ShippedConfigTest, DeniesDotAndBackupFilesAndForeignHosts) {
  vt::TempDir dir;
  // Only the port is replaced, so the rules under test are those that ship.
  Json cfg = ParseJson(vt::ReadAll(vt::SourcePath("config/vlmserver.json")));
  const int port = vt::FreePort();
  cfg["listen"]["port"] = port;
  const std::string path = dir.Write("vlmserver.json", WriteJson(cfg));
  // Each file holds its own name and does exist, so a 404 below comes from a deny rule and not
  // from a missing file.
  for (const char* file : {"index.html", ".env", ".git/config", "app.js~", "db.bak", "paths.json", "sub/paths.json"}) {
    dir.Write(std::string("web/") + file, file);
  }

  std::string error;
  // Loaded in this process as well, because the warnings are checked on the loaded structure.
  const auto loaded = LoadServerConfig(path, error);
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_TRUE(ConfigWarnings(*loaded).empty());
  // A default configuration gives two warnings, and making the two PHP times equal adds a third.
  // This shows that the empty list above is not due to a check that never reports.
  TServerConfig open;
  EXPECT_EQ(ConfigWarnings(open).size(), 2u);
  // A server that stops waiting first never learns that the backend ended the script.
  open.PhpTimeLimitS = open.PhpIdleTimeoutS;
  EXPECT_EQ(ConfigWarnings(open).size(), 3u);

  TSite site;  // only for the server's folder layout
  site.config = path;
  site.port = port;
  TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // Each request uses a new connection, since an answer such as the 421 may close the one it came
  // on.
  const auto get = [&](const std::string& target, const std::string& host) {
    TClient client(port);
    EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    return client.ReadAnswer().status;
  };
  const std::string local = "localhost:" + std::to_string(port);
  EXPECT_EQ(get("/", local), 200);
  // paths.json is refused in the web root and in a subfolder, so the rule goes by file name and
  // not by full path.
  for (const char* denied : {"/.env", "/.git/config", "/app.js~", "/db.bak", "/paths.json", "/sub/paths.json"}) {
    EXPECT_EQ(get(denied, local), 404) << denied;
  }
  // Only the Host header changes here; the client is given the same port each time.
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)}) {
    EXPECT_EQ(get("/", host), 200) << host;
  }
  // "/" was served above, so only the foreign Host can be the reason for the refusal.
  EXPECT_EQ(get("/", "attacker.example"), 421);
}

}  // namespace
