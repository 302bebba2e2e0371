/*
 * Builds the vector of sockets the server accepts on. OpenListeners tries the inherited
 * descriptors first and binds the configured address only when none of them qualifies, then
 * AddLoopback6 may append one more. Each socket is owned by a UniqueFd in that vector, so dropping
 * the vector closes them. Only a failed bind of the configured address is fatal; a failed ::1 is
 * just reported.
 */
#include "srv_listen.hpp"

#include "common/tcp_listen.hpp"
#include "srv_router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFirstHandedFd = 3;
constexpr char kLoopback6[] = "::1";

// The whole value must be one number: "12x" stops before its end and an overflow sets `fault`, so
// both give false.
bool DecimalVar(const char* name, long& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [at, fault] = std::from_chars(text, end, value);
  return fault == std::errc() && at == end;
}

int BacklogOf(const TServerConfig& cfg) { return cfg.ListenBacklog > 0 ? cfg.ListenBacklog : DefaultListenBacklog(); }

bool ListensOn(const std::vector<UniqueFd>& fds, const std::string& end) {
  return std::any_of(fds.begin(), fds.end(), [&](const UniqueFd& fd) { return LocalEndText(fd.Get()) == end; });
}

// The other loopback address beside an IPv4 one, where localhost may lead.
void AddLoopback6(const TServerConfig& cfg, std::vector<UniqueFd>& fds) {
  if (!IsLoopbackHost(cfg.ListenHost) || !HostAllowed(cfg, "localhost")) return;
  // Has to be spelled exactly as LocalEndText writes it, since ListensOn compares text.
  const std::string end = "[::1]:" + std::to_string(cfg.ListenPort);
  if (ListensOn(fds, end)) return;
  int err = 0;
  UniqueFd fd = OpenTcpListener(kLoopback6, cfg.ListenPort, BacklogOf(cfg), EListen::Alone, err);
  if (fd.Valid()) {
    fds.push_back(std::move(fd));
    return;
  }
  if (AddressUnavailable(err)) {
    std::fprintf(stderr, "vlmserver: %s is not available on this machine (%s): localhost is served on %s only\n",
                 end.c_str(), std::strerror(err), cfg.ListenHost.c_str());
  } else {
    std::fprintf(stderr, "vlmserver: cannot listen on %s (%s): http://localhost:%d/ may lead to another program\n",
                 end.c_str(), std::strerror(err), cfg.ListenPort);
  }
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  in_addr addr{};
  return host == "localhost" || (::inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127);
}

std::vector<UniqueFd> TakeInheritedListeners() {
  long pid = 0, count = 0;
  const bool ours = DecimalVar("LISTEN_PID", pid) && pid == ::getpid() && DecimalVar("LISTEN_FDS", count);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  std::vector<UniqueFd> fds;
  // A count above 64 takes nothing, not the first 64.
  if (!ours || count < 1 || count > 64) return fds;
  // A count of 2 looks at descriptors 3 and 4. Those kept become close-on-exec, so no executed
  // program inherits them, and non-blocking, so accept returns when the waiting client has already
  // gone.
  for (int fd = kFirstHandedFd; fd < kFirstHandedFd + count; ++fd) {
    if (!IsListeningTcp(fd)) {
      std::fprintf(stderr, "vlmserver: descriptor %d of LISTEN_FDS is not a listening TCP socket: not used\n", fd);
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.emplace_back(fd);
  }
  return fds;
}

std::vector<UniqueFd> OpenListeners(const TServerConfig& cfg, std::string& error) {
  std::vector<UniqueFd> fds = TakeInheritedListeners();
  // Also reached when every inherited descriptor was rejected.
  if (fds.empty()) {
    const std::string host = cfg.ListenHost == "localhost" ? "127.0.0.1" : cfg.ListenHost;
    int err = 0;
    UniqueFd own = OpenTcpListener(host, cfg.ListenPort, BacklogOf(cfg), EListen::Alone, err);
    if (!own.Valid()) {
      error = "cannot listen on " + cfg.ListenHost + ":" + std::to_string(cfg.ListenPort) + " (is it in use?)";
      return {};
    }
    fds.push_back(std::move(own));
  } else {
    std::string ends;
    for (const UniqueFd& fd : fds) ends += (ends.empty() ? "" : ", ") + LocalEndText(fd.Get());
    std::fprintf(stderr, "vlmserver: serving on the sockets handed over: %s\n", ends.c_str());
  }
  // Decided by the configured host and port, even when the sockets were inherited.
  AddLoopback6(cfg, fds);
  return fds;
}
