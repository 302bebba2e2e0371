// vlmserver in front of a real PHP backend: php-fpm on a Unix socket and
// php-cgi on TCP, each started and stopped by the suite.
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "e2e_server_harness.hpp"
#include "srv_config.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

namespace {

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low eight bits of each number; the data is binary and may contain zero bytes and line ends.
std::string RandomBody(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// What md5.php prints: size, md5 (not checked here) and crc32 in hex.
std::string SizeAndCrc(const std::string& body) {
  // The length is narrowed to zlib's uInt, which the bodies used here, 8 MiB at most, fit easily.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  char hex[16];
  // Padding to eight digits keeps leading zeros, so the text has a fixed width that the size check
  // of the large upload relies on.
  std::snprintf(hex, sizeof hex, "%08lx", crc);
  return std::to_string(body.size()) + " " + hex;
}
// Drops the middle field: "5 abc 0f" has its blanks at 1 and 5, which leaves "5" and " 0f", joined
// as "5 0f". Output with fewer than two blanks comes back marked as unexpected, so the comparison
// fails and shows it.
std::string SizeAndCrcOf(const std::string& md5_output) {
  const size_t first = md5_output.find(' ');
  const size_t last = md5_output.rfind(' ');
  if (first == std::string::npos || last == first) return "unexpected: " + md5_output;
  return md5_output.substr(0, first) + md5_output.substr(last);
}

// Frames a body as chunks of the given size, which must be above zero or the loop would not
// advance. With 5242880 bytes and pieces of 60000 there are 87 chunks headed "ea60" and a last one
// of 22880 bytes headed "5960". An empty body yields just the closing chunk.
std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Starts with a comma because the site appends it to the members it already has. Compression is
// switched on, yet a client that does not ask for it is expected to get plain bodies.
std::string SiteMembers(const std::string& fastcgi, int idle_s = 30) {
  return ",\"php\":{\"fastcgi\":\"" + fastcgi +
         "\",\"extensions\":[\".php\"],\"idle_timeout_s\":" + std::to_string(idle_s) + "},\"gzip\":{\"enabled\":true}";
}

// The fixture scripts plus one that sends a raw Status line.
void FillSite(const e2e::TSite& site) {
  // copy_file fails when the target exists, so a site can be filled only once.
  for (const auto& entry : std::filesystem::directory_iterator(vt::FixturePath("php"))) {
    std::filesystem::copy_file(entry.path(), site.dir.File("www/" + entry.path().filename().string()));
  }
  // Passes the query value on unchecked, which lets a test send status numbers outside the valid
  // range.
  site.dir.Write("www/status.php", "<?php header('Status: ' . $_GET['s']); echo 'x';\n");
}

// One request on a connection of its own. The checks are EXPECT and not ASSERT because the
// function returns a value; an answer that does not arrive in time comes back with status 0 and
// fails in the caller.
e2e::TAnswer Ask(int port, const std::string& request, int timeout_ms = 10000) {
  e2e::TClient client(port);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(client.Send(request));
  return client.ReadAnswer(timeout_ms);
}

// The extra text is inserted as it stands, so it must consist of whole header lines, each ending
// in CR LF.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "Connection: close\r\n\r\n";
}

// The shipped configuration checks cleanly in the repository and serves its
// demo root: here on a free port and with the suite's php-fpm.
TEST(ShippedConfig, ChecksAndServesItsDemoRoot) {
  const vt::RunResult check =
      vt::Run({vt::BinPath("vlmserver"), "check", "--config", vt::SourcePath("config/vlmserver.json")});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("configuration OK\n"), std::string::npos) << check.out;

  vt::PhpBackend fpm(vt::PhpProgram::kFpm);
  ASSERT_TRUE(fpm.Ready()) << fpm.Log();
  e2e::TSite site;
  // The shipped file is changed only in its port, the root of its first mount and the backend
  // address; everything else is tested as shipped.
  Json config = ParseJson(vt::ReadAll(vt::SourcePath("config/vlmserver.json")));
  config["listen"]["port"] = site.port;
  config["mounts"][0]["root"] = vt::SourcePath("config/web");
  config["php"]["fastcgi"] = fpm.TcpAddress();
  // Replaces the configuration the site wrote for itself, and must happen before the server is
  // started on that path.
  vt::WriteAll(site.config, WriteJson(config));
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  struct Case {
    std::string target;
    std::string body_part;
  };
  // The second target sends an encoded "<", which the script must receive decoded and print
  // escaped: "a%3Cb" becomes "a&lt;b".
  const Case cases[] = {
      {"/", "<h1>Velmora demo</h1>"},
      {"/hello.php?name=a%3Cb", "Hello, a&lt;b, from PHP "},
  };
  for (const Case& c : cases) {
    const e2e::TAnswer a =
        Ask(site.port, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200) << c.target << "\n" << a.head << a.body;
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << c.target << "\n" << a.body;
  }
}

