#include "sup_logrelay.hpp"

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "sup_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kRelayChunk = 65536;

// Writes what it can; a failing file drops the rest of this piece.
void WriteOut(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data.remove_prefix(static_cast<size_t>(w));
  }
}

// How much of `data` to put into a file with `room` bytes left: up to its
// last line end within the room, or the whole room when the file is empty
// and no line ends within it (a line longer than a whole file is cut).
size_t PieceFor(std::string_view data, int64_t room, bool empty_file) {
  if (room <= 0) return 0;
  const size_t span = std::min(data.size(), static_cast<size_t>(room));
  if (span == data.size()) return span;
  const void* nl = ::memrchr(data.data(), '\n', span);
  if (nl != nullptr) return static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
  return empty_file ? span : 0;
}

// A partial line waits this long for its end: a prompt without one still
// reaches the log.
constexpr int64_t kPartialLineMs = 200;

// What the supervisor sends with a pipe; the log's path follows it.
struct TPipeHeader {
  uint64_t id;
  int64_t limit;
  int32_t keep;
};

// ---- the relay process ------------------------------------------------------------

struct TRelayedPipe {
  TRelayedPipe(uint64_t pipe_id, UniqueFd pipe_fd, TLogWriter log)
      : id(pipe_id), fd(std::move(pipe_fd)), writer(std::move(log)) {}
  uint64_t id;
  UniqueFd fd;
  TLogWriter writer;
  std::string held;  // a partial line
  int64_t held_since = 0;
};

class TRelay {
 public:
  explicit TRelay(int control) : control_(control) {}
  int Run();

 private:
  bool Receive();
  // False once the pipe is drained.
  bool ReadFrom(TRelayedPipe& p, int64_t now);
  void Drained(TRelayedPipe& p);
  int WaitMs(int64_t now) const;

  int control_;
  bool control_open_ = true;
  std::vector<std::unique_ptr<TRelayedPipe>> pipes_;
  char buf_[kRelayChunk];
};

bool TRelay::Receive() {
  char data[sizeof(TPipeHeader) + PATH_MAX];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(control_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n < 0 && errno == EAGAIN;
  UniqueFd fd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int received;
    std::memcpy(&received, CMSG_DATA(c), sizeof received);
    fd.Reset(received);
  }
  if (!fd.Valid() || static_cast<size_t>(n) <= sizeof(TPipeHeader)) return true;
  TPipeHeader head;
  std::memcpy(&head, data, sizeof head);
  const std::string path(data + sizeof head, static_cast<size_t>(n) - sizeof head);
  pipes_.push_back(std::make_unique<TRelayedPipe>(head.id, std::move(fd), TLogWriter(path, head.limit, head.keep, {})));
  return true;
}

// Whole lines are written as they come; the partial line a read ends with
// waits a moment for its end, so a rotation never splits a line that a pipe
// read happened to cut.
bool TRelay::ReadFrom(TRelayedPipe& p, int64_t now) {
  ssize_t n;
  do {
    n = ::read(p.fd.Get(), buf_, sizeof buf_);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) return false;
  if (p.held.empty()) p.held_since = now;
  p.held.append(buf_, static_cast<size_t>(n));
  const size_t end = p.held.rfind('\n');
  const size_t whole = end != std::string::npos ? end + 1 : p.held.size() >= kRelayChunk ? p.held.size() : 0;
  if (whole > 0) {
    p.writer.Write(std::string_view(p.held).substr(0, whole));
    p.held.erase(0, whole);
    p.held_since = now;
  }
  return true;
}

void TRelay::Drained(TRelayedPipe& p) {
  p.writer.Write(p.held);
  p.held.clear();
  if (control_open_) static_cast<void>(::send(control_, &p.id, sizeof p.id, MSG_DONTWAIT | MSG_NOSIGNAL));
}

int TRelay::WaitMs(int64_t now) const {
  int64_t wait = -1;
  for (const auto& p : pipes_) {
    if (p->held.empty()) continue;
    const int64_t left = std::max<int64_t>(p->held_since + kPartialLineMs - now, 0);
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return static_cast<int>(wait);
}

int TRelay::Run() {
  std::vector<pollfd> fds;
  while (control_open_ || !pipes_.empty()) {
    fds.clear();
    fds.push_back(pollfd{control_open_ ? control_ : -1, POLLIN, 0});
    for (const auto& p : pipes_) fds.push_back(pollfd{p->fd.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), WaitMs(MonotonicMs())) < 0 && errno != EINTR) return 1;
    const int64_t now = MonotonicMs();
    std::vector<bool> done(pipes_.size(), false);
    for (size_t i = 0; i < pipes_.size(); ++i) {
      if (fds[i + 1].revents != 0) done[i] = !ReadFrom(*pipes_[i], now);
    }
    for (size_t i = pipes_.size(); i-- > 0;) {
      TRelayedPipe& p = *pipes_[i];
      if (done[i]) {
        Drained(p);
        pipes_.erase(pipes_.begin() + static_cast<long>(i));
      } else if (!p.held.empty() && now >= p.held_since + kPartialLineMs) {
        p.writer.Write(p.held);
        p.held.clear();
      }
    }
    if (control_open_ && fds[0].revents != 0) control_open_ = Receive();
  }
  return 0;
}

