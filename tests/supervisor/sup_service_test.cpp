// The service state machine: pid files and the take-over check, the restart
// policy with backoff and crash-loop stop (on a clock the test moves), and the
// passes over real child processes.
#include "sup_core.hpp"
#include "sup_machine.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Fills in only the name, the command and the arguments. The other fields keep their defaults, so
// a test sets just the limits or checks it is about.
TServiceDef Svc(const std::string& name, const std::string& command, TStringList args = {}) {
  TServiceDef d;
  d.name = name;
  d.command = command;
  d.args = std::move(args);
  return d;
}

// A supervisor over services built in code, with its folders in a temp dir.
class ServiceTest : public ::testing::Test {
 protected:
  // Ends the real processes a test leaves behind. A process taken over is skipped, so the test
  // that made it has to end it. Tests that put in a made-up pid such as 999999 depend on
  // ServiceExited setting it back to 0, or the group kill here would go to that number.
  void TearDown() override {
    if (!sup_) return;
    for (auto& r : sup_->Services) {
      if (r->Pid > 0 && !r->TakenOver) {
        KillGroup(r->Pid, true);
        PollChild(r->Pid);
      }
    }
  }

  // Replaces the supervisor, so a loop can call it once per case; references from an earlier call
  // dangle afterwards. The temp dir stays the same for the whole test, and the log of one case is
  // still there in the next unless the test removes it.
  TSupervisor& Make(std::vector<TServiceDef> services) {
    auto conf = std::make_unique<TSupConfig>();
    conf->ConfigPath = dir_.File("sup.json");
    conf->StateDir = dir_.File("state");
    conf->LogDir = dir_.File("logs");
    conf->Services = std::move(services);
    sup_ = std::make_unique<TSupervisor>(std::move(conf));
    // The runtimes that Rt looks up exist only after this call. The tests of a reload call
    // ApplyConfig again with false.
    sup_->ApplyConfig(*sup_->Conf, true);
    return *sup_;
  }
  // ServiceByName gives null for an unknown name and this dereferences it, so use it only for a
  // service that must exist. Tests of a dropped service call ServiceByName themselves.
  TSvcRt& Rt(const std::string& name) { return *sup_->ServiceByName(name); }
  std::string Log() const { return vt::ReadAll(dir_.File("logs/supervisor.log")); }
  // Counts the places where the text occurs, not whole lines. A test may therefore give just the
  // start of a message: "restarting in 1 s" also finds "restarting in 1 s (restart #1)".
  int Count(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Ticks (at a clock that stays put) until the condition holds.
  bool TickUntil(uint64_t now, const std::function<bool()>& cond, int timeout_ms = 5000) {
    // Real children need real time to end, while the supervisor's clock stays at now. Waiting here
    // can thus never make a stop timeout or a backoff run out by itself; what happens is due to
    // the child or to the time that was passed in.
    return vt::WaitFor(
        [&] {
          sup_->ServicesTick(now);
          return cond();
        },
        timeout_ms);
  }

  // Declared before sup_, so it is destroyed after it: the supervisor's folders are still there
  // while the supervisor goes away.
  vt::TempDir dir_;
  std::unique_ptr<TSupervisor> sup_;
};

TEST(SvcStateText, NamesEveryStateAndNothingElse) {
  const std::pair<int, const char*> cases[] = {{0, "stopped"}, {1, "waiting"},  {2, "starting"}, {3, "running"},
                                               {4, "backoff"}, {5, "stopping"}, {6, "failed"},   {7, "disabled"},
                                               {8, "?"},       {-1, "?"}};
  // The casts let 8 and -1 in, which are no states; both must give "?" and not read past the
  // names.
  for (const auto& [value, text] : cases) EXPECT_STREQ(SvcStateText(static_cast<TSvcState>(value)), text) << value;
}

// ---- pid files ----------------------------------------------------------------------

TEST(PidFile, KeepsThePidFirstAndTheIdentityAfter) {
  TPidFile f;
  f.Pid = 4242;
  f.StartedUnix = 1700000000;
  // The file holds one value per line, so a line break inside the command would push the boot id
  // and all that follows down a line. The expected text below has a space in its place.
  f.Command = "bin/run\nfake";
  f.HasIdentity = true;
  f.BootId = "6f1c";
  f.StartTime = 987654;
  f.Uid = 1000;
  const std::string text = FormatPidFile(f);
  EXPECT_EQ(text, "4242\n1700000000\nbin/run fake\n6f1c\n987654\n1000\n");
  const TPidFile back = ParsePidFile(text);
  EXPECT_EQ(back.Pid, 4242);
  EXPECT_TRUE(back.HasIdentity);
  EXPECT_EQ(back.BootId, "6f1c");
  EXPECT_EQ(back.StartTime, 987654u);
  EXPECT_EQ(back.Uid, 1000u);
}

TEST(PidFile, ReadsWhatItCanOfShortOrBrokenFiles) {
  // The pid line must be a number and nothing else: "12 " with a trailing space gives pid 0, while
  // "12" without a line break is fine. An identity needs a boot id that is not empty and a numeric
  // start time, so "late" or a blank fourth line loses it. The pid is still read in those cases.
  struct Case {
    const char* text;
    pid_t pid;
    bool identity;
  } cases[] = {
      {"", 0, false},
      {"abc\n", 0, false},
      {"12 \n", 0, false},
      {"12", 12, false},
      {"12\n1700000000\nsleep\n", 12, false},
      {"12\n0\nsleep\nboot\nlate\n0\n", 12, false},
      {"12\n0\nsleep\n\n5\n0\n", 12, false},
      {"12\n0\nsleep\nboot\n5\n0\n", 12, true},
  };
  for (const auto& c : cases) {
    const TPidFile f = ParsePidFile(c.text);
    EXPECT_EQ(f.Pid, c.pid) << c.text;
    EXPECT_EQ(f.HasIdentity, c.identity) << c.text;
  }
}

// Starts from a pid file and a process that agree in everything, then changes mostly one thing per
// case. An empty refusal means the process may be taken over.
TEST(TakeOver, OnlyTheProcessThePidFileWasWrittenFor) {
  vt::TempDir dir;
  // The scripts are real files because the check is given only their path: which interpreter
  // belongs to a script can be learned only from its first line.
  const std::string sh = dir.Write("svc.sh", "#!/bin/sh\nsleep 9\n", 0755);
  const std::string env = dir.Write("svc.pl", "#!/usr/bin/env perl\nsleep 9;\n", 0755);
  TPidFile file;
  file.Pid = 100;
  file.HasIdentity = true;
  file.BootId = "boot-a";
  file.StartTime = 500;
  file.Uid = 1000;
  TProcInfo proc;
  proc.pid = proc.session = proc.group = 100;
  proc.start_time = 500;
  proc.uid = 1000;
  proc.argv = {"/usr/bin/sleep", "300"};

  struct Case {
    const char* name;
    // Gets all five inputs of the check by reference and alters those the case is about.
    std::function<void(TPidFile&, TProcInfo&, std::string& boot, uid_t& own, std::string& expected)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the same process", [](auto&, auto&, auto&, auto&, auto&) {}, ""},
      {"old pid file", [](TPidFile& f, auto&, auto&, auto&, auto&) { f.HasIdentity = false; },
       "the file does not say which process it was written for"},
      {"another boot", [](auto&, auto&, std::string& b, auto&, auto&) { b = "boot-b"; },
       "the file was written before the last boot"},
      {"pid reused", [](auto&, TProcInfo& p, auto&, auto&, auto&) { p.start_time = 501; },
       "that process is not the one the file was written for"},
      {"other user", [](auto&, TProcInfo& p, auto&, auto&, auto&) { p.uid = 0; }, "that process belongs to user 0"},
      {"not ours", [](auto&, auto&, auto&, uid_t& own, auto&) { own = 1001; }, "that process belongs to user 1000"},
      {"no session leader", [](auto&, TProcInfo& p, auto&, auto&, auto&) { p.session = 7; },
       "that process does not lead a session of its own"},
      {"empty command line", [](auto&, TProcInfo& p, auto&, auto&, auto&) { p.argv.clear(); },
       "that process has an empty command line"},
      {"other program",
       [](auto&, TProcInfo& p, auto&, auto&, auto&) {
         // The same pid, start time and user are not enough; the program must also be the one the
         // service is configured to run.
         p.argv = {"/usr/bin/perl", "x"};
       },
       "it runs \"/usr/bin/perl\", not \"/usr/bin/sleep\""},
      {"script",
       [&](auto&, TProcInfo& p, auto&, auto&, std::string& e) {
         // The kernel runs a script as its interpreter followed by the script's path, so argv[0]
         // is /bin/sh and the script is found in argv[1].
         e = sh, p.argv = {"/bin/sh", sh, "a"};
       },
       ""},
      {"script through env",
       [&](auto&, TProcInfo& p, auto&, auto&, std::string& e) {
         // env replaces itself with perl, so env no longer shows in the command line, and the
         // interpreter appears by its bare name without a folder.
         e = env, p.argv = {"perl", env};
       },
       ""},
      {"interpreter without the script",
       [&](auto&, TProcInfo& p, auto&, auto&, std::string& e) {
         // The right interpreter with another script is refused, or any shell would pass for the
         // service.
         e = sh, p.argv = {"/bin/sh", "/other.sh"};
       },
       "it runs \"/bin/sh\", not \"" + sh + "\""},
      {"script under another interpreter",
       [&](auto&, TProcInfo& p, auto&, auto&, std::string& e) {
         // The reverse: the script's path is there, but perl is not the interpreter its first line
         // names.
         e = sh, p.argv = {"/usr/bin/perl", sh};
       },
       "it runs \"/usr/bin/perl\", not \"" + sh + "\""},
      {"program not found", [](auto&, auto&, auto&, auto&, std::string& e) { e.clear(); },
       "it runs \"/usr/bin/sleep\", not \"\""},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that a change made by one does not leak into the next.
    TPidFile f = file;
    TProcInfo p = proc;
    std::string boot = "boot-a", expected = "/usr/bin/sleep";
    uid_t own = 1000;
    c.change(f, p, boot, own, expected);
    EXPECT_EQ(TakeOverRefusal(f, p, boot, own, expected), c.refusal) << c.name;
  }
}

// ---- the restart policy ---------------------------------------------------------------

TEST_F(ServiceTest, EndOfARunFollowsTheRestartPolicy) {
  // Feeds ends straight into ServiceExited, without a process. With on-failure, exit 0 finishes
  // the service, but exit 0 after a failed health check counts as a failure and restarts it.
  struct Case {
    const char* restart;
    // Done, exit code, signal. Death by a signal also has an exit code, 128 plus the signal: 137
    // for signal 9, 143 for 15.
    TChildEnd end;
    bool health_kill;
    TSvcState state;
    bool want_run;
    std::string last_exit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"on-failure", {true, 0, 0}, false, ssStopped, false, "exit 0", "finished, not restarting (restart=on-failure)"},
      {"on-failure", {true, 3, 0}, false, ssBackoff, true, "exit 3", "restarting in 1 s (restart #1)"},
      {"on-failure", {true, 137, 9}, false, ssBackoff, true, "killed by signal 9", "restarting in 1 s"},
      {"on-failure", {true, 143, 15}, true, ssBackoff, true, "killed by signal 15 (unhealthy)", "restarting in 1 s"},
      {"on-failure", {true, 0, 0}, true, ssBackoff, true, "exit 0 (unhealthy)", "restarting in 1 s"},
      {"always", {true, 0, 0}, false, ssBackoff, true, "exit 0", "restarting in 1 s"},
      {"never", {true, 3, 0}, false, ssStopped, false, "exit 3", "finished, not restarting (restart=never)"},
  };
  for (const auto& c : cases) {
    TServiceDef d = Svc("s", "sleep");
    d.restart = c.restart;
    TSupervisor& sup = Make({d});
    TSvcRt& r = Rt("s");
    r.State = ssRunning;
    r.StartedAt = 1000;
    // Stands for a process that has already ended; ServiceExited must clear it.
    r.Pid = 999999;
    r.HealthKill = c.health_kill;
    if (c.health_kill) r.Reason = "unhealthy";
    // The run lasted 3500 - 1000 = 2500 ms, which the log gives in whole seconds, rounded down:
    // "ended after 2 s".
    sup.ServiceExited(r, c.end, 3500);
    const std::string what = std::string(c.restart) + " " + c.last_exit;
    EXPECT_EQ(r.State, c.state) << what;
    EXPECT_EQ(r.WantRun, c.want_run) << what;
    EXPECT_EQ(r.LastExit, c.last_exit) << what;
    EXPECT_EQ(r.Pid, 0) << what;
    EXPECT_FALSE(r.HealthKill) << what;
    EXPECT_EQ(Count("service \"s\": ended after 2 s (" + c.last_exit + ")"), 1) << what << "\n" << Log();
    EXPECT_EQ(Count("service \"s\": " + c.line), 1) << what << "\n" << Log();
    // The next case logs to the same file, and the counts above expect exactly one match.
    fs::remove(dir_.File("logs/supervisor.log"));
  }
}

