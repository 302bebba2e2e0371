// The supervisor object: start-up files, the diff a new configuration makes,
// the reload that keeps the old configuration when the file is broken, the
// status reply, and the points where the other units plug in.
#include "sup_core.hpp"

#include "support/test_support.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

using vt::ModeOf;

// The comma depends on whether anything has been joined yet, so the first entry gets none: two
// entries x and y give "x,y", and an empty list gives an empty string.
std::string ServicesJson(const std::vector<std::string>& services) {
  std::string text;
  for (const auto& s : services) text += (text.empty() ? "" : ",") + s;
  return text;
}

// The temporary folder is declared before the supervisor and so is destroyed after it; a
// supervisor still held at the end of a test never outlives its own files.
class CoreTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned for the mode checks, which would
  // otherwise depend on the caller's shell, and put back in TearDown for the tests that follow.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  // A supervisor over a configuration file in the temp dir.
  TSupervisor& Load(const std::string& body) {
    // A second call in one test replaces the supervisor, so references and TSvcRt pointers taken
    // from the earlier one are dead after it. A configuration that fails to load is only recorded
    // as a test failure; the code below still runs.
    WriteFile(body);
    std::string error;
    auto conf = LoadConfig(dir_.File("sup.json"), error);
    EXPECT_TRUE(conf) << error;
    sup_ = std::make_unique<TSupervisor>(std::move(conf));
    return *sup_;
  }
  void WriteFile(const std::string& body) const {
    // The body is pasted in as raw JSON members without a leading comma. With an empty body the
    // separator is dropped too, leaving an object that holds state_dir alone.
    dir_.Write("sup.json", "{\"state_dir\": \"" + dir_.File("state") + "\"" + (body.empty() ? "" : ", ") + body + "}");
  }
  std::string Log() const { return vt::ReadAll(dir_.File("state/logs/supervisor.log")); }
  // Follows the order of Services and includes entries marked Removed, which the tests below rely
  // on.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& r : sup_->Services) names.push_back(r->Def.name);
    return names;
  }

  vt::TempDir dir_;
  std::unique_ptr<TSupervisor> sup_;
  mode_t old_mask_ = 022;
};

// The last argument goes in unchanged just before the closing brace, so it has to begin with its
// own comma, as in ", \"restart\": \"always\"".
std::string Sleep(const std::string& name, const std::string& secs, const std::string& more = "") {
  return "{\"name\": \"" + name + "\", \"command\": \"sleep\", \"args\": [\"" + secs + "\"]" + more + "}";
}

