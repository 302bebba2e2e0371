/*
 * Pins down how a supervisor configuration is loaded from JSON, how its services are looked up and
 * which changes count as a difference between two definitions. The loading tests write a JSON text
 * to a temporary directory, run LoadConfig on it and then compare either the filled structure or
 * the complete error text. Successful loads go through Ok and refused ones through Errors, so a
 * test states at the call which outcome it expects. Messages are compared as whole strings, so
 * their wording, order and trailing newlines are part of the contract. The lookup and comparison
 * tests need no file and build their structures directly.
 */
#include "sup_config.hpp"

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Result of one load. A null conf means the file was refused, and error then holds the reasons;
// after a successful load error is expected to be empty.
struct TLoaded {
  std::unique_ptr<TSupConfig> conf;
  std::string error;
};

class LoadConfigTest : public ::testing::Test {
 protected:
  // Every call writes the same name, sup.json, in the same directory. A test can therefore load
  // many texts in a loop while the paths derived from the file's location stay the same.
  TLoaded Load(const std::string& json) {
    TLoaded r;
    r.conf = LoadConfig(dir_.Write("sup.json", json), r.error);
    return r;
  }
  // The configuration, failing the test when it does not load.
  std::unique_ptr<TSupConfig> Ok(const std::string& json) {
    TLoaded r = Load(json);
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value. A
    // failed load therefore still returns, with a null pointer, and a caller must use ASSERT_TRUE
    // on the result before dereferencing it.
    EXPECT_TRUE(r.conf) << json << "\n" << r.error;
    EXPECT_EQ(r.error, "");
    // The move is required: conf is a member of a local, not a local itself, so it would not be
    // moved implicitly, and a unique_ptr cannot be copied.
    return std::move(r.conf);
  }
  // Counterpart of Ok for texts that must be refused. It hands back the whole error text, so an
  // exact comparison also proves that no further problem was reported.
  std::string Errors(const std::string& json) {
    TLoaded r = Load(json);
    EXPECT_FALSE(r.conf) << json;
    return r.error;
  }
  vt::TempDir dir_;
  // For tests that call LoadConfig directly with a path of their own. Reusing it across calls also
  // shows that each call replaces the earlier text instead of appending to it.
  std::string error_;
};

// Lists the services in the order they are stored, which after a load is the start order and not
// necessarily the order in the file.
std::vector<std::string> Names(const TSupConfig& conf) {
  std::vector<std::string> names;
  for (const auto& s : conf.Services) names.push_back(s.name);
  return names;
}

TEST_F(LoadConfigTest, EmptyObjectGivesTheDefaults) {
  const auto conf = Ok("{}");
  ASSERT_TRUE(conf);
  const std::string d = dir_.path();
  EXPECT_EQ(conf->ConfigPath, d + "/sup.json");
  EXPECT_EQ(conf->ConfigDir, d);
  // With no state_dir given, the state directory sits next to the config file, and the log
  // directory and control socket are in turn derived from it.
  EXPECT_EQ(conf->StateDir, d + "/state");
  EXPECT_EQ(conf->LogDir, d + "/state/logs");
  EXPECT_EQ(conf->ControlSocket, d + "/state/sup.sock");
  EXPECT_EQ(conf->ControlGroup, "");
  // The mode is an octal literal: read and write for the owner only.
  EXPECT_EQ(conf->ControlMode, 0600);
  EXPECT_TRUE(conf->Services.empty());
  EXPECT_TRUE(conf->Jobs.empty());
  EXPECT_TRUE(conf->Guards.empty());
}

TEST_F(LoadConfigTest, RelativePathBecomesAbsolute) {
  dir_.Write("sub/sup.json", "{}");
  // The working directory belongs to the whole process, so it is saved here and put back right
  // after the load. Restoring it before the ASSERT matters, because a failing ASSERT leaves the
  // function at once and later tests would run in the wrong directory.
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  std::string error;
  const auto conf = LoadConfig("./sub/../sub/sup.json", error);
  fs::current_path(old);
  ASSERT_TRUE(conf) << error;
  // The path is made absolute and also normalised: "./sub/../sub/sup.json" loses both its "." and
  // its ".." part.
  EXPECT_EQ(conf->ConfigPath, dir_.path() + "/sub/sup.json");
  EXPECT_EQ(conf->ConfigDir, dir_.path() + "/sub");
}

