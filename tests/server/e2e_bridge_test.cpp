// The bridge poll through the whole server: sessions written by the real
// php-fpm (fixture login.php), polls sent with curl, declined polls answered
// by the fixture bridge.php, and the supervisor played by a stand-in socket
// or, in one test, the real `vlmsupervisor run`.
#include "e2e_server_harness.hpp"
#include "srv_test_supervisor.hpp"
#include "support/other_user.hpp"
#include "support/php_fpm.hpp"

#include "common/json_io.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::TServer;
using e2e::TSite;

// The text begins with a comma and has no outer braces, because SetUp splices it into an existing
// JSON object after its last member. The session_dir given here does not exist yet when the server
// starts; LinkSessions makes it at the first sign-in. The one-second body_idle_s lets
// ShortBodyIsRefusedBeforePolling see its timeout well within the five seconds it waits.
std::string SiteMembers(const vt::TempDir& dir, const std::string& fastcgi, const std::string& sessions) {
  return ",\"php\":{\"extensions\":[\".php\"],\"fastcgi\":\"" + fastcgi +
         "\"},\"native\":{\"bridge_poll\":true,\"session_dir\":\"" + sessions + "\",\"supervisor_dir\":\"" +
         dir.File("run/sup") + "\"},\"limits\":{\"body_idle_s\":1}";
}

struct TReply {
  // Stays 0 when too little of a status line arrived to hold a code.
  int status = 0;
  std::string head;
  std::string body;
  // Both markers are matched with the CR LF on either side, so a longer header name or value that
  // merely contains the text does not count. The status line comes first, so even the first header
  // has a CR LF before it.
  bool Native() const { return head.find("\r\nX-Vlm-Native: bridge-poll\r\n") != std::string::npos; }
  bool Php() const { return head.find("\r\nX-Bridge: php\r\n") != std::string::npos; }
};

// A served site with the two fixtures, its reply folder and a session store
// that php-fpm writes and the server reads.
class BridgeServer : public ::testing::Test {
 protected:
  // One php-fpm for the suite. Its session folder is its own and known
  // only from what login.php reports, so the server's session_dir is a link
  // made at the first sign-in.
  static void SetUpTestSuite() { php_ = std::make_unique<vt::PhpBackend>(); }
  static void TearDownTestSuite() { php_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(php_->Ready()) << php_->Log();
    // Reply writes its files into this folder, so it has to exist before a test stages a reply.
    std::filesystem::create_directories(site_.dir.File("www/responses"));
    std::filesystem::create_directories(site_.dir.File("run"));
    for (const char* name : {"login.php", "bridge.php"}) {
      vt::WriteAll(site_.dir.File(std::string("www/") + name),
                   vt::ReadAll(vt::FixturePath(std::string("bridge/") + name)));
    }
    // Cutting the last character removes the closing brace so that more members can follow; the
    // added "}" puts it back. This holds only while the site's config text ends exactly in "}",
    // with no newline after it.
    const std::string cfg = vt::ReadAll(site_.config);
    vt::WriteAll(site_.config, cfg.substr(0, cfg.size() - 1) +
                                   SiteMembers(site_.dir, php_->UnixAddress(), site_.dir.File("sessions")) + "}");
    // The server starts last, when the fixtures are in place and the config on disk is complete.
    server_ = std::make_unique<TServer>(site_);
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(site_.port) + path; }

