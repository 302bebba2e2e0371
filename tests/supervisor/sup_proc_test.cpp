/*
 * Runs real child processes and checks how they are started, polled, reaped, signalled, described
 * from /proc and used as health probes. Most tests spawn a child, hand its pid to TChild, look at
 * it from outside through /proc or its log, then collect its end through WaitEnd, which polls
 * PollChild. Small owner classes undo what a test changes in the process or leaves running. The
 * tests share one process, so its working folder, umask, environment, signal settings and unreaped
 * children carry over unless put back. An end can be collected once, so each test must keep the
 * first result it gets.
 */
#include "sup_proc.hpp"

#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kFixtures = vt::FixturePath("supervisor/proc");

// Keeps the last poll result in `end`, because the poll that sees the end also uses it up: another
// PollChild on that pid would report -1. On a timeout the returned value has Done false and the
// child is still unreaped.
TChildEnd WaitEnd(pid_t pid, int timeout_ms = 5000) {
  TChildEnd end;
  vt::WaitFor([&] { return (end = PollChild(pid)).Done; }, timeout_ms);
  return end;
}

// A child of the test that is killed and reaped when the test ends.
class TChild {
 public:
  explicit TChild(pid_t pid) : pid_(pid) {}
  ~TChild() {
    // Covers a start that failed (-1) and a child already collected by Wait (0). Without it the
    // cleanup would signal a pid that is not, or no longer, this child's.
    if (pid_ <= 0) return;
    KillGroup(pid_, true);
    WaitEnd(pid_);
  }
  // A copy would hold the same pid, and both destructors would kill and wait for it.
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  pid_t pid() const { return pid_; }
  TChildEnd Wait(int timeout_ms = 5000) {
    const TChildEnd end = WaitEnd(pid_, timeout_ms);
    // Gives up the pid once the child is reaped, since the kernel may reuse the number. After a
    // timeout the pid stays, so the destructor still kills the child. Callers that need the number
    // later must copy it before calling Wait.
    if (end.Done) pid_ = 0;
    return end;
  }

 private:
  pid_t pid_;
};

