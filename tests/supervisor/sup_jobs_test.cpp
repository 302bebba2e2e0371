/*
 * Runs a job table against real child processes while time is faked, so due times, limits and
 * durations can be checked to the second and millisecond. Definitions go in through Apply, which
 * has to come first because the tests look jobs up by name afterwards. Then each Tick is one pass
 * that may start, kill or finish runs at the clock's current value. The results are read back from
 * the job's runtime fields, the captured log lines and the state file. Children end in real time,
 * so tests poll with repeated ticks while the fake clock stands still.
 */
#include "sup_jobs.hpp"

#include "common/file_util.hpp"
#include "sup_proc.hpp"
#include "support/test_support.hpp"
#include "tz_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

using namespace std::chrono;

constexpr uint64_t kTick0 = 1000000;
constexpr int64_t kUnix0 = 1767225600;  // 2026-01-01 00:00:00 UTC

// Parses the schedule text into Sched as well as keeping it, because the job table is handed
// definitions that are already parsed. A schedule that doesn't parse fails the test with the
// parser's message, but the definition is still returned.
TJobDef Job(const std::string& name, const std::string& schedule, const std::string& command,
            std::vector<std::string> args = {}) {
  TJobDef d;
  d.name = name;
  d.schedule = schedule;
  d.command = command;
  d.args = std::move(args);
  std::string error;
  EXPECT_TRUE(ParseSchedule(schedule, d.Sched, error)) << error;
  return d;
}

// A job table with a hand-driven clock and captured log lines.
struct Fixture {
  // Member order matters: jobs is built from dir and its callback writes to log, so both are
  // declared before it. Destruction runs in reverse, which keeps them alive until jobs is gone.
  vt::TempDir dir;
  std::vector<std::string> log;
  TJobClock clock;
  TJobs jobs;

  explicit Fixture(int64_t start_unix = kUnix0)
      : clock{kTick0, start_unix, LocalFromUnix(start_unix)},
        jobs(dir.File("state/state.json"), start_unix, [this](const std::string& l) { log.push_back(l); }) {
    ::mkdir(dir.File("state").c_str(), 0700);
  }
  // Ends runs still going, such as a "sleep 100", before the members they log to and write under
  // are destroyed. The shutdown test has already made both calls by then, so the pair has to
  // tolerate being repeated.
  ~Fixture() {
    jobs.StopBegin();
    jobs.StopEnd();
  }

