/*
 * Checks the request client that reads a whole answer into memory, over plain HTTP and over TLS,
 * against a local stub server. URL parsing and the request head are tested as pure functions
 * first, then full requests through HttpsRequest. OK means that the answer was read completely,
 * whatever its status; otherwise Error says at which stage it failed. The connect address lets
 * tests use made-up host names while the connection goes to the local stub, and the TLS fixture
 * adds a fresh certificate for such a name. The loaded SSL library is state shared by all tests,
 * so it is reset after each fixture test.
 */
#include "core/vlm_https.hpp"

#include "common/ssl_lib.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// Without a TLS argument the stub speaks plain HTTP, so the same replies serve both kinds of test.
HttpStub ServeTls(HttpStubReply reply, const vt::HttpStubTls* tls = nullptr) {
  return HttpStub([reply](const HttpStubRequest&) { return reply; }, tls);
}

// Headers are complete "Name: value" lines here, not the Name=value pairs that HttpPostStream
// takes. With a connect address the host in the URL is used for the Host header and the
// certificate check but is not where the connection goes.
THttpsResult Request(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                     const std::vector<std::string>& headers = {}, int32_t timeout_s = 5,
                     const std::string& ca_file = "", const std::string& connect_address = "") {
  THttpsResult r;
  r.Error = "stale";
  r.Body = "stale";
  r = HttpsRequest({.method = method,
                    .url = url,
                    .body = body,
                    .headers = headers,
                    .timeout_s = timeout_s,
                    .ca_file = ca_file,
                    .connect_address = connect_address});
  return r;
}

class Https : public ::testing::Test {
 protected:
  // Writing to a socket the other side has closed raises SIGPIPE, which by default ends the whole
  // test process; ignored, the write just returns an error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  // One test makes the library unloadable; without this reset its failure would carry over into
  // later TLS tests.
  void TearDown() override { ResetSslLibForTest(); }
};

TEST(ParseHttpUrl, SplitsTheParts) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    int32_t port;
    std::string path;
  } cases[] = {
      {"http://h:8080", true, false, "h", 8080, "/"},
      {"https://api.example/v1/x?key=1", true, true, "api.example", 443, "/v1/x?key=1"},
      {"http://h/a:b", true, false, "h", 80, "/a:b"},
      {"HTTP://h/", false, false, "", 80, "/"},
      {"HTTPS://h/", false, false, "", 0, "/"},
      {"http://user@h/", false, false, "", 80, "/"},
      {"http://h:0/", false, false, "h", 0, "/"},
      {"http://h:70000/", false, false, "h", 70000, "/"},
      {"http://h:x/", false, false, "h", 0, "/"},
      {"http:///x", false, false, "", 80, "/x"},
      {"ftp://h/", false, false, "", 0, "/"},
  };
  for (const Case& c : cases) {
    // The outputs start with wrong values, so an accepted URL must set each of them, including tls
    // back to false for http.
    bool tls = true;
    std::string host = "stale", path = "stale";
    int32_t port = -1;
    EXPECT_EQ(ParseHttpUrl(c.url, tls, host, port, path), c.ok) << c.url;
    // For a refused URL only the return value is checked; callers should not use the parts then.
    if (!c.ok) continue;
    EXPECT_EQ(tls, c.tls) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// Host names the port only when it is not the default of the scheme: 443 is left out with TLS but
// written as "h:443" without. Content-Length comes last; POST and PUT send it even for an empty
// body, GET leaves it out, and DELETE sends it once it has a body.
TEST(BuildRequestHead, OrderAndContentLength) {
  struct Case {
    std::string method;
    bool tls;
    int32_t port;
    std::string body;
    std::string want;
  } cases[] = {
      {"GET", false, 8080, "",
       "GET /p HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: vlmengine\r\nAccept: */*\r\nConnection: close\r\n"
       "X-A: 1\r\n\r\n"},
      {"GET", true, 443, "",
       "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: vlmengine\r\nAccept: */*\r\n"
       "Connection: close\r\nX-A: 1\r\n\r\n"},
      {"GET", false, 443, "",
       "GET /p HTTP/1.1\r\nHost: h:443\r\nUser-Agent: vlmengine\r\nAccept: */*\r\n"
       "Connection: close\r\nX-A: 1\r\n\r\n"},
      {"POST", false, 80, "",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: vlmengine\r\nAccept: */*\r\n"
       "Connection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", false, 80, "",
       "PUT /p HTTP/1.1\r\nHost: h\r\nUser-Agent: vlmengine\r\nAccept: */*\r\n"
       "Connection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", false, 80, "abc",
       "DELETE /p HTTP/1.1\r\nHost: h\r\nUser-Agent: vlmengine\r\n"
       "Accept: */*\r\nConnection: close\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n"},
  };
  const std::vector<std::string> headers = {"X-A: 1"};
  for (const Case& c : cases) {
    EXPECT_EQ(BuildRequestHead({.method = c.method,
                                .host = "h",
                                .port = c.port,
                                .is_tls = c.tls,
                                .path = "/p",
                                .headers = headers,
                                .body = c.body}),
              c.want)
        << c.method;
  }
}

TEST_F(Https, PlainRequestSendsTheExactHead) {
  HttpStub stub = ServeTls(HttpStubReply::Status(200, "{\"ok\":true}", "Content-Type: application/json\r\n"));
  const std::string port = std::to_string(stub.Port());
  // The made-up host need not resolve because the connect address is given, and the Host header
  // below still carries the name with its port.
  const THttpsResult r = Request("http://worker.test:" + port, "POST", "{\"q\":1}",
                                 {"X-Velmora-Internal: k", "X-Velmora-User: u"}, 5, "", "127.0.0.1");
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"ok\":true}");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.ContentType, "application/json");
  ASSERT_EQ(stub.RequestCount(), 1u);
  const HttpStubRequest req = stub.Requests()[0];
  // The whole head is compared as one string, so a changed order, an added header or a missing
  // blank line fails the test.
  EXPECT_EQ(req.head, "POST / HTTP/1.1\r\nHost: worker.test:" + port +
                          "\r\nUser-Agent: vlmengine\r\nAccept: */*\r\nConnection: close\r\n"
                          "X-Velmora-Internal: k\r\nX-Velmora-User: u\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(req.body, "{\"q\":1}");
}