// Seconds of a php-fpm duration setting of the pool file ("30s", "2m" or
// plain seconds); -1 when the file does not set it.
int64_t PoolSeconds(const std::string& pool, const std::string& name) {
  // The first line with the name decides. "2m" gives 2 * 60 = 120, "30s" gives 30 * 1, because
  // atoll stops at the unit. An empty value gives 0 and a missing one -1, and the callers' checks
  // for more than zero reject both.
  for (const std::string& line : vt::Lines(pool)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || TrimControls(line.substr(0, eq)) != name) continue;
    const std::string value = TrimControls(line.substr(eq + 1));
    const int64_t unit = value.empty() ? 1 : value.back() == 'm' ? 60 : value.back() == 'h' ? 3600 : 1;
    return std::atoll(value.c_str()) * unit;
  }
  return -1;
}

// The shipped pool ends a script, and logs it as slow first, before the
// shipped server stops waiting for it; the server knows the pool's limit.
TEST(ShippedConfig, PoolEndsAScriptBeforeTheServerStopsWaiting) {
  const std::string pool = vt::ReadAll(vt::SourcePath("config/php-fpm.conf"));
  const Json web = ParseJson(vt::ReadAll(vt::SourcePath("config/velmora-web.json")));
  const int64_t terminate_s = PoolSeconds(pool, "request_terminate_timeout");
  const int64_t slow_s = PoolSeconds(pool, "request_slowlog_timeout");
  // When the file leaves the time-out unset, the server's built-in default is what counts, so it
  // is the fallback here.
  const int64_t wait_s = web["php"].value("idle_timeout_s", int64_t{TServerConfig{}.PhpIdleTimeoutS});
  EXPECT_GT(terminate_s, 0) << pool;
  EXPECT_GT(slow_s, 0) << pool;
  EXPECT_LT(slow_s, terminate_s);
  EXPECT_NE(pool.find("\nslowlog = "), std::string::npos) << pool;
  // Together with the check above this fixes the order slow log, end of the script, end of the
  // server's waiting. In another order the server would give up on a script that is still running.
  EXPECT_LT(terminate_s, wait_s);
  // The server cannot read the pool file, so its own copy of the limit must be changed together
  // with it.
  EXPECT_EQ(web["php"].value("time_limit_s", int64_t{0}), terminate_s);
}

// Runs each of its tests once per backend named at the instantiation below. The server is declared
// after the site, so it is stopped before its site is destroyed.
class PhpServer : public vt::PhpBackendTest {
 protected:
  void SetUp() override {
    vt::PhpBackendTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before a server is started on the backend.
    if (!HasFatalFailure()) Start(BackendAddress());
  }
  void Start(const std::string& fastcgi, int idle_s = 30) {
    // A test may call Start again with other settings. The old server must be gone before the
    // assignment below destroys the site it runs on.
    server_.reset();
    site_ = std::make_unique<e2e::TSite>(SiteMembers(fastcgi, idle_s));
    FillSite(*site_);
    server_ = std::make_unique<e2e::TServer>(*site_);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }
  int Port() const { return site_->port; }

  std::unique_ptr<e2e::TSite> site_;
  std::unique_ptr<e2e::TServer> server_;
};

