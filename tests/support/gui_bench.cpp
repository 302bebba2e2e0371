/*
 * Builds a private X desktop out of child processes and drives programs inside it. The constructor
 * starts the X server first, because the window manager and the session bus need its display
 * number, and the bus address joins Environment() once the bus has reported it. These long-lived
 * children go through Spawn into process groups of their own, so stopping one signals its whole
 * group. Window lookups query the display directly, keyboard and mouse input runs xdotool, and
 * accessibility requests share one Python reader over a socket. Waits poll against a monotonic
 * deadline and hand back an empty or false result when it passes.
 */
#include "support/gui_bench.hpp"

#include "common/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vt {

namespace {

// Applies to display, window manager and bus separately, so a constructor can take about three
// times this long before it throws.
const int kStartLimitMs = 15000;
// The bus can use this twice: once after its pipe closes and again after SIGTERM.
const int kStopLimitMs = 5000;
// Each try starts a helper program (a Python probe, xdotool): in a long wait
// the tries thin out to four a second. A look at the display from the test
// process itself costs next to nothing and is tried more often.
const int kPollStepMs = 40;
const int kPollMostMs = 250;
const int kLookStepMs = 10;
const int kLookMostMs = 100;

// Descriptors are borrowed: Spawn copies them in the child and the caller still closes its own.
// For the three standard streams -1 means /dev/null and -2 means closed.
struct TChildIo {
  int in = -1, out = -1, err = -1;
  int extra = -1;  // becomes descriptor 3
};

// Spawn passes pointers into these strings to execve, so the list has to outlive them.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

// fork + exec in a new process group; the child gets SIGKILL when the test
// process ends, so nothing outlives a crashed test.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const TChildIo& io) {
  // Strings and pointer arrays are built before fork. The child of a process with threads may find
  // the allocator locked, so after fork it makes system calls only.
  const std::vector<std::string> env_list = EnvList(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_list) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here. A failed fork gives -1, which StopGroup and Wait treat as no process.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, the death signal would never arrive; a changed
  // parent pid reveals that.
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  int fds[4] = {io.in, io.out, io.err, io.extra};
  for (int& fd : fds) {
    // Moves sources out of the target range first. With out = 0, for example, filling target 0
    // would overwrite the descriptor before target 1 copied it. A descriptor already at its target
    // would also keep close-on-exec, since dup2 onto itself changes nothing.
    if (fd >= 0 && fd <= 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  }
  for (int target = 0; target < 3; ++target) {
    // The copies made by dup2 lack close-on-exec, so they survive execve while the originals do
    // not.
    if (fds[target] == -2) {
      ::close(target);
    } else {
      ::dup2(fds[target] >= 0 ? fds[target] : null, target);
    }
  }
  if (fds[3] >= 0) ::dup2(fds[3], 3);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(cargv[0], cargv.data(), cenv.data());
  ::_exit(127);
}

// Collects the exit status without blocking in waitpid; nullopt means still running at the limit.
// After a value the pid may be reused, so callers must remember that it has gone.
std::optional<int> Reap(int pid, int timeout_ms) {
  std::optional<int> code;
  WaitFor(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        // Shell convention for signals: a program killed by SIGKILL (9) gives 137, by SIGTERM (15)
        // gives 143.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout_ms);
  return code;
}

// SIGTERM, a grace period, then SIGKILL for the whole group.
void StopGroup(int& pid) {
  // Negating 0 would signal the test's own group, and negating -1 would address process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // SIGKILL cannot be caught or ignored, so the wait after it needs no limit.
  if (!Reap(pid, kStopLimitMs)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(-pid, SIGKILL);  // stragglers of the group
  pid = -1;
}

// Reads one line from the descriptor before the deadline.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  while (line.find('\n') == std::string::npos) {
    const int64_t left = deadline - MonotonicMs();
    // Timeout, end of file and a read error all give an empty string, which callers treat as a
    // failed start.
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<size_t>(n));
  }
  // Text after the newline is dropped, so a descriptor suits one call only.
  return line.substr(0, line.find('\n'));
}

