// `vlmsupervisor run` as an operator meets it: real services started from a
// configuration file, watched through the supervisor log, the pid files and
// /proc; signals to ask for a reload and a stop; a kill -9 and a second start
// to see the services taken over. Every process a test starts (supervisor,
// services named in pid files, stand-ins) is killed when the test ends.
#include "common/tcp_owner.hpp"
#include "support/other_user.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return vt::FixturePath("supervisor/run/" + name); }

// ---- processes ------------------------------------------------------------------

using TChild = vt::Background;

// The fields of /proc/PID/stat that the tests use. The start time, in clock ticks since boot,
// tells a process from a later one that was given the same pid.
struct TProcStat {
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  uint64_t start_time = 0;
};

// Empty when there is no stat text to parse, as for a process that has gone. The last ')' ends the
// program name, which may hold spaces and brackets; parsing resumes two characters on, at the
// state letter.
std::optional<TProcStat> ReadStat(pid_t pid) {
  const std::string text = vt::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  TProcStat st;
  std::string skip;
  in >> st.state >> st.ppid >> st.pgrp >> st.session;
  // The state is field 3 and the session field 6. Fields 7 to 21 are the 15 skipped here, which
  // leaves the stream at field 22, the start time.
  for (int i = 0; i < 15; ++i) in >> skip;
  in >> st.start_time;
  return st;
}

// Gone, or a zombie nobody has reaped yet.
bool Gone(pid_t pid) {
  const auto st = ReadStat(pid);
  return !st || st->state == 'Z';
}

// In cmdline a zero byte ends each argument: "sleep\0300\0", read as two words, gives {"sleep",
// "300"}. A zombie has an empty cmdline and gives an empty list, so callers check the size before
// they index.
std::vector<std::string> Argv(pid_t pid) {
  const std::string text = vt::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t zero = text.find('\0', pos);
    // Text without a closing zero still counts as a last argument, and the loop then ends.
    if (zero == std::string::npos) zero = text.size();
    argv.push_back(text.substr(pos, zero - pos));
    pos = zero + 1;
  }
  return argv;
}

std::set<pid_t> ZombieChildren(pid_t parent) {
  std::set<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also has entries that are not processes. Skipping names with a character other than a
    // digit keeps stoi from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can vanish between the directory listing and this read; it then has no stat and is
    // passed over.
    const auto st = ReadStat(std::stoi(name));
    if (st && st->ppid == parent && st->state == 'Z') zombies.insert(std::stoi(name));
  }
  return zombies;
}

// Zombies that are still there a while later: children nobody reaps.
std::set<pid_t> LastingZombies(pid_t parent) {
  // A child that has just ended is a zombie until its parent waits for it, so one look proves
  // nothing. Pids seen in both looks, half a second apart, are returned.
  const std::set<pid_t> first = ZombieChildren(parent);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::set<pid_t> lasting;
  for (pid_t z : ZombieChildren(parent)) {
    if (first.count(z)) lasting.insert(z);
  }
  return lasting;
}

// The link text of a descriptor, such as "/dev/null" or "pipe:[4711]". When the link cannot be
// read the result is empty, which the tests take as "not open".
std::string FdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Live processes that have the file open.
std::vector<pid_t> Holders(const std::string& path) {
  std::vector<pid_t> holders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || Gone(std::stoi(name))) continue;
    // With the error code passed, a folder that cannot be opened, because the process has ended or
    // belongs to someone else, gives an empty listing and no exception.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
      // Compares the text of the link, so `path` must be absolute and without symbolic links of
      // its own.
      if (fs::read_symlink(fd.path(), ec) == path) {
        holders.push_back(std::stoi(name));
        // A process that has the file open twice is still listed once, which lets callers compare
        // the number of holders.
        break;
      }
    }
  }
  return holders;
}