  void Apply(std::vector<TJobDef> defs) { jobs.Apply(defs, dir.File("logs"), clock); }
  // Moves every clock by the same amount.
  void Advance(int64_t ms) {
    // Tick counts milliseconds and Unix whole seconds, with the remainder dropped: Advance(5001)
    // adds 5001 to Tick but 5 to Unix. Calls below one second therefore never add up to a Unix
    // second.
    clock.Tick += static_cast<uint64_t>(ms);
    clock.Unix += ms / 1000;
    clock.Local = LocalFromUnix(clock.Unix);
  }
  // Tick stays put, so a test using this moves wall time alone: due times react, elapsed run time
  // does not.
  void SetUnix(int64_t unix) {
    clock.Unix = unix;
    clock.Local = LocalFromUnix(unix);
  }
  void Tick() { jobs.Tick(clock); }
  // Dereferences the lookup unchecked, so the name must be in the current table. For a job that
  // was removed, call jobs.JobByName and compare with nullptr instead.
  TJobRt& J(const std::string& name) { return *jobs.JobByName(name); }
  // Ticks, with the clock held, until the job's run has ended.
  bool TickUntilIdle(const std::string& name) {
    // The held clock keeps logged durations exact however long the child really takes. The result
    // is false if the wait gives up first, so callers assert it.
    return vt::WaitFor([&] {
      Tick();
      return !J(name).Running();
    });
  }
  size_t Count(const std::string& part) const {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
};

TEST(JobsDue, ComputeNextDueTable) {
  // With local time equal to UTC, the expected due times can be written as fixed text.
  TzGuard tz("UTC0");
  const int64_t start = kUnix0 + 5 * 3600;  // 05:00
  // The value start - 86400 - 3600 is 04:00 on the day before. From there a persistent "daily
  // 04:00" is next due at 04:00 today, already past at 05:00, so the missed run is caught up;
  // without persistent it counts from creation and gives tomorrow. Run at start yields 04:59:59,
  // one second before now and so due at once, but a recorded start overrides it: 04:50 plus 1 h is
  // 05:50.
  struct Case {
    const char* what;
    const char* schedule;
    bool persistent;
    bool run_at_start;
    int64_t last_start;  // 0: none
    const char* due;
  } cases[] = {
      {"interval, no start", "every 1h", false, false, 0, "2026-01-01 06:00:00"},
      {"interval, run at start", "every 1h", false, true, 0, "2026-01-01 04:59:59"},
      {"interval, recorded start", "every 1h", false, true, start - 600, "2026-01-01 05:50:00"},
      {"interval ignores persistent", "every 1h", true, false, start - 600, "2026-01-01 05:50:00"},
      {"calendar from creation", "daily 04:00", false, false, start - 86400 - 3600, "2026-01-02 04:00:00"},
      {"persistent from last start", "daily 04:00", true, false, start - 86400 - 3600, "2026-01-01 04:00:00"},
      {"persistent without start", "daily 04:00", true, true, 0, "2026-01-02 04:00:00"},
      {"weekly", "weekly mon 9:30", false, false, 0, "2026-01-05 09:30:00"},
  };
  for (const auto& c : cases) {
    Fixture f(start);
    TJobDef d = Job("j", c.schedule, "true");
    d.persistent = c.persistent;
    d.run_at_start = c.run_at_start;
    f.Apply({d});
    // Set after Apply, which creates the runtime entry. Calling ComputeNextDue directly instead of
    // Tick means that no child is started for the rows that are already due.
    f.J("j").LastStart = c.last_start;
    f.jobs.ComputeNextDue(f.J("j"), f.clock);
    EXPECT_TRUE(f.J("j").DueValid) << c.what;
    EXPECT_EQ(FormatLocalTime(f.J("j").DueAt), c.due) << c.what;
    EXPECT_EQ(f.jobs.StatusJson()[0]["next_due"], c.due) << c.what;
  }
}

TEST(JobsDue, IntervalsCountUnixSecondsAcrossDaylightSaving) {
  TzGuard tz(kCentralEurope);
  // 2026-03-29 01:30 CET; an hour later the clock reads 03:30 CEST.
  const int64_t last_start = 1774744200;
  Fixture f(last_start);
  f.Apply({Job("j", "every 1h", "true")});
  f.J("j").LastStart = last_start;
  // One second short of the hour: this pass works out the due time but must not start the job.
  // Adding an hour to the local clock reading would give 02:30, a time that doesn't exist that
  // night.
  f.SetUnix(last_start + 3599);
  f.Tick();
  EXPECT_FALSE(f.J("j").Running());
  EXPECT_EQ(FormatLocalTime(f.J("j").DueAt), "2026-03-29 03:30:00");
  f.SetUnix(last_start + 3600);
  f.Tick();
  EXPECT_EQ(f.J("j").Runs, 1);
}

TEST(JobsDue, RandomDelayStaysWithinItsRange) {
  Fixture f;
  TJobDef d = Job("j", "every 1h", "true");
  d.random_delay_s = 30;
  f.Apply({d});
  // A fixed seed makes the draws repeatable. Each ComputeNextDue draws again, and delays of 0 to
  // 30 s allow 31 values, so 200 draws should show more than 20 of them while both ends stay
  // inclusive.
  f.jobs.SeedRandom(7);
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    f.jobs.ComputeNextDue(f.J("j"), f.clock);
    const int64_t late = f.J("j").DueUnix - (kUnix0 + 3600);
    ASSERT_GE(late, 0);
    ASSERT_LE(late, 30);
    seen.insert(late);
  }
  EXPECT_GT(seen.size(), 20u);
}

