// The confined command runner in process, under the real kernel's Landlock.
#include "tools/vlm_exec.hpp"

#include "common/clock.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_landlock.hpp"
#include "tools/vlm_zones.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>

namespace {

// Each test gets its own temporary folder with three siblings: pub is the read-write zone named
// public, ro is a read-only zone, and outside belongs to no zone. Requests run through
// RunExecRequest in the test process. The tests then judge the reply together with the files and
// processes that are left behind.
class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without Landlock the runner refuses to run anything, so the tests would fail because of the
    // machine and not the code.
    if (LandlockAbi() < 1) {
      GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL: the confined command "
                      "runner's tests are skipped ***";
    }
    pub_ = dir_.path() + "/pub";
    ro_ = dir_.path() + "/ro";
    outside_ = dir_.path() + "/outside";
    for (const std::string& d : {pub_, ro_, outside_}) ::mkdir(d.c_str(), 0755);
    vt::WriteAll(ro_ + "/r.txt", "read me\n");
  }
  // Undoes the ABI cap that some tests set. The cap is not held in the fixture, so it would
  // otherwise carry over into later tests.
  void TearDown() override { LimitLandlockAbiForTest(-1); }

  // Builds a request with both zones; the ro zone has no "rw" member, and that makes it read-only.
  // Members of extra replace those of the same name, which is how a test can pass a number as cmd.
  Json Request(const std::string& cmd, Json extra = Json::object()) {
    Json r = {
        {"cmd", cmd},
        {"zones", Json::array({{{"name", "public"}, {"path", pub_}, {"rw", true}}, {{"name", "ro"}, {"path", ro_}}})}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  // The request needs a name because RunExecRequest changes it, adding cmd_logged. Tests that look
  // at that member build the request themselves.
  Json Run(const std::string& cmd, Json extra = Json::object()) {
    Json request = Request(cmd, std::move(extra));
    return RunExecRequest(request);
  }

  // Signal 0 only asks whether the process exists. One that has ended but has not been reaped
  // still counts as alive, so a false result means it is fully gone.
  static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  vt::TempDir dir_;
  std::string pub_, ro_, outside_;
};

// These requests are turned down with a plain error reply. The folder errors use the zone form of
// the path, so no real path appears in them.
TEST_F(Exec, RefusalsBeforeRunning) {
  struct Case {
    Json request;
    std::string error;
  };
  // A readable zone alone is not enough: a run needs one that is read-write.
  Json no_rw = Request("true");
  no_rw["zones"] = Json::array({{{"name", "ro"}, {"path", ro_}}});
  Json no_cmd = Request("");
  no_cmd.erase("cmd");
  // 8193 bytes is one over the limit, and the next test runs a command of exactly 8192. The
  // explicit length 8 keeps the NUL inside the string, which a plain literal would end at.
  const Case cases[] = {
      {no_cmd, "type a command"},
      {Request(" \t\r\n"), "type a command"},
      {Request("true", {{"cmd", 5}}), "type a command"},
      {Request(std::string(8193, 'x')), "the command line is too long"},
      {Request(std::string("echo a\0b", 8)), "bad command line"},
      {no_rw, "there is no Public folder to run in"},
      {Request("true", {{"cwd", "nozone:"}}), "folder: unknown zone: nozone"},
      {Request("true", {{"cwd", "public:missing"}}), "folder: missing: not found"},
      {Request("true", {{"cwd", "public:../x"}}), "folder: \"..\" is not allowed in a path"},
  };
  for (const Case& c : cases) {
    // A copy is needed because the table is const and the runner takes a request it can modify.
    Json request = c.request;
    const Json reply = RunExecRequest(request);
    EXPECT_EQ(WriteJson(reply), WriteJson(Json{{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(request.contains("cmd_logged"));
  }
  // Missing zones are treated as a broken request: the call throws and there is no error reply to
  // read.
  Json no_zones = Request("true");
  no_zones.erase("zones");
  EXPECT_THROW(RunExecRequest(no_zones), EFs);
}

// The command is 4 + 8188 = 8192 bytes. The logged form keeps the first 300, "true" and 296
// spaces, then adds the mark with the full size. The cmd_logged that came with the request is
// overwritten, so a caller cannot choose what gets logged.
TEST_F(Exec, TheLongestCommandRunsAndIsLoggedShort) {
  const std::string cmd = "true" + std::string(8188, ' ');
  Json request = Request(cmd, {{"cmd_logged", "theirs"}});
  EXPECT_EQ(RunExecRequest(request)["exit"], 0);
  EXPECT_EQ(request["cmd_logged"], "true" + std::string(296, ' ') + "\xE2\x80\xA6 [cut, 8192 bytes]");
}

// The whole environment is compared, so a single variable leaking in from the test process would
// fail the test.
TEST_F(Exec, FixedEnvironmentAndLimits) {
  const Json reply = Run("env | sort");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const char* user = std::getenv("USER");
  std::vector<std::string> want = {"HOME=" + pub_,
                                   "LANG=C.UTF-8",
                                   "NO_COLOR=1",
                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "PWD=" + pub_,
                                   "TERM=dumb",
                                   "TMPDIR=" + pub_ + "/.tmp",
                                   std::string("USER=") + (user ? user : "")};
  // Sorted here because the command pipes its list through sort.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(vt::Lines(reply["output"].get<std::string>()), want);

  // The CPU limit is the time limit plus 5 s, so it shows the clamped value.
  const std::pair<Json, std::string> timeouts[] = {
      {Json(), "25"},     {Json(0), "6"},    {Json(-3), "6"},   {Json(7), "12"},
      {Json(500), "125"}, {Json(2.5), "25"}, {Json("9"), "25"}, {Json(1e30), "25"},
  };
  // With no timeout_s the limit is 20 s, shown as 25. 0 and -3 are raised to 1, and 500 is lowered
  // to 120. A fraction, a string or a number far out of range counts as not given and yields 20
  // again.
  for (const auto& [value, want_cpu] : timeouts) {
    Json extra = Json::object();
    if (!value.is_null()) extra["timeout_s"] = value;
    const Json r = Run("ulimit -t; ulimit -c; ulimit -f", extra);
    // The second line means no core dumps. The third is the file size limit in 512-byte blocks, so
    // 1048576 is 512 MiB.
    EXPECT_EQ(r["output"], want_cpu + "\n0\n1048576\n") << value.dump();
  }
}

// One command tries each kind of access and prints its status, so a rule that is too strict shows
// up as clearly as one that is too loose. The zone ro and /etc can be read, while /tmp can be
// neither written nor listed.
TEST_F(Exec, WritesOnlyInsideTheReadWriteZones) {
  // The process id keeps a file left by another run from being taken for this one's.
  const std::string tmp_probe = "/tmp/velmora-exec-probe-" + std::to_string(::getpid());
  const Json reply = Run("touch " + tmp_probe +
                         " 2>/dev/null; echo tmp=$?; ls /tmp >/dev/null 2>&1; echo ls=$?; "
                         "cat " +
                         ro_ + "/r.txt; (echo x > " + ro_ +
                         "/new) 2>/dev/null; echo ro=$?; "
                         "(echo x > " +
                         outside_ +
                         "/new) 2>/dev/null; echo out=$?; "
                         "echo in > made.txt; echo t > \"$TMPDIR/t\"; echo rw=$?; "
                         "cat /etc/hostname >/dev/null; echo etc=$?");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["exit"], 0);
  EXPECT_EQ(reply["output"], "tmp=1\nls=2\nread me\nro=2\nout=2\nrw=0\netc=0\n");
  // Checked from the outside as well, since the command's own status only says what it was told.
  EXPECT_NE(::access(tmp_probe.c_str(), F_OK), 0);
  EXPECT_NE(::access((ro_ + "/new").c_str(), F_OK), 0);
  EXPECT_EQ(vt::ReadAll(pub_ + "/made.txt"), "in\n");
  EXPECT_EQ(vt::ReadAll(pub_ + "/.tmp/t"), "t\n");
}

// "ro:" is a zone name with an empty path, meaning the top folder of the zone. The reply gives the
// folder back in that form, while pwd inside the command shows the real path.
TEST_F(Exec, ReadOnlyZoneAsTheWorkingFolder) {
  const Json reply = Run("pwd; cat r.txt; (echo x > w) 2>/dev/null || echo refused", {{"cwd", "ro:"}});
  EXPECT_EQ(reply["output"], ro_ + "\nread me\nrefused\n");
  EXPECT_EQ(reply["cwd"], "ro:");
}

// The scratch folder lies in a zone the command can write to, so it may have been replaced by a
// link. Landlock rules apply to the folder a path leads to, so granting access through this link
// would open up outside.
TEST_F(Exec, AScratchLinkGrantsNothing) {
  ASSERT_EQ(::symlink(outside_.c_str(), (pub_ + "/.tmp").c_str()), 0);
  const Json reply = Run("(echo x > \"$TMPDIR/f\") 2>/dev/null; echo $?; ls \"$TMPDIR/\" >/dev/null 2>&1; echo $?");
  EXPECT_EQ(reply["output"], "2\n2\n");
  EXPECT_NE(::access((outside_ + "/f").c_str(), F_OK), 0);
  // lstat looks at the link itself, where stat would report on the folder behind it.
  struct stat info {};
  ASSERT_EQ(::lstat((pub_ + "/.tmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is left as it is";
}

// The command leaves one process in a nested background job, one that tried to get its own
// session, and a sleep in the foreground. Killing the shell alone would leave the others running.
TEST_F(Exec, TimeLimitKillsEverythingTheCommandStarted) {
  const std::string pids = pub_ + "/pids";
  const int64_t start = MonotonicMs();
  const Json reply =
      // setsid is refused; the sleep that tried it must end all the same.
      Run("(setsid sh -c 'echo $$ >> pids; exec sleep 30' 2>/dev/null || sh -c 'echo $$ >> pids; exec sleep 30') & "
          "(sleep 30 & echo $! >> pids; wait) & sleep 30",
          {{"timeout_s", 1}});
  const int64_t took = MonotonicMs() - start;
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["timed_out"], true);
  // 128 + 9, the shell's way of reporting an end by SIGKILL.
  EXPECT_EQ(reply["exit"], 137);
  EXPECT_LT(took, 15000);  // its sleeps would last 30 s
  const std::vector<std::string> started = vt::Lines(vt::ReadAll(pids));
  // The foreground sleep writes no process id, so the two background jobs account for the two
  // lines. Without this check a command that started nothing would pass the loop below.
  ASSERT_EQ(started.size(), 2u) << vt::ReadAll(pids);
  for (const std::string& pid : started) EXPECT_FALSE(Alive(std::stoi(pid))) << pid;
}

// Covers how a run ends: its shell may finish before its children or close its outputs while still
// running. A death by signal is reported as 128 plus its number, so TERM gives 143. Both output
// streams arrive in one text, in the order they were written.
TEST_F(Exec, ShellEndsFirst) {
  struct Case {
    std::string cmd;
    int32_t timeout_s;
    int exit;
    bool timed_out;
    std::string output;
  } cases[] = {
      // A background job holding the output neither holds the reply nor outlives it.
      {"sleep 30 & echo $! > bg; echo bg", 20, 0, false, "bg\n"},
      // Outputs closed and still running: the wait is bounded by the time limit.
      {"exec >&- 2>&-; sleep 30", 1, 137, true, ""},
      {"echo out; echo err >&2; exit 3", 20, 3, false, "out\nerr\n"},
      {"kill -TERM $$", 20, 143, false, ""},
      {"exec /nonexistent/program", 20, 127, false, "/bin/sh: 1: exec: /nonexistent/program: not found\n"},
  };
  for (const Case& c : cases) {
    const int64_t start = MonotonicMs();
    const Json reply = Run(c.cmd, {{"timeout_s", c.timeout_s}});
    // Far below the 20 s limit and the 30 s sleeps, so a reply that waits for a leftover process
    // fails here.
    EXPECT_LT(MonotonicMs() - start, 3000) << c.cmd;
    EXPECT_EQ(reply["exit"], c.exit) << c.cmd;
    EXPECT_EQ(reply["timed_out"], c.timed_out) << c.cmd;
    EXPECT_EQ(reply["output"], c.output) << c.cmd;
  }
  // Written by the first case and read only now; the cases share one folder and the later ones
  // leave this file alone.
  const std::string bg = vt::ReadAll(pub_ + "/bg");
  // An empty text would make stoi throw, so the test stops here instead.
  ASSERT_FALSE(bg.empty());
  EXPECT_FALSE(Alive(std::stoi(bg)));
}

// Three sizes are tried: 1 KB as asked, 0 raised to 1 KB, and 10000 lowered to 4096 KB. Reaching
// the limit ends a command that keeps running, but this is not reported as a time-out.
TEST_F(Exec, OutputLimit) {
  const int64_t start = MonotonicMs();
  Json reply = Run("head -c 2000 /dev/zero | tr '\\0' a; sleep 30", {{"max_output_kb", 1}});
  EXPECT_EQ(reply["output"], std::string(1024, 'a'));
  EXPECT_EQ(reply["truncated"], true);
  EXPECT_EQ(reply["timed_out"], false);
  EXPECT_EQ(reply["exit"], 137) << "killed once the 2 s grace has passed";
  EXPECT_LT(MonotonicMs() - start, 4000);

  // Exactly 1024 bytes fit the limit of 1024, so nothing is marked as truncated and the command
  // ends by itself.
  reply = Run("head -c 1024 /dev/zero", {{"max_output_kb", 0}});
  EXPECT_EQ(reply["output"].get<std::string>().size(), 1024u);
  EXPECT_EQ(reply["truncated"], false);
  EXPECT_EQ(reply["exit"], 0);

  reply = Run("head -c 5000000 /dev/zero", {{"max_output_kb", 10000}});
  EXPECT_EQ(reply["output"].get<std::string>().size(), 4096u * 1024);
  EXPECT_EQ(reply["truncated"], true);
}

// The command should start with just descriptors 0 to 2 and with no signal blocked or ignored. $$
// is expanded by the shell, so ls lists the shell's descriptors and not its own.
TEST_F(Exec, StartsClean) {
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, unlike one with a handler. Ignoring SIGINT here
  // therefore shows whether the runner resets it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old);
  // The shell blocks its signals while it waits for a child, so the mask is
  // read by what the shell becomes, not by a child of it.
  const Json reply = Run("ls /proc/$$/fd; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(reply["output"], "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A command can print the failure marker and exit with 125 itself. That must stay an ordinary
// result with ok true, so set-up trouble cannot be recognised by output or exit status.
TEST_F(Exec, SetUpFailureIsReportedOutsideTheOutput) {
  Json reply = Run("printf 'VELMORA_SANDBOX_FAIL fake\\n'; exit 125");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["exit"], 125);
  EXPECT_EQ(reply["output"], "VELMORA_SANDBOX_FAIL fake\n");

  vt::TempDir audit_dir;
  const std::string audit = audit_dir.File("audit.log");
  // With the second argument the refusal has a different text from the one for a cap of 0 alone,
  // tested below. In both cases the command leaves no file behind.
  LimitLandlockAbiForTest(0, true);
  Json request = Request("touch ran", {{"audit", audit}, {"user", "ann"}});
  reply = RunExecRequest(request);
  EXPECT_EQ(
      WriteJson(reply),
      R"({"ok":false,"error":"this machine cannot confine commands (needs Linux with Landlock). Nothing was run.","sandbox":false})");
  EXPECT_NE(::access((pub_ + "/ran").c_str(), F_OK), 0);
  // Searched as a part of the log, so that whatever comes before the user in the entry does not
  // matter. A run that failed is logged too.
  EXPECT_NE(vt::ReadAll(audit).find(R"("user":"ann","op":"exec","ok":false,"error":"this machine)"), std::string::npos)
      << vt::ReadAll(audit);
}

// A missing sandbox refuses the command and never falls back to running it unconfined. The refusal
// still reaches the audit log, here for a request without a user.
TEST_F(Exec, WithoutLandlockNothingRuns) {
  vt::TempDir audit_dir;
  const std::string audit = audit_dir.File("audit.log");
  LimitLandlockAbiForTest(0);
  Json request = Request("touch ran", {{"audit", audit}});
  const Json reply = RunExecRequest(request);
  EXPECT_EQ(
      WriteJson(reply),
      R"({"ok":false,"error":"commands are not available here: this machine cannot confine them (needs Linux with Landlock). Nothing was run.","sandbox":false})");
  EXPECT_NE(::access((pub_ + "/ran").c_str(), F_OK), 0);
  EXPECT_NE(vt::ReadAll(audit).find(R"("op":"exec","ok":false,"error":"commands are not available)"), std::string::npos)
      << vt::ReadAll(audit);
}

// The log lies in a temporary folder of its own, outside both zones. The confined command could
// not write there, so the entry comes from the runner.
TEST_F(Exec, AuditOfARun) {
  vt::TempDir audit_dir;
  const std::string audit = audit_dir.File("audit.log");
  Json request = Request("echo hi", {{"audit", audit}, {"user", "bo"}});
  RunExecRequest(request);
  const std::string line = vt::ReadAll(audit);
  EXPECT_NE(line.find(R"("user":"bo","op":"exec","cmd":"echo hi","ok":true})"), std::string::npos) << line;
}

// From ABI 6 the command cannot signal the engine nor reach an abstract
// socket of the world outside; below it, it can signal.
TEST_F(Exec, ScopesFollowTheAbi) {
  if (LandlockAbi() < 6) GTEST_SKIP() << "kernel Landlock ABI below 6: no scopes to test";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "velmora-exec-test-" + std::to_string(::getpid());
  // An abstract name starts with a zero byte, so the copy begins at index 1 and the zeroed first
  // byte stays.
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  // The length must stop at the last character: in an abstract address the zero bytes after it
  // would count as part of the name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The socket really listens, so a refused connection points to the confinement and not to a
  // missing peer.
  ASSERT_EQ(::listen(sock, 4), 0);
  // kill -0 sends nothing and only tests whether a signal would be permitted. Each step prints its
  // status, where 0 means that it got through.
  const std::string cmd = "kill -0 " + std::to_string(::getpid()) +
                          " 2>/dev/null; echo signal=$?; "
                          "python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect(\"\\0" +
                          name + "\")' 2>/dev/null; echo socket=$?";
  EXPECT_EQ(Run(cmd)["output"], "signal=1\nsocket=1\n");
  // Below it the filter still keeps every Unix socket out of reach.
  LimitLandlockAbiForTest(5);
  // The cap of 5 takes away the signal scope, so the first status turns to 0, while the socket
  // stays unreachable.
  EXPECT_EQ(Run(cmd)["output"], "signal=0\nsocket=1\n");
  ::close(sock);
}

}  // namespace
