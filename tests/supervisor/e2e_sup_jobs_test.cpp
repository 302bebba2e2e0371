// Jobs and integrity guards of `vlmsupervisor run` as an operator meets them:
// a configuration file, the supervisor log, the job state file across
// restarts, a guarded folder that someone edits, and SIGTERM to stop. Every
// supervisor a test starts is stopped by it.
#include "common/sha256.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// `vlmsupervisor run --config FILE` in the background, stopped when dropped.
class TSupervisorProc : public vt::Background {
 public:
  TSupervisorProc(const std::string& config, const std::string& output)
      : vt::Background({vt::BinPath("vlmsupervisor"), "run", "--config", config}, output) {}
};

// A temporary folder with the configuration sup.json; state in state/, logs
// in state/logs/.
struct TSupDir {
  // Each test declares its TSupDir before its supervisor, so the folder is destroyed after it and
  // outlives the process that writes into it.
  vt::TempDir dir;
  // The outer braces are added here, so `members` is the inside of the top JSON object. No
  // state_dir is named: the tests rely on the state folder being state/ beside sup.json.
  std::string Config(const std::string& members) { return dir.Write("sup.json", "{" + members + "}"); }
  std::string SupLog() const { return vt::ReadAll(dir.File("state/logs/supervisor.log")); }
  std::string StateFile() const { return dir.File("state/state.json"); }
  // Searches the log from its beginning, so after a restart a line of the earlier supervisor
  // matches too. A test that must tell the two apart takes the log's size first and looks behind
  // it.
  bool LogHas(const std::string& text, int timeout_ms = 10000) const {
    return vt::WaitFor([&] { return SupLog().find(text) != std::string::npos; }, timeout_ms);
  }
};

// The checks a guard has made, from the status table; -1 when it is not listed.
int64_t GuardChecks(const std::string& config, const std::string& guard) {
  const vt::RunResult r = vt::Run({vt::BinPath("vlmsupervisor"), "ctl", "status", "--config", config});
  for (const std::string& line : vt::Lines(r.out)) {
    // A line counts if its first three columns read as a word and two numbers: "w 1 7" gives 7 for
    // guard w. A heading, or a row with words there, fails the extraction and is skipped.
    std::istringstream cols(line);
    std::string name;
    int64_t files = 0, checks = 0;
    if (cols >> name >> files >> checks && name == guard) return checks;
  }
  return -1;
}

// Waits until each guard has checked `more` times after now.
bool AwaitChecks(const std::string& config, const std::vector<std::string>& guards, int64_t more) {
  // The starting counts are read once, before the polling. A guard must already be listed by then:
  // a count of -1 makes the condition below false on every poll, and the wait ends as failed.
  std::vector<int64_t> from;
  for (const auto& g : guards) from.push_back(GuardChecks(config, g));
  return vt::WaitFor(
      [&] {
        // Starting from 3 with `more` 2, a guard has to reach 5. Every poll runs `ctl status` once
        // per guard looked at, until one is found short.
        for (size_t i = 0; i < guards.size(); ++i)
          if (from[i] < 0 || GuardChecks(config, guards[i]) < from[i] + more) return false;
        return true;
      },
      30000);
}

