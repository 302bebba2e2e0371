// The shipped system as a user runs it: the supervisor from the tree's
// configuration starts php-fpm, vlmserver, the engine's socket service and
// the claude loop; chats go through the demo web app over HTTP and come back
// through the bridge poll; services and the supervisor are killed and come
// back without doubles; a stop leaves no process behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "support/gui_bench.hpp"
#include "support/other_user.hpp"
#include "support/peer_flood.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kTree = std::string(VELMORA_BIN_DIR) + "/..";

using vt::ReplaceAllIn;

// The system user and its home are one per machine: suites of two trees run
// as root at once take turns at what runs as that user (the tree's copy in
// its home, useradd's lock of the user database).
class TSystemUserTurn {
 public:
  TSystemUserTurn() {
    fd_.Reset(
        ::open("/run/lock/velmora-system-user.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    held_ = fd_.Valid() && vt::WaitFor([&] { return ::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0; }, 300000);
  }
  bool Held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

struct TServiceRow {
  std::string state;
  int pid = 0;
  std::string health;
};

// Processes whose environment holds the run's mark.
std::vector<int> MarkedPids(const std::string& mark) {
  std::vector<int> pids;
  const std::string want = "VELMORA_SYSTEM_RUN=" + mark;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = vt::ReadAll(entry.path() / "environ");
    std::string stat = vt::ReadAll(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0) continue;
    std::istringstream items(env);
    for (std::string item; std::getline(items, item, '\0');) {
      if (item == want) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

// A clone of the shipped system (a copy of the built tree and the scripts)
// on a free port (set in its one setting, the variable PORT), with its state
// in a home of its own. It lies as a new user's clone does: the scripts
// beside build/release, in a folder closed to other users (mode 0700, as a
// home is) until a test opens it.
class TShippedSystem {
 public:
  TShippedSystem() : port_(vt::FreePort()), mark_(std::to_string(::getpid()) + "." + std::to_string(port_)) {
    ::chmod(dir_.CopyClone("velmora").c_str(), 0700);
    const std::string top = Tree();
    ReplaceAllIn(top + "/config/velmora.json", "\"PORT\": \"8081\"", "\"PORT\": \"" + std::to_string(port_) + "\"");
    conf_dir_ = top + "/config";
    conf_ = conf_dir_ + "/velmora.json";
    fs::create_directories(dir_.File("home"));
    data_ = dir_.File("home/.local/state/velmora");
  }

  ~TShippedSystem() {
    supervisor_.reset();
    for (int pid : Left()) ::kill(pid, SIGKILL);
  }

  // What is left of the system: the marked processes and the php-fpm master,
  // which overwrites its environment with its process title.
  std::vector<int> Left() const {
    std::vector<int> pids = MarkedPids(mark_);
    const int fpm = std::atoi(vt::ReadAll(data_ + "/php/php-fpm.pid").c_str());
    if (fpm > 1 && ::kill(fpm, 0) == 0 &&
        vt::ReadAll("/proc/" + std::to_string(fpm) + "/cmdline").find(conf_dir_) != std::string::npos) {
      pids.push_back(fpm);
    }
    return pids;
  }

  // Whether the system comes down to its lasting processes: the supervisor
  // of the moment, these services, the php-fpm master and the supervisor's
  // log relays. Health checks and agent runs come and go beside them, so it
  // is awaited, not read once.
  bool LeavesOnly(const std::map<std::string, int>& services) const {
    return vt::WaitFor(
        [&] {
          std::set<int> lasting;
          for (const auto& [name, pid] : services) lasting.insert(pid);
          for (const char* file : {"/supervisor/supervisor.pid", "/php/php-fpm.pid"}) {
            lasting.insert(std::atoi(vt::ReadAll(data_ + file).c_str()));
          }
          std::set<int> left;
          for (int pid : Left()) {
            // The supervisor's log relay lasts as long as the services it logs.
            if (vt::ReadAll("/proc/" + std::to_string(pid) + "/comm") != "vlmsup-log\n") left.insert(pid);
          }
          return left == lasting;
        },
        15000);
  }
  std::string LeftList() const {
    std::string list = "left:\n";
    for (int pid : Left()) {
      std::string cmdline = vt::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      list += "  " + std::to_string(pid) + " " + cmdline + "\n";
    }
    return list;
  }

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string Home() const { return dir_.File("home"); }
  bool HasSignedInSession() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_ + "/web/sessions", ec)) {
      if (vt::ReadAll(entry.path()).find("velmora_auth|s:4:\"link\"") != std::string::npos) return true;
    }
    return false;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Conf() const { return conf_; }
  const std::string& Data() const { return data_; }
  const std::string& Mark() const { return mark_; }
  std::string Clone() const { return dir_.File("velmora"); }
  std::string Tree() const { return Clone() + "/build/release"; }
  vt::Background* Supervisor() { return supervisor_.get(); }

  vt::RunOptions Options() const {
    vt::RunOptions o;
    o.env = {{"HOME", dir_.File("home")}, {"VELMORA_SYSTEM_RUN", mark_}};
    o.timeout_ms = 15000;
    return o;
  }

  // The supervisor started, and the page answering.
  bool StartServing() {
    StartSupervisor();
    return vt::WaitFor([&] { return Curl({"-f", "-o", "/dev/null", Url()}).exit_code == 0; }, 30000);
  }

  void StartSupervisor() {
    supervisor_ = std::make_unique<vt::Background>(
        std::vector<std::string>{"/usr/bin/env", "HOME=" + dir_.File("home"), "VELMORA_SYSTEM_RUN=" + mark_,
                                 vt::BinPath("vlmsupervisor"), "run", "--config", conf_},
        dir_.File("supervisor.out"));
  }
  void ForgetSupervisor() { supervisor_.reset(); }

  vt::RunResult Sup(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{vt::BinPath("vlmsupervisor")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--config", conf_});
    return vt::Run(argv, Options());
  }

  // scripts/velmora.sh MODE on this tree, as an ordinary user (nobody) through
  // setpriv, or as root (`user` 0), with this system's home and mark.
  vt::RunResult Script(const std::string& mode, int user = 65534, std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> argv;
    if (user > 0 && ::geteuid() == 0) {
      OpenTo(user);
      const std::string id = std::to_string(user);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argv.insert(argv.end(), {"/bin/bash", Clone() + "/scripts/velmora.sh", mode, Tree()});
    vt::RunOptions o = Options();
    for (auto& [name, value] : env) o.env[name] = value;
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "TMPDIR"};
    o.timeout_ms = 120000;
    return vt::Run(argv, o);
  }

  // Lets an ordinary user reach the clone and own the home.
  void OpenTo(int user) const {
    for (const std::string& dir : {dir_.path(), Clone(), Clone() + "/build", Tree(), Clone() + "/scripts"}) {
      ::chmod(dir.c_str(), 0755);
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.File("home"))) {
      static_cast<void>(::lchown(entry.path().c_str(), user, user));
    }
    static_cast<void>(::chown(dir_.File("home").c_str(), user, user));
  }

  int Port() const { return port_; }
  std::string ConfDir() const { return conf_dir_; }

  std::map<std::string, TServiceRow> Status() const {
    std::map<std::string, TServiceRow> rows;
    const vt::RunResult r = Sup({"ctl", "status"});
    bool table = false;
    for (const std::string& line : vt::Lines(r.out)) {
      if (line.rfind("service ", 0) == 0) {
        table = true;
        continue;
      }
      if (!table) continue;
      if (line.empty()) break;
      std::istringstream cols(line);
      std::string name;
      TServiceRow row;
      cols >> name >> row.state >> row.pid >> row.health;
      rows[name] = row;
    }
    return rows;
  }

  bool AllRunning() const {
    const auto rows = Status();
    if (rows.size() != 4) return false;
    for (const auto& [name, row] : rows) {
      if (row.state != "running" || row.pid <= 1) return false;
    }
    return vt::Run({"/usr/bin/curl", "-fsS", "-o", "/dev/null", Url()}, Options()).exit_code == 0;
  }

  vt::RunResult Curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/curl",  "-sS", "--max-time",    "10", "-b",
                                  dir_.File("jar"), "-c",  dir_.File("jar")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::Run(argv, Options());
  }

  // A fresh one-time sign-in link, as "velmora.sh up" prints it.
  std::string SigninLink() const {
    vt::RunOptions o = Options();
    o.timeout_ms = 60000;
    const vt::RunResult r = vt::Run({Tree() + "/config/bin/velmora-signin-link", data_, Url()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  void SignIn() const { EXPECT_EQ(Curl({"-f", "-o", "/dev/null", SigninLink()}).exit_code, 0); }

  // Queues a message as the page does; the token, or "" with a failure noted.
  std::string Queue(const std::string& message) const {
    SignIn();
    const vt::RunResult r = Curl({"-f", "-H", "Content-Type: application/json", "-H", "Origin: " + Origin(), "-d",
                                  WriteJson(Json{{"message", message}}), Url("chat.php")});
    Json answer;
    if (r.exit_code != 0 || !TryParseJson(r.out, answer) || !answer.value("ok", false)) {
      ADD_FAILURE() << "chat.php: " << r.out << r.err;
      return "";
    }
    return answer.value("token", "");
  }

  struct TReply {
    std::string text;
    int pieces = 0;
    bool done = false;
    bool native = false;
  };

  TReply Poll(const std::string& token, int timeout_ms = 20000) const {
    TReply reply;
    int64_t offset = 0;
    vt::WaitFor(
        [&] {
          const vt::RunResult r =
              Curl({"-f", "-i", "-H", "Content-Type: application/json", "-H", "Origin: " + Origin(), "-d",
                    WriteJson(Json{{"mode", "poll"}, {"token", token}, {"offset", offset}, {"agent", "claude"}}),
                    Url("bridge.php")});
          const size_t body = r.out.find("\r\n\r\n");
          Json answer;
          if (r.exit_code != 0 || body == std::string::npos || !TryParseJson(r.out.substr(body + 4), answer)) {
            return false;
          }
          const std::string chunk = answer.value("chunk", "");
          if (!chunk.empty()) ++reply.pieces;
          reply.text += chunk;
          offset = answer.value("offset", offset);
          reply.done = answer.value("done", false);
          if (reply.done) reply.native = r.out.find("X-Vlm-Native: bridge-poll") < body;
          return reply.done;
        },
        timeout_ms);
    return reply;
  }

 private:
  vt::TReachableDir dir_;
  int port_;
  std::string mark_;
  std::string conf_dir_;
  std::string conf_;
  std::string data_;
  std::unique_ptr<vt::Background> supervisor_;
};

bool LoopModeBuilt() {
  const vt::RunResult r = vt::Run({vt::BinPath("vlmengine"), "loop"});
  return r.err.find("unknown command") == std::string::npos;
}

TEST(ShippedSystem, CheckOrdersTheServicesByTheirDependencies) {
  TShippedSystem sys;
  const vt::RunResult r = sys.Sup({"check"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto at = [&](const std::string& name) { return r.out.find("    " + name + "  "); };
  for (const char* name : {"php-fpm", "vlmserver", "engine", "velmora_claude"}) {
    EXPECT_NE(at(name), std::string::npos) << name << "\n" << r.out;
  }
  EXPECT_LT(at("php-fpm"), at("vlmserver"));
  EXPECT_LT(at("vlmserver"), at("velmora_claude"));
  EXPECT_LT(at("engine"), at("velmora_claude"));
  // Every program comes from the tree the configuration lies in.
  EXPECT_NE(r.out.find(sys.Data() + "/supervisor/sup.sock"), std::string::npos) << r.out;
}

TEST(ShippedSystem, UserServiceFileIsAcceptedBySystemd) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  vt::TempDir dir;
  const vt::RunResult r = vt::Run(
      {vt::BinPath("vlmsupervisor"), "service-file", "systemd-user", "--config", kTree + "/config/velmora.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ExecStart=" + fs::canonical(vt::BinPath("vlmsupervisor")).string()), std::string::npos)
      << r.out;
  const std::string unit = dir.Write("aivelmora-supervisor.service", r.out);
  ::mkdir(dir.File("run").c_str(), 0700);
  vt::RunOptions o;
  o.env = {{"XDG_RUNTIME_DIR", dir.File("run")}};
  const vt::RunResult v = vt::Run({"/usr/bin/systemd-analyze", "verify", "--user", unit}, o);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  // The check is real: a unit naming a missing program fails it.
  std::string broken = r.out;
  broken.replace(broken.find("ExecStart=") + 10, 0, "/nonexistent");
  const vt::RunResult b =
      vt::Run({"/usr/bin/systemd-analyze", "verify", "--user", dir.Write("aivelmora-supervisor.service", broken)}, o);
  EXPECT_NE(b.exit_code, 0);
}

TEST(ShippedSystem, ChatsSurviveKilledServicesAndAStopLeavesNothing) {
  TShippedSystem sys;
  sys.StartSupervisor();
  const bool loop = LoopModeBuilt();
  if (!loop) {
    // Without the loop the road ends at the queue files.
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          return vt::Run({"/usr/bin/curl", "-fsS", "-o", "/dev/null", sys.Url()}, sys.Options()).exit_code == 0;
        },
        20000))
        << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
    const std::string token = sys.Queue("hello queue");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(vt::ReadAll(sys.Data() + "/web/queue/claude_prompt_" + token + ".txt"), "hello queue");
    EXPECT_NE(vt::ReadAll(sys.Data() + "/web/queue/" + token + "_meta.json").find("\"project\":\"demo\""),
              std::string::npos);
    ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
    EXPECT_TRUE(vt::WaitFor([&] { return sys.Left().empty(); }, 5000));
    GTEST_SKIP() << "vlmengine has no loop mode in this tree; checked up to the queue files";
  }
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");

  const std::string token = sys.Queue("first question");
  ASSERT_FALSE(token.empty());
  const auto first = sys.Poll(token);
  ASSERT_TRUE(first.done) << first.text << vt::ReadAll(sys.Data() + "/logs/velmora_claude.log");
  EXPECT_EQ(first.text, "Hello from the example agent.\nYou said: first question\n");
  EXPECT_TRUE(first.native) << "the last poll was left to PHP";
  EXPECT_FALSE(fs::exists(sys.Data() + "/web/responses/" + token + ".out"));
  EXPECT_FALSE(fs::exists(sys.Data() + "/web/responses/" + token + ".done"));
  const std::string chat_file = sys.Data() + "/web/projects/demo/chat_welcome.json";
  Json chat;
  ASSERT_TRUE(TryParseJson(vt::ReadAll(chat_file), chat)) << chat_file;
  ASSERT_EQ(chat["exchanges"].size(), 2u) << chat.dump();  // the user turn and the agent turn
  EXPECT_NE(chat.dump().find("first question"), std::string::npos);
  EXPECT_NE(chat.dump().find("You said: first question"), std::string::npos);

  // A loop killed outright is started again and answers the next chat.
  const int loop_pid = sys.Status()["velmora_claude"].pid;
  ASSERT_EQ(::kill(loop_pid, SIGKILL), 0);
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        const auto row = sys.Status()["velmora_claude"];
        return row.state == "running" && row.pid != loop_pid;
      },
      15000))
      << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  const auto second = sys.Poll(sys.Queue("second question"));
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.text, "Hello from the example agent.\nYou said: second question\n");
  ASSERT_TRUE(TryParseJson(vt::ReadAll(chat_file), chat));
  EXPECT_EQ(chat["exchanges"].size(), 4u);

  // A supervisor killed outright takes its services over when it comes back.
  std::map<std::string, int> before;
  for (const auto& [name, row] : sys.Status()) before[name] = row.pid;
  ASSERT_TRUE(sys.LeavesOnly(before)) << sys.LeftList();
  sys.Supervisor()->Kill();
  sys.ForgetSupervisor();
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 20000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  for (const auto& [name, row] : sys.Status()) EXPECT_EQ(row.pid, before[name]) << name << " was started twice";
  EXPECT_TRUE(sys.LeavesOnly(before)) << sys.LeftList();
  const auto third = sys.Poll(sys.Queue("third question"));
  EXPECT_TRUE(third.done);

  // SIGTERM stops everything, in order, and leaves nothing behind.
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
  EXPECT_TRUE(vt::WaitFor([&] { return sys.Left().empty(); }, 5000)) << "left: " << sys.Left().size();
}

