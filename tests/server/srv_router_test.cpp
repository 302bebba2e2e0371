/*
 * Sends raw HTTP requests through ReadRequest and RouteRequest and checks the answer, the
 * keep-alive decision and what the hooks were given. The RouterTest fixture builds a small web
 * root in a temporary folder, mounts it twice, at "/" and "/app", and resets the hooks and the
 * globals their fakes record into, so that no test sees another's state. Get builds a request and
 * passes it to Route, which runs one complete exchange on a fresh pipe. The RouterParts tests call
 * the host, path and encoding helpers directly, without the fixture.
 */
#include "srv_router.hpp"

#include "srv_test_pipe.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

struct TRouted {
  bool keep = false;
  std::string wire;
  // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9 and atoi stops at the
  // space after them. A wire too short to hold them gives 0.
  int Status() const { return wire.size() > 12 ? std::atoi(wire.c_str() + 9) : 0; }
  // The leading line break means that the status line is never matched, and that a field must
  // match as a whole line.
  bool Has(const std::string& line) const { return wire.find("\r\n" + line + "\r\n") != std::string::npos; }
  // Needs a wire that contains the blank line after the head.
  std::string Body() const { return wire.substr(wire.find("\r\n\r\n") + 4); }
};

// What the PHP and bridge hooks were handed, for the last call.
struct TPhpSeen {
  int calls = 0;
  std::string script_file, script_name, path_info, read_body;
};
// The fakes are plain functions, so what they see is kept in globals; SetUp clears them.
TPhpSeen g_php;
int g_polls = 0;
std::string g_pollBody;
bool g_pollAnswers = false;

void FakeDispatch(const TPhpDispatchRequest& dispatch) {
  // The old count is read before the struct is overwritten, so calls keeps growing while the other
  // fields describe the latest call only.
  g_php = {g_php.calls + 1, dispatch.script_file, dispatch.script_name, dispatch.path_info, dispatch.read_body};
  dispatch.response.SendResponse(200, "text/plain", "php");
}

// Returning nullopt declines the poll, and the router then falls back to the PHP hook. The call is
// counted either way.
std::optional<std::string> FakePoll(const TBridgePollRequest& poll) {
  ++g_polls;
  g_pollBody = poll.body;
  if (!g_pollAnswers) return std::nullopt;
  return "{\"ok\":true}";
}

class RouterTest : public ::testing::Test {
 protected:
  // Each file in the list holds its own relative path as content, so a body shows which file was
  // served; page.html is therefore 9 bytes long.
  void SetUp() override {
    for (const char* file : {"docs/index.html", "a b/index.html", "100%/index.html", "x?y/index.html", "page.html",
                             "notes.txt", ".git/config", ".well-known/x.txt", "api.php", "static/run.php", "bridge.php",
                             "locked/index.html", "old.html~", "b.html"}) {
      dir_.Write(std::string("www/") + file, file);
    }
    std::filesystem::create_directories(dir_.File("www/empty"));
    // This folder has no index.html, so the second entry of Index has to be found.
    std::filesystem::create_directories(dir_.File("www/phpdir"));
    dir_.Write("www/phpdir/index.php", "<?php");
    // Lies next to www, not in it. Two of the links below lead out of the root to reach it and
    // must give 404, while in.txt points to a file inside and is served.
    dir_.Write("secret.txt", "outside");
    std::filesystem::create_symlink(dir_.File("secret.txt"), dir_.File("www/out.txt"));
    std::filesystem::create_symlink(dir_.path(), dir_.File("www/outdir"));
    std::filesystem::create_symlink("b.html", dir_.File("www/in.txt"));

    TMount root;
    root.Prefix = "/";
    // Made canonical because the temporary folder may itself be reached through a symlink, and a
    // resolved file path would then not start with the unresolved root.
    root.RootReal = std::filesystem::canonical(dir_.File("www")).string();
    root.Index = {"index.html", "index.php"};
    // In upper case on purpose: the folder on disk is "static", and the match has to ignore case.
    root.StaticOnlyDirs = {"STATIC"};
    root.Deny = {"locked/index.html"};
    // The same folder under another prefix but without the mount's own deny list, so /locked/ is
    // refused while /app/locked/ is served.
    TMount app = root;
    app.Prefix = "/app";
    app.Deny.clear();
    cfg_.Mounts = {root, app};
    cfg_.Deny = {".*", "*~", "*.bak"};
    cfg_.Allow = {".well-known"};
    cfg_.PhpExtensions = {".php"};
    cfg_.AllowedHosts = {"localhost", "*.test"};
    RouterHooks() = {};
    g_php = {};
    g_polls = 0;
    g_pollBody.clear();
    g_pollAnswers = false;
  }
  // The hooks are process-wide, so they are cleared for tests outside this fixture as well.
  void TearDown() override { RouterHooks() = {}; }

