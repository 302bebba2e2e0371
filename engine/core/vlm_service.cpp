#include "core/vlm_service.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_service_ops.hpp"
#include "core/vlm_sessions.hpp"
#include "core/vlm_version.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

volatile sig_atomic_t g_stop = 0;

const size_t kMaxSocketPath = 100;
// Accepted connections that have sent nothing yet; the oldest goes when full.
constexpr size_t kMaxWaitingConnections = 256;
// Workers whose request line has not yet been judged (token checked).
constexpr size_t kMaxUnjudgedWorkers = 64;
constexpr size_t kMaxTokenFileBytes = 4096;
constexpr int kAcceptBatch = 64;
// What a new connection has already sent is looked at this far at once; a
// request whose token comes later waits for epoll like any other.
constexpr size_t kFirstLookBytes = 1024;

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

bool LookUpGroupId(const std::string& name, gid_t& gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  gid = found->gr_gid;
  return true;
}

void MakeFolders(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EFileError("cannot create " + dir + ": " + ec.message());
}

void MakePrivateStateFolder(const std::string& dir) {
  MakeFolders(dir);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid()) static_cast<void>(::fchmod(fd.Get(), 0700));
}

// The token file gets its final mode when it is created, before the token is
// in it, so no other user can ever read it.
void CreateTokenFile(const std::string& path, const std::string& group) {
  const mode_t mode = group.empty() ? 0600 : 0640;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) {
    throw EFileError("cannot create the token file " + path + ": " + std::strerror(errno));
  }
  static_cast<void>(::fchmod(fd.Get(), mode));
  gid_t gid = 0;
  if (!group.empty() && LookUpGroupId(group, gid)) {
    static_cast<void>(::fchown(fd.Get(), static_cast<uid_t>(-1), gid));
  }
  const TWriteResult written = WriteAll(fd.Get(), NewToken() + "\n", MonotonicMs() + 10000);
  if (written.status != EWrite::Ok) {
    const int err = written.err;
    ::unlink(path.c_str());
    throw EFileError("cannot write the token file " + path + ": " + std::strerror(err));
  }
}

bool IsSocketFile(const std::string& path, const TSocketFileId& id) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.device && st.st_ino == id.inode;
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool SomeoneListens(const std::string& path) {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  const sockaddr_un address = SocketAddress(path);
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void InstallHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocked accept returns with EINTR
  ::sigaction(signal_number, &action, nullptr);
}

void ResetHandler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

