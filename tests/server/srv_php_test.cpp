/*
 * Tests the way a PHP request is answered: the sink that turns script output into a response, the
 * CGI parameters, and the whole dispatch against a fake FastCGI backend. The sink and parameter
 * tests build their objects by hand, without a backend. The Dispatch helper puts a request, a
 * mount and a configuration around one socket pair, runs DispatchPhp and returns what the client
 * would receive. Its tests follow one rule: errors found before the response head is sent become
 * an error page, later ones can only cut the connection.
 */
#include "srv_php.hpp"

#include "srv_test_pipe.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

std::string Wire(TPipe& pipe) { return pipe.Written(); }

// Gives a request as the parser would leave it, except that body framing is not derived from the
// headers; Dispatch does that itself. The host has capitals and a port so that the parameter tests
// can see both removed.
TRequest MakePhpRequest(const std::string& method, std::vector<std::pair<std::string, std::string>> headers = {}) {
  TRequest r;
  r.Method = method;
  r.Target = "/app/run.php/a/b?x=%41";
  r.Version = "HTTP/1.1";
  r.Query = "x=%41";
  r.Host = "Example.ORG:8080";
  r.Headers = std::move(headers);
  r.KeepAlive = true;
  return r;
}

// ---------------------------------------------------------------- sink head

struct HeadCase {
  const char* name;
  std::string method;
  int status;
  std::vector<std::string> lines;
  // Length taken from the script's head, put into the sink before WriteHeaders; -1 if the script
  // gave none.
  int64_t script_length;
  // Whole header lines, matched with the line ends around them.
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::string body;  // what reaches the client after the head
  // The sink's BodyLength after WriteHeaders. It falls back to -1 where no body will be sent, so
  // the missing bytes are not held against the script.
  int64_t checked_length;
};

// Connection handling belongs to the server, so the script's own lines about it are dropped.
// Without a script length the body is chunked; with one it is sent as it is. The Transfer-Encoding
// line of the first case is present because the server adds its own.
TEST(WebSink, HeadDropsHopByHopLinesAndFramesTheBody) {
  const std::vector<HeadCase> cases = {
      {"hop-by-hop lines go",
       "GET",
       200,
       {"Connection: close", "Transfer-Encoding: chunked", "Keep-Alive: 5", "Upgrade: h2c", "Proxy-Authenticate: x",
        "X-Own: 1"},
       -1,
       {"X-Own: 1", "Transfer-Encoding: chunked"},
       {"Connection: close", "Upgrade: h2c", "Keep-Alive: 5"},
       "5\r\nhello\r\n0\r\n\r\n",
       -1},
      {"script length kept, no chunks",
       "GET",
       200,
       {"Content-Length: 5"},
       5,
       {"Content-Length: 5"},
       {"Transfer-Encoding: chunked"},
       "hello",
       5},
      {"304 has no body and no length",
       "GET",
       304,
       {"ETag: \"a\""},
       -1,
       {"ETag: \"a\""},
       {"Transfer-Encoding: chunked", "Content-Length: 0"},
       "",
       -1},
      {"204 drops a body", "GET", 204, {"Content-Length: 5"}, 5, {}, {"Transfer-Encoding: chunked"}, "", -1},
      {"HEAD keeps the length, sends no body",
       "HEAD",
       200,
       {"Content-Length: 5"},
       5,
       {"Content-Length: 5"},
       {},
       "",
       -1},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPipe pipe;
    TRequest request = MakePhpRequest(c.method);
    TResponse response(*pipe.conn, &request, 1000);
    response.IsHead = c.method == "HEAD";
    response.KeepAlive = true;
    TWebSink sink(response);
    sink.BodyLength = c.script_length;
    ASSERT_TRUE(sink.WriteHeaders(c.status, c.lines));
    EXPECT_EQ(sink.BodyLength, c.checked_length);
    // The same five bytes are offered in all cases. For 204, 304 and HEAD they are discarded, but
    // the call still succeeds, so a script that prints a body is not treated as failed.
    ASSERT_TRUE(sink.WriteBody("hello"));
    ASSERT_TRUE(response.Finish());
    const std::string wire = Wire(pipe);
    const size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << wire;
    // Keeps the line end of the last header, so that it too can be found as a full line.
    const std::string head = wire.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
    for (const std::string& line : c.present) EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    // The response was set to keep the connection, and the script's "Connection: close" must not
    // change that.
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") == std::string::npos, true) << head;
    EXPECT_EQ(wire.substr(end + 4), c.body);
  }
}

