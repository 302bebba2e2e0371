// Request heads that an HTTP server refuses whatever its limits, each whole
// (up to its blank line), with the status and the message of the refusal.
// Used by the request parser's unit tests and by the server's end-to-end
// tests, which send them over a real connection.
#pragma once

#include <string>
#include <vector>

namespace vt {

// One row of the table: the bytes to send and the refusal they must bring.
struct RefusedHead {
  // Holds the bytes exactly as sent, line ends included, since bare line feeds and control
  // characters are themselves among the faults.
  std::string raw;
  int status = 0;
  // Not unique: several rows share a message, so a failure report needs `raw` as well to tell
  // which head it was.
  std::string message;
};

// Builds the list anew on each call, so a caller may change its copy. A new row has to be refused
// under any configuration, because the same rows serve both the parser alone and a running server.
inline std::vector<RefusedHead> RefusedRequestHeads() {
  // Ends with its own line break, so a row adds just one more "\r\n" for the blank line. Rows
  // about other faults include it so that a missing Host is not what gets them refused.
  const std::string host = "Host: a\r\n";
  std::string many_headers;
  // X-0 to X-100 are 101 different names, 102 headers with Host. They come to only 900 bytes, so
  // it is their number and not their size that is at fault.
  for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  // Some rows hold two faults and so fix which check wins. An empty Content-Length beside
  // "Transfer-Encoding: chunked" is reported as both being present, not as a bad length, and an
  // empty Host followed by a second one as more than one Host header. Likewise "gzip, chunked" is
  // 501, as it ends properly but needs an unsupported coding, while "gzip" alone is 400. Nineteen
  // nines exceed the signed 64-bit maximum but would fit an unsigned one. The literal after \x01
  // is split because the escape would otherwise take in the "b" as a hex digit.
  return {
      {"GET / HTTP/1.1\nHost: a\n\n", 400, "malformed request line"},
      {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 400, "malformed request line"},
      {"G@T / HTTP/1.1\r\n" + host + "\r\n", 400, "bad method"},
      {"GET /a b HTTP/1.1\r\n" + host + "\r\n", 400, "bad target"},
      {"GET /a\tb HTTP/1.1\r\n" + host + "\r\n", 400, "control character in target"},
      {"GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", 400, "control character in target"},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505, "only HTTP/1.0 and HTTP/1.1"},
      {"GET / http/1.1\r\n" + host + "\r\n", 400, "malformed request line (no HTTP version)"},
      {"GET / FOO\r\n" + host + "\r\n", 400, "malformed request line (no HTTP version)"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 requires a Host header"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400, "HTTP/1.1 requires a Host header"},
      {"GET / HTTP/1.1\r\n" + host + many_headers + "\r\n", 431, "too many headers"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\nY: b\r\n\r\n", 400, "malformed header line"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400, "obsolete header line folding is not accepted"},
      {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400, "header without a colon"},
      {"GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n", 400, "header without a colon"},
      {"GET / HTTP/1.1\r\n" + host + "Bad Name: v\r\n\r\n", 400, "bad header name"},
      {"GET / HTTP/1.1\r\n" + host +
           "X: a\x01"
           "b\r\n\r\n",
       400, "control character in a header value"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\x7f\r\n\r\n", 400, "control character in a header value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one Host header"},
      {"GET / HTTP/1.1\r\nHost:\r\nHost: b\r\n\r\n", 400, "more than one Host header"},
      {"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, "more than one Host value"},
      {"GET / HTTP/1.1\r\nHost: a,\r\n\r\n", 400, "more than one Host value"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
       "conflicting Content-Length headers"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length:\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding:\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "only \"chunked\" transfer coding"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "only \"chunked\" transfer coding"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\n\r\n", 400, "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: ,\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: \"chunked\"\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400,
       "Transfer-Encoding must end with \"chunked\""},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400,
       "\"chunked\" applied more than once"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: g@zip, chunked\r\n\r\n", 400, "bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400, "bad Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n", 400, "bad Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 1 2\r\n\r\n", 400, "bad Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: " + std::string(19, '9') + "\r\n\r\n", 413,
       "Content-Length too large"},
      {"GET / HTTP/1.1\r\n" + host + "Expect: something\r\n\r\n", 417, "unsupported Expect"},
  };
}

}  // namespace vt