TEST_F(Https, ReadsEveryAnswerForm) {
  // Matches the "many chunks" row: 1000 chunks of 100 bytes must join to exactly these 100000.
  const std::string big(100000, 'b');
  struct Case {
    const char* name;
    std::string method;
    HttpStubReply reply;
    int status;
    std::string body;
  } cases[] = {
      {"length", "GET", HttpStubReply::Status(200, "hello"), 200, "hello"},
      {"bytes after the length ignored", "GET", HttpStubReply::Head(200, "Content-Length: 2\r\n").Send("abcd"), 200,
       "ab"},
      {"chunked with extensions", "GET",
       HttpStubReply::Chunked().Send("5;a=b\r\nhello\r\n1 ; x\r\n!\r\n0\r\nT: 1\r\n\r\n"), 200, "hello!"},
      {"chunked wins over a length", "GET",
       HttpStubReply::Head(200, "Content-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n")
           .Chunk("abcdef")
           .EndChunks(),
       200, "abcdef"},
      {"many chunks", "GET",
       [&] {
         HttpStubReply r = HttpStubReply::Chunked();
         for (int i = 0; i < 1000; ++i) r.Chunk(big.substr(0, 100));
         return r.EndChunks();
       }(),
       200, big},
      {"close-delimited", "GET", HttpStubReply::Head(404).Send("not ").Pause(50).Send("here"), 404, "not here"},
      {"204 reads no body", "GET", HttpStubReply::Head(204, "Content-Length: 5\r\n").Stall(), 204, ""},
      {"304 reads no body", "GET", HttpStubReply::Head(304).Stall(), 304, ""},
      {"HEAD reads no body", "HEAD", HttpStubReply::Head(200, "Content-Length: 5\r\n").Stall(), 200, ""},
      {"bad length means close-delimited", "GET", HttpStubReply::Head(200, "Content-Length: x\r\n").Send("abc"), 200,
       "abc"},
      {"negative length means close-delimited", "GET", HttpStubReply::Head(200, "Content-Length: -1\r\n").Send("abc"),
       200, "abc"},
      {"status that is not a number", "GET", HttpStubReply::Raw("HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nz"), 0,
       "z"},
  };
  // OK stays true for 404 and even for the unreadable status "2x0", which becomes 0 while its body
  // is still read. A length that is negative or not a number is ignored and the body runs to the
  // close. The 204, 304 and HEAD rows stall without closing, so they succeed only if no body is
  // awaited.
  for (const Case& c : cases) {
    HttpStub stub = ServeTls(c.reply);
    const THttpsResult r = Request(stub.Url("/x"), c.method);
    EXPECT_TRUE(r.OK) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Error, "") << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
  }
}