  // Signs in through login.php with curl's cookie jar; the session cookie.
  std::string Login(const std::string& user = "alice", const std::string& role = "admin",
                    const std::string& note = "") {
    // Each sign-in writes its own jar, and curl's -c only saves cookies. No earlier session cookie
    // is sent along, so two calls in one test give two separate sessions.
    const std::string jar = site_.dir.File("jar" + std::to_string(++jars_));
    // With -G the encoded fields go into the query string. The encoding lets a note with quotes,
    // semicolons and bars reach login.php unchanged, which the forged session in
    // WhatTheNativePathDeclinesGoesToPhp needs.
    const vt::RunResult r =
        vt::Run({vt::kCurl, "-s", "-c", jar, "-G", "--data-urlencode", "user=" + user, "--data-urlencode",
                 "role=" + role, "--data-urlencode", "note=" + note, Url("/login.php")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json login;
    EXPECT_TRUE(TryParseJson(r.out, login)) << r.out;
    // Until this link exists the server's session_dir leads nowhere, so a test that expects a
    // native answer has to call Login first.
    LinkSessions(JsonStr(login, "save_path"));
    const std::string sid = JsonStr(login, "sid");
    EXPECT_FALSE(sid.empty()) << r.out;
    EXPECT_EQ(JsonStr(login, "uid"), std::to_string(::geteuid())) << "REMOTE_UID names the peer's user: " << r.out;
    // curl's jar file separates a cookie's name and value with a tab.
    EXPECT_NE(vt::ReadAll(jar).find("velmora_sid\t" + sid), std::string::npos);
    return "velmora_sid=" + sid;
  }

  void LinkSessions(const std::string& folder) {
    // The link belongs to this test's site, while the folder it points to belongs to the php-fpm
    // shared by the suite. A second sign-in in the same test finds the link and leaves it, since
    // create_symlink would throw on an existing path.
    const std::string link = site_.dir.File("sessions");
    if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink(folder, link);
  }

  // A declined poll reached the PHP side.
  void ExpectPhp(const TReply& r, const std::string& what) {
    // Both checks are needed: an error page or an empty answer would also lack the native marker,
    // and only the X-Bridge header shows that bridge.php ran.
    EXPECT_FALSE(r.Native()) << what;
    EXPECT_TRUE(r.Php()) << what << "\n" << r.head << r.body;
  }

  // The poll sent with curl; as another user (`as_uid`) through setpriv.
  TReply Poll(const std::string& body, const std::string& cookie = "", const std::vector<std::string>& extra = {},
              std::optional<uid_t> as_uid = std::nullopt) {
    const std::string heads = heads_dir_.File("heads.txt");
    std::vector<std::string> argv;
    if (as_uid) {
      // The changed user has to create heads.txt itself, so the folder is handed over before curl
      // starts. Nothing else on disk has to be readable for it: the cookie is passed as an
      // argument and the body through stdin.
      const std::string id = std::to_string(*as_uid);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      heads_dir_.GiveTo(*as_uid, *as_uid);
    }
    argv.insert(argv.end(),
                {vt::kCurl, "-s", "-D", heads, "-H", "Content-Type: application/json", "-H", "Origin: " + Url("")});
    // curl takes a -b value containing "=" as the cookie text itself and not as the name of a jar
    // file.
    if (!cookie.empty()) argv.insert(argv.end(), {"-b", cookie});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // --data-binary makes this a POST and sends stdin byte for byte, which the exact body sizes in
    // BodyFraming depend on.
    argv.insert(argv.end(), {"--data-binary", "@-", Url("/bridge.php")});
    vt::RunOptions opts;
    opts.stdin_text = body;
    const vt::RunResult r = vt::Run(argv, opts);
    TReply reply;
    reply.head = vt::ReadAll(heads);
    // In "HTTP/1.1 200 OK" the code starts at index 9, after "HTTP/1.1 ", and atoi stops at the
    // space behind it. The length check keeps the read inside the text when curl got no answer.
    reply.status = reply.head.size() > 12 ? std::atoi(reply.head.c_str() + 9) : 0;
    reply.body = r.out;
    return reply;
  }

  // The text is written before the .done marker, so the marker never stands without its text. With
  // done=false a poll sees a reply that is still growing.
  void Reply(const std::string& token, const std::string& out, bool done) {
    site_.dir.Write("www/responses/" + token + ".out", out);
    if (done) site_.dir.Write("www/responses/" + token + ".done", token + "\n");
  }
  bool Exists(const std::string& rel) const { return vt::Exists(site_.dir.File(rel)); }

  static std::unique_ptr<vt::PhpBackend> php_;
  // Kept apart from the site's folder so that Poll can give it to another user without changing
  // who owns the site.
  vt::TReachableDir heads_dir_;
  TSite site_;
  // Declared after site_, so it is destroyed first, while the site's folder still exists.
  std::unique_ptr<TServer> server_;
  int jars_ = 0;
};

std::unique_ptr<vt::PhpBackend> BridgeServer::php_;

TEST_F(BridgeServer, FinishedReplyIsAnsweredNativelyAndRemoved) {
  const std::string jar = Login();
  Reply("abc", "hi", true);
  const TReply r = Poll(R"({"mode":"poll","token":"abc","offset":0})", jar);
  EXPECT_EQ(r.status, 200);
  // The new offset is the old one plus the bytes read: 0 + 2 for "hi".
  EXPECT_EQ(r.body, R"({"ok":true,"chunk":"hi","offset":2,"done":true})");
  const std::vector<std::string> lines{"Content-Type: application/json", "X-Vlm-Native: bridge-poll",
                                       "Expires: Thu, 19 Nov 1981 08:52:00 GMT",
                                       "Cache-Control: no-store, no-cache, must-revalidate", "Pragma: no-cache"};
  // The headers must appear in this order, though others may stand between them. Searching on from
  // found + 1 skips the CR LF before the matched line but not the one after it, which may also
  // open the next line.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = r.head.find("\r\n" + line + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.head;
    at = found + 1;
  }
  // The answer that reports done also consumes the reply, so text and marker are both gone.
  EXPECT_FALSE(Exists("www/responses/abc.out"));
  EXPECT_FALSE(Exists("www/responses/abc.done"));
}

TEST_F(BridgeServer, WhatTheNativePathDeclinesGoesToPhp) {
  ExpectPhp(Poll(R"({"mode":"poll","token":"run"})"), "no cookie");
  const std::string jar = Login();
  // User and role are empty here, while the note carries text shaped like stored session members.
  // The forged case below therefore fails if the server searches the session file for such text
  // instead of decoding its values in sequence.
  const std::string forged = Login("", "", ";velmora_user|s:1:\"a\";velmora_role|s:1:\"b\";");
  // Each file is set up for a case below. The token "../x" is answered from "..x.out", so the
  // slash is dropped and the dots stay.
  Reply("run", "0123456789", false);
  Reply("..x", "dots", false);
  Reply("red", "\x1b[31mred\x1b[0m\r\n", false);
  // The offset counts bytes of the file, not of the chunk sent. From "2" in a ten-byte file, eight
  // bytes are returned and the offset becomes 10. The file for "red" has 5 + 3 + 4 + 2 = 14 bytes,
  // yet its chunk is only "red\n" once the colour codes and the carriage return are gone. A number
  // as a string is taken, but "02" with its leading zero goes to PHP.
  struct Case {
    std::string body, jar;
    bool native;
    std::string answer;  // expected body of a native answer
  } cases[] = {
      {R"({"mode":"poll","token":"run","offset":"2"})", jar, true,
       R"({"ok":true,"chunk":"23456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":"02"})", jar, false, ""},
      {R"({"mode":"poll","token":"../x"})", jar, true, R"({"ok":true,"chunk":"dots","offset":4,"done":false})"},
      {R"({"mode":"poll","token":"red"})", jar, true, R"({"ok":true,"chunk":"red\n","offset":14,"done":false})"},
      {R"({"mode":"poll"})", jar, true, R"({"error":true,"message":"Missing token"})"},
      {R"({"mode":"poll","token":"run"})", "", false, ""},
      {R"({"mode":"poll","token":"run"})", forged, false, ""},
  };
  for (const Case& c : cases) {
    const TReply r = Poll(c.body, c.jar);
    EXPECT_EQ(r.Native(), c.native) << c.body << "\n" << r.head;
    if (c.native) {
      EXPECT_EQ(r.status, 200) << c.body;
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      ExpectPhp(r, c.body);
    }
  }
  // Polling a reply to its end does not remove it while there is no .done marker.
  EXPECT_TRUE(Exists("www/responses/run.out"));
}

// The owner's cookie in another local user's hands (cookies are shared by
// every port of a host) is no session there: the native poll declines it,
// and the web app, told the other uid in REMOTE_UID, refuses it.
TEST_F(BridgeServer, AnotherUsersPollWithTheOwnersCookieGoesToPhp) {
  // Changing the uid through setpriv needs root, so an ordinary run skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const std::string jar = Login();
  Reply("run", "secret reply", false);
  const std::string body = R"({"mode":"poll","token":"run"})";
  // The owner's poll goes first to show that cookie and reply are good, which leaves the uid as
  // the only reason for the next one to be declined.
  EXPECT_TRUE(Poll(body, jar).Native());
  ExpectPhp(Poll(body, jar, {}, 65534), "the owner's cookie from uid 65534");
  EXPECT_TRUE(Exists("www/responses/run.out"));
}

TEST_F(BridgeServer, RunningAgentIsAskedOfTheSupervisor) {
  const std::string jar = Login();
  Reply("t", "partial", false);
  std::string state = "running";
  bool silent = false;
  st::TFakeSupervisor sup(site_.dir.path(), [&](const std::string&) -> std::optional<std::string> {
    if (silent) return std::nullopt;
    return st::StatusReply("velmora_claude", state, 4242);
  });
  // The agent named in the body is looked up as a service with "velmora_" in front of the name.
  const std::string body = R"({"mode":"poll","token":"t","agent":"claude"})";
  EXPECT_TRUE(Poll(body, jar).Native());
  state = "backoff";
  ExpectPhp(Poll(body, jar), "backoff");
  silent = true;
  const int64_t start = MonotonicMs();
  ExpectPhp(Poll(body, jar), "silent supervisor");
  const int64_t took = MonotonicMs() - start;
  // The lower bound shows that the server really waited for an answer; the upper one shows that it
  // gave up after about two seconds and still passed the poll on.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 4000);
}

// The real supervisor on the folder the server asks: a running agent service
// is answered natively, one waiting to restart goes to PHP.
TEST_F(BridgeServer, RunningAgentIsAskedOfTheRealSupervisor) {
  const std::string jar = Login();
  // This has to be the same path as supervisor_dir in SiteMembers, or the server would ask in a
  // folder where no supervisor listens.
  const std::string state = site_.dir.File("run/sup");
  // The first service sleeps for 300 seconds and so stays running. The second exits at once and
  // then waits at least 60 seconds to restart, which holds it in backoff for the rest of the test.
  const std::string config =
      site_.dir.Write("sup.json", "{\"state_dir\":\"" + state +
                                      "\",\"services\":["
                                      "{\"name\":\"velmora_claude\",\"command\":\"sleep\",\"args\":[\"300\"]},"
                                      "{\"name\":\"velmora_codex\",\"command\":\"false\",\"backoff_min_s\":60}]}");
  vt::WriteAll(site_.dir.File("run/use_supervisor"), "");
  vt::Background sup({vt::BinPath("vlmsupervisor"), "run", "--config", config}, site_.dir.File("sup.log"));
  const auto status = [&] { return vt::Run({vt::BinPath("vlmsupervisor"), "ctl", "status", "--config", config}).out; };
  // Both states must show in the same status output before polling; an earlier poll could meet a
  // service that has not settled.
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        const std::string s = status();
        return s.find("backoff") != std::string::npos && s.find("running") != std::string::npos;
      },
      10000))
      << status() << vt::ReadAll(site_.dir.File("sup.log"));
  Reply("t", "partial", false);
  const TReply running = Poll(R"({"mode":"poll","token":"t","agent":"claude"})", jar);
  EXPECT_TRUE(running.Native()) << running.head << running.body;
  EXPECT_EQ(running.body, R"({"ok":true,"chunk":"partial","offset":7,"done":false})");
  ExpectPhp(Poll(R"({"mode":"poll","token":"t","agent":"codex"})", jar), "backoff");
  EXPECT_EQ(sup.Stop(), std::optional<int>(0));
}

