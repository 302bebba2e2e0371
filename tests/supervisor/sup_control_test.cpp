// The control server alone: request lines against a recording stand-in for
// the supervisor, log tails, and the socket server driven from a thread of
// its own against real client connections (deadlines, the wrong-token delay,
// the stale-socket and lock checks). Then the supervisor's adapter over a real
// TSupervisor for what the operations change in a service.
#include "sup_control.hpp"
#include "sup_ctl.hpp"

#include "common/clock.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The refusal cases derive near misses from this value: the same length with the first character
// changed, one character short and one character long.
const std::string kToken(64, 'a');

// Knows one service, "web", one job, "backup", and a service "idle" that exists but does not run.
// Accepted operations are appended to `calls` as "name;", so one string comparison checks both
// which ones ran and their order.
class TFakeOps : public TControlOps {
 public:
  Json Status() override { return ParseJson(R"({"ok":true,"services":[]})"); }
  std::string StartService(const std::string& name) override { return Act("start", name); }
  std::string StopService(const std::string& name) override { return Act("stop", name); }
  std::string RestartService(const std::string& name) override { return Act("restart", name); }
  // Only hands out a pid. The signal itself is sent by the code under test, so a test that gets
  // past the signal and scope checks reaches real processes.
  std::string SignalTarget(const std::string& name, pid_t& pid) override {
    if (name == "idle") return "service is not running: idle";
    if (name != "web") return "no such service: " + name;
    pid = target;
    return "";
  }
  std::string RunJob(const std::string& name, pid_t& pid) override {
    if (name != "backup") return "no such job: " + name;
    pid = 4242;
    return "";
  }
  bool LogFileOf(const std::string& name, std::string& path) override {
    if (name != "web") return false;
    path = log_path;
    return true;
  }
  void GuardCheck() override { calls += "guard_check;"; }
  // The call is recorded even when it is refused. An empty string means accepted, as with the
  // other operations that return a string.
  std::string Reload() override {
    calls += "reload;";
    return reload_refusal;
  }
  void Shutdown() override { calls += "shutdown;"; }
  void Log(const std::string& message) override { logs.push_back(message); }

  // An unknown name returns before anything is recorded, so `calls` holds no trace of a refused
  // start, stop or restart.
  std::string Act(const std::string& what, const std::string& name) {
    if (name != "web") return "no such service: " + name;
    calls += what + ";";
    return "";
  }

  // To kill(), pid 0 means the caller's own process group. A test must therefore store a child's
  // pid here before it sends a signal request for "web" that passes the checks.
  pid_t target = 0;
  std::string log_path;
  std::string reload_refusal;
  std::string calls;
  std::vector<std::string> logs;
};

// Plain concatenation without escaping: `more` has to bring its own leading comma and valid JSON,
// and the closing line feed is what makes the request complete.
std::string Request(const std::string& op, const std::string& more = "", const std::string& token = kToken) {
  return R"({"token":")" + token + R"(","op":")" + op + "\"" + more + "}\n";
}

// Returns the reply as it goes over the wire, line feed included. The refusal flag comes back
// separately from the text because the server needs it to delay the answer to a wrong token.
std::string Reply(const std::string& received, TControlOps& ops, bool* unauthorized = nullptr) {
  bool denied = false;
  const std::string line = ReplyLine(ControlReply(received, kToken, ops, denied));
  if (unauthorized) *unauthorized = denied;
  return line;
}

TEST(SignalNumber, AllowsOnlyTheFiveNamesInUpperCase) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"INT", SIGINT},   {"SIGINT", SIGINT},
      {"TERM", SIGTERM}, {"SIGTERM", SIGTERM},
      {"HUP", SIGHUP},   {"SIGHUP", SIGHUP},
      {"USR1", SIGUSR1}, {"SIGUSR1", SIGUSR1},
      {"USR2", SIGUSR2}, {"SIGUSR2", SIGUSR2},
      {"term", 0},       {"KILL", 0},
      {"SIGKILL", 0},    {"9", 0},
      {"", 0},           {"SIG", 0},
      {" INT", 0},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(SignalNumber(name), number) << name;
}

