#include "srv_main.hpp"

#include "common/clock.hpp"
#include "common/cmdline.hpp"
#include "common/tcp_owner.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "srv_bridge.hpp"
#include "srv_listen.hpp"
#include "srv_log.hpp"
#include "srv_peer_share.hpp"
#include "srv_php.hpp"
#include "srv_response.hpp"
#include "srv_router.hpp"
#include "srv_spool_quota.hpp"
#include "srv_tls.hpp"
#include "srv_version.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr char kUsage[] = "usage: vlmserver run|check --config FILE";
constexpr char kHelp[] =
    "usage: vlmserver run|check --config FILE [--port N]\n"
    "       vlmserver version\n"
    "  run      serve the configuration's mounts until SIGTERM or SIGINT\n"
    "  check    load and list the configuration, test its TLS files, and exit\n"
    "  version  print the version and exit\n"
    "  --config FILE  the server configuration (JSON)\n"
    "  --port N       listen on port N instead of the configuration's listen.port\n";
constexpr int kAcceptTickMs = 200;
constexpr int64_t kStopGraceMs = 5000;
constexpr int kTermTries = 40;
constexpr int kReapPauseMs = 50;
constexpr int32_t kBusyWriteMs = 2000;
constexpr int kDrainPieces = 65;
constexpr int64_t kDrainPiece = 8192;
constexpr int32_t kLingerMs = 2000;
constexpr int64_t kLingerBytes = 8 << 20;
// Connections taken per wake-up of the accept loop.
constexpr int kAcceptBatch = 32;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void PauseMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

// Items joined by ","; an item holding a byte up to the space, a comma or a
// double quote is quoted with its double quotes doubled.
bool PrepareTls(const TServerConfig& cfg, std::string& error) {
  return SetupTlsContext(cfg.TlsCert, cfg.TlsKey, error);
}

int CheckConfig(const TServerConfig& cfg) {
  std::printf("configuration OK\n");
  std::printf("  listen %s:%d   allowed hosts: %s\n", cfg.ListenHost.c_str(), cfg.ListenPort,
              CommaText(cfg.AllowedHosts).c_str());
  for (const TMount& m : cfg.Mounts) {
    std::printf("  mount %s  ->  %s   index: %s\n", m.Prefix.c_str(), m.RootReal.c_str(), CommaText(m.Index).c_str());
  }
  std::printf("  php: %s -> %s\n", CommaText(cfg.PhpExtensions).c_str(), cfg.PhpFastcgi.c_str());
  std::printf("  gzip: %s\n", cfg.GzipEnabled ? "TRUE" : "FALSE");
  std::fflush(stdout);
  for (const std::string& warning : ConfigWarnings(cfg)) std::fprintf(stderr, "  %s\n", warning.c_str());
  if (cfg.TlsCert.empty()) return 0;
  std::string error;
  if (PrepareTls(cfg, error)) {
    std::printf("  https: certificate and key load, and match\n");
    return 0;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "  https: %s\n", error.c_str());
  return 1;
}

// The forked children until they are reaped, and the connections they hold
// by user.
struct TChildren {
  explicit TChildren(const TServerConfig& cfg) : Peers(cfg) {}

  TPeerShare Peers;
  TTcpOwnerQuery Owners;

  int32_t Count() const { return Peers.Count(); }
  // Reaps every child that has ended; the number reaped. No call once none
  // is left: its ECHILD would be one more page written after each fork.
  int ReapEnded() {
    int reaped = 0;
    for (pid_t pid; Count() > 0 && (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0; ++reaped) {
      if (Peers.Remove(pid)) ForgetSpoolOf(pid);
    }
    return reaped;
  }
};

// Done once here instead of in every child: reading the time zone (the first
// localtime_r would). Freed heap is kept instead of given back at once, which
// would make a child fault in fresh pages for every compressed response.
void PrepareForChildren() {
  ::tzset();
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void InstallStopHandler() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the accept loop's poll must wake up
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

[[noreturn]] void RunChild(int fd, const std::string& ip, int port, std::optional<uid_t> uid,
                           const TServerConfig& cfg) {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    TConn conn(fd, ip, port);
    conn.PeerUid = uid;
    if (!cfg.TlsCert.empty() && !StartTls(conn, cfg.Limits.HeaderTimeoutMs)) {
      conn.Close();
      ::_exit(0);
    }
    try {
      ServeConnection(conn, cfg);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection error: %s\n", e.what());
      std::fflush(stderr);
    }
    conn.Close();
  }
  ::_exit(0);
}

// Dotted quad, written without inet_ntop, whose printf code would be pages
// faulted in for every connection; IPv6 peers (of ::1) through it.
std::string PeerText(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    char text6[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text6, sizeof text6);
    return text6;
  }
  const sockaddr_in& peer = reinterpret_cast<const sockaddr_in&>(from);
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  char text[INET_ADDRSTRLEN];
  char* at = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    at = std::to_chars(at, text + sizeof text, (address >> shift) & 0xFF).ptr;
    if (shift > 0) *at++ = '.';
  }
  return std::string(text, at);
}

