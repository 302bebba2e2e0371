#include "vlm_http.hpp"

#include "common/text_util.hpp"
#include "vlm_conn.hpp"
#include "vlm_http_wire.hpp"

#include <algorithm>

namespace {

constexpr int64_t kConnectMs = 5000;
constexpr int64_t kDefaultIoMs = 600000;
constexpr int64_t kNearDeadlineMs = 150;

const char* const kHttpsRefusal =
    "https is not supported by the built-in client (the HTTP library in use cannot load "
    "OpenSSL 3): use the curl process transport instead";

// `prefix` is lower case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameTextIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

bool LooksLikeTimeout(const std::string& error) {
  const std::string text = AsciiLowerCase(error);
  return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
}

std::string BodyFailure(EBodyRead got, const char* cut_off) {
  switch (got) {
    case EBodyRead::Done:
      return {};
    case EBodyRead::TimedOut:
      return "timed out reading the response";
    case EBodyRead::ReadError:
      return "read error on the connection";
    case EBodyRead::BadChunkSize:
      return "bad chunk size";
    case EBodyRead::TooLarge:
      return "the response is larger than the limit";
    case EBodyRead::CutOff:
      break;
  }
  return cut_off;
}

std::string RefusalFor(const std::string& url, const std::vector<std::string>& header_lines) {
  if (HasControlByte(url)) return "refused: the URL holds a control character";
  for (const std::string& line : header_lines) {
    if (HasControlByte(line)) return "refused: a request header holds a control character";
  }
  return {};
}

// One exchange over a fresh plain connection; the answer body goes to the
// sink piece by piece as it arrives. Failures come back as texts; what the
// sink raises passes through.
class TStreamClient {
 public:
  TStreamClient(int64_t connect_ms, int64_t io_ms, TWaitInterrupt interrupt) : connect_ms_(connect_ms) {
    conn_.io_limit_ms = std::max<int64_t>(io_ms, 0);
    conn_.interrupt = std::move(interrupt);
  }

  std::string Perform(const std::string& method, const std::string& url, const std::vector<std::string>& header_lines,
                      const std::string& body, THttpBodySink& sink) {
    std::string error = OpenAndSend(method, url, header_lines, body);
    TAnswerHead head;
    if (error.empty()) error = ReadHead(head);
    if (!error.empty()) return error;
    if (!AnswerHasBody(method, status_)) return {};
    const char* cut_off = head.chunked       ? "the chunked body was cut off"
                          : head.length >= 0 ? "the response body was cut off"
                                             : "";
    return BodyFailure(ReadAnswerBody(conn_, head, sink), cut_off);
  }

  int32_t Status() const { return status_; }

  // One deadline for the whole exchange instead of a limit per read.
  void SetOverallDeadline(int64_t deadline) {
    conn_.io_limit_ms = 0;
    conn_.deadline = deadline;
  }

 private:
  std::string OpenAndSend(const std::string& method, const std::string& url,
                          const std::vector<std::string>& header_lines, const std::string& body) {
    std::string normalized = url;
    if (StartsWithNoCase(normalized, "http://")) normalized.replace(0, 7, "http://");
    bool is_tls = false;
    std::string host, path;
    int32_t port = 0;
    if (!ParseHttpUrl(normalized, is_tls, host, port, path) || is_tls) {
      return "not a usable URL (http://host[:port]/path): " + url;
    }
    const std::string address = ResolveHostIPv4(host);
    if (address.empty()) return "cannot resolve " + host;
    std::string error;
    int64_t connect_by = NowMs() + connect_ms_;
    if (conn_.io_limit_ms == 0 && conn_.deadline != 0) connect_by = std::min(connect_by, conn_.deadline);
    conn_.fd.Reset(ConnectTcpDeadline(address, port, connect_by, error, conn_.interrupt));
    if (!conn_.fd.Valid()) return error;
    // Head and body in one write: one packet for the usual small body.
    const std::string request =
        BuildRequestHead(
            {.method = method, .host = host, .port = port, .path = path, .headers = header_lines, .body = body}) +
        body;
    if (!SendAllDeadline(conn_, request)) return SendFailure("could not send the request");
    return {};
  }

  std::string SendFailure(const char* text) const {
    return MsLeft(conn_.deadline) == 0 ? "timed out sending the request" : text;
  }

  // Interim 1xx answers (other than a protocol switch) are skipped.
  std::string ReadHead(TAnswerHead& head) {
    for (;;) {
      head = TAnswerHead{};
      std::string error;
      const bool ok = ReadResponseHead(conn_, head, error);
      status_ = head.status;
      if (!ok) return error;
      if (status_ < 100 || status_ > 199 || status_ == 101) return {};
    }
  }

