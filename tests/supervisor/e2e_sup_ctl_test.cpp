// `vlmsupervisor ctl` against a real `vlmsupervisor run`: the files the
// control plane makes, every operation as an operator types it, the cost of a
// wrong token (to the client, not to supervision), and a second supervisor on
// the same state folder. Every process a test starts is killed when it ends.
#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// `vlmsupervisor run --config FILE` in the background, stopped when dropped.
class TSupervisorRun : public vt::Background {
 public:
  TSupervisorRun(const std::string& config, const std::string& output)
      : vt::Background({vt::BinPath("vlmsupervisor"), "run", "--config", config}, output) {}
};

using vt::ModeOf;

gid_t GroupOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

class SupCtl : public ::testing::Test {
 protected:
  ~SupCtl() override {
    sups_.clear();
    // Services the supervisor could not stop in time.
    for (const auto& entry : fs::directory_iterator(State("pids"), ec_)) {
      const int pid = std::atoi(vt::ReadAll(entry.path().string()).c_str());
      if (pid > 1) ::kill(-pid, SIGKILL);
    }
  }

  std::string State(const std::string& rel = "") const { return dir_.File("state") + (rel.empty() ? "" : "/" + rel); }

  std::string WriteConfig(const std::string& services, const std::string& more = "") const {
    return dir_.Write("sup.json", "{\"state_dir\": \"" + State() + "\"" + more + ", \"services\": [" + services + "]}");
  }

  TSupervisorRun& Start(const std::string& config) {
    sups_.push_back(std::make_unique<TSupervisorRun>(config, dir_.File("stderr.txt")));
    EXPECT_TRUE(vt::WaitFor([&] { return Ctl({"ping"}).exit_code == 0; }, 10000))
        << vt::ReadAll(dir_.File("stderr.txt"));
    return *sups_.back();
  }

  vt::RunResult Ctl(std::vector<std::string> args, const std::vector<std::string>& more = {}) const {
    args.insert(args.begin(), {vt::BinPath("vlmsupervisor"), "ctl"});
    if (more.empty()) {
      args.insert(args.end(), {"--config", dir_.File("sup.json")});
    } else {
      args.insert(args.end(), more.begin(), more.end());
    }
    return vt::Run(args);
  }

  pid_t ServicePid(const std::string& name) const {
    return std::atoi(vt::ReadAll(State("pids/" + name + ".pid")).c_str());
  }

  // One read per check: the pid file goes when the old process is reaped, so
  // a second read could find it gone after the first found the old pid.
  bool WaitNewPid(const std::string& name, pid_t old) const {
    return vt::WaitFor(
        [&] {
          const pid_t now = ServicePid(name);
          return now > 0 && now != old;
        },
        10000);
  }

  bool LogHas(const std::string& text) const {
    return vt::ReadAll(State("logs/supervisor.log")).find(text) != std::string::npos;
  }

  vt::TempDir dir_;
  std::vector<std::unique_ptr<TSupervisorRun>> sups_;
  std::error_code ec_;
};

// Its last line is written once both children are there, so whoever has seen
// it finds them.
const char kWeb[] = R"({"name": "web", "command": "sh", "args": ["-c",
    "echo one; echo two; echo three; sleep 300 & sleep 300 & printf 'four \\377'; wait"]})";