TEST(TailLines, KeepsTheLastLinesEachEndedByALineFeed) {
  vt::TempDir dir;
  // The content is 300006 bytes. The last 262144 of them end in the 6 bytes "\nlast\n", which
  // leaves 262144 - 6 bytes of 'x' for the cut first line.
  const std::string big = std::string(300000, 'x') + "\nlast\n";
  // The rows fix that CR, LF and CRLF each end a line, that a last line without an ending gains
  // one, that empty lines count, and that a count of zero or less gives no text. Each byte that is
  // not valid UTF-8 becomes one U+FFFD, three bytes long, so the text can go into a JSON reply.
  const struct {
    std::string content;
    int n;
    std::string text;
  } cases[] = {
      {"1\n2\n3\n4\n5", 3, "3\n4\n5\n"},
      {"1\r\n2\r3\n", 2, "2\n3\n"},
      {"a\n\nb\n", 5, "a\n\nb\n"},
      {"a\nb\n", 0, ""},
      {"a\nb\n", -1, ""},
      {"", 3, ""},
      {"ok \xff\xfe\n", 1, "ok \xEF\xBF\xBD\xEF\xBF\xBD\n"},
      // Only the last 256 KiB are read: the first kept line is cut.
      {big, 2, std::string(262144 - 6, 'x') + "\nlast\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.Write("log" + std::to_string(i++), c.content);
    std::string text, error;
    ASSERT_TRUE(TailLines(path, c.n, text, error)) << error;
    // Compared inside EXPECT_TRUE so that a failure prints sizes and the first 40 bytes, not a
    // quarter of a megabyte.
    EXPECT_TRUE(text == c.text) << c.content.substr(0, 40) << ": got " << text.size()
                                << " bytes: " << text.substr(0, 40);
  }
  // Starts with old content to show that success with nothing to read still clears the output. A
  // missing file and a directory both count as an empty log.
  std::string text = "stale", error;
  EXPECT_TRUE(TailLines(dir.File("missing"), 5, text, error));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(TailLines(dir.path(), 5, text, error));
  EXPECT_EQ(text, "");
  ::symlink("loop", dir.File("loop").c_str());
  // A symlink to itself cannot be opened whoever runs the test, even root, whereas a file without
  // read permission would still open for root. Unlike a missing file, this is reported as an
  // error.
  EXPECT_FALSE(TailLines(dir.File("loop"), 5, text, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(ControlReply, AnswersEveryRequestShapeAndOperation) {
  vt::TempDir dir;
  TFakeOps ops;
  ops.log_path = dir.Write("web.log", "1\n2\n3\n");
  // The rows run in order against one `ops`, so the checks after the loop depend on their
  // sequence. They also fix the order of the checks for a signal: the unknown service "gone" is
  // reported although its signal is not allowed either. A `lines` value that is a string is
  // ignored in favour of the default, so all three log lines come back.
  const struct {
    std::string received;
    std::string reply;
  } cases[] = {
      {"", R"({"ok":false,"error":"incomplete request"})"},
      {R"({"token":"x","op":"ping"})", R"({"ok":false,"error":"incomplete request"})"},
      {Request("reload", ",\"pad\":\"" + std::string(70000, ' ') + "\""),
       R"({"ok":false,"error":"incomplete request"})"},
      {"\n", R"({"ok":false,"error":"not valid JSON"})"},
      {"   \n", R"({"ok":false,"error":"not valid JSON"})"},
      {"{\"op\":\n", R"({"ok":false,"error":"not valid JSON"})"},
      {"[1,2]\n", R"({"ok":false,"error":"must be a JSON object"})"},
      {"\"text\"\n", R"({"ok":false,"error":"must be a JSON object"})"},
      {Request("ping", "", "b" + kToken.substr(1)), R"({"ok":false,"error":"unauthorized"})"},
      {Request("ping", "", kToken.substr(1)), R"({"ok":false,"error":"unauthorized"})"},
      {Request("ping", "", kToken + "a"), R"({"ok":false,"error":"unauthorized"})"},
      {R"({"token":7,"op":"ping"})"
       "\n",
       R"({"ok":false,"error":"unauthorized"})"},
      {Request("PING"), R"({"ok":false,"error":"unknown op: PING"})"},
      {Request(""), R"({"ok":false,"error":"unknown op: "})"},
      {Request("status"), R"({"ok":true,"services":[]})"},
      {Request("start", R"(,"name":"web")"), R"({"ok":true})"},
      {Request("stop", R"(,"name":"nope")"), R"({"ok":false,"error":"no such service: nope"})"},
      {Request("restart", R"(,"name":"web")"), R"({"ok":true})"},
      {Request("signal", R"(,"name":"idle")"), R"({"ok":false,"error":"service is not running: idle"})"},
      {Request("signal", R"(,"name":"gone","sig":"KILL")"), R"({"ok":false,"error":"no such service: gone"})"},
      {Request("signal", R"(,"name":"web","sig":"term")"),
       R"({"ok":false,"error":"signal not allowed (INT, TERM, HUP, USR1, USR2): term"})"},
      {Request("signal", R"(,"name":"web","scope":"tree")"),
       R"({"ok":false,"error":"scope must be children, group or leader"})"},
      {Request("run_job", R"(,"name":"backup")"), R"({"ok":true,"pid":4242})"},
      {Request("run_job", R"(,"name":"web")"), R"({"ok":false,"error":"no such job: web"})"},
      {Request("logs", R"(,"name":"web","lines":2)"), R"({"ok":true,"text":"2\n3\n"})"},
      {Request("logs", R"(,"name":"web","lines":"1")"), R"({"ok":true,"text":"1\n2\n3\n"})"},
      {Request("logs", R"(,"name":"db")"), R"({"ok":false,"error":"no such service or job: db"})"},
      {Request("guard_check"), R"({"ok":true})"},
      {Request("reload"), R"({"ok":true})"},
      // Only the first line counts.
      {Request("shutdown") + Request("reload"), R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    bool unauthorized = false;
    EXPECT_EQ(Reply(c.received, ops, &unauthorized), c.reply + "\n") << c.received;
    // The flag must be set for refused tokens and for nothing else; a malformed request is not
    // treated as a wrong token.
    EXPECT_EQ(unauthorized, c.reply.find("unauthorized") != std::string::npos) << c.received;
  }
  // A single "reload" shows that neither the oversized request nor the second line after the
  // shutdown request was carried out. The refused stop is absent too.
  EXPECT_EQ(ops.calls, "start;restart;guard_check;reload;shutdown;");
  // Start and restart are logged once they are accepted. The refused stop, the guard check, the
  // reload and the shutdown add no line through this path.
  EXPECT_EQ(ops.logs, (std::vector<std::string>{"control: start \"web\"", "control: restart \"web\""}));

  // A refused reload says why, line by line.
  ops.reload_refusal = "reload refused: the new configuration is invalid, the old one stays in force:\nbad line";
  // In the raw string \n is a backslash and an n: the line break inside the message is escaped, so
  // the reply remains one line on the wire.
  EXPECT_EQ(
      Reply(Request("reload"), ops),
      R"({"ok":false,"error":"reload refused: the new configuration is invalid, the old one stays in force:\nbad line"})"
      "\n");

  bool unauthorized = false;
  // The reply carries the pid of the answering process, here the test itself, so it cannot stand
  // in the table of fixed strings.
  const Json ping = ControlReply(Request("ping"), kToken, ops, unauthorized);
  EXPECT_EQ(WriteJson(ping), R"({"ok":true,"version":"0.1.0","pid":)" + std::to_string(::getpid()) + "}");
  // A server without a token lets nobody in, also not an empty token.
  EXPECT_EQ(WriteJson(ControlReply(Request("ping", "", ""), "", ops, unauthorized)),
            R"({"ok":false,"error":"unauthorized"})");
}

// Counts the direct children of `parent` by scanning /proc. Zombies are left out, since a child
// that was killed but not yet reaped by its parent would otherwise still count.
int ChildCount(pid_t parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = vt::ReadAll(entry.path().string() + "/stat");
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // blanks and parentheses. Parsing after the last ')' finds the state and the parent pid
    // whatever the name is.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') ++count;
  }
  return count;
}

TEST(ControlReply, SignalReachesEveryChildAndLogsTheDefaults) {
  // A child with two children of its own; the group goes with the holder.
  vt::Background web({"/bin/sh", "-c", "sleep 300 & sleep 300 & wait"}, "/dev/null");
  // The shell forks its two children some time after it starts; a signal sent earlier would reach
  // fewer than two and make the count wrong.
  ASSERT_TRUE(vt::WaitFor([&] { return ChildCount(web.Pid()) == 2; }));
  TFakeOps ops;
  ops.target = web.Pid();
  // The count is of processes signalled, not of processes ended: both sleeps ignore SIGINT and
  // still count.
  EXPECT_EQ(Reply(Request("signal", R"(,"name":"web")"), ops), "{\"ok\":true,\"signalled\":2}\n");
  EXPECT_EQ(ops.logs, std::vector<std::string>{"control: signal INT (children) to \"web\": 2 process(es)"});
  // Background children of a shell ignore SIGINT: TERM ends them, not the shell.
  ops.logs.clear();
  EXPECT_EQ(Reply(Request("signal", R"(,"name":"web","sig":"TERM")"), ops), "{\"ok\":true,\"signalled\":2}\n");
  EXPECT_TRUE(vt::WaitFor([&] { return ChildCount(web.Pid()) == 0; }));
  ops.logs.clear();
  // The log keeps the signal name as the request spelled it, "SIGTERM" here and "TERM" if it was
  // sent that way. The leader scope addresses the shell alone, hence the count of 1.
  EXPECT_EQ(Reply(Request("signal", R"(,"name":"web","sig":"SIGTERM","scope":"leader")"), ops),
            "{\"ok\":true,\"signalled\":1}\n");
  EXPECT_EQ(ops.logs, std::vector<std::string>{"control: signal SIGTERM (leader) to \"web\": 1 process(es)"});
}

// ---- the socket server ------------------------------------------------------------------

// Serves from a thread of its own until dropped, as the supervisor's loop does.
class TServing {
 public:
  explicit TServing(TControlServer& server) : server_(server), thread_([this] { Loop(); }) {}
  // Joins before returning, so no Serve() call is running once the object is gone. Declare it
  // after the server it drives, so that it is destroyed first.
  ~TServing() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Loop() {
    while (!stop_) {
      // The 20 ms timeout bounds how long the destructor waits for the loop to see `stop_`.
      // Serve() is called only when Fd() reports an event, so read deadlines and the wrong-token
      // delay work only if that descriptor also wakes for them, not just for new clients.
      pollfd p{server_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) server_.Serve();
    }
  }
  TControlServer& server_;
  std::atomic<bool> stop_{false};
  // Declared last because members are initialised in this order: the thread starts running Loop()
  // at once and reads `stop_` and `server_`.
  std::thread thread_;
};

// Returns an invalid descriptor when the connection fails. The copy stops one byte short of the
// array, so the zeroed address keeps its terminator.
UniqueFd Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// The server may answer and close before it has read everything, as with an oversized request.
// MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the test
// program; the rest is then dropped quietly so that the reply can still be read.
void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t w = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return;
    sent += static_cast<size_t>(w);
  }
}

// Everything the server sends until it closes.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // A read error, such as a reset connection, ends the loop just like end of file, so whatever
  // arrived before it is still returned.
  return text;
}

using vt::ModeOf;

class ControlServer : public ::testing::Test {
 protected:
  TControlOptions Options() const {
    TControlOptions o;
    o.socket_path = dir_.File("run/sup.sock");
    return o;
  }
  // The fixture's members outlive the servers, which are locals of the test bodies and hold on to
  // `ops_`.
  vt::TempDir dir_;
  TFakeOps ops_;
};

TEST_F(ControlServer, AnswersAndRemovesOnlyItsOwnSocket) {
  TControlServer server(ops_, kToken);
  std::string error;
  TControlOptions options = Options();
  options.mode = 0660;
  ASSERT_TRUE(server.Open(options, error)) << error;
  EXPECT_EQ(ModeOf(options.socket_path), 0660);
  {
    // The inner block ends the serving thread before Close() is called below, so the two do not
    // touch the server at the same time.
    TServing serving(server);
    const UniqueFd client = Connect(options.socket_path);
    ASSERT_TRUE(client.Valid());
    SendAll(client.Get(), Request("reload"));
    EXPECT_EQ(ReadToEnd(client.Get()), "{\"ok\":true}\n");
  }
  EXPECT_EQ(ops_.calls, "reload;");
  server.Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(options.socket_path)));

  // A socket that replaced ours is somebody else's.
  TControlServer again(ops_, kToken);
  ASSERT_TRUE(again.Open(options, error)) << error;
  // With the name gone, `other` can bind a new socket at the same path while `again` is still
  // open. Close() then has to notice that the file there is not the one it created.
  fs::remove(options.socket_path);
  TControlServer other(ops_, kToken);
  ASSERT_TRUE(other.Open(options, error)) << error;
  again.Close();
  EXPECT_TRUE(fs::exists(fs::symlink_status(options.socket_path)));
}