TEST(JobsRun, OutcomesOfOneRun) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    const char* status;
    int exit;
    std::string line;
  } cases[] = {
      {"true", {}, "ok", 0, "job \"j\": finished, ok, exit 0, 0 s"},
      {"sh", {"-c", "exit 3"}, "failed", 3, "job \"j\": finished, failed, exit 3, 0 s"},
      {"no-such-program-xyz",
       {},
       "could not start",
       127,
       "job \"j\": could not start: program not found: no-such-program-xyz"},
  };
  for (const auto& c : cases) {
    Fixture f;
    TJobDef d = Job("j", "every 2s", c.command, c.args);
    d.run_at_start = true;
    f.Apply({d});
    f.Tick();
    // A run counts when it is attempted: the program that can't be found also gets Runs 1, a
    // LastStart and exit 127, so it waits for its next interval instead of being retried on every
    // pass.
    EXPECT_EQ(f.J("j").Runs, 1) << c.command;
    EXPECT_EQ(f.J("j").LastStart, kUnix0);
    EXPECT_TRUE(f.jobs.StateDirty);
    ASSERT_TRUE(f.TickUntilIdle("j"));
    EXPECT_EQ(f.J("j").LastStatus, c.status) << c.command;
    EXPECT_EQ(f.J("j").LastExit, c.exit) << c.command;
    EXPECT_EQ(f.J("j").LastEnd, kUnix0);
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.back(), c.line);
    EXPECT_EQ(f.J("j").Runs, 1) << "not due again before two seconds";
    // A program that could not start has no pid, so its log has no "started" line to check.
    if (c.exit != 127) {
      EXPECT_EQ(f.log.front().rfind("job \"j\": started, pid ", 0), 0u) << f.log.front();
    }
    f.Advance(2000);
    f.Tick();
    EXPECT_EQ(f.J("j").Runs, 2) << "due two seconds after the last start, failed or not";
  }
}

TEST(JobsRun, TimeLimitTerminatesThenKills) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool stubborn;
    // 128 plus the signal number: 143 for SIGTERM (15), 137 for SIGKILL (9).
    int exit;
  } cases[] = {
      {"sleep", {"100"}, false, 143},
      {vt::FixturePath("supervisor/jobs/stubborn.sh"), {}, true, 137},
  };
  for (const auto& c : cases) {
    Fixture f;
    TJobDef d = Job("j", "every 1h", c.command, c.args);
    d.run_at_start = true;
    d.timeout_s = 1;
    f.Apply({d});
    f.Tick();
    ASSERT_TRUE(f.J("j").Running()) << (f.log.empty() ? "" : f.log.back());
    // The script must have reported that it ignores SIGTERM before the clock moves. Otherwise the
    // signal could arrive too early and end it with 143.
    if (c.stubborn) {
      ASSERT_TRUE(
          vt::WaitFor([&] { return vt::ReadAll(f.J("j").LogPath).find("ignoring TERM") != std::string::npos; }));
    }
    f.Advance(1000);
    f.Tick();
    EXPECT_EQ(f.Count("timed out"), 0u) << "the limit is passed only after a full second";
    // Both limits are strict. At 1000 ms the run is still allowed, at 1001 it gets SIGTERM; at
    // 4001 exactly 3000 ms have passed since then, and only 4002 brings SIGKILL.
    f.clock.Tick += 1;
    f.Tick();
    EXPECT_EQ(f.Count("job \"j\": timed out after 1 s, killing its process tree"), 1u);
    if (c.stubborn) {
      f.clock.Tick += 3000;
      f.Tick();
      EXPECT_TRUE(f.J("j").Running()) << "SIGKILL waits more than three seconds";
      f.clock.Tick += 1;
    }
    ASSERT_TRUE(f.TickUntilIdle("j"));
    EXPECT_EQ(f.J("j").LastStatus, "timeout");
    EXPECT_EQ(f.J("j").LastExit, c.exit);
    EXPECT_EQ(f.Count("timed out"), 1u);
    // The stubborn run is logged as 4 s although Unix moved by only 1 s, so durations come from
    // Tick: 4002 ms cut to whole seconds.
    EXPECT_EQ(f.log.back(),
              "job \"j\": finished, timeout, exit " + std::to_string(c.exit) + ", " + (c.stubborn ? "4" : "1") + " s");
  }
}

TEST(JobsRun, OverlapSkipCountsEachDueTimeOnce) {
  Fixture f;
  TJobDef d = Job("j", "every 10s", "sleep", {"100"});
  d.run_at_start = true;
  f.Apply({d});
  f.Tick();
  ASSERT_TRUE(f.J("j").Running());
  const pid_t pid = f.J("j").Pid;
  f.Advance(10000);
  // The first pass counts the skip and moves the due time to ten seconds from now, so the second
  // pass at the same clock value finds nothing due. Without that move, every pass during a long
  // run would add a skip.
  f.Tick();
  f.Tick();
  EXPECT_EQ(f.J("j").Skipped, 1);
  EXPECT_EQ(f.Count("job \"j\": due while still running: skipped (overlap=skip)"), 1u);
  EXPECT_EQ(f.J("j").DueUnix, f.clock.Unix + 10);
  f.Advance(10000);
  f.Tick();
  EXPECT_EQ(f.J("j").Skipped, 2);
  EXPECT_EQ(f.J("j").Pid, pid);
  EXPECT_EQ(f.jobs.StatusJson()[0]["skipped"], 2);
  EXPECT_EQ(f.J("j").Runs, 1);
}

