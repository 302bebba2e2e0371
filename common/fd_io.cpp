/*
 * Moves bytes through descriptors in retry loops. A write is tried first and waits in the poll
 * loop only after EAGAIN, so the deadline takes effect on non-blocking descriptors. A read
 * collects into one growing buffer that is cut to the bytes received at the end. Failures come
 * back as a status with the errno copied out, never as exceptions.
 */
#include "common/fd_io.hpp"

#include "common/clock.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kFirstPiece = 4096;
constexpr size_t kReadPiece = 65536;
// Keeps the wait within poll's int argument. A deadline further off is reached by polling again
// when a capped wait runs out.
constexpr int64_t kLongestPollMs = 1 << 30;

// send(2) for sockets, so that no SIGPIPE is raised; write(2) otherwise.
ssize_t WriteSome(int fd, const char* data, size_t size, bool& socket_fd) {
  if (socket_fd) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    // The caller's flag is cleared so that later pieces of the same buffer go straight to write;
    // this piece falls through to it.
    socket_fd = false;
  }
  return ::write(fd, data, size);
}

}  // namespace

std::string ErrnoText(int err) { return std::strerror(err); }

EWait WaitFd(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = std::clamp<int64_t>(deadline_ms - MonotonicMs(), 0, kLongestPollMs);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return EWait::Ready;
    if (r == 0) {
      if (left == 0) return EWait::TimedOut;
      continue;  // woke early: the clock decides
    }
    if (errno != EINTR) return EWait::Failed;
  }
}

TWriteResult WriteAll(int fd, std::string_view data, int64_t deadline_ms) {
  TWriteResult result;
  bool socket_fd = true;
  while (result.written < data.size()) {
    const ssize_t n = WriteSome(fd, data.data() + result.written, data.size() - result.written, socket_fd);
    if (n > 0) {
      result.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const EWait wait = WaitFd(fd, POLLOUT, deadline_ms);
      if (wait == EWait::Ready) continue;
      result.status = wait == EWait::TimedOut ? EWrite::TimedOut : EWrite::Failed;
      result.err = wait == EWait::TimedOut ? ETIMEDOUT : errno;
      return result;
    }
    result.status = EWrite::Failed;
    // A return of 0 sets no errno, so EIO stands in for it.
    result.err = n < 0 ? errno : EIO;
    return result;
  }
  return result;
}

TReadAllResult ReadAllFd(int fd, size_t limit, size_t regular_size) {
  TReadAllResult result;
  std::string& data = result.data;
  size_t got = 0;
  for (;;) {
    // The buffer grows with what came so far: a short file costs one page of
    // zero-filled buffer, not a whole piece. One byte past the limit tells
    // whether there was more.
    const size_t piece =
        got == 0 && regular_size > 0 ? std::min(regular_size, limit) + 1 : std::clamp(got, kFirstPiece, kReadPiece);
    // With limit 10000 and 8192 bytes read, the piece is 8192 but only 1808 remain, so 1809 are
    // asked for. Comparing by subtraction keeps a limit of SIZE_MAX from overflowing.
    const size_t want = limit - got < piece ? limit - got + 1 : piece;
    if (data.size() < got + want) data.resize(got + want);
    const ssize_t n = ::read(fd, data.data() + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.ok = false;
      result.err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) {
      result.over_limit = true;
      got = limit;
      break;
    }
    // A 100-byte file asks for 101 bytes and gets 100, which ends the loop without a second read.
    if (regular_size > 0 && static_cast<size_t>(n) < want) break;
  }
  data.resize(got);
  return result;
}