bool ParseDecimal(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  int64_t n = 0;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  value = text[0] == '-' ? -n : n;
  return true;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::string text;
  try {
    text = ReadFileIfPresent(path);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t lf = text.find('\n', from);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  return lines;
}

bool ProcessAlive(pid_t pid) { return pid > 1 && ::kill(pid, 0) == 0; }

std::string ProcLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The fields of /proc/PID/stat after the command name (which may hold blanks
// and parentheses): index 0 is field 3, the state.
std::vector<std::string> StatFields(pid_t pid) {
  const std::vector<std::string> lines = FileLines("/proc/" + std::to_string(pid) + "/stat");
  if (lines.empty()) return {};
  const size_t close = lines[0].rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t from = close + 1;
  while (from < lines[0].size()) {
    const size_t blank = lines[0].find(' ', from);
    const size_t end = blank == std::string::npos ? lines[0].size() : blank;
    if (end > from) fields.push_back(lines[0].substr(from, end - from));
    from = end + 1;
  }
  return fields;
}

pid_t ParentOf(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  int64_t ppid = -1;
  return fields.size() > 1 && ParseDecimal(fields[1], ppid) ? static_cast<pid_t>(ppid) : -1;
}

// Field 22, the start time in clock ticks after boot; "" when unreadable.
std::string StartTicks(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  return fields.size() > 19 ? fields[19] : std::string();
}

enum class EWorker {
  Gone,     // the run file is stale
  Known,    // the run's worker, safe to signal
  Unknown,  // alive but not recognisable: neither signalled nor deleted
};

EWorker ClassifyWorker(const std::vector<std::string>& lines, pid_t pid, pid_t serve_pid) {
  if (!ProcessAlive(pid)) return EWorker::Gone;
  if (lines.size() >= 6 && !lines[4].empty()) {
    const std::string ticks = StartTicks(pid);
    // Another start time: the pid has been given to another process since.
    if (!ticks.empty() && ticks != lines[4]) return EWorker::Gone;
    const std::string exe = ProcLink("/proc/" + std::to_string(pid) + "/exe");
    return ticks == lines[4] && !exe.empty() && exe == lines[5] ? EWorker::Known : EWorker::Unknown;
  }
  return serve_pid > 0 && IsServiceWorker(pid, serve_pid) ? EWorker::Known : EWorker::Unknown;
}

struct TRunFileEntry {
  std::string run_id;
  pid_t pid = 0;
  std::vector<std::string> lines;
  EWorker worker = EWorker::Unknown;
};

// The run files with three lines or more; stale ones are deleted on the way.
std::vector<TRunFileEntry> LiveRunFiles(const TServiceOptions& options, pid_t serve_pid) {
  std::vector<TRunFileEntry> live;
  const std::string dir = RunsDir(options);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return live;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    TRunFileEntry entry;
    entry.lines = FileLines(path);
    if (entry.lines.size() < 3) continue;
    int64_t pid = 0;
    if (!ParseDecimal(entry.lines[0], pid) || pid > INT32_MAX || pid < 0) pid = 0;
    entry.pid = static_cast<pid_t>(pid);
    entry.worker = ClassifyWorker(entry.lines, entry.pid, serve_pid);
    if (entry.worker == EWorker::Gone) {
      ::unlink(path.c_str());
      continue;
    }
    entry.run_id = name.substr(0, name.size() - 4);
    live.push_back(std::move(entry));
  }
  return live;
}

void ShutDown(const TServiceOptions& options) {
  std::cerr << "vlmengine: shutting down\n";
  std::cerr.flush();
  for (const TRunFileEntry& entry : LiveRunFiles(options, ::getpid())) {
    if (entry.worker == EWorker::Known) ::kill(entry.pid, SIGTERM);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

// A connection accepted and not yet handed to a worker.
struct TWaiting {
  int fd;
  int64_t since;
};

const char kTimedOutReply[] =
    "{\"type\":\"response\",\"ok\":false,\"error\":\"timed out waiting for the request line\"}\n";

// What the serving process holds between accepts. A waiting connection gets a
// worker as soon as the bytes it has sent (peeked, not taken) show the
// service token; one whose whole line has come without it, or that sent
// kUnauthorisedRequestBytes without it, gets one of kMaxUnjudgedWorkers
// workers that judge and answer such lines, and waits for a free one. A
// client that only trickles bytes costs a descriptor and no worker. Each
// judging worker holds the write end of a pipe whose read end is watched
// here, so its end (or its token check) shows as a hang-up.
class TAcceptor {
 public:
  TAcceptor(int listener, const TServiceContext& service, const sigset_t& open_mask)
      : listener_(listener),
        service_(service),
        open_mask_(open_mask),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        token_(service.token) {
    Watch(listener_, EPOLLIN);
  }
  ~TAcceptor() {
    for (const TWaiting& w : waiting_) ::close(w.fd);
    for (const TWaiting& w : queued_) ::close(w.fd);
    for (int fd : unjudged_) ::close(fd);
  }
  TAcceptor(const TAcceptor&) = delete;
  TAcceptor& operator=(const TAcceptor&) = delete;

  bool Valid() const { return epoll_.Valid(); }

  // One wait and what it brought; false when accepting failed for good.
  bool Step() {
    epoll_event events[64];
    const int ready = ::epoll_pwait(epoll_.Get(), events, 64, WaitMs(), &open_mask_);
    if (ready < 0 && errno != EINTR) return false;
    if (ready < 0 || g_stop) return true;
    bool accept = false;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        accept = true;
      } else if (std::find(unjudged_.begin(), unjudged_.end(), fd) != unjudged_.end()) {
        ::close(fd);
        std::erase(unjudged_, fd);
      } else {
        Look(fd, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
    }
    StartQueued();
    Expire(waiting_);
    Expire(queued_);
    return !accept || AcceptNew();
  }

 private:
  void Watch(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event);
  }

  int WaitMs() const {
    int64_t first = INT64_MAX;
    if (!waiting_.empty()) first = waiting_.front().since;
    if (!queued_.empty()) first = std::min(first, queued_.front().since);
    if (first == INT64_MAX) return -1;
    return static_cast<int>(std::clamp<int64_t>(first + service_.options.read_timeout_ms - MonotonicMs(), 0, 60000));
  }

  // New bytes (or the end) on a waiting connection.
  void Look(int fd, bool peer_done) {
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [fd](const TWaiting& w) { return w.fd == fd; });
    if (it == waiting_.end()) return;
    const TWaiting connection = *it;
    static char peek[kUnauthorisedRequestBytes];
    const ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    const std::string_view seen(peek, n > 0 ? static_cast<size_t>(n) : 0);
    const bool shows_token = ShowsToken(seen, token_);
    // Judged (and answered) by a worker: the end of the stream, a line
    // without the token, or too much without it.
    const bool judge = !shows_token &&
                       (n == 0 || peer_done || seen.find('\n') != std::string_view::npos || seen.size() >= sizeof peek);
    if (n > 0 && !shows_token && !judge) return;  // edge-triggered: the next bytes wake it again
    waiting_.erase(it);
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    if (n < 0) {
      ::close(fd);
    } else if (shows_token) {
      StartWorker(connection, false);
    } else {
      queued_.push_back(connection);
    }
  }

  void StartQueued() {
    while (!queued_.empty() && unjudged_.size() < kMaxUnjudgedWorkers) {
      const TWaiting connection = queued_.front();
      queued_.erase(queued_.begin());
      StartWorker(connection, true);
    }
  }

  void Expire(std::vector<TWaiting>& list) {
    const int64_t now = MonotonicMs();
    while (!list.empty() && now - list.front().since >= service_.options.read_timeout_ms) {
      const int fd = list.front().fd;
      static_cast<void>(::send(fd, kTimedOutReply, sizeof kTimedOutReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL));
      ::close(fd);
      list.erase(list.begin());
    }
  }

  bool AcceptNew() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return true;
        // Out of descriptors: the oldest waiting connection makes room.
        if ((errno == EMFILE || errno == ENFILE) && DropOldest()) continue;
        return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      }
      const TWaiting connection{conn, MonotonicMs()};
      if (StartedAtOnce(connection)) continue;
      if (waiting_.size() + queued_.size() >= kMaxWaitingConnections) DropOldest();
      waiting_.push_back(connection);
      Watch(conn, EPOLLIN | EPOLLRDHUP | EPOLLET);
    }
    return true;
  }

  // A client commonly sends its request line right after connecting: when
  // the bytes already there show the token, the worker starts now, without
  // a round through epoll. Anything else is looked at as it comes.
  bool StartedAtOnce(const TWaiting& connection) {
    char seen[kFirstLookBytes];
    const ssize_t n = ::recv(connection.fd, seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 || !ShowsToken(std::string_view(seen, static_cast<size_t>(n)), token_)) return false;
    StartWorker(connection, false);
    return true;
  }

  bool DropOldest() {
    std::vector<TWaiting>& list = waiting_.empty() ? queued_ : waiting_;
    if (list.empty()) return false;
    ::close(list.front().fd);
    list.erase(list.begin());
    return true;
  }

  // Not the common child set-up: the child goes on as this service, with its
  // state and the client's descriptor, and runs no other program.
  void StartWorker(const TWaiting& connection, bool judging) {
    int judged[2] = {-1, -1};
    if (judging && ::pipe2(judged, O_CLOEXEC) != 0) {
      ::close(connection.fd);
      return;
    }
    // _Fork runs no fork handlers and takes no library locks, whose writes
    // each cost a copied page in both processes; the serving process has one
    // thread, so the worker finds the library's state as fork would leave it.
    const pid_t pid = ::_Fork();
    if (pid == 0) {
      if (judging) ::close(judged[0]);
      for (const TWaiting& w : waiting_) ::close(w.fd);
      for (const TWaiting& w : queued_) ::close(w.fd);
      for (int fd : unjudged_) ::close(fd);
      ServeConnection(connection, judged[1]);
    }
    ::close(connection.fd);
    if (!judging) return;
    ::close(judged[1]);
    if (pid < 0) {
      ::close(judged[0]);
      return;
    }
    unjudged_.push_back(judged[0]);
    Watch(judged[0], EPOLLIN);
  }

  // Each connection gets a forked copy of this process that runs no other
  // program: there is nothing to exec, so the shared exec child set-up does
  // not apply; the worker resets the signals the parent handles instead.
  [[noreturn]] void ServeConnection(const TWaiting& connection, int judged_fd) {
    const int conn = connection.fd;
    ::close(listener_);
    epoll_.Reset();
    ResetHandler(SIGCHLD);
    ResetHandler(SIGTERM);
    ResetHandler(SIGINT);
    ::sigprocmask(SIG_SETMASK, &open_mask_, nullptr);
    const TConnectionLimits limits{.read_deadline_ms = connection.since + service_.options.read_timeout_ms,
                                   .judged_fd = judged_fd};
    try {
      HandleConnection(conn, service_, limits);
    } catch (const std::exception& e) {
      SendServiceError(conn, std::string("internal error: ") + e.what());
    } catch (...) {
      SendServiceError(conn, "internal error: unknown");
    }
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
    ::_exit(0);
  }

  int listener_;
  const TServiceContext& service_;
  const sigset_t& open_mask_;
  UniqueFd epoll_;
  const std::string& token_;
  std::vector<TWaiting> waiting_;  // accept order
  std::vector<TWaiting> queued_;   // for a judging worker, oldest first
  std::vector<int> unjudged_;
};