TEST(WebSink, BodyComesFromTheSpoolThenEnds) {
  TPipe pipe;
  TRequest request = MakePhpRequest("POST");
  TResponse response(*pipe.conn, &request, 1000);
  // Within the memory bound, and past it (kept in a file without a name).
  for (const size_t size : {size_t{7}, TBodySpool::kMemoryBytes, TBodySpool::kMemoryBytes * 3 + 5}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // The pattern repeats every 23 bytes, which divides neither the append size nor the read size,
    // so lost or swapped pieces would show.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    TBodySpool spool;
    for (size_t at = 0; at < size; at += 100000) ASSERT_TRUE(spool.Append(std::string_view(body).substr(at, 100000)));
    // Appending leaves the spool at its end; reading has to start again from the first byte.
    ASSERT_TRUE(spool.Rewind());
    EXPECT_EQ(spool.Size(), static_cast<int64_t>(size));
    TWebSink sink(response);
    sink.Spool = &spool;
    char buf[32768];
    std::string got;
    for (int n; (n = sink.ReadBody(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got == body) << got.size();
    // Asking again after the end gives 0 once more.
    EXPECT_EQ(sink.ReadBody(buf, sizeof buf), 0);
  }
  std::error_code ec;
  // The error code form lets the scan start without an exception even where the folder cannot be
  // opened.
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    EXPECT_NE(entry.path().filename().string().rfind("vlmserver-body-", 0), 0u) << entry.path();
  }

  // A sink without a spool stands for a request without a body and reports the end at once.
  TWebSink none(response);
  char buf[4];
  EXPECT_EQ(none.ReadBody(buf, sizeof buf), 0);
}

TEST(WebSink, ErrorStreamLineIsTimeTaggedAndTrimmed) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"  Notice\n", "Notice"}, {"a\nb", "a\nb"}, {"\t x \r\n", "x"}}) {
    const std::string line = PhpStderrLine(text);
    // Eight characters of time, six for " php: ", then the trimmed text: "Notice" gives 20. Only
    // the outer white space goes; a line break inside the text stays.
    ASSERT_EQ(line.size(), 8 + 6 + want.size()) << line;
    for (size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line.substr(8), " php: " + want);
  }
}

// ---------------------------------------------------------------- params

struct ParamsFixture {
  ParamsFixture() {
    mount.Prefix = "/app";
    mount.RootReal = "/srv/www";
    config.ListenHost = "0.0.0.0";
    config.ListenPort = 8443;
  }
  // Splits the parameters into a map and fails on a name that occurs twice. The map loses their
  // order, so `names` can collect it separately.
  std::map<std::string, std::string> Build(const TRequest& request, const std::string& path_info, int64_t body_length,
                                           std::vector<std::string>* names = nullptr) {
    const std::string file = "/srv/www/run.php", name = "/app/run.php";
    const std::vector<std::string> lines = BuildCgiParams({.request = request,
                                                           .conn = *pipe.conn,
                                                           .mount = mount,
                                                           .script_file = file,
                                                           .script_name = name,
                                                           .path_info = path_info,
                                                           .body_length = body_length,
                                                           .config = config});
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
      // The first equals sign ends the name; values may hold more, as "x=%41" does.
      const size_t eq = line.find('=');
      EXPECT_NE(eq, std::string::npos) << line;
      EXPECT_EQ(out.count(line.substr(0, eq)), 0u) << "twice: " << line;
      out[line.substr(0, eq)] = line.substr(eq + 1);
      if (names != nullptr) names->push_back(line.substr(0, eq));
    }
    return out;
  }
  TPipe pipe;
  TMount mount;
  TServerConfig config;
};