TEST_F(LoadConfigTest, VariablesExpandInOrder) {
  ::setenv("VLM_SUP_DEP", "db", 1);
  ::setenv("HOME", "/home/tester", 1);
  // Variables are expanded one after another in file order, so in the second case B sees no A yet
  // and "${A}/y" becomes "/y". Names ignore case, and a later "A" replaces an earlier "a". A
  // directory setting may use a variable and then redefine it: with STATE "/tmp/s", the state_dir
  // "${STATE}/z" gives "/tmp/s/z", and from then on ${STATE} means that, with ${LOG} following as
  // "/tmp/s/z/logs". The last case shows that a "vars" that is not an object is ignored and that
  // the ENV: prefix reads the environment.
  struct Case {
    const char* vars_and_dirs;  // members placed before "services"
    const char* command;
    const char* want;
  } cases[] = {
      {R"("vars": {"A": "x", "B": "${A}/y"})", "${B}", "x/y"},
      {R"("vars": {"B": "${A}/y", "A": "x"})", "${B}", "/y"},
      {R"("vars": {"Dir": "/a"})", "${DIR}/${dir}", "/a//a"},
      {R"("vars": {"a": "1", "A": "2"})", "${a}", "2"},
      {R"("vars": {"STATE": "/tmp/s"}, "state_dir": "${STATE}/z")", "${STATE}|${LOG}", "/tmp/s/z|/tmp/s/z/logs"},
      {R"("vars": {"LOG": "/mine"}, "log_dir": "/var/log/v")", "${LOG}", "/var/log/v"},
      {R"("vars": {"CONFIG_DIR": "/elsewhere"})", "${STATE}", "/elsewhere/state"},
      {R"("vars": {"P": "${HOME}/p"})", "${P}", "/home/tester/p"},
      {R"("vars": {"N": 8080, "T": true})", "${N}-${T}", "8080-true"},
      {R"("vars": [1])", "${ENV:VLM_SUP_DEP}", "db"},
  };
  for (const auto& c : cases) {
    // Starting with a std::string makes each + a string concatenation; two plain literals or char
    // pointers could not be added.
    const auto conf =
        Ok(std::string("{") + c.vars_and_dirs + R"(, "services": [{"name": "s", "command": ")" + c.command + R"("}]})");
    ASSERT_TRUE(conf) << c.vars_and_dirs;
    EXPECT_EQ(conf->Services[0].command, c.want) << c.vars_and_dirs;
  }
}