// What counts as a value for PollUntil. These overloads must stand before the template:
// argument-dependent lookup would not find them for bool or std::string.
bool Ready(bool done) { return done; }
bool Ready(const std::string& text) { return !text.empty(); }

// Polls until the step gives a value or the time is up.
template <class TStep>
auto PollUntil(int timeout_ms, TStep step, int first_ms = kPollStepMs, int most_ms = kPollMostMs) -> decltype(step()) {
  const int64_t start = MonotonicMs();
  const int64_t deadline = start + timeout_ms;
  for (;;) {
    auto result = step();
    // The step runs at least once, even with no time left, and its last result is returned on
    // timeout, so the caller sees false or an empty string.
    if (Ready(result) || MonotonicMs() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(PollPause(start, deadline, first_ms, most_ms)));
  }
}

// The accessibility reader holds no state worth a grace period.
void StopReader(int& pid, UniqueFd& socket) {
  socket.Reset();
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// An existing path is accepted, but the parent must already exist.
void MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
}

}  // namespace

GuiApp::~GuiApp() {
  input_.Reset();
  // A collected program is not signalled, since its pid may belong to another process by now. The
  // pid is killed as well as the group because the child may not have reached setpgid yet.
  if (pid_ > 0 && !code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> GuiApp::Wait(int timeout_ms) {
  // A process can be reaped only once, so the code is kept and later calls return it at once.
  if (!code_ && pid_ > 0) code_ = Reap(pid_, timeout_ms);
  return code_;
}

bool GuiApp::Running() { return !Wait(0); }

std::string GuiApp::Out() const { return ReadAll(out_path_); }
std::string GuiApp::Err() const { return ReadAll(err_path_); }

// True only when the whole text went into the pipe within ten seconds. The bench holds a read end
// too, so after the program ends the pipe merely fills up instead of reporting a broken pipe.
bool GuiApp::WriteInput(const std::string& text) {
  size_t done = 0;
  const int64_t deadline = MonotonicMs() + 10000;
  while (input_.Valid() && done < text.size() && MonotonicMs() < deadline) {
    pollfd p{input_.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::write(input_.Get(), text.data() + done, text.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == text.size();
}

// The write end is close-on-exec, so no other child holds it open and the program sees end of
// file.
void GuiApp::CloseInput() { input_.Reset(); }

// Status flags belong to the open file description, so O_NONBLOCK set by the program on its input
// shows up here.
int GuiApp::InputStatusFlags() const { return input_read_.Valid() ? ::fcntl(input_read_.Get(), F_GETFL) : -1; }

GuiBench::GuiBench(std::string screen) : screen_(std::move(screen)) {
  home_ = dir_.File("home");
  config_home_ = home_ + "/.config";
  runtime_dir_ = dir_.File("run");
  MakeFolder(home_, 0700);
  MakeFolder(config_home_, 0700);
  MakeFolder(runtime_dir_, 0700);
  StartDisplay();
  StartWindowManager();
  StartSessionBus();
}

GuiBench::~GuiBench() {
  StopProbe();
  // The session first: closing its pipe ends dbus-run-session, which ends
  // the bus daemon; the activated accessibility services follow the bus.
  bus_hold_.Reset();
  // If the session ended by itself, the leftovers of its group are killed and the pid cleared,
  // which makes the StopGroup below do nothing. Otherwise StopGroup sends SIGTERM.
  if (bus_pid_ > 0 && Reap(bus_pid_, kStopLimitMs)) {
    ::kill(-bus_pid_, SIGKILL);
    bus_pid_ = -1;
  }
  StopGroup(bus_pid_);
  StopGroup(wm_pid_);
  StopGroup(xvfb_pid_);
}

void GuiBench::StartDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  TChildIo io;
  io.out = io.err = ::open(dir_.File("xvfb.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Becomes descriptor 3 in the child, the number given to -displayfd.
  io.extra = write_end.Get();
  // No GLX: nothing under test draws with OpenGL, and loading Mesa for it was
  // a third of the server's work.
  xvfb_pid_ = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen_, "-nolisten", "tcp", "-noreset",
                     "-extension", "GLX"},
                    {{"PATH", "/usr/bin:/bin"}}, io);
  ::close(io.out);
  // With the bench's copy closed, a server that dies early gives end of file at once rather than a
  // wait until the limit.
  write_end.Reset();
  const std::string number = ReadLine(read_end.Get(), kStartLimitMs);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display: " + ReadAll(dir_.File("xvfb.log")));
  // A reported "99" becomes ":99".
  display_ = ":" + number;
}

void GuiBench::StartWindowManager() {
  TChildIo io;
  io.out = io.err = ::open(dir_.File("openbox.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto env = Environment();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  wm_pid_ = Spawn({"/usr/bin/openbox", "--sm-disable"}, env, io);
  ::close(io.out);
  // A running process is not enough: window lookup and activation need a manager that has taken
  // over the display.
  const bool ready = PollUntil(
      kStartLimitMs, [&] { return WindowManagerRuns(display_); }, kLookStepMs, kLookMostMs);
  if (!ready) throw std::runtime_error("openbox did not start: " + ReadAll(dir_.File("openbox.log")));
}

void GuiBench::StartSessionBus() {
  int hold[2], report[2];
  if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd report_read(report[0]);
  TChildIo io;
  io.in = hold[0];
  io.out = report[1];
  io.err = ::open(dir_.File("dbus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto env = Environment();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  // The stock session bus listens in /tmp, where its socket stays when the
  // daemon is killed on the way out: this one listens in the bench's folder.
  const std::string bus_dir = dir_.File("bus"), config = dir_.File("bus.conf");
  ::mkdir(bus_dir.c_str(), 0700);
  WriteAll(config, "<busconfig><type>session</type><keep_umask/><listen>unix:dir=" + bus_dir +
                       "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                       "</policy><includedir>/usr/share/dbus-1/session.d</includedir></busconfig>\n");
  // The holder prints the address, then lives until its input closes.
  bus_pid_ = Spawn({"/usr/bin/dbus-run-session", "--config-file=" + config, "--", "/bin/sh", "-c",
                    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec /bin/cat >/dev/null"},
                   env, io);
  ::close(hold[0]);
  ::close(report[1]);
  ::close(io.err);
  // Close-on-exec keeps this end out of programs started later; a copy in one of them would keep
  // the session alive after the bench lets go.
  bus_hold_.Reset(hold[1]);
  // From here on Environment() includes the bus address.
  bus_address_ = ReadLine(report_read.Get(), kStartLimitMs);
  if (bus_address_.empty()) throw std::runtime_error("no session bus: " + ReadAll(dir_.File("dbus.log")));
}

std::map<std::string, std::string> GuiBench::Environment() const {
  // Built from nothing rather than from the test's environment, so the user's settings do not
  // reach the programs.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},         {"HOME", home_},       {"XDG_CONFIG_HOME", config_home_},
      {"XDG_RUNTIME_DIR", runtime_dir_}, {"DISPLAY", display_}, {"LANG", "C.UTF-8"},
      {"GSETTINGS_BACKEND", "memory"},
  };
  if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

std::unique_ptr<GuiApp> GuiBench::Start(const std::vector<std::string>& argv, const GuiAppOptions& opts) {
  std::unique_ptr<GuiApp> app(new GuiApp());
  // Shared by all benches in the process and not synchronised between threads.
  static int serial = 0;
  const std::string stem = dir_.File("app" + std::to_string(++serial));
  app->out_path_ = stem + ".out";
  app->err_path_ = stem + ".err";
  auto env = Environment();
  for (const auto& [k, v] : opts.env) env[k] = v;
  // Removal comes after the additions, so a name in both lists ends up unset.
  for (const auto& name : opts.unset) env.erase(name);
  TChildIo io;
  // These close on return; by then the child has copies of its own from fork.
  UniqueFd in_read, out_file, err_file(::open(app->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  io.err = err_file.Get();
  if (opts.input == GuiApp::TInput::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in_read.Reset(fds[0]);
    app->input_.Reset(fds[1]);
    io.in = in_read.Get();
    // A duplicate, not a second open: it shares the file description that InputStatusFlags()
    // inspects.
    app->input_read_.Reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3));
  } else if (opts.input == GuiApp::TInput::kClosed) {
    io.in = -2;
  }
  if (opts.output == GuiApp::TOutput::kCapture) {
    out_file.Reset(::open(app->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    io.out = out_file.Get();
  } else if (opts.output == GuiApp::TOutput::kFull) {
    // Each write to /dev/full fails with ENOSPC, as on a full disk, and no file appears at
    // out_path_.
    out_file.Reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    io.out = out_file.Get();
  } else {
    io.out = -2;
  }
  app->pid_ = Spawn(argv, env, io);
  return app;
}

RunResult GuiBench::Tool(const std::vector<std::string>& argv, int timeout_ms) const {
  RunOptions opts;
  opts.env = Environment();
  opts.timeout_ms = timeout_ms;
  return Run(argv, opts);
}

std::vector<TXWindow> GuiBench::Windows() const { return ManagedWindows(display_).value_or(std::vector<TXWindow>{}); }

std::string GuiBench::FindWindow(const std::string& title, int pid, int timeout_ms) const {
  return PollUntil(
      timeout_ms,
      [&]() -> std::string {
        // A negative pid matches any process; among equal titles the first listed wins.
        for (const TXWindow& w : Windows())
          if (w.title == title && (pid < 0 || w.pid == pid)) return w.id;
        return {};
      },
      kLookStepMs, kLookMostMs);
}

std::optional<TWindowGeometry> GuiBench::Geometry(const std::string& window) const {
  const RunResult r = Tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
  if (r.exit_code != 0) return std::nullopt;
  TWindowGeometry g;
  // Output is KEY=VALUE lines: "WIDTH=640" splits at index 5 into the key and 640. Other keys are
  // ignored.
  for (const auto& line : Lines(r.out)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

bool GuiBench::Activate(const std::string& window) const {
  // With --sync the helper returns after the window has become active, so input sent next reaches
  // it.
  return Tool({"/usr/bin/xdotool", "windowactivate", "--sync", window}).exit_code == 0;
}

bool GuiBench::Type(const std::string& window, const std::string& text) const {
  // xdotool types into whichever window has the focus, so a failed activation must stop here.
  return Activate(window) && Tool({"/usr/bin/xdotool", "type", "--delay", "10", text}).exit_code == 0;
}

bool GuiBench::Key(const std::string& window, const std::string& keys) const {
  return Activate(window) && Tool({"/usr/bin/xdotool", "key", "--clearmodifiers", keys}).exit_code == 0;
}

// Takes screen coordinates, such as those Centre() gives.
bool GuiBench::ClickAt(int x, int y) const {
  return Tool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exit_code == 0;
}

bool GuiBench::Close(const std::string& window) const {
  // The id is used as it stands (-i). Success means the request was sent, not that the window has
  // gone.
  return Tool({"/usr/bin/wmctrl", "-i", "-c", window}).exit_code == 0;
}

std::optional<std::pair<int, std::string>> GuiBench::Probe(const Json& request) const {
  // Answers carry no request id, so one request must finish before the next uses the socket.
  std::lock_guard<std::mutex> lock(probe_mutex_);
  if (probe_pid_ < 0) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    // Closes at the end of this block, which lets the bench see end of file when the reader dies.
    UniqueFd child_end(pair[1]);
    probe_.Reset(pair[0]);
    UniqueFd log(::open(dir_.File("a11y_probe.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    TChildIo io;
    io.in = io.out = child_end.Get();
    io.err = log.Get();
    probe_pid_ = Spawn({"/usr/bin/python3", SourcePath("tests/support/a11y_probe.py"), "serve"}, Environment(), io);
    // Leftover bytes of an earlier reader would be taken for the answer to this request.
    probe_pending_.clear();
  }
  // A hung reader is stopped, not waited for: the caller's next look starts
  // another well within its own minute.
  const int64_t deadline = MonotonicMs() + 20000;
  const std::string line = WriteJson(request) + "\n";
  for (size_t done = 0; done < line.size();) {
    const int64_t left = deadline - MonotonicMs();
    pollfd p{probe_.Get(), POLLOUT, 0};
    if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) break;
    // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that would kill the
    // test. A partial send continues from `done`.
    const ssize_t n = ::send(probe_.Get(), line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) done += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (done == line.size()) {
      // The answer: every line up to {"exit": CODE}.
      std::string& in = probe_pending_;
      for (;;) {
        for (size_t start = 0, end; (end = in.find('\n', start)) != std::string::npos; start = end + 1) {
          // Eight is the length of the prefix {"exit": compared here. An incomplete last line
          // stays in the buffer until its newline arrives.
          if (in.compare(start, 8, "{\"exit\":") != 0) continue;
          Json last;
          const Json* code = TryParseJson(in.substr(start, end - start), last) ? JsonMember(last, "exit") : nullptr;
          // A node line followed by {"exit":0} gives 0 and the node line. An exit line without an
          // integer code counts as 4.
          std::pair<int, std::string> answer{code && code->is_number_integer() ? code->get<int>() : 4,
                                             in.substr(0, start)};
          in.erase(0, end + 1);
          return answer;
        }
        const int64_t wait = deadline - MonotonicMs();
        pollfd r{probe_.Get(), POLLIN, 0};
        if (wait <= 0) break;
        if (::poll(&r, 1, static_cast<int>(wait)) <= 0) continue;
        char buf[65536];
        const ssize_t got = ::recv(probe_.Get(), buf, sizeof buf, MSG_DONTWAIT);
        // Zero means the reader closed its end. This break and the one after the loop lead to
        // StopReader.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) in.append(buf, static_cast<size_t>(got));
      }
      break;
    }
  }
  // Out of time, or the reader is gone: the next request starts another.
  StopReader(probe_pid_, probe_);
  return std::nullopt;
}

void GuiBench::StopProbe() const {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  StopReader(probe_pid_, probe_);
}

std::vector<Json> GuiBench::A11yNodes(int pid) const {
  const auto r = Probe(Json::array({"tree", pid}));
  std::vector<Json> nodes;
  // No answer and a non-zero exit code both look like an empty tree, so waiting callers simply try
  // again.
  if (!r || r->first != 0) return nodes;
  for (const auto& line : Lines(r->second)) {
    Json node;
    if (TryParseJson(line, node)) nodes.push_back(std::move(node));
  }
  return nodes;
}

Json GuiBench::WaitForNode(int pid, const std::function<bool(const Json&)>& match, int timeout_ms) const {
  Json found;
  // A try under way at the deadline is still finished, so a hung reader can stretch the wait past
  // timeout_ms.
  PollUntil(timeout_ms, [&] {
    for (const auto& node : A11yNodes(pid)) {
      if (match(node)) {
        found = node;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool GuiBench::Click(int pid, const std::string& button) const {
  // The button may not be there yet: a window still being built.
  return PollUntil(60000, [&] {
    const auto r = Probe(Json::array({"click", pid, button}));
    return r && r->first == 0;
  });
}

std::optional<uint32_t> GuiBench::Pixel(const std::string& window, int x, int y) const {
  return WindowPixel(display_, window, x, y);
}

bool ListHolds(const Json& node, const char* member, const std::string& text) {
  const Json* list = JsonMember(node, member);
  // A missing member or one that is not an array counts as not holding the text.
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (item.is_string() && item.get<std::string>() == text) return true;
  }
  return false;
}

std::optional<std::pair<int, int>> Centre(const Json& node) {
  const Json* box = JsonMember(node, "extents");
  if (!box || !box->is_array() || box->size() != 4) return std::nullopt;
  // Position plus half the size, rounded down: [100, 50, 81, 30] gives (140, 65).
  return std::make_pair((*box)[0].get<int>() + (*box)[2].get<int>() / 2,
                        (*box)[1].get<int>() + (*box)[3].get<int>() / 2);
}

int Brightness(uint32_t rgb) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  // Weights for perceived brightness add up to 1000, so white gives 255 and pure red 255 * 299 /
  // 1000 = 76.
  return (r * 299 + g * 587 + b * 114) / 1000;
}

}  // namespace vt
