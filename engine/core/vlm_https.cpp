#include "vlm_https.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/text_util.hpp"
#include "common/ssl_error.hpp"
#include "common/ssl_lib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr size_t kReadPiece = 16384;
constexpr size_t kMaxLine = 65536;
constexpr int64_t kWaitSliceMs = 200;

bool ParseHex(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

// 1 ready, 0 time up or interrupted, -1 the poll failed. The interrupt is
// also asked once more when the time is up, so that it names the cause.
int WaitReady(int fd, short events, int64_t deadline, const TWaitInterrupt& interrupt) {
  bool polled = false;
  for (;;) {
    if (interrupt && interrupt()) return 0;
    const int64_t left = MsLeft(deadline);
    if (polled && left == 0) return 0;
    const int64_t slice = interrupt ? std::min(left, kWaitSliceMs) : left;
    const EWait r = WaitFd(fd, events, NowMs() + slice);
    if (r == EWait::Ready) return 1;
    if (r == EWait::Failed) return -1;
    polled = true;
  }
}

// ---- HttpsRequest steps -------------------------------------------------

}  // namespace

std::string BuildRequestHead(const std::string& method, const std::string& host, int32_t port,
                             bool is_tls, const std::string& path,
                             const std::vector<std::string>& headers, const std::string& body) {
  std::string head = method + " " + path + " HTTP/1.1\r\n";
  head += "Host: " + host;
  if (port != (is_tls ? 443 : 80)) head += ":" + std::to_string(port);
  head += "\r\nUser-Agent: vlmengine\r\nAccept: */*\r\nConnection: close\r\n";
  for (const std::string& line : headers) head += line + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

namespace {

bool ReadStatus(TConn& conn, THttpsResult& r) {
  std::string line;
  const int code = ReadHttpLine(conn, line);
  if (code == -1) {
    r.Error = "timed out waiting for the response";
    return false;
  }
  if (code != 1) {
    r.Error = "the connection closed before a response";
    return false;
  }
  if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) {
    r.Error = "not an HTTP response: " + line.substr(0, 40);
    return false;
  }
  r.Status = static_cast<int32_t>(ParseDecimal(std::string_view(line).substr(9, 3), 0, 999).value_or(0));
  return true;
}

bool ReadHeaders(TConn& conn, THttpsResult& r, TAnswerHead& head) {
  std::string line;
  for (;;) {
    if (ReadHttpLine(conn, line) != 1) {
      r.Error = "the response headers were cut off";
      return false;
    }
    if (line.empty()) return true;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = AsciiLowerCase(TrimControls(std::string_view(line).substr(0, colon)));
    const std::string value = TrimControls(std::string_view(line).substr(colon + 1));
    if (name == "content-length") {
      head.length = ParseDecimal(value, 0, INT32_MAX).value_or(-1);
    } else if (name == "transfer-encoding") {
      head.chunked = AsciiLowerCase(value).find("chunked") != std::string::npos;
    } else if (name == "location") {
      r.Location = value;
    } else if (name == "content-type" && r.ContentType.empty()) {
      r.ContentType = value;
    }
  }
}

}  // namespace

bool ParseChunkSize(const std::string& line, uint64_t& size) {
  return ParseHex(TrimControls(std::string_view(line).substr(0, line.find(';'))), size);
}

bool ReadAnswerHead(TConn& conn, THttpsResult& result, TAnswerHead& head) {
  return ReadStatus(conn, result) && ReadHeaders(conn, result, head);
}