TEST_F(LoadConfigTest, MembersAreReadAndExpandedAsDeclared) {
  ::setenv("VLM_SUP_DEP", "db", 1);
  // Nearly every member gets a value other than its default, so a member that is not read shows up
  // as a mismatch. The ${P} placed in members of many kinds shows which of them are expanded and
  // which keep their text.
  const auto conf = Ok(R"({
    "vars": {"P": "8080", "BIN": "/opt/bin"},
    "control": {"socket": "${STATE}/ctl.sock", "group": "${P}", "mode": "0640"},
    "services": [
      {"name": "db", "command": "${BIN}/db"},
      {"name": "web", "command": "${BIN}/web", "cwd": "${STATE}", "restart": "always",
       "args": ["--port", "${P}", 7, false], "start_after": ["${ENV:VLM_SUP_DEP}"],
       "env": {"PORT": "${P}", "${P}": "x"}, "stop_timeout_s": 3, "backoff_min_s": 2, "backoff_max_s": 9,
       "stable_after_s": 4, "max_restarts": 6, "restart_window_s": 7, "log_max_kb": 10.0,
       "adopt_if_healthy": true, "enabled": false,
       "health": {"type": "http", "host": "${P}", "url": "http://127.0.0.1:${P}/",
                  "command": "${BIN}/x", "args": ["${P}"], "interval_s": 11, "timeout_s": 0,
                  "failures": 1, "start_grace_s": 0}}
    ],
    "jobs": [{"name": "j", "command": "${BIN}/j", "cwd": "/", "schedule": "Every 5m", "overlap": "kill",
              "args": ["${P}"], "env": {"A": "${P}"}, "timeout_s": 60, "random_delay_s": 30,
              "log_max_kb": 1, "persistent": true, "run_at_start": true, "enabled": false}],
    "guards": [{"name": "g", "enabled": false, "root": "${STATE}/www", "manifest": "${P}.json",
                "interval_s": 9, "log": "${LOG}/g.log", "restore": "copy", "restore_from": "${BIN}"},
               {"enabled": false}]
  })");
  ASSERT_TRUE(conf);
  const std::string state = dir_.path() + "/state";
  EXPECT_EQ(conf->ControlSocket, state + "/ctl.sock");
  // The group name is taken literally, unlike the socket path next to it.
  EXPECT_EQ(conf->ControlGroup, "${P}");
  EXPECT_EQ(conf->ControlMode, 0640);

  // web starts after "${ENV:VLM_SUP_DEP}", which expands to db, so db comes first and web is at
  // index 1 for the checks below.
  ASSERT_EQ(Names(*conf), (std::vector<std::string>{"db", "web"}));
  const TServiceDef& s = conf->Services[1];
  EXPECT_EQ(s.command, "/opt/bin/web");
  EXPECT_EQ(s.cwd, state);
  EXPECT_EQ(s.restart, "always");
  // Numbers and booleans in a list are accepted and turned into text: 7 becomes "7" and false
  // becomes "false".
  EXPECT_EQ(s.args, (TStringList{"--port", "8080", "7", "false"}));
  EXPECT_EQ(s.start_after, (TStringList{"db"}));
  // Each env member becomes one NAME=value entry. Only the value is expanded, so the name "${P}"
  // stays as written.
  EXPECT_EQ(s.env, (TStringList{"PORT=8080", "${P}=x"}));
  EXPECT_EQ(s.stop_timeout_s, 3);
  EXPECT_EQ(s.backoff_min_s, 2);
  EXPECT_EQ(s.backoff_max_s, 9);
  EXPECT_EQ(s.stable_after_s, 4);
  EXPECT_EQ(s.max_restarts, 6);
  EXPECT_EQ(s.restart_window_s, 7);
  // The file says 10.0. A number written with a fraction is accepted as long as its value is
  // whole; 2.5 is refused in ValuesAreRangeChecked.
  EXPECT_EQ(s.log_max_kb, 10);
  EXPECT_TRUE(s.adopt_if_healthy);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.health.type, "http");
  EXPECT_EQ(s.health.host, "8080");
  EXPECT_EQ(s.health.url, "http://127.0.0.1:8080/");
  EXPECT_EQ(s.health.command, "/opt/bin/x");
  EXPECT_EQ(s.health.args, (TStringList{"8080"}));
  EXPECT_EQ(s.health.interval_s, 11);
  // Zero is a legal health timeout, whereas a job's timeout_s has to be at least 1.
  EXPECT_EQ(s.health.timeout_s, 0);
  EXPECT_EQ(s.health.failures, 1);
  EXPECT_EQ(s.health.start_grace_s, 0);

  ASSERT_EQ(conf->Jobs.size(), 1u);
  const TJobDef& j = conf->Jobs[0];
  EXPECT_EQ(j.command, "/opt/bin/j");
  EXPECT_EQ(j.schedule, "Every 5m");
  // The schedule is kept as written and also parsed into Sched. The kind is recognised despite the
  // capital in "Every", and 5m gives 5 * 60 = 300 seconds.
  EXPECT_EQ(j.Sched.Kind, skEvery);
  EXPECT_EQ(j.Sched.EverySecs, 300);
  EXPECT_EQ(j.overlap, "kill");
  EXPECT_EQ(j.args, (TStringList{"8080"}));
  EXPECT_EQ(j.env, (TStringList{"A=8080"}));
  EXPECT_EQ(j.timeout_s, 60);
  EXPECT_EQ(j.random_delay_s, 30);
  EXPECT_EQ(j.log_max_kb, 1);
  EXPECT_TRUE(j.persistent);
  EXPECT_TRUE(j.run_at_start);
  EXPECT_FALSE(j.enabled);

  ASSERT_EQ(conf->Guards.size(), 2u);
  const TGuardDef& g = conf->Guards[0];
  EXPECT_FALSE(g.enabled);
  EXPECT_EQ(g.root, state + "/www");
  // Variables are expanded, but a relative manifest is not joined to any directory.
  EXPECT_EQ(g.manifest, "8080.json");
  EXPECT_EQ(g.interval_s, 9);
  EXPECT_EQ(g.log, state + "/logs/g.log");
  // flag_file is not set in the text, so it falls back to a file in the state directory.
  EXPECT_EQ(g.flag_file, state + "/integrity_flag.json");
  EXPECT_EQ(g.restore, "copy");
  EXPECT_EQ(g.restore_from, "/opt/bin");
  // A guard without a name is called "guard" plus its position counted from 1. This one has
  // neither root nor manifest, which is accepted only because it is disabled.
  EXPECT_EQ(conf->Guards[1].name, "guard2");
  EXPECT_EQ(conf->Guards[1].log, state + "/logs/guard.log");
}