  // Runs one request as the server would: parse the head, build the response and a body reader,
  // then route. With end_input the client's side ends after the given bytes, so a missing body
  // part is an early end and not a stall.
  TRouted Route(const std::string& head, const std::string& body = "", bool end_input = false) {
    TPipe pipe;
    pipe.Send(head + body);
    if (end_input) pipe.EndInput();
    std::unique_ptr<TRequest> req;
    int status = 0;
    std::string message;
    EXPECT_EQ(ReadRequest(*pipe.conn, cfg_.Limits, req, status, message, 1000), rrOk) << head;
    // ASSERT cannot be used in a function that returns a value, so a failed parse yields an empty
    // TRouted, whose Status() is 0.
    if (req == nullptr) return {};
    TRouted out;
    {
      TResponse resp(*pipe.conn, req.get(), 1000);
      auto reader = std::make_unique<TBodyReader>(*pipe.conn, *req, cfg_.Limits, cfg_.Limits.MaxBody);
      out.keep = RouteRequest(*pipe.conn, *req, resp, reader, cfg_);
    }
    out.wire = pipe.Written();
    return out;
  }
  TRouted Get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
    // Only the start of extra is examined, so a test that replaces the default Host must put its
    // own first.
    const std::string host = extra.rfind("Host:", 0) == 0 ? "" : "Host: localhost:8081\r\n";
    return Route(method + " " + target + " HTTP/1.1\r\n" + host + extra + "\r\n");
  }

  vt::TempDir dir_;
  TServerConfig cfg_;
};

// No hooks are set here, which is why the existing script /api.php ends in 502. Refusals over the
// method name, the host or the form of the path close the connection, while ordinary 403, 404 and
// 405 answers keep it. Redirects encode the decoded path again and keep the query: /x%3Fy?q names
// the folder "x?y" and leads to /x%3Fy/?q. Errors are JSON when the client accepts JSON or the
// target is a script, and HTML for the other missing files.
TEST_F(RouterTest, Answers) {
  const struct {
    std::string method, target, extra;
    int status;
    bool keep;
    std::string line;  // a head line or a piece of the body
  } cases[] = {
      {"get", "/page.html", "", 405, false, "Allow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS"},
      {"GET", "/page.html", "Host: evil.example\r\n", 421, false, "this Host is not served here"},
      {"GET", "/../etc/passwd", "", 400, false, "bad request path: path climbs above the root"},
      {"GET", "/%2e%2e/etc/passwd", "", 400, false, "bad request path: path climbs above the root"},
      {"GET", "/a%2Fb", "", 400, false, "bad request path: encoded slash"},
      {"GET", "*", "", 400, false, "bad request path: target must start with /"},
      {"OPTIONS", "/missing", "", 204, true, "Content-Type: text/plain"},
      {"GET", "/page.html", "", 200, true, "page.html"},
      {"HEAD", "/page.html", "", 200, true, "Content-Length: 9"},
      {"GET", "/docs", "", 301, true, "Location: /docs/"},
      {"GET", "/docs?x=1", "", 301, true, "Location: /docs/?x=1"},
      {"GET", "/a%20b", "", 301, true, "Location: /a%20b/"},
      {"GET", "/100%25", "", 301, true, "Location: /100%25/"},
      {"GET", "/x%3Fy?q", "", 301, true, "Location: /x%3Fy/?q"},
      {"GET", "/x%3Fy/", "", 200, true, "x?y/index.html"},
      {"GET", "/docs/", "", 200, true, "docs/index.html"},
      {"GET", "//docs//", "", 200, true, "docs/index.html"},
      {"GET", "/app/docs", "", 301, true, "Location: /app/docs/"},
      {"GET", "/empty/", "", 404, true, "no index file here (directory listing is off)"},
      {"GET", "/notes.txt/more", "", 404, true, "not found"},
      {"GET", "/missing.css", "", 404, true, "not found"},
      {"GET", "/.git/config", "", 404, true, "not found"},
      {"GET", "/docs/.GIT", "", 404, true, "not found"},
      {"GET", "/old.html~", "", 404, true, "not found"},
      {"GET", "/.well-known/x.txt", "", 200, true, ".well-known/x.txt"},
      {"GET", "/locked/", "", 404, true, "not found"},
      {"GET", "/app/locked/", "", 200, true, "locked/index.html"},
      {"GET", "/out.txt", "", 404, true, "not found"},
      {"GET", "/outdir/secret.txt", "", 404, true, "not found"},
      {"GET", "/in.txt", "", 200, true, "Content-Type: text/html; charset=utf-8"},
      {"POST", "/page.html", "Content-Length: 0\r\n", 405, true, "static files accept GET and HEAD only"},
      {"DELETE", "/page.html", "", 405, true, "Allow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS"},
      {"GET", "/static/run.php", "", 403, true, "scripts are not executed in this folder"},
      {"GET", "/api.php", "", 502, false,
       "{\"ok\":false,\"status\":502,\"error\":\"the PHP backend is not reachable\"}"},
      {"GET", "/missing.png", "Accept: application/json\r\n", 404, true, "{\"ok\":false,\"status\":404,"},
      {"GET", "/missing.png", "", 404, true, "<p>not found</p>"},
      {"GET", "/missing.php", "", 404, true, "{\"ok\":false,\"status\":404,"},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target;
    const TRouted r = Get(c.target, c.method, c.extra);
    EXPECT_EQ(r.Status(), c.status) << label << "\n" << r.wire;
    EXPECT_EQ(r.keep, c.keep) << label;
    // The expected text is searched in the whole wire, so a row may name either a head line or
    // part of the body.
    EXPECT_NE(r.wire.find(c.line), std::string::npos) << label << "\n" << r.wire;
  }
}