// Gone, or a zombie that only its new parent has still to reap.
bool Ended(pid_t pid) {
  // The second field of stat is the program name in brackets and may itself hold spaces or
  // brackets, so the last ')' is the one to look for. In "123 (sh) S 1" it is at index 7 and the
  // state letter two further on, at 9.
  const std::string stat = vt::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  // The order matters: the test for npos comes first, because npos + 2 would wrap round to 1 and
  // pass for a valid index.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The `runs` member of a job in the state file, -1 when unreadable.
int Runs(const std::string& state_text, const std::string& job) {
  // Takes the first "runs" member after the job's quoted name, so `"tick": {"runs": 4,` gives 4;
  // atoi stops at the comma. The 8 skipped below is the length of `"runs": `.
  const size_t at = state_text.find("\"" + job + "\"");
  const size_t runs = state_text.find("\"runs\": ", at);
  // Tested after both searches: with an unknown job the second one starts at npos and simply finds
  // nothing.
  if (at == std::string::npos || runs == std::string::npos) return -1;
  return std::atoi(state_text.c_str() + runs + 8);
}

TEST(SupJobsE2e, IntervalJobRunsAtStartAndItsCountSurvivesRestarts) {
  TSupDir s;
  // run_at_start gives a first run without waiting for the schedule; the 2 s interval then brings
  // the second one soon.
  const std::string config = s.Config(R"("jobs": [{"name": "tick", "command": "sh",
      "args": ["-c", "echo tick-output"], "schedule": "every 2s", "run_at_start": true}])");
  int before = 0;
  {
    TSupervisorProc sup(config, s.dir.File("out1.txt"));
    ASSERT_TRUE(s.LogHas("job \"tick\": finished, ok, exit 0, 0 s")) << s.SupLog();
    const std::string log = s.SupLog();
    // A missing "started" line fails as well, since npos is greater than the position of the line
    // found above.
    EXPECT_LT(log.find("job \"tick\": started, pid "), log.find("job \"tick\": finished, ok, exit 0, 0 s"));
    EXPECT_NE(vt::ReadAll(s.dir.File("state/logs/jobs/tick.log")).find("tick-output\n"), std::string::npos);
    // The log line and the state file are separate writes, so the status is waited for and not
    // read once.
    ASSERT_TRUE(vt::WaitFor([&] {
      return vt::ReadAll(s.StateFile()).find("\"last_status\": \"ok\"") != std::string::npos;
    })) << vt::ReadAll(s.StateFile());
    // One run could come from run_at_start alone; a second shows that the schedule fires too.
    ASSERT_TRUE(vt::WaitFor([&] { return Runs(vt::ReadAll(s.StateFile()), "tick") >= 2; }, 10000));
    ASSERT_EQ(sup.Stop(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(s.StateFile().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, set-id and sticky bits: the
    // owner may read and write, nobody else anything.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Read after the stop, when the first supervisor can no longer raise the count.
    before = Runs(vt::ReadAll(s.StateFile()), "tick");
  }
  // Same configuration, same state folder: if the first supervisor left 2, one more run on the
  // kept count makes 3.
  TSupervisorProc again(config, s.dir.File("out2.txt"));
  ASSERT_TRUE(vt::WaitFor([&] { return Runs(vt::ReadAll(s.StateFile()), "tick") > before; }, 10000))
      << vt::ReadAll(s.StateFile());
  EXPECT_EQ(again.Stop(), 0);
}

TEST(SupJobsE2e, ShutdownRecordsARunningJobAsInterrupted) {
  TSupDir s;
  // Both jobs sleep far longer than the test takes, so neither can end by itself before the stop.
  const std::string config = s.Config(R"("jobs": [{"name": "long", "command": "sleep", "args": ["100"],
      "schedule": "daily 04:00", "persistent": false, "run_at_start": true},
      {"name": "now", "command": "sleep", "args": ["100"], "schedule": "every 1h", "run_at_start": true}])");
  TSupervisorProc sup(config, s.dir.File("out.txt"));
  ASSERT_TRUE(s.LogHas("job \"now\": started, pid ")) << s.SupLog();
  ASSERT_EQ(sup.Stop(), 0);
  const std::string state = vt::ReadAll(s.StateFile());
  EXPECT_NE(state.find("\"now\": {"), std::string::npos) << state;
  // With two jobs in the file, one status of each kind is wanted: an interruption recorded for
  // both jobs, or for neither, fails.
  EXPECT_EQ(vt::CountOf(state, "\"last_status\": \"interrupted\""), 1u) << state;
  EXPECT_EQ(vt::CountOf(state, "\"last_status\": \"never\""), 1u) << state;
}

