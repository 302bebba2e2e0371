/*
 * Starts an outside program with pipes on its standard streams and drives it on the calling thread
 * until it has been reaped. RunProcess settles the program path, environment and arguments,
 * SpawnChild starts the child and keeps the engine's ends of the pipes, and TSupervisor then
 * alternates between stop tests, one bounded poll and a look at whether the child has ended. Bytes
 * read go to the chunk hook as they are and through a TLineSplitter to the line hook. The order in
 * which the end is seen, the group signalled and the child reaped matters, because the process id
 * is free for reuse after the reap.
 */
#include "core/vlm_proc.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Limits are tested between passes and a pass reads each stream at most once, so a run can pass
// its output limit by up to one block per stream.
constexpr size_t kReadBlock = 65536;
constexpr int kPollMs = 50;
constexpr int kIdleSleepMs = 20;
// Time the group gets between SIGTERM and SIGKILL when a run is stopped.
constexpr int kTermGraceMs = 150;
// A descendant may hold the output pipes open after the child has ended; reading goes on for this
// long at most.
constexpr int kDrainMs = 300;
constexpr int kEndWaitMs = 1000;
constexpr int kEndWaitStepMs = 25;
constexpr int kCwdFailedStatus = 126;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Pending output of one stream. Each byte is searched for a line feed once and
// handed-out lines are consumed by offset, so the work stays linear in the
// output size however long a line grows.
class TLineSplitter {
 public:
  // With "ab\r\ncd" fed into an empty buffer, the line feed is at 3 and the carriage return moves
  // the end to 2, so "ab" goes out. Two bytes are left against four consumed, so the buffer
  // shrinks to "cd" with scanned_ at 2, and the next search begins behind them.
  void Feed(const char* data, size_t n, bool is_stderr, const TLineEvent& on_line) {
    buf_.append(data, n);
    size_t pos = scanned_;
    while (const void* hit = std::memchr(buf_.data() + pos, '\n', buf_.size() - pos)) {
      const size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
      size_t end = lf;
      // The test against start_ keeps an empty line at offset 0 from looking at the byte before
      // the buffer.
      if (end > start_ && buf_[end - 1] == '\r') --end;
      // The offsets move on before the hook runs, so a line whose hook throws already counts as
      // handed out.
      const size_t line_start = start_;
      start_ = pos = lf + 1;
      on_line(buf_.substr(line_start, end - line_start), is_stderr);
    }
    scanned_ = buf_.size();
    // Erasing waits until the consumed part is at least as long as the rest, so an erase never
    // moves more bytes than it drops.
    if (start_ > 0 && start_ >= buf_.size() - start_) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
  }

  // The unterminated rest goes out as one line, untrimmed.
  void Flush(bool is_stderr, const TLineEvent& on_line) {
    if (start_ < buf_.size()) {
      std::string rest = start_ == 0 ? std::move(buf_) : buf_.substr(start_);
      // A moved-from string has unspecified content, so it is cleared explicitly, and before the
      // hook is called.
      buf_.clear();
      start_ = scanned_ = 0;
      on_line(rest, is_stderr);
    }
  }

 private:
  std::string buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes before this offset hold no unconsumed line feed
};

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// engine, whatever the caller's SIGPIPE disposition.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it here leaves it
  // pending instead of letting it act.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take, so it is left for whoever
  // awaits it.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, n);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    // The zero timeout takes the pending signal without waiting. This must happen before the old
    // mask returns, or the signal would be delivered then.
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // FeedStdin tests errno after the call, and the signal calls in between may have changed it.
  errno = saved;
  return written;
}