// A stop that was asked for shows as one in the status, whatever the end
// says; the log keeps the end itself.
TEST_F(ServiceTest, AnAskedForStopShowsAsStopped) {
  const struct {
    // The status is worded by exit code as well as by signal: 143 reads as SIGTERM even when the
    // signal is 0. A code that is neither a plain 0, an unknown -1 nor one of these signals is
    // shown in brackets.
    TChildEnd end;
    std::string last_exit;
    std::string logged;
  } cases[] = {
      {{true, 143, 15}, "stopped (SIGTERM)", "killed by signal 15"},
      {{true, 143, 0}, "stopped (SIGTERM)", "exit 143"},  // it ended itself on our SIGTERM
      {{true, 137, 9}, "stopped (SIGKILL)", "killed by signal 9"},
      {{true, 0, 0}, "stopped", "exit 0"},
      {{true, -1, 0}, "stopped", "exit -1"},  // a process taken over: its end is not ours to know
      {{true, 3, 0}, "stopped (exit 3)", "exit 3"},
  };
  for (const auto& c : cases) {
    TSupervisor& sup = Make({Svc("s", "sleep")});
    TSvcRt& r = Rt("s");
    // This state alone marks the end as asked for. The same end in ssRunning would go through the
    // restart policy.
    r.State = ssStopping;
    r.Pid = 999999;
    sup.ServiceExited(r, c.end, 3500);
    EXPECT_EQ(r.State, ssStopped) << c.last_exit;
    EXPECT_EQ(r.LastExit, c.last_exit);
    EXPECT_EQ(Count("service \"s\": stopped (" + c.logged + ")"), 1) << c.last_exit << "\n" << Log();
    fs::remove(dir_.File("logs/supervisor.log"));
  }
}

