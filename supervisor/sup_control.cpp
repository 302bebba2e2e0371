/*
 * Turns one request line from a local socket into a call on the supervisor and one JSON reply.
 * Serve takes events from the epoll set and hands each client to OnClient, which gathers bytes up
 * to a line feed and passes them to ControlReply. That checks the token, and Dispatch picks a
 * handler that acts through TControlOps. The reply then goes out through StartWriting, at once or
 * as the socket takes it. The map of clients, with a phase and a deadline for each, is the shared
 * state, and ExpireDeadlines and ArmTimer work from it.
 */
#include "sup_control.hpp"
#include "sup_util.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/utf8.hpp"
#include "sup_guard.hpp"
#include "sup_jobs.hpp"
#include "sup_proc.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int64_t kTailBytes = 262144;
// Client events carry their descriptor as the key, so the listener and the timer use the two
// highest 64-bit values, which no descriptor can equal.
constexpr uint64_t kListenKey = UINT64_MAX;
constexpr uint64_t kTimerKey = UINT64_MAX - 1;

Json ErrorReply(const std::string& message) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = message;
  return reply;
}

Json OkReply() {
  Json reply = Json::object();
  reply["ok"] = true;
  return reply;
}

// Takes as long for every wrong token of any length.
bool TokenMatches(const std::string& sent, const std::string& token) {
  // An empty token would match an empty or missing one from the client, so it refuses everybody
  // instead.
  if (token.empty()) return false;
  // A wrong length is noted in diff rather than returned, and the loop runs over the expected
  // token whatever was sent. With "abc" sent for "abcd", diff starts at 1, the missing fourth byte
  // counts as 0, and 0 ^ 'd' (0x64) makes it 0x65, so the result is false.
  unsigned diff = sent.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char s = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
    diff |= s ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

// The number of lines asked for, brought into the range of int; 50 when the member is missing or
// is no number. Zero and negative counts pass through, and TailLines answers them with empty text.
int LinesMember(const Json& request) {
  const Json* lines = JsonMember(request, "lines");
  if (!lines) return 50;
  if (lines->is_number_integer()) {
    // An unsigned value is capped before the cast, since one above INT64_MAX would turn negative:
    // 18446744073709551615 becomes INT_MAX, not -1.
    const int64_t n = lines->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(lines->get<uint64_t>(), INT_MAX))
                          : lines->get<int64_t>();
    return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
  }
  if (lines->is_number_float()) {
    const double d = lines->get<double>();
    // Only NaN differs from itself. It has to be caught here because clamp would let it through
    // and casting it to int is undefined.
    if (!(d == d)) return 0;
    return static_cast<int>(std::clamp(d, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  }
  return 50;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so that one of the zero bytes set above is
  // left to end it.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Someone accepts connections on the socket file at `path`.
bool SomeoneListens(const sockaddr_un& addr) {
  // Connecting is the test because a socket file outlives the process that bound it: with no
  // listener behind it the connect is refused. The probe connection closes on return, and the
  // other side sees a client that sent nothing.
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A parsed, authorised request: the whole object and its "name" member.
struct TControlRequest {
  // A reference to the object parsed in ControlReply. Handlers run to their end inside that call,
  // so none may keep the request for later.
  const Json& body;
  std::string name;
};

using TControlHandler = Json (*)(const TControlRequest& request, TControlOps& ops);

Json PingReply(const TControlRequest&, TControlOps&) {
  Json reply = OkReply();
  reply["version"] = TSupervisor::kVersion;
  reply["pid"] = static_cast<int64_t>(::getpid());
  return reply;
}

Json StatusReply(const TControlRequest&, TControlOps& ops) { return ops.Status(); }

// Start, stop and restart share their shape: act, then log on success.
Json ServiceOpReply(const std::string& op, const std::string& error, const std::string& name, TControlOps& ops) {
  if (!error.empty()) return ErrorReply(error);
  ops.Log("control: " + op + " " + Quoted(name));
  return OkReply();
}

Json StartReply(const TControlRequest& request, TControlOps& ops) {
  return ServiceOpReply("start", ops.StartService(request.name), request.name, ops);
}

Json StopReply(const TControlRequest& request, TControlOps& ops) {
  return ServiceOpReply("stop", ops.StopService(request.name), request.name, ops);
}

Json RestartReply(const TControlRequest& request, TControlOps& ops) {
  return ServiceOpReply("restart", ops.RestartService(request.name), request.name, ops);
}

Json SignalReply(const TControlRequest& request, TControlOps& ops) {
  const std::string& name = request.name;
  pid_t pid = 0;
  // The service is checked before the signal name and the scope, so a request wrong in several
  // ways gets the error about the service. The pid is filled in only when the refusal is empty.
  const std::string refusal = ops.SignalTarget(name, pid);
  if (!refusal.empty()) return ErrorReply(refusal);
  const std::string sig = JsonStr(request.body, "sig", "INT");
  const std::string scope = JsonStr(request.body, "scope", "children");
  const int number = SignalNumber(sig);
  // SignalNumber uses 0 for a name outside its list. It must not go further, as signal 0 only
  // tests whether a process exists and sends nothing.
  if (number == 0) return ErrorReply("signal not allowed (INT, TERM, HUP, USR1, USR2): " + sig);
  if (scope != "children" && scope != "group" && scope != "leader") {
    return ErrorReply("scope must be children, group or leader");
  }
  const TSignalScopeResult signalled = SignalScope(pid, number, scope);
  if (signalled.status != ESignalScope::Sent) return ErrorReply("scope must be children, group or leader");
  const int count = signalled.count;
  ops.Log("control: signal " + sig + " (" + scope + ") to " + Quoted(name) + ": " + std::to_string(count) +
          " process(es)");
  Json reply = OkReply();
  reply["signalled"] = count;
  return reply;
}

Json RunJobReply(const TControlRequest& request, TControlOps& ops) {
  pid_t pid = 0;
  const std::string error = ops.RunJob(request.name, pid);
  if (!error.empty()) return ErrorReply(error);
  Json reply = OkReply();
  reply["pid"] = static_cast<int64_t>(pid);
  return reply;
}

Json LogsReply(const TControlRequest& request, TControlOps& ops) {
  const std::string& name = request.name;
  std::string path;
  // A log file that does not exist yet is no error: TailLines succeeds with empty text, and the
  // reply is ok.
  if (!ops.LogFileOf(name, path)) return ErrorReply("no such service or job: " + name);
  std::string text, error;
  if (!TailLines(path, LinesMember(request.body), text, error))
    return ErrorReply("cannot read the log of " + name + ": " + error);
  Json reply = OkReply();
  reply["text"] = std::move(text);
  return reply;
}

Json GuardCheckReply(const TControlRequest&, TControlOps& ops) {
  ops.GuardCheck();
  return OkReply();
}

// Applied before the reply, so that ok says the new configuration is in
// force and a refusal reaches the one who asked.
Json ReloadReply(const TControlRequest&, TControlOps& ops) {
  const std::string refusal = ops.Reload();
  return refusal.empty() ? OkReply() : ErrorReply(refusal);
}

Json ShutdownReply(const TControlRequest&, TControlOps& ops) {
  // In TControlPart this only sets the stop flag and wakes the loop. Control returns here first,
  // so the reply is sent, or at least begun, before the loop sees the flag and starts to shut
  // down.
  ops.Shutdown();
  return OkReply();
}

// Every operation of the protocol; names are matched exactly (case counts).
const struct {
  std::string_view op;
  TControlHandler handler;
} kControlOps[] = {
    {"ping", PingReply},      {"status", StatusReply},     {"start", StartReply},
    {"stop", StopReply},      {"restart", RestartReply},   {"signal", SignalReply},
    {"run_job", RunJobReply}, {"logs", LogsReply},         {"guard_check", GuardCheckReply},
    {"reload", ReloadReply},  {"shutdown", ShutdownReply},
};

// Finds the handler by a linear search of the table. A new operation needs a handler and a row in
// kControlOps, nothing here. The token has been checked by the time this runs.
Json Dispatch(const Json& request, TControlOps& ops) {
  const std::string op = JsonStr(request, "op");
  for (const auto& entry : kControlOps) {
    if (entry.op == op) return entry.handler(TControlRequest{request, JsonStr(request, "name")}, ops);
  }
  return ErrorReply("unknown op: " + op);
}

}  // namespace

int SignalNumber(const std::string& name) {
  static const struct {
    const char* Name;
    int Number;
  } kAllowed[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  for (const auto& a : kAllowed) {
    if (name == a.Name || name == std::string("SIG") + a.Name) return a.Number;
  }
  return 0;
}

bool TailLines(const std::string& path, int n, std::string& text, std::string& error) {
  text.clear();
  // Non-blocking, so that a FIFO put in place of a log cannot hang the loop.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    // A missing file, or a missing folder on the way to it, counts as a log that has not been
    // written yet.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    error = "cannot open " + path + ": " + ErrnoText();
    return false;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    error = "cannot read " + path + ": " + ErrnoText();
    return false;
  }
  if (!S_ISREG(st.st_mode) || n <= 0) return true;
  // Only the end of a large file is read. At 300000 bytes, from is 37856 and the buffer holds the
  // last 262144 bytes; a file of 1000 bytes is read whole from 0.
  const off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  std::string data(static_cast<size_t>(std::min<int64_t>(st.st_size, kTailBytes)), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::pread(fd.Get(), data.data() + got, data.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = "cannot read " + path + ": " + ErrnoText();
      return false;
    }
    // The file became shorter after fstat, as happens when a log is truncated. What was read so
    // far is kept, and the resize below cuts off the unused zero bytes.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);

  // The views point into data, which must not change until the text is built.
  std::vector<std::string_view> lines;
  const std::string_view all(data);
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\n' && all[i] != '\r') continue;
    lines.push_back(all.substr(start, i - start));
    // Steps over the line feed of a CR LF pair, which would otherwise count as an empty line of
    // its own.
    if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < all.size()) lines.push_back(all.substr(start));
  // For "a\r\nb\n\nc" the lines are "a", "b", "" and "c". With n = 2, first is 2 and the text is
  // "\nc\n": empty lines count, and the unfinished last line gains a line feed.
  const size_t first = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  // Beyond bad bytes in the log itself, the window may start in the middle of a multi-byte
  // character, and the text has to be valid UTF-8 to go into a JSON reply.
  text = SanitizeUtf8(text);
  return true;
}

Json ControlReply(std::string_view received, const std::string& token, TControlOps& ops, bool& unauthorized) {
  unauthorized = false;
  const size_t end = received.find('\n');
  // The limit is checked again here because OnClient reads in chunks of 64 KiB and its buffer can
  // pass kMaxRequest before it stops. Bytes after the first line feed are ignored.
  if (end == std::string_view::npos || end > static_cast<size_t>(TControlServer::kMaxRequest)) {
    return ErrorReply("incomplete request");
  }
  Json request;
  if (!TryParseJson(received.substr(0, end), request)) return ErrorReply("not valid JSON");
  if (!request.is_object()) return ErrorReply("must be a JSON object");
  // Nothing reaches Dispatch without passing this check. Only this failure sets unauthorized and
  // so delays the reply; a malformed request is answered at once.
  if (!TokenMatches(JsonStr(request, "token"), token)) {
    unauthorized = true;
    return ErrorReply("unauthorized");
  }
  // A handler that throws costs its client an error reply, not the supervisor its loop.
  try {
    return Dispatch(request, ops);
  } catch (const std::exception& e) {
    ops.Log(std::string("control: error while serving a request: ") + e.what());
    return ErrorReply(std::string("internal error: ") + e.what());
  }
}

std::string ReplyLine(const Json& reply) { return WriteJson(reply, TJsonForm::jfCompact) + "\n"; }

// ---- the server ---------------------------------------------------------------------

TControlServer::TControlServer(TControlOps& ops, std::string token) : ops_(ops), token_(std::move(token)) {}

TControlServer::~TControlServer() { Close(); }

bool TControlServer::Open(const TControlOptions& options, std::string& error) {
  const std::string& path = options.socket_path;
  const std::string busy = "another supervisor is already running on " + path;
  sockaddr_un addr{};
  if (!MakeAddress(path, addr)) {
    error = "the control socket path is empty or too long: " + path;
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket may be replaced. An ordinary file at the path points to a wrong configuration
    // and is left alone.
    if (!S_ISSOCK(st.st_mode)) {
      error = "cannot bind " + path + ": a file that is not a socket is in the way";
      return false;
    }
    if (SomeoneListens(addr)) {
      error = busy;
      return false;
    }
    ::unlink(path.c_str());
  }
  listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_.Valid()) {
    error = "cannot create the control socket: " + ErrnoText();
    return false;
  }
  ::umask(077);
  if (::bind(listen_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = "cannot bind " + path;
    // socket_path_ is still empty at this point, so a later Close does not delete a file that this
    // server did not create.
    listen_.Reset();
    return false;
  }
  // Device and inode identify the file just bound. Close compares them, so it leaves alone a
  // socket that another process has since put at the same path.
  if (::lstat(path.c_str(), &st) == 0) {
    socket_path_ = path;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  gid_t gid = 0;
  // An unknown group or a failed change is not an error: the socket keeps its group and still gets
  // its mode below.
  if (!options.group.empty() && LookUpGroup(options.group, gid)) {
    static_cast<void>(::lchown(path.c_str(), static_cast<uid_t>(-1), gid) == 0);
  }
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerKey;
  const bool ready =
      epoll_.Valid() && timer_.Valid() && ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, timer_.Get(), &ev) == 0;
  // The mode is set before listen. Connections to a socket that is bound but not listening are
  // refused, so no client gets in under other permissions than the configured ones.
  if (::chmod(path.c_str(), static_cast<mode_t>(options.mode) & 07777) != 0 || !ready ||
      ::listen(listen_.Get(), 16) != 0) {
    error = "cannot set up the control socket " + path + ": " + ErrnoText();
    Close();
    return false;
  }
  WatchListener(true);
  return true;
}

// May be called more than once, and on a server that never opened: the cleared socket_path_ and
// the reset descriptors leave a second call nothing to do. The destructor relies on this.
void TControlServer::Close() {
  clients_.clear();
  listening_ = false;
  listen_.Reset();
  struct stat st {};
  if (!socket_path_.empty() && ::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlink(socket_path_.c_str());
  }
  socket_path_.clear();
  timer_.Reset();
  epoll_.Reset();
}

// Puts the listener into the epoll set or takes it out. While kMaxClients are connected it has to
// be out: a waiting connection would keep the set readable and the supervisor's loop would spin.
// New connections wait in the backlog meanwhile.
void TControlServer::WatchListener(bool on) {
  if (!listen_.Valid() || !epoll_.Valid() || on == listening_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  if (on) {
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listen_.Get(), &ev) == 0) listening_ = true;
  } else {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listen_.Get(), &ev);
    listening_ = false;
  }
}

void TControlServer::Serve() {
  if (!epoll_.Valid()) return;
  epoll_event events[32];
  // A timeout of 0 returns at once with what is ready. Events beyond 32 are not lost, since the
  // set is level-triggered and reports them in the next call.
  const int n = ::epoll_wait(epoll_.Get(), events, 32, 0);
  bool accept = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kListenKey) {
      // Accepting waits until the whole batch is handled. A client dropped in the batch frees its
      // descriptor number, and a connection accepted straight away could get that number and then
      // a stale event meant for the old client.
      accept = true;
    } else if (key == kTimerKey) {
      uint64_t expirations = 0;
      // The count is of no interest, but a timerfd stays readable until it is read. The deadlines
      // themselves are handled below in every call.
      static_cast<void>(::read(timer_.Get(), &expirations, sizeof expirations));
    } else {
      OnClient(static_cast<int>(key), events[i].events, MonotonicMs());
    }
  }
  if (accept) AcceptSome();
  // The order matters: expiring clients frees places, the listener is then watched according to
  // the count that remains, and the timer is armed last from the deadlines still in force.
  ExpireDeadlines(MonotonicMs());
  WatchListener(clients_.size() < kMaxClients);
  ArmTimer();
}