// Naming a control group opens the folder and the token to that group: 0700 becomes 0750 and 0600
// becomes 0640. A group that does not exist gives the same modes and does not stop the start.
TEST_F(CoreTest, StartupMakesThePrivateStateFolderTokenAndPidFile) {
  std::string root_group;
  // The name of group 0 differs between systems, so it is looked up instead of written down.
  if (const group* g = ::getgrgid(0)) root_group = g->gr_name;
  struct Case {
    std::string group;
    int dir_mode, token_mode;
  } cases[] = {{"", 0700, 0600}, {"no-such-group-here", 0750, 0640}, {root_group, 0750, 0640}};
  for (const auto& c : cases) {
    // Each case needs a fresh folder: a token left by the case before would be taken over, and the
    // modes would not be those of newly made files.
    fs::remove_all(dir_.File("state"));
    TSupervisor& sup = Load(c.group.empty() ? "" : "\"control\": {\"group\": \"" + c.group + "\"}");
    std::string error;
    ASSERT_TRUE(sup.Startup(error)) << error;
    EXPECT_EQ(ModeOf(dir_.File("state")), c.dir_mode) << c.group;
    const std::string token = vt::ReadAll(dir_.File("state/token"));
    // 64 hex digits and a newline make 65 bytes; the first character that is no hex digit is
    // therefore at index 64. The token in memory leaves the newline out.
    EXPECT_EQ(token.size(), 65u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(sup.Token, token.substr(0, 64));
    EXPECT_EQ(ModeOf(dir_.File("state/token")), c.token_mode) << c.group;
    EXPECT_EQ(vt::ReadAll(dir_.File("state/supervisor.pid")), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(ModeOf(dir_.File("state/supervisor.pid")), 0644);
    EXPECT_NE(
        Log().find("vlmsupervisor 0.1.0 started: 0 services, 0 jobs, 0 guards; control " + dir_.File("state/sup.sock")),
        std::string::npos);
    sup.Finish();
    EXPECT_FALSE(fs::exists(dir_.File("state/supervisor.pid")));
  }
}

TEST_F(CoreTest, AnExistingTokenIsUsedAsItIs) {
  dir_.Write("state/token", "  \tsecret-of-ours \r\n", 0600);
  TSupervisor& sup = Load("");
  std::string error;
  ASSERT_TRUE(sup.Startup(error)) << error;
  // White space is trimmed from both ends in memory only; the file keeps its bytes, as the next
  // check shows.
  EXPECT_EQ(sup.Token, "secret-of-ours");
  EXPECT_EQ(vt::ReadAll(dir_.File("state/token")), "  \tsecret-of-ours \r\n");
  sup.Finish();
}

TEST_F(CoreTest, ApplyingAConfigurationChangesOnlyWhatDiffers) {
  TSupervisor& sup =
      Load("\"services\": [" + ServicesJson({Sleep("a", "30"), Sleep("b", "31"), Sleep("c", "32")}) + "]");
  // The supervisor's own configuration is the argument here, as on a first start. The flag marks
  // the initial pass, in which no "added" lines are logged.
  sup.ApplyConfig(*sup.Conf, true);
  // The list ends up in reverse file order: a, b, c in the file become c, b, a. Entries that the
  // file no longer names follow behind in their previous order.
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(Log().find("added"), std::string::npos);
  // Plain pointers are kept to prove later that the same runtime objects survive a new
  // configuration, and not just equal names.
  TSvcRt* const a = sup.ServiceByName("a");
  TSvcRt* const c = sup.ServiceByName("c");

  // a: only a setting that needs no restart; b: new arguments; c: gone; d: new.
  WriteFile("\"services\": [" +
            ServicesJson({Sleep("a", "30", ", \"restart\": \"always\""), Sleep("b", "33"), Sleep("d", "34")}) + "]");
  std::string error;
  auto next = LoadConfig(dir_.File("sup.json"), error);
  ASSERT_TRUE(next) << error;
  sup.ApplyConfig(*next, false);
  // ApplyConfig takes the definitions out of the configuration it is given, so the caller must not
  // read its services afterwards.
  EXPECT_TRUE(next->Services.empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"d", "b", "a", "c"}));
  EXPECT_EQ(sup.ServiceByName("a"), a);
  // A setting that needs no restart goes straight into the definition in use, and no log line
  // names the service.
  EXPECT_EQ(a->Def.restart, "always");
  EXPECT_FALSE(a->RestartPending);
  TSvcRt& b = *sup.ServiceByName("b");
  // The new arguments wait in PendingDef while Def goes on describing the old command, 31 against
  // 33, until the restart has happened.
  EXPECT_TRUE(b.RestartPending);
  ASSERT_TRUE(b.PendingDef);
  EXPECT_EQ(b.PendingDef->args, TStringList{"33"});
  EXPECT_EQ(b.Def.args, TStringList{"31"});
  // A service dropped from the file stays in the list, marked and no longer wanted, so the pointer
  // is still valid here.
  EXPECT_TRUE(c->Removed);
  EXPECT_FALSE(c->WantRun);
  const std::string log = Log();
  EXPECT_NE(log.find("config: service \"b\" changed: restarting it"), std::string::npos);
  EXPECT_NE(log.find("config: service \"d\" added"), std::string::npos);
  EXPECT_NE(log.find("config: service \"c\" removed: stopping it"), std::string::npos);
  EXPECT_EQ(log.find("service \"a\""), std::string::npos);

  // c still being stopped when it comes back: it stays.
  c->State = ssStopping;
  // The pid is invented, as this test starts no process. It is set back to 0 at the end, before
  // the fixture drops the supervisor.
  c->Pid = 999999;
  WriteFile("\"services\": [" + ServicesJson({Sleep("a", "30"), Sleep("c", "32")}) + "]");
  next = LoadConfig(dir_.File("sup.json"), error);
  ASSERT_TRUE(next) << error;
  sup.ApplyConfig(*next, false);
  EXPECT_EQ(sup.ServiceByName("c"), c);
  EXPECT_FALSE(c->Removed);
  EXPECT_TRUE(c->WantRun);
  // The file now names a and c, which come first in reverse order; d and b are gone from it but
  // still listed, in the order they had.
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "a", "d", "b"}));
  c->Pid = 0;
}

