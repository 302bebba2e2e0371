// Black-box helpers for the vlmserver tests: a server process started by the
// test and always stopped by it, a configuration in a temporary folder, and a
// raw HTTP client over a loopback socket.
#pragma once

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// A folder with "www" (the mount root) and "srv.json" listening on a free
// port, its request bodies spooled in the folder's "spool" unless the
// members name another.
struct TSite {
  explicit TSite(const std::string& extra_members = "") : port(vt::FreePort()) {
    std::filesystem::create_directories(dir.File("www"));
    const std::string spool =
        extra_members.find("\"spool_dir\"") == std::string::npos ? ",\"spool_dir\":\"${CONFIG_DIR}/spool\"" : "";
    config = dir.Write("srv.json", "{\"listen\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                                       "},\"mounts\":[{\"prefix\":\"/\",\"root\":\"${CONFIG_DIR}/www\"}]" + spool +
                                       extra_members + "}");
  }
  vt::TempDir dir;
  int port;
  std::string config;
};

// `vlmserver run` in its own process group; killed with the group when dropped.
class TServer {
 public:
  explicit TServer(const TSite& site)
      : err_path_(site.dir.File("stderr.txt")),
        process_({vt::BinPath("vlmserver"), "run", "--config", site.config}, "/dev/null", {.stderr_path = err_path_}),
        pid_(process_.Pid()) {
    ready_ = vt::WaitFor([&] { return Stderr().find(" listening on ") != std::string::npos || Exited(); }, 10000) &&
             !Exited();
  }
  ~TServer() { process_.Kill(); }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  std::string Stderr() const { return vt::ReadAll(err_path_); }

  // SIGTERM, then the exit code (-1 when it did not end within the time).
  int Stop(int timeout_ms) {
    if (exit_code_ < 0) exit_code_ = process_.Stop(timeout_ms).value_or(-1);
    return exit_code_;
  }

  bool Exited() {
    if (exit_code_ < 0) exit_code_ = process_.Wait(0).value_or(-1);
    return exit_code_ >= 0;
  }

  // Zombie children of the server, from /proc.
  int Zombies() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string stat = vt::ReadAll(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      const char state = stat[close + 2];
      const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      if (ppid == pid_ && state == 'Z') ++count;
    }
    return count;
  }

 private:
  std::string err_path_;
  vt::Background process_;
  pid_t pid_ = -1;  // kept after the reap
  int exit_code_ = -1;
  bool ready_ = false;
};

struct TAnswer {
  int status = 0;
  std::string head;  // status line and fields, CR LF kept, without the empty line
  std::string body;
  bool HasLine(const std::string& line) const {
    return ("\r\n" + head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// A raw client connection to 127.0.0.1.
class TClient {
 public:
  explicit TClient(int port) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Bytes until the peer closes or the time is up; `reset` tells an error.
  std::string ReadToEnd(int timeout_ms, bool* reset = nullptr) {
    std::string out;
    const int64_t deadline = MonotonicMs() + timeout_ms;
    bool failed = false;
    while (Fill(deadline, &failed) > 0) {
    }
    out.swap(buf_);
    if (reset != nullptr) *reset = failed;
    return out;
  }

  // One answer framed by Content-Length, chunked coding or the end of the
  // connection; status 0 when none arrived in time.
  TAnswer ReadAnswer(int timeout_ms = 5000, bool head_only = false) {
    TAnswer a;
    const int64_t deadline = MonotonicMs() + timeout_ms;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (Fill(deadline) <= 0) return a;
    }
    a.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    if (head_only || a.status == 204 || a.status == 304 || a.status < 200) return a;
    const std::string lower = Lower(a.head);
    const size_t cl = lower.find("\r\ncontent-length: ");
    if (cl != std::string::npos) {
      const size_t length = std::stoul(a.head.substr(cl + 18));
      while (buf_.size() < length && Fill(deadline) > 0) {
      }
      a.body = buf_.substr(0, length);
      buf_.erase(0, std::min(length, buf_.size()));
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (Fill(deadline) <= 0) return a;
        }
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (Fill(deadline) <= 0) return a;
        }
        a.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      a.body = ReadToEnd(static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0)));
    }
    return a;
  }

  // True when the server closed the connection within the time, with no more bytes.
  bool ClosedByPeer(int timeout_ms) {
    const size_t before = buf_.size();
    const int64_t deadline = MonotonicMs() + timeout_ms;
    bool failed = false;
    int n;
    while ((n = Fill(deadline, &failed)) > 0) {
    }
    return n == 0 && buf_.size() == before;
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // Bytes added, 0 at the end of the stream, -1 on time-out or error.
  int Fill(int64_t deadline, bool* failed = nullptr) {
    for (;;) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return -1;
      pollfd p{fd_.Get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      char chunk[65536];
      const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (failed != nullptr) *failed = true;
        return -1;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
  }

  UniqueFd fd_;
  bool connected_ = false;
  std::string buf_;
};

inline const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

}  // namespace e2e