TEST_F(Https, KeepsLocationAndContentType) {
  // Names match in any case and values are trimmed. Of repeated headers the last Location wins but
  // the first Content-Type does, and a line without a colon is skipped.
  HttpStub stub = ServeTls(HttpStubReply::Status(
      302, "",
      "Location: /first\r\nContent-Type: text/a\r\nlocation:  /second \r\ncontent-type: text/b\r\nnot a header\r\n"));
  const THttpsResult r = Request(stub.Url());
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Location, "/second");
  EXPECT_EQ(r.ContentType, "text/a");
  EXPECT_EQ(stub.RequestCount(), 1u);  // not followed
}

TEST_F(Https, ReportsBrokenAnswers) {
  // Longer than the client accepts for one header line. The server then stalls, so the error must
  // come from the length and not from the time-out.
  const std::string long_line(70000, 'h');
  struct Case {
    const char* name;
    HttpStubReply reply;
    std::string error;
    int status;
    std::string body;
  } cases[] = {
      {"closed before a response", HttpStubReply(), "the connection closed before a response", 0, ""},
      {"http/2-style status line", HttpStubReply::Raw("HTTP/2 200\r\n\r\n"), "not an HTTP response: HTTP/2 200", 0, ""},
      {"not http", HttpStubReply::Raw(std::string(50, 'x') + "\r\n"), "not an HTTP response: " + std::string(40, 'x'),
       0, ""},
      {"headers cut off", HttpStubReply::Raw("HTTP/1.1 200 OK\r\nA: b\r\n"), "the response headers were cut off", 200,
       ""},
      {"header line too long", HttpStubReply::Raw("HTTP/1.1 200 OK\r\nX: " + long_line).Stall(),
       "the response headers were cut off", 200, ""},
      {"bad chunk size", HttpStubReply::Chunked().Chunk("ok").Send("zz\r\n"), "bad chunk size", 200, ""},
      {"chunked cut off keeps decoded chunks", HttpStubReply::Chunked().Chunk("abc").Send("10\r\nde"),
       "the chunked body was cut off", 200, "abc"},
      {"chunked cut off at a size line", HttpStubReply::Chunked().Chunk("abc"), "the chunked body was cut off", 200,
       "abc"},
      {"length cut off", HttpStubReply::Head(200, "Content-Length: 10\r\n").Send("abc"),
       "the response body was cut off", 200, ""},
      {"declared length over the limit", HttpStubReply::Head(200, "Content-Length: 67108865\r\n").Stall(),
       "the response is larger than the limit", 200, ""},
      {"chunk over the limit", HttpStubReply::Chunked().Send("4000001\r\n").Stall(),
       "the response is larger than the limit", 200, ""},
  };
  // What is left in Body depends on the framing. A chunked answer that is cut off keeps its
  // complete chunks, "abc" but not the "de" of the unfinished one, while a cut-off length body and
  // a bad chunk size leave it empty. 67108865 is 64 * 1024 * 1024 + 1, and hex 4000001 is the same
  // number; both rows stall, so the size must be refused as soon as it is declared.
  for (const Case& c : cases) {
    HttpStub stub = ServeTls(c.reply);
    const THttpsResult r = Request(stub.Url());
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Body, c.body) << c.name;
  }
}

TEST_F(Https, CloseDelimitedBodyOverTheLimit) {
  // Without a declared length the limit can only be noticed while reading, so the stub really
  // sends one byte too many. The longer time-out leaves room for that much data, and what was read
  // is thrown away.
  HttpStub stub = ServeTls(HttpStubReply::Head(200).SendFill(kHttpsBodyLimit + 1, 'x'));
  const THttpsResult r = Request(stub.Url(), "GET", "", {}, 30);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "the response is larger than the limit");
  EXPECT_EQ(r.Body, "");
}