  TConn conn_;
  int64_t connect_ms_;
  int32_t status_ = 0;
};

std::vector<std::string> PostHeaderLines(const std::vector<std::string>& headers) {
  std::vector<std::string> lines{"Content-Type: application/json"};
  for (const std::string& entry : headers) {
    const size_t eq = entry.find('=');
    lines.push_back(entry.substr(0, eq) + ": " + (eq == std::string::npos ? "" : entry.substr(eq + 1)));
  }
  return lines;
}

std::string SafeFlush(TLineSink& sink) {
  try {
    sink.Flush();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the line hook failed";
  }
}

}  // namespace

// ---- TLineSink -------------------------------------------------------------

TLineSink::TLineSink(THttpLineEvent on_line, THttpCancel cancel, int64_t deadline_ms)
    : on_line_(std::move(on_line)), cancel_(std::move(cancel)), deadline_ms_(deadline_ms) {}

bool TLineSink::CheckStop() {
  if (cancel_ && cancel_()) {
    stop_reason_ = "cancel";
    return true;
  }
  // ">=": the per-read limit of the same length may end in the same
  // millisecond, and the deadline must be the reason named then.
  if (deadline_ms_ != 0 && NowMs() >= deadline_ms_) {
    stop_reason_ = "timeout";
    return true;
  }
  return false;
}

size_t TLineSink::Write(const char* buffer, size_t count) {
  if (CheckStop()) throw EStreamStop(stop_reason_);
  bytes_ += static_cast<int64_t>(count);
  // Only the new bytes are searched, so a long line costs linear time.
  size_t scan = pending_.size();
  pending_.append(buffer, count);
  size_t start = 0;
  for (size_t lf; (lf = pending_.find('\n', scan)) != std::string::npos; start = scan = lf + 1) {
    size_t end = lf;
    if (end > start && pending_[end - 1] == '\r') --end;
    if (on_line_) on_line_(pending_.substr(start, end - start));
  }
  pending_.erase(0, start);
  if (max_line_bytes_ > 0 && static_cast<int64_t>(pending_.size()) > max_line_bytes_) {
    stop_reason_ = "output limit";
    throw EStreamStop(stop_reason_);
  }
  return count;
}

void TLineSink::Flush() {
  std::string rest;
  rest.swap(pending_);
  if (!rest.empty() && on_line_ && !drop_partial_) on_line_(rest);
}

size_t TFirstChunkStop::Write(const char* buffer, size_t count) {
  first_chunk_.assign(buffer, count);
  throw EStreamStop("first chunk");
}

// ---- Requests --------------------------------------------------------------

THttpResult HttpPostStream(const THttpPostRequest& request) {
  THttpResult result;
  const std::string& url = request.url;
  const int32_t timeout_s = request.timeout_s;
  if (StartsWithNoCase(url, "https://")) {
    result.error = kHttpsRefusal;
    return result;
  }
  const std::vector<std::string> lines = PostHeaderLines(request.headers);
  result.error = RefusalFor(url, lines);
  if (!result.error.empty()) return result;

  const int64_t deadline = timeout_s >= 1 ? NowMs() + int64_t{timeout_s} * 1000 : 0;
  TLineSink sink(request.on_line, request.cancel, deadline);
  sink.SetDropPartial(request.drop_partial);
  sink.SetMaxLineBytes(request.max_line_bytes);
  TStreamClient client(kConnectMs, timeout_s >= 1 ? int64_t{timeout_s} * 1000 : kDefaultIoMs,
                       [&sink] { return sink.CheckStop(); });
  std::string error, stop;
  try {
    error = client.Perform("POST", url, lines, request.body, sink);
  } catch (const EStreamStop& e) {
    stop = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "the line hook failed";
  }
  if (stop.empty()) stop = sink.StopReason();
  result.status = client.Status();
  result.bytes = sink.Bytes();

  if (!stop.empty()) {
    result.timed_out = stop == "timeout";
    result.cancelled = stop == "cancel";
    result.output_limit = stop == "output limit";
  } else if (error.empty()) {
    result.error = SafeFlush(sink);
  } else {
    result.error = error;
    SafeFlush(sink);
    result.timed_out = LooksLikeTimeout(error) || (deadline != 0 && NowMs() + kNearDeadlineMs >= deadline);
  }
  return result;
}

int32_t HttpProbe(const std::string& url, int32_t timeout_ms, std::string& body) {
  body.clear();
  if (StartsWithNoCase(url, "https://") || !RefusalFor(url, {}).empty()) return 0;
  TFirstChunkStop stop;
  TStreamClient client(timeout_ms, timeout_ms, {});
  client.SetOverallDeadline(NowMs() + timeout_ms);
  try {
    client.Perform("GET", url, {}, "", stop);
  } catch (...) {
    // The first piece of body ends the transfer; failures only leave the
    // status read so far.
  }
  body = stop.FirstChunk();
  return client.Status();
}