int RelayMain(int control) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "vlmsup-log", 0, 0, 0);
  // Big enough for the read buffer, so it is not on the stack.
  return std::make_unique<TRelay>(control)->Run();
}

// ---- the supervisor's side ------------------------------------------------------------

// Our own copy of the read end of a child's pipe: while no relay reads it the
// pipe stays open (the child's writes wait in it rather than fail), and the
// next relay is given it.
struct THeldPipe {
  UniqueFd fd;
  std::string path;
  int64_t limit = 0;
  int keep = 0;
  bool given = false;  // the relay of the moment has it
  bool ended = false;  // its child is gone: kept only until a relay has it
};

struct TRelayLink {
  pid_t pid = 0;         // the relay that serves the held pipes; 0: none
  std::set<pid_t> pids;  // every relay not yet reaped
  UniqueFd control;
  uint64_t next_id = 0;
  std::map<uint64_t, THeldPipe> held;  // until the relay reports it drained
  TRelayNews news;
};

TRelayLink& Link() {
  static TRelayLink link;
  return link;
}

// The relay ended or stopped answering: one that still lives is killed, so
// that two relays never read one pipe, and every pipe waits for the next.
void RelayGone() {
  TRelayLink& link = Link();
  link.control.Reset();
  for (auto& [id, p] : link.held) p.given = false;
  if (link.pid > 0 && link.pids.count(link.pid) != 0) ::kill(link.pid, SIGKILL);
  if (link.pid > 0 && link.news.ended == 0) link.news.ended = link.pid;
  link.pid = 0;
}

bool StartRelay() {
  TRelayLink& link = Link();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int fd = theirs.Get();
  const pid_t pid = SpawnBody({.group = EChildGroup::NewSession,
                               .stdin_fd = dev_null.Get(),
                               .stdout_fd = dev_null.Get(),
                               .stderr_fd = dev_null.Get(),
                               .keep_fd = fd},
                              [fd] { return RelayMain(fd); });
  if (pid <= 0) return false;
  link.pid = pid;
  link.pids.insert(pid);
  link.control = std::move(ours);
  return true;
}

// 0 once the relay has the pipe, else the error of the send.
int SendPipe(const THeldPipe& pipe, uint64_t id) {
  if (pipe.path.size() > PATH_MAX) return ENAMETOOLONG;
  std::string data(sizeof(TPipeHeader), '\0');
  const TPipeHeader head{id, pipe.limit, pipe.keep};
  std::memcpy(data.data(), &head, sizeof head);
  data += pipe.path;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = pipe.fd.Get();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(Link().control.Get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(data.size())) return 0;
  return n < 0 ? errno : EMSGSIZE;
}

bool AnyWaiting() {
  const auto& held = Link().held;
  return std::any_of(held.begin(), held.end(), [](const auto& e) { return !e.second.given; });
}

// Gives the relay every held pipe it does not have, starting one when none
// runs; a relay that refuses a pipe as gone is replaced once. A pipe that
// waits because the relay is only slow to take it (EAGAIN) is tried again
// at the next call. A relay started for the pipes of one that ended is told
// in the news.
void GiveHeld() {
  TRelayLink& link = Link();
  for (int attempt = 0; attempt < 2 && AnyWaiting(); ++attempt) {
    if (!link.control.Valid()) {
      if (!StartRelay()) return;
      if (link.news.ended != 0) link.news.started = link.pid;
    }
    bool lost = false;
    for (auto& [id, p] : link.held) {
      if (p.given) continue;
      const int err = SendPipe(p, id);
      if (err == 0) {
        p.given = true;
        if (link.news.started == link.pid) ++link.news.pipes;
      } else if (err != EAGAIN && err != ENAMETOOLONG) {
        lost = true;
        break;
      }
    }
    if (!lost) return;
    RelayGone();
  }
}

// Takes in the drain reports that have come (a drained pipe needs our copy
// no more); false when the relay is gone.
bool TakeReports() {
  TRelayLink& link = Link();
  for (;;) {
    uint64_t id = 0;
    const ssize_t n = ::recv(link.control.Get(), &id, sizeof id, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n != static_cast<ssize_t>(sizeof id)) return false;
    link.held.erase(id);
  }
}