TEST(JobsRun, OverlapKillStartsTheNewRunInThePassThatSeesTheEnd) {
  Fixture f;
  TJobDef d = Job("j", "every 10s", "sleep", {"100"});
  d.run_at_start = true;
  d.overlap = "kill";
  f.Apply({d});
  f.Tick();
  const pid_t first = f.J("j").Pid;
  f.Advance(10000);
  f.Tick();
  EXPECT_EQ(f.Count("job \"j\": due while running: killing the old run"), 1u);
  EXPECT_TRUE(f.J("j").RestartPending);
  // Stops at the first pass that changes Pid, and no tick follows before the checks below. Running
  // being true there shows that the pass which saw the old run end also started the new one.
  ASSERT_TRUE(vt::WaitFor([&] {
    f.Tick();
    return f.J("j").Pid != first;
  }));
  EXPECT_EQ(f.Count("due while running"), 1u);
  // A run killed for overlap is recorded with the same "timeout" status as one that passed its
  // limit.
  EXPECT_EQ(f.Count("job \"j\": finished, timeout, exit 143, 10 s"), 1u);
  EXPECT_TRUE(f.J("j").Running());
  EXPECT_EQ(f.J("j").Runs, 2);
  EXPECT_FALSE(f.J("j").RestartPending);
  EXPECT_EQ(f.log.back().rfind("job \"j\": started, pid ", 0), 0u);
}

TEST(JobsRun, SwitchedOffOrRemovedRunsAreStillHeldToTheirLimit) {
  for (const bool remove : {false, true}) {
    Fixture f;
    TJobDef d = Job("j", "every 1h", vt::FixturePath("supervisor/jobs/stubborn.sh"));
    d.run_at_start = true;
    d.timeout_s = 5;
    f.Apply({d});
    f.Tick();
    ASSERT_TRUE(f.J("j").Running());
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(f.J("j").LogPath).find("ignoring TERM") != std::string::npos; }));
    if (remove) {
      // Removal takes the job out of lookup at once, but its child is still tracked as a removed
      // run until it ends, so the later SIGKILL can reach it.
      f.Apply({});
      EXPECT_EQ(f.jobs.JobByName("j"), nullptr);
      EXPECT_EQ(f.jobs.RemovedRunning(), 1u);
    } else {
      d.enabled = false;
      f.Apply({d});
    }
    // A removed run was sent SIGTERM at once; a switched-off one at its limit.
    f.Advance(remove ? 2000 : 5001);
    f.Tick();
    EXPECT_EQ(f.Count("finished"), 0u);
    EXPECT_EQ(f.Count("timed out after 5 s"), remove ? 0u : 1u);
    f.Advance(remove ? 1001 : 3001);
    ASSERT_TRUE(vt::WaitFor([&] {
      f.Tick();
      return remove ? f.jobs.RemovedRunning() == 0 : !f.J("j").Running();
    }));
    EXPECT_EQ(f.Count("finished, timeout, exit 137"), 1u) << remove;
    if (!remove) {
      EXPECT_EQ(f.J("j").LastStatus, "timeout");
      f.Advance(7200 * 1000);
      f.Tick();
      EXPECT_EQ(f.J("j").Runs, 1) << "a switched-off job is not started";
    }
  }
}

TEST(JobsRun, RunNowRefusesUnknownAndRunningJobs) {
  Fixture f;
  f.Apply({Job("j", "daily 04:00", "sleep", {"100"})});
  EXPECT_EQ(f.jobs.RunNow("x", f.clock).Error, "no such job: x");
  // Starts the job although 04:00 is hours away: RunNow ignores the schedule but still refuses a
  // second run, and a refusal leaves Runs unchanged.
  const TRunJobResult first = f.jobs.RunNow("j", f.clock);
  EXPECT_TRUE(first.Ok);
  EXPECT_EQ(first.Pid, f.J("j").Pid);
  EXPECT_GT(first.Pid, 0);
  const TRunJobResult second = f.jobs.RunNow("j", f.clock);
  EXPECT_FALSE(second.Ok);
  EXPECT_EQ(second.Error, "job is already running");
  EXPECT_EQ(f.J("j").Runs, 1);
}