TEST_F(RouterTest, MountPrefixAndRootRedirect) {
  dir_.Write("www/index.html", "home");
  EXPECT_EQ(Get("/app").Body(), "home");  // the prefix itself is never redirected
  EXPECT_EQ(Get("/").Body(), "home");
  // Applies to the root path "/" alone, and wins over the index file that was served there a
  // moment ago. The query is carried over, and /app/ still serves its own index.
  cfg_.RootRedirect = "/app/docs/";
  TRouted r = Get("/?a=1");
  EXPECT_EQ(r.Status(), 302);
  EXPECT_TRUE(r.Has("Location: /app/docs/?a=1"));
  r = Get("/");
  EXPECT_TRUE(r.Has("Location: /app/docs/"));
  EXPECT_EQ(Get("/app/").Body(), "home");
}

TEST_F(RouterTest, HostsWithoutValueOrWithPortAreServed) {
  for (const char* host : {"", "LOCALHOST", "localhost:9", "a.test", "x.y.test:80"}) {
    const std::string line = *host == 0 ? "" : std::string("Host: ") + host + "\r\n";
    // A missing Host is only legal in HTTP/1.0, so the empty entry is sent as a 1.0 request
    // without that line.
    const TRouted r = Route(std::string("GET /page.html HTTP/1.") + (*host == 0 ? "0" : "1") + "\r\n" + line + "\r\n");
    EXPECT_EQ(r.Status(), 200) << host;
  }
}

// The script is the part of the path that names a real file, and the rest becomes path_info:
// /app/api.php/x gives the name /app/api.php, with the mount prefix, and the info /x. Doubled
// slashes are merged, and a lone trailing slash gives an empty info. A folder whose index is a
// script reports the index name in script_name.
TEST_F(RouterTest, PhpScriptsGoToTheDispatchHook) {
  RouterHooks().DispatchPhp = FakeDispatch;
  const std::string root = cfg_.Mounts[0].RootReal;
  const struct {
    std::string target, file, name, info;
  } cases[] = {
      {"/api.php", root + "/api.php", "/api.php", ""},
      {"/api.php/users/7", root + "/api.php", "/api.php", "/users/7"},
      {"/api.php/users//7/", root + "/api.php", "/api.php", "/users/7/"},
      {"/api.php/", root + "/api.php", "/api.php", ""},
      {"/app/api.php/x", root + "/api.php", "/app/api.php", "/x"},
      {"/phpdir/", root + "/phpdir/index.php", "/phpdir/index.php", ""},
      {"/app/phpdir/", root + "/phpdir/index.php", "/app/phpdir/index.php", ""},
  };
  for (const auto& c : cases) {
    const int before = g_php.calls;
    const TRouted r = Get(c.target);
    EXPECT_EQ(r.Body(), "php") << c.target;
    EXPECT_TRUE(r.keep) << c.target;
    EXPECT_EQ(g_php.calls, before + 1) << c.target;
    EXPECT_EQ(g_php.script_file, c.file) << c.target;
    EXPECT_EQ(g_php.script_name, c.name) << c.target;
    EXPECT_EQ(g_php.path_info, c.info) << c.target;
    EXPECT_EQ(g_php.read_body, "") << c.target;
  }
}