TEST_F(LoadConfigTest, ControlModeIsAnOctalText) {
  // Only a JSON string of octal digits is used, with or without a leading zero. A JSON number such
  // as 660, an empty string, a digit like 9, a stray letter or the oversized "777777" all give the
  // default 0600. None of these is an error: Ok also requires the error text to be empty.
  struct Case {
    const char* mode;
    int32_t want;
  } cases[] = {{R"("660")", 0660}, {R"("0640")", 0640}, {R"("640")", 0640}, {"660", 0600},
               {R"("9")", 0600},   {R"("")", 0600},     {R"("6a0")", 0600}, {R"("777777")", 0600}};
  for (const auto& c : cases) {
    const auto conf = Ok(std::string(R"({"control": {"mode": )") + c.mode + "}}");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->ControlMode, c.want) << c.mode;
  }
}

TEST_F(LoadConfigTest, MembersOfTheWrongTypeCountAsAbsent) {
  // A member of the wrong JSON type silently keeps its default: the string "5" leaves
  // stop_timeout_s at 8, and the string "false" leaves the service enabled. This covers the member
  // as a whole. A right-typed member with unusable contents, such as an object inside args or a
  // fractional number, is an error instead, as ValuesAreRangeChecked shows.
  const auto conf = Ok(R"({"state_dir": 5, "control": "x", "guards": {},
    "services": [{"name": "web", "command": "w", "restart": 1, "stop_timeout_s": "5", "enabled": "false",
                  "args": "x", "env": ["A=1"], "start_after": "db", "health": "tcp"}],
    "jobs": [{"name": "j", "command": "c", "schedule": "daily 4:00", "timeout_s": true, "persistent": 1}]})");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->StateDir, dir_.path() + "/state");
  const TServiceDef& s = conf->Services[0];
  EXPECT_EQ(s.restart, "on-failure");
  EXPECT_EQ(s.stop_timeout_s, 8);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.args.empty());
  EXPECT_TRUE(s.env.empty());
  EXPECT_TRUE(s.start_after.empty());
  EXPECT_EQ(s.health.type, "none");
  EXPECT_EQ(s.health.host, "127.0.0.1");
  EXPECT_EQ(conf->Jobs[0].timeout_s, 300);
  EXPECT_FALSE(conf->Jobs[0].persistent);
}

TEST_F(LoadConfigTest, FileLevelFailuresGiveOneMessage) {
  const std::string folder = dir_.path();
  // A directory exists but is not a config file, so it gets the same message as a missing path.
  EXPECT_FALSE(LoadConfig(folder, error_));
  EXPECT_EQ(error_, "config file not found: " + folder);
  EXPECT_FALSE(LoadConfig(folder + "/none.json", error_));
  EXPECT_EQ(error_, "config file not found: " + folder + "/none.json");
  const std::string dangling = folder + "/dangling.json";
  // The check follows symbolic links, so a link whose target does not exist counts as not found
  // although the link itself is there.
  fs::create_symlink(folder + "/nowhere", dangling);
  EXPECT_FALSE(LoadConfig(dangling, error_));
  EXPECT_EQ(error_, "config file not found: " + dangling);

  // In turn: an empty file, only white space, an unfinished object, a trailing comma and a byte
  // that is not valid UTF-8. rfind with position 0 tests for a prefix, which leaves the parser's
  // own explanation after it unpinned.
  for (const char* text : {"", "  \n", "{", "{\"a\": 1,}", "\"\xff\""}) {
    EXPECT_EQ(Errors(text).rfind("config is not valid JSON: ", 0), 0u) << text;
  }
  // Well-formed JSON is not enough; the top level has to be an object, and neither an array nor a
  // string will do.
  EXPECT_EQ(Errors("[1, 2]"), "config must be a JSON object");
  EXPECT_EQ(Errors("\"text\""), "config must be a JSON object");
}

TEST_F(LoadConfigTest, FileThatCannotBeOpenedIsNotValidJson) {
  const std::string path = dir_.File("sock.json");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so copying at most one byte less than the array keeps it
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates a socket file at the path. It passes the existence check, but open() fails on
  // a socket whatever its permissions, even for root, so the load gets as far as reading and
  // reports the JSON message instead of "not found".
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string error;
  EXPECT_FALSE(LoadConfig(path, error));
  EXPECT_EQ(error.rfind("config is not valid JSON: ", 0), 0u) << error;
}