void AnswerBusy(int fd, const std::string& ip, int port, const TServerConfig& cfg) {
  TConn conn(fd, ip, port);
  if (!cfg.TlsCert.empty()) return;
  TRequest request;
  request.Method = "GET";
  request.Version = "HTTP/1.1";
  TResponse response(conn, &request, kBusyWriteMs);
  response.KeepAlive = false;
  response.SendResponse(503, "text/plain; charset=utf-8", "server busy: too many connections\n");
  // Only what has already arrived: the parent must not wait on one client.
  conn.LingerClose(0, 1 << 20);
}

// One accepted connection: a child for it, or the busy answer. The peer's
// address is written out by whichever process answers.
int PeerPort(const sockaddr_storage& peer) {
  return ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(peer).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(peer).sin_port);
}

using TListenFds = std::vector<UniqueFd>;

void StartChild(const TListenFds& listeners, UniqueFd client, const sockaddr_storage& peer, socklen_t peer_len,
                const TServerConfig& cfg, TChildren& children) {
  TTcpEnd theirs;
  const std::optional<uid_t> uid = TcpEndOf(reinterpret_cast<const sockaddr*>(&peer), peer_len, theirs)
                                       ? children.Owners.PeerUid(client.Get(), theirs)
                                       : std::nullopt;
  const EAdmit admit = children.Peers.Admit(uid);
  if (admit == EAdmit::Refuse) return;
  if (admit == EAdmit::Busy) {
    AnswerBusy(client.Release(), PeerText(peer), PeerPort(peer), cfg);
    return;
  }
  // Not the common child set-up: the child goes on as this server, with its
  // handlers and the client's descriptor, and runs no other program. _Fork
  // runs no fork handlers and takes no library locks, whose writes each cost
  // a copied page in both processes; this process has one thread, so the
  // child finds the library's state as consistent as fork would leave it.
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    for (const UniqueFd& fd : listeners) ::close(fd.Get());
    RunChild(client.Release(), PeerText(peer), PeerPort(peer), uid, cfg);
  }
  if (pid > 0) children.Peers.Add(pid, uid);
}

// Which listeners have a connection waiting; false when none has.
bool Waiting(const TListenFds& listeners, std::vector<pollfd>& polled, int timeout_ms) {
  polled.clear();
  for (const UniqueFd& fd : listeners) polled.push_back(pollfd{fd.Get(), POLLIN, 0});
  return ::poll(polled.data(), polled.size(), timeout_ms) > 0;
}

bool Ready(const pollfd& p) {
  pollfd again{p.fd, POLLIN, 0};
  return ::poll(&again, 1, 0) > 0;
}

// Each wake-up reaps in one pass and then takes the connections that are
// waiting on each listener, up to kAcceptBatch, asking poll rather than
// accept whether there is another (a failed accept writes errno, a page
// copied after each fork).
void AcceptLoop(const TListenFds& listeners, const TServerConfig& cfg, TChildren& children) {
  std::vector<pollfd> polled;
  while (!g_stop) {
    children.ReapEnded();
    if (!Waiting(listeners, polled, kAcceptTickMs)) continue;
    for (const pollfd& p : polled) {
      if ((p.revents & POLLIN) == 0) continue;
      for (int i = 0; i < kAcceptBatch && !g_stop; ++i) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        UniqueFd client(::accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
        if (!client.Valid()) break;
        StartChild(listeners, std::move(client), peer, peer_len, cfg, children);
        if (!Ready(p)) break;
      }
    }
  }
}

