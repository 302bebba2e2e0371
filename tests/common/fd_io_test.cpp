/*
 * Drives WriteAll, WaitFd and ReadAllFd over socket pairs, pipes, files and a folder, and checks
 * statuses, byte counts and errno values. SocketPair and Pipe return both ends in a TPair that
 * owns them, and a test resets one end early to show end of file or a gone peer. Deadlines are
 * points on the MonotonicMs clock, not durations, so the timing tests take a start before the call
 * and measure from it. Lower time bounds are exact, while upper ones are wide enough for a slow
 * machine.
 */
#include "common/fd_io.hpp"

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// For a pipe `a` is the reading end and `b` the writing end; the ends of a socket pair are alike.
struct TPair {
  UniqueFd a, b;
};

TPair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TPair Pipe(int flags = 0) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(WriteAll, DeliversEverythingToASlowReader) {
  TPair s = SocketPair();
  // 3 MiB is more than a socket buffer takes at once by default, so the write has to go on in
  // pieces as the reader drains it.
  const std::string data(3 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(s.b.Get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const TWriteResult r = WriteAll(s.a.Get(), data, MonotonicMs() + 10000);
  // Closing the writing side gives the reader its end of file; without it the join would wait
  // forever. `got` belongs to the reader until then.
  s.a.Reset();
  reader.join();
  EXPECT_EQ(r.status, EWrite::Ok);
  EXPECT_EQ(r.written, data.size());
  EXPECT_EQ(got.size(), data.size());
}

TEST(WriteAll, AReaderThatStopsReadingEndsAtTheDeadline) {
  // With O_NONBLOCK a write to the full pipe fails with EAGAIN, where a blocking one could hang
  // past the deadline.
  TPair p = Pipe(O_NONBLOCK);
  const std::string data(1 << 20, 'x');  // more than a pipe holds
  const int64_t start = MonotonicMs();
  const TWriteResult r = WriteAll(p.b.Get(), data, start + 200);
  const int64_t took = MonotonicMs() - start;
  EXPECT_EQ(r.status, EWrite::TimedOut);
  // The pipe takes what it has room for before it fills, so the count lies between nothing and
  // everything.
  EXPECT_GT(r.written, 0u);
  EXPECT_LT(r.written, data.size());
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 3000);
}

TEST(WriteAll, AGonePeerIsAnErrorNotASignal) {
  TPair s = SocketPair();
  // Writing to a closed peer raises SIGPIPE by default, which would end the test program; reaching
  // the checks shows that it did not.
  s.b.Reset();
  const TWriteResult r = WriteAll(s.a.Get(), "hello", MonotonicMs() + 1000);
  EXPECT_EQ(r.status, EWrite::Failed);
  EXPECT_EQ(r.err, EPIPE);
}

TEST(WriteAll, WritesFilesThatAreNotSockets) {
  vt::TempDir dir;
  const std::string path = dir.File("f");
  {
    // A plain file refuses send() with ENOTSOCK, so the data has to get there by an ordinary
    // write.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(WriteAll(fd.Get(), "abc", MonotonicMs() + 1000).status, EWrite::Ok);
  }
  EXPECT_EQ(vt::ReadAll(path), "abc");
  EXPECT_EQ(WriteAll(-1, "abc", MonotonicMs() + 1000).err, EBADF);
}

TEST(WaitFd, ReadyTimedOutAndAPassedDeadline) {
  TPair p = Pipe();
  const int64_t start = MonotonicMs();
  // The pipe is empty and its writing end still open, so there is neither data nor a hang-up to
  // report.
  EXPECT_EQ(WaitFd(p.a.Get(), POLLIN, start + 100), EWait::TimedOut);
  EXPECT_GE(MonotonicMs() - start, 100);
  ASSERT_EQ(::write(p.b.Get(), "x", 1), 1);
  // Data that is there already counts even when the deadline has passed.
  EXPECT_EQ(WaitFd(p.a.Get(), POLLIN, start - 1000), EWait::Ready);
  EXPECT_EQ(WaitFd(p.b.Get(), POLLOUT, MonotonicMs()), EWait::Ready);
}

TEST(ReadAllFd, LimitsAndOverflow) {
  struct Case {
    std::string content;
    size_t limit;
    std::string want;
    bool over;
    size_t regular_size = 0;
  };
  // `over` means that more than `limit` bytes were there: six bytes fit a limit of 6, while a
  // limit of 3 keeps "abc" and sets it. With a limit of 0 a single byte is enough.
  const Case cases[] = {
      {"abcdef", 10, "abcdef", false},
      {"abcdef", 6, "abcdef", false},
      {"abcdef", 3, "abc", true},
      {"", 0, "", false},
      {"a", 0, "", true},
      // around the pieces the buffer grows by (one page, then doubling)
      {std::string(4096, 'x'), 4096, std::string(4096, 'x'), false},
      {std::string(4097, 'x'), 4096, std::string(4096, 'x'), true},
      {std::string(8193, 'y'), 8192, std::string(8192, 'y'), true},
      {std::string(20000, 'z'), SIZE_MAX, std::string(20000, 'z'), false},
      // a size from fstat that is right, too small (the file grew) or too
      // large (it shrank)
      {std::string(5000, 'r'), SIZE_MAX, std::string(5000, 'r'), false, 5000},
      {std::string(9000, 'g'), SIZE_MAX, std::string(9000, 'g'), false, 10},
      {"shrunk", SIZE_MAX, "shrunk", false, 4000},
      {"abcdef", 6, "abcdef", false, 6},
      {"abcdefg", 6, "abcdef", true, 6},
  };
  vt::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("f", c.content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const TReadAllResult r = ReadAllFd(fd.Get(), c.limit, c.regular_size);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, c.want) << c.content.size() << " " << c.limit;
    EXPECT_EQ(r.over_limit, c.over) << c.content.size() << " " << c.limit;
  }
}

TEST(ReadAllFd, ReadsPastOnePieceAndReportsAFailedRead) {
  vt::TempDir dir;
  std::string big;
  // The numbers 0 to 49999 in a row make 238890 bytes of changing text, so a lost, repeated or
  // swapped piece would show.
  for (int i = 0; i < 50000; ++i) big += std::to_string(i);
  UniqueFd fd(::open(dir.Write("big", big).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadAllFd(fd.Get(), SIZE_MAX).data, big);
  // A folder can be opened for reading, but read() on it fails with EISDIR.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const TReadAllResult r = ReadAllFd(folder.Get(), 100);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, EISDIR);
}

TEST(ErrnoText, NamesTheError) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  // Without an argument the text is that of the current errno.
  errno = EACCES;
  EXPECT_EQ(ErrnoText(), "Permission denied");
}

}  // namespace