// Each case is the "services", "jobs" and "guards" part of a file and the
// whole error text it must give.
TEST_F(LoadConfigTest, EveryProblemIsReportedAsOneLine) {
  // Duplicate names are found without regard to case ("api" and "API"), but start_after needs the
  // exact name, so "A" does not find "a". A cycle message lists the services that can never start,
  // including those that merely wait for the cycle: c depends on a and is listed, while d is not.
  // When a start_after name is unknown, the cycle of c on itself goes unmentioned. A port given as
  // the string "8080" counts as absent, hence "needs a port".
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"("services": [{"command": "x"}])", "service #1 has no name\n"},
      {R"("services": [{"name": "api", "command": "x"}, {"name": "API", "command": "x"}])",
       "duplicate service name \"API\"\n"},
      {R"("services": [{"name": "web"}])", "service \"web\" has no command\n"},
      {R"("services": [{"name": "web", "command": "x", "restart": "sometimes"}])",
       "service \"web\": restart must be always, on-failure or never\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "ping"}}])",
       "service \"web\": unknown health type \"ping\"\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "tcp", "port": "8080"}}])",
       "service \"web\": tcp health needs a port\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "unix"}}])",
       "service \"web\": unix health needs a socket\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "http"}}])",
       "service \"web\": http health needs a url\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "command"}}])",
       "service \"web\": command health needs a command\n"},
      {R"("services": [{"name": "web", "command": "x", "adopt_if_healthy": true}])",
       "service \"web\": adopt_if_healthy needs a health check\n"},
      {R"("services": [{"name": "a", "command": "x", "start_after": ["a"]}])",
       "start_after forms a cycle involving: a\n"},
      {R"("services": [{"name": "a", "command": "x", "start_after": ["b"]},
                       {"name": "b", "command": "x", "start_after": ["a"]},
                       {"name": "c", "command": "x", "start_after": ["a"]},
                       {"name": "d", "command": "x"}])",
       "start_after forms a cycle involving: a b c\n"},
      {R"("services": [{"name": "b", "command": "x", "start_after": ["x", "A"]}, {"name": "a", "command": "x"},
                       {"name": "c", "command": "x", "start_after": ["c"]}])",
       "service \"b\" starts after unknown service \"x\"\nservice \"b\" starts after unknown service \"A\"\n"},
      {R"("jobs": [{"command": "x", "schedule": "every 1s"}])", "job #1 has no name\n"},
      {R"("jobs": [{"name": "j", "command": "x", "schedule": "every 1s"},
                   {"name": "J", "command": "x", "schedule": "every 1s"}])",
       "duplicate job name \"J\"\n"},
      {R"("jobs": [{"name": "j", "schedule": "every 1s"}])", "job \"j\" has no command\n"},
      {R"("jobs": [{"name": "j", "command": "x"}])", "job \"j\": empty schedule\n"},
      {R"("jobs": [{"name": "j", "command": "x", "schedule": "every 1s", "overlap": "queue"}])",
       "job \"j\": overlap must be skip or kill\n"},
      {R"("jobs": [{"name": "j", "command": "x", "schedule": "every 1s", "timeout_s": 0}])",
       "job \"j\": timeout_s must be at least 1\n"},
      {R"("jobs": [{"name": "j", "command": "x", "schedule": "hourly 5"}],
          "guards": [{"enabled": false}])",
       "job \"j\": unknown schedule kind: hourly\n"},
      {R"("guards": [{"manifest": "m"}])", "guard \"guard1\" needs a root\n"},
      {R"("guards": [{"name": "g", "root": "r"}])", "guard \"g\" needs a manifest\n"},
      {R"("guards": [{"name": "g", "root": "r", "manifest": "m", "restore": "move"}])",
       "guard \"g\": restore must be none or copy\n"},
      {R"("guards": [{"name": "g", "root": "r", "manifest": "m", "restore": "copy"}])",
       "guard \"g\": restore=copy needs restore_from\n"},
      {R"("guards": [{"name": "g", "root": "r", "manifest": "m", "interval_s": 0}])",
       "guard \"g\": interval_s must be at least 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Errors(std::string("{") + c.body + "}"), c.error) << c.body;
}