// The README's main command on this tree, from the clone: the reply through
// the bridge poll (in how many pieces depends on the machine's load), the
// status, and nothing of the system left afterwards. As root, the clone is
// closed to the system user, who runs a copy.
TEST(ShippedSystem, MainCommandPrintsTheReplyAndLeavesNothing) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  std::optional<TSystemUserTurn> turn;
  if (::geteuid() == 0) {
    ASSERT_TRUE(turn.emplace().Held()) << "another suite kept the system user for 5 minutes";
  }
  TShippedSystem sys;
  vt::RunOptions o;
  o.env = {{"VELMORA_MESSAGE", "are you there?"}};
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.timeout_ms = 60000;
  o.cwd = sys.Clone();
  const vt::RunResult r = vt::Run({"/bin/bash", "scripts/velmora.sh", "demo", "build/release"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("> are you there?\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hello from the example agent.\nYou said: are you there?\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(reply complete: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("velmora_claude     running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped: the supervisor and every service it started are gone"), std::string::npos) << r.out;
  // No sign-in link for a system that is gone a moment later.
  EXPECT_EQ(r.out.find("sign in"), std::string::npos) << r.out;
}

// The desktop shell on the demo app: the page loads, its bridge message is
// answered, and closing the window ends the shell cleanly.
TEST(ShippedSystem, DesktopShellShowsTheDemoApp) {
  if (::access(vt::BinPath("velmora_shell").c_str(), X_OK) != 0) GTEST_SKIP() << "velmora_shell is not built";
  TShippedSystem sys;
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        return vt::Run({"/usr/bin/curl", "-fsS", "-o", "/dev/null", sys.Url()}, sys.Options()).exit_code == 0;
      },
      20000))
      << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  vt::GuiBench bench;
  vt::GuiAppOptions opts;
  opts.env = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"GDK_BACKEND", "x11"}, {"HOME", sys.Home()}};
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  auto app = bench.Start({vt::BinPath("velmora_shell"), "--url", sys.Url()}, opts);
  const std::string window = bench.FindWindow("AI Velmora", app->Pid());
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor(
      [&] { return app->Err().find("page: Velmora demo chat: the shell answered ok") != std::string::npos; }, 30000))
      << app->Err();
  // It read the app's secret and opened the page signed in.
  EXPECT_TRUE(sys.HasSignedInSession());
  ASSERT_TRUE(bench.Close(window));
  EXPECT_EQ(app->Wait(15000), 0) << app->Err();
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// The real uid of a process; -1 when it is gone.
int UidOf(int pid) {
  const std::string status = vt::ReadAll("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nUid:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 5);
}

// The process exists and is no zombie (one whose parent is gone may wait
// long for init to reap it).
bool Alive(int pid) {
  const std::string stat = vt::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") != 0;
}

// Every live process whose session is `sid`.
std::vector<int> SessionOf(int sid) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = vt::ReadAll(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream words(stat.substr(paren + 2));
    std::string state;
    int parent = 0, group = 0, session = 0;
    words >> state >> parent >> group >> session;
    if (state != "Z" && session == sid) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A supervisor killed outright: "up" starts one that takes the services over
// (the same pids, no second copy), "down" stops them all even without a
// supervisor, and a "down" with nothing running is a short success.
TEST(ShippedSystem, UpAndDownAfterTheSupervisorWasKilled) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  TShippedSystem sys;
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, int> before;
  for (const auto& [name, row] : sys.Status()) before[name] = row.pid;
  ASSERT_TRUE(sys.LeavesOnly(before)) << sys.LeftList();
  auto kill_supervisor = [&] {
    const int pid = std::atoi(vt::ReadAll(sys.Data() + "/supervisor/supervisor.pid").c_str());
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(vt::WaitFor([&] { return !Alive(pid); }, 10000));
  };
  kill_supervisor();
  r = sys.Script("status");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "velmora: the services run without their supervisor: `up` takes them over\n") << r.out;
  r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("takes them over"), std::string::npos) << r.out;
  for (const auto& [name, row] : sys.Status()) EXPECT_EQ(row.pid, before[name]) << name << " was started twice";
  EXPECT_TRUE(sys.LeavesOnly(before)) << sys.LeftList();

  kill_supervisor();
  r = sys.Script("down");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped: the supervisor and every service it started are gone"), std::string::npos) << r.out;
  EXPECT_TRUE(sys.Left().empty()) << "left: " << sys.Left().size();

  r = sys.Script("down");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "not running\n");
}