std::string StatusField(pid_t pid, const std::string& field) {
  for (const auto& line : vt::Lines(vt::ReadAll("/proc/" + std::to_string(pid) + "/status"))) {
    // The colon is part of the comparison, so a longer field name that begins the same does not
    // match. "Umask:", a tab and "0077" give "0077".
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

using vt::ModeOf;

// ---- the fixture -------------------------------------------------------------------

class SupRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // Printed first, while the log still exists: the state folder goes away with the fixture.
    if (HasFailure()) std::fprintf(stderr, "supervisor log:\n%s", AllMessages().c_str());
    // Supervisors go before services. One still running would take the kills below for crashes and
    // start the services again.
    sups_.clear();
    // Services whose pid files are left, then anything else the test noted.
    std::error_code ec;
    if (fs::exists(State("pids"), ec)) {
      for (const auto& entry : fs::directory_iterator(State("pids"), ec)) {
        // The pid is on the first line of the file, and atoi stops at the line end.
        const pid_t pid = std::atoi(vt::ReadAll(entry.path()).c_str());
        // 0 stands for an empty or unreadable file, and kill with 0 would hit the test's own
        // group; with -1 it would hit every process the user may signal.
        if (pid > 1) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
      }
    }
    // Signalled as a group and as a single process: a noted pid need not lead a group, and then
    // the first kill finds nothing.
    for (pid_t pid : noted_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  std::string State(const std::string& rel = "") const { return dir_.File("state" + (rel.empty() ? "" : "/" + rel)); }
  std::string LogFile() const { return State("logs/supervisor.log"); }

  // `services` is the inside of the array: JSON objects parted by commas. The file name is the
  // same on every call, so a second call replaces the configuration of a running supervisor, as
  // the reload test does before SIGHUP.
  std::string WriteConfig(const std::string& services) const {
    return dir_.Write("sup.json", "{\"state_dir\": \"" + State() + "\", \"services\": [" + services + "]}");
  }

  // The vector holds pointers, so the reference returned here stays valid when a test starts a
  // second supervisor and the vector grows.
  TChild& StartSupervisor(const std::string& config) {
    sups_.push_back(std::make_unique<TChild>(
        std::vector<std::string>{vt::BinPath("vlmsupervisor"), "run", "--config", config}, dir_.File("stderr.txt")));
    return *sups_.back();
  }

  // A service and a job (run at the start), each running the shell script
  // that `script` gives for its name, their logs kept within `log_max_kb`.
  TChild& StartServiceAndJob(const std::string& service, const std::string& job, int log_max_kb,
                             const std::function<std::string(const std::string&)>& script) {
    // The object is left open so that the job can add its schedule before the closing brace. The
    // script goes into a JSON string as it is and must therefore hold no double quotes or
    // backslashes.
    const auto entry = [&](const std::string& name) {
      return R"("name": ")" + name + R"(", "command": "sh", "log_max_kb": )" + std::to_string(log_max_kb) +
             R"(, "args": ["-c", ")" + script(name) + R"("])";
    };
    return StartSupervisor(dir_.Write("sup.json", "{\"state_dir\": \"" + State() + "\", \"services\": [{" +
                                                      entry(service) + "}], \"jobs\": [{" + entry(job) +
                                                      R"(, "schedule": "every 1h", "run_at_start": true}]})"));
  }

  // A process some test step makes that the test cleans up too.
  void Note(pid_t pid) { noted_.push_back(pid); }

  // Supervisor log messages (the stamp cut off), from a byte offset on.
  std::vector<std::string> Messages(size_t from = 0) const {
    // `from` counts bytes, as LogSize gives them, and should be at the start of a line; an offset
    // at or past the end gives no messages.
    std::string text = vt::ReadAll(LogFile());
    text = from < text.size() ? text.substr(from) : "";
    std::vector<std::string> out;
    for (const auto& line : vt::Lines(text)) {
      // A stamp is "YYYY-MM-DD hh:mm:ss" and two spaces, 19 + 2 = 21 characters. The length is
      // tested first, before the characters are indexed. A line without a stamp is kept whole,
      // such as a further line of a longer message.
      const bool stamped = line.size() >= 21 && line[4] == '-' && line[10] == ' ' && line.compare(19, 2, "  ") == 0;
      out.push_back(stamped ? line.substr(21) : line);
    }
    return out;
  }
  // Taken before a step, it lets the later searches see what was logged from that step on.
  size_t LogSize() const { return vt::ReadAll(LogFile()).size(); }

  // Index of the first message from `start` that holds the text, or -1.
  long Find(const std::string& text, long start = 0, size_t from = 0) const {
    // `start` is an index into the messages after `from`, and so is the result: indexes from
    // different offsets must not be compared. A -1 passed on from a failed search is raised to 0.
    // The message at `start` itself is included.
    const auto msgs = Messages(from);
    for (size_t i = static_cast<size_t>(std::max(start, 0L)); i < msgs.size(); ++i) {
      if (msgs[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  // Counts messages, not occurrences: a text that stands twice in one line counts once.
  int Count(const std::string& text, size_t from = 0) const {
    int n = 0;
    for (const auto& m : Messages(from)) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A generous deadline: a loaded machine delays health checks and restarts.
  bool WaitLog(const std::string& text, int timeout_ms = 30000, int times = 1, size_t from = 0) const {
    // Satisfied by `times` or more messages. Without `from`, lines from before the step under test
    // count as well.
    return vt::WaitFor([&] { return Count(text, from) >= times; }, timeout_ms);
  }

  // 0 when the file is missing, empty or does not start with a number.
  pid_t PidFile(const std::string& service) const {
    return std::atoi(vt::ReadAll(State("pids/" + service + ".pid")).c_str());
  }
  // Waits for a pid that is not `other`, the one known from before a restart. When the time is up
  // it returns what it read last, which can be 0 or `other` again, so callers check the result.
  pid_t WaitPidFile(const std::string& service, pid_t other = 0) const {
    pid_t pid = 0;
    vt::WaitFor([&] { return (pid = PidFile(service)) > 0 && pid != other; }, 10000);
    return pid;
  }

  std::string AllMessages() const {
    std::string all;
    for (const auto& m : Messages()) all += m + "\n";
    return all;
  }

  // Declared first and thus destroyed last, after the supervisors that write into it.
  vt::TempDir dir_;
  std::vector<std::unique_ptr<TChild>> sups_;
  std::vector<pid_t> noted_;
};

// ---- start-up and the life of one service --------------------------------------------

TEST_F(SupRun, ServiceRunsInASessionOfItsOwnWithItsOutputLogged) {
  // exec puts sleep in the shell's place, so the pid stays the same from the echo lines to the end
  // of the test.
  const std::string config = WriteConfig(R"({"name": "talk", "command": "sh",
      "args": ["-c", "echo out-line; echo err-line >&2; exec sleep 300"]})");
  TChild& sup = StartSupervisor(config);
  const pid_t pid = WaitPidFile("talk");
  ASSERT_GT(pid, 0) << AllMessages();
  Note(pid);
  const std::string log = State("logs/talk.log");
  ASSERT_TRUE(vt::WaitFor([&] {
    const std::string t = vt::ReadAll(log);
    return t.find("out-line\n") != std::string::npos && t.find("err-line\n") != std::string::npos;
  }));
  EXPECT_TRUE(WaitLog("service \"talk\": started, pid " + std::to_string(pid)));

  const auto st = ReadStat(pid);
  // Stops the test here when the process has gone, since the fields below are read through the
  // optional.
  ASSERT_TRUE(st);
  // A process whose session and group both carry its own pid leads them, which lets the supervisor
  // signal the whole group through that pid.
  EXPECT_EQ(st->session, pid);
  EXPECT_EQ(st->pgrp, pid);
  EXPECT_EQ(FdTarget(pid, 0), "/dev/null");
  // Output goes through one pipe to the relay that writes and rotates the log.
  const std::string out = FdTarget(pid, 1);
  // The link of a pipe reads "pipe:[inode]". An equal text for descriptor 2 below means the same
  // pipe, so both streams reach the log through one channel.
  EXPECT_EQ(out.rfind("pipe:", 0), 0u) << out;
  EXPECT_EQ(FdTarget(pid, 2), out);
  // The service holds a pipe and not the log file, so one holder is the relay alone.
  EXPECT_EQ(Holders(log).size(), 1u);
  // With this umask, files the service creates are closed to group and others unless it changes
  // their mode.
  EXPECT_EQ(StatusField(pid, "Umask"), "0077");
  // Until the service's own program runs, the shell and the loader may hold
  // descriptors of their own for a moment; one the supervisor left open
  // would stay through the exec and after it.
  EXPECT_TRUE(vt::WaitFor([&] {
    const std::vector<std::string> argv = Argv(pid);
    return !argv.empty() && argv[0] == "sleep" && FdTarget(pid, 3).empty();
  })) << FdTarget(pid, 3);

  EXPECT_EQ(ModeOf(State()), 0700);
  EXPECT_EQ(ModeOf(State("pids/talk.pid")), 0600);
  // The six lines are those PidFileFor below writes out for the take-over test.
  EXPECT_EQ(vt::Lines(vt::ReadAll(State("pids/talk.pid"))).size(), 6u);
  const std::string token = vt::ReadAll(State("token"));
  EXPECT_EQ(token.size(), 65u);
  // The first character that is no hex digit is at index 64: 64 digits and then the newline, 65
  // bytes in all.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(ModeOf(State("token")), 0600);
  EXPECT_EQ(vt::ReadAll(State("supervisor.pid")), std::to_string(sup.Pid()) + "\n");
  EXPECT_EQ(ModeOf(State("supervisor.pid")), 0644);
  EXPECT_NE(Find("vlmsupervisor 0.1.0 started: 1 services, 0 jobs, 0 guards; control " + State("sup.sock")), -1);

  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(Holders(log).empty());
  EXPECT_FALSE(fs::exists(State("supervisor.pid")));
  EXPECT_FALSE(fs::exists(State("pids/talk.pid")));
  // The stop line is searched from this index on, so that it has to come after the shutdown was
  // announced.
  const long down = Find("shutting down");
  EXPECT_NE(down, -1);
  EXPECT_GT(Find("service \"talk\": stopping", down), down);
}

// A service and a job that flood their logs and go on running: each log and
// its three old files stay within the limit, cut at line ends, and together
// hold the flood's last lines in order with none missing. At the end nothing
// is left holding a log.
TEST_F(SupRun, FloodingServiceAndJobKeepTheirLogsWithinTheLimitWhileTheyRun) {
  // Four files of 16 KB hold 64 KB, while the numbers 1 to 200000 with their newlines make about
  // 1.29 MB. Most of the flood must therefore be rotated away, and what is kept starts somewhere
  // in its last lines.
  constexpr int kLimitKb = 16;
  constexpr int kLines = 200000;
  TChild& sup = StartServiceAndJob("loud", "chatty", kLimitKb, [&](const std::string& name) {
    return "echo $$ > " + dir_.File(name + ".pid") + "; seq 1 " + std::to_string(kLines) +
           "; echo flood-done; exec sleep 300";
  });
  const struct {
    std::string name;
    std::string log;
  } cases[] = {{"loud", State("logs/loud.log")}, {"chatty", State("logs/jobs/chatty.log")}};
  for (const auto& c : cases) {
    // The newline in front makes sure that "flood-done" is a whole last line and the flood has
    // been written out to its end.
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(c.log).ends_with("\nflood-done\n"); }, 30000)) << c.name << "\n"
                                                                                                    << AllMessages();
    const pid_t pid = std::atoi(vt::ReadAll(dir_.File(c.name + ".pid")).c_str());
    Note(pid);
    // The script sleeps after the flood, so the limits are checked on logs that are still in use.
    EXPECT_FALSE(Gone(pid)) << c.name;
    std::string kept;
    // From the oldest file to the current one, so that the joined text is in the order it was
    // written.
    for (const std::string suffix : {".3", ".2", ".1", ""}) {
      const std::string text = vt::ReadAll(c.log + suffix);
      EXPECT_LE(text.size(), kLimitKb * 1024u) << c.name << suffix;
      // Full up to a line: the next line did not fit.
      if (!suffix.empty()) {
        // The last numbers have six digits, 7 bytes with the newline. A file closed because such a
        // line did not fit has fewer than 8 of its 16384 bytes free.
        EXPECT_GT(text.size(), kLimitKb * 1024u - 8) << c.name << suffix;
      }
      EXPECT_TRUE(text.ends_with("\n")) << c.name << suffix;
      kept += text;
    }
    // The oldest text is dropped and not moved on to a fourth file.
    EXPECT_FALSE(fs::exists(c.log + ".4")) << c.name;
    const std::vector<std::string> lines = vt::Lines(kept);
    // Must hold before the first line is read as a number and the last but one is indexed.
    ASSERT_GT(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines.back(), "flood-done") << c.name;
    // Where the kept part begins depends on the rotation, so the count is taken from the first
    // line found. If that is 190000, line i must read 190000 + i; a lost, doubled or split line
    // breaks the row.
    const int first = std::stoi(lines.front());
    // Stops before the last line, which is "flood-done" and no number.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i], std::to_string(first + static_cast<int>(i))) << c.name << " line " << i;
    }
    EXPECT_EQ(lines[lines.size() - 2], std::to_string(kLines)) << c.name;
  }
  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
  // The supervisor has exited by now, so a relay still alive would be found here by its open log.
  for (const auto& c : cases) EXPECT_TRUE(Holders(c.log).empty()) << c.name;
}

// A supervisor killed with -9 leaves its services' output still read: a
// service that keeps writing lives on, its lines go on reaching its log, and
// the next supervisor takes it over.
TEST_F(SupRun, ServicesKeepLoggingAfterTheSupervisorIsKilled) {
  const std::string config =
      WriteConfig(R"({"name": "ticker", "command": "sh", "args": ["-c", "while :; do echo tick; sleep 0.05; done"]})");
  TChild& first = StartSupervisor(config);
  const pid_t pid = WaitPidFile("ticker");
  ASSERT_GT(pid, 0) << AllMessages();
  Note(pid);
  const std::string log = State("logs/ticker.log");
  // Each call measures from the size at that moment. "tick" and its newline are 5 bytes, so 50
  // more bytes are ten new lines, about half a second of output.
  const auto grows = [&] {
    const size_t from = vt::ReadAll(log).size();
    return vt::WaitFor([&] { return vt::ReadAll(log).size() >= from + 5 * 10; }, 10000);
  };
  ASSERT_TRUE(grows());
  first.Signal(SIGKILL);
  // Waits until the first supervisor is really gone, so that the growth tested next happens with
  // no supervisor at all.
  ASSERT_TRUE(first.Wait(10000).has_value());
  EXPECT_TRUE(grows());
  EXPECT_FALSE(Gone(pid));
  TChild& second = StartSupervisor(config);
  // Naming the old pid shows that the running process was taken over and not replaced by a new
  // one.
  EXPECT_TRUE(WaitLog("service \"ticker\": recovered after a supervisor restart (pid " + std::to_string(pid)))
      << AllMessages();
  EXPECT_TRUE(grows());
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(20000), 0);
  // Polled, because the service is not a child of the test and the relay may close the log a
  // little after the supervisor has exited.
  EXPECT_TRUE(vt::WaitFor([&] { return Gone(pid) && Holders(log).empty(); }));
}

// The supervisor's log relays: its children of that name.
std::vector<pid_t> LogRelays(pid_t supervisor) {
  std::vector<pid_t> relays;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto st = ReadStat(pid);
    // comm holds the process name and a newline. Zombies are left out: a killed relay keeps its
    // name and parent until it is reaped and would be counted beside its successor.
    if (st && st->ppid == supervisor && st->state != 'Z' && vt::ReadAll(entry.path() / "comm") == "vlmsup-log\n") {
      relays.push_back(pid);
    }
  }
  return relays;
}