TEST_F(ControlServer, RefusesASecondServerAndKeepsFilesThatAreNoSocket) {
  TControlServer first(ops_, kToken);
  std::string error;
  ASSERT_TRUE(first.Open(Options(), error)) << error;
  const std::string busy = "another supervisor is already running on " + Options().socket_path;

  TControlServer same_socket(ops_, kToken);
  EXPECT_FALSE(same_socket.Open(Options(), error));
  EXPECT_EQ(error, busy);
  // The refused Open() must not remove the socket file of the server that is running.
  EXPECT_TRUE(fs::exists(fs::symlink_status(Options().socket_path)));

  // A leftover socket nobody listens on is replaced.
  first.Close();
  const int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Options().socket_path.c_str(), sizeof addr.sun_path - 1);
  // Closing a bound Unix socket does not delete its file. Binding without listening and then
  // closing therefore leaves what a killed supervisor would: a socket file that refuses
  // connections.
  ASSERT_EQ(::bind(leftover, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(leftover);
  TControlServer replacing(ops_, kToken);
  EXPECT_TRUE(replacing.Open(Options(), error)) << error;
  replacing.Close();

  // The previous Close() removed the socket, so this creates an ordinary file under the same name.
  // Open() has to fail and leave the content alone.
  const std::string file = dir_.Write("run/sup.sock", "keep me");
  TControlServer blocked(ops_, kToken);
  EXPECT_FALSE(blocked.Open(Options(), error));
  EXPECT_EQ(error, "cannot bind " + file + ": a file that is not a socket is in the way");
  EXPECT_EQ(vt::ReadAll(file), "keep me");
}

TEST_F(ControlServer, AWrongTokenWaitsWithoutHoldingUpOthers) {
  TControlServer server(ops_, kToken);
  std::string error;
  ASSERT_TRUE(server.Open(Options(), error)) << error;
  TServing serving(server);
  std::vector<UniqueFd> wrong;
  // Taken before the first connection, so the elapsed time at the end covers the whole delay of
  // each wrong token.
  const int64_t start = MonotonicMs();
  for (int i = 0; i < 20; ++i) {
    wrong.push_back(Connect(Options().socket_path));
    SendAll(wrong.back().Get(), Request("ping", "", "wrong"));
  }
  const UniqueFd good = Connect(Options().socket_path);
  SendAll(good.Get(), Request("reload"));
  EXPECT_EQ(ReadToEnd(good.Get()), "{\"ok\":true}\n");
  // Waiting out the wrong tokens one after the other would take 3 s.
  EXPECT_LT(MonotonicMs() - start, 1000);
  for (const auto& fd : wrong) EXPECT_EQ(ReadToEnd(fd.Get()), "{\"ok\":false,\"error\":\"unauthorized\"}\n");
  // The delayed clients do get their answer, but no earlier than the delay of 150 ms. Twenty of
  // them served in turn would need 20 * 150 = 3000 ms, which is what the upper limit above rules
  // out.
  EXPECT_GE(MonotonicMs() - start, 150);
}

TEST_F(ControlServer, SlowSilentAndOversizedClientsGetIncompleteRequest) {
  TControlServer server(ops_, kToken);
  std::string error;
  ASSERT_TRUE(server.Open(Options(), error)) << error;
  TServing serving(server);
  const std::string incomplete = "{\"ok\":false,\"error\":\"incomplete request\"}\n";

  const UniqueFd silent = Connect(Options().socket_path);
  const UniqueFd partial = Connect(Options().socket_path);
  SendAll(partial.Get(), "{\"token\":");
  const UniqueFd huge = Connect(Options().socket_path);
  // No line feed and more than the server accepts for one request, so the refusal comes from the
  // size and need not wait for the read deadline.
  SendAll(huge.Get(), std::string(70000, ' '));
  EXPECT_EQ(ReadToEnd(huge.Get()), incomplete);
  const int64_t start = MonotonicMs();
  EXPECT_EQ(ReadToEnd(silent.Get()), incomplete);
  EXPECT_EQ(ReadToEnd(partial.Get()), incomplete);
  // The clock starts only after the oversized client was answered, while the silent client's
  // deadline was already running, so the bound lies below the full deadline. It also shows that
  // the oversized client was answered early: it connected last, and had it waited for its own
  // deadline, the silent client's reply would already have been there.
  EXPECT_GE(MonotonicMs() - start, 250);

  // One that hangs up before a line feed gets nothing and costs nothing.
  {
    const UniqueFd gone = Connect(Options().socket_path);
    SendAll(gone.Get(), "{\"op\":");
  }
  // Polled, because the serving thread notices the hang-up some time after the descriptor is
  // closed here.
  EXPECT_TRUE(vt::WaitFor([&] { return server.Clients() == 0; }));
}

TEST_F(ControlServer, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  // The two lines take 200001 + 60001 = 260002 bytes, just under the 262144 that a tail reads, so
  // the reply holds both in full and is too large for the socket buffers of a client that does not
  // read.
  ops_.log_path = dir_.Write("web.log", std::string(200000, 'x') + "\n" + std::string(60000, 'y') + "\n");
  TControlServer server(ops_, kToken);
  std::string error;
  ASSERT_TRUE(server.Open(Options(), error)) << error;
  TServing serving(server);
  std::vector<UniqueFd> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(Connect(Options().socket_path));
    int small = 4096;
    ::setsockopt(stuck.back().Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(stuck.back().Get(), Request("logs", R"(,"name":"web","lines":2)"));
  }
  // Connects after the four stuck clients to show that their half-written replies do not block the
  // server.
  const UniqueFd good = Connect(Options().socket_path);
  SendAll(good.Get(), Request("guard_check"));
  EXPECT_EQ(ReadToEnd(good.Get()), "{\"ok\":true}\n");
  // The drop is due at the write deadline; the 2000 ms on top are slack for a slow machine.
  EXPECT_TRUE(vt::WaitFor([&] { return server.Clients() == 0; }, TControlServer::kWriteMs + 2000));
  // Reading now gets a cut reply, then the end.
  const std::string got = ReadToEnd(stuck[0].Get());
  // What was buffered before the drop can still be read. The log text alone is 260002 bytes, so
  // anything below 260000 proves that the reply was cut.
  EXPECT_LT(got.size(), 260000u);
}

// ---- the adapter over a supervisor ---------------------------------------------------------

class ControlPart : public ::testing::Test {
 protected:
  // Builds a supervisor from a real configuration file but does not run its loop. The tests set
  // the service states by hand and look only at what one operation changes. The second service is
  // called "supervisor" for the test about that name.
  void SetUp() override {
    dir_.Write("sup.json", "{\"state_dir\": \"" + dir_.File("state") +
                               R"(", "services": [{"name": "web", "command": "sleep", "args": ["300"]},
                                  {"name": "supervisor", "command": "sleep", "args": ["300"]}]})");
    std::string error;
    auto conf = LoadConfig(dir_.File("sup.json"), error);
    ASSERT_TRUE(conf) << error;
    sup_ = std::make_unique<TSupervisor>(std::move(conf));
    part_ = std::make_unique<TControlPart>(*sup_);
    // The configuration was moved into the supervisor above, so it has to be reached through
    // `sup_` from here on.
    TSupConfig& conf2 = *sup_->Conf;
    sup_->ApplyConfig(conf2, true);
  }
  TSvcRt& Web() { return *sup_->ServiceByName("web"); }

  vt::TempDir dir_;
  std::unique_ptr<TSupervisor> sup_;
  // Works on `*sup_`, so it is declared after it and destroyed before it.
  std::unique_ptr<TControlPart> part_;
};