// The user's own programs that name the tree, or run from it, are not the
// system's: "up" then "down" leaves them running, and "down" succeeds.
TEST(ShippedSystem, DownStopsOnlyWhatTheSystemStarted) {
  TShippedSystem sys;
  const std::string sleeper = sys.Tree() + "/sleep";
  fs::copy_file("/bin/sleep", sleeper);
  // As from another terminal: the user's, in sessions of their own.
  vt::BackgroundOptions as_user;
  as_user.as_user = ::geteuid() == 0 ? 65534 : -1;
  as_user.new_session = true;
  sys.OpenTo(65534);
  vt::Background tail({"/usr/bin/tail", "-f", sys.Tree() + "/config/velmora.json"}, "/dev/null", as_user);
  vt::Background sleep({"/bin/sh", "-c", "cd \"$0\" && exec \"$0/sleep\" 600", sys.Tree()}, "/dev/null", as_user);
  ASSERT_TRUE(
      vt::WaitFor([&] { return vt::ReadAll("/proc/" + std::to_string(sleep.Pid()) + "/cmdline").find(sleeper) == 0; }));
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = sys.Script("down");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped: the supervisor and every service it started are gone"), std::string::npos) << r.out;
  EXPECT_TRUE(Alive(tail.Pid())) << "down killed the user's tail -f";
  EXPECT_TRUE(Alive(sleep.Pid())) << "down killed the user's sleep";
  EXPECT_TRUE(sys.Left().empty()) << sys.LeftList();
}