TEST_F(CoreTest, ReloadKeepsTheOldConfigurationWhenTheFileIsBroken) {
  TSupervisor& sup = Load("\"services\": [" + Sleep("a", "30") + "]");
  sup.ApplyConfig(*sup.Conf, true);
  TSvcRt* const a = sup.ServiceByName("a");
  const TSupConfig* const before = sup.Conf.get();
  // Two services are wrong in different ways, and the reply must name both: checking does not end
  // at the first error.
  WriteFile("\"services\": [{\"name\": \"a\"}, {\"name\": \"b\", \"command\": \"x\", \"restart\": \"maybe\"}]");
  EXPECT_EQ(sup.Reload(),
            "reload refused: the new configuration is invalid, the old one stays in force:\n"
            "service \"a\" has no command\n"
            "service \"b\": restart must be always, on-failure or never");
  // Comparing addresses shows that the configuration object itself was not replaced, not even by
  // an equal one.
  EXPECT_EQ(sup.Conf.get(), before);
  EXPECT_EQ(sup.ServiceByName("a"), a);
  EXPECT_EQ(sup.Services.size(), 1u);
  // The message goes to the log as one entry over three lines; the second and third carry no
  // prefix of their own.
  EXPECT_NE(Log().find("  reload refused: the new configuration is invalid, the old one stays in force:\n"
                       "service \"a\" has no command\n"
                       "service \"b\": restart must be always, on-failure or never\n"),
            std::string::npos)
      << Log();

  WriteFile("\"services\": [" + Sleep("a", "30") + "]");
  // An empty reply means success. Since the definition of a is the same as before, its object
  // stays and no restart is due.
  EXPECT_EQ(sup.Reload(), "");
  EXPECT_NE(Log().find("  configuration reloaded\n"), std::string::npos);
  EXPECT_EQ(sup.ServiceByName("a"), a);
  EXPECT_FALSE(a->RestartPending);
}

TEST_F(CoreTest, StatusListsServicesButNotRemovedOnes) {
  TSupervisor& sup = Load("\"services\": [" + ServicesJson({Sleep("a", "30"), Sleep("b", "31")}) + "]");
  sup.ApplyConfig(*sup.Conf, true);
  sup.ServiceByName("a")->Removed = true;
  TSvcRt& b = *sup.ServiceByName("b");
  b.State = ssRunning;
  b.Pid = 4321;
  // With the service started at the supervisor's own start tick, the 65000 ms passed in below give
  // 65 seconds for both uptimes.
  b.StartedAt = sup.StartTick;
  b.LastExit = "exit 3";
  const Json status = sup.StatusJson(sup.StartTick + 65000);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // The order of the keys is part of what is checked, here and in the exact text of the service
  // entry.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "version", "pid", "uptime_s", "config", "services", "jobs", "guards"}));
  EXPECT_EQ(status["uptime_s"], 65);
  EXPECT_EQ(status["config"], dir_.File("sup.json"));
  ASSERT_EQ(status["services"].size(), 1u);
  EXPECT_EQ(WriteJson(status["services"][0]),
            "{\"name\":\"b\",\"state\":\"running\",\"pid\":4321,\"adopted\":false,\"healthy\":-1,\"restarts\":0,"
            "\"uptime_s\":65,\"last_exit\":\"exit 3\",\"reason\":\"\",\"backoff_s\":0,\"want_run\":true}");
  EXPECT_EQ(status["jobs"], Json::array());
  EXPECT_EQ(status["guards"], Json::array());
  // 4321 is made up and might belong to a real process, so it is cleared before the supervisor is
  // destroyed.
  b.Pid = 0;
}

TEST_F(CoreTest, RepeatedTroubleIsLoggedOnceAMinute) {
  TSupervisor& sup = Load("");
  sup.LogLimited("disk", "disk full");
  sup.LogLimited("disk", "disk full");
  sup.LogLimited("other", "other trouble");
  const std::string log = Log();
  // The first and the last position agree only when the text does not occur twice. The limit is
  // kept per key, so "other" is not held back by "disk".
  EXPECT_EQ(log.find("disk full"), log.rfind("disk full"));
  EXPECT_NE(log.find("other trouble"), std::string::npos);
}

// ---- parts -----------------------------------------------------------------------------

