/*
 * Starts a non-blocking connect, waits until the socket is writable, then asks the socket for the
 * outcome.
 */
#include "common/connect.hpp"

#include "common/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

TConnectResult ConnectBefore(int fd, const sockaddr* addr, socklen_t len, int64_t deadline_ms,
                             const TConnectWait& wait) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return {EConnect::Failed, errno};
  if (::connect(fd, addr, len) == 0) return {};
  // An interrupted connect goes on in the background, so it is awaited, not repeated.
  if (errno != EINPROGRESS && errno != EINTR) return {EConnect::Failed, errno};
  const bool ready = wait ? wait(fd, POLLOUT, deadline_ms) : WaitFd(fd, POLLOUT, deadline_ms) == EWait::Ready;
  if (!ready) return {EConnect::NotReady, 0};
  int pending = 0;
  socklen_t pending_len = sizeof pending;
  // Writable also follows a refused connect; SO_ERROR tells them apart.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) pending = errno;
  if (pending != 0) return {EConnect::Failed, pending};
  return {};
}
