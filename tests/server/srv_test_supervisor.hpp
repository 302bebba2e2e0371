// A stand-in for the supervisor's control socket: a folder with "token",
// "sup.sock" and (optionally) the "use_supervisor" marker beside it. Each
// connection's request line is recorded and answered by the handler; a
// handler result of nullopt holds the connection open without answering
// until the stand-in goes. One background thread serves the connections in
// turn; the destructor stops and joins it.
#pragma once

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace st {

inline const std::string kSupToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A status reply naming one service.
inline std::string StatusReply(const std::string& name, const std::string& state, int pid) {
  return "{\"ok\":true,\"services\":[{\"name\":\"" + name + "\",\"state\":\"" + state +
         "\",\"pid\":" + std::to_string(pid) + "}]}\n";
}

class TFakeSupervisor {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& line)>;

  // `root`/run/sup is the supervisor dir; the marker goes into `root`/run.
  TFakeSupervisor(const std::string& root, Handler handler, bool marker = true, const std::string& token = kSupToken)
      : dir_(root + "/run/sup"), handler_(std::move(handler)) {
    std::filesystem::create_directories(dir_);
    vt::WriteAll(dir_ + "/token", token + "\n", 0600);
    if (marker) vt::WriteAll(root + "/run/use_supervisor", "");
    listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/sup.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_.Get(), 16);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stop_rd_.Reset(fds[0]);
      stop_wr_.Reset(fds[1]);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFakeSupervisor() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_wr_.Get(), &byte, 1);
    thread_.join();
  }
  TFakeSupervisor(const TFakeSupervisor&) = delete;
  TFakeSupervisor& operator=(const TFakeSupervisor&) = delete;

  const std::string& Dir() const { return dir_; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  int Connections() const { return connections_.load(); }

 private:
  // 1 ready, 0 stop requested or time up.
  int Wait(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_rd_.Get(), POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0 || (p[1].revents & POLLIN)) return 0;
    return 1;
  }
  void Serve() {
    while (Wait(listen_.Get(), -1) == 1) {
      UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid()) continue;
      ++connections_;
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos && Wait(conn.Get(), 5000) == 1) {
        const ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
      }
      const std::optional<std::string> reply = handler_(line);
      if (!reply) {
        Wait(conn.Get(), 30000);  // until the peer gives up or the stand-in goes
        continue;
      }
      ::send(conn.Get(), reply->data(), reply->size(), MSG_NOSIGNAL);
    }
  }

  std::string dir_;
  Handler handler_;
  UniqueFd listen_, stop_rd_, stop_wr_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace st
