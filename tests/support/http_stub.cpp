#include "support/http_stub.hpp"

#include "common/clock.hpp"
#include "common/ssl_error.hpp"
#include "common/ssl_lib.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vt {

struct HttpStub::Impl {
  const TSslLib* lib = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) lib->SSL_CTX_free(ctx);
  }
};

namespace {

constexpr int kSliceMs = 10;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string StatusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n"; }

// One accepted connection, plain or TLS.
struct StubConn {
  int fd = -1;
  const TSslLib* lib = nullptr;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stop = nullptr;

  // Bytes read (>0), or 0 when the peer is gone, the stub stops or an error.
  int Read(char* buf, int size) {
    for (;;) {
      if (stop->load()) return 0;
      if (!(ssl && lib->SSL_pending(ssl) > 0)) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kSliceMs);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return 0;
      }
      const int n = ssl ? lib->SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0));
      return n > 0 ? n : 0;
    }
  }

  bool WriteAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      if (stop->load()) return false;
      const int count = static_cast<int>(data.size() - sent);
      const int n = ssl ? lib->SSL_write(ssl, data.data() + sent, count)
                        : static_cast<int>(::send(fd, data.data() + sent, count, MSG_NOSIGNAL));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
};

bool SendFill(StubConn& conn, size_t count, char byte) {
  const std::string block(std::min<size_t>(count, 1 << 16), byte);
  for (size_t left = count; left > 0;) {
    const size_t n = std::min(left, block.size());
    if (!conn.WriteAll(n == block.size() ? block : block.substr(0, n))) return false;
    left -= n;
  }
  return true;
}

bool ParseHead(const std::string& head, HttpStubRequest& req) {
  std::istringstream in(head);
  std::string line;
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return true;
}

