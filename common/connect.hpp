// The one stream-socket connect with a deadline, for Unix and TCP sockets
// alike: the socket is made non-blocking, the connect started, and its end
// awaited until the deadline. Used by the engine's HTTP client, the web
// server's FastCGI client and the supervisor's probes.
//
// The descriptor stays the caller's and is left non-blocking. Deadlines are
// MonotonicMs() readings (common/clock.hpp).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

enum class EConnect {
  Connected,
  NotReady,  // the wait ended first: the deadline passed, the wait was cut short or failed
  Failed,    // refused or failed; `err` tells why
};

struct TConnectResult {
  EConnect status = EConnect::Connected;
  int err = 0;
};

// Waits for `events` on `fd` until the deadline; true when they came. A
// caller with its own wait (one that can be cut short) passes it here.
using TConnectWait = std::function<bool(int fd, short events, int64_t deadline_ms)>;

// Connects `fd` to the address; without `wait` the plain WaitFd of fd_io.
TConnectResult ConnectBefore(int fd, const sockaddr* addr, socklen_t len, int64_t deadline_ms,
                             const TConnectWait& wait = {});