// Values that cannot work at run time are refused when the file is loaded.
TEST_F(LoadConfigTest, ValuesAreRangeChecked) {
  // "/tmp/" is 5 bytes, so 5 + 103 = 108. A Unix socket address holds 108 bytes on Linux including
  // the terminating zero, which leaves 107 for the path.
  const std::string long_path = "/tmp/" + std::string(103, 's');  // 108 bytes
  // The fields are std::string here because some cases are assembled at run time around long_path.
  // The health interval and timeout are checked even when no health type is set. Whole numbers
  // must fit in 32 bits, which 4294967296 (2^32) does not. Two names that differ may still collide
  // once turned into file names: "a b" and "a/b" both become "a_b", and the later entry is named
  // first in the message.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "tcp", "port": 65536}}])",
       "service \"web\": tcp health port must be at most 65535\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "tcp", "port": 80, "host": "example.org"}}])",
       "service \"web\": tcp health host must be an IPv4 address or localhost\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "tcp", "port": 80, "host": "::1"}}])",
       "service \"web\": tcp health host must be an IPv4 address or localhost\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"type": "unix", "socket": ")" + long_path + R"("}}])",
       "service \"web\": unix health socket path is longer than 107 bytes\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"interval_s": 0}}])",
       "service \"web\": health interval_s must be at least 1\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"timeout_s": -1}}])",
       "service \"web\": health timeout_s must not be negative\n"},
      {R"("services": [{"name": "web", "command": "x", "stop_timeout_s": -1}])",
       "service \"web\": stop_timeout_s must not be negative\n"},
      {R"("services": [{"name": "web", "command": "x", "backoff_min_s": -1}])",
       "service \"web\": backoff_min_s must not be negative\n"},
      {R"("services": [{"name": "web", "command": "x", "backoff_min_s": -5, "backoff_max_s": -2}])",
       "service \"web\": backoff_min_s must not be negative\nservice \"web\": backoff_max_s must not be negative\n"},
      {R"("services": [{"name": "web", "command": "x", "backoff_min_s": 10, "backoff_max_s": 5}])",
       "service \"web\": backoff_min_s must not be above backoff_max_s\n"},
      {R"("services": [{"name": "web", "command": "x", "restart_window_s": -1}])",
       "service \"web\": restart_window_s must not be negative\n"},
      {R"("jobs": [{"name": "a b", "command": "x", "schedule": "every 1m"}, {"name": "a/b", "command": "x", "schedule": "every 1m"}])",
       "job \"a/b\" and job \"a b\" share the file name \"a_b\"\n"},
      {R"("services": [{"name": "web", "command": "x", "max_restarts": 2.5}])",
       "service \"web\": max_restarts must be a whole number of at most 32 bits\n"},
      {R"("services": [{"name": "web", "command": "x", "health": {"failures": 4294967296}}])",
       "service \"web\": health failures must be a whole number of at most 32 bits\n"},
      {R"("jobs": [{"name": "j", "command": "x", "schedule": "every 1s", "timeout_s": 1e300}])",
       "job \"j\": timeout_s must be a whole number of at most 32 bits\n"},
      {R"("services": [{"name": "web/api", "command": "x"}, {"name": "web_api", "command": "x"}])",
       "service \"web_api\" and service \"web/api\" share the file name \"web_api\"\n"},
      {R"("control": {"socket": ")" + long_path + R"("})",
       "control socket path is longer than 107 bytes: " + long_path + "\n"},
      {R"("services": [1, {"name": "web", "command": "x", "args": [{"a": 1}], "env": {"A": null}}])",
       "service #1 is not a JSON object\nservice \"web\": args holds a value that is not text\n"
       "service \"web\": env \"A\" is not text\n"},
      {R"("vars": {"A": [1]}, "jobs": ["x"], "guards": [null])",
       "vars \"A\" is not text\njob #1 is not a JSON object\nguard #1 is not a JSON object\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Errors("{" + c.body + "}"), c.error) << c.body;

  // 5 + 102 = 107 bytes, the longest path that is accepted. Together with port 65535 and the host
  // "localhost" below, it checks the permitted side of limits whose other side is refused above.
  const std::string fits = "/tmp/" + std::string(102, 's');  // 107 bytes
  EXPECT_TRUE(Ok(R"({"control": {"socket": ")" + fits + R"("}, "services": [{"name": "w", "command": "x",
      "health": {"type": "unix", "socket": ")" +
                 fits + R"("}}, {"name": "v", "command": "x",
      "health": {"type": "tcp", "port": 65535, "host": "localhost"}}]})"));
  // A back-off of 0 means an immediate restart and stays allowed.
  EXPECT_TRUE(Ok(R"({"services": [{"name": "w", "command": "x", "backoff_min_s": 0, "backoff_max_s": 0,
      "restart_window_s": 0}]})"));
}