TEST_F(SupCtl, OperatorDrivesARunningSupervisor) {
  TSupervisorRun& sup = Start(WriteConfig(kWeb));
  EXPECT_EQ(ModeOf(State()), 0700);
  EXPECT_EQ(ModeOf(State("token")), 0600);
  const std::string token = vt::ReadAll(State("token"));
  EXPECT_EQ(token.size(), 65u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(ModeOf(State("sup.sock")), 0600);

  const auto ping = Ctl({"ping"});
  EXPECT_EQ(ping.out, "{\"ok\":true,\"version\":\"0.1.0\",\"pid\":" + std::to_string(sup.Pid()) + "}\n");

  ASSERT_TRUE(vt::WaitFor([&] { return Ctl({"logs", "web"}).out.find("four") != std::string::npos; }));
  const auto logs = Ctl({"logs", "web", "--lines", "3"});
  EXPECT_EQ(logs.exit_code, 0);
  EXPECT_EQ(logs.out, "two\nthree\nfour \xEF\xBF\xBD\n");

  const auto status = Ctl({"status"});
  EXPECT_EQ(status.exit_code, 0);
  const std::string row = "web                running   " + std::to_string(ServicePid("web"));
  EXPECT_NE(status.out.find(row), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("service            state     pid     health   restarts  last exit\n"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"signal", "web", "--sig", "term"},
       1,
       "{\"ok\":false,\"error\":\"signal not allowed (INT, TERM, HUP, USR1, USR2): term\"}\n"},
      {{"signal", "web", "--scope", "tree"},
       1,
       "{\"ok\":false,\"error\":\"scope must be children, group or leader\"}\n"},
      {{"signal", "web", "--sig", "TERM"}, 0, "{\"ok\":true,\"signalled\":2}\n"},
      {{"start", "nope"}, 1, "{\"ok\":false,\"error\":\"no such service: nope\"}\n"},
      {{"run-job", "nightly"}, 1, "{\"ok\":false,\"error\":\"no such job: nightly\"}\n"},
      {{"guard-check"}, 0, "{\"ok\":true}\n"},
      {{"frobnicate"}, 1, "{\"ok\":false,\"error\":\"unknown op: frobnicate\"}\n"},
  };
  for (const auto& c : cases) {
    const auto r = Ctl(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_TRUE(LogHas("control: signal TERM (children) to \"web\": 2 process(es)"));
  // Both children ended, so the shell did too and on-failure leaves it down.
  ASSERT_TRUE(vt::WaitFor([&] { return Ctl({"status"}).out.find("web                stopped") != std::string::npos; }));

  EXPECT_EQ(Ctl({"start", "web"}).exit_code, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return Ctl({"status"}).out.find("web                running") != std::string::npos; }));
  const pid_t first = ServicePid("web");
  EXPECT_EQ(Ctl({"restart", "web"}).exit_code, 0);
  ASSERT_TRUE(WaitNewPid("web", first));
  EXPECT_EQ(Ctl({"stop", "web"}).exit_code, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return Ctl({"status"}).out.find("web                stopped") != std::string::npos; }));
  EXPECT_TRUE(LogHas("control: restart \"web\""));

  // The stop's line is followed by the end's, one to three of them: whether
  // the group and orphans still had members when the end was seen is up to
  // the machine's load.
  const auto log_tail = Ctl({"logs", "supervisor", "--lines", "4"});
  EXPECT_NE(log_tail.out.find("control: stop \"web\""), std::string::npos) << log_tail.out;
  EXPECT_EQ(vt::Lines(log_tail.out).size(), 4u) << log_tail.out;

  // shutdown answers first, then the supervisor ends and takes its files.
  EXPECT_EQ(Ctl({"shutdown"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(sup.Wait(10000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(State("sup.sock"))));
  EXPECT_FALSE(fs::exists(State("supervisor.pid")));
  const auto gone = Ctl({"ping"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "cannot connect to " + State("sup.sock") + " (is the supervisor running?)\n");
}

// ctl reload answers for the file it found: ok once the new configuration is
// in force, else exit 1 with the file's error lines and the old one running.
// The client goes by socket and token, since with --config it would read the
// broken file itself and never ask.
TEST_F(SupCtl, ReloadSaysWhetherTheFileOnDiskWasTakenIntoForce) {
  const char kKeep[] = R"({"name": "keep", "command": "sleep", "args": ["300"]})";
  Start(WriteConfig(kKeep));
  ASSERT_TRUE(vt::WaitFor([&] { return ServicePid("keep") > 1; }, 10000));
  const pid_t keep = ServicePid("keep");
  const std::vector<std::string> direct = {"--socket", State("sup.sock"), "--token-file", State("token")};
  const struct {
    std::string name;
    std::string services;
    int code;
    std::string out;
    bool added;  // "fresh" is listed right after the reply
  } cases[] = {
      {"broken", R"({"name": "keep"}, {"name": "fresh", "command": "sleep", "args": ["300"], "restart": "maybe"})", 1,
       R"({"ok":false,"error":"reload refused: the new configuration is invalid, the old one stays in force:\n)"
       R"(service \"keep\" has no command\nservice \"fresh\": restart must be always, on-failure or never"})"
       "\n",
       false},
      {"valid", std::string(kKeep) + R"(, {"name": "fresh", "command": "sleep", "args": ["301"]})", 0,
       "{\"ok\":true}\n", true},
  };
  for (const auto& c : cases) {
    WriteConfig(c.services);
    const auto r = Ctl({"reload"}, direct);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    const auto status = Ctl({"status"}, direct);
    EXPECT_EQ(status.out.find("\nfresh ") != std::string::npos, c.added) << c.name << "\n" << status.out;
    EXPECT_NE(status.out.find("keep               running   " + std::to_string(keep)), std::string::npos)
        << c.name << "\n"
        << status.out;
  }
  EXPECT_TRUE(
      LogHas("reload refused: the new configuration is invalid, the old one stays in force:\n"
             "service \"keep\" has no command\n"));
  EXPECT_EQ(ServicePid("keep"), keep);
}