// With BridgePoll on, a POST to bridge.php whose declared length is at most 65536 is read in full
// and offered to the poll hook first. Everything else goes straight to PHP with its body unread.
TEST_F(RouterTest, BridgePollIsTriedFirstForSmallPlainPosts) {
  RouterHooks().DispatchPhp = FakeDispatch;
  RouterHooks().HandleBridgePoll = FakePoll;
  cfg_.BridgePoll = true;
  // Content-Length comes from the body itself, so these requests are always complete.
  const auto post = [&](const std::string& target, const std::string& body) {
    return Route("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n",
                 body);
  };
  const std::string poll = "{\"mode\":\"poll\"}";
  g_pollAnswers = true;
  TRouted r = post("/bridge.php", poll);
  EXPECT_EQ(g_polls, 1);
  EXPECT_EQ(g_pollBody, poll);
  EXPECT_EQ(g_php.calls, 0);
  EXPECT_EQ(r.Body(), "{\"ok\":true}");
  EXPECT_NE(r.wire.find("\r\nContent-Type: application/json\r\nX-Vlm-Native: bridge-poll\r\n"
                        "Expires: Thu, 19 Nov 1981 08:52:00 GMT\r\n"
                        "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"),
            std::string::npos)
      << r.wire;

  g_pollAnswers = false;
  r = post("/bridge.php", poll);
  EXPECT_EQ(g_polls, 2);
  EXPECT_EQ(g_php.calls, 1);
  // The poll attempt has already taken the body off the connection, so it must be handed on in
  // read_body or the script would never get it.
  EXPECT_EQ(g_php.read_body, poll);

  // Exactly at the limit, so this one is still offered; the same request with one more byte below
  // is not.
  post("/bridge.php", std::string(65536, 'x'));
  EXPECT_EQ(g_polls, 3);
  for (const char* target : {"/api.php", "/phpdir/"}) post(target, poll);
  post("/bridge.php", std::string(65537, 'x'));
  Route("POST /bridge.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n");
  Route("GET /bridge.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(g_polls, 3);
  // One call from the declined poll, one from the 65536-byte post, two from the other targets,
  // then one each for the oversized, the chunked and the GET request: 7.
  EXPECT_EQ(g_php.calls, 7);
  EXPECT_EQ(g_php.read_body, "");

  // Keeps the stalled case below short, since it has to wait for this timeout to expire.
  cfg_.Limits.BodyIdleMs = 200;
  // Only 5 of the 20 announced bytes arrive. If the input then ends the answer is 400, and if it
  // merely stays silent it is 408. Neither may call the hook with a partial body, and both must
  // close, because the rest of the body could otherwise be taken for the next request.
  for (const bool ended : {true, false}) {
    r = Route("POST /bridge.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20\r\n\r\n", "short", ended);
    EXPECT_EQ(r.Status(), ended ? 400 : 408);
    EXPECT_FALSE(r.keep);
    EXPECT_TRUE(r.Has("Connection: close"));
    EXPECT_NE(r.Body().find(ended ? "malformed request body" : "timed out reading the request body"),
              std::string::npos);
  }
  EXPECT_EQ(g_polls, 3);
}

// The host is trimmed, lower-cased and cut at its port. Colons inside brackets belong to an IPv6
// address and stay, and an unclosed bracket is left as it is.
TEST(RouterParts, HostWithoutPort) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" Example.COM:8080 ", "example.com"}, {"[::1]:80", "[::1]"}, {"[::1", "[::1"}, {"host", "host"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostWithoutPort(c.in), c.out) << c.in;
  TServerConfig cfg;
  // An empty AllowedHosts list lets every host through.
  EXPECT_TRUE(HostAllowed(cfg, "anything"));
  // Entries are compared with the host after its port is removed, so "host:80" can never match:
  // the request value "host:80" has become "host" by then.
  cfg.AllowedHosts = {"LocalHost", "127.0.0.1", "[::1]", "host:80"};
  for (const char* yes : {"localhost", "LOCALHOST:1", "127.0.0.1:8081", "[::1]:8081", ""}) {
    EXPECT_TRUE(HostAllowed(cfg, yes)) << yes;
  }
  for (const char* no : {"evil", "host:80", "host", "localhost.evil", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(HostAllowed(cfg, no)) << no;
  }
}