// A php-fpm master killed outright takes its pool workers with it: the
// service comes back on its socket, the page answers, and "down" leaves
// nothing behind.
TEST(ShippedSystem, KilledPhpFpmMasterLeavesNoWorkerBehind) {
  TShippedSystem sys;
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(sys.Curl({"-f", "-o", "/dev/null", sys.Url()}).exit_code, 0);
  const int master = std::atoi(vt::ReadAll(sys.Data() + "/php/php-fpm.pid").c_str());
  ASSERT_GT(master, 1);
  const std::vector<int> pool = SessionOf(master);
  ASSERT_GE(pool.size(), 2u) << "no pool worker after a page";
  const int service = sys.Status()["php-fpm"].pid;
  ASSERT_EQ(::kill(master, SIGKILL), 0);
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        const auto row = sys.Status()["php-fpm"];
        return row.state == "running" && row.pid != service && row.health == "ok";
      },
      30000))
      << vt::ReadAll(sys.Data() + "/logs/supervisor.log") << vt::ReadAll(sys.Data() + "/php/php-fpm.log");
  for (int pid : pool) EXPECT_FALSE(Alive(pid)) << "pid " << pid << " of the killed master lives on";
  EXPECT_EQ(sys.Curl({"-f", "-o", "/dev/null", sys.Url()}).exit_code, 0);
  r = sys.Script("down");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(sys.Left().empty());
}

// "up" fails at once with the cause and stops what it started.
// Something accepts connections on the loopback port.
bool Listening(int port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd.Valid() && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

// In the texts, {data} stands for the state folder and {holder} for the pid
// of the program that holds the port.
TEST(ShippedSystem, UpFailsFastWithTheCause) {
  struct TCase {
    const char* name;
    std::function<void(TShippedSystem&)> break_it;
    std::vector<std::string> said;
    std::vector<std::string> not_said = {};
  };
  auto user_text = [](uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return "(user " + std::string(pw ? pw->pw_name : "?") + ", uid " + std::to_string(uid);
  };
  // The script runs as nobody when the test runs as root.
  const uid_t script_uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  int listener = -1;
  std::optional<vt::Background> holder;
  const std::vector<TCase> cases = {
      {"a silent listener on the port",
       [&](TShippedSystem& sys) {
         listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the script inherits none
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_port = htons(static_cast<uint16_t>(sys.Port()));
         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         ASSERT_EQ(::listen(listener, 1), 0);
       },
       {"is taken by something else", user_text(::geteuid()),
        script_uid == ::geteuid() ? ", pid " + std::to_string(::getpid()) : "its process is not visible to nobody"}},
      {"a silent listener on the IPv6 loopback, where localhost goes first",
       [&](TShippedSystem& sys) {
         listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in6 at{};
         at.sin6_family = AF_INET6;
         at.sin6_port = htons(static_cast<uint16_t>(sys.Port()));
         at.sin6_addr = in6addr_loopback;
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         ASSERT_EQ(::listen(listener, 1), 0);
       },
       {"http://[::1]:{port}/ is taken by something else", user_text(::geteuid())}},
      {"a listener of the script's own user",
       [&](TShippedSystem& sys) {
         vt::BackgroundOptions o;
         o.as_user = script_uid == ::geteuid() ? -1 : static_cast<int>(script_uid);
         holder.emplace(std::vector<std::string>{"/usr/bin/python3", "-c",
                                                 "import socket, sys, time\n"
                                                 "s = socket.socket()\n"
                                                 "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                                 "s.listen()\n"
                                                 "time.sleep(300)\n",
                                                 std::to_string(sys.Port())},
                        "/dev/null", o);
         ASSERT_TRUE(vt::WaitFor([&] { return Listening(sys.Port()); }, 20000));
       },
       {"is taken by something else", user_text(script_uid) + ", pid {holder}: /usr/bin/python3 -c"}},
      {"the state folder is not writable",
       [](TShippedSystem& sys) {
         fs::create_directories(sys.Data());
         ::chmod(sys.Data().c_str(), 0555);
       },
       {"velmora: the state folder cannot be used: {data} is not writable by "},
       {"Permission denied", "the supervisor ended"}},
      {"php-fpm is not installed",
       [](TShippedSystem& sys) {
         const std::string script = sys.ConfDir() + "/bin/php-fpm-run";
         ReplaceAllIn(script, "/usr/sbin/php-fpm", "/nonexistent/php-fpm");
         ::chmod(script.c_str(), 0755);
       },
       {"service php-fpm is ", "php-fpm    ", "php-fpm-run: php-fpm is not installed", "stopped"}},
      {"php-fpm-run cannot be run",
       [](TShippedSystem& sys) { ::chmod((sys.ConfDir() + "/bin/php-fpm-run").c_str(), 0644); },
       {"service php-fpm is ", "exit 127", "what the supervisor says of it", "stopped"}},
      {"a health check on another port than the web server's",
       [](TShippedSystem& sys) {
         ReplaceAllIn(sys.Conf(), "127.0.0.1:${PORT}/", "127.0.0.1:" + std::to_string(vt::FreePort()) + "/");
       },
       {"its health check asks", "the variable PORT"}},
  };
  for (const TCase& c : cases) {
    TShippedSystem sys;
    c.break_it(sys);
    const auto started = std::chrono::steady_clock::now();
    const vt::RunResult r = sys.Script("up");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    auto filled = [&](std::string text) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{data}", sys.Data()},
                                        {"{holder}", std::to_string(holder ? holder->Pid() : 0)},
                                        {"{port}", std::to_string(sys.Port())}}) {
        if (const size_t at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
      }
      return text;
    };
    for (const std::string& text : c.said) {
      EXPECT_NE((r.out + r.err).find(filled(text)), std::string::npos) << c.name << ": no \"" << filled(text) << "\"\n"
                                                                       << r.out << r.err;
    }
    for (const std::string& text : c.not_said) {
      EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << c.name << ": \"" << text << "\"\n" << r.out << r.err;
    }
    // The supervisor's own wait for the services would end only after 30 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30) << c.name;
    EXPECT_TRUE(vt::WaitFor([&] { return sys.Left().empty(); }, 10000)) << c.name << ": left " << sys.Left().size();
    if (listener >= 0) ::close(listener);
    listener = -1;
    holder.reset();
  }
}