void StopSequence(TListenFds& listeners, TChildren& children) {
  std::fprintf(stderr, "vlmserver: shutting down (%d connections open)\n", children.Count());
  std::fflush(stderr);
  listeners.clear();
  const int64_t deadline = MonotonicMs() + kStopGraceMs;
  while (children.Count() > 0 && MonotonicMs() < deadline) {
    if (children.ReapEnded() == 0) PauseMs(kReapPauseMs);
  }
  for (int32_t i = 0; i < children.Count(); ++i) ::kill(children.Peers.PidAt(i), SIGTERM);
  for (int i = 0; i < kTermTries && children.Count() > 0; ++i) {
    if (children.ReapEnded() == 0) PauseMs(kReapPauseMs);
  }
}

// Reads and drops what is left of the body; true when it ended within bounds.
bool DrainBody(TBodyReader& body) {
  static char piece[kDrainPiece];
  int64_t last = 0;
  for (int i = 0; i < kDrainPieces && !body.Done; ++i) {
    last = body.Read(piece, kDrainPiece);
    if (last <= 0) break;
  }
  return last >= 0 && body.Done;
}

void AnswerUnreadable(TConn& conn, const TServerConfig& cfg, int status, const std::string& message) {
  TResponse response(conn, nullptr, cfg.Limits.WriteTimeoutMs);
  response.KeepAlive = false;
  response.ExtraHeaders = cfg.ExtraHeaders;
  response.GzipEnabled = cfg.GzipEnabled;
  response.GzipMinBytes = cfg.GzipMinBytes;
  response.GzipLevel = cfg.GzipLevel;
  SendErrorPage(response, nullptr, status, message, "");
  WriteAccessLog(conn.PeerIp, "-", "-", status, 0, 0);
}

// One request that was read; true when the connection stays open.
bool ServeRequest(TConn& conn, TRequest& request, const TServerConfig& cfg, bool last_allowed) {
  const int64_t started = MonotonicMs();
  const int64_t bytes_before = conn.BytesOut;
  TResponse response(conn, &request, cfg.Limits.WriteTimeoutMs);
  auto body = std::make_unique<TBodyReader>(conn, request, cfg.Limits, cfg.Limits.MaxBody);
  response.ServerName = cfg.ServerName;
  response.ExtraHeaders.insert(response.ExtraHeaders.end(), cfg.ExtraHeaders.begin(), cfg.ExtraHeaders.end());
  response.GzipEnabled = cfg.GzipEnabled;
  response.GzipMinBytes = cfg.GzipMinBytes;
  response.GzipLevel = cfg.GzipLevel;
  if (last_allowed) response.KeepAlive = false;

  bool keep = false;
  if (request.ContentLength <= cfg.Limits.MaxBody) {
    if (request.ExpectContinue && request.HasBody() && !request.Http10) {
      conn.WriteStr("HTTP/1.1 100 Continue\r\n\r\n", cfg.Limits.WriteTimeoutMs);
    }
    keep = RouteRequest(conn, request, response, body, cfg) && response.KeepAlive;
  } else {
    SendErrorPage(response, &request, 413,
                  "request body too large (limit " + std::to_string(cfg.Limits.MaxBody / 1048576) + " MB)", "");
  }
  if (!response.HeadSent) {
    SendErrorPage(response, &request, 500, "internal error: no response was produced", "");
    keep = false;
  }
  WriteAccessLog(conn.PeerIp, request.Method, request.Target, response.Status, conn.BytesOut - bytes_before,
                 MonotonicMs() - started);
  if (keep && request.HasBody() && !body->Done) keep = DrainBody(*body);
  if (conn.Closed) keep = false;
  if (!keep && !conn.Closed) {
    const bool client_may_send = (request.HasBody() && !body->Done) || conn.Available() > 0 || conn.InputPending();
    if (client_may_send) conn.LingerClose(kLingerMs, kLingerBytes);
  }
  return keep;
}

// "--port N" stands for listen.port, so that whoever starts the server (the
// shipped supervisor) can give it the one port its health check also asks.
bool TakePortOption(const std::vector<std::string>& args, TServerConfig& cfg, std::string& error) {
  if (std::find(args.begin() + 1, args.end(), "--port") == args.end()) return true;
  const std::string text = GetOption(args, "--port", "");
  int port = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || fault != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    error = "--port must be 1-65535\n";
    return false;
  }
  cfg.ListenPort = port;
  return true;
}