// Records every call; stops the supervisor from its descriptor's readiness.
class TRecordingPart : public TSupPart {
 public:
  // The vector belongs to the test body and is gone before the fixture destroys the supervisor
  // with this part in it, so nothing may call the part after the body has returned.
  TRecordingPart(std::vector<std::string>& calls, bool open_ok) : calls_(calls), open_ok_(open_ok) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
  }
  // Takes the jobs out of the configuration by clearing them, and records the flag as a digit:
  // "apply 1 nightly" for a first pass with one job.
  void Apply(TSupervisor&, TSupConfig& next, bool initial) override {
    std::string jobs;
    for (const auto& j : next.Jobs) jobs += " " + j.name;
    calls_.push_back("apply " + std::to_string(initial) + jobs);
    next.Jobs.clear();
  }
  void Load(TSupervisor&) override { calls_.push_back("load"); }
  bool Open(TSupervisor&, std::string& error) override {
    calls_.push_back("open");
    if (!open_ok_) error = "cannot bind the test socket";
    return open_ok_;
  }
  void Tick(TSupervisor&, uint64_t) override {
    // The number of passes is not fixed, so ticks in a row are recorded once. Reading the last
    // entry needs a non-empty list, which holds because "open" is recorded before the first tick.
    if (calls_.back() != "tick") calls_.push_back("tick");
    if (!poked_) {
      poked_ = true;
      // One byte, written once, makes the descriptor from WaitFd readable and so leads to
      // OnReadable and the stop.
      EXPECT_EQ(::write(write_.Get(), "x", 1), 1);
    }
  }
  int WaitFd() const override { return read_.Get(); }
  void OnReadable(TSupervisor& sup) override {
    char c;
    EXPECT_EQ(::read(read_.Get(), &c, 1), 1);
    calls_.push_back("readable");
    sup.RequestStop();
  }
  void StopBegin(TSupervisor&) override { calls_.push_back("stop begin"); }
  void StopEnd(TSupervisor&) override { calls_.push_back("stop end"); }
  void Close(TSupervisor&) override { calls_.push_back("close"); }
  void AddStatus(const TSupervisor&, Json& status, uint64_t) const override { status["jobs"].push_back("j"); }

 private:
  std::vector<std::string>& calls_;
  bool open_ok_;
  bool poked_ = false;
  UniqueFd read_, write_;
};

TEST_F(CoreTest, PartsAreCalledAtTheirPointsOfTheRun) {
  TSupervisor& sup = Load("\"jobs\": [{\"name\": \"nightly\", \"command\": \"true\", \"schedule\": \"daily 04:00\"}]");
  std::vector<std::string> calls;
  sup.AddPart(std::make_unique<TRecordingPart>(calls, true));
  std::string error;
  EXPECT_EQ(sup.Run(error), 0) << error;
  // A tick after "readable" would be recorded again, so this list also shows that the requested
  // stop takes effect before another tick.
  EXPECT_EQ(calls, (std::vector<std::string>{"apply 1 nightly", "load", "open", "tick", "readable", "stop begin",
                                             "stop end", "close"}));
  // The part has emptied the job list by the time it is checked below, yet the start line still
  // counts the configured job.
  EXPECT_NE(Log().find("started: 0 services, 1 jobs, 0 guards"), std::string::npos);
  EXPECT_TRUE(sup.Conf->Jobs.empty());
  EXPECT_EQ(sup.StatusJson(sup.StartTick)["jobs"], Json::array({"j"}));
  EXPECT_FALSE(fs::exists(dir_.File("state/supervisor.pid")));
}

// Fails in its first passes, then asks for the stop.
class TFailingPart : public TSupPart {
 public:
  void Tick(TSupervisor& sup, uint64_t) override {
    // Passes one to three throw; the fourth asks for the stop, which it can only do if the loop
    // outlived three errors.
    if (++ticks_ > 3) {
      sup.RequestStop();
      return;
    }
    throw std::runtime_error("no space left on device");
  }

 private:
  int ticks_ = 0;
};

TEST_F(CoreTest, AnErrorInAPassIsLoggedAndSupervisionGoesOn) {
  TSupervisor& sup = Load("\"services\": [" + Sleep("a", "30") + "]");
  sup.AddPart(std::make_unique<TFailingPart>());
  std::string error;
  EXPECT_EQ(sup.Run(error), 0) << error;
  const std::string log = Log();
  const std::string line = "error in a part, retried in the next pass: no space left on device";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Three passes fail with the same text, but it must appear once, as repeated trouble is limited.
  // The service lines below show that starting and stopping went on beside the failing part.
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_NE(log.find("service \"a\": started"), std::string::npos);
  EXPECT_NE(log.find("service \"a\": stopping"), std::string::npos);
}

TEST_F(CoreTest, APartThatCannotOpenEndsTheStartUp) {
  TSupervisor& sup = Load("");
  std::vector<std::string> calls;
  sup.AddPart(std::make_unique<TRecordingPart>(calls, false));
  std::string error;
  EXPECT_EQ(sup.Run(error), 1);
  EXPECT_EQ(error, "cannot bind the test socket");
  // No tick, stop or close follows a failed Open. The pid file must be gone all the same, though
  // the start got as far as opening parts.
  EXPECT_EQ(calls, (std::vector<std::string>{"apply 1", "load", "open"}));
  EXPECT_FALSE(fs::exists(dir_.File("state/supervisor.pid")));
}

}  // namespace