TEST_F(ServiceTest, BackoffDoublesUpToItsCapAndStartsOverAfterAStableRun) {
  TServiceDef d = Svc("s", "sleep");
  d.backoff_min_s = 1;
  d.backoff_max_s = 5;
  // High enough that the crash-loop stop stays out of the way of the delays tested here.
  d.max_restarts = 100;
  d.stable_after_s = 30;
  TSupervisor& sup = Make({d});
  TSvcRt& r = Rt("s");
  uint64_t now = 10000;
  std::vector<int> delays;
  for (int i = 0; i < 5; ++i) {
    r.State = ssRunning;
    r.StartedAt = now;
    // A run of 100 ms is far below the 30 s of a stable one, so the delay keeps growing.
    now += 100;
    sup.ServiceExited(r, TChildEnd{true, 1, 0}, now);
    delays.push_back(r.BackoffS);
    EXPECT_EQ(r.BackoffUntil, now + static_cast<uint64_t>(r.BackoffS) * 1000);
    // The next run begins the moment the backoff is over.
    now = r.BackoffUntil;
  }
  // Doubling from 1 gives 1, 2, 4 and then 8, which is cut to the cap of 5 and stays there.
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 5, 5}));
  EXPECT_EQ(r.Restarts, 5);
  EXPECT_EQ(Count("(restart #5)"), 1);

  r.State = ssRunning;
  r.StartedAt = now;
  // A run of exactly stable_after_s, 30000 ms, already counts as stable.
  now += 30000;
  sup.ServiceExited(r, TChildEnd{true, 1, 0}, now);
  EXPECT_EQ(r.BackoffS, 1);
  // The five earlier crashes are forgotten and only this one is kept. Restarts is a running total
  // and goes on from 5 to 6.
  EXPECT_EQ(r.CrashTimes.size(), 1u);
  EXPECT_EQ(r.Restarts, 6);
}