// The numbers of the "line N" lines of a log.
std::vector<int> Numbered(const std::string& text) {
  std::vector<int> numbers;
  for (const auto& line : vt::Lines(text)) {
    if (line.rfind("line ", 0) == 0) numbers.push_back(std::atoi(line.c_str() + 5));
  }
  return numbers;
}

// A log relay killed with -9 is noticed and replaced at once: a service and a
// job that write a numbered line every 10 ms write on, undisturbed, and every
// line they wrote from the restart on is in their logs, in order.
TEST_F(SupRun, AKilledLogRelayIsReplacedAndNoLineIsLost) {
  // Each round writes the line first and its number to the .n file after it. A number read from
  // there thus belongs to a line already in the pipe. At 1024 KB and some ten bytes a line, the
  // log does not fill up during the test, so all numbers stay in one file.
  TChild& sup = StartServiceAndJob("svc", "job", 1024, [&](const std::string& name) {
    return "echo $$ > " + dir_.File(name + ".pid") + "; i=0; while :; do i=$((i+1)); echo line $i; echo $i > " +
           dir_.File(name + ".n") + "; sleep 0.01; done";
  });
  const struct {
    std::string name;
    std::string log;
  } cases[] = {{"svc", State("logs/svc.log")}, {"job", State("logs/jobs/job.log")}};
  std::map<std::string, pid_t> writers;
  for (const auto& c : cases) {
    // Three lines in the log show that the whole path from writer to file works before the relay
    // is killed.
    ASSERT_TRUE(vt::WaitFor([&] { return Numbered(vt::ReadAll(c.log)).size() >= 3; }, 20000)) << c.name << "\n"
                                                                                              << AllMessages();
    writers[c.name] = std::atoi(vt::ReadAll(dir_.File(c.name + ".pid")).c_str());
    Note(writers[c.name]);
  }
  const std::vector<pid_t> relays = LogRelays(sup.Pid());
  // One relay serves both the service and the job, so a single kill cuts off both logs.
  ASSERT_EQ(relays.size(), 1u);
  const size_t from = LogSize();
  ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
  // Signal 9 and the old pid tie this message to the kill above.
  ASSERT_TRUE(WaitLog("log relay (pid " + std::to_string(relays[0]) + ") ended (killed by signal 9)", 10000, 1, from))
      << AllMessages();
  ASSERT_TRUE(WaitLog("log relay started again (pid ", 10000, 1, from)) << AllMessages();
  EXPECT_NE(Find("it reads the logs of 2 running services and jobs", 0, from), -1) << AllMessages();
  // The new one, once it has its name.
  EXPECT_TRUE(vt::WaitFor([&] {
    const std::vector<pid_t> now = LogRelays(sup.Pid());
    return now.size() == 1 && now[0] != relays[0];
  }));

  for (const auto& c : cases) {
    // Written once the new relay had the pipe.
    int restart = 0;
    // The shell empties the .n file before it writes the number, so a read in between gives 0 and
    // is repeated.
    ASSERT_TRUE(vt::WaitFor([&] { return (restart = std::atoi(vt::ReadAll(dir_.File(c.name + ".n")).c_str())) > 0; }));
    // Twenty lines past the number noted take at least 0.2 s to write, which gives a stretch long
    // enough to check for gaps.
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          const std::vector<int> numbers = Numbered(vt::ReadAll(c.log));
          return !numbers.empty() && numbers.back() >= restart + 20;
        },
        10000))
        << c.name << ": the log stopped at " << Numbered(vt::ReadAll(c.log)).back() << "\n"
        << AllMessages();
    // One copy of the numbers for the checks below, since the log goes on growing.
    const std::vector<int> numbers = Numbered(vt::ReadAll(c.log));
    // Finds the first pair in which the second number is not greater, such as 8, 8 or 9, 7. Over
    // the whole log a gap is allowed, as lines the old relay had already read may have died with
    // it; repeats and steps back are not.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<int>()), numbers.end()) << c.name;
    // `restart` was already written when it was noted, so the line after it is the first that has
    // to be there, and from it on the numbers must rise by exactly one.
    const auto first = std::find(numbers.begin(), numbers.end(), restart + 1);
    ASSERT_NE(first, numbers.end()) << c.name << ": line " << restart + 1 << " is missing";
    for (auto it = first; it + 1 != numbers.end(); ++it) ASSERT_EQ(*(it + 1), *it + 1) << c.name << " after " << *it;
    // Writing to a pipe without a reader kills a process by SIGPIPE unless it handles the signal,
    // so the writers must have kept a reader through the change.
    EXPECT_FALSE(Gone(writers[c.name])) << c.name;
  }
  // The same pid in the file: the service was not restarted to get its log back.
  EXPECT_EQ(PidFile("svc"), writers["svc"]);
  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
  for (const auto& c : cases) EXPECT_TRUE(vt::WaitFor([&] { return Holders(c.log).empty(); })) << c.name;
}

