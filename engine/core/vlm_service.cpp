#include "core/vlm_service.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_service_ops.hpp"
#include "core/vlm_sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

const char kServiceVersion[] = "0.2.0";

namespace {

volatile sig_atomic_t g_stop = 0;

const size_t kMaxSocketPath = 100;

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

void PrepareToken(const std::string& path, const std::string& group) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    CreateTokenFile(path, group);
    return;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    std::cerr << "vlmengine serve: warning: the token file " + path + " is readable by others\n";
  }
}

bool IsSocketAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
    text = ReadFileText(path);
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

pid_t ParentOf(pid_t pid) {
  const std::vector<std::string> lines = FileLines("/proc/" + std::to_string(pid) + "/stat");
  if (lines.empty()) return -1;
  // The command name may hold blanks and parentheses: fields start after the last ")".
  const size_t close = lines[0].rfind(')');
  if (close == std::string::npos) return -1;
  int64_t ppid = -1;
  char state = 0;
  long long parsed = -1;
  if (std::sscanf(lines[0].c_str() + close + 1, " %c %lld", &state, &parsed) != 2) return -1;
  ppid = parsed;
  return static_cast<pid_t>(ppid);
}

void ShutDown(const TServiceOptions& options) {
  std::cerr << "vlmengine: shutting down\n";
  std::cerr.flush();
  int32_t count = 0;
  const Json runs = ListRuns(options, count);
  for (const Json& entry : runs) {
    const pid_t pid = entry["pid"].get<pid_t>();
    if (IsServiceWorker(pid, ::getpid())) {
      ::kill(pid, SIGTERM);
    } else {
      RemoveRunFile(options, entry["run_id"].get<std::string>());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

// Each connection gets a forked copy of this process that runs no other
// program: there is nothing to exec, so the shared exec child set-up does
// not apply; the worker resets the signals the parent handles instead.
void ServeConnection(int conn, int listener, const TServiceContext& service, const sigset_t& worker_mask) {
  ::close(listener);
  ResetHandler(SIGCHLD);
  ResetHandler(SIGTERM);
  ResetHandler(SIGINT);
  ::sigprocmask(SIG_SETMASK, &worker_mask, nullptr);
  try {
    HandleConnection(conn, service);
  } catch (const std::exception& e) {
    SendServiceError(conn, std::string("internal error: ") + e.what());
  } catch (...) {
    SendServiceError(conn, "internal error: unknown");
  }
  ::shutdown(conn, SHUT_RDWR);
  ::close(conn);
  ::_exit(0);
}

// SIGTERM and SIGINT stay blocked except inside ppoll, so a stop signal that
// arrives just before the wait still ends it at once.
void AcceptLoop(int listener, const TServiceContext& service) {
  sigset_t stop_signals, open_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &open_mask);
  sigdelset(&open_mask, SIGTERM);
  sigdelset(&open_mask, SIGINT);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  while (!g_stop) {
    pollfd wait{listener, POLLIN, 0};
    const int ready = ::ppoll(&wait, 1, nullptr, &open_mask);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || g_stop) continue;
    sockaddr_un peer{};
    socklen_t peer_size = sizeof peer;
    const int conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    // Not the common child set-up: the child goes on as this service, with its
    // state and the client's descriptor, and runs no other program.
    const pid_t pid = ::fork();
    if (pid == 0) ServeConnection(conn, listener, service, open_mask);
    ::close(conn);
  }
  ::sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

}  // namespace

std::string NewToken() {
  std::string hex;
  if (!RandomHex(32, hex)) throw EFileError("cannot read random bytes for the service token");
  return hex;
}

std::string ReadServiceToken(const std::string& path) { return TrimControls(ReadTextFile(path)); }

std::string RunsDir(const TServiceOptions& options) { return WithSlash(options.state) + "runs"; }

void RemoveRunFile(const TServiceOptions& options, const std::string& run_id) {
  ::unlink((RunsDir(options) + "/" + run_id + ".run").c_str());
}

void WriteRunFile(const TServiceOptions& options, const std::string& run_id, const std::string& adapter_id,
                  const std::string& chat) {
  const std::string dir = RunsDir(options);
  MakeFolders(dir);
  const std::string text = std::to_string(::getpid()) + "\n" + adapter_id + "\n" +
                           std::to_string(static_cast<int64_t>(std::time(nullptr))) + "\n" + chat + "\n";
  const TReplaceResult saved = ReplaceFileAtomic(dir + "/" + run_id + ".run", text, 0600);
  if (!saved.ok) throw EFileError("cannot write the run file: " + saved.error);
}

std::string RunFileChat(const std::vector<std::string>& lines) { return lines.size() >= 4 ? lines[3] : std::string(); }

Json ListRuns(const TServiceOptions& options, int32_t& count) {
  Json runs = Json::array();
  count = 0;
  const std::string dir = RunsDir(options);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return runs;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::vector<std::string> lines = FileLines(path);
    if (lines.size() < 3) continue;
    int64_t pid = 0;
    if (!ParseDecimal(lines[0], pid) || pid > INT32_MAX) pid = 0;
    if (!ProcessAlive(static_cast<pid_t>(pid))) {
      ::unlink(path.c_str());
      continue;
    }
    int64_t started = 0;
    if (!ParseDecimal(lines[2], started)) started = 0;
    Json entry = Json::object();
    entry["run_id"] = name.substr(0, name.size() - 4);
    entry["pid"] = pid;
    entry["adapter"] = lines[1];
    entry["started"] = started;
    entry["chat"] = RunFileChat(lines);
    runs.push_back(std::move(entry));
    ++count;
  }
  return runs;
}

bool IsServiceWorker(pid_t pid, pid_t serve_pid) {
  if (pid <= 1 || ParentOf(pid) != serve_pid) return false;
  const std::string exe = ProcLink("/proc/" + std::to_string(pid) + "/exe");
  return !exe.empty() && exe == ProcLink("/proc/" + std::to_string(serve_pid) + "/exe");
}

int CreateListenSocket(const TServiceOptions& options, std::string& error) {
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
  PrepareToken(options.token_file, options.group);
  const std::string token = ReadServiceToken(options.token_file);
  TAdapterList adapters;
  std::string error;
  if (!adapters.LoadDirectory(options.adapters_dir, error)) throw EFileError(error);
  TSessionStore sessions(WithSlash(options.state) + "sessions.json");
  const UniqueFd listener(CreateListenSocket(options, error));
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
  if (IsSocketAt(options.socket)) ::unlink(options.socket.c_str());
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