TEST_F(LoadConfigTest, AllProblemsOfAFileComeAtOnce) {
  // Messages follow the order services, jobs, guards, and within each list the order of the file.
  // One bad entry does not stop the checks: the second web is reported as a duplicate and then
  // also for its missing command and its restart value. The service "ok" waits for itself, yet no
  // cycle is reported alongside these other problems.
  const std::string error = Errors(R"({"services": [
      {"name": "web", "command": "x", "health": {"type": "tcp"}},
      {"name": "web", "restart": "no"},
      {"name": "ok", "command": "x", "start_after": ["ok"]}],
    "jobs": [{"name": "j", "command": "x", "schedule": "daily 25:00", "overlap": "both"}],
    "guards": [{"name": "g"}]})");
  EXPECT_EQ(error,
            "service \"web\": tcp health needs a port\n"
            "duplicate service name \"web\"\n"
            "service \"web\" has no command\n"
            "service \"web\": restart must be always, on-failure or never\n"
            "job \"j\": daily needs HH:MM\n"
            "job \"j\": overlap must be skip or kill\n"
            "guard \"g\" needs a root\n"
            "guard \"g\" needs a manifest\n");
}

TEST_F(LoadConfigTest, ServicesAndJobsMayShareNames) {
  // Names have to be unique within the services and within the jobs, but not across the two lists.
  EXPECT_TRUE(Ok(R"({"services": [{"name": "x", "command": "c"}],
                     "jobs": [{"name": "x", "command": "c", "schedule": "every 1m"}]})"));
}

TEST_F(LoadConfigTest, StartOrderFollowsTheBackwardPasses) {
  // The expected orders are those of repeated passes from the last service to the first, each
  // taking the services whose start_after names have all been placed. In the first case the pass
  // takes C, skips B because A is not placed yet, and takes A; the next pass takes B, giving C, A,
  // B. Independent services therefore come out in reverse file order. In the last case one pass is
  // enough: base, r, l, top.
  struct Case {
    const char* services;
    std::vector<std::string> order;
  } cases[] = {
      {R"([{"name": "A"}, {"name": "B", "start_after": ["A"]}, {"name": "C"}])", {"C", "A", "B"}},
      {R"([{"name": "A"}, {"name": "B"}, {"name": "C"}])", {"C", "B", "A"}},
      {R"([{"name": "C", "start_after": ["B"]}, {"name": "B", "start_after": ["A"]}, {"name": "A"}])", {"A", "B", "C"}},
      {R"([{"name": "A", "start_after": ["B"]}, {"name": "B", "start_after": ["C"]}, {"name": "C"}])", {"C", "B", "A"}},
      {R"([{"name": "top", "start_after": ["l", "r"]}, {"name": "l", "start_after": ["base"]},
           {"name": "r", "start_after": ["base"]}, {"name": "base"}])",
       {"base", "r", "l", "top"}},
  };
  for (const auto& c : cases) {
    std::string text = c.services;
    // Every service needs a command; add one to each object.
    for (size_t at = 0; (at = text.find("{\"name\"", at)) != std::string::npos; at += 2) {
      // Inserting just after the brace turns {"name" into {"command": "x", "name", so the same
      // object cannot match again and the loop ends after the last one.
      text.insert(at + 1, "\"command\": \"x\", ");
    }
    const auto conf = Ok("{\"services\": " + text + "}");
    ASSERT_TRUE(conf) << c.services;
    EXPECT_EQ(Names(*conf), c.order) << c.services;
  }
}

TEST(FindService, MatchesTheExactName) {
  // Built by hand, because a loaded file could not contain both names: they differ only in case
  // and would be refused as duplicates.
  TSupConfig conf;
  conf.Services.resize(2);
  conf.Services[0].name = "web";
  conf.Services[1].name = "Web";
  // The result points at the element inside conf, not at a copy, so it is valid only as long as
  // the Services vector is neither destroyed nor reallocated.
  EXPECT_EQ(FindService(conf, "Web"), &conf.Services[1]);
  EXPECT_EQ(FindService(conf, "WEB"), nullptr);
}

// Compares a default T with another default T in which one change was made, and expects the given
// answer for each change. A change must set something other than the default: with same false it
// would fail otherwise, but with same true it would pass without proving anything. The label is
// printed on failure, since the lambdas cannot be told apart.
template <typename T>
void ExpectSameAs(const std::vector<std::pair<const char*, std::function<void(T&)>>>& changes, bool same) {
  for (const auto& [field, change] : changes) {
    const T running;
    T fresh;
    change(fresh);
    EXPECT_EQ(running.SameAs(fresh), same) << field;
  }
}