// A child whose pipe no one will wait for again: our copy goes once a relay
// has the pipe (it drains what is left), and is kept until then.
void LetGo(uint64_t id) {
  TRelayLink& link = Link();
  const auto it = link.held.find(id);
  if (it == link.held.end()) return;
  if (it->second.given) {
    link.held.erase(it);
  } else {
    it->second.ended = true;
  }
}

}  // namespace

UniqueFd OpenLogFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
}

TLogWriter::TLogWriter(std::string path, int64_t limit_bytes, int keep, UniqueFd fd)
    : path_(std::move(path)), limit_(limit_bytes), keep_(keep), fd_(std::move(fd)) {}

int64_t TLogWriter::Current() {
  struct stat held {};
  struct stat named {};
  const bool same = fd_.Valid() && ::fstat(fd_.Get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                    held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (same) return held.st_size;
  fd_ = OpenLogFile(path_);
  if (!fd_.Valid() || ::fstat(fd_.Get(), &held) != 0) return -1;
  return held.st_size;
}

void TLogWriter::Rotate() {
  fd_.Reset();
  ShiftLogs(path_, keep_);
  fd_ = OpenLogFile(path_);
}

void TLogWriter::Write(std::string_view data) {
  if (data.empty()) return;
  if (limit_ <= 0) {
    if (Current() >= 0) WriteOut(fd_.Get(), data);
    return;
  }
  int64_t size = Current();
  while (!data.empty() && size >= 0) {
    const size_t piece = PieceFor(data, limit_ - size, size == 0);
    if (piece == data.size()) {
      WriteOut(fd_.Get(), data);
      return;
    }
    if (piece > 0) WriteOut(fd_.Get(), data.substr(0, piece));
    data.remove_prefix(piece);
    Rotate();
    size = Current();
    // A rotation that left the file in place (a folder we may not write)
    // is not tried again for this piece: the log then grows.
    if (size > 0) {
      WriteOut(fd_.Get(), data);
      return;
    }
  }
}

bool RelayPipe(const UniqueFd& from, const std::string& path, int64_t limit_bytes, int keep, uint64_t& id) {
  TRelayLink& link = Link();
  UniqueFd copy(::fcntl(from.Get(), F_DUPFD_CLOEXEC, 3));
  if (!copy.Valid()) return false;
  id = ++link.next_id;
  THeldPipe& pipe = link.held[id];
  pipe.fd = std::move(copy);
  pipe.path = path;
  pipe.limit = limit_bytes;
  pipe.keep = keep;
  if (link.control.Valid() && !TakeReports()) RelayGone();
  GiveHeld();
  if (link.held[id].given) return true;
  // This child writes to its file itself.
  link.held.erase(id);
  return false;
}

void AwaitDrained(uint64_t id, int timeout_ms) {
  TRelayLink& link = Link();
  const int64_t deadline = MonotonicMs() + timeout_ms;
  while (link.control.Valid() && link.held.count(id) != 0 && link.held[id].given) {
    if (!TakeReports()) {
      RelayGone();
      break;
    }
    const int64_t left = deadline - MonotonicMs();
    if (link.held.count(id) == 0 || left <= 0) break;
    pollfd p{link.control.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  LetGo(id);
}

void ForgetPipe(uint64_t id) { LetGo(id); }

TRelayNews KeepLogRelay() {
  TRelayLink& link = Link();
  if (link.control.Valid() && !TakeReports()) RelayGone();
  GiveHeld();
  std::erase_if(link.held, [](const auto& e) { return e.second.ended && e.second.given; });
  link.news.failed = AnyWaiting();
  return std::exchange(link.news, TRelayNews{});
}

bool IsLogRelay(pid_t pid) { return pid > 0 && Link().pids.count(pid) != 0; }

bool LogRelayReaped(pid_t pid, int status) {
  TRelayLink& link = Link();
  if (link.pids.erase(pid) == 0) return false;
  if (pid == link.pid) RelayGone();
  if (pid == link.news.ended) link.news.status = status;
  return true;
}

void EndLogRelay(int timeout_ms) {
  TRelayLink& link = Link();
  // Without the supervisor's end of the socket each relay ends once its
  // pipes are drained.
  link.control.Reset();
  link.held.clear();
  link.news = {};
  link.pid = 0;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    std::erase_if(link.pids, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
    if (link.pids.empty() || MonotonicMs() >= deadline) break;
    ::usleep(5000);
  }
  for (const pid_t pid : link.pids) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  link.pids.clear();
}
