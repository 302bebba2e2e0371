/*
 * Runs programs for tests and supplies the file, port and waiting helpers around them. Run forks a
 * child, feeds and drains its pipes in one poll loop and reaps it before returning, while
 * Background returns at once and keeps the pid and group for later signals and the reap. Both
 * prepare the environment with BuildEnv before the fork. Background::Wait polls through WaitFor,
 * which takes its pauses from PollPause; ReplaceAllIn and SystemListenQueue build on ReadAll.
 */
#include "support/test_support.hpp"

#include "common/clock.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vt {

// The C++ standard fixes mt19937's sequence, so a seed gives the same bytes on each platform. One
// generator step makes one byte, so a shorter result is a prefix of a longer one with the same
// seed.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

std::string BinPath(const std::string& name) { return std::string(VELMORA_BIN_DIR) + "/" + name; }
std::string FixturePath(const std::string& name) { return std::string(VELMORA_FIXTURES_DIR) + "/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(VELMORA_SOURCE_DIR) + "/" + rel; }

namespace {

// Names in `extra` are dropped from the inherited list before being appended, so each of them
// stands there once. They also win over `unset`: with HOME=/root inherited, extra HOME=/tmp and
// HOME in `unset`, the child gets HOME=/tmp.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) {
    std::string e(*p);
    const std::string name = e.substr(0, e.find('='));
    bool drop = extra.count(name) > 0;
    for (const auto& u : unset) drop = drop || u == name;
    if (!drop) env.push_back(e);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

void SetNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  int in[2], out[2], err[2];
  // The copies that dup2 puts on 0, 1 and 2 lose the close-on-exec flag; the originals vanish at
  // execve. Otherwise the child would hold the write end of its own standard input and never see
  // its end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, so the child need not allocate, which can deadlock if another thread
  // held the heap lock. The pointer arrays borrow from `argv` and `env`, which must stay unchanged
  // until execve.
  std::vector<std::string> env = BuildEnv(opts.env, opts.unset);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit code 126 stands for a setup step that failed in the child, 127 for a failed execve;
    // both reach the caller as the exit code.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  UniqueFd win(in[1]), rout(out[0]), rerr(err[0]);
  SetNonBlock(win.Get());
  SetNonBlock(rout.Get());
  SetNonBlock(rerr.Get());

  size_t written = 0;
  // With nothing to send, closing at once gives the child an immediate end of input.
  if (opts.stdin_text.empty()) win.Reset();
  const int64_t deadline = MonotonicMs() + opts.timeout_ms;
  // The loop ends when both outputs reach their end, not when the child exits: a descendant that
  // still holds one of them open keeps it going until the deadline.
  while (rout.Valid() || rerr.Valid()) {
    pollfd fds[3];
    int nfds = 0;
    auto add = [&](UniqueFd& fd, short ev) {
      if (fd.Valid()) fds[nfds++] = {fd.Get(), ev, 0};
    };
    add(rout, POLLIN);
    add(rerr, POLLIN);
    add(win, POLLOUT);
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      // Output read so far stays in the result. A child ended by this SIGKILL reports 128 + 9 =
      // 137.
      break;
    }
    ::poll(fds, nfds, static_cast<int>(std::min<int64_t>(left, 100)));
    char buf[65536];
    auto drain = [&](UniqueFd& fd, std::string& sink) {
      if (!fd.Valid()) return;
      for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n > 0) {
          sink.append(buf, static_cast<size_t>(n));
          continue;
        }
        // EAGAIN means the pipe is empty for now, so it stays open for the next round. End of file
        // or another error closes it, which is what ends the outer loop.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        fd.Reset();
        return;
      }
    };
    drain(rout, res.out);
    drain(rerr, res.err);
    if (win.Valid()) {
      // A full pipe takes only part of the text; `written` remembers where the next round goes on.
      // Reading and writing in turns keeps a child that fills its output before reading all its
      // input from blocking both sides.
      const ssize_t n = ::write(win.Get(), opts.stdin_text.data() + written, opts.stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == opts.stdin_text.size()) win.Reset();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

Background::Background(const std::vector<std::string>& argv, const std::string& output, const BackgroundOptions& opts) {
  const std::vector<std::string> env = BuildEnv(opts.env, opts.unset);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int in[2] = {-1, -1};
  // Leaves pid_ at -1, which the other methods treat as no program to signal or reap.
  if (opts.keep_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  UniqueFd in_read(in[0]);
  stdin_.Reset(in[1]);
  // The output file is opened only if a stream needs it: not when standard output has its own
  // descriptor and standard error is inherited or has its own path.
  const UniqueFd out(
      opts.stdout_fd >= 0 && (opts.stderr_inherited || !opts.stderr_path.empty())
          ? -1
          : ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opts.truncate ? O_TRUNC : O_APPEND), 0644));
  const UniqueFd err(
      opts.stderr_path.empty() ? -1 : ::open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (opts.new_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    // The parent may end between the fork and prctl, and then no signal would come. Comparing
    // getppid with the pid taken before the fork catches that case.
    if (opts.end_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int to_out = opts.stdout_fd >= 0 ? opts.stdout_fd : out.Get();
    ::dup2(opts.keep_stdin ? in_read.Get() : null, 0);
    ::dup2(to_out, 1);
    if (!opts.stderr_inherited) ::dup2(err.Valid() ? err.Get() : out.Get(), 2);
    ::signal(SIGPIPE, SIG_DFL);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (opts.as_user >= 0 && (::setgid(opts.as_user) != 0 || ::setuid(opts.as_user) != 0)) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    stdin_.Reset();
    return;
  }
  // Also here, so that a signal to the group right after the start reaches it.
  if (!opts.new_session) ::setpgid(pid_, pid_);
  // Holds for new_session too, since a session leader also leads a process group numbered by its
  // own pid.
  group_ = pid_;
}

Background::~Background() {
  if (pid_ > 0 && !Stop(5000)) Kill();
  if (group_ > 0) ::kill(-group_, SIGKILL);  // members left behind, if any
}

// The exit code is handed out once: the reap sets pid_ to -1, and a later Wait gives nullopt.
std::optional<int> Background::Wait(int timeout_ms) {
  std::optional<int> code;
  WaitFor(
      [&] {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // After the reap the kernel may reuse the number, so it must not be signalled again.
        pid_ = -1;
        return true;
      },
      timeout_ms);
  return code;
}

std::optional<int> Background::Stop(int timeout_ms) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return Wait(timeout_ms);
}

std::optional<int> Background::StopGroup(int grace_ms) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(-group_, SIGTERM);
  const std::optional<int> code = Wait(grace_ms);
  ::kill(-group_, SIGKILL);
  // The group has its SIGKILL already; Kill is needed here to reap the leader.
  if (!code) Kill();
  return code;
}