// One started child. Its end is observed without reaping it (the zombie keeps
// the id, so signalling the group cannot hit a group that reused it); it is
// reaped last. Dropping it kills the group and reaps the child.
class TChild {
 public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    // End has normally reaped the child by now; this branch serves a run left early by an
    // exception.
    if (pid_ > 0 && !reaped_ && !lost_) {
      SignalGroup(SIGKILL);
      Reap();
    }
  }

  void Adopt(pid_t pid) {
    pid_ = pid;
    // A failed pidfd_open leaves the descriptor invalid, and the waits fall back to sleeping in
    // short steps.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  pid_t Pid() const { return pid_; }
  bool Exited() const { return exited_; }
  // Readable once the child has ended; invalid where pidfds are missing.
  int ExitFd() const { return exited_ ? -1 : pidfd_.Get(); }
  const std::string& LostError() const { return lost_error_; }

  // True once the child is no longer running.
  bool PollExit() {
    if (exited_) return true;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        // With WNOHANG, waitid also succeeds while the child is still running; si_pid then stays
        // at the 0 it was cleared to.
        exited_ = info.si_pid != 0;
        return exited_;
      }
      if (errno == EINTR) continue;
      // Any other failure means the child can no longer be watched. It counts as ended, so that
      // the loops stop.
      MarkLost(errno);
      return true;
    }
  }

  // Waits at most `ms` for the end of the child.
  void WaitExit(int ms) {
    const int64_t deadline = MonotonicMs() + ms;
    while (!PollExit()) {
      // The remaining time is worked out again on each pass, so interrupted polls do not stretch
      // the wait.
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return;
      if (ExitFd() >= 0) {
        pollfd p{ExitFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
      } else {
        SleepMs(static_cast<int>(std::min<int64_t>(left, kEndWaitStepMs)));
      }
    }
  }

  void SignalGroup(int sig) {
    // An id of 1 would turn into kill(-1), which addresses every process the engine may signal.
    if (pid_ > 1 && !reaped_ && !lost_) ::kill(-pid_, sig);
  }

  // Blocks until the child has ended, so callers send SIGKILL first.
  void Reap() {
    if (pid_ <= 0 || reaped_ || lost_) return;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) {
        status_ = status;
        reaped_ = exited_ = true;
        return;
      }
      if (got < 0 && errno == EINTR) continue;
      MarkLost(got < 0 ? errno : ECHILD);
      return;
    }
  }

  // -1 unless reaped; else the exit status or 128 plus the signal number.
  int32_t ExitCode() const {
    if (!reaped_) return -1;
    // Status 3 stays 3, while a child ended by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }

 private:
  void MarkLost(int err) {
    lost_ = exited_ = true;
    lost_error_ = "lost track of process " + std::to_string(pid_) + ": " + ErrnoText(err);
  }

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool exited_ = false;
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
  std::string lost_error_;
};

struct TPipe {
  UniqueFd read_end, write_end;
  bool Open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs the engine starts; a stray copy of a
    // write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
  }
};

// Engine ends of the child's pipes: 0 standard input, 1 standard output,
// 2 standard error (invalid when merged).
struct TEngineEnds {
  UniqueFd in, out, err;
};

// Holds references only, so the caller's strings and lists must outlive the SpawnChild call.
struct TChildStart {
  const std::vector<std::string>& argv;
  const TEnvList& env;
  const std::string& cwd;
  int cwd_fd = -1;
  bool merge_stderr = false;
  int death_signal = 0;
};

// Starts the child into `child` and `ends`; "" or why it could not start.
std::string SpawnChild(TChild& child, TEngineEnds& ends, const TChildStart& start) {
  const auto& [argv, env, cwd, cwd_fd, merge_stderr, death_signal] = start;
  TPipe in, out, err;
  if (!in.Open() || !out.Open() || (!merge_stderr && !err.Open())) return "pipe failed";
  // The new session makes the child's id its group id too, which TChild::SignalGroup relies on.
  const pid_t pid = SpawnProgram({.setup = {.group = EChildGroup::NewSession,
                                            .stdin_fd = in.read_end.Get(),
                                            .stdout_fd = out.write_end.Get(),
                                            .stderr_fd = merge_stderr ? out.write_end.Get() : err.write_end.Get(),
                                            .cwd = cwd_fd >= 0 ? std::string() : cwd,
                                            .cwd_failed_status = kCwdFailedStatus,
                                            .cwd_fd = cwd_fd,
                                            .death_signal = death_signal},
                                  .path = argv[0],
                                  .argv = argv,
                                  .env = env});
  if (pid < 0) return "fork failed";
  child.Adopt(pid);
  // The child's ends stay in the local pipes and close on return. Were the engine to keep a write
  // end, reading would never reach the end of file.
  ends.in = std::move(in.write_end);
  ends.out = std::move(out.read_end);
  ends.err = std::move(err.read_end);
  // Without O_NONBLOCK, a text larger than the room in the pipe would block the write even after
  // poll reported it writable, and no limit would be tested meanwhile.
  for (const UniqueFd* fd : {&ends.in, &ends.out, &ends.err}) {
    if (!fd->Valid()) continue;
    const int flags = ::fcntl(fd->Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd->Get(), F_SETFL, flags | O_NONBLOCK);
  }
  return {};
}