bool ReadRequest(StubConn& conn, HttpStubRequest& req) {
  std::string data;
  char buf[16384];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = conn.Read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  req.head = data.substr(0, end + 4);
  if (!ParseHead(req.head, req)) return false;
  const size_t length = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
  req.body = data.substr(end + 4);
  while (req.body.size() < length) {
    const int n = conn.Read(buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  req.body.resize(std::min(req.body.size(), length));
  return true;
}

// Sleeps in slices until the condition holds, the time is up or the stub stops.
void WaitSliced(const std::atomic<bool>& stop, int ms, const std::function<bool()>& until) {
  const int64_t deadline = MonotonicMs() + ms;
  while (!stop.load() && MonotonicMs() < deadline && !(until && until())) {
    ::usleep(kSliceMs * 1000 / 2);
  }
}

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

std::string HttpStubRequest::Header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return {};
}

// ---- Reply scripts ------------------------------------------------------------

HttpStubReply HttpStubReply::Status(int status, const std::string& body, const std::string& headers) {
  return Raw(StatusLine(status) + "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers +
             "Connection: close\r\n\r\n" + body);
}

HttpStubReply HttpStubReply::Head(int status, const std::string& headers) {
  return Raw(StatusLine(status) + headers + "Connection: close\r\n\r\n");
}

HttpStubReply HttpStubReply::Chunked(int status, const std::string& headers) {
  return Head(status, "Transfer-Encoding: chunked\r\n" + headers);
}

HttpStubReply HttpStubReply::Raw(const std::string& bytes) {
  HttpStubReply reply;
  reply.Send(bytes);
  return reply;
}

HttpStubReply& HttpStubReply::Send(const std::string& bytes) {
  steps_.push_back({Step::kSend, bytes, 0, 0, {}});
  return *this;
}

HttpStubReply& HttpStubReply::SendFill(size_t count, char byte) {
  steps_.push_back({Step::kFill, std::string(1, byte), 0, count, {}});
  return *this;
}

HttpStubReply& HttpStubReply::Chunk(const std::string& data) {
  std::ostringstream size;
  size << std::hex << data.size();
  return Send(size.str() + "\r\n" + data + "\r\n");
}

HttpStubReply& HttpStubReply::EndChunks() { return Send("0\r\n\r\n"); }

HttpStubReply& HttpStubReply::Pause(int ms) {
  steps_.push_back({Step::kPause, {}, ms, 0, {}});
  return *this;
}

HttpStubReply& HttpStubReply::WaitUntil(std::function<bool()> cond, int timeout_ms) {
  steps_.push_back({Step::kWait, {}, timeout_ms, 0, std::move(cond)});
  return *this;
}

HttpStubReply& HttpStubReply::Stall() {
  steps_.push_back({Step::kStall, {}, 0, 0, {}});
  return *this;
}

HttpStubReply& HttpStubReply::NoCloseNotify() {
  close_notify_ = false;
  return *this;
}

// ---- The server -----------------------------------------------------------------

HttpStub::HttpStub(Handler handler, const HttpStubTls* tls)
    : handler_(std::move(handler)), impl_(std::make_shared<Impl>()) {
  if (tls) {
    std::string error;
    impl_->lib = LoadSslLib(&error);
    if (!impl_->lib) throw std::runtime_error("http stub: " + error);
    const TSslLib& lib = *impl_->lib;
    impl_->ctx = lib.SSL_CTX_new(lib.TLS_server_method());
    if (!impl_->ctx || lib.SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert_file.c_str()) != 1 ||
        lib.SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        lib.SSL_CTX_check_private_key(impl_->ctx) != 1) {
      throw std::runtime_error("http stub: TLS setup failed: " + LastSslErrorText());
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("http stub: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpStub::~HttpStub() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string HttpStub::Url(const std::string& path, const std::string& host) const {
  return std::string(impl_->ctx ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<HttpStubRequest> HttpStub::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t HttpStub::RequestCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.size();
}

void HttpStub::AcceptLoop() {
  BlockSigpipe();  // inherited by the workers: a gone client gives EPIPE
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpStub::Serve(int fd) {
  timeval limit{10, 0};  // a fail-safe for a blocking TLS handshake
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  StubConn conn{fd, impl_->lib, nullptr, &stop_};
  bool close_notify = true;
  if (impl_->ctx) {
    conn.ssl = impl_->lib->SSL_new(impl_->ctx);
    impl_->lib->SSL_set_fd(conn.ssl, fd);
    if (impl_->lib->SSL_accept(conn.ssl) != 1) close_notify = false;
  }
  HttpStubRequest req;
  if ((!conn.ssl || close_notify) && ReadRequest(conn, req)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(req);
    }
    HttpStubReply reply;
    try {
      reply = handler_(req);
    } catch (...) {
      reply = HttpStubReply::Status(500, "the stub handler failed\n");
    }
    close_notify = reply.CloseNotify();
    for (const HttpStubReply::Step& step : reply.Steps()) {
      if (stop_) break;
      if (step.kind == HttpStubReply::Step::kSend && !conn.WriteAll(step.bytes)) break;
      if (step.kind == HttpStubReply::Step::kFill && !SendFill(conn, step.count, step.bytes[0])) break;
      if (step.kind == HttpStubReply::Step::kPause) WaitSliced(stop_, step.ms, {});
      if (step.kind == HttpStubReply::Step::kWait) WaitSliced(stop_, step.ms, step.cond);
      if (step.kind == HttpStubReply::Step::kStall) {
        WaitSliced(stop_, 1 << 30, [this] { return released_.load(); });
      }
    }
  }
  if (conn.ssl) {
    if (close_notify) impl_->lib->SSL_shutdown(conn.ssl);
    impl_->lib->SSL_free(conn.ssl);
  }
  std::lock_guard<std::mutex> guard(lock_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

TestCert MakeTestCert(const TempDir& dir, const std::string& host) {
  TestCert cert{dir.File("cert.pem"), dir.File("key.pem")};
  const RunResult r = Run({FindOnPath("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cert.key_file, "-out", cert.cert_file,
                           "-days", "2", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return cert;
}

}  // namespace vt