TEST_F(ServiceTest, TooManyCrashesInTheWindowLeaveTheServiceFailed) {
  struct Case {
    // With 1 s between them, the crashes at 50000, 51000 and 52000 all lie within the 10 s window,
    // and the third goes over max_restarts = 2. With 6 s between them, the last but one is already
    // 12 s old, so there are never more than two in the window.
    uint64_t spacing_ms;
    bool fails;
  } cases[] = {{1000, true}, {6000, false}};
  for (const auto& c : cases) {
    TServiceDef d = Svc("s", "sleep");
    d.max_restarts = 2;
    d.restart_window_s = 10;
    d.backoff_min_s = 0;
    TSupervisor& sup = Make({d});
    TSvcRt& r = Rt("s");
    uint64_t now = 50000;
    for (int i = 0; i < 6 && r.State != ssFailed; ++i) {
      // Puts the service back to running by hand, so the loop need not wait for a backoff or start
      // a process.
      r.State = ssRunning;
      r.StartedAt = now;
      sup.ServiceExited(r, TChildEnd{true, 3, 0}, now);
      now += c.spacing_ms;
    }
    EXPECT_EQ(r.State == ssFailed, c.fails) << c.spacing_ms;
    // A crash loop does not withdraw the wish to run; it is the state ssFailed that keeps the
    // service down.
    EXPECT_TRUE(r.WantRun);
    if (c.fails) {
      EXPECT_EQ(r.Reason, "3 crashes within 10 s");
      // The third crash ends in ssFailed and not in a restart, so it is not counted.
      EXPECT_EQ(r.Restarts, 2);
      EXPECT_EQ(Count("service \"s\": FAILED, crash loop (3 crashes within 10 s); it stays down until started by hand"),
                1)
          << Log();
    } else {
      EXPECT_EQ(r.Restarts, 6);
    }
    fs::remove(dir_.File("logs/supervisor.log"));
  }
}

TEST_F(ServiceTest, AnAskedForStopEndsStoppedOrRestartsWithThePendingDefinition) {
  struct Case {
    // Whether a new definition was waiting when the process ended, and whether that definition is
    // enabled. This decides between stopped, due again and disabled.
    bool pending;
    bool enabled;
    TSvcState state;
  } cases[] = {{false, true, ssStopped}, {true, true, ssBackoff}, {true, false, ssDisabled}};
  for (const auto& c : cases) {
    TSupervisor& sup = Make({Svc("s", "sleep", {"1"})});
    TSvcRt& r = Rt("s");
    r.State = ssStopping;
    r.Pid = 999999;
    // Leftovers of the old definition. Taking the pending one must clear them, so that the new
    // command does not inherit the old one's crashes or delay.
    r.BackoffS = 8;
    r.CrashTimes = {1, 2};
    r.Reason = "2 crashes";
    if (c.pending) {
      r.RestartPending = true;
      r.PendingDef = Svc("s", "sleep", {"2"});
      r.PendingDef->enabled = c.enabled;
    }
    sup.ServiceExited(r, TChildEnd{true, 143, 15}, 7000);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(Count("service \"s\": stopped (killed by signal 15)"), 1) << Log();
    // An asked-for stop has its own log line and must not also be logged as the end of a run.
    EXPECT_EQ(Count("ended after"), 0);
    if (c.pending) {
      EXPECT_EQ(r.Def.args, TStringList{"2"});
      EXPECT_FALSE(r.PendingDef);
      EXPECT_FALSE(r.RestartPending);
      EXPECT_EQ(r.WantRun, c.enabled);
      // The time of the end itself, not a later one: the new definition is due at the very next
      // pass.
      EXPECT_EQ(r.BackoffUntil, 7000u);
      EXPECT_EQ(r.BackoffS, 0);
      EXPECT_TRUE(r.CrashTimes.empty());
      EXPECT_EQ(r.Reason, "");
    }
    fs::remove(dir_.File("logs/supervisor.log"));
  }
}

// ---- the table of the life cycle --------------------------------------------------------

