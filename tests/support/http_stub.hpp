// A scripted loopback HTTP(S) server for tests: it listens on 127.0.0.1 on
// an ephemeral port, reads each request (head and Content-Length body),
// records it, asks the handler for a reply script and plays it: bytes,
// chunks, pauses, waits on a condition, stalls, and finally a close, which
// may fall in the middle of anything. Each connection gets its own thread, so
// one test may keep several requests open. The destructor ends every stall
// and pause, closes every connection and joins the threads. The handler and
// the WaitUntil conditions run on the stub's threads, possibly at the same
// time for different connections.
//
// TLS uses the process's OpenSSL binding (common/ssl_lib) with a certificate
// such as MakeTestCert makes.
#pragma once

#include "support/test_support.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt {

struct HttpStubRequest {
  std::string method;                                        // "POST"
  std::string target;                                        // "/api/chat?x=1"
  std::string head;                                          // request line and headers as received
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // First header of that name (ASCII case ignored); "" when absent.
  std::string Header(const std::string& name) const;
};

class HttpStubReply {
 public:
  struct Step {
    enum Kind { kSend, kFill, kPause, kWait, kStall } kind;
    std::string bytes;
    int ms = 0;
    size_t count = 0;
    std::function<bool()> cond;
  };

  // A whole answer with Content-Length. `headers` are extra lines, each
  // ended by CR LF.
  static HttpStubReply Status(int status, const std::string& body = "", const std::string& headers = "");
  // Status line and headers only; the body follows in later steps and ends
  // with the connection (close-delimited) unless the headers say otherwise.
  static HttpStubReply Head(int status, const std::string& headers = "");
  // Head with "Transfer-Encoding: chunked"; add Chunk steps and EndChunks.
  static HttpStubReply Chunked(int status = 200, const std::string& headers = "");
  // Exactly these bytes, nothing else.
  static HttpStubReply Raw(const std::string& bytes);

  HttpStubReply& Send(const std::string& bytes);
  // `count` copies of `byte`, made while sending (for large bodies).
  HttpStubReply& SendFill(size_t count, char byte);
  HttpStubReply& Chunk(const std::string& data);  // size line, data, CR LF
  HttpStubReply& EndChunks();                     // "0", empty trailer
  HttpStubReply& Pause(int ms);
  // Holds the reply until the condition is true (polled every few ms).
  HttpStubReply& WaitUntil(std::function<bool()> cond, int timeout_ms = 10000);
  // Sends nothing more until Release or the stub's end.
  HttpStubReply& Stall();
  // TLS only: end without a close notification (a bare TCP close).
  HttpStubReply& NoCloseNotify();

  const std::vector<Step>& Steps() const { return steps_; }
  bool CloseNotify() const { return close_notify_; }

 private:
  std::vector<Step> steps_;
  bool close_notify_ = true;
};

struct HttpStubTls {
  std::string cert_file;  // PEM chain, server certificate first
  std::string key_file;   // PEM private key
};

class HttpStub {
 public:
  using Handler = std::function<HttpStubReply(const HttpStubRequest&)>;

  // Throws std::runtime_error when it cannot listen or set up TLS.
  explicit HttpStub(Handler handler, const HttpStubTls* tls = nullptr);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https:// with TLS; the host then is
  // `host`, which the client must dial at 127.0.0.1).
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  std::vector<HttpStubRequest> Requests() const;
  size_t RequestCount() const;
  size_t ConnectionCount() const { return connections_.load(); }
  // Ends the stalls in progress and those still to come.
  void Release() { released_ = true; }

  struct Impl;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex lock_;
  std::vector<HttpStubRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

struct TestCert {
  std::string cert_file;
  std::string key_file;
};

// A self-signed certificate (CN and DNS name `host`) and its key, made with
// the openssl command inside `dir`. Throws when the command fails.
TestCert MakeTestCert(const TempDir& dir, const std::string& host = "test.local");

}  // namespace vt