TEST_P(PhpServer, ScriptSeesPathInfoQueryAndOnlyPlainHeaderNames) {
  // The path goes on after the script name, the query holds an escape that must stay undecoded,
  // and two of the three extra fields must not reach the script.
  const e2e::TAnswer a = Ask(Port(), Get("/env.php/a/b?x=%41",
                                         "Proxy: http://evil:1\r\nX_Vlm_Key: forged\r\n"
                                         "X-Forwarded-For: 10.1.2.3\r\n"));
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  Json env;
  ASSERT_TRUE(TryParseJson(a.body, env)) << a.body;
  EXPECT_EQ(env.value("PATH_INFO", ""), "/a/b");
  EXPECT_EQ(env.value("QUERY_STRING", ""), "x=%41");
  EXPECT_EQ(env.value("SCRIPT_NAME", ""), "/env.php");
  EXPECT_EQ(env.value("REQUEST_URI", ""), "/env.php/a/b?x=%41");
  EXPECT_EQ(env.value("HTTP_X_FORWARDED_FOR", ""), "10.1.2.3");
  // CGI would turn a Proxy field into HTTP_PROXY, a variable that many HTTP libraries take as
  // their proxy setting.
  EXPECT_FALSE(env.contains("HTTP_PROXY"));
  // X_Vlm_Key and X-Vlm-Key would both become HTTP_X_VLM_KEY, so a name with underscores could
  // pose as the other field; it is dropped.
  EXPECT_FALSE(env.contains("HTTP_X_VLM_KEY"));
  EXPECT_FALSE(env.contains("CONTENT_LENGTH"));
  // The protocol version peers read, not the program's own.
  EXPECT_EQ(env.value("SERVER_SOFTWARE", ""), "vlmserver/0.1.0");
}