TEST(CgiParams, FullSetInOrder) {
  ParamsFixture f;
  const TRequest request = MakePhpRequest(
      "POST",
      {{"content-type", "text/plain"}, {"content-length", "3"}, {"x-forwarded-for", "10.0.0.1"}, {"accept", "*/*"}});
  std::vector<std::string> names;
  const auto p = f.Build(request, "/a/b", 3, &names);
  // The fixed parameters come first, then the remaining headers in request order. Content type and
  // length have names of their own and do not return with an HTTP_ prefix.
  const std::vector<std::string> order = {
      "GATEWAY_INTERFACE",    "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME",
      "SERVER_ADDR",          "SERVER_PORT",     "REMOTE_ADDR",     "REMOTE_PORT",
      "REQUEST_METHOD",       "REQUEST_URI",     "QUERY_STRING",    "SCRIPT_NAME",
      "SCRIPT_FILENAME",      "DOCUMENT_ROOT",   "DOCUMENT_URI",    "PATH_INFO",
      "PATH_TRANSLATED",      "REDIRECT_STATUS", "CONTENT_TYPE",    "CONTENT_LENGTH",
      "HTTP_X_FORWARDED_FOR", "HTTP_ACCEPT"};
  EXPECT_EQ(names, order);
  // SERVER_NAME is the Host in small letters without its port, while SERVER_PORT comes from the
  // configuration: 8443, not 8080. The query and the URI stay undecoded. PATH_TRANSLATED is the
  // mount's real root followed by the path info.
  const std::map<std::string, std::string> want = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "vlmserver/0.1.0"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_NAME", "example.org"},
      {"SERVER_ADDR", "0.0.0.0"},
      {"SERVER_PORT", "8443"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", "4000"},
      {"REQUEST_METHOD", "POST"},
      {"REQUEST_URI", "/app/run.php/a/b?x=%41"},
      {"QUERY_STRING", "x=%41"},
      {"SCRIPT_NAME", "/app/run.php"},
      {"SCRIPT_FILENAME", "/srv/www/run.php"},
      {"DOCUMENT_ROOT", "/srv/www"},
      {"DOCUMENT_URI", "/app/run.php/a/b"},
      {"PATH_INFO", "/a/b"},
      {"PATH_TRANSLATED", "/srv/www/a/b"},
      {"REDIRECT_STATUS", "200"},
      {"CONTENT_TYPE", "text/plain"},
      {"CONTENT_LENGTH", "3"},
      {"HTTP_X_FORWARDED_FOR", "10.0.0.1"},
      {"HTTP_ACCEPT", "*/*"},
  };
  EXPECT_EQ(p, want);
}