TEST_F(ControlPart, StartClearsTheCrashHistoryAndStartsOnlyWhatIsDown) {
  TSvcRt& web = Web();
  // A service that was given up after repeated crashes. Each field set here would hold back or
  // colour a new start, and the start request must reset all of them.
  web.State = ssFailed;
  web.CrashTimes = {1, 2, 3};
  web.BackoffS = 8;
  web.Reason = "crash loop";
  web.AdoptTried = true;
  const uint64_t before = static_cast<uint64_t>(MonotonicMs());
  EXPECT_EQ(part_->StartService("web"), "");
  // The request does not start the process itself. It puts the service into backoff with a wait
  // that ends now, which leaves the start to the supervisor's loop.
  EXPECT_EQ(web.State, ssBackoff);
  EXPECT_GE(web.BackoffUntil, before);
  EXPECT_TRUE(web.WantRun);
  EXPECT_TRUE(web.CrashTimes.empty());
  EXPECT_EQ(web.BackoffS, 0);
  EXPECT_EQ(web.Reason, "");
  EXPECT_FALSE(web.AdoptTried);

  // For a running service only the wish to run is recorded; `BackoffUntil` staying 0 shows that no
  // second start was scheduled.
  web.State = ssRunning;
  web.BackoffUntil = 0;
  web.WantRun = false;
  EXPECT_EQ(part_->StartService("web"), "");
  EXPECT_EQ(web.State, ssRunning);
  EXPECT_EQ(web.BackoffUntil, 0u);
  EXPECT_TRUE(web.WantRun);
}