TEST_P(PhpServer, UploadsArriveWholeWithTheirLength) {
  const std::string body = RandomBody(5 << 20, 7);
  struct Case {
    const char* name;
    std::string framing;
    std::string bytes;
  };
  // The same 5 MiB go out in both framings, so the script must report the same size and checksum
  // whichever way they came.
  const std::vector<Case> cases = {
      {"Content-Length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
      {"chunked", "Transfer-Encoding: chunked\r\n", Chunked(body, 60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TAnswer a =
        Ask(Port(), "POST /md5.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + c.framing + "\r\n" + c.bytes);
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    EXPECT_EQ(SizeAndCrcOf(a.body), SizeAndCrc(body));
  }
}

// The script answers 4 MiB before it reads its 8 MiB input; the client reads
// while it sends, as a browser would.
TEST_P(PhpServer, ScriptWritingBeforeReadingALargeUploadDoesNotStall) {
  const std::string body = RandomBody(8 << 20, 9);
  e2e::TClient client(Port());
  ASSERT_TRUE(client.Connected());
  bool sent = false;
  // Sending needs its own thread: if the client sent everything first, the script's 4 MiB and the
  // client's 8 MiB could fill the buffers in both directions and each side would wait for the
  // other.
  std::thread sender([&] {
    sent = client.Send(
        "POST /write_then_read.php?out=4194304 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const e2e::TAnswer a = client.ReadAnswer(30000);
  // The join comes before the checks, because an ASSERT that returned with the thread still
  // joinable would end the program. It also makes the plain bool ready to be read.
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(a.status, 200) << a.head;
  // 4194304 bytes of filler, 1 separator, 16 for "8388608 " and the eight checksum digits, and 33
  // for the md5 with its blank: 4194354 in all.
  ASSERT_EQ(a.body.size(), (4u << 20) + 1 + SizeAndCrc(body).size() + 33) << a.body.substr(a.body.size() - 100);
  EXPECT_EQ(SizeAndCrcOf(a.body.substr((4u << 20) + 1)), SizeAndCrc(body));
}

TEST_P(PhpServer, ScriptHeadFields) {
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> lines;
    std::string body;
    bool chunked;
  };
  // An answer without a length from the script is expected in chunks, even when its body is empty.
  // A length that is not a plain number spoils the script's head and gives 502. The status cases
  // sit at the edges: 99 and 600 are refused, 599 is passed on.
  const std::vector<Case> cases = {
      {"/headers.php?location=/next", 302, {"Location: /next"}, "", true},
      {"/headers.php?status=201&location=/made", 201, {"Location: /made"}, "", true},
      {"/headers.php?status=404&body=gone", 404, {"X-Script: headers"}, "gone", true},
      {"/headers.php?length=5&body=hello", 200, {"Content-Length: 5"}, "hello", false},
      {"/headers.php?length=5x&body=hello",
       502,
       {},
       "{\"ok\":false,\"status\":502,\"error\":\"the PHP backend closed the connection\"}\n",
       false},
      {"/status.php?s=99", 502, {}, "", false},
      {"/status.php?s=600", 502, {}, "", false},
      {"/status.php?s=599", 599, {}, "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const e2e::TAnswer a = Ask(Port(), Get(c.target));
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    for (const std::string& line : c.lines) EXPECT_TRUE(a.HasLine(line)) << line << "\n" << a.head;
    // An empty body in the table means it is not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.HasLine("Transfer-Encoding: chunked"), c.chunked) << a.head;
  }
}

TEST_P(PhpServer, BodyLongerThanItsLengthEndsTheConnection) {
  e2e::TClient client(Port());
  // The script announces 2 bytes and writes 6. A second request is already waiting behind the
  // first, so the test also shows whether the connection is used again.
  ASSERT_TRUE(client.Send("GET /headers.php?length=2&body=abcdef HTTP/1.1\r\nHost: t\r\n\r\n" + e2e::kGet));
  const e2e::TAnswer a = client.ReadAnswer();
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body, "ab");
  // The surplus "cdef" must not appear on the wire, where it would be read as the start of the
  // next answer; the waiting request goes unanswered.
  EXPECT_TRUE(client.ClosedByPeer(5000));
}

// HEAD gets the script's head without its body, and the connection goes on.
TEST_P(PhpServer, HeadAndKeepAliveOnOneConnection) {
  e2e::TClient client(Port());
  ASSERT_TRUE(
      client.Send("HEAD /headers.php?length=5&body=hello HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /headers.php?body=again HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The head announces 5 bytes that never follow. Without the head-only flag the client would take
  // the first 5 bytes of the next answer as this body.
  const e2e::TAnswer head = client.ReadAnswer(10000, true);
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_TRUE(head.HasLine("Content-Length: 5")) << head.head;
  const e2e::TAnswer next = client.ReadAnswer();
  EXPECT_EQ(next.status, 200) << next.head;
  EXPECT_EQ(next.body, "again");
}

// What a browser sees of a script that flushes: curl -N writes "first" about
// a second before it ends, also when the answer is gzip-compressed.
TEST_P(PhpServer, FlushedPiecesReachTheClientAtOnce) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "--compressed" : "plain");
    const std::string out = site_->dir.File(compressed ? "gz.out" : "plain.out");
    const std::string head = out + ".head";
    // -N turns off curl's own output buffering, which could otherwise hide the flush, and -D keeps
    // the head in a file for the check of the encoding.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-N", "-D", head, "-o", out};
    if (compressed) argv.push_back("--compressed");
    argv.push_back("http://127.0.0.1:" + std::to_string(Port()) + "/stream.php?ms=1500");
    const int64_t start = MonotonicMs();
    vt::Background curl(argv, site_->dir.File("curl.log"));
    // The file must hold exactly the first line at some moment. If the server or the compressor
    // held the piece back, both lines would land together and this wait would run out.
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(out) == "first\n"; }, 10000)) << vt::ReadAll(out);
    const int64_t first_ms = MonotonicMs() - start;
    ASSERT_EQ(curl.Wait(10000), std::optional<int>(0));
    const int64_t end_ms = MonotonicMs() - start;
    EXPECT_EQ(vt::ReadAll(out), "first\nsecond\n");
    // The script pauses 1500 ms between its lines; asking for 1000 allows for a late look at the
    // file.
    EXPECT_GE(end_ms - first_ms, 1000) << "first after " << first_ms << " ms, end after " << end_ms << " ms";
    // With --compressed curl decodes the body itself, so the output file is the same in both
    // rounds and only the head tells them apart.
    const bool gzipped = vt::ReadAll(head).find("Content-Encoding: gzip") != std::string::npos;
    EXPECT_EQ(gzipped, compressed) << vt::ReadAll(head);
  }
}

TEST_P(PhpServer, ScriptSilentPastTheIdleTimeOutGives504) {
  // Replaces the server from the set-up by one that waits 1 second, well below the 3 seconds the
  // script sleeps.
  Start(BackendAddress(), 1);
  const e2e::TAnswer a = Ask(Port(), Get("/sleep.php?s=3"));
  EXPECT_EQ(a.status, 504) << a.head << a.body;
  EXPECT_NE(a.body.find("the PHP backend did not answer in time"), std::string::npos) << a.body;
}

// The pool ends a script that runs past its time limit, well before the
// server would stop waiting: the page is told so, and the pool serves on
// with the one worker it has left to make again.
TEST(PhpTimeLimit, ScriptPastThePoolsLimitGets504AndThePoolServesOn) {
  // A single worker, slow after 1 second and ended after 2. The server's idle time of 30 seconds
  // is far longer, so it must be the pool that cuts the script off.
  vt::PhpBackend fpm(
      vt::PhpProgram::kFpm,
      {.children = 1, .ini = {}, .pool = {{"request_terminate_timeout", "2s"}, {"request_slowlog_timeout", "1s"}}});
  ASSERT_TRUE(fpm.Ready()) << fpm.Log();
  e2e::TSite site(",\"php\":{\"fastcgi\":\"" + fpm.UnixAddress() +
                  "\",\"extensions\":[\".php\"],\"idle_timeout_s\":30,\"time_limit_s\":2}");
  FillSite(site);
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();

  const int64_t started = MonotonicMs();
  const e2e::TAnswer a = Ask(site.port, Get("/sleep.php?s=20"), 15000);
  // Below both the 20 seconds of the script and the 30 of the idle time-out, so neither of them
  // can explain the answer.
  EXPECT_LT(MonotonicMs() - started, 10000);
  EXPECT_EQ(a.status, 504) << a.head << a.body << fpm.Log();
  // The "2 s" comes from the time_limit_s given to the server, which matches the pool's setting.
  EXPECT_EQ(a.body,
            "{\"ok\":false,\"status\":504,\"error\":\"the PHP script ran longer than the backend allows (2 s) "
            "and was ended\"}\n");
  // The pool's log may reach its file after the page's answer.
  EXPECT_TRUE(vt::WaitFor([&] { return fpm.Log().find("execution timed out") != std::string::npos; }, 20000))
      << fpm.Log();
  // Needs no wait of its own: the slow limit passes a second before the end that was just found in
  // the log.
  EXPECT_NE(fpm.Log().find("executing too slow"), std::string::npos) << fpm.Log();

  // The only worker was killed with the script, so a 200 here shows that the pool has started
  // another.
  const e2e::TAnswer next = Ask(site.port, Get("/env.php"));
  EXPECT_EQ(next.status, 200) << next.head << next.body;
}

// The names select the backend in the base class and also label the tests in the output.
INSTANTIATE_TEST_SUITE_P(Backends, PhpServer, testing::Values("php-fpm-unix", "php-cgi-tcp"),
                         vt::PhpBackendTest::ParamName);

TEST(PhpServerBackendDown, StoppedOrMisconfiguredBackendGives502) {
  vt::PhpBackend fpm(vt::PhpProgram::kFpm);
  ASSERT_TRUE(fpm.Ready()) << fpm.Log();
  // Taken while the backend still runs; after the stop the address is well formed but nobody
  // answers there.
  const std::string address = fpm.UnixAddress();
  fpm.Stop();
  struct Case {
    std::string fastcgi;
    std::string message;
  };
  // The second address cannot be used at all, yet the server is expected to start with it and to
  // report the problem only when a script is requested.
  for (const Case& c : std::vector<Case>{{address, "the PHP backend is not reachable"},
                                         {"nowhere", "PHP backend address is not configured correctly"}}) {
    SCOPED_TRACE(c.fastcgi);
    e2e::TSite site(SiteMembers(c.fastcgi));
    FillSite(site);
    e2e::TServer server(site);
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    // Without an Accept field the error comes as JSON; the same failure is asked for again below
    // as a browser would.
    const e2e::TAnswer a = Ask(site.port, Get("/env.php"));
    EXPECT_EQ(a.status, 502) << a.head;
    EXPECT_EQ(a.body, "{\"ok\":false,\"status\":502,\"error\":\"" + c.message + "\"}\n");
    // A browser's navigation gets the page a person can read.
    const e2e::TAnswer page = Ask(site.port, Get("/env.php", "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"));
    EXPECT_EQ(page.status, 502) << page.head;
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
    EXPECT_NE(page.body.find("<h1>502 Bad Gateway</h1><p>" + c.message + "</p>"), std::string::npos) << page.body;
  }
}

}  // namespace
