// FastCGI backends for tests: the real php-fpm and php-cgi from Debian, each
// started with a configuration of its own in a temporary folder and always
// stopped when the owner goes, and a scripted fake responder for answers
// that PHP will not produce (split or padded records, oversized heads, a
// backend that never reads). Addresses come in the server's "fastcgi" form:
// "unix:PATH" or "127.0.0.1:PORT".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

namespace vt {

// Stops a started backend (see PhpBackend::Stop); nothing when none runs.
void StopBackend(std::optional<Background>& child);

// True when a stream connection to the address succeeds right now.
bool CanConnect(const std::string& fastcgi_addr);

struct PhpOptions {
  int children = 4;
  // Extra ini settings for every worker, e.g. {"memory_limit", "64M"}.
  std::map<std::string, std::string> ini;
  // Extra settings of php-fpm's pools, e.g. {"request_terminate_timeout",
  // "2s"}; a slow-request log goes to the folder's "slow.log" (in Log()).
  std::map<std::string, std::string> pool;
};

enum class PhpProgram { kFpm, kCgi };

// A real PHP backend with no php.ini (built-in defaults plus `ini`), output
// buffering off and a session folder of its own. php-fpm runs two static
// pools, one on a Unix socket in its folder and one on a free loopback port;
// php-cgi -b runs PHP_FCGI_CHILDREN workers on a free loopback port only.
// Ready() tells whether every listener accepts; Log() holds the backend's
// output for failure messages.
class PhpBackend {
 public:
  explicit PhpBackend(PhpProgram program = PhpProgram::kFpm, const PhpOptions& opts = {});
  ~PhpBackend() { Stop(); }
  PhpBackend(const PhpBackend&) = delete;
  PhpBackend& operator=(const PhpBackend&) = delete;
  bool Ready() const { return ready_; }
  // php-fpm's Unix listener (php-cgi has none).
  std::string UnixAddress() const { return "unix:" + dir_.File("php.sock"); }
  std::string TcpAddress() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;
  // SIGTERM to the backend's group, SIGKILL after 5 s; returns once no
  // worker is left.
  void Stop() { StopBackend(child_); }

 private:
  std::vector<std::string> FpmArgv(const PhpOptions& opts) const;
  std::vector<std::string> CgiArgv(const PhpOptions& opts) const;
  PhpProgram program_;
  TempDir dir_;
  int port_ = 0;
  std::optional<Background> child_;
  bool ready_ = false;
};

// Base of a suite parameterised by backend name ("php-fpm-unix",
// "php-fpm-tcp", "php-cgi-tcp"): php-fpm and php-cgi start once each for the
// suite, at the first test that names them, with post reading off (a
// script's input stays unread until it reads it); a test whose backend is
// not ready fails in SetUp. Both stop at the end of the suite.
class PhpBackendTest : public testing::TestWithParam<std::string> {
 public:
  // The parameter as a test name ("php_fpm_unix").
  static std::string ParamName(const testing::TestParamInfo<std::string>& info);

 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  // The address of the backend the parameter names, in the "fastcgi" form.
  std::string BackendAddress() const;

 private:
  const PhpBackend& Named() const;
  static std::unique_ptr<PhpBackend> fpm_;
  static std::unique_ptr<PhpBackend> cgi_;
};

struct FcgiRecordIn {
  uint8_t type = 0;
  uint16_t request_id = 0;
  std::string content;
};

// One accepted connection of FakeFcgi. Every call returns false once the
// peer has closed, the connection failed or the server is being stopped.
class FakeFcgiConn {
 public:
  FakeFcgiConn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  bool ReadRecord(FcgiRecordIn& rec);
  // BEGIN_REQUEST and PARAMS up to the empty PARAMS record. `records` gets
  // every record read, in order.
  bool ReadParams(std::map<std::string, std::string>* params = nullptr, std::vector<FcgiRecordIn>* records = nullptr);
  // STDIN records up to the empty one; `sizes` gets the non-empty sizes.
  bool ReadStdin(std::string* body = nullptr, std::vector<size_t>* sizes = nullptr);
  bool Send(std::string_view bytes);
  bool SendRecord(uint8_t type, std::string_view content, uint8_t padding = 0);
  bool Stdout(std::string_view text);  // in records of at most 65535 bytes
  bool Stderr(std::string_view text);
  bool End();
  // Reads and keeps records until the peer closes; true when it closed
  // within the time and the bytes were whole records.
  bool ReadUntilClosed(std::vector<FcgiRecordIn>* records = nullptr, int timeout_ms = 10000);
  // Waits without reading until the peer hangs up, the server stops or the
  // time is up; true when the peer hung up.
  bool Hold(int ms);
  int Fd() const { return fd_; }

 private:
  bool WaitReady(short events, int timeout_ms);
  bool ReadExact(char* buf, size_t count);
  int fd_;
  int stop_fd_;
};

// A FastCGI responder on a Unix socket in its own folder (or on a loopback
// port) whose handler scripts each connection; connections are served one
// at a time in a background thread, and the destructor stops and joins it.
class FakeFcgi {
 public:
  using Handler = std::function<void(FakeFcgiConn&)>;
  explicit FakeFcgi(Handler handler, bool tcp = false);
  ~FakeFcgi();
  FakeFcgi(const FakeFcgi&) = delete;
  FakeFcgi& operator=(const FakeFcgi&) = delete;
  std::string Address() const { return address_; }
  // Waits until `count` handler calls have returned.
  bool WaitHandled(int count, int timeout_ms = 10000) const;

 private:
  void Serve();
  TempDir dir_;
  std::string address_;
  UniqueFd listen_;
  UniqueFd stop_rd_, stop_wr_;
  Handler handler_;
  std::atomic<int> handled_{0};
  std::thread thread_;
};

// Record bytes as a backend would write them, with optional padding.
std::string FcgiRecordBytes(uint8_t type, std::string_view content, uint8_t padding = 0, uint16_t request_id = 1);

}  // namespace vt