TEST_F(Https, TimeOuts) {
  HttpStub silent = ServeTls(HttpStubReply().Stall());
  THttpsResult r = Request(silent.Url(), "GET", "", {}, 1);
  EXPECT_EQ(r.Error, "timed out waiting for the response");

  HttpStub dripping = ServeTls(HttpStubReply::Head(200).Send("part").Stall());
  // The head has arrived, so the message speaks of reading and the status is kept, but the partial
  // body is not returned.
  r = Request(dripping.Url(), "GET", "", {}, 1);
  EXPECT_EQ(r.Error, "timed out reading the response");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");

  // Here 0 is not "no limit": the request fails as timed out, whereas HttpPostStream goes on
  // waiting when given 0.
  r = Request(silent.Url(), "GET", "", {}, 0);
  EXPECT_NE(r.Error.find("timed out"), std::string::npos) << r.Error;
  EXPECT_FALSE(r.OK);
}

TEST_F(Https, ConnectAndRefusalFailures) {
  HttpStub stub = ServeTls(HttpStubReply::Status(200));
  const std::string port = std::to_string(stub.Port());
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    std::string address;
    std::string error;
  } cases[] = {
      {"HTTP://127.0.0.1:" + port + "/",
       {},
       "",
       "not a usable URL (http:// or https://host[:port]/path): HTTP://127.0.0.1:" + port + "/"},
      {"http://u:p@127.0.0.1:" + port + "/",
       {},
       "",
       "not a usable URL (http:// or https://host[:port]/path): http://u:p@127.0.0.1:" + port + "/"},
      {"http://h.test:" + port + "/", {}, "999.1.1.1", "bad address 999.1.1.1"},
      {"http://h.test:" + port + "/", {}, "0.0.0.0", "bad address 0.0.0.0"},
      {"http://127.0.0.1:" + std::to_string(vt::FreePort()) + "/", {}, "", "connection failed (Connection refused)"},
      {"http://127.0.0.1:" + port + "/a\nb", {}, "", "refused: the URL or method holds a control character"},
      {stub.Url(), {"X-Key: a\r\nX-Evil: 1"}, "", "refused: a request header holds a control character"},
  };
  // The connect address is checked too: a malformed one and the all-zero one are both refused by
  // name. Control characters are caught before any connection, as the count of 0 at the end shows.
  for (const Case& c : cases) {
    const THttpsResult r = Request(c.url, "GET", "", c.headers, 5, "", c.address);
    EXPECT_FALSE(r.OK) << c.url;
    EXPECT_EQ(r.Error, c.error) << c.url;
    EXPECT_EQ(r.Status, 0) << c.url;
  }
  EXPECT_EQ(stub.ConnectionCount(), 0u);
}

class HttpsTls : public Https {
 protected:
  void SetUp() override {
    // The override replaces the base method, so it must be called by hand or SIGPIPE would keep
    // its default action.
    Https::SetUp();
    // The certificate is self-signed for this one name; tests pass the same file as the CA file to
    // make it trusted.
    cert_ = vt::MakeTestCert(dir_, "test.local");
    tls_ = {cert_.cert_file, cert_.key_file};
  }
  // The default host matches the certificate. It needs a connect address to reach the stub;
  // another host gives the mismatch case.
  std::string Url(const HttpStub& stub, const std::string& host = "test.local") const {
    return stub.Url("/v1/models", host);
  }
  vt::TempDir dir_;
  vt::TestCert cert_;
  vt::HttpStubTls tls_;
};

TEST_F(HttpsTls, VerifiedRequestThroughTheConnectAddress) {
  HttpStub stub = ServeTls(
      HttpStubReply::Chunked(200, "Content-Type: application/json\r\n").Chunk("{\"a\":").Chunk("1}").EndChunks(),
      &tls_);
  // The connection goes to the loopback address while the certificate is checked against the name
  // in the URL, so both the CA file and the name have to fit.
  const THttpsResult r = Request(Url(stub), "POST", "{}", {"Authorization: Bearer x"}, 5, cert_.cert_file, "127.0.0.1");
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"a\":1}");
  ASSERT_EQ(stub.RequestCount(), 1u);
  EXPECT_EQ(stub.Requests()[0].Header("Host"), "test.local:" + std::to_string(stub.Port()));
  EXPECT_EQ(stub.Requests()[0].body, "{}");
}