TEST_F(SupCtl, CommandLineMistakesAndAWrongToken) {
  Start(WriteConfig(kWeb));
  const std::string wrong = dir_.Write("wrong-token", std::string(64, 'f') + "\n");
  const int64_t start = MonotonicMs();
  const auto denied = Ctl({"ping"}, {"--socket", State("sup.sock"), "--token-file", wrong});
  EXPECT_GE(MonotonicMs() - start, 150);
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.out, "{\"ok\":false,\"error\":\"unauthorized\"}\n");
  // status shows the error and still exits 0.
  const auto status = Ctl({"status"}, {"--socket", State("sup.sock"), "--token-file", wrong});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "error: unauthorized\n");

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> more;
    int code;
    std::string err;
  } cases[] = {
      {{}, {}, 2, "ctl needs an operation\n"},
      {{"ping"}, {"--socket", State("sup.sock")}, 2, "ctl needs --config FILE (or --socket and --token-file)\n"},
      {{"ping"},
       {"--socket", dir_.File("none.sock"), "--token-file", wrong},
       1,
       "cannot connect to " + dir_.File("none.sock") + " (is the supervisor running?)\n"},
      {{"logs", "nope"}, {}, 1, "no such service or job: nope\n"},
  };
  for (const auto& c : cases) {
    const auto r = Ctl(c.args, c.more);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }

  // A 70,000-byte request line is refused; the supervisor carries on.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, State("sup.sock").c_str(), sizeof addr.sun_path - 1);
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string huge = "{\"token\":\"" + std::string(70000, 'x') + "\"}\n";
  ASSERT_EQ(::send(fd.Get(), huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"incomplete request\"}\n");
  EXPECT_EQ(Ctl({"ping"}).exit_code, 0);
}