// A main process that leaves a background child and exits: what is left of
// its group is stopped before the next start and at shutdown, whether it
// obeys SIGTERM or not.
TEST_F(SupRun, LeftoversOfAnEndedGroupAreStoppedBeforeTheNextStartAndAtShutdown) {
  struct Case {
    const char* name;
    const char* leftover;  // shell text started in the background
  } cases[] = {
      {"obeys SIGTERM", "sleep 600"},
      {"ignores SIGTERM", "(trap '' TERM; exec sleep 600)"},
  };
  // Ignoring a signal survives exec, so in the second case sleep itself ignores SIGTERM and goes
  // down by SIGKILL alone.
  for (const Case& c : cases) {
    // Each case records into a file of its own, or the pids of the first would count for the
    // second.
    const std::string pids = dir_.File(std::string("left-") + (c.leftover[0] == '(' ? "stubborn" : "plain"));
    // The shell starts the leftover, notes its pid and exits, so every restart adds one line to
    // the file. A backoff of 1 s brings the restarts quickly, and 100 allowed restarts keep the
    // crash-loop limit out of the way.
    TChild& sup = StartSupervisor(WriteConfig(R"({"name": "leaver", "command": "sh", "args": ["-c", ")" +
                                              std::string(c.leftover) + " & echo $! >> " + pids +
                                              R"("], "restart": "always", "backoff_min_s": 1, "backoff_max_s": 1,
                                              "max_restarts": 100, "stop_timeout_s": 1})"));
    // Every pid read is noted at once, so that the leftovers are cleaned up even if a later check
    // fails. Noting one twice does no harm.
    const auto recorded = [&] {
      std::vector<pid_t> out;
      for (const auto& line : vt::Lines(vt::ReadAll(pids))) out.push_back(std::stoi(line));
      for (pid_t pid : out) Note(pid);
      return out;
    };
    ASSERT_TRUE(vt::WaitFor([&] { return recorded().size() >= 3; }, 15000)) << c.name << "\n" << AllMessages();
    const std::vector<pid_t> seen = recorded();
    // The last pid is left out because it belongs to the newest start, whose group may not have
    // been stopped yet. All earlier ones were followed by another start and must be gone.
    EXPECT_TRUE(vt::WaitFor(
        [&] { return std::all_of(seen.begin(), seen.end() - 1, [](pid_t pid) { return Gone(pid); }); }, 5000))
        << c.name << "\n"
        << AllMessages();
    EXPECT_NE(Find("service \"leaver\": stopping what is left of its process group (SIGTERM)"), -1) << c.name;
    sup.Signal(SIGTERM);
    EXPECT_EQ(sup.Wait(20000), 0) << c.name;
    // The file is read again, as more starts may have been added since `seen` was taken.
    for (pid_t pid : recorded()) EXPECT_TRUE(vt::WaitFor([&] { return Gone(pid); }, 3000)) << c.name << " " << pid;
    // The next case uses the same state folder, so this supervisor is dropped first.
    sups_.clear();
  }
}