TEST(CgiParams, OptionalLinesAndHeaderNames) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path_info;
    // -1 means no body and leaves CONTENT_LENGTH out; 0 is a body of no bytes and is announced.
    int64_t body_length;
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
  };
  // Header names are raised to capitals and their dashes become underscores, so x_vlm_key and
  // x-vlm-key would end up as the same parameter; only the dashed form is passed. Proxy is left
  // out because many programs read HTTP_PROXY as their own proxy setting.
  const std::vector<Case> cases = {
      {"GET without body or path info",
       "GET",
       {},
       "",
       -1,
       {{"DOCUMENT_URI", "/app/run.php"}},
       {"CONTENT_LENGTH", "CONTENT_TYPE", "PATH_INFO", "PATH_TRANSLATED", "HTTPS"}},
      {"empty POST announces zero",
       "POST",
       {{"content-length", "0"}},
       "",
       0,
       {{"CONTENT_LENGTH", "0"}},
       {"HTTP_CONTENT_LENGTH"}},
      {"Proxy never becomes HTTP_PROXY", "GET", {{"proxy", "http://evil:1"}}, "", -1, {}, {"HTTP_PROXY"}},
      {"content type only as CONTENT_TYPE",
       "POST",
       {{"content-type", "a/b"}},
       "",
       1,
       {{"CONTENT_TYPE", "a/b"}},
       {"HTTP_CONTENT_TYPE"}},
      {"names with _ are not passed",
       "GET",
       {{"x_vlm_key", "forged"}, {"x-vlm-key", "real"}},
       "",
       -1,
       {{"HTTP_X_VLM_KEY", "real"}},
       {}},
      {"other characters stay", "GET", {{"x.y~1", "v"}}, "", -1, {{"HTTP_X.Y~1", "v"}}, {}},
      {"trailing slash of path info kept",
       "GET",
       {},
       "/a/",
       -1,
       {{"PATH_INFO", "/a/"}, {"PATH_TRANSLATED", "/srv/www/a/"}},
       {}},
  };
  // Each case gets a fresh fixture, and the names listed as absent are checked as strictly as the
  // values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamsFixture f;
    const auto p = f.Build(MakePhpRequest(c.method, c.headers), c.path_info, c.body_length);
    for (const auto& [name, value] : c.present) {
      ASSERT_EQ(p.count(name), 1u) << name;
      EXPECT_EQ(p.at(name), value) << name;
    }
    for (const std::string& name : c.absent) EXPECT_EQ(p.count(name), 0u) << name;
  }
}

// ---------------------------------------------------------------- dispatch

// One request dispatched against a fake backend over a socket pair.
struct Dispatch {
  // The backend argument is the address to connect to; the headers decide how the request body is
  // framed.
  explicit Dispatch(std::string backend, std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::string& method = "GET") {
    request = MakePhpRequest(method, std::move(headers));
    for (const auto& [name, value] : request.Headers) {
      // Does the head parser's part, since the body reader relies on these two fields and not on
      // the header list.
      if (name == "content-length") request.ContentLength = std::stoll(value);
      if (name == "transfer-encoding") request.Chunked = true;
    }
    mount.Prefix = "/app";
    mount.RootReal = "/srv/www";
    config.PhpFastcgi = std::move(backend);
    // One second, so the silent backend below runs out of time soon; the body limit of 1000 bytes
    // is likewise easy to pass.
    config.PhpIdleTimeoutS = 1;
    config.Limits.MaxBody = 1000;
  }
  // Everything the server wrote, and whether it kept the connection open.
  std::string Run(const std::string& client_bytes = "", const std::string& read_body = "") {
    // Sent before the dispatch starts, as the body reader takes its bytes from the connection
    // while DispatchPhp runs.
    if (!client_bytes.empty()) pipe.Send(client_bytes);
    TBodyReader body(*pipe.conn, request, config.Limits, config.Limits.MaxBody);
    TResponse response(*pipe.conn, &request, 1000);
    response.KeepAlive = true;
    const std::string file = "/srv/www/run.php", name = "/app/run.php", info;
    DispatchPhp({.response = response,
                 .request = request,
                 .conn = *pipe.conn,
                 .mount = mount,
                 .script_file = file,
                 .script_name = name,
                 .path_info = info,
                 .body = body,
                 .config = config,
                 .read_body = read_body});
    // Copied out because the response ends with this call, while the tests check the flag
    // afterwards.
    keep_alive = response.KeepAlive;
    cut = pipe.conn->Closed;
    return pipe.Written();
  }
  TPipe pipe;
  TRequest request;
  TMount mount;
  TServerConfig config;
  bool keep_alive = false;
  bool cut = false;
};

// The code follows the nine characters of "HTTP/1.1 ". Output too short to hold one gives 0.
int StatusOf(const std::string& wire) { return wire.size() > 12 ? std::atoi(wire.c_str() + 9) : 0; }