// SIGTERM and SIGINT stay blocked except inside the wait, so a stop signal
// that arrives just before it still ends it at once.
void AcceptLoop(int listener, const TServiceContext& service) {
  sigset_t stop_signals, open_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &open_mask);
  sigdelset(&open_mask, SIGTERM);
  sigdelset(&open_mask, SIGINT);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  {
    TAcceptor acceptor(listener, service, open_mask);
    while (acceptor.Valid() && !g_stop && acceptor.Step()) {
    }
  }
  ::sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

}  // namespace

std::string NewToken() {
  std::string hex;
  if (!RandomHex(32, hex)) throw EFileError("cannot read random bytes for the service token");
  return hex;
}

bool ReadServiceToken(const std::string& path, std::string& token, std::string& error) {
  token.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.Valid()) {
    error = errno == ELOOP ? "the token file " + path + " is a symbolic link"
                           : "cannot open the token file " + path + ": " + ErrnoText();
    return false;
  }
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the token file " + path + " is not a regular file";
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "the token file " + path + " may be written by others (mode " + mode + "); make it 0600";
    return false;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    error = "the token file " + path + " is readable by others (mode " + mode + "); make it 0600 or 0640";
    return false;
  }
  const TReadAllResult read = ReadAllFd(fd.Get(), kMaxTokenFileBytes, static_cast<size_t>(st.st_size));
  if (!read.ok) {
    error = "cannot read the token file " + path + ": " + ErrnoText(read.err);
    return false;
  }
  if (read.over_limit) {
    error = "the token file " + path + " is larger than " + std::to_string(kMaxTokenFileBytes) + " bytes";
    return false;
  }
  token = TrimControls(read.data);
  if (token.empty()) {
    error = "the token file " + path + " is empty";
    return false;
  }
  return true;
}