void TControlServer::AcceptSome() {
  // Taking at most 8 per call keeps a burst of connections from holding up supervision. The rest
  // leave the listener readable for the next call.
  for (int i = 0; i < kAcceptPerPass && clients_.size() < kMaxClients; ++i) {
    const int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int64_t now = MonotonicMs();
    TClient& client = clients_[fd];
    client.fd.Reset(fd);
    // The deadline covers the whole request and is not moved when bytes arrive, so sending one
    // byte at a time does not keep a connection open.
    client.deadline = now + kReadMs;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(fd);
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      clients_.erase(fd);
      continue;
    }
    // The request usually arrives with the connection.
    OnClient(fd, EPOLLIN, now);
  }
}

void TControlServer::OnClient(int fd, uint32_t events, int64_t now) {
  const auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  TClient& client = it->second;
  if (client.phase == phDelaying) {
    // epoll reports errors and hang-ups even with an event mask of 0. Unless the client is dropped
    // here, the same event would return in every pass until the delay ends.
    if (events & (EPOLLERR | EPOLLHUP)) Drop(fd);
    return;
  }
  if (client.phase == phWriting) {
    if (!WriteSome(client) || client.written >= client.buffer.size()) Drop(fd);
    return;
  }
  char chunk[65536];
  // Reads until a line feed is in, the size limit is passed or the socket is empty. In the last
  // case the client stays in phReading and keeps what it has sent. A client that closes before its
  // line feed is dropped without a reply.
  while (client.buffer.find('\n') == std::string::npos && client.buffer.size() <= kMaxRequest) {
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) {
      Drop(fd);
      return;
    }
    client.buffer.append(chunk, static_cast<size_t>(r));
  }
  bool unauthorized = false;
  const Json reply = ControlReply(client.buffer, token_, ops_, unauthorized);
  // The operation may have dropped this client (never today), so look again.
  const auto again = clients_.find(fd);
  if (again == clients_.end()) return;
  TClient& c = again->second;
  c.buffer = ReplyLine(reply);
  c.written = 0;
  if (!unauthorized) {
    StartWriting(c, now);
    return;
  }
  c.phase = phDelaying;
  // The clock is read anew, so the delay runs from the end of the check. ExpireDeadlines sends the
  // finished reply when it is over.
  c.deadline = MonotonicMs() + kUnauthorizedMs;
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = static_cast<uint64_t>(fd);
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev);
}