TEST(JobsApply, KeepsHistoryAndRecomputesOnlyChangedJobs) {
  Fixture f;
  f.Apply({Job("a", "every 1h", "true"), Job("b", "every 1h", "true")});
  f.Tick();
  ASSERT_TRUE(f.J("a").DueValid && f.J("b").DueValid);
  f.J("a").Runs = 4;
  f.Advance(5000);
  // Reorders the jobs, changes only b's schedule and adds c. Entries are matched by name and take
  // the new list's order; b loses its due time until a later pass computes it, while a keeps its
  // own along with its history.
  f.Apply({Job("b", "every 2h", "true"), Job("a", "every 1h", "true"), Job("c", "daily 1:00", "true")});
  ASSERT_EQ(f.jobs.Jobs().size(), 3u);
  EXPECT_EQ(f.jobs.Jobs()[0]->Def.name, "b");
  EXPECT_TRUE(f.J("a").DueValid);
  EXPECT_EQ(f.J("a").Runs, 4);
  EXPECT_FALSE(f.J("b").DueValid);
  EXPECT_EQ(f.J("c").Base, f.clock.Local);
  EXPECT_EQ(f.J("c").LogPath, f.dir.File("logs") + "/jobs/c.log");
}

TEST(JobsShutdown, RunsAreRecordedAsInterrupted) {
  Fixture f;
  TJobDef a = Job("a", "every 1h", "sleep", {"100"});
  TJobDef b = Job("b", "every 1h", vt::FixturePath("supervisor/jobs/stubborn.sh"));
  a.run_at_start = b.run_at_start = true;
  f.Apply({a, b});
  f.Tick();
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(f.J("b").LogPath).find("ignoring TERM") != std::string::npos; }));
  const pid_t stubborn = f.J("b").Pid;
  // Cleared so that the check at the end proves that stopping the runs, not starting them, marked
  // the state as needing a save.
  f.jobs.StateDirty = false;
  f.jobs.StopBegin();
  f.jobs.StopEnd();
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(f.J(name).Running()) << name;
    EXPECT_EQ(f.J(name).LastStatus, "interrupted") << name;
    // The stop calls take no clock from the test, so the end time can only be bounded from below.
    EXPECT_GE(f.J(name).LastEnd, kUnix0) << name;
  }
  EXPECT_EQ(f.J("a").LastExit, 143);
  EXPECT_EQ(f.J("b").LastExit, 137);
  EXPECT_FALSE(IsAlive(stubborn));
  EXPECT_TRUE(f.jobs.StateDirty);
}