// A kill -9 is followed by a restart after the backoff (1 s) whether or not
// clients with wrong tokens keep the control socket busy. The flood talks to
// the socket itself, so that it costs the loaded machine next to nothing: a
// loop that waited out each wrong token (150 ms) would, with 16 of them
// always waiting, be held up by 8 x 150 ms or more in every pass.
TEST_F(SupCtl, AFloodOfWrongTokensDoesNotDelayARestart) {
  Start(WriteConfig(R"({"name": "svc", "command": "sleep", "args": ["300"], "restart": "always",
                                  "backoff_max_s": 1})"));
  auto restart_ms = [&] {
    EXPECT_TRUE(vt::WaitFor([&] { return ServicePid("svc") > 0; }, 10000));
    const pid_t old = ServicePid("svc");
    const int64_t killed = MonotonicMs();
    ::kill(old, SIGKILL);
    EXPECT_TRUE(WaitNewPid("svc", old));
    return MonotonicMs() - killed;
  };
  const int64_t quiet = restart_ms();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, State("sup.sock").c_str(), sizeof addr.sun_path - 1);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      const std::string request = "{\"op\":\"ping\",\"token\":\"nope\"}\n";
      while (!stop) {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
        if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) continue;
        char buf[256];
        ssize_t n = 0;
        std::string reply;
        while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
        if (reply.find("unauthorized") != std::string::npos) ++refused;
      }
    });
  }
  // The flood is under way before the kill.
  EXPECT_TRUE(vt::WaitFor([&] { return refused.load() >= 16; }, 20000));
  const int64_t busy = restart_ms();
  stop = true;
  for (auto& t : flood) t.join();
  // Each restart lands on the first loop pass after the backoff, so either
  // figure carries up to one 100 ms pass of its own; the rest of the margin
  // is for a loaded machine, and stays well under what waiting would cost.
  EXPECT_LT(busy, quiet + 800) << "quiet " << quiet << " ms, flooded " << busy << " ms";
}

TEST_F(SupCtl, ASecondSupervisorIsRefusedAndForeignFilesStay) {
  const std::string config = WriteConfig(kWeb);
  TSupervisorRun& first = Start(config);
  const auto second = vt::Run({vt::BinPath("vlmsupervisor"), "run", "--config", config});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("vlmsupervisor: another supervisor is already running on " + State("sup.sock") + "\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(Ctl({"ping"}).exit_code, 0);
  EXPECT_EQ(vt::ReadAll(State("supervisor.pid")), std::to_string(first.Pid()) + "\n");
  // One whose "web" is another program would drop the running web's pid file
  // as not its own, were it let near the state folder.
  ASSERT_TRUE(vt::WaitFor([&] { return ServicePid("web") > 1; }, 10000));
  const std::string pid_file = vt::ReadAll(State("pids/web.pid"));
  const std::string other =
      dir_.Write("other.json",
                 "{\"state_dir\": \"" + State() + "\", \"services\": [{\"name\": \"web\", \"command\": \"sleep\"}]}");
  EXPECT_EQ(vt::Run({vt::BinPath("vlmsupervisor"), "run", "--config", other}).exit_code, 1);
  EXPECT_EQ(vt::ReadAll(State("pids/web.pid")), pid_file);
  ::kill(first.Pid(), SIGTERM);
  EXPECT_EQ(first.Wait(10000), std::optional<int>(0));

  // Files that replaced the ones a run made are left to whoever made them.
  TSupervisorRun& again = Start(config);
  vt::WriteAll(State("other.pid"), "999\n");
  fs::rename(State("other.pid"), State("supervisor.pid"));
  ::kill(again.Pid(), SIGTERM);
  EXPECT_EQ(again.Wait(10000), std::optional<int>(0));
  EXPECT_EQ(vt::ReadAll(State("supervisor.pid")), "999\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(State("sup.sock"))));

  // A regular file where the socket goes is not ours to delete.
  vt::WriteAll(State("sup.sock"), "not a socket");
  const auto blocked = vt::Run({vt::BinPath("vlmsupervisor"), "run", "--config", config});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("cannot bind " + State("sup.sock")), std::string::npos) << blocked.err;
  EXPECT_EQ(vt::ReadAll(State("sup.sock")), "not a socket");
}

TEST_F(SupCtl, AControlGroupOpensTheFilesToItsMembers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files to another group";
  const group* daemon = ::getgrnam("daemon");
  if (!daemon) GTEST_SKIP() << "no group daemon";
  const gid_t gid = daemon->gr_gid;
  Start(WriteConfig(kWeb, R"(, "control": {"group": "daemon", "mode": "660"})"));
  EXPECT_EQ(ModeOf(State()), 0750);
  EXPECT_EQ(ModeOf(State("token")), 0640);
  EXPECT_EQ(ModeOf(State("sup.sock")), 0660);
  for (const char* rel : {"", "token", "sup.sock"}) EXPECT_EQ(GroupOf(State(rel)), gid) << rel;
}

}  // namespace
