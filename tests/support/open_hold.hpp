// Holds every open of one path (a fanotify permission event) until it is
// answered, and runs a step of the test at the first one while that open
// waits: the file system changes at a known point inside the program, between
// what it did before the open and what it does after. Needs the right to
// make fanotify permission marks (CAP_SYS_ADMIN); Watching() is false without
// it, and the test skips.
#pragma once

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

namespace vt {

class OpenHold {
 public:
  enum class EKind { File, Folder };

  OpenHold(const std::string& path, std::function<void()> at_first_open, EKind kind = EKind::File)
      : events_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)),
        at_first_open_(std::move(at_first_open)) {
    const uint64_t mask = FAN_OPEN_PERM | (kind == EKind::Folder ? FAN_ONDIR : 0);
    if (!events_.Valid() || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::fanotify_mark(events_.Get(), FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      return;
    }
    watching_ = true;
    thread_ = std::thread([this] { Answer(); });
  }
  ~OpenHold() {
    if (thread_.joinable()) {
      static_cast<void>(::write(stop_[1], "x", 1));
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;

  bool Watching() const { return watching_; }
  // The first open came and the step ran; what the step wrote is then seen.
  bool Held() const { return held_.load(); }

 private:
  void Answer() {
    for (;;) {
      pollfd wait[2] = {{events_.Get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(wait, 2, -1) < 0 && errno != EINTR) return;
      if (wait[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(events_.Get(), buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (!held_.load()) {
          at_first_open_();
          held_.store(true);
        }
        const fanotify_response allow{.fd = event->fd, .response = FAN_ALLOW};
        static_cast<void>(::write(events_.Get(), &allow, sizeof allow));
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  UniqueFd events_;
  std::function<void()> at_first_open_;
  int stop_[2] = {-1, -1};
  bool watching_ = false;
  std::atomic<bool> held_{false};
  std::thread thread_;
};

}  // namespace vt