TEST(JobsState, SavedWithMode600AndLoadedAgain) {
  Fixture f;
  // The quotes in the second name check that keys are escaped. That job has never run, so it also
  // pins the defaults written to the file: times 0, exit -1, status "never".
  f.Apply({Job("a", "every 1h", "true"), Job("b \"q\"", "daily 4:00", "true")});
  f.J("a").LastStart = 100;
  f.J("a").LastEnd = 101;
  f.J("a").LastExit = 0;
  f.J("a").LastStatus = "ok";
  f.J("a").Runs = 3;
  f.jobs.StateDirty = true;
  std::string error;
  ASSERT_TRUE(f.jobs.SaveState(error)) << error;
  EXPECT_FALSE(f.jobs.StateDirty);
  struct stat st {};
  ASSERT_EQ(::stat(f.jobs.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(vt::ReadAll(f.jobs.StatePath),
            "{\n"
            "  \"jobs\": {\n"
            "    \"a\": {\n"
            "      \"last_start\": 100,\n"
            "      \"last_end\": 101,\n"
            "      \"last_exit\": 0,\n"
            "      \"last_status\": \"ok\",\n"
            "      \"runs\": 3\n"
            "    },\n"
            "    \"b \\\"q\\\"\": {\n"
            "      \"last_start\": 0,\n"
            "      \"last_end\": 0,\n"
            "      \"last_exit\": -1,\n"
            "      \"last_status\": \"never\",\n"
            "      \"runs\": 0\n"
            "    }\n"
            "  }\n"
            "}\n");

  TJobs again(f.jobs.StatePath, kUnix0, {});
  std::vector<TJobDef> defs{Job("a", "every 1h", "true"), Job("new", "every 1h", "true")};
  // Jobs must exist before LoadState, which fills in entries by name. The file's second job has no
  // definition here and "new" has no entry in the file; neither disturbs the loading of "a".
  again.Apply(defs, f.dir.path(), f.clock);
  again.LoadState();
  const TJobRt& a = *again.JobByName("a");
  EXPECT_EQ(a.LastStart, 100);
  EXPECT_EQ(a.LastEnd, 101);
  EXPECT_EQ(a.LastExit, 0);
  EXPECT_EQ(a.LastStatus, "ok");
  EXPECT_EQ(a.Runs, 3);
  EXPECT_EQ(again.JobByName("new")->LastStatus, "never");
}

TEST(JobsState, BrokenFilesAreLoggedOnceAndChangeNothing) {
  // Damage is contained at the smallest level: a bad field is dropped while its neighbours load,
  // so a numeric last_status still lets runs become 7. A runs value of 99999999999 exceeds 32 bits
  // and is reported as a wrong type. Unknown jobs and keys pass silently.
  struct Case {
    std::string text;
    std::string logged;  // empty: nothing logged
    int64_t runs;
    const char* status;
  } cases[] = {
      {"", "is not valid JSON, ignored", 9, "ok"},
      {"{\"jobs\": {\"j\": {\"runs\": 4", "is not valid JSON, ignored", 9, "ok"},
      {"[1]", "holds no \"jobs\" object, ignored", 9, "ok"},
      {"{\"jobs\": []}", "holds no \"jobs\" object, ignored", 9, "ok"},
      {"{\"jobs\": {\"j\": 5}}", "job \"j\": not an object, ignored", 9, "ok"},
      {"{\"jobs\": {\"j\": {\"last_status\": 5, \"runs\": 7}}}", "job \"j\": last_status has the wrong type, ignored",
       7, "ok"},
      {"{\"jobs\": {\"j\": {\"runs\": 99999999999}}}", "job \"j\": runs has the wrong type, ignored", 9, "ok"},
      {"{\"jobs\": {\"j\": {\"runs\": 2}, \"other\": {}}, \"x\": 1}", "", 2, "ok"},
      {"{\"jobs\": {\"j\": {\"last_start\": 9223372036854775807, \"runs\": 3}}}",
       "job \"j\": last_start is out of range, ignored", 3, "ok"},
      {"{\"jobs\": {\"j\": {\"last_end\": -1, \"runs\": 3}}}", "job \"j\": last_end is out of range, ignored", 3, "ok"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Apply({Job("j", "every 1h", "true")});
    // Values unlike the defaults, so a load that reset the job would show up as clearly as one
    // that took bad data.
    f.J("j").Runs = 9;
    f.J("j").LastStatus = "ok";
    vt::WriteAll(f.jobs.StatePath, c.text);
    f.jobs.LoadState();
    f.Tick();  // due times are computed from what was loaded
    EXPECT_EQ(f.J("j").LastStart, 0) << c.text;
    EXPECT_EQ(f.J("j").Runs, c.runs) << c.text;
    EXPECT_EQ(f.J("j").LastStatus, c.status) << c.text;
    if (c.logged.empty()) {
      EXPECT_TRUE(f.log.empty()) << c.text;
    } else {
      ASSERT_EQ(f.log.size(), 1u) << c.text;
      EXPECT_EQ(f.log[0].rfind("state file " + f.jobs.StatePath, 0), 0u) << f.log[0];
      EXPECT_NE(f.log[0].find(c.logged), std::string::npos) << f.log[0];
    }
  }
  // No state file is a normal first start and logs nothing. A directory at that path is different:
  // it exists but can't be read, which is logged, and it can't be replaced by a save either.
  Fixture missing;
  missing.Apply({Job("j", "every 1h", "true")});
  missing.jobs.LoadState();
  EXPECT_TRUE(missing.log.empty());
  Fixture folder;
  folder.Apply({Job("j", "every 1h", "true")});
  ::mkdir(folder.jobs.StatePath.c_str(), 0700);
  folder.jobs.LoadState();
  ASSERT_EQ(folder.log.size(), 1u);
  EXPECT_NE(folder.log[0].find("cannot be read, ignored"), std::string::npos);
  std::string error;
  EXPECT_FALSE(folder.jobs.SaveState(error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