TEST_F(ControlPart, StopRestartAndSignalFollowTheServiceState) {
  TSvcRt& web = Web();
  // In backoff there is no process to end, so a stop takes effect at once. A service already in
  // ssStopping keeps that state, since its process has yet to go.
  web.State = ssBackoff;
  web.WantRun = true;
  EXPECT_EQ(part_->StopService("web"), "");
  EXPECT_EQ(web.State, ssStopped);
  EXPECT_FALSE(web.WantRun);
  web.State = ssStopping;
  EXPECT_EQ(part_->StopService("web"), "");
  EXPECT_EQ(web.State, ssStopping);

  // Requested while the service is still stopping. The stop before it cleared `WantRun`, so the
  // restart has to set it again along with `RestartPending`.
  EXPECT_EQ(part_->RestartService("web"), "");
  EXPECT_TRUE(web.WantRun && web.RestartPending);

  pid_t pid = 0;
  web.State = ssRunning;
  // Pid 1 is init and is refused even though the state says running. The cases below show that a
  // usable pid is not enough either: the state must be one in which a process exists, and
  // ssStarting already counts.
  web.Pid = 1;
  EXPECT_EQ(part_->SignalTarget("web", pid), "service is not running: web");
  web.Pid = 12345;
  web.State = ssBackoff;
  EXPECT_EQ(part_->SignalTarget("web", pid), "service is not running: web");
  web.State = ssStarting;
  EXPECT_EQ(part_->SignalTarget("web", pid), "");
  EXPECT_EQ(pid, 12345);
  // 12345 is an invented number that does not belong to the service, so it is cleared before
  // further operations and the supervisor's destruction.
  web.Pid = 0;

  web.Removed = true;
  // All four calls are made while the list is built, before the first comparison. A service marked
  // as removed answers like one that was never configured.
  for (const std::string& e : {part_->StartService("web"), part_->StopService("web"), part_->RestartService("web"),
                               part_->SignalTarget("web", pid)}) {
    EXPECT_EQ(e, "no such service: web");
  }
  // A removed service still being stopped keeps its log.
  std::string path;
  EXPECT_TRUE(part_->LogFileOf("web", path));
  EXPECT_EQ(path, Web().LogPath);
  EXPECT_EQ(part_->StartService("db"), "no such service: db");
  EXPECT_EQ(part_->RunJob("db", pid), "no such job: db");
}