TEST(SvcStep, RowsOfTheLifeCycle) {
  struct Row {
    TSvcState from;
    TSvcEvent event;
    // Wider than the state type, because it also holds kSvcSame, which means that the state does
    // not change.
    int32_t next;
    TSvcAction action;
  };
  // Each row gives the new state and the action for one event in one state. Requests such as
  // seRestart or seChanged only note something for later; a pass then turns them into a stop or a
  // renewal. The end of a process takes two steps outside ssStopping: seEnded leaves the state
  // alone and asks for the policy, and an event such as seEndRetry or seEndLoop then sets the new
  // state.
  const Row rows[] = {
      // By hand.
      {ssStopped, seStart, ssBackoff, saWantDue},
      {ssFailed, seStart, ssBackoff, saWantDue},
      {ssDisabled, seStart, ssBackoff, saWantDue},
      {ssRunning, seStart, kSvcSame, saWant},
      {ssBackoff, seStart, kSvcSame, saWant},
      {ssStopping, seStart, kSvcSame, saWant},
      {ssRunning, seStop, kSvcSame, saUnwantStop},
      {ssStarting, seStop, kSvcSame, saUnwantStop},
      {ssStopping, seStop, kSvcSame, saUnwant},
      {ssBackoff, seStop, ssStopped, saUnwant},
      {ssFailed, seStop, ssStopped, saUnwant},
      {ssDisabled, seStop, ssStopped, saUnwant},
      {ssWaiting, seRestart, kSvcSame, saRestartLater},
      {ssRunning, seRestart, kSvcSame, saRestartLater},
      // The configuration.
      {ssRunning, seChanged, kSvcSame, saChangeLater},
      {ssFailed, seRemove, kSvcSame, saRemove},
      {ssStopping, seKeep, kSvcSame, saKeep},
      {ssStopped, seKeepOff, ssDisabled, saKeep},
      {ssStopping, seKeepOff, kSvcSame, saKeep},
      // A pass.
      {ssStopped, seDue, kSvcSame, saStart},
      {ssBackoff, seDue, kSvcSame, saStart},
      {ssWaiting, seDue, kSvcSame, saStartAfterWait},
      {ssFailed, seDue, kSvcSame, saNone},
      {ssDisabled, seDue, kSvcSame, saNone},
      {ssRunning, seDue, kSvcSame, saNone},
      {ssStopped, seBlocked, ssWaiting, saWait},
      {ssBackoff, seBlocked, ssWaiting, saWait},
      {ssWaiting, seBlocked, kSvcSame, saNone},
      {ssFailed, seRenew, ssBackoff, saRenew},
      {ssDisabled, seRenew, ssBackoff, saRenew},
      {ssBackoff, seRenewOff, ssDisabled, saRenew},
      {ssRunning, seRenew, kSvcSame, saNone},
      {ssStopping, seRenew, kSvcSame, saNone},
      {ssFailed, seRemoving, ssStopped, saNone},
      {ssRunning, seRemoving, kSvcSame, saStop},
      {ssStopping, seRemoving, kSvcSame, saNone},
      {ssStarting, seRestarting, kSvcSame, saStop},
      {ssBackoff, seRestarting, kSvcSame, saNone},
      {ssStopping, seStopTimeout, kSvcSame, saKill},
      {ssRunning, seStopTimeout, kSvcSame, saNone},
      {ssRunning, seKillTimeout, kSvcSame, saKillQuiet},
      // A stop, a start.
      {ssRunning, seTerm, ssStopping, saTerm},
      {ssRunning, seLetGo, ssStopped, saLetGo},
      {ssRunning, seNoProcess, ssStopped, saNone},
      {ssWaiting, seAdopted, ssRunning, saNone},
      {ssBackoff, seSpawned, ssRunning, saNone},
      {ssStopped, seSpawnedCheck, ssStarting, saNone},
      {ssStopped, seTakenOver, ssRunning, saNone},
      {ssStopped, seTakenOverCheck, ssStarting, saNone},
      // Health.
      {ssStarting, seHealthy, ssRunning, saHealthy},
      {ssRunning, seHealthy, kSvcSame, saHealthy},
      {ssBackoff, seHealthy, kSvcSame, saNone},
      {ssRunning, seUnhealthy, kSvcSame, saHealthKill},
      {ssStarting, seAdoptLost, ssBackoff, saAdoptLost},
      // The end of the process.
      {ssStopping, seEnded, ssStopped, saStopped},
      {ssRunning, seEnded, kSvcSame, saPolicy},
      {ssBackoff, seEnded, kSvcSame, saPolicy},
      {ssRunning, seEndFinal, ssStopped, saFinished},
      {ssRunning, seEndUnwanted, ssStopped, saNone},
      {ssStarting, seEndRetry, ssBackoff, saBackoff},
      {ssRunning, seEndLoop, ssFailed, saFail},
      {ssRunning, seShutdown, ssStopped, saNone},
      // Out of range.
      {static_cast<TSvcState>(8), seStart, kSvcSame, saNone},
      {ssStopped, seCount, kSvcSame, saNone},
  };
  for (const Row& row : rows) {
    // A state or event outside the table must give "same state, no action", as the last two rows
    // check.
    const TSvcStep step = SvcStep(row.from, row.event);
    const std::string what = std::string(SvcStateText(row.from)) + " " + SvcEventName(row.event);
    EXPECT_EQ(step.next, row.next) << what;
    EXPECT_EQ(step.action, row.action) << what << ": " << SvcActionName(step.action);
  }
}