// The client may be destroyed on return, because StartWriting drops it once the reply is out or
// the send fails. Callers must not use the reference afterwards.
void TControlServer::Answer(TClient& client, const Json& reply, int64_t now) {
  client.buffer = ReplyLine(reply);
  client.written = 0;
  StartWriting(client, now);
}

void TControlServer::StartWriting(TClient& client, int64_t now) {
  const int fd = client.fd.Get();
  // Most replies fit into the socket buffer and are finished here. Only a remainder moves the
  // client to phWriting, where EPOLLOUT events carry on from written.
  if (!WriteSome(client) || client.written >= client.buffer.size()) {
    Drop(fd);
    return;
  }
  client.phase = phWriting;
  client.deadline = now + kWriteMs;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = static_cast<uint64_t>(fd);
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev);
}

// False when the client is gone.
bool TControlServer::WriteSome(TClient& client) {
  while (client.written < client.buffer.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // supervisor.
    const ssize_t w = ::send(client.fd.Get(), client.buffer.data() + client.written,
                             client.buffer.size() - client.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    // True here means only that the client is still there. The caller compares written with the
    // buffer size to learn whether the reply is complete.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w <= 0) return false;
    client.written += static_cast<size_t>(w);
  }
  return true;
}

void TControlServer::Drop(int fd) {
  if (epoll_.Valid()) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  clients_.erase(fd);
}

void TControlServer::ExpireDeadlines(int64_t now) {
  // The descriptors are collected first because answering and dropping erase entries from
  // clients_, which would break the loop over it. Each step erases at most its own client, so at()
  // finds the later ones.
  std::vector<int> due;
  for (const auto& [fd, client] : clients_) {
    if (now >= client.deadline) due.push_back(fd);
  }
  for (const int fd : due) {
    TClient& client = clients_.at(fd);
    switch (client.phase) {
      case phReading:
        // A client that never finishes its request is told so, and if it does not read that either
        // it gets kWriteMs more: at most about 400 + 2000 ms in all.
        Answer(client, ErrorReply("incomplete request"), now);
        break;
      case phDelaying:
        StartWriting(client, now);
        break;
      case phWriting:
        Drop(fd);
        break;
    }
  }
}

void TControlServer::ArmTimer() {
  if (!timer_.Valid()) return;
  // Zero stands for no client. The spec then stays all zero, which disarms the timer.
  int64_t first = 0;
  for (const auto& [fd, client] : clients_) {
    if (first == 0 || client.deadline < first) first = client.deadline;
  }
  itimerspec spec{};
  if (first > 0) {
    // The deadline is passed as an absolute time: 12345 ms becomes 12 s and 345000000 ns. One that
    // has already passed fires at once, so none is missed between the check and this call.
    spec.it_value.tv_sec = static_cast<time_t>(first / 1000);
    spec.it_value.tv_nsec = static_cast<long>((first % 1000) * 1000000);
  }
  ::timerfd_settime(timer_.Get(), first > 0 ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

// ---- the supervisor's part -------------------------------------------------------------

namespace {

uint64_t NowTick() { return static_cast<uint64_t>(MonotonicMs()); }

}  // namespace

TControlPart::TControlPart(TSupervisor& sup) : sup_(sup) {}

bool TControlPart::Open(TSupervisor& sup, std::string& error) {
  TControlOptions options;
  options.socket_path = sup.Conf->ControlSocket;
  options.group = sup.Conf->ControlGroup;
  options.mode = sup.Conf->ControlMode;
  // The server takes its own copy of the token, so Open has to come after the token has been read,
  // as Startup does.
  server_ = std::make_unique<TControlServer>(*this, sup.Token);
  if (server_->Open(options, error)) return true;
  // Without a server WaitFd returns -1, and the loop leaves this part out of its poll.
  server_.reset();
  return false;
}

void TControlPart::OnReadable(TSupervisor&) {
  if (server_) server_->Serve();
}

void TControlPart::Close(TSupervisor&) { server_.reset(); }

TSvcRt* TControlPart::LiveService(const std::string& name) {
  TSvcRt* r = sup_.ServiceByName(name);
  // A service marked for removal is treated as unknown, so a client cannot start it again while it
  // is on its way out.
  return r && r->Pending != spRemove ? r : nullptr;
}

Json TControlPart::Status() { return sup_.StatusJson(NowTick()); }

std::string TControlPart::StartService(const std::string& name) {
  TSvcRt* r = LiveService(name);
  if (!r) return "no such service: " + name;
  // An empty return means that the service exists and the event was fired, not that the process is
  // up. Status shows what came of it.
  sup_.Fire(*r, seStart, NowTick());
  return "";
}

std::string TControlPart::StopService(const std::string& name) {
  TSvcRt* r = LiveService(name);
  if (!r) return "no such service: " + name;
  sup_.Fire(*r, seStop, NowTick());
  return "";
}

std::string TControlPart::RestartService(const std::string& name) {
  TSvcRt* r = LiveService(name);
  if (!r) return "no such service: " + name;
  sup_.Fire(*r, seRestart, NowTick());
  return "";
}

std::string TControlPart::SignalTarget(const std::string& name, pid_t& pid) {
  const TSvcRt* r = LiveService(name);
  if (!r) return "no such service: " + name;
  // Pids of 1 and below are kept out because kill gives 0 and negative values a special meaning: 0
  // is the caller's own group and -1 every process it may signal.
  if ((r->State != ssStarting && r->State != ssRunning) || r->Pid <= 1) return "service is not running: " + name;
  pid = r->Pid;
  return "";
}

std::string TControlPart::RunJob(const std::string& name, pid_t& pid) {
  TJobs* jobs = SupJobs(sup_);
  if (!jobs) return "no such job: " + name;
  const TRunJobResult result = jobs->RunNow(name, JobClockNow(NowTick()));
  if (!result.Ok) return result.Error;
  pid = result.Pid;
  return "";
}

bool TControlPart::LogFileOf(const std::string& name, std::string& path) {
  // Services come first, then jobs, then the supervisor's own log, so a service or job named
  // "supervisor" hides that log.
  if (const TSvcRt* r = sup_.ServiceByName(name)) {
    path = r->LogPath;
    return true;
  }
  if (TJobs* jobs = SupJobs(sup_)) {
    if (const TJobRt* job = jobs->JobByName(name)) {
      path = job->LogPath;
      return true;
    }
  }
  if (name != "supervisor") return false;
  path = sup_.LogPath;
  return true;
}

void TControlPart::GuardCheck() {
  if (TGuards* guards = SupGuards(sup_)) guards->CheckAll();
}

// Runs within this call rather than through RequestReload, whose flag would be acted on only in
// the next pass, after the reply.
std::string TControlPart::Reload() { return sup_.Reload(); }

void TControlPart::Shutdown() { sup_.RequestStop(); }

void TControlPart::Log(const std::string& message) { sup_.Log(message); }