namespace {

void ReadChunkedBody(TConn& conn, THttpsResult& r) {
  std::string line;
  for (;;) {
    if (ReadHttpLine(conn, line) != 1) {
      r.Error = "the chunked body was cut off";
      return;
    }
    uint64_t size = 0;
    if (!ParseChunkSize(line, size)) {
      r.Error = "bad chunk size";
      r.Body.clear();
      return;
    }
    if (size == 0) {
      while (ReadHttpLine(conn, line) == 1 && !line.empty()) {
      }
      r.OK = true;
      return;
    }
    if (size > static_cast<uint64_t>(kHttpsBodyLimit - static_cast<int64_t>(r.Body.size()))) {
      r.Error = "the response is larger than the limit";
      r.Body.clear();
      return;
    }
    while (conn.buffer.Size() < size + 2) {
      if (FillBuffer(conn) < 1) {
        r.Error = "the chunked body was cut off";
        return;
      }
    }
    r.Body.append(conn.buffer.Data(), size);
    conn.buffer.Consume(size + 2);
  }
}

void ReadKnownLength(TConn& conn, THttpsResult& r, int64_t length) {
  if (length > kHttpsBodyLimit) {
    r.Error = "the response is larger than the limit";
    return;
  }
  conn.buffer.Reserve(static_cast<size_t>(length) + 16384);
  while (conn.buffer.Size() < static_cast<size_t>(length)) {
    if (FillBuffer(conn) < 1) {
      r.Error = "the response body was cut off";
      return;
    }
  }
  r.Body = conn.buffer.TakeAll();
  r.Body.resize(static_cast<size_t>(length));
  r.OK = true;
}

void ReadToClose(TConn& conn, THttpsResult& r) {
  for (;;) {
    if (static_cast<int64_t>(conn.buffer.Size()) > kHttpsBodyLimit) {
      r.Error = "the response is larger than the limit";
      return;
    }
    const int code = FillBuffer(conn);
    if (code == 0) {
      r.Body = conn.buffer.TakeAll();
      r.OK = true;
      return;
    }
    if (code == -1) {
      r.Error = "timed out reading the response";
      return;
    }
    if (code < 0) {
      r.Error = "read error on the connection";
      return;
    }
  }
}

// Connect, handshake, send: false with r.Error set on failure.
bool OpenAndSend(TConn& conn, THttpsResult& r, const std::string& method, const std::string& url,
                 const std::string& body, const std::vector<std::string>& headers,
                 const std::string& ca_file, const std::string& connect_address) {
  bool is_tls = false;
  std::string host, path;
  int32_t port = 0;
  if (!ParseHttpUrl(url, is_tls, host, port, path)) {
    r.Error = "not a usable URL (http:// or https://host[:port]/path): " + url;
    return false;
  }
  if (is_tls && !OpenSSLReady(r.Error)) return false;
  const std::string address = connect_address.empty() ? ResolveHostIPv4(host) : connect_address;
  if (address.empty()) {
    r.Error = "cannot resolve " + host;
    return false;
  }
  conn.fd.Reset(ConnectTcpDeadline(address, port, conn.deadline, r.Error));
  if (!conn.fd.Valid()) return false;
  if (is_tls) {
    conn.tls = TlsConnect(conn.fd.Get(), host, ca_file, MsLeft(conn.deadline), r.Error);
    if (!conn.tls) return false;
  }
  if (!SendAllDeadline(conn, BuildRequestHead(method, host, port, is_tls, path, headers, body))) {
    r.Error = "could not send the request";
    return false;
  }
  if (!body.empty() && !SendAllDeadline(conn, body)) {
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

// ---- Small routines ---------------------------------------------------------

int64_t NowMs() { return MonotonicMs(); }

int64_t MsLeft(int64_t deadline) {
  return std::clamp<int64_t>(deadline - NowMs(), 0, 2000000000);
}

bool WaitFdReady(int fd, short events, int timeout_ms) {
  return WaitFd(fd, events, NowMs() + std::max(timeout_ms, 0)) == EWait::Ready;
}

bool IsIpLiteral(const std::string& host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos) return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// ---- URL and name resolution ------------------------------------------------

bool ParseHttpUrl(const std::string& url, bool& is_tls, std::string& host, int32_t& port,
                  std::string& path) {
  is_tls = false;
  host.clear();
  port = 0;
  path = "/";
  std::string_view rest(url);
  if (rest.substr(0, 8) == "https://") {
    is_tls = true;
    port = 443;
    rest.remove_prefix(8);
  } else if (rest.substr(0, 7) == "http://") {
    port = 80;
    rest.remove_prefix(7);
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return false;
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    port = static_cast<int32_t>(ParseDecimal(authority.substr(colon + 1), 0, INT32_MAX).value_or(0));
    authority = authority.substr(0, colon);
  }
  host = std::string(authority);
  return !host.empty() && port >= 1 && port <= 65535;
}

std::string ResolveHostIPv4(const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string answer;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      answer = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  return answer;
}

// ---- Connection ---------------------------------------------------------------

int ConnectTcpDeadline(const std::string& address, int32_t port, int64_t deadline,
                       std::string& error, const TWaitInterrupt& interrupt) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    error = "cannot create a socket";
    return -1;
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || sa.sin_addr.s_addr == 0) {
    error = "bad address " + address;
    return -1;
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd.Release();
  if (errno != EINPROGRESS && errno != EINTR) {
    error = std::string("connection failed (") + ErrnoText(errno) + ")";
    return -1;
  }
  if (WaitReady(fd.Get(), POLLOUT, deadline, interrupt) != 1) {
    error = "connection timed out";
    return -1;
  }
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
  if (pending != 0) {
    error = std::string("connection failed (") + ErrnoText(pending) + ")";
    return -1;
  }
  return fd.Release();
}

void TRecvBuffer::Append(const char* bytes, size_t count) { data_.append(bytes, count); }

void TRecvBuffer::Consume(size_t count) {
  start_ += std::min(count, Size());
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ >= kReadPiece && start_ * 2 >= data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
}

std::string TRecvBuffer::TakeAll() {
  data_.erase(0, start_);
  start_ = 0;
  std::string all;
  all.swap(data_);
  return all;
}

bool SendAllDeadline(TConn& conn, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (conn.io_limit_ms > 0) conn.deadline = NowMs() + conn.io_limit_ms;
    const size_t rest = data.size() - sent;
    if (conn.tls) {
      const int count = static_cast<int>(std::min<size_t>(rest, INT_MAX));
      const int n = TlsWrite(*conn.tls, data.data() + sent, count, MsLeft(conn.deadline));
      if (n < 1) return false;
      sent += static_cast<size_t>(n);
      continue;
    }
    const ssize_t n = ::send(conn.fd.Get(), data.data() + sent, rest, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (WaitReady(conn.fd.Get(), POLLOUT, conn.deadline, conn.interrupt) != 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

int FillBuffer(TConn& conn) {
  if (conn.io_limit_ms > 0) conn.deadline = NowMs() + conn.io_limit_ms;
  if (MsLeft(conn.deadline) == 0) return -1;
  char piece[kReadPiece];
  if (conn.tls) {
    const int n = TlsRead(*conn.tls, piece, sizeof piece, MsLeft(conn.deadline));
    if (n > 0) conn.buffer.Append(piece, static_cast<size_t>(n));
    return n;
  }
  for (;;) {
    const int ready = WaitReady(conn.fd.Get(), POLLIN, conn.deadline, conn.interrupt);
    if (ready == 0) return -1;
    if (ready < 0) return -2;
    const ssize_t n = ::recv(conn.fd.Get(), piece, sizeof piece, 0);
    if (n > 0) {
      conn.buffer.Append(piece, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -2;
  }
}

int ReadHttpLine(TConn& conn, std::string& line) {
  for (;;) {
    const std::string_view have = conn.buffer.View();
    const size_t lf = have.find('\n');
    if (lf != std::string_view::npos) {
      line.assign(have.substr(0, lf));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      conn.buffer.Consume(lf + 1);
      return 1;
    }
    if (have.size() > kMaxLine) return -2;
    const int code = FillBuffer(conn);
    if (code < 1) return code;
  }
}

// ---- OpenSSL ------------------------------------------------------------------

bool LoadOpenSSL(std::string& error) { return LoadSslLib(&error) != nullptr; }

bool OpenSSLReady(std::string& error) {
  error.clear();
  return LoadOpenSSL(error);
}

TTlsState::~TTlsState() {
  if (!lib) return;
  if (ssl) {
    lib->ERR_clear_error();
    lib->SSL_shutdown(ssl);
    lib->SSL_free(ssl);
  }
  if (ctx) lib->SSL_CTX_free(ctx);
}

namespace {

bool SetupClientContext(TTlsState& tls, const std::string& ca_file, std::string& error) {
  const TSslLib& lib = *tls.lib;
  tls.ctx = lib.SSL_CTX_new(lib.TLS_client_method());
  if (!tls.ctx) {
    error = "SSL_CTX_new failed: " + LastSslErrorText();
    return false;
  }
  lib.SSL_CTX_ctrl(tls.ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  lib.SSL_CTX_ctrl(tls.ctx, SSL_CTRL_MODE,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // Without the second option OpenSSL 3 reports a peer that closes without a
  // close notification as an error, which would break close-delimited bodies.
  lib.SSL_CTX_set_options(tls.ctx, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  lib.SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
  if (ca_file.empty()) {
    if (lib.SSL_CTX_set_default_verify_paths(tls.ctx) != 1) {
      error = "no system certificate store found: " + LastSslErrorText();
      return false;
    }
  } else if (lib.SSL_CTX_load_verify_locations(tls.ctx, ca_file.c_str(), nullptr) != 1) {
    error = "cannot read the CA file " + ca_file + ": " + LastSslErrorText();
    return false;
  }
  return true;
}

bool SetupClientConnection(TTlsState& tls, const std::string& host, std::string& error) {
  const TSslLib& lib = *tls.lib;
  tls.ssl = lib.SSL_new(tls.ctx);
  if (!tls.ssl) {
    error = "SSL_new failed: " + LastSslErrorText();
    return false;
  }
  lib.SSL_set_fd(tls.ssl, tls.fd);
  lib.SSL_ctrl(tls.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
  if (lib.SSL_set1_host(tls.ssl, host.c_str()) != 1) {
    error = "cannot set the host name to verify: " + LastSslErrorText();
    return false;
  }
  return true;
}

std::string VerifyFailure(const TTlsState& tls, long result) {
  return std::string("certificate verify failed: ") + tls.lib->X509_verify_cert_error_string(result);
}

bool Handshake(TTlsState& tls, int64_t budget_ms, std::string& error) {
  const TSslLib& lib = *tls.lib;
  const int64_t start = NowMs();
  for (;;) {
    lib.ERR_clear_error();
    const int r = lib.SSL_connect(tls.ssl);
    if (r == 1) {
      const long verify = lib.SSL_get_verify_result(tls.ssl);
      if (verify == X509_V_OK) return true;
      error = VerifyFailure(tls, verify);
      return false;
    }
    const int code = lib.SSL_get_error(tls.ssl, r);
    const int64_t left = budget_ms - (NowMs() - start);
    if (left <= 0) {
      error = "TLS handshake timed out";
      return false;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (!WaitFdReady(tls.fd, events, static_cast<int>(left))) {
        error = "TLS handshake timed out";
        return false;
      }
      continue;
    }
    const long verify = lib.SSL_get_verify_result(tls.ssl);
    if (verify != X509_V_OK) {
      error = VerifyFailure(tls, verify);
      return false;
    }
    const std::string detail = LastSslErrorText();
    error = detail.empty() ? "TLS handshake failed" : "TLS handshake failed: " + detail;
    return false;
  }
}

// SSL_read or SSL_write with the waits their want codes ask for.
template <typename Op>
int TlsTransfer(TTlsState& tls, int64_t budget_ms, bool reading, Op op) {
  const TSslLib& lib = *tls.lib;
  const int64_t start = NowMs();
  for (;;) {
    lib.ERR_clear_error();
    const int r = op();
    if (r > 0) return r;
    const int code = lib.SSL_get_error(tls.ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const int64_t left = budget_ms - (NowMs() - start);
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (left <= 0 || !WaitFdReady(tls.fd, events, static_cast<int>(left))) return -1;
      continue;
    }
    if (reading && code == SSL_ERROR_ZERO_RETURN) return 0;
    if (reading && code == SSL_ERROR_SYSCALL) return r == 0 ? 0 : -2;
    return -2;
  }
}

}  // namespace

TTlsPtr TlsConnect(int fd, const std::string& host, const std::string& ca_file,
                   int64_t budget_ms, std::string& error) {
  if (!LoadOpenSSL(error)) return nullptr;
  if (host.empty()) {
    error = "no host name";
    return nullptr;
  }
  if (IsIpLiteral(host)) {
    error = "TLS to an IP address is not supported (" + host + "): use the host name";
    return nullptr;
  }
  auto tls = std::make_unique<TTlsState>();
  tls->lib = LoadSslLib();
  tls->fd = fd;
  if (!SetupClientContext(*tls, ca_file, error) || !SetupClientConnection(*tls, host, error) ||
      !Handshake(*tls, budget_ms, error)) {
    return nullptr;
  }
  return tls;
}

int TlsRead(TTlsState& state, char* buffer, int count, int64_t budget_ms) {
  return TlsTransfer(state, budget_ms, true,
                     [&] { return state.lib->SSL_read(state.ssl, buffer, count); });
}

int TlsWrite(TTlsState& state, const char* buffer, int count, int64_t budget_ms) {
  return TlsTransfer(state, budget_ms, false,
                     [&] { return state.lib->SSL_write(state.ssl, buffer, count); });
}

// ---- The request ----------------------------------------------------------------

void HttpsRequest(THttpsResult& result, const std::string& method, const std::string& url,
                  const std::string& body, const std::vector<std::string>& headers,
                  int32_t timeout_s, const std::string& ca_file,
                  const std::string& connect_address) {
  result = THttpsResult{};
  if (RefuseControlBytes(result, method, url, headers)) return;
  TConn conn;
  conn.deadline = NowMs() + static_cast<int64_t>(std::max(timeout_s, 0)) * 1000;
  if (!OpenAndSend(conn, result, method, url, body, headers, ca_file, connect_address)) return;
  TAnswerHead head;
  if (!ReadAnswerHead(conn, result, head)) return;
  const int32_t status = result.Status;
  if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status <= 199)) {
    result.OK = true;
  } else if (head.chunked) {
    ReadChunkedBody(conn, result);
  } else if (head.length >= 0) {
    ReadKnownLength(conn, result, head.length);
  } else {
    ReadToClose(conn, result);
  }
}
