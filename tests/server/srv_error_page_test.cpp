/*
 * Drives SendErrorPage and SendRedirect through a TResponse on a test pipe, then checks the raw
 * bytes that come out. Each case builds a request, lets the call write its whole response, and
 * reads the wire text once with Written(). The cases pin down how the Accept header and the path
 * choose between JSON and HTML, which statuses end the connection, and what a redirect looks like.
 */
#include "srv_router.hpp"

#include "srv_test_pipe.hpp"

#include <gtest/gtest.h>

namespace {

// Expects a complete head in wire, since the + 4 steps over the CRLF CRLF that ends it.
std::string BodyOf(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

// An empty accept leaves the header out altogether, so such cases test a missing Accept, not a
// blank one. KeepAlive starts as true, so a closed connection must come from the status.
TRequest Request(const std::string& accept = "") {
  TRequest r;
  r.Method = "GET";
  r.Version = "HTTP/1.1";
  r.KeepAlive = true;
  if (!accept.empty()) r.Headers.emplace_back("accept", accept);
  return r;
}

TEST(ErrorPageTest, JsonOrHtml) {
  const std::string message = "say \"hi\" \\ <b>&";
  const std::string json = "{\"ok\":false,\"status\":404,\"error\":\"say \\\"hi\\\" \\\\ <b>&\"}\n";
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head><body>"
      "<h1>404 Not Found</h1><p>say &quot;hi&quot; \\ &lt;b&gt;&amp;</p></body></html>\n";
  // Without an Accept header the path decides: "/api/x.PHP" gets JSON whatever the case of its
  // extension, while "/.php", with no name before the dot, gets HTML. Quality values beat the
  // order of the list: html at 0.2 loses to json at 0.9, and q=0 rules html out.
  const struct {
    std::string accept, path;
    bool no_request;
    std::string type, body;
  } cases[] = {
      {"text/html, Application/JSON", "/img.png", false, "application/json; charset=utf-8", json},
      {"", "/api/x.PHP", false, "application/json; charset=utf-8", json},
      {"text/html", "/img.png", false, "text/html; charset=utf-8", html},
      {"", "/.php", false, "text/html; charset=utf-8", html},
      {"", "", true, "text/html; charset=utf-8", html},
      // A browser's navigation prefers text/html, also for a script's path.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "/index.php", false,
       "text/html; charset=utf-8", html},
      {"application/json;q=0.5, text/html", "/api/x.php", false, "text/html; charset=utf-8", html},
      {"text/html;q=0.2, application/json;q=0.9", "/img.png", false, "application/json; charset=utf-8", json},
      {"text/html;q=0", "/api/x.php", false, "application/json; charset=utf-8", json},
      {"*/*", "/api/x.php", false, "application/json; charset=utf-8", json},
  };
  for (const auto& c : cases) {
    TPipe pipe;
    const TRequest req = Request(c.accept);
    TResponse resp(*pipe.conn, c.no_request ? nullptr : &req, 1000);
    SendErrorPage(resp, c.no_request ? nullptr : &req, 404, message, c.path);
    const std::string wire = pipe.Written();
    EXPECT_NE(wire.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << c.accept << c.path;
    EXPECT_EQ(BodyOf(wire), c.body) << c.accept << c.path;
  }
}

TEST(ErrorPageTest, StatusDecidesKeepAliveAndAllow) {
  for (const int status : {400, 403, 404, 405, 408, 413, 414, 421, 431, 500, 503, 505}) {
    TPipe pipe;
    const TRequest req = Request();
    TResponse resp(*pipe.conn, &req, 1000);
    SendErrorPage(resp, &req, status, "m", "");
    // 403, 404, 405 and 421 leave the connection open; the other statuses in the list must close
    // it even though the request asked for keep-alive.
    const bool closes =
        status == 400 || status == 408 || status == 413 || status == 414 || status == 431 || status >= 500;
    EXPECT_EQ(resp.KeepAlive, !closes) << status;
    const std::string wire = pipe.Written();
    EXPECT_EQ(wire.find(closes ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n") != std::string::npos,
              true)
        << status;
    EXPECT_EQ(wire.find("\r\nAllow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS\r\n") != std::string::npos,
              status == 405)
        << status;
  }
}

TEST(ErrorPageTest, Redirect) {
  TPipe pipe;
  const TRequest req = Request();
  TResponse resp(*pipe.conn, &req, 1000);
  SendRedirect(resp, 301, "/docs/?x=1");
  const std::string wire = pipe.Written();
  EXPECT_EQ(wire.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u);
  // Searching for both headers as one string also fixes their order and that nothing stands
  // between them.
  EXPECT_NE(wire.find("\r\nContent-Type: text/plain; charset=utf-8\r\nLocation: /docs/?x=1\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(wire), "redirecting to /docs/?x=1\n");
}

}  // namespace