// Gone, or a zombie that only its new parent can still reap.
bool ProcessEnded(pid_t pid) {
  std::string stat;
  try {
    stat = ReadFileIfPresent("/proc/" + std::to_string(pid) + "/stat");
  } catch (const EFileError&) {
    // The process can vanish between opening and reading its stat file, so a failed read counts as
    // ended.
    return true;
  }
  // Searches from the end because the command name stands in parentheses and may hold some itself.
  // In "12 (x) 1 2 (y) Z 1" the last ")" is the one after y, and the state letter follows it after
  // one blank.
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// Matches the field name with its colon at the start of a line, then strips the blanks and tabs
// before the value: "Umask:\t0077" gives "0077". A missing field gives an empty text.
std::string ProcStatusField(pid_t pid, const std::string& field) {
  for (const auto& line : vt::Lines(vt::ReadAll("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// Uses the error_code form, so an unreadable or missing link gives an empty text and a failed
// comparison instead of an exception.
std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Sorted because a folder listing has no fixed order, while callers compare with an exact list.
// Throws if the process is already gone.
std::vector<int> OpenFds(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Starts `sleep` and waits until it has replaced the forked copy.
pid_t SpawnSleep(const std::string& log_path, std::vector<std::string> args = {"30"}) {
  std::string error;
  const pid_t pid = SpawnLogged("sleep", args, {}, "", log_path, error);
  EXPECT_GT(pid, 0) << error;
  // Until the exec, the forked copy still shows the test program's own argv[0]. Seeing the
  // resolved path of sleep there proves that the exec has happened, so later checks look at the
  // new program and not at the copy.
  const std::string sleep_path = FindInPath("sleep", std::getenv("PATH"));
  EXPECT_TRUE(vt::WaitFor([&] { return ProcArgv0(pid) == sleep_path; }));
  return pid;
}

// Moves the whole process into a folder for one scope. Declare it after the TempDir it enters: it
// is then destroyed first, and the process has left the folder before the TempDir ends.
class TCwd {
 public:
  explicit TCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~TCwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

class TUmask {
 public:
  // umask() can only be read by setting it, and it returns the previous mask, so one call both
  // applies the new value and saves the old one.
  explicit TUmask(mode_t mask) : saved_(umask(mask)) {}
  ~TUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

// ---- lookup ----------------------------------------------------------------

TEST(FindInPath, SearchRules) {
  vt::TempDir dir;
  const std::string b1 = dir.File("bin1"), b2 = dir.File("bin2");
  dir.Write("bin1/tool", "#!/bin/sh\n", 0755);
  dir.Write("bin2/tool", "#!/bin/sh\n", 0755);
  dir.Write("bin1/plain", "data\n", 0644);
  dir.Write("bin2/plain", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(dir.File("bin1/sub"));
  dir.Write("bin2/sub", "#!/bin/sh\n", 0755);
  dir.Write("tool", "#!/bin/sh\n", 0755);  // an empty piece must not mean "."
  TCwd cwd(dir.path());

  // With "::" + b2 + ":" the empty pieces are skipped and bin2/tool is found, although the current
  // folder holds a matching "tool" too. Candidates that are folders or lack the execute bit are
  // passed over, and the search goes on to the next piece.
  struct TCase {
    std::string name, path, expected;
  } cases[] = {
      {"tool", b1 + ":" + b2, b1 + "/tool"},
      {"tool", "::" + b2 + ":", b2 + "/tool"},
      {"tool", b1 + "/", b1 + "/tool"},
      {"plain", b1 + ":" + b2, b2 + "/plain"},  // not executable in bin1
      {"sub", b1 + ":" + b2, b2 + "/sub"},      // a folder in bin1
      {"missing", b1 + ":" + b2, ""},
      {"tool", "", ""},
      {"", b1, ""},
      {b1 + "/plain", "", b1 + "/plain"},  // with a "/": no execute test
      {b1 + "/sub", "", ""},
      {b1 + "/none", b1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindInPath(c.name, c.path), c.expected) << c.name << " in " << c.path;

  // Read back instead of using dir.path(), because the system reports the folder with symlinks
  // resolved and the results below are built on that form.
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(FindInPath("bin1/plain", ""), here + "/bin1/plain");
  // The relative name is appended to the current folder as it stands, so the "./" stays in the
  // middle of the result.
  EXPECT_EQ(FindInPath("./bin2/tool", ""), here + "/./bin2/tool");
}

// ---- starting --------------------------------------------------------------

TEST(SpawnLogged, ArgumentsEnvironmentFolderAndAppendedLog) {
  vt::TempDir dir;
  // With nothing masked off, the 0640 checked at the end is the mode that SpawnLogged itself asks
  // for.
  TUmask mask(0);
  std::filesystem::create_directories(dir.File("work"));
  // Only "work" is created above; the folders logs/deep have to be made by SpawnLogged.
  const std::string log = dir.File("logs/deep/svc.log");
  // PATH in the override list also steers the lookup, which is how the bare name report.sh is
  // found among the fixtures.
  const std::vector<std::string> env = {"PATH=" + kFixtures, "REPORT_VAR=from override"};
  std::string error;

  TChild first(SpawnLogged("report.sh", {"one", "two words"}, env, dir.File("work"), log, error));
  ASSERT_GT(first.pid(), 0) << error;
  EXPECT_EQ(error, "");
  // The first child must have ended before the second starts, or their lines could mix in the
  // shared log.
  EXPECT_EQ(first.Wait().ExitCode, 0);

  std::vector<std::string> failing = env;
  failing.push_back("REPORT_EXIT=3");
  TChild second(SpawnLogged("report.sh", {}, failing, dir.File("work"), log, error));
  ASSERT_GT(second.pid(), 0) << error;
  EXPECT_EQ(second.Wait().ExitCode, 3);

  const std::string cwd = ResolveRealPath(dir.File("work"));
  // The first run writes five lines, with "two words" kept as one argument; the second has no
  // arguments and writes three. Finding all eight in order shows that the second start appended to
  // the log instead of emptying it.
  const std::vector<std::string> expected = {"arg: one",  "arg: two words", "cwd: " + cwd,        "var: from override",
                                             "to stderr", "cwd: " + cwd,    "var: from override", "to stderr"};
  EXPECT_EQ(vt::Lines(vt::ReadAll(log)), expected);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission bits together with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SpawnLogged, OverrideReplacesInheritedVariable) {
  vt::TempDir dir;
  setenv("REPORT_VAR", "inherited", 1);
  std::string error;
  TChild kept(SpawnLogged(kFixtures + "/report.sh", {}, {}, "", dir.File("a.log"), error));
  TChild replaced(SpawnLogged(kFixtures + "/report.sh", {}, {"REPORT_VAR=replaced"}, "", dir.File("b.log"), error));
  // Both children were forked by now and hold their own copies of the environment, so this only
  // cleans up for later tests.
  unsetenv("REPORT_VAR");
  EXPECT_EQ(kept.Wait().ExitCode, 0);
  EXPECT_EQ(replaced.Wait().ExitCode, 0);
  EXPECT_NE(vt::ReadAll(dir.File("a.log")).find("var: inherited\n"), std::string::npos);
  EXPECT_NE(vt::ReadAll(dir.File("b.log")).find("var: replaced\n"), std::string::npos);
}

TEST(SpawnLogged, RefusalsStartNothing) {
  vt::TempDir dir;
  const std::string file = dir.Write("file", "x");
  // The "sh" case with PATH=/opt/x shows that the override list decides the lookup even when our
  // own PATH would find the program. A working folder that is really a file gets the same message
  // as a missing one.
  struct TCase {
    std::string command;
    std::vector<std::string> env;
    std::string cwd, error;
  } cases[] = {
      {"no-such-program-here", {}, "", "program not found: no-such-program-here"},
      {"sh", {"PATH=/opt/x"}, "", "program not found: sh"},
      {dir.File("missing/prog"), {}, "", "program not found: " + dir.File("missing/prog")},
      {"sh", {}, dir.File("nope"), "working directory does not exist: " + dir.File("nope")},
      {"sh", {}, file, "working directory does not exist: " + file},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(SpawnLogged(c.command, {}, c.env, c.cwd, dir.File("x.log"), error), -1) << c.command;
    EXPECT_EQ(error, c.error);
  }
  // One log path serves all cases, so its absence shows that each refusal came before the log was
  // opened.
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.log")));
}

TEST(SpawnLogged, ChildStartsClean) {
  vt::TempDir dir;
  const std::string log = dir.File("svc.log");
  // State of ours that must not reach the child: an ignored and a caught
  // signal, a blocked one, and a descriptor without close-on-exec.
  struct sigaction ign {
  }, catcher{}, old_pipe{}, old_usr2{};
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child has
  // to reset both itself. Exec on its own only puts caught signals back to their defaults.
  ign.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &catcher, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);
  const std::string stray_file = dir.Write("stray", "");
  // Opened without O_CLOEXEC on purpose: it would survive the exec and show up in the child's
  // descriptor list unless closed there.
  const int stray = open(stray_file.c_str(), O_RDONLY);
  pid_t pid;
  {
    // Limited to this block so that only the spawn runs under it. Unlike the signal state, the
    // umask is meant to reach the child.
    TUmask mask(077);
    pid = SpawnSleep(log);
  }
  // SpawnSleep has waited for the exec, so our own state can go back now. This comes before the
  // first ASSERT, which would leave the test early and pass the changed signal state on to later
  // tests.
  close(stray);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  TChild child(pid);

  TProcInfo info;
  ASSERT_TRUE(ReadProcInfo(pid, info));
  // Session and group both equal to the pid mean that the child leads a session of its own, which
  // lets KillGroup address it and its descendants by that one number.
  EXPECT_EQ(info.session, pid);
  EXPECT_EQ(info.group, pid);
  EXPECT_EQ(info.parent_pid, getpid());
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(LinkTarget(fd + "0"), "/dev/null");
  EXPECT_EQ(LinkTarget(fd + "1"), log);
  EXPECT_EQ(LinkTarget(fd + "2"), log);
  // Once asleep, sleep has done its own start-up file reading.
  EXPECT_TRUE(vt::WaitFor([&] { return ProcStatusField(pid, "State").rfind("S", 0) == 0; }));
  EXPECT_EQ(OpenFds(pid), (std::vector<int>{0, 1, 2}));
  // These fields are hexadecimal bit masks with one bit per signal, so all zeros means that no
  // signal is ignored, caught or blocked.
  EXPECT_EQ(ProcStatusField(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(ProcStatusField(pid, "SigCgt"), "0000000000000000");
  EXPECT_EQ(ProcStatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(ProcStatusField(pid, "Umask"), "0077");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The requested 0640 loses its group bit under umask 077, which leaves 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  KillGroup(pid, false);
  const TChildEnd end = child.Wait();
  EXPECT_TRUE(end.Done);
  EXPECT_EQ(end.Signal, SIGTERM);
  // An end by signal is also given as an exit code of 128 plus the signal number: 128 + 15 = 143.
  EXPECT_EQ(end.ExitCode, 143);
}

TEST(SpawnLogged, RelativeCommandAndFailedExec) {
  vt::TempDir dir;
  dir.Write("prog", "not a program\n", 0644);
  TCwd cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  std::string error;

  // Found by its absolute path though not executable; the exec then fails.
  TChild prog(SpawnLogged("./prog", {}, {}, "", dir.File("p.log"), error));
  ASSERT_GT(prog.pid(), 0) << error;
  const TChildEnd end = prog.Wait();
  // The parent already had a pid when the exec failed, so the failure can only show as exit code
  // 127, with no signal and no error text.
  EXPECT_EQ(end.ExitCode, 127);
  EXPECT_EQ(end.Signal, 0);

  // An empty folder text keeps ours.
  TChild report(SpawnLogged(kFixtures + "/report.sh", {}, {}, "", dir.File("r.log"), error));
  EXPECT_EQ(report.Wait().ExitCode, 0);
  EXPECT_NE(vt::ReadAll(dir.File("r.log")).find("cwd: " + ResolveRealPath(here) + "\n"), std::string::npos);
}

TEST(SpawnLogged, UnopenableLogKeepsOurOutput) {
  vt::TempDir dir;
  // A folder cannot be opened for writing, so opening the log must fail. That does not stop the
  // start: the program still runs and exits with 0.
  std::filesystem::create_directories(dir.File("log-is-a-folder"));
  std::string error;
  TChild child(SpawnLogged("true", {}, {}, "", dir.File("log-is-a-folder"), error));
  ASSERT_GT(child.pid(), 0) << error;
  EXPECT_EQ(child.Wait().ExitCode, 0);
}

// ---- waiting and reaping ---------------------------------------------------

TEST(PollChild, Outcomes) {
  vt::TempDir dir;
  // To waitpid, 0 and negative numbers mean process groups. PollChild answers at once for them,
  // with Done set and a zero code, so no other child is collected by accident.
  for (pid_t none : {0, -5}) {
    const TChildEnd e = PollChild(none);
    EXPECT_TRUE(e.Done);
    EXPECT_EQ(e.ExitCode, 0);
    EXPECT_EQ(e.Signal, 0);
  }
  // The parent process exists but is not our child, so it can never be waited for. Done with code
  // -1 keeps a polling loop from running until its timeout.
  const TChildEnd not_ours = PollChild(getppid());
  EXPECT_TRUE(not_ours.Done);
  EXPECT_EQ(not_ours.ExitCode, -1);

  TChild running(SpawnSleep(dir.File("s.log")));
  EXPECT_FALSE(PollChild(running.pid()).Done);
  KillGroup(running.pid(), true);
  const TChildEnd killed = running.Wait();
  EXPECT_EQ(killed.Signal, SIGKILL);
  EXPECT_EQ(killed.ExitCode, 128 + SIGKILL);

  std::string error;
  // Held as a plain pid because the child is reaped by WaitEnd below and the same number is then
  // polled again.
  const pid_t three = SpawnLogged(kFixtures + "/report.sh", {}, {"REPORT_EXIT=3"}, "", dir.File("r.log"), error);
  const TChildEnd exited = WaitEnd(three);
  EXPECT_EQ(exited.ExitCode, 3);
  EXPECT_EQ(exited.Signal, 0);
  EXPECT_EQ(PollChild(three).ExitCode, -1);  // already reaped
}

TEST(ReapChildren, KeepsEndsOfListedChildrenAndLeavesNoZombies) {
  vt::TempDir dir;
  std::string error;
  // Three kinds of children follow: one that SpawnLogged listed, one taken off the list by
  // ForgetChild, and one forked here that was never listed. ReapChildren has to collect them all
  // but keep the end of the first only.
  const pid_t listed = SpawnLogged(kFixtures + "/report.sh", {}, {"REPORT_EXIT=4"}, "", dir.File("r.log"), error);
  ASSERT_GT(listed, 0) << error;
  const pid_t forgotten = SpawnSleep(dir.File("s.log"));
  ForgetChild(forgotten);
  KillGroup(forgotten, true);
  const pid_t stranger = fork();
  // _exit skips the exit handlers and buffered output that the copy inherited from the test
  // program.
  if (stranger == 0) _exit(0);

  for (pid_t pid : {listed, forgotten, stranger}) {
    // A zombie keeps its /proc folder until it is reaped, so the folder's disappearance proves the
    // reaping. ReapChildren is called on each try because the child may not have ended at the
    // first one.
    EXPECT_TRUE(vt::WaitFor([&] {
      ReapChildren();
      return !std::filesystem::exists("/proc/" + std::to_string(pid));
    })) << pid;
  }
  // The kernel's record is gone by now, so code 4 can only come from what ReapChildren stored.
  const TChildEnd end = PollChild(listed);
  EXPECT_TRUE(end.Done);
  EXPECT_EQ(end.ExitCode, 4);
  EXPECT_EQ(PollChild(listed).ExitCode, -1);  // handed out once
  EXPECT_EQ(PollChild(forgotten).ExitCode, -1);
  EXPECT_EQ(ReapChildren(), 0);
}

// ---- signalling ------------------------------------------------------------

struct TTree {
  // tree.sh is given this path and writes three pids to it, one on each line.
  std::string pid_file;
  std::string log;
  // A pointer because TChild cannot be copied or assigned and is only created in the constructor
  // body, once the paths are known.
  std::unique_ptr<TChild> leader;
  std::vector<pid_t> descendants;

  explicit TTree(const vt::TempDir& dir) : pid_file(dir.File("tree.pids")), log(dir.File("tree.log")) {
    std::string error;
    leader = std::make_unique<TChild>(SpawnLogged(kFixtures + "/tree.sh", {pid_file}, {}, "", log, error));
    EXPECT_GT(leader->pid(), 0) << error;
    // Three lines mean that the script has announced its descendants. A file left by an earlier
    // tree would satisfy this at once with old pids, so the file must be removed before another
    // tree is built in the same folder.
    EXPECT_TRUE(vt::WaitFor([&] { return vt::Lines(vt::ReadAll(pid_file)).size() == 3; }));
    for (const auto& line : vt::Lines(vt::ReadAll(pid_file))) descendants.push_back(std::stoi(line));
    // The sub-shell's sleep is its child once the sub-shell has forked it.
    for (pid_t p : descendants) vt::WaitFor([&] { return IsAlive(p); });
  }
  // The descendants are not children of the test, so TChild does not track them, and some scopes
  // leave them running on purpose. They are killed one by one here, before the leader member is
  // destroyed.
  ~TTree() {
    for (pid_t p : descendants) kill(p, SIGKILL);
  }
  // Waits rather than looks once, since signals take effect a little after they are sent. Returns
  // false if a descendant is still running when the wait gives up.
  bool AllDescendantsEnded() const {
    return vt::WaitFor(
        [&] { return std::all_of(descendants.begin(), descendants.end(), [](pid_t p) { return ProcessEnded(p); }); });
  }
};

TEST(KillGroup, ReachesTheWholeGroup) {
  vt::TempDir dir;
  TTree tree(dir);
  KillGroup(tree.leader->pid(), false);
  EXPECT_EQ(tree.leader->Wait().Signal, SIGTERM);
  EXPECT_TRUE(tree.AllDescendantsEnded());
}

TEST(SignalScope, Scopes) {
  vt::TempDir dir;
  {
    TTree tree(dir);
    // The count 3 matches the three pids in the file. The leader is left out: it ends by itself
    // with code 0 and logs its last line.
    EXPECT_EQ(SignalScope(tree.leader->pid(), SIGTERM, "children"), (TSignalScopeResult{ESignalScope::Sent, 3}));
    const TChildEnd end = tree.leader->Wait();
    EXPECT_EQ(end.ExitCode, 0);
    EXPECT_EQ(end.Signal, 0);
    EXPECT_NE(vt::ReadAll(tree.log).find("leader done"), std::string::npos);
  }
  std::filesystem::remove(dir.File("tree.pids"));
  {
    TTree tree(dir);
    EXPECT_EQ(SignalScope(tree.leader->pid(), SIGTERM, "leader"), (TSignalScopeResult{ESignalScope::Sent, 1}));
    EXPECT_EQ(tree.leader->Wait().Signal, SIGTERM);
    // The leader is already reaped here, so this shows that its death did not take the descendants
    // with it.
    for (pid_t p : tree.descendants) EXPECT_TRUE(IsAlive(p)) << p;
  }
  std::filesystem::remove(dir.File("tree.pids"));
  {
    TTree tree(dir);
    // The count is 1 although the leader and its three descendants all end, so for "group" it is
    // not the number of processes reached.
    EXPECT_EQ(SignalScope(tree.leader->pid(), SIGTERM, "group"), (TSignalScopeResult{ESignalScope::Sent, 1}));
    EXPECT_EQ(tree.leader->Wait().Signal, SIGTERM);
    EXPECT_TRUE(tree.AllDescendantsEnded());
  }

  TChild lone(SpawnSleep(dir.File("s.log")));
  // Having no children is not an error: the result is Sent with a count of 0.
  EXPECT_EQ(SignalScope(lone.pid(), SIGTERM, "children"), (TSignalScopeResult{ESignalScope::Sent, 0}));
  EXPECT_EQ(SignalScope(lone.pid(), SIGTERM, "tree").status, ESignalScope::BadScope);
  EXPECT_EQ(SignalScope(lone.pid(), SIGTERM, "").status, ESignalScope::BadScope);
  // Pids 0 and 1 are refused before anything is sent. To kill(), 0 would mean the caller's own
  // group, here the test itself.
  EXPECT_EQ(SignalScope(1, SIGTERM, "leader").status, ESignalScope::BadPid);
  EXPECT_EQ(SignalScope(0, SIGTERM, "group").status, ESignalScope::BadPid);
  // Still running after every call above, so neither the empty "children" scope nor the unknown
  // scopes reached it.
  EXPECT_FALSE(PollChild(lone.pid()).Done);
}

TEST(IsAlive, Cases) {
  vt::TempDir dir;
  EXPECT_FALSE(IsAlive(-1));
  EXPECT_FALSE(IsAlive(0));
  // Process 1 exists, yet the answer is false: pids below 2 are not accepted as something to
  // watch.
  EXPECT_FALSE(IsAlive(1));
  EXPECT_TRUE(IsAlive(getpid()));
  pid_t pid = SpawnSleep(dir.File("s.log"));
  EXPECT_TRUE(IsAlive(pid));
  KillGroup(pid, true);
  // Reaps the child, so that its pid is out of the process table before the last check.
  WaitEnd(pid);
  EXPECT_FALSE(IsAlive(pid));
}

// ---- /proc -----------------------------------------------------------------

pid_t ParentIn(const std::vector<pid_t>& pids, const std::vector<pid_t>& parents, pid_t pid) {
  // The two lists run in parallel: the parent of pids[i] is parents[i]. A pid that is not listed
  // gives -1, which equals no real parent.
  const auto it = std::find(pids.begin(), pids.end(), pid);
  return it == pids.end() ? -1 : parents[it - pids.begin()];
}

TEST(ReadProcessTable, ParentsFromProcAndPs) {
  vt::TempDir dir;
  // A command name with blanks and parentheses, as /proc/<pid>/stat shows it.
  const std::string odd = dir.File("x) 1 2 (y");
  // The kernel takes the command name from the file name, so the stat line reads like "123 (x) 1 2
  // (y) S 456". A reader that stopped at the first ")" would take 1 as the state and 2 as the
  // parent.
  std::filesystem::copy_file(FindInPath("sleep", std::getenv("PATH")), odd);
  chmod(odd.c_str(), 0755);
  std::string error;
  TChild child(SpawnLogged(odd, {"30"}, {}, "", dir.File("s.log"), error));
  ASSERT_GT(child.pid(), 0) << error;
  // The odd name appears only after the exec; before it the child still carries the test program's
  // name.
  vt::WaitFor([&] { return ProcArgv0(child.pid()) == odd; });

  std::vector<pid_t> pids, parents;
  ReadProcessTable(pids, parents);
  ASSERT_EQ(pids.size(), parents.size());
  EXPECT_EQ(ParentIn(pids, parents, getpid()), getppid());
  EXPECT_EQ(ParentIn(pids, parents, child.pid()), getpid());

  // The table read from ps must give the same parents as the one read from /proc.
  std::vector<pid_t> ps_pids, ps_parents;
  ASSERT_TRUE(ReadProcessTableFromPs(ps_pids, ps_parents));
  ASSERT_EQ(ps_pids.size(), ps_parents.size());
  EXPECT_EQ(ParentIn(ps_pids, ps_parents, getpid()), getppid());
  EXPECT_EQ(ParentIn(ps_pids, ps_parents, child.pid()), getpid());
}

TEST(ReadProcInfo, DescribesAProcess) {
  vt::TempDir dir;
  TChild child(SpawnSleep(dir.File("s.log"), {"30", "2"}));
  const std::string sleep_path = FindInPath("sleep", std::getenv("PATH"));
  TProcInfo a, b;
  ASSERT_TRUE(ReadProcInfo(child.pid(), a));
  EXPECT_EQ(a.pid, child.pid());
  EXPECT_EQ(a.parent_pid, getpid());
  EXPECT_EQ(a.uid, getuid());
  // argv[0] is the path that the lookup found, not the bare "sleep" passed to SpawnLogged.
  EXPECT_EQ(a.argv, (std::vector<std::string>{sleep_path, "30", "2"}));
  EXPECT_GT(a.start_time, 0u);
  ASSERT_TRUE(ReadProcInfo(child.pid(), b));
  // Two reads of one process must agree on the start time, since a value that drifted could not
  // tell it from a later process with the same pid.
  EXPECT_EQ(a.start_time, b.start_time);
  EXPECT_EQ(ProcArgv0(child.pid()), sleep_path);

  // Copied first because Wait sets the pid inside `child` to 0.
  const pid_t gone = child.pid();
  KillGroup(gone, true);
  child.Wait();
  EXPECT_FALSE(ReadProcInfo(gone, a));
  EXPECT_EQ(ProcArgv0(gone), "");
  EXPECT_FALSE(ReadProcInfo(0, a));

  const std::string boot = BootId();
  // A boot id is a UUID in text form: 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(boot.size(), 36u);
  EXPECT_EQ(BootId(), boot);
}

// ---- probes ----------------------------------------------------------------

int ProbeResult(pid_t probe, int timeout_ms = 5000) {
  // -100 means that the probe did not start, and -200 below that it did not end in time. Neither
  // can be an exit code, so no expected value matches them by chance.
  if (probe <= 0) return -100;
  const TChildEnd end = WaitEnd(probe, timeout_ms);
  if (!end.Done) {
    KillGroup(probe, true);
    WaitEnd(probe);
    return -200;
  }
  return end.ExitCode;
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. The
// kernel completes connections up to the backlog without an accept, which is why tests can probe
// this listener without serving it. Returns an empty UniqueFd and records a test failure if a step
// fails.
UniqueFd ListenTcp(int& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.Get(), 16) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on TCP";
    return UniqueFd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd ListenUnix(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit into sun_path with its ending zero, because snprintf cuts a longer one.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.Get(), 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
    return UniqueFd();
  }
  return fd;
}

// A listener owned by the user "nobody", in a forked child (root only).
class TForeignListener {
 public:
  explicit TForeignListener(const std::string& unix_path = "") {
    // The child reports over this pipe once it is listening, so the parent's read also serves as
    // the wait for readiness.
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The group goes first, because after setuid the process may no longer change it. Both come
      // before the socket is created, so that the socket belongs to the other user.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      // Stays 0 for a Unix socket and is still sent, so 0 in the parent means ready and -1 means
      // failed.
      int port = 0;
      UniqueFd fd = unix_path.empty() ? ListenTcp(port) : ListenUnix(unix_path);
      if (!fd.Valid() || write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      pause();
      _exit(0);
    }
    // Without this the parent would hold a write end itself, and its read would never see end of
    // file if the child exited early.
    close(ready[1]);
    if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    close(ready[0]);
  }
  ~TForeignListener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && port_ >= 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

TEST(TcpProbe, Endpoints) {
  int port = 0;
  const UniqueFd listener = ListenTcp(port);
  // Takes a port the kernel just gave out and closes the listener at once, so that nothing listens
  // there.
  int closed_port = 0;
  { const UniqueFd gone = ListenTcp(closed_port); }

  // 70000 is above the largest port, 65535. Cut to 16 bits it would become 70000 - 65536 = 4464, a
  // different port, so it has to fail as it stands.
  struct TCase {
    std::string host;
    int port;
    bool own;
    int exit_code;
  } cases[] = {
      {"127.0.0.1", port, false, 0},        {"localhost", port, false, 0}, {"127.0.0.1", port, true, 0},
      {"127.0.0.1", closed_port, false, 1}, {"127.0.0.1", 0, false, 1},    {"127.0.0.1", 70000, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeResult(SpawnTcpProbe(c.host, c.port, 1000, c.own)), c.exit_code)
        << c.host << ":" << c.port << " own=" << c.own;
  }
}

TEST(UnixProbe, Endpoints) {
  vt::TempDir dir;
  const std::string sock = dir.File("svc.sock");
  const UniqueFd listener = ListenUnix(sock);
  dir.Write("plain", "x");
  // A plain file exists at its path but is no socket, so it fails just like a missing one. The
  // owner check passes for `sock` because the test's own user listens there.
  struct TCase {
    std::string path;
    bool own;
    int exit_code;
  } cases[] = {
      {sock, false, 0},
      {sock, true, 0},
      {dir.File("missing.sock"), false, 1},
      {dir.File("plain"), false, 1},
      {"/" + std::string(200, 'a'), false, 1},  // longer than a socket address holds
      {"", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeResult(SpawnUnixProbe(c.path, 1000, c.own)), c.exit_code) << c.path << " own=" << c.own;
  }
}

TEST(Probes, ForeignListenerPassesOnlyWithoutOwnerCheck) {
  // Only root may switch to another user's id.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const TForeignListener tcp;
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(ProbeResult(SpawnTcpProbe("127.0.0.1", tcp.port(), 1000, false)), 0);
  EXPECT_EQ(ProbeResult(SpawnTcpProbe("127.0.0.1", tcp.port(), 1000, true)), 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(tcp.port()) + "/";
  // This listener never answers, so the short limit of 300 ms bounds the wait.
  EXPECT_EQ(ProbeResult(SpawnHttpProbe(url, 300, true)), 1);

  // A folder that the user nobody may enter and write.
  char tmpl[] = "/tmp/vlm-probe-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence the writable array. It creates the
  // folder with mode 0700, and the chmod below lets the other user create a socket in it.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  chmod(folder.c_str(), 0777);
  const std::string sock = folder + "/foreign.sock";
  {
    // The inner block ends the listener before its folder is removed.
    const TForeignListener unix_listener(sock);
    ASSERT_TRUE(unix_listener.ok());
    EXPECT_EQ(ProbeResult(SpawnUnixProbe(sock, 1000, false)), 0);
    EXPECT_EQ(ProbeResult(SpawnUnixProbe(sock, 1000, true)), 1);
  }
  std::filesystem::remove_all(folder);
}

// An HTTP server in a forked child: for each connection it stores the request
// and sends the reply pieces 50 ms apart; with `hang` it sends nothing.
class TFakeHttp {
 public:
  TFakeHttp(const vt::TempDir& dir, std::vector<std::string> pieces, bool hang = false)
      : request_file_(dir.File("request.txt")) {
    // Listening starts before the fork, so the parent knows the port and a probe may connect
    // before the child reaches its first accept; the connection just queues. The parent's own copy
    // of the socket closes when the constructor returns.
    UniqueFd listener = ListenTcp(port_);
    pid_ = fork();
    // The parent leaves here. The child never leaves the loop below, so it cannot run on into the
    // test code; only the kill in the destructor ends it.
    if (pid_ != 0) return;
    for (;;) {
      UniqueFd conn(accept(listener.Get(), nullptr, nullptr));
      std::string request;
      char buf[1024];
      // A blank line ends an HTTP request header, and it may take several reads to arrive.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn.Get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Stored before any reply goes out, so a test can read the request as soon as its probe has
      // ended.
      vt::WriteAll(request_file_, request);
      if (hang) pause();
      for (size_t i = 0; i < pieces.size(); ++i) {
        // The gap makes the pieces likely to arrive in separate reads. With no pieces at all, the
        // connection simply closes.
        if (i > 0) usleep(50000);
        if (write(conn.Get(), pieces[i].data(), pieces[i].size()) < 0) break;
      }
    }
  }
  ~TFakeHttp() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Gives an empty text while no request is stored or the file cannot be read, so callers can poll
  // it.
  std::string Request() const {
    try {
      return ReadFileIfPresent(request_file_);
    } catch (const EFileError&) {
      return "";
    }
  }

 private:
  std::string request_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(HttpProbe, StatusDecidesHealth) {
  // Codes 200, 302 and 399 count as healthy, 404 and 503 do not. The reply sent as "HTTP/1.1 2"
  // and "00 OK" passes only if the probe goes on reading until the status is complete.
  struct TCase {
    const char* name;
    std::vector<std::string> pieces;
    int exit_code;
  } cases[] = {
      {"200", {"HTTP/1.0 200 OK\r\n\r\nok"}, 0}, {"302", {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n"}, 0},
      {"399", {"HTTP/1.1 399 Odd\r\n\r\n"}, 0},  {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, 1},
      {"503", {"HTTP/1.1 503 Busy\r\n\r\n"}, 1}, {"status line in pieces", {"HTTP/1.1 2", "00 OK\r\n\r\n"}, 0},
      {"not HTTP", {"hello there\r\n"}, 1},      {"short reply", {"HTTP/1.1"}, 1},
      {"closed without a reply", {}, 1},
  };
  for (const auto& c : cases) {
    vt::TempDir dir;
    const TFakeHttp server(dir, c.pieces);
    EXPECT_EQ(ProbeResult(SpawnHttpProbe(server.Url("127.0.0.1", "/"), 1000)), c.exit_code) << c.name;
  }
}

TEST(HttpProbe, RequestAndUrlForms) {
  vt::TempDir dir;
  const TFakeHttp server(dir, {"HTTP/1.0 200 OK\r\n\r\n"});
  EXPECT_EQ(ProbeResult(SpawnHttpProbe(server.Url("localhost", "/health"), 1000)), 0);
  EXPECT_EQ(server.Request(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ProbeResult(SpawnHttpProbe(server.Url("127.0.0.1", ""), 1000)), 0);
  // A URL without a path asks for "/".
  EXPECT_EQ(server.Request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // substr(4) drops "http" and leaves "://127.0.0.1...", so the scheme can be replaced by
  // capitals. The query must reach the server unchanged.
  EXPECT_EQ(ProbeResult(SpawnHttpProbe("HTTP" + server.Url("127.0.0.1", "/a?b=1").substr(4), 1000, true)), 0);
  EXPECT_EQ(server.Request(), "GET /a?b=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

  // Clears the last stored request, so that the empty result at the end proves that no refused URL
  // reached the server.
  std::filesystem::remove(dir.File("request.txt"));
  // Points at the live server, so a probe that ignored the scheme would leave a request behind.
  const std::string https = "https" + server.Url("127.0.0.1", "/").substr(4);
  for (const std::string& url : {https, std::string("ftp://127.0.0.1/"), std::string("http:/"), std::string("")}) {
    EXPECT_EQ(ProbeResult(SpawnHttpProbe(url, 1000)), 1) << url;
  }
  EXPECT_EQ(server.Request(), "");
}

TEST(HttpProbe, HangingServerFailsAndProbeRunsApart) {
  vt::TempDir dir;
  const TFakeHttp server(dir, {}, true);
  const pid_t probe = SpawnHttpProbe(server.Url("127.0.0.1", "/"), 300);
  ASSERT_GT(probe, 0);
  // A stored request shows that the probe has connected and sent, so its socket is open when its
  // descriptors are listed. The checks must then finish within the probe's 300 ms.
  ASSERT_TRUE(vt::WaitFor([&] { return !server.Request().empty(); }));
  TProcInfo info;
  ASSERT_TRUE(ReadProcInfo(probe, info));
  EXPECT_EQ(info.session, probe);
  EXPECT_EQ(OpenFds(probe), (std::vector<int>{0, 1, 2, 3}));  // 3: its own socket
  EXPECT_EQ(ProbeResult(probe), 1);

  // A probe killed while it waits ends by the signal.
  const pid_t slow = SpawnHttpProbe(server.Url("127.0.0.1", "/"), 10000);
  ASSERT_GT(slow, 0);
  // The server is still stuck on the first connection, so this one stays queued without an answer,
  // and with a limit of 10000 ms the probe is still waiting after 300 ms.
  EXPECT_FALSE(WaitEnd(slow, 300).Done);
  KillGroup(slow, true);
  EXPECT_EQ(WaitEnd(slow).Signal, SIGKILL);
}

}  // namespace