TEST_F(ControlPart, TheSupervisorLogIsNamedOnlyWhenNoServiceHasTheName) {
  // Gives the service a log path of its own, so the result tells which of the two logs was chosen.
  sup_->ServiceByName("supervisor")->LogPath = dir_.File("service-named-supervisor.log");
  std::string path;
  EXPECT_TRUE(part_->LogFileOf("supervisor", path));
  EXPECT_EQ(path, dir_.File("service-named-supervisor.log"));
  // The entry has to leave the list altogether: a service that is only marked as removed is still
  // found by LogFileOf() and would go on hiding the supervisor's own log.
  sup_->Services.erase(std::remove_if(sup_->Services.begin(), sup_->Services.end(),
                                      [](const auto& r) { return r->Def.name == "supervisor"; }),
                       sup_->Services.end());
  EXPECT_TRUE(part_->LogFileOf("supervisor", path));
  EXPECT_EQ(path, sup_->LogPath);
  EXPECT_FALSE(part_->LogFileOf("other", path));
}

}  // namespace

// ---- the ctl client ---------------------------------------------------------------------

namespace {

TEST(CtlClient, PositionalArgumentsSkipOptionsAndTheirValues) {
  const TParams params = {"vlmsupervisor", "ctl", "--config", "sup.json", "restart", "--lines", "5", "web", "--sig"};
  EXPECT_EQ(PositionalArg(params, 1), "restart");
  EXPECT_EQ(PositionalArg(params, 2), "web");
  EXPECT_EQ(PositionalArg(params, 3), "");
  EXPECT_EQ(PositionalArg({"vlmsupervisor", "ctl", "--socket"}, 1), "");
}

TEST(CtlClient, StatusTablesPadWithoutCutting) {
  // "*" marks an adopted service, and `healthy` 1, 0 and -1 print as ok, BAD and "-". The
  // 29-character name overruns its 18-character column and pushes the rest of its row to the right
  // instead of being cut. Members that are absent, such as the pid of "db", print as 0.
  const std::string reply = R"({"ok":true,"version":"0.1.0","pid":42,"uptime_s":7,"services":[
      {"name":"web","state":"running","pid":100,"adopted":true,"healthy":1,"restarts":2,"last_exit":"","reason":""},
      {"name":"a-service-name-longer-than-18","state":"failed","pid":0,"healthy":-1,"restarts":5,
       "last_exit":"exit 1","reason":"crash loop"},
      {"name":"db","state":"backoff","healthy":0}],
      "jobs":[{"name":"backup","schedule":"daily 03:00","last_status":"ok","runs":3,"skipped":1,
               "next_due":"2026-12-16 03:00:00"}],
      "guards":[{"name":"site","files":12,"checks":4,"violations":1,"restored":1}]})";
  EXPECT_EQ(StatusTables(reply),
            "vlmsupervisor 0.1.0  pid 42  up 7 s\n"
            "\n"
            "service            state     pid     health   restarts  last exit\n"
            "web                *running  100     ok       2          \n"
            "a-service-name-longer-than-18 failed    0       -        5         exit 1 crash loop\n"
            "db                 backoff   0       BAD      0          \n"
            "\n"
            "job                schedule           status   runs    skipd  next due\n"
            "backup             daily 03:00        ok       3       1      2026-12-16 03:00:00\n"
            "\n"
            "guard              files   checks  violations  restored\n"
            "site               12      4       1           1\n");
  // The service and job headings appear even without rows, while the guard table is left out when
  // it is empty.
  EXPECT_EQ(StatusTables(R"({"ok":true,"guards":[]})"),
            "vlmsupervisor   pid 0  up 0 s\n\n"
            "service            state     pid     health   restarts  last exit\n\n"
            "job                schedule           status   runs    skipd  next due\n");
  EXPECT_EQ(StatusTables(R"({"ok":false,"error":"unauthorized"})"), "error: unauthorized\n");
  EXPECT_EQ(StatusTables(R"({"ok":false})"), "error: ?\n");
  EXPECT_EQ(StatusTables("[1]"), "error: the reply is not a JSON object\n");
}

