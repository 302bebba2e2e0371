/*
 * Connects to a Unix socket, retrying until a deadline, and exchanges bytes and lines over it.
 * Received bytes collect in buffer_, from which ReadLine cuts one line at a time; ReadAll repeats
 * that under one shared deadline, and UnixRequest joins connect, send and read.
 */
#include "support/unix_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vt {

namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UnixClient::UnixClient(const std::string& path, int timeout_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing zero byte; a longer one leaves the client
  // unconnected.
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  const long long end = NowMs() + timeout_ms;
  while (NowMs() < end) {
    // Each try gets a fresh socket, so a service that is still starting can be awaited.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

UnixClient::~UnixClient() { Close(); }

void UnixClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UnixClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
    // test.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool UnixClient::ReadLine(std::string& line, int timeout_ms) {
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    // The buffer comes before the clock and the socket, so lines already received are still
    // returned after the deadline or Close. A last piece without a line feed is not returned.
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return true;
    }
    const long long left = end - NowMs();
    if (fd_ < 0 || left <= 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> UnixClient::ReadAll(int timeout_ms) {
  std::vector<std::string> lines;
  const long long end = NowMs() + timeout_ms;
  std::string line;
  while (ReadLine(line, static_cast<int>(std::max<long long>(end - NowMs(), 1)))) {
    lines.push_back(line);
  }
  return lines;
}

// The line goes out as given, so the caller supplies its line feed. `timeout_ms` limits the
// replies only; connecting has its own default limit.
std::vector<std::string> UnixRequest(const std::string& path, const std::string& line, int timeout_ms) {
  UnixClient client(path);
  if (!client.Connected() || !client.Send(line)) return {};
  return client.ReadAll(timeout_ms);
}

}  // namespace vt