// Events fired at a runtime without a process, on a clock the test sets.
TEST_F(ServiceTest, EventsMoveARuntimeAsTheTableSays) {
  struct Case {
    const char* name;
    TSvcState from;
    std::vector<TSvcEvent> events;
    uint64_t now;
    TSvcState state;
    bool want_run;
    TSvcPending pending;
    // 100 is the value set before the events, so it means untouched. Any other value is the time
    // of the event, which makes the service due at once.
    uint64_t backoff_until;
  };
  // A removal is the stronger request: it replaces a pending restart, and a restart fired after it
  // does not replace it. Only seKeep takes it back. A running service without a process has
  // nothing to wait for, so seStop ends in ssStopped at once.
  const std::vector<Case> cases = {
      {"start a failed one", ssFailed, {seStart}, 7000, ssBackoff, true, spNone, 7000},
      {"start a running one", ssRunning, {seStart}, 7000, ssRunning, true, spNone, 100},
      {"stop in backoff", ssBackoff, {seStop}, 7000, ssStopped, false, spNone, 100},
      {"stop without a process", ssRunning, {seStop}, 7000, ssStopped, false, spNone, 100},
      {"restart, then remove", ssRunning, {seRestart, seRemove}, 7000, ssRunning, false, spRemove, 100},
      {"removal wins over a restart", ssBackoff, {seRemove, seRestart}, 7000, ssBackoff, false, spRemove, 100},
      {"back in the configuration", ssStopped, {seRemove, seKeep}, 7000, ssStopped, true, spNone, 100},
      {"a restart taken when down", ssFailed, {seRestart, seRenew}, 9000, ssBackoff, true, spNone, 9000},
  };
  for (const Case& c : cases) {
    TSupervisor& sup = Make({Svc("s", "sleep", {"30"})});
    TSvcRt& r = Rt("s");
    r.State = c.from;
    r.BackoffUntil = 100;
    r.CrashTimes = {1, 2};
    // The events are fired in order and at the same time, so only their order can make a
    // difference.
    for (const TSvcEvent e : c.events) sup.Fire(r, e, c.now);
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.WantRun, c.want_run) << c.name;
    EXPECT_EQ(r.Pending, c.pending) << c.name;
    EXPECT_EQ(r.BackoffUntil, c.backoff_until) << c.name;
    EXPECT_EQ(r.Pid, 0) << c.name;
  }
}

// A pass leaves a service in backoff alone until its time has come.
TEST_F(ServiceTest, APassStartsNothingBeforeTheBackoffEnds) {
  TServiceDef d = Svc("s", "sleep", {"30"});
  // No service has this name, so the dependency is never ready. Once due, the service goes to
  // ssWaiting, which shows that the pass has acted without a process being started.
  d.start_after = {"missing"};
  TSupervisor& sup = Make({d});
  TSvcRt& r = Rt("s");
  r.State = ssBackoff;
  r.BackoffUntil = 5000;
  // One millisecond early does nothing; at exactly BackoffUntil the service is due.
  sup.ServicesTick(4999);
  EXPECT_EQ(r.State, ssBackoff);
  EXPECT_EQ(Count("waiting for"), 0);
  sup.ServicesTick(5000);
  EXPECT_EQ(r.State, ssWaiting);
  // A further pass while still waiting must not write the log line again.
  sup.ServicesTick(5001);
  EXPECT_EQ(Count("service \"s\": waiting for missing"), 1) << Log();
  EXPECT_EQ(r.Pid, 0);
}

// A crash loop leaves the service down through any number of later passes;
// only a start by hand brings it back.
TEST_F(ServiceTest, AFailedServiceStaysDownUntilStartedByHand) {
  TSupervisor& sup = Make({Svc("s", "sleep", {"30"})});
  TSvcRt& r = Rt("s");
  r.State = ssFailed;
  r.Reason = "3 crashes within 120 s";
  // Tripling the time gives nine passes, from 1 s up to 6561 s, far beyond the 120 s window named
  // in the reason.
  for (uint64_t now = 1000; now < 10000000; now *= 3) sup.ServicesTick(now);
  EXPECT_EQ(r.State, ssFailed);
  EXPECT_EQ(r.Pid, 0);
  EXPECT_EQ(Count("started"), 0) << Log();
  // Makes the service due and clears the reason; the process itself is started only by the pass
  // that follows.
  sup.Fire(r, seStart, 20000000);
  EXPECT_EQ(r.Reason, "");
  sup.ServicesTick(20000000);
  EXPECT_GT(r.Pid, 0);
  EXPECT_EQ(r.State, ssRunning);
}

// ---- passes over real processes ----------------------------------------------------------

TEST_F(ServiceTest, AProgramThatCannotStartCountsAsAnEndWithCode127) {
  // A failed start takes the same way as a process that ended with code 127, so it gets a backoff
  // and counts towards the restarts.
  TSupervisor& sup = Make({Svc("s", "no-such-program-here")});
  sup.ServicesTick(1000);
  TSvcRt& r = Rt("s");
  EXPECT_EQ(r.State, ssBackoff);
  EXPECT_EQ(r.LastExit, "could not start: program not found: no-such-program-here");
  EXPECT_EQ(r.Restarts, 1);
  const std::string log = Log();
  const size_t a = log.find("service \"s\": could not start: program not found: no-such-program-here");
  const size_t b = log.find("service \"s\": ended after 0 s (exit 127)");
  const size_t c = log.find("service \"s\": restarting in 1 s (restart #1)");
  // find gives npos, the largest value, for a missing text. The two comparisons and the last check
  // together thus prove that all three lines are there, and in this order.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << log;
  // The delay is 1 s from the failed start at 1000, so 1999 is too early and 2000 is due.
  sup.ServicesTick(1999);
  EXPECT_EQ(Count("could not start"), 1);
  sup.ServicesTick(2000);
  EXPECT_EQ(Count("could not start"), 2);
}