TEST(RouterParts, IsDenied) {
  TServerConfig cfg;
  cfg.Deny = {".*", "*.BAK", "paths.json"};
  cfg.Allow = {".well-known"};
  TMount mount;
  mount.Deny = {"private/*"};
  const struct {
    std::string path;
    bool denied;
  } cases[] = {
      {"/.git/config", true},  {"/sub/.git/HEAD", true},  {"/a/b.bak", true},       {"/paths.json", true},
      {"/x/PATHS.JSON", true}, {"/.well-known/a", false}, {"/.Well-Known/a", true}, {"/private/x", true},
      {"///private/x", true},  {"/a/private/x", false},   {"/index.html", false},   {"//", false},
      {"/a.b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDenied(cfg, mount, c.path), c.denied) << c.path;
  cfg.Allow.push_back("private");
  EXPECT_TRUE(IsDenied(cfg, mount, "/private/x"));  // the allow list exempts global names only
}

// Only the folders above the last segment count for InStaticOnlyDir, so "/uploads" by itself is
// not inside. IsPhpScript looks at the extension of the last segment, ignoring case, and needs a
// name before the dot, so "/.php" is no script.
TEST(RouterParts, InStaticOnlyDirAndIsPhpScript) {
  TMount mount;
  mount.StaticOnlyDirs = {"uploads"};
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {"/uploads/a.php", true}, {"/x/UPLOADS/y/a.php", true}, {"/uploads", false},
      {"/a.php", false},        {"/uploadsx/a.php", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InStaticOnlyDir(mount, c.path), c.inside) << c.path;
  TServerConfig cfg;
  cfg.PhpExtensions = {".php", ".phtml"};
  EXPECT_TRUE(IsPhpScript(cfg, "/a/Index.PHP"));
  EXPECT_TRUE(IsPhpScript(cfg, "x.phtml"));
  EXPECT_FALSE(IsPhpScript(cfg, "/.php"));
  EXPECT_FALSE(IsPhpScript(cfg, "/a.php/b"));
  EXPECT_FALSE(IsPhpScript(cfg, "/a.php5"));
}

TEST(RouterParts, IsInsideRoot) {
  const struct {
    std::string root, path;
    bool inside;
  } cases[] = {
      {"/srv/www", "/srv/www", true},
      {"/srv/www", "/srv/www/a", true},
      {"/srv/www", "/srv/www2/a", false},
      {"/srv/www", "/srv", false},
      {"/", "/etc/passwd", true},
      {"/", "/", true},
      {"/srv/www", "", false},
      {"", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInsideRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

// With "/" as both prefix and root, the request target is the file's full path on disk. This
// guards the joining and the containment check against a root that is itself just a slash.
TEST(RouterParts, RootMountOfSlash) {
  TServerConfig cfg;
  TMount mount;
  mount.Prefix = "/";
  mount.RootReal = "/";
  cfg.Mounts = {mount};
  vt::TempDir dir;
  const std::string file = dir.Write("f.txt", "in root");
  const std::string real = std::filesystem::canonical(file).string();
  TPipe pipe;
  pipe.Send("GET " + real + " HTTP/1.1\r\nHost: h\r\n\r\n");
  std::unique_ptr<TRequest> req;
  int status = 0;
  std::string message;
  ASSERT_EQ(ReadRequest(*pipe.conn, cfg.Limits, req, status, message, 1000), rrOk);
  {
    TResponse resp(*pipe.conn, req.get(), 1000);
    auto reader = std::make_unique<TBodyReader>(*pipe.conn, *req, cfg.Limits, cfg.Limits.MaxBody);
    EXPECT_TRUE(RouteRequest(*pipe.conn, *req, resp, reader, cfg));
  }
  const std::string wire = pipe.Written();
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
  // The file content is 7 characters long, so the wire has to end with exactly those.
  EXPECT_EQ(wire.substr(wire.size() - 7), "in root");
}

// The input is an already decoded path, so a percent sign in it is a literal one and becomes %25.
// "?" and "#" are encoded because they would start a query or a fragment, and bytes above ASCII
// are encoded one by one: the two UTF-8 bytes C3 A9 become %C3%A9. Punctuation that is legal in a
// path stays as it is.
TEST(RouterParts, EncodePathForLocation) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/a b/100%/x?y#z", "/a%20b/100%25/x%3Fy%23z"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/a+b/~x_y-z.(1)!$&',;=:@*", "/a+b/~x_y-z.(1)!$&',;=:@*"},
      {"/q\"<>\\", "/q%22%3C%3E%5C"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodePathForLocation(c.in), c.out) << c.in;
}

}  // namespace