// A run outlives a kill -9 of its supervisor: the next one recognises it from
// the state file, stops it and records how it ended, and starts none beside it.
TEST(SupJobsE2e, RunLeftByAKilledSupervisorIsStoppedAndRecorded) {
  TSupDir s;
  const std::string pid_file = s.dir.File("job.pid");
  // `$$` is the shell's pid, and exec puts sleep in the shell's place under the same pid, so
  // job.pid names the run itself.
  const std::string config = s.Config(R"("jobs": [{"name": "long", "command": "sh",
      "args": ["-c", "echo $$ > )" + pid_file +
                                      R"(; exec sleep 600"], "schedule": "every 1h",
      "run_at_start": true, "timeout_s": 600}])");
  pid_t run = 0;
  {
    TSupervisorProc sup(config, s.dir.File("out1.txt"));
    // An absent or still empty file reads as 0. Waiting for more than 1 also matters for the kill
    // calls below, where pid 0 would mean the test's own process group.
    ASSERT_TRUE(vt::WaitFor([&] { return (run = std::atoi(vt::ReadAll(pid_file).c_str())) > 1; })) << s.SupLog();
    // The kill must wait for this entry, as the next supervisor can recognise the run only by what
    // the state file says.
    ASSERT_TRUE(vt::WaitFor([&] {
      return vt::ReadAll(s.StateFile()).find("\"pid\": " + std::to_string(run)) != std::string::npos;
    })) << vt::ReadAll(s.StateFile());
    sup.Kill();
  }
  // Signal 0 delivers nothing and just asks whether the pid exists.
  ASSERT_EQ(::kill(run, 0), 0) << "the run should have outlived its supervisor";
  // Marks where the second supervisor's lines begin, so that the first one's "started" line is
  // left out of the count below.
  const size_t before = s.SupLog().size();
  TSupervisorProc again(config, s.dir.File("out2.txt"));
  const bool gone = vt::WaitFor([&] { return Ended(run); }, 5000);
  // Keeps a failed test from leaving a sleep of ten minutes behind.
  if (!gone) ::kill(run, SIGKILL);
  EXPECT_TRUE(gone) << s.SupLog();
  EXPECT_TRUE(s.LogHas("job \"long\": a run left by an earlier supervisor is still running (pid " +
                       std::to_string(run) + "): stopping it"));
  EXPECT_TRUE(vt::WaitFor([&] {
    const std::string state = vt::ReadAll(s.StateFile());
    return state.find("\"last_status\": \"interrupted\"") != std::string::npos;
  })) << vt::ReadAll(s.StateFile());
  // The job still has run_at_start, so a start beside the old run would show up here.
  EXPECT_EQ(vt::CountOf(s.SupLog().substr(before), "job \"long\": started, pid "), 0u) << s.SupLog();
  EXPECT_EQ(again.Stop(), 0);
}