TEST_F(ServiceTest, ADependantWaitsOnceUntilItsDependencyIsHealthy) {
  TServiceDef a = Svc("a", "sleep", {"30"});
  a.health.type = "command";
  // A check that cannot succeed, which holds the service in ssStarting for as long as the test
  // needs.
  a.health.command = "false";
  TServiceDef b = Svc("b", "sleep", {"30"});
  b.start_after = {"a"};
  TSupervisor& sup = Make({a, b});
  // Five passes, but the wait may be logged only once.
  for (uint64_t now = 1000; now < 1500; now += 100) sup.ServicesTick(now);
  EXPECT_EQ(Rt("a").State, ssStarting);
  EXPECT_EQ(Rt("b").State, ssWaiting);
  EXPECT_EQ(Count("service \"b\": waiting for a"), 1);
  EXPECT_FALSE(sup.DepsReady(Rt("b")));

  // Set by hand. For a dependency with a health check, running alone is not enough; it must also
  // have been found healthy.
  Rt("a").State = ssRunning;
  EXPECT_FALSE(sup.DepsReady(Rt("b")));
  Rt("a").Healthy = 1;
  sup.ServicesTick(1600);
  EXPECT_EQ(Count("service \"b\": dependencies are up"), 1);
  EXPECT_GT(Rt("b").Pid, 0);
  EXPECT_EQ(Rt("b").State, ssRunning);
}

TEST_F(ServiceTest, AServiceDeafToSigtermGetsOneSigkillPerHour) {
  TServiceDef d = Svc("s", vt::FixturePath("supervisor/run/stubborn.sh"));
  d.stop_timeout_s = 1;
  TSupervisor& sup = Make({d});
  sup.ServicesTick(1000);
  TSvcRt& r = Rt("s");
  ASSERT_GT(r.Pid, 0);
  // Until the script has set up its handler, a SIGTERM would simply end it and the test would see
  // no timeout. Its own log line tells when it is ready.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(r.LogPath).find("ignoring SIGTERM") != std::string::npos; }));
  // Must come before the stop; the stop itself only deals with the process.
  r.WantRun = false;
  sup.StopService(r, 2000);
  EXPECT_EQ(r.State, ssStopping);
  sup.ServicesTick(2500);
  // The stop began at 2000 with a timeout of 1 s. At exactly 3000 there is still no SIGKILL; the
  // first pass after it, 3001, sends it.
  sup.ServicesTick(3000);
  EXPECT_EQ(r.State, ssStopping);
  EXPECT_EQ(Count("SIGKILL"), 0);
  ASSERT_TRUE(TickUntil(3001, [&] { return r.State == ssStopped; })) << Log();
  // TickUntil may make many passes at 3001 before the process is gone, yet SIGKILL is logged once.
  EXPECT_EQ(Count("service \"s\": did not stop within 1 s, SIGKILL"), 1);
  EXPECT_EQ(Count("service \"s\": stopped (killed by signal 9)"), 1);
  EXPECT_EQ(r.LastExit, "stopped (SIGKILL)");
  EXPECT_FALSE(fs::exists(sup.PidFilePath(r)));
}

TEST_F(ServiceTest, FailedHealthChecksSendOneSigtermThenSigkillAfterTheStopTime) {
  TServiceDef d = Svc("s", vt::FixturePath("supervisor/run/stubborn.sh"));
  d.stop_timeout_s = 1;
  d.health.type = "command";
  d.health.command = "false";
  // No pause between probes, no grace after the start, and a single failure is enough, so the
  // first finished probe triggers the kill.
  d.health.interval_s = 0;
  d.health.failures = 1;
  d.health.start_grace_s = 0;
  TSupervisor& sup = Make({d});
  sup.ServicesTick(1000);
  TSvcRt& r = Rt("s");
  ASSERT_GT(r.Pid, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(r.LogPath).find("ignoring SIGTERM") != std::string::npos; }));
  ASSERT_TRUE(TickUntil(1500, [&] { return r.HealthKill; })) << Log();
  // The stop time runs from the pass that saw the failure: 1500 plus 1 s, so SIGKILL is due after
  // 2500.
  EXPECT_EQ(r.StopAt, 1500u);
  // Probes that would fail again must neither SIGTERM again nor put the
  // SIGKILL off.
  for (uint64_t now = 1600; now <= 2500; now += 100) {
    sup.ServicesTick(now);
    // While the process is being ended, no new probe may be started.
    EXPECT_EQ(r.ProbePid, 0);
  }
  // A health kill does not go through ssStopping. The end therefore falls under the restart
  // policy, and the service lands in ssBackoff and not in ssStopped.
  EXPECT_EQ(r.State, ssStarting);
  ASSERT_TRUE(TickUntil(2501, [&] { return r.State != ssStarting; })) << Log();
  EXPECT_EQ(r.LastExit, "killed by signal 9 (unhealthy)");
  EXPECT_EQ(r.State, ssBackoff);
  EXPECT_EQ(Count("health check failed"), 1) << Log();
  EXPECT_EQ(Count("service \"s\": health check failed 1 times in a row"), 1);
}

TEST_F(ServiceTest, APidFileThatCannotBeWrittenIsRetriedEveryPass) {
  TSupervisor& sup = Make({Svc("s", "sleep", {"30"})});
  // A plain file where the folder for pid files should be makes each write fail until it is
  // removed.
  dir_.Write("state/pids", "in the way");
  sup.ServicesTick(1000);
  TSvcRt& r = Rt("s");
  ASSERT_GT(r.Pid, 0);
  // The process keeps running without its pid file; the supervisor only remembers that it still
  // has to write one.
  EXPECT_TRUE(r.PidFileOwed);
  sup.ServicesTick(1100);
  // Two passes have failed by now, but only the first is logged.
  EXPECT_EQ(Count("service \"s\": cannot write its pid file (retrying): "), 1) << Log();
  fs::remove(dir_.File("state/pids"));
  sup.ServicesTick(1200);
  EXPECT_FALSE(r.PidFileOwed);
  EXPECT_EQ(ParsePidFile(vt::ReadAll(sup.PidFilePath(r))).Pid, r.Pid);
  EXPECT_EQ(r.State, ssRunning);
}

