// Descriptor routines every program shares: a readiness wait and a write of a
// whole buffer, both bounded by a deadline, a size-bounded read to the end of
// a descriptor, and the text of a system error number.
//
// Deadlines are MonotonicMs() readings (common/clock.hpp); one that has
// passed still lets a descriptor that is ready right now through. Interrupted
// calls (EINTR) are resumed within the same deadline. The descriptor stays
// the caller's: nothing here closes it or changes its flags.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// strerror(3) text of a system error number; errno when none is given.
std::string ErrnoText(int err = errno);

enum class EWait {
  Ready,     // one of the events, or an error or hang-up the next call will tell
  TimedOut,  // the deadline passed first
  Failed,    // poll itself failed (errno set)
};

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT) or `deadline_ms`.
EWait WaitFd(int fd, short events, int64_t deadline_ms);

enum class EWrite {
  Ok,
  TimedOut,  // the reader took in no more before the deadline
  Failed,    // the write failed; `err` tells why (EPIPE: the reader is gone)
};

struct TWriteResult {
  EWrite status = EWrite::Ok;
  size_t written = 0;  // bytes taken in, also on failure
  int err = 0;
};

// Writes all of `data`. Sockets are written with MSG_NOSIGNAL, so a gone peer
// gives EPIPE and no SIGPIPE; on a non-blocking descriptor (EAGAIN) it waits
// for room until the deadline.
TWriteResult WriteAll(int fd, std::string_view data, int64_t deadline_ms);

struct TReadAllResult {
  bool ok = true;           // false: a read failed (`err`); `data` holds what came before
  bool over_limit = false;  // more than the limit was there; `data` holds the first `limit` bytes
  int err = 0;
  std::string data{};
};

// Reads `fd` to its end, keeping at most `limit` bytes; it stops reading once
// a byte beyond the limit is seen. For descriptors that do not block (files)
// or whose writer ends (a child's pipe): it has no deadline of its own.
// `regular_size` (a regular file's size from fstat, or 0) sizes the first
// read to take the whole file, and a read that returns less than it asked
// for is taken as the end, which holds for regular files only.
TReadAllResult ReadAllFd(int fd, size_t limit, size_t regular_size = 0);