std::string CurrentFolder() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.c_str();
}

// Supervises one started child from the first pass of the loop to the reap.
class TSupervisor {
 public:
  TSupervisor(TProcResult& result, TChild& child, TEngineEnds& ends, const TProcRequest& request)
      : result_(result),
        child_(child),
        ends_(ends),
        stdin_text_(request.stdin_text),
        on_line_(request.on_line),
        cancel_(request.cancel),
        on_chunk_(request.on_chunk) {
    // With nothing to send, closing at once lets a child that reads its input see the end of file.
    if (stdin_text_.empty()) ends_.in.Reset();
    // Widened before the multiplication, which could overflow 32 bits.
    if (request.timeout_s > 0) deadline_ = MonotonicMs() + static_cast<int64_t>(request.timeout_s) * 1000;
    if (request.max_output_kb > 0) byte_limit_ = static_cast<int64_t>(request.max_output_kb) << 10;
  }

  void Run() {
    for (;;) {
      if (StopRequested()) {
        child_.SignalGroup(SIGTERM);
        SleepMs(kTermGraceMs);
        child_.SignalGroup(SIGKILL);
        break;
      }
      WaitAndServe();
      // The first sight of the end opens the drain window, and the Exited test keeps later passes
      // from extending it. An end seen at 1000 stops the loop after 1300, or sooner once both
      // output pipes are closed.
      if (!child_.Exited() && child_.PollExit()) drain_deadline_ = MonotonicMs() + kDrainMs;
      if (child_.Exited() && ((!ends_.out.Valid() && !ends_.err.Valid()) || MonotonicMs() > drain_deadline_)) {
        break;
      }
    }
    End();
  }

 private:
  // The tests do not exclude each other, so one pass can set several flags.
  bool StopRequested() {
    if (cancel_ && cancel_()) result_.cancelled = true;
    if (deadline_ > 0 && MonotonicMs() > deadline_) result_.timed_out = true;
    if (byte_limit_ > 0 && result_.bytes > byte_limit_) result_.output_limit = true;
    return result_.cancelled || result_.timed_out || result_.output_limit;
  }

  int PollTimeout() const {
    int64_t ms = kPollMs;
    const int64_t now = MonotonicMs();
    // The limit tests use a strict comparison, hence the extra millisecond: with a deadline of
    // 1000 and now 990, poll waits 11 ms and the next test holds. The floor of 0 matters because a
    // negative timeout makes poll wait without end.
    if (deadline_ > 0) ms = std::min(ms, std::max<int64_t>(deadline_ - now + 1, 0));
    if (child_.Exited()) ms = std::min(ms, std::max<int64_t>(drain_deadline_ - now + 1, 0));
    return static_cast<int>(ms);
  }