TEST_F(ServiceTest, ARemovedServiceIsDroppedOnceItsProcessHasEnded) {
  TServiceDef off = Svc("off", "sleep", {"30"});
  off.enabled = false;
  TSupervisor& sup = Make({Svc("on", "sleep", {"30"}), off});
  sup.ServicesTick(1000);
  const pid_t pid = Rt("on").Pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Rt("off").State, ssDisabled);
  TSupConfig empty;
  // The reload must name the same log folder, so that the lines counted below still end up in the
  // file Log reads.
  empty.LogDir = sup.Conf->LogDir;
  sup.ApplyConfig(empty, false);
  // The reload only marks the services for removal; the passes carry it out. The one without a
  // process goes in the next pass, the other only after its process has ended.
  ASSERT_EQ(sup.Services.size(), 2u);
  sup.ServicesTick(1100);
  EXPECT_EQ(sup.ServiceByName("off"), nullptr);
  ASSERT_NE(sup.ServiceByName("on"), nullptr);
  EXPECT_EQ(Rt("on").State, ssStopping);
  EXPECT_TRUE(TickUntil(1200, [&] { return sup.Services.empty(); })) << Log();
  EXPECT_EQ(Count("service \"on\": stopped (killed by signal 15)"), 1);
  // Still one start: the service was not brought up again between the reload and the end of its
  // process.
  EXPECT_EQ(Count("service \"on\": started"), 1);
}

TEST_F(ServiceTest, AReloadThatSwitchesADisabledServiceOnStartsIt) {
  TServiceDef off = Svc("s", "sleep", {"30"});
  off.enabled = false;
  TSupervisor& sup = Make({off});
  sup.ServicesTick(1000);
  EXPECT_EQ(Rt("s").State, ssDisabled);
  TSupConfig next;
  next.LogDir = sup.Conf->LogDir;
  next.Services.push_back(Svc("s", "sleep", {"30"}));
  sup.ApplyConfig(next, false);
  // Switching a service on counts as a changed definition. It waits as pending, and the next pass
  // takes it and starts the service.
  EXPECT_TRUE(Rt("s").RestartPending);
  sup.ServicesTick(1100);
  EXPECT_GT(Rt("s").Pid, 0);
  EXPECT_EQ(Rt("s").State, ssRunning);
  EXPECT_TRUE(Rt("s").Def.enabled);
}

TEST_F(ServiceTest, APendingChangeIsTakenBeforeAStartNotAfter) {
  TServiceDef d = Svc("s", "sleep", {"30"});
  TSupervisor& sup = Make({d});
  TSvcRt& r = Rt("s");
  r.State = ssBackoff;
  // Far later than the pass at 1000. A pending definition is taken at once and does not sit out
  // the backoff of the old one.
  r.BackoffUntil = 60000;
  r.CrashTimes = {500};
  r.PendingDef = Svc("s", "sleep", {"31"});
  r.RestartPending = true;
  sup.ServicesTick(1000);
  ASSERT_GT(r.Pid, 0);
  EXPECT_EQ(r.Def.args, TStringList{"31"});
  EXPECT_TRUE(r.CrashTimes.empty());
  // Nothing was running, so there must be no stop, and no start with the old arguments that would
  // need one.
  EXPECT_EQ(Count("stopping"), 0);
}

TEST_F(ServiceTest, ATakenOverProcessIsWatchedThroughProc) {
  TSupervisor& sup = Make({Svc("s", "sleep", {"30"})});
  // A process of ours that is no child of the supervisor's loop: a child of
  // a child, as after a restart.
  std::string error;
  const pid_t pid = SpawnLogged("sleep", {"30"}, {}, "", dir_.File("x.log"), error);
  ASSERT_GT(pid, 0) << error;
  TProcInfo info;
  // Right after the fork, /proc may still show the test program's own command line. Two arguments,
  // "sleep" and "30", show that the new program is in place.
  ASSERT_TRUE(vt::WaitFor([&] { return ReadProcInfo(pid, info) && info.argv.size() == 2; }));
  TSvcRt& r = Rt("s");
  r.Pid = pid;
  r.TakenOver = true;
  r.State = ssRunning;
  r.Proc.HasIdentity = true;
  r.Proc.StartTime = info.start_time;
  EXPECT_FALSE(sup.PollService(r).Done);
  // The pid exists, but with another start time it is another process, so the one being watched
  // has ended.
  r.Proc.StartTime = info.start_time + 1;
  EXPECT_TRUE(sup.PollService(r).Done) << "a reused pid";
  r.Proc.StartTime = info.start_time;
  ::kill(pid, SIGKILL);
  // Not reaped yet: a zombie counts as ended.
  EXPECT_TRUE(vt::WaitFor([&] { return sup.PollService(r).Done; }));
  // /proc tells that a process is gone but not how it ended, so the exit code is reported as -1,
  // unknown.
  EXPECT_EQ(sup.PollService(r).ExitCode, -1);
  // Collects the zombie, which the supervisor left alone. The pid is then cleared, since it no
  // longer stands for this process.
  PollChild(pid);
  r.Pid = 0;
}

}  // namespace