std::string RunsDir(const TServiceOptions& options) { return WithSlash(options.state) + "runs"; }

void RemoveRunFile(const TServiceOptions& options, const std::string& run_id) {
  ::unlink((RunsDir(options) + "/" + run_id + ".run").c_str());
}

void WriteRunFile(const TServiceOptions& options, const std::string& run_id, const std::string& adapter_id,
                  const std::string& chat) {
  const std::string dir = RunsDir(options);
  MakeFolders(dir);
  const std::string text = std::to_string(::getpid()) + "\n" + adapter_id + "\n" +
                           std::to_string(static_cast<int64_t>(std::time(nullptr))) + "\n" + chat + "\n" +
                           StartTicks(::getpid()) + "\n" + ProcLink("/proc/self/exe") + "\n";
  const TReplaceResult saved = ReplaceFileAtomic(dir + "/" + run_id + ".run", text, 0600);
  if (!saved.ok) throw EFileError("cannot write the run file: " + saved.error);
}

std::string RunFileChat(const std::vector<std::string>& lines) { return lines.size() >= 4 ? lines[3] : std::string(); }

Json ListRuns(const TServiceOptions& options, int32_t& count) {
  Json runs = Json::array();
  count = 0;
  for (const TRunFileEntry& file : LiveRunFiles(options, 0)) {
    int64_t started = 0;
    if (!ParseDecimal(file.lines[2], started)) started = 0;
    Json entry = Json::object();
    entry["run_id"] = file.run_id;
    entry["pid"] = file.pid;
    entry["adapter"] = file.lines[1];
    entry["started"] = started;
    entry["chat"] = RunFileChat(file.lines);
    runs.push_back(std::move(entry));
    ++count;
  }
  return runs;
}