TEST_F(SupRun, RefusesToStartWithoutAUsableConfigurationOrStateFolder) {
  // A link to a proper folder: the refusal must come from the link and not from what it leads to.
  const std::string linked = dir_.File("linked");
  fs::create_directories(dir_.File("real"));
  fs::create_symlink(dir_.File("real"), linked);
  const std::string foreign = dir_.File("foreign");
  fs::create_directories(foreign);
  // Giving a folder to another user needs root, so without it the last case is skipped.
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Wrong usage ends with 2, a configuration or state folder that cannot be used with 1. The
  // configuration files are written while this table is built.
  const std::vector<Case> cases = {
      {"no config", {"run"}, 2, "run needs --config FILE\n"},
      {"invalid",
       {"run", "--config", dir_.Write("bad.json", R"({"services": [{"name": "x"}]})")},
       1,
       "configuration is invalid:\nservice \"x\" has no command\n"},
      {"linked state",
       {"run", "--config", dir_.Write("linked.json", "{\"state_dir\": \"" + linked + "\"}")},
       1,
       "vlmsupervisor: the state folder " + linked + " is a symbolic link\n"},
      {"foreign state",
       {"run", "--config", dir_.Write("foreign.json", "{\"state_dir\": \"" + foreign + "\"}")},
       1,
       "vlmsupervisor: the state folder " + foreign + " belongs to user 65534, not to us\n"},
  };
  for (const auto& c : cases) {
    if (c.name == "foreign state" && !root) continue;
    std::vector<std::string> argv = {vt::BinPath("vlmsupervisor")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = vt::Run(argv);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    // Compared as a whole, so an additional line of error output fails too.
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The refusal came before anything was written through the link.
  EXPECT_FALSE(fs::exists(dir_.File("real/token")));
}

// ---- restarts ---------------------------------------------------------------------------

// One real restart end to end; the doubling of the delay, its cap and the
// crash-loop window are the service unit tests' (on a clock they move).
TEST_F(SupRun, CrashingServiceRestartsAfterItsBackoffThenStopsAsACrashLoop) {
  // The script gets the file in which its starts are recorded and the exit code to end with, 3.
  // With max_restarts 1 the first crash is followed by a restart and the second by giving up.
  const std::string starts = dir_.File("starts.txt");
  TChild& sup = StartSupervisor(WriteConfig(R"({"name": "crash", "command": ")" + Fixture("crash.sh") +
                                            R"(", "args": [")" + starts + R"(", "3"], "max_restarts": 1})"));
  ASSERT_TRUE(
      WaitLog("service \"crash\": FAILED, crash loop (2 crashes within 120 s); it stays down until "
              "started by hand",
              30000))
      << AllMessages();
  EXPECT_EQ(Count("service \"crash\": restarting in 1 s (restart #1)"), 1) << AllMessages();
  // The shorter text matches a restart with whatever delay, so together with the line above there
  // was one restart and its delay was 1 s.
  EXPECT_EQ(Count("service \"crash\": restarting in"), 1) << AllMessages();
  // Two ends with exit 3; the whole seconds each run lasted depend on how
  // loaded the machine is.
  int ends = 0;
  for (const auto& m : Messages())
    ends += m.starts_with("service \"crash\": ended after ") && m.ends_with(" s (exit 3)");
  EXPECT_EQ(ends, 2) << AllMessages();

  std::vector<int64_t> ns;
  // One line per start, holding a time in nanoseconds; the difference is divided by a million to
  // get milliseconds.
  for (const auto& line : vt::Lines(vt::ReadAll(starts))) ns.push_back(std::stoll(line));
  ASSERT_EQ(ns.size(), 2u);
  // Never before its backoff. That it was the 1 s restart the log lines
  // above say; how late it may be on a loaded machine is not this test's to
  // say.
  const int64_t gap_ms = (ns[1] - ns[0]) / 1000000;
  EXPECT_GE(gap_ms, 1000);
  // Failed means down: nothing starts it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The pause is longer than the 1 s the restart took, and the file still shows two starts.
  EXPECT_EQ(vt::Lines(vt::ReadAll(starts)).size(), 2u);
  EXPECT_TRUE(LastingZombies(sup.Pid()).empty());
  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
}

TEST_F(SupRun, FailingHealthChecksKillTheServiceAndRestartIt) {
  // Nothing is started on this port: "deaf" is a plain sleep, so its TCP check fails from the
  // beginning. With no grace time and one check a second, three failures come within seconds.
  const int dead = vt::FreePort();
  const int port = vt::FreePort();
  TChild& sup = StartSupervisor(WriteConfig(
      R"({"name": "deaf", "command": "sleep", "args": ["300"], "stop_timeout_s": 2,
          "health": {"type": "tcp", "port": )" +
      std::to_string(dead) + R"(, "interval_s": 1, "timeout_s": 1, "failures": 3, "start_grace_s": 0}},
         {"name": "frozen", "command": ")" +
      Fixture("server.pl") + R"(", "args": ["tcp", ")" + std::to_string(port) + R"(", "http", "200"],
          "stop_timeout_s": 2,
          "health": {"type": "http", "url": "http://localhost:)" +
      std::to_string(port) + R"(/health", "interval_s": 1, "timeout_s": 1, "failures": 2, "start_grace_s": 0}})"));
  const pid_t deaf = WaitPidFile("deaf");
  ASSERT_GT(deaf, 0) << AllMessages();
  // "frozen" has to be seen healthy before it is stopped, so that the failures come from the
  // freeze and not from a slow start.
  ASSERT_TRUE(WaitLog("service \"frozen\": healthy")) << AllMessages();
  const pid_t frozen = PidFile("frozen");
  // Guards the SIGSTOP below: with pid 0 it would stop the test's own process group.
  ASSERT_GT(frozen, 0);
  ::kill(frozen, SIGSTOP);

  ASSERT_TRUE(WaitLog("service \"deaf\": health check failed 3 times in a row")) << AllMessages();
  ASSERT_TRUE(WaitLog("service \"deaf\": restarting in 1 s (restart #1)")) << AllMessages();
  const long ended = Find("service \"deaf\": ended after ");
  ASSERT_NE(ended, -1);
  const std::string end_line = Messages()[ended];
  // sleep obeys SIGTERM, so here the signal number is certain.
  EXPECT_TRUE(end_line.ends_with(" s (killed by signal 15 (unhealthy))")) << end_line;
  EXPECT_GT(Find("service \"deaf\": health check failed 3 times in a row"), Find("service \"deaf\": started"));
  EXPECT_NE(WaitPidFile("deaf", deaf), deaf);
  EXPECT_EQ(Count("service \"deaf\": healthy"), 0);

  ASSERT_TRUE(WaitLog("service \"frozen\": health check failed 2 times in a row")) << AllMessages();
  ASSERT_TRUE(WaitLog("service \"frozen\": restarting in 1 s (restart #1)")) << AllMessages();
  const long frozen_end = Find("service \"frozen\": ended after ");
  ASSERT_NE(frozen_end, -1);
  // The signal is not named here: a stopped process does not act on SIGTERM until it is continued,
  // so its end can need the SIGKILL that follows the stop timeout.
  EXPECT_NE(Messages()[frozen_end].find(" (unhealthy))"), std::string::npos) << Messages()[frozen_end];
  EXPECT_NE(WaitPidFile("frozen", frozen), frozen);
  // Twice, because the first "healthy" is from before the freeze. The second is the new process
  // answering on the same port.
  EXPECT_TRUE(WaitLog("service \"frozen\": healthy", 30000, 2)) << AllMessages();
  EXPECT_TRUE(Gone(frozen));

  EXPECT_TRUE(LastingZombies(sup.Pid()).empty());
  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
}

// ---- order -------------------------------------------------------------------------------

TEST_F(SupRun, DependantsWaitAndShutdownStopsInReverseStartOrder) {
  const int port = vt::FreePort();
  const std::string grandchild = dir_.File("grandchild.pid");
  TChild& sup = StartSupervisor(WriteConfig(
      R"({"name": "a", "command": ")" + Fixture("server.pl") + R"(", "args": ["tcp", ")" + std::to_string(port) +
      R"("], "health": {"type": "tcp", "port": )" + std::to_string(port) + R"(, "interval_s": 1}},
         {"name": "b", "command": "sleep", "args": ["300"], "start_after": ["a"]},
         {"name": "c", "command": ")" +
      Fixture("stubborn.sh") + R"(", "start_after": ["b"], "stop_timeout_s": 1},
         {"name": "d", "command": ")" +
      Fixture("forker.sh") + R"(", "args": [")" + grandchild + R"("], "start_after": ["c"]})"));
  // "d" is the end of the chain a, b, c, d, so its start means the other three have been started.
  ASSERT_TRUE(WaitLog("service \"d\": started")) << AllMessages();
  ASSERT_TRUE(vt::WaitFor([&] { return fs::exists(grandchild); }));
  const pid_t leftover = std::atoi(vt::ReadAll(grandchild).c_str());
  // The forker's child is noted because it has no pid file of its own for the clean-up to find.
  Note(leftover);
  const pid_t stubborn = PidFile("c");
  ASSERT_GT(stubborn, 0);
  // SIGTERM must not come before the stand-in has set its trap.
  ASSERT_TRUE(
      vt::WaitFor([&] { return vt::ReadAll(State("logs/c.log")).find("ignoring SIGTERM") != std::string::npos; }));

  // The four messages have to come in this order: b waits, a is healthy, b's dependencies are up,
  // b starts. A missing one is -1 and fails the comparison that expects it to be later.
  const long waiting = Find("service \"b\": waiting for a");
  EXPECT_NE(waiting, -1) << AllMessages();
  const long healthy = Find("service \"a\": healthy");
  EXPECT_GT(healthy, waiting);
  const long up = Find("service \"b\": dependencies are up");
  EXPECT_GT(up, healthy);
  EXPECT_GT(Find("service \"b\": started"), up);
  // Logged once for the whole wait and not again on each look at the dependency.
  EXPECT_EQ(Count("service \"b\": waiting for a"), 1);
  EXPECT_LT(Find("service \"b\": started"), Find("service \"c\": started"));
  EXPECT_LT(Find("service \"c\": started"), Find("service \"d\": started"));

  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(30000), 0);
  const long down = Find("shutting down");
  ASSERT_NE(down, -1);
  // Each step is searched from the place of the one before and must be on a later line. "c"
  // ignores SIGTERM, so its SIGKILL has to come before "b" is stopped.
  long last = down;
  for (const std::string step : {"service \"d\": stopping", "service \"c\": stopping", "service \"c\": SIGKILL",
                                 "service \"b\": stopping", "service \"a\": stopping"}) {
    const long at = Find(step, last);
    EXPECT_GT(at, last) << step << "\n" << AllMessages();
    // A step that is not found gives -1; the maximum keeps the old place, so the remaining steps
    // are still judged properly.
    last = std::max(at, last);
  }
  EXPECT_TRUE(Gone(stubborn));
  // Stopping "d" must reach the child it forked as well as its main process.
  EXPECT_TRUE(Gone(leftover));
  EXPECT_FALSE(fs::exists(State("supervisor.pid")));
}