// The one setting moves the web server and its health check together: the
// system comes up healthy on the port given in PORT alone.
// What the supervisor prints beside its log is private and bounded: each
// start writes a file of its own, 0600 in a folder only the user enters, and
// three earlier runs are kept.
TEST(ShippedSystem, OnePortSettingGivesTheServerAndItsHealthCheckTheirPort) {
  TShippedSystem sys;
  const std::string out = sys.Data() + "/supervisor.out";
  fs::create_directories(sys.Data());
  for (const std::string run : {"", ".1", ".2", ".3"}) vt::WriteAll(out + run, "earlier run" + run + "\n");
  const vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(vt::ModeOf(sys.Data()), 0700);
  EXPECT_NE(vt::ReadAll(out).find("vlmsupervisor 0.1.0 started"), std::string::npos) << vt::ReadAll(out);
  for (const auto& [run, was] : std::map<std::string, std::string>{{"", ""}, {".1", ""}, {".2", ".1"}, {".3", ".2"}}) {
    if (!run.empty()) {
      EXPECT_EQ(vt::ReadAll(out + run), "earlier run" + was + "\n") << run;
    }
    EXPECT_EQ(vt::ModeOf(out + run), 0600) << run;
  }
  EXPECT_FALSE(vt::Exists(out + ".4"));
  EXPECT_NE(r.out.find("the workbench is up: " + sys.Url()), std::string::npos) << r.out;
  EXPECT_TRUE(vt::WaitFor([&] { return sys.Status()["vlmserver"].health == "ok"; }, 30000));
  EXPECT_TRUE(sys.AllRunning());
  EXPECT_EQ(sys.Script("down").exit_code, 0);
  EXPECT_TRUE(sys.Left().empty());
}

// Another user never gets the app's port on either loopback address: not
// while the system is up, not while vlmserver crashes and comes back, not
// while a killed supervisor is replaced by `up`; and http://localhost:PORT/
// (::1 first, as browsers try it) reaches vlmserver.
TEST(ShippedSystem, PortAndLocalhostStayTheOwnersThroughRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's binds need root";
  TShippedSystem sys;
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string port = std::to_string(sys.Port());
  const vt::TReachableDir reach;
  const std::string thief = reach.Copy(vt::FixturePath("net/port_thief.py"));
  // The system runs as 65534 here; the other user is 65533.
  vt::Background thief_run({thief, port, "127.0.0.1", "::1"}, sys.Home() + "/../thief.txt", {.as_user = 65533});
  const auto answers = [&](const std::string& family) {
    return sys.Curl({family, "-f", "-o", "/dev/null", "http://localhost:" + port + "/"}).exit_code == 0;
  };
  EXPECT_TRUE(answers("-6"));
  EXPECT_TRUE(answers("-4"));
  const auto crash_web = [&] {
    const int pid = sys.Status()["vlmserver"].pid;
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Sent at once, it waits on the held socket for the next start.
    EXPECT_TRUE(answers("-4"));
    EXPECT_TRUE(vt::WaitFor(
        [&] {
          const TServiceRow row = sys.Status()["vlmserver"];
          return row.state == "running" && row.pid != pid && row.pid > 1;
        },
        30000));
    EXPECT_TRUE(answers("-6"));
  };
  crash_web();
  crash_web();
  const int sup = std::atoi(vt::ReadAll(sys.Data() + "/supervisor/supervisor.pid").c_str());
  ASSERT_GT(sup, 1);
  ASSERT_EQ(::kill(sup, SIGKILL), 0);
  ASSERT_TRUE(vt::WaitFor([&] { return !Alive(sup); }, 10000));
  r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(vt::ReadAll(sys.Data() + "/logs/supervisor.log")
                .find("service \"vlmserver\": holds 127.0.0.1:" + port + " again"),
            std::string::npos);
  crash_web();
  thief_run.Kill();
  EXPECT_EQ(vt::ReadAll(sys.Home() + "/../thief.txt"), "");
  EXPECT_EQ(sys.Script("down").exit_code, 0);
  EXPECT_TRUE(sys.Left().empty()) << sys.LeftList();
}

// "up" knows its own running system: with one service stopped it starts
// that one; the stopped service's health reads "-".
TEST(ShippedSystem, UpStartsWhatIsMissing) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  TShippedSystem sys;
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = sys.Script("up");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("already running"), std::string::npos) << r.out;
  ASSERT_EQ(sys.Sup({"ctl", "stop", "velmora_claude"}).exit_code, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return sys.Status()["velmora_claude"].state == "stopped"; }, 20000));
  EXPECT_EQ(sys.Status()["velmora_claude"].health, "-");
  // Its last exit is the stop that was asked for.
  const std::string table = sys.Script("status").out;
  const size_t row = table.find("\nvelmora_claude ");
  ASSERT_NE(row, std::string::npos) << table;
  const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
  EXPECT_TRUE(line.ends_with(" stopped (SIGTERM) ")) << line;
  r = sys.Script("up");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("service velmora_claude is stopped: starting it"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("taken"), std::string::npos) << r.out;
  EXPECT_TRUE(sys.AllRunning());
  EXPECT_EQ(sys.Script("down").exit_code, 0);
  EXPECT_TRUE(sys.Left().empty());
}

// Root's bench of the road runs from a clone closed to others, with a
// private temporary folder: it measures a copy as an ordinary user, and
// leaves nothing behind.
TEST(ShippedSystem, RoadBenchRunsFromRootsClosedClone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the bench changes users only as root";
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  TShippedSystem sys;
  vt::RunOptions o = sys.Options();
  o.env["ROUNDS"] = "1";
  o.env["TMPDIR"] = sys.Clone() + "/tmp";
  ASSERT_EQ(::mkdir(o.env["TMPDIR"].c_str(), 0700), 0);
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.timeout_ms = 180000;
  const vt::RunResult r = vt::Run({"/bin/bash", sys.Clone() + "/bench/road.sh"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== a chat on the running system"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(vt::WaitFor([&] { return sys.Left().empty(); }, 10000)) << sys.LeftList();
}

// Started by an ordinary user the system runs as that user; started by root
// it runs as its own system user, made when missing, with its state in that
// user's home.
TEST(ShippedSystem, RunsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is not installed";
  const TSystemUserTurn turn;
  ASSERT_TRUE(turn.Held()) << "another suite kept the system user for 5 minutes";
  {
    TShippedSystem sys;
    const vt::RunResult r = sys.Script("up");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto rows = sys.Status();
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& [name, row] : rows) EXPECT_EQ(UidOf(row.pid), 65534) << name;
    EXPECT_EQ(sys.Script("down").exit_code, 0);
    EXPECT_TRUE(sys.Left().empty());
  }
  // Root's clone is closed to the system user: every mode runs a copy.
  TShippedSystem sys;
  const std::string user = "vlmroad" + std::to_string(::getpid() % 100000);
  const vt::RunResult r = sys.Script("up", 0, {{"VELMORA_USER", user}});
  const std::string home = "/var/lib/" + user;
  struct TCleanUp {
    std::string user;
    ~TCleanUp() { vt::Run({"/usr/sbin/userdel", "-r", user}); }
  } clean_up{user};
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("made the system user " + user), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("running a copy in " + home + "/tree"), std::string::npos) << r.err;
  const vt::RunResult st = sys.Script("status", 0, {{"VELMORA_USER", user}});
  EXPECT_EQ(st.exit_code, 0) << st.out << st.err;
  EXPECT_NE(st.out.find("velmora_claude     running"), std::string::npos) << st.out;
  const int pid = std::atoi(vt::ReadAll(home + "/.local/state/velmora/supervisor/supervisor.pid").c_str());
  ASSERT_GT(pid, 1) << "no state in the user's home";
  const int uid = UidOf(pid);
  EXPECT_GT(uid, 0);
  for (int p : sys.Left()) EXPECT_EQ(UidOf(p), uid) << "pid " << p;
  const vt::RunResult d = sys.Script("down", 0, {{"VELMORA_USER", user}});
  EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
  EXPECT_TRUE(vt::WaitFor([&] { return sys.Left().empty(); }, 10000));
}