bool SignalRun(const TServiceOptions& options, const std::string& run_id, pid_t serve_pid) {
  bool signalled = false;
  for (const TRunFileEntry& entry : LiveRunFiles(options, serve_pid)) {
    if (entry.run_id == run_id && entry.worker == EWorker::Known && ::kill(entry.pid, SIGTERM) == 0) {
      signalled = true;
    }
  }
  return signalled;
}

bool IsServiceWorker(pid_t pid, pid_t serve_pid) {
  if (pid <= 1 || ParentOf(pid) != serve_pid) return false;
  const std::string exe = ProcLink("/proc/" + std::to_string(pid) + "/exe");
  return !exe.empty() && exe == ProcLink("/proc/" + std::to_string(serve_pid) + "/exe");
}

int CreateListenSocket(const TServiceOptions& options, std::string& error, TSocketFileId* bound) {
  const std::string& path = options.socket;
  if (path.size() > kMaxSocketPath) {
    error = "socket path too long (limit about 100 bytes)";
    return -1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "not a socket, left alone: " + path;
      return -1;
    }
    if (SomeoneListens(path)) {
      error = "another vlmengine is already serving " + path;
      return -1;
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.Valid()) {
    error = "socket() failed";
    return -1;
  }
  ::umask(077);
  const sockaddr_un address = SocketAddress(path);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "bind failed for " + path;
    return -1;
  }
  if (bound && ::lstat(path.c_str(), &st) == 0) *bound = {.device = st.st_dev, .inode = st.st_ino};
  if (!options.group.empty()) {
    gid_t gid = 0;
    if (!LookUpGroupId(options.group, gid)) {
      error = "no such group: " + options.group;
      return -1;
    }
    static_cast<void>(::chown(path.c_str(), static_cast<uid_t>(-1), gid));
  }
  static_cast<void>(::chmod(path.c_str(), static_cast<mode_t>(options.socket_mode)));
  if (::listen(fd.Get(), 64) != 0) {
    error = "listen failed";
    return -1;
  }
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  return fd.Release();
}

void OnStopSignal(int signal_number) {
  (void)signal_number;
  g_stop = 1;
}

int32_t Serve(const TServiceOptions& given) {
  TServiceOptions options = given;
  ::umask(077);
  MakePrivateStateFolder(options.state);
  MakeFolders(RunsDir(options));
  if (options.token_file.empty()) options.token_file = WithSlash(options.state) + "token";
  struct stat st {};
  if (::lstat(options.token_file.c_str(), &st) != 0) CreateTokenFile(options.token_file, options.group);
  std::string token, error;
  if (!ReadServiceToken(options.token_file, token, error)) {
    std::cerr << "vlmengine serve: " + error + "\n";
    return 1;
  }
  TAdapterList adapters;
  if (!adapters.LoadDirectory(options.adapters_dir, error)) throw EFileError(error);
  TSessionStore sessions(WithSlash(options.state) + "sessions.json");
  TSocketFileId bound;
  const UniqueFd listener(CreateListenSocket(options, error, &bound));
  if (!listener.Valid()) {
    std::cerr << "vlmengine serve: " + error + "\n";
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  InstallHandler(SIGTERM, OnStopSignal);
  InstallHandler(SIGINT, OnStopSignal);
  ::signal(SIGCHLD, SIG_IGN);
  std::cerr << "vlmengine " << kServiceVersion << " serving " << options.socket << "  (" << adapters.Count()
            << " adapters, state " << options.state << ")\n";
  std::cerr.flush();
  AcceptLoop(listener.Get(), {.options = options, .adapters = adapters, .sessions = sessions, .token = token});
  ShutDown(options);
  // Only the file this service bound: another instance may have bound the
  // path since.
  if (IsSocketFile(options.socket, bound)) ::unlink(options.socket.c_str());
  return 0;
}

int ServeMode(const TModeContext& context) {
  TServiceOptions options;
  std::string complaint;
  if (!FillServiceOptions(context.params, options, complaint)) {
    std::cerr << complaint + "\n";
    return 2;
  }
  return Serve(options);
}