// ---- reload -------------------------------------------------------------------------------

TEST_F(SupRun, ReloadRestartsWhatChangedAndRefusesABrokenFile) {
  // The number of seconds marks the version of a service: it changes nothing in what the test sees
  // except the arguments, by which old and new can be told apart.
  const auto service = [](const std::string& name, const std::string& secs, bool enabled = true) {
    return "{\"name\": \"" + name + "\", \"command\": \"sleep\", \"args\": [\"" + secs +
           "\"], \"enabled\": " + (enabled ? "true" : "false") + "}";
  };
  const std::string config = WriteConfig(service("keep", "300") + "," + service("change", "301") + "," +
                                         service("gone", "302") + "," + service("later", "303", false));
  TChild& sup = StartSupervisor(config);
  const pid_t keep = WaitPidFile("keep"), change = WaitPidFile("change"), gone = WaitPidFile("gone");
  ASSERT_TRUE(keep > 0 && change > 0 && gone > 0) << AllMessages();
  // A disabled service has no pid file, which reads as 0.
  EXPECT_EQ(PidFile("later"), 0);

  // Each entry is one case: "keep" stays as it is, "change" gets other arguments, "later" becomes
  // enabled, "fresh" is new and "gone" is missing.
  WriteConfig(service("keep", "300") + "," + service("change", "305") + "," + service("later", "303") + "," +
              service("fresh", "304"));
  sup.Signal(SIGHUP);
  ASSERT_TRUE(WaitLog("configuration reloaded")) << AllMessages();
  for (const std::string line :
       {"config: service \"change\" changed: restarting it", "config: service \"later\" changed: restarting it",
        "config: service \"fresh\" added", "config: service \"gone\" removed: stopping it"}) {
    EXPECT_EQ(Count(line), 1) << line << "\n" << AllMessages();
  }
  // An unchanged service is not mentioned at all.
  EXPECT_EQ(Count("config: service \"keep\""), 0);
  const pid_t changed = WaitPidFile("change", change);
  EXPECT_NE(changed, change);
  // Polled, since a child that was just forked still shows the supervisor's command line until its
  // exec.
  EXPECT_TRUE(vt::WaitFor([&] {
    const auto argv = Argv(changed);
    return argv.size() == 2 && argv[1] == "305";
  }));
  EXPECT_GT(WaitPidFile("later"), 0) << AllMessages();
  EXPECT_GT(WaitPidFile("fresh"), 0) << AllMessages();
  EXPECT_TRUE(vt::WaitFor([&] { return Gone(gone) && !fs::exists(State("pids/gone.pid")); }));
  EXPECT_TRUE(Gone(change));
  // The unchanged service must have come through the reload as the same process.
  EXPECT_EQ(PidFile("keep"), keep);
  EXPECT_FALSE(Gone(keep));

  // Cuts off the first reload, whose "stopping" lines would spoil the count of 0 below.
  const size_t before = LogSize();
  // Valid JSON, but the service lacks its command. Had it been accepted, "change", "later" and
  // "fresh" would have been removed.
  dir_.Write("sup.json", "{\"state_dir\": \"" + State() + "\", \"services\": [{\"name\": \"keep\"}]}");
  sup.Signal(SIGHUP);
  ASSERT_TRUE(WaitLog("reload refused", 30000, 1, before)) << AllMessages();
  const auto after = Messages(before);
  const long refused = Find("reload refused", 0, before);
  // `refused` and `after` start from the same offset, so the index fits. This makes sure that a
  // line follows the refusal before it is read.
  ASSERT_LT(static_cast<size_t>(refused) + 1, after.size());
  EXPECT_EQ(after[refused], "reload refused: the new configuration is invalid, the old one stays in force:");
  EXPECT_EQ(after[refused + 1], "service \"keep\" has no command");
  EXPECT_EQ(Count("stopping", before), 0);
  EXPECT_EQ(PidFile("keep"), keep);
  EXPECT_EQ(PidFile("change"), changed);

  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
}

// ---- take-over ---------------------------------------------------------------------------

std::string PidFileFor(pid_t pid, uint64_t start_time, bool exact) {
  // A start time counts from boot, so pid and start time name a process within one boot only; the
  // boot id ties them to it.
  const std::string boot = vt::Lines(vt::ReadAll("/proc/sys/kernel/random/boot_id")).at(0);
  // Without `exact` the start time is one tick off: the file then names a living pid but not the
  // process that has it.
  return std::to_string(pid) + "\n0\nsleep\n" + boot + "\n" + std::to_string(exact ? start_time : start_time + 1) +
         "\n" + std::to_string(::getuid()) + "\n";
}