// "--help" or "-h" as the command or anywhere after it, but not as the value
// of an option.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h" || (i == 1 && args[i] == "help")) return true;
    if (args[i] == "--config" || args[i] == "--port") ++i;
  }
  return false;
}

}  // namespace

void ServeConnection(TConn& conn, const TServerConfig& cfg) {
  int32_t served = 0;
  for (;;) {
    std::unique_ptr<TRequest> request;
    int status = 0;
    std::string message;
    const TReadResult read = ReadRequest(conn, cfg.Limits, request, status, message, cfg.Limits.KeepAliveMs);
    if (read == rrEof) return;
    if (read == rrTimeout) {
      if (served == 0) {
        TResponse response(conn, nullptr, cfg.Limits.WriteTimeoutMs);
        response.KeepAlive = false;
        SendErrorPage(response, nullptr, 408, "request timed out", "");
        conn.LingerClose(kLingerMs, kLingerBytes);
      }
      return;
    }
    if (read == rrError) {
      AnswerUnreadable(conn, cfg, status, message);
      conn.LingerClose(kLingerMs, kLingerBytes);
      return;
    }
    ++served;
    if (!ServeRequest(conn, *request, cfg, served >= cfg.MaxRequestsPerConnection)) return;
  }
}

int ServerRun(const TServerConfig& cfg) {
  g_stop = 0;
  RouterHooks().HandleBridgePoll = HandleBridgePoll;
  RouterHooks().DispatchPhp = DispatchPhp;
  if (!cfg.TlsCert.empty()) {
    std::string error;
    if (!PrepareTls(cfg, error)) {
      std::fprintf(stderr, "vlmserver: TLS: %s\n", error.c_str());
      return 1;
    }
  }
  std::string listen_error;
  TListenFds listeners = OpenListeners(cfg, listen_error);
  if (listeners.empty()) {
    std::fprintf(stderr, "vlmserver: %s\n", listen_error.c_str());
    return 1;
  }
  // Also without a log: its state is then made here, not in every child.
  PrepareAccessLog(cfg.AccessLog, cfg.AccessLogMaxKb, cfg.AccessLogKeep);
  InstallStopHandler();
  PrepareForChildren();
  std::fprintf(stderr, "vlmserver %s listening on %s:%d%s  (%zu mounts, php=%s)\n", kServerProtocolVersion,
               cfg.ListenHost.c_str(), cfg.ListenPort, cfg.TlsCert.empty() ? "" : " HTTPS", cfg.Mounts.size(),
               cfg.PhpFastcgi.c_str());
  std::fflush(stderr);
  if (!PrepareSpoolQuota(SpoolBoundsFor(cfg.MaxConnections, cfg.MaxConnectionsPerUser, cfg.MaxSpoolBytes))) {
    std::fprintf(stderr, "vlmserver: cannot share the spool's bounds: %s\n", std::strerror(errno));
    return 1;
  }
  TChildren children(cfg);
  AcceptLoop(listeners, cfg, children);
  StopSequence(listeners, children);
  return 0;
}

int VlmServerMain(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::printf("%s\n", kUsage);
    return 2;
  }
  const std::string& command = args[1];
  if (command == "version" || command == "--version") {
    std::printf("vlmserver %s (run, check, version)\n", kServerVersion);
    return 0;
  }
  if (AsksForHelp(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string error;
  auto cfg = LoadServerConfig(GetOption(args, "--config", ""), error);
  if (cfg && !TakePortOption(args, *cfg, error)) cfg.reset();
  if (!cfg) {
    std::fprintf(stderr, "configuration is invalid:\n%s", error.c_str());
    return 1;
  }
  if (command == "check") return CheckConfig(*cfg);
  if (command == "run") {
    const std::string spool = PrepareSpoolDir(cfg->SpoolDir, error);
    if (spool.empty()) {
      std::fprintf(stderr, "vlmserver: spool folder %s: %s: request bodies above %zu KiB are refused\n",
                   cfg->SpoolDir.c_str(), error.c_str(), TBodySpool::kMemoryBytes / 1024);
    }
    cfg->SpoolDir = spool;
    return ServerRun(*cfg);
  }
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 2;
}