// A one-shot server that records the request line and answers `reply`.
class TOneShot {
 public:
  // Binds and listens before the thread starts, so a client launched right after construction
  // finds the socket ready. The thread waits in accept() without a time limit, so a client must
  // connect or Finish() and the destructor will block.
  TOneShot(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::bind(listen_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(listen_.Get(), 4);
    thread_ = std::thread([this] {
      const UniqueFd c(::accept(listen_.Get(), nullptr, nullptr));
      char buf[4096];
      ssize_t n;
      while (request.find('\n') == std::string::npos && (n = ::read(c.Get(), buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<size_t>(n));
      }
      SendAll(c.Get(), reply_);
    });
  }
  ~TOneShot() { Finish(); }
  // The request line received, once the reply is sent.
  std::string Finish() {
    // The join also makes `request` readable without a lock, since the thread that writes it has
    // ended. The check lets the destructor call this again after a test already has.
    if (thread_.joinable()) thread_.join();
    return request;
  }
  std::string request;

 private:
  UniqueFd listen_;
  std::string reply_;
  std::thread thread_;
};

TEST(CtlClient, GivesUpOnASupervisorThatNeverAnswers) {
  vt::TempDir dir;
  const std::string sock = dir.File("mute.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const UniqueFd mute(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(mute.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket up to the backlog even if nobody
  // accepts them. The client therefore connects and sends without trouble, and only the wait for
  // the reply can time out.
  ASSERT_EQ(::listen(mute.Get(), 4), 0);
  const int64_t start = MonotonicMs();
  const TSupCtlResult answer =
      CtlRequest({.socket_path = sock, .token = "t", .op = "ping", .lines = 50, .timeout_ms = 300});
  EXPECT_FALSE(answer.ok);
  EXPECT_GE(MonotonicMs() - start, 300);
  // The message gives whole seconds, so 300 ms shows as 0.
  EXPECT_EQ(answer.reply, "no reply from " + sock + " within 0 s");
}

TEST(CtlClient, SendsTheRequestMembersAndMapsRepliesToExitCodes) {
  vt::TempDir dir;
  const std::string sock = dir.File("s.sock");
  // The blanks and the line feed around the token must not reach the request, where "abc" is
  // expected.
  const std::string token = dir.Write("token", "  abc\n");
  const auto ctl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {vt::BinPath("vlmsupervisor"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--socket", sock, "--token-file", token});
    return vt::Run(argv);
  };
  // Dashes in the command become underscores in `op`, a missing name is sent as an empty string,
  // and "x2" is no number, so `lines` falls back to 50. Exit code 0 needs a reply with ok true: a
  // refusal, an empty reply and one that is not JSON all give 1. For logs the bare text is
  // printed, with no line feed added.
  const struct {
    std::vector<std::string> args;
    std::string reply;
    std::string request;
    int code;
    std::string out;
  } cases[] = {
      {{"run-job", "backup"},
       "{\"ok\":true,\"pid\":9}\n",
       R"({"token":"abc","op":"run_job","name":"backup","lines":50})",
       0,
       "{\"ok\":true,\"pid\":9}\n"},
      {{"logs", "web", "--lines", "x2"},
       "{\"ok\":true,\"text\":\"a\\nb\"}\n",
       R"({"token":"abc","op":"logs","name":"web","lines":50})",
       0,
       "a\nb"},
      {{"signal", "--lines", "200", "web", "--scope", "group", "--sig", "HUP"},
       "{\"ok\":false,\"error\":\"e\"}\n",
       R"({"token":"abc","op":"signal","name":"web","lines":200,"sig":"HUP","scope":"group"})",
       1,
       "{\"ok\":false,\"error\":\"e\"}\n"},
      {{"guard-check"}, "", R"({"token":"abc","op":"guard_check","name":"","lines":50})", 1, ""},
      {{"ping"}, "not json\n", R"({"token":"abc","op":"ping","name":"","lines":50})", 1, "not json\n"},
  };
  for (const auto& c : cases) {
    vt::RunResult r;
    std::string request;
    {
      // Has to exist before the client runs, and a new one is needed for each row because it
      // accepts a single connection.
      auto server = std::make_unique<TOneShot>(sock, c.reply);
      r = ctl(c.args);
      request = server->Finish();
      server.reset();
      // Closing the server leaves the socket file behind, and the next row's bind() to the same
      // path would fail on it.
      fs::remove(sock);
    }
    EXPECT_EQ(request, c.request + "\n") << c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

}  // namespace