TEST(SameAs, ServiceComparesOnlyWhatNeedsARestart) {
  using S = TServiceDef;
  // Changes in this first list make SameAs return false: what is run, where and with which
  // arguments and environment, whether it is enabled or may be adopted, and the kind and target of
  // the health check.
  ExpectSameAs<S>({{"command", [](S& s) { s.command = "y"; }},
                   {"cwd", [](S& s) { s.cwd = "/"; }},
                   {"args", [](S& s) { s.args = {"a"}; }},
                   {"env", [](S& s) { s.env = {"A=1"}; }},
                   {"health.type", [](S& s) { s.health.type = "tcp"; }},
                   {"health.port", [](S& s) { s.health.port = 1; }},
                   {"health.socket", [](S& s) { s.health.socket = "s"; }},
                   {"health.url", [](S& s) { s.health.url = "u"; }},
                   {"health.command", [](S& s) { s.health.command = "c"; }},
                   {"enabled", [](S& s) { s.enabled = false; }},
                   {"adopt_if_healthy", [](S& s) { s.adopt_if_healthy = true; }}},
                  false);
  // Changes in this second list leave SameAs true; they include the restart policy, the start
  // order, the time limits and the log size. Entries that set several fields at once show only
  // that none of them counts.
  ExpectSameAs<S>(
      {{"name", [](S& s) { s.name = "other"; }},
       {"restart", [](S& s) { s.restart = "always"; }},
       {"start_after", [](S& s) { s.start_after = {"x"}; }},
       {"stop_timeout_s", [](S& s) { s.stop_timeout_s = 1; }},
       {"backoff", [](S& s) { s.backoff_min_s = s.backoff_max_s = 2; }},
       {"stable_after_s", [](S& s) { s.stable_after_s = 1; }},
       {"max_restarts", [](S& s) { s.max_restarts = 1; }},
       {"restart_window_s", [](S& s) { s.restart_window_s = 1; }},
       {"log_max_kb", [](S& s) { s.log_max_kb = 1; }},
       {"health.host", [](S& s) { s.health.host = "10.0.0.1"; }},
       {"health.args", [](S& s) { s.health.args = {"a"}; }},
       {"health timings",
        [](S& s) { s.health.interval_s = s.health.timeout_s = s.health.failures = s.health.start_grace_s = 1; }}},
      true);
  // Lists compare entry by entry, not as text that could join two lines.
  TServiceDef a, b;
  // Joined with newlines, both lists would read "x\ny" and look equal, although one holds a single
  // argument and the other two.
  a.args = {"x\ny"};
  b.args = {"x", "y"};
  EXPECT_FALSE(a.SameAs(b));
}

TEST(SameAs, JobComparesEverythingButTheLogSize) {
  using J = TJobDef;
  // For a job the timings count as well, unlike those of a service: a changed timeout_s or
  // random_delay_s makes the definitions differ.
  ExpectSameAs<J>({{"command", [](J& j) { j.command = "y"; }},
                   {"cwd", [](J& j) { j.cwd = "/"; }},
                   {"args", [](J& j) { j.args = {"a"}; }},
                   {"env", [](J& j) { j.env = {"A=1"}; }},
                   {"schedule", [](J& j) { j.schedule = "every 1s"; }},
                   {"timeout_s", [](J& j) { j.timeout_s = 1; }},
                   {"overlap", [](J& j) { j.overlap = "kill"; }},
                   {"enabled", [](J& j) { j.enabled = false; }},
                   {"persistent", [](J& j) { j.persistent = true; }},
                   {"run_at_start", [](J& j) { j.run_at_start = true; }},
                   {"random_delay_s", [](J& j) { j.random_delay_s = 1; }}},
                  false);
  // Neither a different name nor a different log size makes two jobs differ.
  ExpectSameAs<J>({{"name", [](J& j) { j.name = "other"; }}, {"log_max_kb", [](J& j) { j.log_max_kb = 1; }}}, true);
}

TEST(SameAs, GuardComparesEverythingButTheName) {
  using G = TGuardDef;
  // The output paths log and flag_file count here too, and so does the interval, so any setting of
  // a guard apart from its name makes it different.
  ExpectSameAs<G>({{"enabled", [](G& g) { g.enabled = false; }},
                   {"manifest", [](G& g) { g.manifest = "m"; }},
                   {"root", [](G& g) { g.root = "r"; }},
                   {"interval_s", [](G& g) { g.interval_s = 1; }},
                   {"restore", [](G& g) { g.restore = "copy"; }},
                   {"restore_from", [](G& g) { g.restore_from = "f"; }},
                   {"log", [](G& g) { g.log = "l"; }},
                   {"flag_file", [](G& g) { g.flag_file = "f"; }}},
                  false);
  ExpectSameAs<G>({{"name", [](G& g) { g.name = "other"; }}}, true);
}

}  // namespace