void Background::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// The pid is signalled besides the group because with new_session the group does not exist until
// the child has run setsid.
void Background::Kill() {
  if (pid_ <= 0) return;
  ::kill(-group_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// The status of an ended program is dropped here, so a Wait after a false result cannot give its
// exit code.
bool Background::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  ::kill(-group_, SIGKILL);  // members left behind by a leader that ended
  return false;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, so the
  // string must be a writable one.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which would end the process
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  const std::string p = File(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  WriteAll(p, content, mode);
  return p;
}

// Waits read logs and files at every look: one read of the file's size
// (or a page at a time for /proc files, which have none), with no stream's
// copies in between.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // An empty part counts 0, as find would match it without advancing. "aa" in "aaaa" counts 2,
  // because the search resumes behind each match.
  for (size_t at = text.find(part); !part.empty() && at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// A file that cannot be opened gives the same empty string as an empty one; Exists tells them
// apart when the name is missing.
std::string ReadAll(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return text;
  struct stat st {};
  size_t want = 4096;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  for (;;) {
    const size_t at = text.size();
    text.resize(at + want);
    const ssize_t n = ::read(fd.Get(), text.data() + at, want);
    // Cuts off the unused room after each read, so a retry or the end leaves no zero bytes behind
    // the text.
    text.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return text;
  }
}

TFilePart ReadFrom(const std::string& path, int64_t offset) {
  TFilePart part;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return part;
  part.found = true;
  part.size = static_cast<uint64_t>(st.st_size);
  // In a 100-byte file, -30 starts at 70, -200 at 0, and 150 at 100, which gives empty text with
  // `found` still true.
  const int64_t from = std::clamp<int64_t>(offset < 0 ? st.st_size + offset : offset, 0, st.st_size);
  part.text.resize(static_cast<size_t>(st.st_size - from));
  size_t done = 0;
  while (done < part.text.size()) {
    const ssize_t n =
        ::pread(fd.Get(), part.text.data() + done, part.text.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // The file may have shrunk since fstat; the text then holds what was read, while `size` keeps
    // the earlier figure.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  part.text.resize(done);
  return part;
}

// The inner block closes the stream before chmod runs. The mode is set separately because a newly
// created file gets its bits through the umask.
void WriteAll(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void ReplaceAllIn(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadAll(path);
  // Resumes behind the inserted text, so replacing "a" by "aa" ends. `from` must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  WriteAll(path, text, ModeOf(path));
}

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// With limits 5 and 100, 400 ms of waiting gives a pause of 50 ms and 2000 ms gives 100; if 30 ms
// remain, it is 30. Past the deadline it is 0.
int PollPause(int64_t start, int64_t deadline, int least_ms, int most_ms) {
  const int64_t now = MonotonicMs();
  const int64_t pause = std::clamp<int64_t>((now - start) / 8, least_ms, most_ms);
  return static_cast<int>(std::clamp<int64_t>(deadline - now, 0, pause));
}

bool WaitFor(const std::function<bool()>& cond, int timeout_ms) {
  const int64_t start = MonotonicMs();
  const int64_t deadline = start + timeout_ms;
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a time-out of 0, and
    // again after the last pause.
    if (cond()) return true;
    if (MonotonicMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(PollPause(start, deadline, 5, 100)));
  }
}

// Port 0 lets the kernel choose. The socket closes on return, so another process can take the port
// before the caller does; 0 means the bind failed.
int FreePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// For a listening socket, ss prints the state, the connections waiting and the queue limit:
// "LISTEN 0 128" gives 128. Without a matching row `state` stays empty and the result is -1.
int ListenQueue(const std::string& end) {
  const RunResult r = Run({"/usr/bin/ss", "-Hltn", "src", end});
  std::istringstream row(r.out);
  std::string state;
  int waiting = 0, queue = -1;
  row >> state >> waiting >> queue;
  return state == "LISTEN" ? queue : -1;
}

// The kernel cuts a listen request down to somaxconn: with SOMAXCONN 4096 and 128 in the file, the
// result is 128.
int SystemListenQueue() { return std::min(SOMAXCONN, std::atoi(ReadAll("/proc/sys/net/core/somaxconn").c_str())); }

// A final line feed adds no empty line, but inner empty ones are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace vt