// With no length given, the end of the connection ends the body. A server that closes without the
// TLS close_notify alert must still count as a normal end, with all 50000 bytes kept.
TEST_F(HttpsTls, CloseWithoutCloseNotifyEndsTheBody) {
  HttpStub stub = ServeTls(HttpStubReply::Head(200).Send(std::string(50000, 'z')).NoCloseNotify(), &tls_);
  const THttpsResult r = Request(Url(stub), "GET", "", {}, 5, cert_.cert_file, "127.0.0.1");
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Body.size(), 50000u);
}

TEST_F(HttpsTls, Failures) {
  HttpStub stub = ServeTls(HttpStubReply::Status(200, "x"), &tls_);
  const std::string missing_ca = dir_.File("none.pem");
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    std::string address;
    int32_t timeout_s;
    std::string error_start;
  } cases[] = {
      {"system store does not know the certificate", Url(stub), "", "127.0.0.1", 5,
       "certificate verify failed: self-signed certificate"},
      {"wrong host name", Url(stub, "other.local"), cert_.cert_file, "127.0.0.1", 5,
       "certificate verify failed: hostname mismatch"},
      {"ip literal", Url(stub, "127.0.0.1"), cert_.cert_file, "", 5,
       "TLS to an IP address is not supported (127.0.0.1): use the host name"},
      {"missing CA file", Url(stub), missing_ca, "127.0.0.1", 5, "cannot read the CA file " + missing_ca + ": "},
      {"time-out 0", Url(stub), cert_.cert_file, "127.0.0.1", 0, ""},
  };
  // Each row breaks one condition of the working request. An empty CA file means the system store,
  // which does not know the test certificate; "other.local" passes the trust check but not the
  // name check; an IP address as host is turned down for TLS altogether.
  for (const Case& c : cases) {
    const THttpsResult r = Request(c.url, "GET", "", {}, c.timeout_s, c.ca_file, c.address);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error.rfind(c.error_start, 0), 0u) << c.name << ": " << r.Error;
    // The empty prefix in this row matches any text, so the message is checked here instead.
    if (c.timeout_s == 0) {
      EXPECT_NE(r.Error.find("timed out"), std::string::npos) << r.Error;
    }
  }
}

// The size limit holds over TLS as well, and again the declared length is enough, since the server
// stalls before sending any body.
TEST_F(HttpsTls, BodyOverTheLimit) {
  HttpStub stub = ServeTls(HttpStubReply::Head(200, "Content-Length: 67108865\r\n").Stall(), &tls_);
  const THttpsResult r = Request(Url(stub), "GET", "", {}, 5, cert_.cert_file, "127.0.0.1");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "the response is larger than the limit");
}

TEST_F(Https, MissingOpenSslFailsEveryTlsRequestOnly) {
  // Points the loader at file names that do not exist, to act like a machine without OpenSSL 3.
  ResetSslLibForTest("libssl-absent.so.3", "libcrypto-absent.so.3");
  HttpStub plain = ServeTls(HttpStubReply::Status(200, "plain"));
  // The second round shows that a failed load gives the same clear error again. The load is tried
  // before connecting, since otherwise port 1 would give a connection error.
  for (int i = 0; i < 2; ++i) {
    const THttpsResult r = Request("https://test.local:1/", "GET", "", {}, 5, "", "127.0.0.1");
    EXPECT_EQ(r.Error, "cannot load libssl.so.3 / libcrypto.so.3 (install OpenSSL 3: libssl3)");
    EXPECT_FALSE(r.OK);
  }
  std::string error;
  EXPECT_FALSE(OpenSSLReady(error));
  EXPECT_EQ(error, kSslLoadError);
  // Plain HTTP must not depend on the library and still works after the failed load.
  const THttpsResult r = Request(plain.Url());
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Body, "plain");
}

}  // namespace
