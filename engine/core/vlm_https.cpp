/*
 * Carries out one whole HTTP exchange and gathers its outcome in a THttpsResult. HttpsRequest
 * refuses control bytes, sets the deadline, opens the connection and sends, then reads the head
 * and, where the status and method allow one, the body. Each step writes its own error text and
 * ends the exchange on failure, so the steps must keep this order.
 */
#include "vlm_https.hpp"

#include <algorithm>
#include <string_view>

namespace {

// The body in memory; the reader keeps it within kHttpsBodyLimit.
class TStringSink final : public THttpBodySink {
 public:
  explicit TStringSink(std::string& out) : out_(out) {}
  size_t Write(const char* buffer, size_t count) override {
    out_.append(buffer, count);
    return count;
  }

 private:
  std::string& out_;
};

// The texts of a failed body read; only a chunked body keeps what came.
void ReportBodyFailure(THttpsResult& r, const TAnswerHead& head, EBodyRead got) {
  if (got == EBodyRead::TooLarge) {
    r.Error = "the response is larger than the limit";
  } else if (got == EBodyRead::BadChunkSize) {
    r.Error = "bad chunk size";
  } else if (head.chunked) {
    r.Error = "the chunked body was cut off";
  } else if (head.length >= 0) {
    r.Error = "the response body was cut off";
  } else {
    r.Error = got == EBodyRead::TimedOut ? "timed out reading the response" : "read error on the connection";
  }
  // ReadBody asks for whole chunks, so what a cut-off chunked body leaves behind is usable up to a
  // chunk boundary; in the other cases the partial text is dropped.
  const bool keeps_chunks = head.chunked && got != EBodyRead::TooLarge && got != EBodyRead::BadChunkSize;
  if (!keeps_chunks) r.Body.clear();
}

void ReadBody(TConn& conn, THttpsResult& r, const TAnswerHead& head) {
  // Memory is set aside only for a length within the limit, so an oversized declaration allocates
  // nothing here; the reader then answers TooLarge.
  if (!head.chunked && head.length >= 0 && head.length <= kHttpsBodyLimit) {
    r.Body.reserve(static_cast<size_t>(head.length));
  }
  TStringSink sink(r.Body);
  const EBodyRead got = ReadAnswerBody(conn, head, sink, {.max_bytes = kHttpsBodyLimit, .whole_chunks = true});
  if (got == EBodyRead::Done) {
    r.OK = true;
  } else {
    ReportBodyFailure(r, head, got);
  }
}

// Connect, handshake, send: false with r.Error set on failure.
bool OpenAndSend(TConn& conn, THttpsResult& r, const THttpsRequest& q) {
  bool is_tls = false;
  std::string host, path;
  int32_t port = 0;
  if (!ParseHttpUrl(q.url, is_tls, host, port, path)) {
    r.Error = "not a usable URL (http:// or https://host[:port]/path): " + q.url;
    return false;
  }
  // Plain requests skip this test and so work without OpenSSL.
  if (is_tls && !OpenSSLReady(r.Error)) return false;
  const std::string address = q.connect_address.empty() ? ResolveHostIPv4(host) : q.connect_address;
  if (address.empty()) {
    r.Error = "cannot resolve " + host;
    return false;
  }
  conn.fd.Reset(ConnectTcpDeadline(address, port, conn.deadline, r.Error));
  if (!conn.fd.Valid()) return false;
  if (is_tls) {
    // The name from the URL is passed, not the dialled address, so a connect_address does not
    // change which host TLS deals with. The handshake gets only the time the connect has left
    // over.
    conn.tls = TlsConnect(conn.fd.Get(), host, q.ca_file, MsLeft(conn.deadline), r.Error);
    if (!conn.tls) return false;
  }
  const std::string head = BuildRequestHead({.method = q.method,
                                             .host = host,
                                             .port = port,
                                             .is_tls = is_tls,
                                             .path = path,
                                             .headers = q.headers,
                                             .body = q.body});
  if (!SendAllDeadline(conn, head)) {
    r.Error = "could not send the request";
    return false;
  }
  if (!q.body.empty() && !SendAllDeadline(conn, q.body)) {
    r.Error = "could not send the request body";
    return false;
  }
  return true;
}

bool RefuseControlBytes(THttpsResult& r, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers) {
  if (HasControlByte(url) || HasControlByte(method)) {
    r.Error = "refused: the URL or method holds a control character";
    return true;
  }
  for (const std::string& line : headers) {
    if (HasControlByte(line)) {
      r.Error = "refused: a request header holds a control character";
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadAnswerHead(TConn& conn, THttpsResult& result, TAnswerHead& head) {
  // The fields are copied even on failure: headers cut off after a good status line leave Status
  // at, say, 200 while OK stays false.
  const bool ok = ReadResponseHead(conn, head, result.Error);
  result.Status = head.status;
  result.Location = head.location;
  result.ContentType = head.content_type;
  return ok;
}

THttpsResult HttpsRequest(const THttpsRequest& request) {
  THttpsResult result;
  if (RefuseControlBytes(result, request.method, request.url, request.headers)) return result;
  TConn conn;
  // A negative timeout counts as 0. Widening before the multiplication matters, as 3000000 s is
  // 3000000000 ms, more than an int32_t holds. The deadline is set once, so with 30 s a connect
  // that takes 10 leaves 20 for everything after it.
  conn.deadline = NowMs() + static_cast<int64_t>(std::max(request.timeout_s, 0)) * 1000;
  if (!OpenAndSend(conn, result, request)) return result;
  TAnswerHead head;
  if (!ReadAnswerHead(conn, result, head)) return result;
  // Such an answer is complete once its headers are in, so it succeeds with an empty Body.
  if (!AnswerHasBody(request.method, result.Status)) {
    result.OK = true;
  } else {
    ReadBody(conn, result, head);
  }
  return result;
}