TEST_F(SupRun, TakesOverItsServicesAfterAKillButNoUnrelatedProcess) {
  const std::string grandchild = dir_.File("grandchild.pid");
  const std::string config = WriteConfig(
      R"({"name": "bin", "command": "sleep", "args": ["300"]},
         {"name": "script", "command": ")" +
      Fixture("forker.sh") + R"(", "args": [")" + grandchild + R"("]},
         {"name": "late", "command": "sleep", "args": ["300"]},
         {"name": "stray", "command": "sleep", "args": ["300"]})");
  TChild& first = StartSupervisor(config);
  // All four must be up before the kill, or the second supervisor would have nothing to recover.
  const pid_t bin = WaitPidFile("bin"), script = WaitPidFile("script");
  const pid_t late = WaitPidFile("late"), stray = WaitPidFile("stray");
  ASSERT_TRUE(bin > 0 && script > 0 && late > 0 && stray > 0) << AllMessages();
  ASSERT_TRUE(vt::WaitFor([&] { return fs::exists(grandchild); }));
  Note(std::atoi(vt::ReadAll(grandchild).c_str()));
  // The pid file is written at fork; under load a child may not yet lead its
  // session or run its program, and would then rightly not be taken over.
  for (pid_t pid : {bin, late, stray}) {
    ASSERT_TRUE(vt::WaitFor([&] {
      const auto st = ReadStat(pid);
      const auto argv = Argv(pid);
      return st && st->session == pid && argv.size() == 2 && argv[1] == "300";
    }));
  }
  first.Kill();

  // Two pid files now name processes of the same program that the supervisor
  // never started: one with another start time, one outside its own session.
  for (pid_t pid : {late, stray}) {
    ::kill(-pid, SIGKILL);
    ASSERT_TRUE(vt::WaitFor([&] { return Gone(pid); }));
  }
  TChild other1({"/usr/bin/sleep", "300"}, "/dev/null", {.new_session = true});
  TChild other2({"/usr/bin/sleep", "300"}, "/dev/null");
  // Two arguments show that sleep is running. Before the exec the command line is still that of
  // the test program.
  ASSERT_TRUE(vt::WaitFor([&] { return Argv(other1.Pid()).size() == 2 && Argv(other2.Pid()).size() == 2; }));
  vt::WriteAll(State("pids/late.pid"), PidFileFor(other1.Pid(), ReadStat(other1.Pid())->start_time, false), 0600);
  vt::WriteAll(State("pids/stray.pid"), PidFileFor(other2.Pid(), ReadStat(other2.Pid())->start_time, true), 0600);

  // Taken after the kill, so every count below concerns the second supervisor.
  const size_t from = LogSize();
  TChild& second = StartSupervisor(config);
  ASSERT_TRUE(WaitLog("started: 4 services", 30000, 1, from)) << AllMessages();
  // Recovered means the message with the old pid once, no "started" line and a pid file that still
  // names the old process.
  for (const auto& [name, pid] : {std::pair<std::string, pid_t>{"bin", bin}, {"script", script}}) {
    EXPECT_EQ(Count("service \"" + name + "\": recovered after a supervisor restart (pid " + std::to_string(pid) +
                        " is still running)",
                    from),
              1)
        << AllMessages();
    EXPECT_EQ(Count("service \"" + name + "\": started", from), 0);
    EXPECT_EQ(PidFile(name), pid);
  }
  EXPECT_EQ(Count("service \"late\": pid file names pid " + std::to_string(other1.Pid()) +
                      " but that process is not the one the file was written for: ignored",
                  from),
            1)
      << AllMessages();
  EXPECT_EQ(Count("service \"stray\": pid file names pid " + std::to_string(other2.Pid()) +
                      " but that process does not lead a session of its own: ignored",
                  from),
            1)
      << AllMessages();
  // The refused pids are passed as `other`, so this waits for the supervisor's own start to
  // replace the files written above.
  const pid_t late2 = WaitPidFile("late", other1.Pid()), stray2 = WaitPidFile("stray", other2.Pid());
  EXPECT_NE(late2, other1.Pid());
  EXPECT_NE(stray2, other2.Pid());

  // A script runs through its interpreter, so its path is argv[1] and its first argument argv[2].
  // One live copy means that the recovered script got no second one beside it.
  int scripts = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto argv = Argv(std::stoi(name));
    // Other tests run forker.sh at the same time; this test's copies take its own file.
    scripts +=
        argv.size() > 2 && argv[1] == Fixture("forker.sh") && argv[2] == grandchild && !Gone(std::stoi(name)) ? 1 : 0;
  }
  EXPECT_EQ(scripts, 1);

  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(20000), 0);
  // Polled, as these processes are not children of the second supervisor or of the test.
  EXPECT_TRUE(vt::WaitFor([&] { return Gone(bin) && Gone(script); })) << AllMessages();
  EXPECT_NE(Find("service \"bin\": stopping", 0, from), -1);
  // A pid file that named them must not get them stopped, neither at the start nor at the
  // shutdown.
  EXPECT_FALSE(Gone(other1.Pid()));
  EXPECT_FALSE(Gone(other2.Pid()));
}

// ---- adoption ----------------------------------------------------------------------------

TEST_F(SupRun, AdoptsAHealthyListenerAndStartsItsOwnWhenItGoes) {
  const int p1 = vt::FreePort(), p2 = vt::FreePort(), p3 = vt::FreePort();
  TChild web1({Fixture("server.pl"), "tcp", std::to_string(p1)}, "/dev/null");
  TChild web2({Fixture("server.pl"), "tcp", std::to_string(p2)}, "/dev/null");
  // A listener of another user is never adopted, also when it closes each
  // connection at once (the closed entry in /proc/net/tcp names no owner).
  const bool root = ::geteuid() == 0;
  // Gives the copied server a place from which the other user can run it.
  const vt::TReachableDir reach;
  std::unique_ptr<TChild> web3;
  if (root) {
    web3 =
        std::make_unique<TChild>(std::vector<std::string>{reach.Copy(Fixture("server.pl")), "tcp", std::to_string(p3)},
                                 "/dev/null", vt::BackgroundOptions{.as_user = 65534});
  }
  // The listeners have to be up first; otherwise the supervisor would find the ports free and
  // start its own services.
  ASSERT_TRUE(vt::WaitFor([&] { return Listening(p1) && Listening(p2) && (!root || Listening(p3)); }));

  // The service runs the same server on the same port as the listener that is already there, so it
  // can take its place later. Two failed checks, a second apart, mark it as gone.
  const auto service = [&](const std::string& name, int port) {
    return "{\"name\": \"" + name + "\", \"command\": \"" + Fixture("server.pl") + "\", \"args\": [\"tcp\", \"" +
           std::to_string(port) +
           "\"], \"adopt_if_healthy\": true, \"health\": {\"type\": \"tcp\", \"port\": " + std::to_string(port) +
           ", \"interval_s\": 1, \"timeout_s\": 1, \"failures\": 2, \"start_grace_s\": 0}}";
  };
  std::string services = service("web1", p1) + "," + service("web2", p2);
  if (root) services += "," + service("web3", p3);
  TChild& sup = StartSupervisor(WriteConfig(services));
  const std::string adopted = "already running and healthy: adopted, not started, will not be stopped";
  ASSERT_TRUE(WaitLog("service \"web1\": " + adopted)) << AllMessages();
  ASSERT_TRUE(WaitLog("service \"web2\": " + adopted)) << AllMessages();
  if (root) {
    // The port answers here too, yet the owner is another user, so the supervisor makes its own
    // start.
    ASSERT_TRUE(WaitLog("service \"web3\": started")) << AllMessages();
    EXPECT_EQ(Count("service \"web3\": " + adopted), 0);
  }
  EXPECT_EQ(Count("service \"web1\": started"), 0);

  web1.Kill();
  ASSERT_TRUE(WaitLog("service \"web1\": the adopted instance is gone; starting our own")) << AllMessages();
  // The adopted instance is no child of the supervisor, and its end shows through failed health
  // checks.
  EXPECT_LT(Find("service \"web1\": health check failed 2 times in a row"),
            Find("service \"web1\": the adopted instance is gone"));
  const pid_t own = WaitPidFile("web1");
  ASSERT_GT(own, 0) << AllMessages();
  // The port became free with the kill, so the supervisor's own instance can now listen on it.
  EXPECT_TRUE(WaitLog("service \"web1\": healthy")) << AllMessages();

  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
  EXPECT_NE(Find("service \"web2\": adopted, left running"), -1) << AllMessages();
  EXPECT_NE(Find("service \"web1\": stopping"), -1);
  EXPECT_TRUE(Gone(own));
  // An adopted process is left alone at shutdown, while the one the supervisor started for "web1"
  // is stopped.
  EXPECT_FALSE(Gone(web2.Pid()));
}