TEST(DispatchPhp, BackendFailuresBecomeErrorPagesOrACut) {
  struct Case {
    const char* name;
    std::function<void(vt::FakeFcgiConn&)> backend;
    int status;  // 0: the connection is cut without an answer
    // An empty message marks the cases in which the head was already sent and the connection is
    // cut.
    std::string message;
    std::string body_start;  // for a cut after the head
  };
  // The steps of a fake backend are joined with &&, so it stops at the first one that fails.
  // Returning without End closes the connection with the request unfinished. A length of "5x" or a
  // status of 99 makes the script's head unusable, which is answered like a closed connection.
  const std::vector<Case> cases = {
      {"END_REQUEST without output", [](vt::FakeFcgiConn& c) { c.ReadParams() && c.ReadStdin() && c.End(); }, 502,
       "the PHP backend returned an empty response", ""},
      {"closed before a head", [](vt::FakeFcgiConn& c) { c.ReadParams() && c.ReadStdin(); }, 502,
       "the PHP backend closed the connection", ""},
      {"bad Content-Length",
       [](vt::FakeFcgiConn& c) {
         c.ReadParams() && c.ReadStdin() && c.Stdout("Content-Length: 5x\r\n\r\nhello") && c.End();
       },
       502, "the PHP backend closed the connection", ""},
      {"status 99",
       [](vt::FakeFcgiConn& c) { c.ReadParams() && c.ReadStdin() && c.Stdout("Status: 99\r\n\r\nx") && c.End(); }, 502,
       "the PHP backend closed the connection", ""},
      {"silent past the idle time-out",
       [](vt::FakeFcgiConn& c) {
         // Outlasts the idle time-out of one second, so the answer must come from the time-out and
         // not from the backend closing.
         if (c.ReadParams() && c.ReadStdin()) c.Hold(3000);
       },
       504, "the PHP backend did not answer in time", ""},
      {"head, then closed",
       [](vt::FakeFcgiConn& c) { c.ReadParams() && c.ReadStdin() && c.Stdout("Content-Type: text/plain\r\n\r\npart"); },
       200, "", "part"},
      {"body longer than announced",
       [](vt::FakeFcgiConn& c) {
         c.ReadParams() && c.ReadStdin() && c.Stdout("Content-Length: 2\r\n\r\nabcdef") && c.End();
       },
       200, "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::FakeFcgi fake(c.backend);
    Dispatch d(fake.Address());
    const std::string wire = d.Run();
    EXPECT_EQ(StatusOf(wire), c.status) << wire;
    if (!c.message.empty()) {
      EXPECT_NE(
          wire.find("{\"ok\":false,\"status\":" + std::to_string(c.status) + ",\"error\":\"" + c.message + "\"}\n"),
          std::string::npos)
          << wire;
      // The error page is a complete response, so the connection need not be cut.
      EXPECT_FALSE(d.cut);
    } else {
      EXPECT_TRUE(d.cut);
      EXPECT_FALSE(d.keep_alive);
      const size_t end = wire.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      const std::string body = wire.substr(end + 4);
      // Chunked: the piece is framed but the last chunk never comes.
      EXPECT_NE(body.find(c.body_start), std::string::npos) << body;
      // Without the last chunk the client can tell that the body is incomplete.
      EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos) << body;
      // Announced as two bytes and so not chunked: what goes beyond them must not reach the
      // client, who would take it for the next response.
      if (c.body_start == "ab") {
        EXPECT_EQ(body, "ab");
      }
    }
  }
}