  void WaitAndServe() {
    pollfd fds[4];
    UniqueFd* owners[4] = {};
    int n = 0;
    auto add = [&](UniqueFd* fd, short events) {
      if (!fd->Valid()) return;
      owners[n] = fd;
      fds[n++] = pollfd{fd->Get(), events, 0};
    };
    add(&ends_.out, POLLIN);
    add(&ends_.err, POLLIN);
    add(&ends_.in, POLLOUT);
    // The pidfd is added after this count; it only wakes the poll and has no stream to serve.
    const int io_count = n;
    if (child_.ExitFd() >= 0) fds[n++] = pollfd{child_.ExitFd(), POLLIN, 0};
    // Everything is closed and there is no pidfd, so a short sleep keeps the loop from spinning
    // until the child ends.
    if (n == 0) {
      SleepMs(kIdleSleepMs);
      return;
    }
    if (::poll(fds, static_cast<nfds_t>(n), PollTimeout()) <= 0) return;
    for (int i = 0; i < io_count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &ends_.in) {
        FeedStdin(fds[i].revents);
      } else {
        // A hang-up without data comes here too: the read returns 0 and the stream is closed.
        ReadStream(*owners[i], owners[i] == &ends_.err);
      }
    }
  }

  void FeedStdin(short revents) {
    // The child has closed its input; the unsent text is dropped and the run goes on.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      ends_.in.Reset();
      return;
    }
    const ssize_t written =
        WriteNoSigpipe(ends_.in.Get(), stdin_text_.data() + stdin_pos_, stdin_text_.size() - stdin_pos_);
    if (written > 0) stdin_pos_ += static_cast<size_t>(written);
    // A full pipe or an interruption is no failure; the next pass resumes at stdin_pos_. Closing
    // after the last byte tells the child that its input is complete.
    const bool failed = written < 0 && errno != EAGAIN && errno != EINTR;
    if (failed || stdin_pos_ >= stdin_text_.size()) ends_.in.Reset();
  }

  void ReadStream(UniqueFd& fd, bool is_stderr) {
    // One read per pass, so a busy stream cannot hold off the stop tests or the other stream.
    const ssize_t got = ::read(fd.Get(), buf_, sizeof buf_);
    if (got == 0) {
      fd.Reset();
      return;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) fd.Reset();
      return;
    }
    result_.bytes += got;
    if (on_chunk_) on_chunk_(std::string(buf_, static_cast<size_t>(got)), is_stderr);
    if (on_line_) splitters_[is_stderr ? 1 : 0].Feed(buf_, static_cast<size_t>(got), is_stderr, on_line_);
  }

  void End() {
    // The unfinished last lines go out before the reap, so if a hook throws here, the child's
    // destructor can still signal the group.
    if (on_line_) {
      splitters_[0].Flush(false, on_line_);
      splitters_[1].Flush(true, on_line_);
    }
    // Reaches descendants left in the group even when the child itself has ended, since the
    // unreaped child still holds the id.
    child_.SignalGroup(SIGTERM);
    if (!child_.Exited()) child_.WaitExit(kEndWaitMs);
    child_.SignalGroup(SIGKILL);
    child_.Reap();
    result_.exit_code = child_.ExitCode();
    if (!child_.LostError().empty()) result_.error = child_.LostError();
    ends_.in.Reset();
    ends_.out.Reset();
    ends_.err.Reset();
  }

  TProcResult& result_;
  TChild& child_;
  TEngineEnds& ends_;
  const std::string& stdin_text_;
  const TLineEvent& on_line_;
  const TCancelCheck& cancel_;
  const TChunkEvent& on_chunk_;
  size_t stdin_pos_ = 0;
  // In deadline_ and byte_limit_, 0 stands for no limit.
  int64_t deadline_ = 0;
  int64_t byte_limit_ = 0;
  int64_t drain_deadline_ = 0;
  TLineSplitter splitters_[2];
  char buf_[kReadBlock];
};

}  // namespace

void RunProcess(TProcResult& result, const TProcRequest& request) {
  const std::string& program = request.program;
  const TEnvList& env = request.env;
  // Clears flags and errors of an earlier run in the same object before any early return.
  result = TProcResult{};
  const char* engine_path = std::getenv("PATH");
  std::string search_path = engine_path ? engine_path : "";
  // When several PATH entries are given, the last one decides the search.
  for (const auto& e : env) {
    if (e.compare(0, 5, "PATH=") == 0) search_path = e.substr(5);
  }
  std::string path = FindOnPath(program, search_path);
  if (path.empty()) {
    result.error = "program not found: " + program;
    return;
  }
  // The child enters its working folder before the program is executed, so a relative path would
  // be looked up from the wrong place.
  if (path[0] != '/') path = CurrentFolder() + "/" + path;

  // Inherited entries go in first and the request's entries follow, so that they can replace them
  // by name.
  TEnvList child_env;
  for (const auto& e : CurrentEnvironment()) {
    if (!e.empty()) SetEnvLine(child_env, e);
  }
  for (const auto& e : env) SetEnvLine(child_env, e);
  std::vector<std::string> argv;
  argv.reserve(request.args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), request.args.begin(), request.args.end());

  // These outlive the supervisor, so when a hook throws, the pipes close and then the child is
  // killed and reaped.
  TChild child;
  TEngineEnds ends;
  const std::string spawn_error = SpawnChild(child, ends,
                                             {.argv = argv,
                                              .env = child_env,
                                              .cwd = request.cwd,
                                              .cwd_fd = request.cwd_fd,
                                              .merge_stderr = request.merge_stderr,
                                              .death_signal = request.death_signal});
  if (!spawn_error.empty()) {
    result.error = "could not start " + program + ": " + spawn_error;
    return;
  }
  result.started = true;
  result.pid = child.Pid();
  TSupervisor(result, child, ends, request).Run();
}

TProcResult RunProcess(const TProcRequest& request) {
  TProcResult result;
  RunProcess(result, request);
  return result;
}