TEST_F(BridgeServer, BodyFraming) {
  const std::string jar = Login();
  Reply("run", "x", false);
  const std::string poll = R"({"mode":"poll","token":"run"})";
  // Trailing spaces are valid JSON whitespace, so these two bodies mean the same and differ only
  // in size: 65536 bytes is the largest the native path takes, and one more goes to PHP.
  EXPECT_TRUE(Poll(poll + std::string(65536 - poll.size(), ' '), jar).Native());
  ExpectPhp(Poll(poll + std::string(65537 - poll.size(), ' '), jar), "65537 bytes");
  // The short body was acceptable with a Content-Length; here only the framing sends it to PHP.
  ExpectPhp(Poll(poll, jar, {"-H", "Transfer-Encoding: chunked"}), "chunked");
}

// Sends the bytes, closes the write side, and reads until the server closes.
std::string SendAndHalfClose(int port, const std::string& bytes) {
  // Closing only the write side gives the server an end of input while its answer can still be
  // read. A plain close would lose that answer.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty result makes the caller's check of the status line fail, so a refused connection is
  // not mistaken for an answer.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd.Get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.Get(), POLLIN, 0};
    // The five seconds apply to each wait and not to the whole exchange. On a timeout, whatever
    // has arrived so far is returned.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(BridgeServer, ShortBodyIsRefusedBeforePolling) {
  // The header promises 100 bytes but only the 8 of {"mode": follow, so the server is left waiting
  // for 92 more.
  const std::string head =
      "POST /bridge.php HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"mode\":";
  // This client stays connected and silent, so the idle limit ends the wait with a 408. The
  // connection then closes, because the rest of the body never came and a following request could
  // not be told from it.
  e2e::TClient slow(site_.port);
  ASSERT_TRUE(slow.Send(head));
  const e2e::TAnswer timed_out = slow.ReadAnswer(5000);
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_NE(timed_out.body.find("timed out reading the request body"), std::string::npos) << timed_out.body;
  EXPECT_TRUE(timed_out.HasLine("Connection: close")) << timed_out.head;

  // The same bytes followed by an end of input can never become complete, so the answer is a 400
  // for a malformed body instead of a timeout.
  const std::string cut = SendAndHalfClose(site_.port, head);
  EXPECT_EQ(cut.rfind("HTTP/1.1 400 ", 0), 0u) << cut;
  EXPECT_NE(cut.find("malformed request body"), std::string::npos) << cut;
}

}  // namespace