TEST(DispatchPhp, UnusableAddressesAnswerBeforeTheBodyIsRead) {
  struct Case {
    std::string address;
    std::string message;
  };
  // An empty folder of its own, so the socket named below cannot exist.
  vt::TempDir dir;
  const std::vector<Case> cases = {
      {"nonsense", "PHP backend address is not configured correctly"},
      {"", "PHP backend address is not configured correctly"},
      {"unix:" + dir.File("absent.sock"), "the PHP backend is not reachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The request announces three bytes and they are sent along, yet the answer concerns only the
    // backend address.
    Dispatch d(c.address, {{"content-length", "3"}}, "POST");
    const std::string wire = d.Run("abc");
    EXPECT_EQ(StatusOf(wire), 502) << wire;
    EXPECT_NE(wire.find("\"error\":\"" + c.message + "\""), std::string::npos) << wire;
  }
}

TEST(DispatchPhp, BodiesReachTheBackendWithTheirLength) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client_bytes;
    // Body bytes that were already taken from the connection; the dispatcher must pass these on
    // instead of reading again.
    std::string read_body;
    std::string want_body;
    std::string want_length;  // "" : no CONTENT_LENGTH
  };
  // Chunks of 3, 2 and 4 bytes must arrive as one body with a length of 9. That sum is known only
  // after the last chunk, so the body has to be complete before the parameters are sent.
  const std::vector<Case> cases = {
      {"chunked, three chunks",
       {{"transfer-encoding", "chunked"}},
       "3\r\nabc\r\n2\r\nde\r\n4\r\nfghi\r\n0\r\n\r\n",
       "",
       "abcdefghi",
       "9"},
      {"known length", {{"content-length", "5"}}, "hello", "", "hello", "5"},
      {"empty POST", {{"content-length", "0"}}, "", "", "", "0"},
      {"read by the router", {{"content-length", "4"}}, "", "poll", "poll", "4"},
      {"GET without body", {}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> params;
    std::string body;
    vt::FakeFcgi fake([&](vt::FakeFcgiConn& conn) {
      // An empty header block is a valid script head, and without a Status line the answer is 200.
      if (conn.ReadParams(&params) && conn.ReadStdin(&body)) conn.Stdout("\r\nok") && conn.End();
    });
    Dispatch d(fake.Address(), c.headers, c.headers.empty() ? "GET" : "POST");
    const std::string wire = d.Run(c.client_bytes, c.read_body);
    EXPECT_EQ(StatusOf(wire), 200) << wire;
    EXPECT_EQ(body, c.want_body);
    EXPECT_EQ(params.count("CONTENT_LENGTH") ? params["CONTENT_LENGTH"] : "", c.want_length);
    // The body was read to its end, so the connection can carry another request.
    EXPECT_TRUE(d.keep_alive);
  }
}

TEST(DispatchPhp, UnreadableBodiesGiveTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client_bytes;
    bool end_input;
    int status;
    std::string message;
    // False in all the cases here: a body that fails is refused before the backend sees anything
    // of the request.
    bool backend_contacted;
  };
  const std::string big(1500, 'x');
  // The size 5dc is 1500, above the limit of 1000 bytes.
  const std::vector<Case> cases = {
      {"chunked over the limit",
       {{"transfer-encoding", "chunked"}},
       "5dc\r\n" + big + "\r\n0\r\n\r\n",
       false,
       413,
       "request body too large",
       false},
      {"chunked malformed", {{"transfer-encoding", "chunked"}}, "zz\r\n", false, 400, "malformed request body", false},
      // The backend is asked only once the whole body is there.
      {"body cut short", {{"content-length", "10"}}, "abc", true, 400, "malformed request body", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::FakeFcgi fake([&](vt::FakeFcgiConn& conn) {
      if (conn.ReadParams()) conn.ReadUntilClosed(nullptr, 3000);
    });
    Dispatch d(fake.Address(), c.headers, "POST");
    // The bytes have to be sent before the input is ended, so they go out here and Run gets an
    // empty string in their place.
    if (c.end_input) {
      d.pipe.Send(c.client_bytes);
      d.pipe.EndInput();
    }
    const std::string wire = d.Run(c.end_input ? "" : c.client_bytes);
    EXPECT_EQ(StatusOf(wire), c.status) << wire;
    EXPECT_NE(wire.find(c.message), std::string::npos) << wire;
    // The rest of the broken body may still be on its way, and where a next request would begin is
    // unknown.
    EXPECT_FALSE(d.keep_alive);
    // Proving that no contact happens means waiting, so that wait is kept to 200 ms; an expected
    // contact would be given up to five seconds.
    EXPECT_EQ(fake.WaitHandled(1, c.backend_contacted ? 5000 : 200), c.backend_contacted);
  }
}

}  // namespace