// A loop whose agent program is missing names the catalog to fix, and
// detect says what it did not find.
TEST(ShippedSystem, MissingAgentProgramNamesTheRealCatalog) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  TShippedSystem sys;
  vt::RunResult r = sys.Script("up");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(sys.Curl({"-f", "-o", "/dev/null", sys.Url()}).exit_code, 0);
  const std::string catalog = sys.Data() + "/web/data/users/demo/cli_catalog.json";
  ASSERT_TRUE(fs::exists(catalog));
  vt::WriteAll(catalog, R"({"example": {"binary": "/nonexistent/agent", "cli_flag": "--prompt"}})");
  const auto reply = sys.Poll(sys.Queue("anyone there?"));
  EXPECT_TRUE(reply.done);
  EXPECT_NE(reply.text.find("check " + catalog + "."), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("~/scripts/velmora_data"), std::string::npos) << reply.text;
  EXPECT_EQ(sys.Script("down").exit_code, 0);

  vt::TempDir adapters;
  adapters.Write("gone.json", R"({"id": "gone", "command": "/nonexistent/agent"})");
  r = vt::Run({vt::BinPath("vlmengine"), "detect", "--adapters", adapters.path()});
  EXPECT_NE(r.out.find("no     not found: /nonexistent/agent"), std::string::npos) << r.out << r.err;
}

// The README's systemd user steps work on a fresh home, and the system unit
// names the user the main command makes.
TEST(ShippedSystem, ReadmeLeadsWithTheSystemsUseAndItsSystemdStepsWork) {
  const std::string readme = vt::ReadAll(vt::SourcePath("README.md"));
  const size_t use = readme.find("## Using the system");
  ASSERT_NE(use, std::string::npos);
  for (const char* later : {"## vlmengine", "## Contributing", "## Building by hand"}) {
    EXPECT_LT(use, readme.find(later)) << later;
  }
  for (const char* part : {"### Signing in", "### Pointing a loop at a real agent", "### When something fails",
                           "mkdir -p ~/.config/systemd/user", "aivelmora", "is taken by something else",
                           "php-fpm-run: php-fpm is not installed"}) {
    EXPECT_NE(readme.find(part), std::string::npos) << part;
  }
  const vt::RunResult unit = vt::Run(
      {vt::BinPath("vlmsupervisor"), "service-file", "systemd-system", "--config", kTree + "/config/velmora.json"});
  EXPECT_NE(unit.out.find("User=aivelmora\n"), std::string::npos) << unit.out;
  const std::string script = vt::ReadAll(vt::SourcePath("scripts/velmora.sh"));
  EXPECT_NE(script.find("service_user=${VELMORA_USER:-aivelmora}"), std::string::npos);
}

}  // namespace

namespace {

// "down" closes the desktop shell window that "up" opened, and a second "up"
// opens no second one.
TEST(ShippedSystem, DownClosesTheWindowUpOpened) {
  if (::access(vt::BinPath("velmora_shell").c_str(), X_OK) != 0) GTEST_SKIP() << "velmora_shell is not built";
  TShippedSystem sys;
  vt::GuiBench bench;
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env = {{"DISPLAY", bench.Display()},
                                                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                                  {"GDK_BACKEND", "x11"},
                                                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
  auto up = [&] {
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    // As an ordinary user, as Script() runs it.
    if (::geteuid() == 0)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), {"/bin/bash", sys.Clone() + "/scripts/velmora.sh", "up", sys.Tree()});
    sys.OpenTo(65534);
    vt::RunOptions o = sys.Options();
    o.timeout_ms = 120000;
    // A display without a session bus.
    o.unset = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"};
    return vt::Run(argv, o);
  };
  const std::string out = sys.Data() + "/shell.out";
  fs::create_directories(sys.Data());
  vt::WriteAll(out, "an earlier window\n");
  vt::RunResult r = up();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t at = r.out.find("opened in velmora_shell (pid ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const int shell = std::atoi(r.out.c_str() + at + 29);
  ASSERT_GT(shell, 1);
  EXPECT_FALSE(bench.FindWindow("AI Velmora", shell).empty()) << vt::ReadAll(out);
  // Its output is private, one file per window; its session bus is its own.
  EXPECT_EQ(vt::ModeOf(out), 0600);
  EXPECT_EQ(vt::ReadAll(out + ".1"), "an earlier window\n");
  EXPECT_NE(vt::ReadAll("/proc/" + std::to_string(shell) + "/environ").find("DBUS_SESSION_BUS_ADDRESS=unix:"),
            std::string::npos);
  r = up();
  EXPECT_NE(r.out.find("velmora_shell is open already"), std::string::npos) << r.out;
  r = sys.Script("down");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("closed the velmora_shell window"), std::string::npos) << r.out;
  EXPECT_TRUE(vt::WaitFor([&] { return !Alive(shell); }, 15000)) << "the window stays open";
  // What the shell started (its WebKit helpers, its session bus and what
  // that bus started) has ended by the time "down" says all is stopped.
  EXPECT_TRUE(sys.Left().empty()) << [&] {
    std::string left;
    for (int pid : sys.Left()) left += vt::ReadAll("/proc/" + std::to_string(pid) + "/cmdline") + "\n";
    return left;
  }();
}

// What the browser tests need and this machine lacks, or "".
std::string BrowserTestMissing() {
  if (!LoopModeBuilt()) return "vlmengine has no loop mode in this tree";
  if (::access("/usr/bin/chromium", X_OK) != 0) return "chromium is not installed";
  if (vt::Run({"/usr/bin/python3", "-c", "import websocket"}).exit_code != 0)
    return "python3-websocket is not installed";
  return "";
}