// ---- listening sockets held for a service ---------------------------------------------

// `family` "-4" or "-6" picks the address localhost leads to.
std::string HttpCode(const std::string& url, const std::string& family = "-4") {
  // The body is thrown away and curl prints the status code alone, such as "200", or "000" when no
  // answer came. The limit of 10 s covers the wait for a server that is being restarted.
  return vt::Run({vt::kCurl, family, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url}).out;
}

// A service with `listen` entries gets the supervisor's sockets at every
// start (127.0.0.1 and ::1 of one port, the queue at the system's limit):
// 20 restarts by crash, `ctl restart` and a health kill leave no moment in
// which another user can bind either address, and a request sent while the
// server is down waits for the next one instead of being refused.
TEST_F(SupRun, HandsItsListeningSocketsToEveryStartAndTheirPortStaysItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's binds need root";
  const int port = vt::FreePort();
  const std::string p = std::to_string(port);
  dir_.Write("www/x.txt", "x\n");
  const std::string web = dir_.Write("web.json", R"({"listen": {"host": "127.0.0.1", "port": )" + p +
                                                     R"(}, "allowed_hosts": ["localhost", "127.0.0.1"], "deny": [".*"],
                      "mounts": [{"prefix": "/", "root": ")" +
                                                     dir_.File("www") + R"("}]})");
  // Two entries for one port, given once as a number and once as a string. No backoff keeps the
  // gaps short, and 100 allowed restarts leave room for the 20 rounds.
  const std::string config = WriteConfig(
      R"({"name": "web", "command": ")" + vt::BinPath("vlmserver") + R"(", "args": ["run", "--config", ")" + web +
      R"("], "listen": [{"host": "127.0.0.1", "port": )" + p + R"(}, {"host": "::1", "port": ")" + p + R"("}],
          "backoff_min_s": 0, "backoff_max_s": 0, "max_restarts": 100, "stop_timeout_s": 2,
          "health": {"type": "http", "url": "http://127.0.0.1:)" +
      p + R"(/x.txt", "interval_s": 1, "timeout_s": 1, "failures": 2, "start_grace_s": 0}})");
  TChild& sup = StartSupervisor(config);
  ASSERT_TRUE(WaitLog("service \"web\": healthy")) << AllMessages();
  const vt::TReachableDir reach;
  const std::string thief = reach.Copy(vt::FixturePath("net/port_thief.py"));
  // Runs as another user through all the rounds and tries both addresses. Its output file is read
  // at the end and must be empty.
  TChild thief_run({thief, p, "127.0.0.1", "::1"}, dir_.File("thief.txt"), {.as_user = 65534});
  // More than two arguments show that the script has been started by its interpreter, so it is
  // running before the first restart.
  ASSERT_TRUE(vt::WaitFor([&] { return Argv(thief_run.Pid()).size() > 2; }));

  const auto answered = [&](const std::string& family) { return HttpCode("http://localhost:" + p + "/x.txt", family); };
  pid_t last = PidFile("web");
  // Round 7 hangs the server, rounds 1, 5, 9, 13 and 17 use `ctl restart`, and the other 14 kill
  // it.
  for (int round = 0; round < 20; ++round) {
    ASSERT_GT(last, 0) << AllMessages();
    if (round == 7) {
      // Hung: the health check kills it.
      ::kill(last, SIGSTOP);
    } else if (round % 4 == 1) {
      EXPECT_EQ(vt::Run({vt::BinPath("vlmsupervisor"), "ctl", "restart", "web", "--config", config}).exit_code, 0);
    } else {
      ::kill(last, SIGKILL);
      // Queued on the held socket, answered by the next start.
      EXPECT_EQ(answered("-4"), "200") << "round " << round;
    }
    pid_t next = last;
    // Waits for a pid that is neither 0, which the file gives while there is none, nor the old
    // one.
    vt::WaitFor([&] { return (next = PidFile("web")) > 0 && next != last; }, 30000);
    ASSERT_NE(next, last) << "round " << round << "\n" << AllMessages();
    last = next;
    // The new server must answer before the next round, or that round would hit a process still
    // starting.
    ASSERT_TRUE(vt::WaitFor([&] { return answered("-4") == "200"; }, 20000)) << "round " << round;
  }
  EXPECT_EQ(answered("-6"), "200");
  // Exactly the one of round 7: the other restarts must not have cost two checks in a row.
  EXPECT_EQ(Count("service \"web\": health check failed 2 times in a row"), 1) << AllMessages();

  // A reload that changes the service but not its entries restarts it on
  // the very sockets it had.
  const auto listener = [&] {
    // The inode identifies the socket in the kernel. A socket closed and opened again on the same
    // port would get another, so an equal number before and after means the same one.
    for (const TTcpSocket& s : TcpSocketsOnPort(port)) {
      if (s.Listening() && s.local.IsV4()) return s.inode;
    }
    // 0 means that no IPv4 listener was found; the check below rules it out before the comparison.
    return uint64_t{0};
  };
  const uint64_t before = listener();
  ASSERT_NE(before, 0u);
  std::string changed = vt::ReadAll(config);
  // Replacing 0 characters inserts the text before "backoff_min_s". The service now differs while
  // its listen entries stay the same.
  changed.replace(changed.find("\"backoff_min_s\""), 0, "\"env\": {\"CHANGED\": \"1\"}, ");
  vt::WriteAll(config, changed);
  EXPECT_EQ(vt::Run({vt::BinPath("vlmsupervisor"), "ctl", "reload", "--config", config}).exit_code, 0);
  // The pid must change, as otherwise an unchanged inode would prove nothing about a restart.
  ASSERT_TRUE(vt::WaitFor([&] { return PidFile("web") > 0 && PidFile("web") != last; }, 30000)) << AllMessages();
  ASSERT_TRUE(vt::WaitFor([&] { return answered("-4") == "200"; }, 20000));
  EXPECT_EQ(listener(), before);
  EXPECT_EQ(vt::ListenQueue("127.0.0.1:" + p), vt::SystemListenQueue());
  EXPECT_EQ(vt::ListenQueue("[::1]:" + p), vt::SystemListenQueue());
  // The thief is ended before its output is read, so the file is final.
  thief_run.Kill();
  EXPECT_EQ(vt::ReadAll(dir_.File("thief.txt")), "");
  sup.Signal(SIGTERM);
  EXPECT_EQ(sup.Wait(20000), 0);
  // With the supervisor gone the held socket is closed too, and no listener is left on the port.
  EXPECT_EQ(vt::ListenQueue("127.0.0.1:" + p), -1);
}

}  // namespace