TEST(SupJobsE2e, GuardReportsAnEditOnceAndPutsTheKeptCopyBack) {
  TSupDir s;
  // Two equal folders: guard "w" just reports on the first, guard "r" also repairs the second from
  // keep/.
  for (const char* root : {"watched", "restored"}) {
    s.dir.Write(std::string(root) + "/index.php", "<?php echo 1;");
    // The hash is taken over the very bytes written above, so a check before the edit finds no
    // difference.
    s.dir.Write(std::string(root) + ".json", "{\"files\": {\"index.php\": \"" + Sha256Hex("<?php echo 1;") + "\"}}");
  }
  s.dir.Write("keep/index.php", "<?php echo 1;");
  const std::string d = s.dir.path();
  const std::string config = s.Config(R"("guards": [
      {"name": "w", "root": ")" + d + R"(/watched", "manifest": ")" +
                                      d + R"(/watched.json",
       "interval_s": 1, "flag_file": ")" +
                                      d + R"(/w-flag.json"},
      {"name": "r", "root": ")" + d + R"(/restored", "manifest": ")" +
                                      d + R"(/restored.json",
       "interval_s": 1, "restore": "copy", "restore_from": ")" +
                                      d + R"(/keep"}])");
  TSupervisorProc sup(config, s.dir.File("out.txt"));
  const std::string guard_log = s.dir.File("state/logs/guard.log");
  // Both guards must have read their manifests before the files are edited.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::CountOf(vt::ReadAll(guard_log), "manifest loaded: 1 files") == 2; }))
      << vt::ReadAll(guard_log);
  vt::WriteAll(s.dir.File("watched/index.php"), "<?php system($_GET['c']);");
  vt::WriteAll(s.dir.File("restored/index.php"), "<?php system($_GET['c']);");
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(guard_log).find("[r] RESTORED index.php") != std::string::npos; }))
      << vt::ReadAll(guard_log);
  EXPECT_EQ(vt::ReadAll(s.dir.File("restored/index.php")), "<?php echo 1;");
  // Two spaces after CHANGED, which is one letter shorter than RESTORED.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(guard_log).find("[w] CHANGED  index.php") != std::string::npos; }));
  // Two more checks of each guard, which must stay silent.
  const std::string settled = vt::ReadAll(guard_log);
  ASSERT_TRUE(AwaitChecks(config, {"w", "r"}, 2));
  const std::string log = vt::ReadAll(guard_log);
  // Comparing the whole file also catches lines of a kind the test does not name. The file under
  // "w" is still altered during these checks; the one under "r" matches its manifest again.
  EXPECT_EQ(log, settled);
  EXPECT_EQ(vt::CountOf(log, "[w] CHANGED"), 1u) << log;
  EXPECT_EQ(vt::CountOf(log, "[r] CHANGED"), 1u) << log;
  const std::string flag = vt::ReadAll(s.dir.File("w-flag.json"));
  // One newline means one event record, as with the log line.
  EXPECT_EQ(vt::CountOf(flag, "\n"), 1u);
  EXPECT_NE(flag.find("\"guard\":\"w\",\"file\":\"index.php\",\"event\":\"CHANGED\",\"restored\":false}"),
            std::string::npos)
      << flag;
  // Guard "r" names no flag_file, so its record is in the default file of the state folder, with
  // restored true.
  const std::string default_flag = vt::ReadAll(s.dir.File("state/integrity_flag.json"));
  EXPECT_NE(default_flag.find("\"guard\":\"r\",\"file\":\"index.php\",\"event\":\"CHANGED\",\"restored\":true}"),
            std::string::npos)
      << default_flag;
  EXPECT_EQ(sup.Stop(), 0);
}

TEST(SupJobsE2e, CorruptStateFileAndManifestAreLoggedOnceAndSupervisionGoesOn) {
  TSupDir s;
  // Cut off in the middle of the object, with a count of 4 that the new supervisor must not take
  // over.
  s.dir.Write("state/state.json", "{\"jobs\": {\"tick\": {\"runs\": 4");
  s.dir.Write("root/a", "a");
  s.dir.Write("manifest.json", "{\"files\": ");
  const std::string d = s.dir.path();
  const std::string config = s.Config(R"("jobs": [{"name": "tick", "command": "true", "schedule": "every 1h",
      "run_at_start": true}],
      "guards": [{"name": "g", "root": ")" +
                                      d + R"(/root", "manifest": ")" + d + R"(/manifest.json",
       "interval_s": 1}])");
  TSupervisorProc sup(config, s.dir.File("out.txt"));
  ASSERT_TRUE(s.LogHas("job \"tick\": finished, ok")) << s.SupLog();
  // Exactly 1: a count rescued from the broken file would have become 5.
  ASSERT_TRUE(vt::WaitFor([&] { return Runs(vt::ReadAll(s.StateFile()), "tick") == 1; })) << vt::ReadAll(s.StateFile());
  const std::string guard_log = s.dir.File("state/logs/guard.log");
  // The guard must stay listed and go on counting checks although its manifest cannot be parsed.
  // Two more checks also give a repeated message the chance to appear before it is counted.
  ASSERT_TRUE(AwaitChecks(config, {"g"}, 2));
  EXPECT_EQ(vt::CountOf(s.SupLog(), "state file " + s.StateFile() + " is not valid JSON, ignored"), 1u) << s.SupLog();
  EXPECT_EQ(vt::CountOf(vt::ReadAll(guard_log), "[g] manifest is not valid JSON"), 1u) << vt::ReadAll(guard_log);
  EXPECT_EQ(sup.Stop(), 0);
}

}  // namespace