// The demo page in headless Chromium, driven by tests/system/web_browser.py:
// sign-in link, chat, scrolling, reload, refused foreign posts, errors in words.
TEST(ShippedSystem, DemoPageInARealBrowser) {
  if (const std::string missing = BrowserTestMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TShippedSystem sys;
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  vt::RunOptions o = sys.Options();
  o.timeout_ms = 380000;
  const vt::RunResult r =
      vt::Run({"/usr/bin/python3", vt::SourcePath("tests/system/web_browser.py"), "--url", sys.Url(), "--data",
               sys.Data(), "--link-tool", sys.Tree() + "/config/bin/velmora-signin-link", "--sup",
               vt::BinPath("vlmsupervisor"), "--conf", sys.Conf()},
              o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all passed"), std::string::npos) << r.out;
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// One reply file, both answers to the poll: vlmserver's own (no agent named)
// and the PHP side's (the named agent's loop is stopped, so the server
// leaves the poll to PHP) carry the same text.
TEST(ShippedSystem, NativeAndPhpPollsCleanRepliesAlike) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  TShippedSystem sys;
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  ASSERT_EQ(sys.Sup({"ctl", "stop", "velmora_claude"}).exit_code, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return sys.Status()["velmora_claude"].state == "stopped"; }, 15000));
  sys.SignIn();
  struct Case {
    std::string out, want;
  } cases[] = {
      {"Pick [A] or [B], read [Docs](https://example.org), [Click] here",
       "Pick [A] or [B], read [Docs](https://example.org), [Click] here"},
      {"[CRUD:OK] saved [K] [E] [12m", "[CRUD:OK] saved [K] [E] [12m"},
      {"[2K[1Gdone[10G", "done"},
      {"\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"\x1b[?25lhidden\x1b[2J", "hidden"},
      {"[?25lhi[?1049h ?25l and ?l", "hi  and ?l"},
      {"\xe2\xa0\x8b\xe2\xa0\x99\t Working", "Working"},
      {"a\x01\x7f\tb\x0b\x0c\x1f \x1b=\x1b>x", "a\tb x"},
      {"a\x1b[12", "a[12"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string token = "same" + std::to_string(++n);
    vt::WriteAll(sys.Data() + "/web/responses/" + token + ".out", c.out);
    for (const std::string agent : {"", "claude"}) {
      const vt::RunResult r =
          sys.Curl({"-f", "-i", "-H", "Content-Type: application/json", "-H", "Origin: " + sys.Origin(), "-d",
                    WriteJson(Json{{"mode", "poll"}, {"token", token}, {"agent", agent}}), sys.Url("bridge.php")});
      const size_t body = r.out.find("\r\n\r\n");
      Json answer;
      ASSERT_TRUE(r.exit_code == 0 && body != std::string::npos && TryParseJson(r.out.substr(body + 4), answer))
          << r.out << r.err;
      const bool native = r.out.find("X-Vlm-Native: bridge-poll") < body;
      EXPECT_EQ(native, agent.empty()) << token << " " << r.out;
      EXPECT_EQ(answer.value("chunk", "?"), c.want) << (native ? "native " : "PHP ") << testing::PrintToString(c.out);
    }
  }
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// A curl with a cookie jar of its own, for a second browser of the owner.
vt::RunResult CurlWith(const TShippedSystem& sys, const std::string& jar, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "10", "-b", jar, "-c", jar};
  argv.insert(argv.end(), args.begin(), args.end());
  vt::RunOptions o = sys.Options();
  o.timeout_ms = 60000;
  return vt::Run(argv, o);
}

void AgeFile(const std::string& path, int seconds) {
  std::error_code ec;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds), ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// A sign-in lasts `session_days` on both sides: PHP's own clean-up, which
// other sessions' page loads run, keeps an idle session that the web
// server's poll still accepts, and both sides end one idle for longer.
TEST(ShippedSystem, SessionLastsAsLongAsTheSignInOnBothSides) {
  TShippedSystem sys;
  ASSERT_TRUE(sys.StartServing()) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  struct TCase {
    const char* name;
    int idle_s;
    bool signed_in;
  } cases[] = {
      {"idle for 30 minutes", 30 * 60, true},
      {"idle for a day and an hour (session_days 1)", 25 * 3600, false},
  };
  auto jar_of = [&](const TCase& c) { return sys.Home() + "/jar." + std::to_string(c.idle_s); };
  for (const TCase& c : cases) {
    ASSERT_EQ(CurlWith(sys, jar_of(c), {"-f", "-o", "/dev/null", sys.SigninLink()}).exit_code, 0) << c.name;
    const std::string jar = vt::ReadAll(jar_of(c));
    const size_t at = jar.find("\tvelmora_sid\t");
    ASSERT_NE(at, std::string::npos) << jar;
    const std::string sid = jar.substr(at + 13, jar.find('\n', at) - at - 13);
    AgeFile(sys.Data() + "/web/sessions/sess_" + sid, c.idle_s);
  }
  const std::string other = sys.Home() + "/jar.other";
  ASSERT_EQ(CurlWith(sys, other, {"-f", "-o", "/dev/null", sys.SigninLink()}).exit_code, 0);
  std::vector<std::string> loads{"-f", "-o", "/dev/null"};
  for (int n = 0; n < 400; ++n) loads.push_back(sys.Url());
  ASSERT_EQ(CurlWith(sys, other, loads).exit_code, 0);
  for (const TCase& c : cases) {
    const vt::RunResult page = CurlWith(sys, jar_of(c), {"-f", sys.Url()});
    EXPECT_EQ(page.out.find("<form id=\"send\">") != std::string::npos, c.signed_in) << c.name << "\n" << page.out;
    const vt::RunResult poll = CurlWith(sys, jar_of(c),
                                        {"-i", "-H", "Content-Type: application/json", "-H", "Origin: " + sys.Origin(),
                                         "-d", R"({"mode":"poll","token":""})", sys.Url("bridge.php")});
    EXPECT_EQ(poll.out.find("X-Vlm-Native: bridge-poll") != std::string::npos, c.signed_in) << c.name << "\n"
                                                                                            << poll.out;
    EXPECT_EQ(poll.out.find("not signed in") == std::string::npos, c.signed_in) << c.name << "\n" << poll.out;
  }
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// Reply files nobody collects go after their bound, at the next page load:
// a finished reply ten minutes after it ended, an unfinished one a day after
// its last write; younger ones stay.
TEST(ShippedSystem, UncollectedRepliesAreRemovedAfterTheirBound) {
  TShippedSystem sys;
  ASSERT_TRUE(sys.StartServing()) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  struct TCase {
    const char* token;
    int out_age_s;
    int done_age_s;  // -1: no done file, the reply has not ended
    bool kept;
  } cases[] = {
      {"ended1m", 60, 60, true},     {"ended9m", 3600, 9 * 60, true},    {"ended11m", 3600, 11 * 60, false},
      {"running1h", 3600, -1, true}, {"silent2d", 2 * 86400, -1, false},
  };
  const std::string replies = sys.Data() + "/web/responses/";
  for (const TCase& c : cases) {
    vt::WriteAll(replies + c.token + ".out", "reply of " + std::string(c.token));
    AgeFile(replies + c.token + ".out", c.out_age_s);
    if (c.done_age_s < 0) continue;
    vt::WriteAll(replies + c.token + ".done", "");
    AgeFile(replies + c.token + ".done", c.done_age_s);
  }
  ASSERT_EQ(sys.Curl({"-f", "-o", "/dev/null", sys.Url()}).exit_code, 0);
  for (const TCase& c : cases) {
    EXPECT_EQ(fs::exists(replies + c.token + ".out"), c.kept) << c.token;
    EXPECT_EQ(fs::exists(replies + c.token + ".done"), c.kept && c.done_age_s >= 0) << c.token;
  }
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// Outside a git checkout the formatting check of "setup.sh test" says why
// it cannot run, and stops with exit code 1.
TEST(SetupScript, FormatCheckOutsideACheckoutSaysWhy) {
  vt::TempDir dir;
  fs::create_directories(dir.File("velmora/scripts"));
  fs::copy_file(vt::SourcePath("scripts/setup.sh"), dir.File("velmora/scripts/setup.sh"));
  // Every package counts as installed, so that the check is what runs first.
  dir.Write("stubs/dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n", 0755);
  vt::RunOptions o;
  o.env = {{"PATH", dir.File("stubs") + ":/usr/bin:/bin"}, {"GIT_CEILING_DIRECTORIES", dir.path()}};
  const vt::RunResult r = vt::Run({"/bin/bash", dir.File("velmora/scripts/setup.sh"), "test"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("setup.sh: no tracked C/C++ files to check (not a git checkout?)"), std::string::npos) << r.err;
}

// Another local user, without signing in: slow posts that would hold every
// PHP worker and slow readers that would hold the server's connections. The
// owner's page (headless Chromium, tests/system/web_attack.py) stays quick,
// and the supervisor restarts nothing. What the first page load made before
// is there from the start.
TEST(ShippedSystem, OwnersPageStaysQuickBesideSlowConnections) {
  if (const std::string missing = BrowserTestMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TShippedSystem sys;
  sys.StartSupervisor();
  const auto running = [&] {
    const auto rows = sys.Status();
    return rows.size() == 4 &&
           std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.second.state == "running"; });
  };
  ASSERT_TRUE(vt::WaitFor(running, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  for (const char* made : {"/web/app_secret", "/web/paths.json", "/web/queue", "/web/responses"}) {
    EXPECT_TRUE(fs::exists(sys.Data() + made)) << made << " is not made before the first page load";
  }
  vt::RunOptions o = sys.Options();
  o.timeout_ms = 240000;
  const vt::RunResult r = vt::Run({"/usr/bin/python3", vt::SourcePath("tests/system/web_attack.py"), "--url", sys.Url(),
                                   "--data", sys.Data(), "--link-tool", sys.Tree() + "/config/bin/velmora-signin-link",
                                   "--sup", vt::BinPath("vlmsupervisor"), "--conf", sys.Conf(), "--seconds", "20"},
                                  o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  EXPECT_NE(r.out.find("all passed"), std::string::npos) << r.out;
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// The owner's session against a second local user (uid 65534) who runs a
// web server on another port of 127.0.0.1 (tests/system/foreign_server.py,
// copied where that uid reaches it), in headless Chromium
// (tests/system/web_other_user.py): the cookie the owner's tab sends there
// queues nothing from that user's curl, the owner's own curl with it is
// served, and a cookie of the app's name tossed for /chat.php locks the
// owner out of nothing.
TEST(ShippedSystem, AnotherUserGetsNothingFromTheOwnersCookie) {
  if (const std::string missing = BrowserTestMissing(); !missing.empty()) GTEST_SKIP() << missing;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second user's server";
  TShippedSystem sys;
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  vt::TReachableDir foreign;
  foreign.Copy(vt::SourcePath("tests/system/foreign_server.py"));
  foreign.GiveTo(65534, 65534);
  vt::RunOptions o = sys.Options();
  o.timeout_ms = 300000;
  const vt::RunResult r = vt::Run(
      {"/usr/bin/python3", vt::SourcePath("tests/system/web_other_user.py"), "--url", sys.Url(), "--data", sys.Data(),
       "--link-tool", sys.Tree() + "/config/bin/velmora-signin-link", "--sup", vt::BinPath("vlmsupervisor"), "--conf",
       sys.Conf(), "--foreign", foreign.path(), "--uid", "65534", "--days", "1"},
      o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all passed"), std::string::npos) << r.out;
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// The sign-in cookie lasts session_days and is renewed as the session is
// used; a used link opened with a signed-in cookie says so and leads on.
TEST(ShippedSystem, SignInCookieLastsTheSessionAndIsRenewed) {
  TShippedSystem sys;
  ASSERT_TRUE(sys.StartServing()) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  const std::string link = sys.SigninLink();
  const auto cookie_line = [](const std::string& head) {
    for (const std::string& line : vt::Lines(head)) {
      if (line.rfind("Set-Cookie: velmora_sid=", 0) == 0) return line;
    }
    return std::string();
  };
  const vt::RunResult signin = sys.Curl({"-i", link});
  EXPECT_NE(cookie_line(signin.out).find("; Max-Age=86400;"), std::string::npos) << signin.out;
  const vt::RunResult page = sys.Curl({"-i", sys.Url()});
  EXPECT_NE(page.out.find("<form id=\"send\">"), std::string::npos) << page.out;
  EXPECT_NE(cookie_line(page.out).find("; Max-Age=86400;"), std::string::npos) << "renewed as it is used\n" << page.out;
  const vt::RunResult again = sys.Curl({"-i", link});
  EXPECT_NE(again.out.find("HTTP/1.1 200 "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("This browser is signed in already"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("<a id=\"open-app\" href=\"/\">"), std::string::npos) << again.out;
  const vt::RunResult stranger = vt::Run({"/usr/bin/curl", "-sS", "-i", link}, sys.Options());
  EXPECT_NE(stranger.out.find("HTTP/1.1 403 "), std::string::npos) << stranger.out;
  EXPECT_NE(stranger.out.find("This sign-in link cannot be used"), std::string::npos) << stranger.out;
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

// The review's attack by a second user: about 300 slow request heads and a
// bind of the app's port every 20 ms, beside the supervisor's health check.
// vlmserver keeps running and is never restarted, the owner's requests are
// all answered within 2 s, and the port is never the other user's.
TEST(ShippedSystem, AnotherUsersSlowHeadsLeaveTheOwnerServed) {
  if (!LoopModeBuilt()) GTEST_SKIP() << "vlmengine has no loop mode in this tree";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attack as another user";
  TShippedSystem sys;
  sys.StartSupervisor();
  ASSERT_TRUE(vt::WaitFor([&] { return sys.AllRunning(); }, 30000)) << vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  const int server_pid = sys.Status()["vlmserver"].pid;
  constexpr int kSeconds = 14;
  vt::TSlowHeadsAs attack(65534, sys.Port(), 300, kSeconds);
  const int64_t end = MonotonicMs() + (kSeconds - 1) * 1000;
  int served = 0;
  while (MonotonicMs() < end) {
    for (const std::string path : {"", "style.css", "app.js"}) {
      const vt::RunResult r =
          vt::Run({"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "--max-time", "2", sys.Url(path)}, sys.Options());
      EXPECT_EQ(r.exit_code, 0) << "/" << path << " after " << served << " answers: " << r.err;
      served += r.exit_code == 0 ? 1 : 0;
    }
  }
  const vt::TFloodReport report = attack.Finish();
  ASSERT_GE(report.most_held, 0) << "the attacker could not take uid 65534";
  EXPECT_LE(report.most_held, 32);
  EXPECT_GT(report.cut, 0);
  EXPECT_EQ(report.binds_won, 0) << "the other user bound the app's port";
  const auto rows = sys.Status();
  EXPECT_EQ(rows.at("vlmserver").pid, server_pid) << "vlmserver was restarted";
  EXPECT_EQ(rows.at("vlmserver").state, "running");
  const std::string log = vt::ReadAll(sys.Data() + "/logs/supervisor.log");
  EXPECT_EQ(log.find("service \"vlmserver\": health check failed"), std::string::npos) << log;
  ASSERT_EQ(sys.Supervisor()->Stop(30000), 0);
}

}  // namespace
