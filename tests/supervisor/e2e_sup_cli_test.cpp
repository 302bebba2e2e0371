// vlmsupervisor's command line as a user meets it: usage, unknown commands,
// `check` and `service-file`, including the outside validators of the texts.
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The built program goes in front as argv[0], so callers pass only what a user would type after
// its name. Nothing is checked here: exit code, stdout and stderr come back for the test to judge.
vt::RunResult Sup(const std::vector<std::string>& args, const vt::RunOptions& opts = {}) {
  std::vector<std::string> argv = {vt::BinPath("vlmsupervisor")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vt::Run(argv, opts);
}

// Full path of a program on PATH, or empty.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without a PATH the stream is empty, the loop body does not run and the caller gets the empty
  // string that means not found.
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    // An empty PATH entry is passed over, since its candidate would be "/name" in the root folder.
    // The first match wins, as in a shell's own search.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Shared by the refusals below in which the kind is absent, unknown or not the first word after
// service-file.
const char kKinds[] = "service-file kinds: systemd-user | systemd-system | launchd   (Windows: not yet available)\n";

TEST(SupCli, NoArgumentPrintsUsage) {
  const auto r = Sup({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "usage: vlmsupervisor run|check|ctl|service-file --config FILE ...\n");
  EXPECT_EQ(r.err, "");
}

TEST(SupCli, UnknownCommandIsAUsageError) {
  // The complaint is about the command word alone, and the usage text appears on neither stream.
  // With no argument at all, usage goes to stdout instead.
  const auto r = Sup({"foo", "--config", "x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown command: foo\n");
}

TEST(SupCli, CheckNeedsConfig) {
  // Three ways to leave the file out: no flag, a flag with nothing after it, and the same behind a
  // stray word. A --config that ends the command line counts as missing, not as an empty name.
  for (const auto& args : {std::vector<std::string>{"check"}, {"check", "--config"}, {"check", "x", "--config"}}) {
    const auto r = Sup(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.err, "check needs --config FILE\n");
  }
}

TEST(SupCli, CheckSummarisesInStartOrder) {
  vt::TempDir dir;
  // The definitions leave out some settings on purpose, so the summary shows defaults beside given
  // values: A has no restart, backup no timeout or overlap, and the guard no name.
  const std::string config = dir.Write("sup.json", R"({
    "vars": {"BIN": "/opt/velmora/bin"},
    "state_dir": "/var/lib/velmora",
    "services": [
      {"name": "A", "command": "${BIN}/a"},
      {"name": "B", "command": "${BIN}/b", "start_after": ["A"], "restart": "always",
       "health": {"type": "tcp", "port": 8080}, "adopt_if_healthy": true},
      {"name": "C", "command": "${BIN}/c", "restart": "never"},
      {"name": "D", "command": "${BIN}/d", "start_after": ["C", "B"]}
    ],
    "jobs": [
      {"name": "backup", "command": "${BIN}/backup", "schedule": "  Weekly SUN 4:00 ", "persistent": true},
      {"name": "tick", "command": "${BIN}/tick", "schedule": "every 5m", "timeout_s": 30, "overlap": "kill"}
    ],
    "guards": [{"root": "/srv/www", "manifest": "/srv/manifest.json", "interval_s": 10,
                "restore": "copy", "restore_from": "/srv/keep"}]
  })");
  vt::RunOptions opts;
  // The config is named relative to this folder, yet the first line of the summary must give its
  // full path.
  opts.cwd = dir.path();
  const auto r = Sup({"check", "--config", "sup.json"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // B waits for A, and D for both C and B, so D comes last. The exact text also pins C ahead of A,
  // which the file lists the other way round. Schedules are shown in a normal form: "  Weekly SUN
  // 4:00 " becomes "weekly sun 04:00", and 5m becomes 5 x 60 = 300s. The unnamed guard is shown as
  // guard1.
  EXPECT_EQ(r.out, "configuration OK: " + config +
                       "\n"
                       "  state /var/lib/velmora   logs /var/lib/velmora/logs   control /var/lib/velmora/sup.sock\n"
                       "  services, in start order:\n"
                       "    C  restart=never  health=none\n"
                       "    A  restart=on-failure  health=none\n"
                       "    B  restart=always  health=tcp  after A  adopt-if-healthy\n"
                       "    D  restart=on-failure  health=none  after C,B\n"
                       "  jobs:\n"
                       "    backup  weekly sun 04:00  timeout 300 s  persistent  overlap=skip\n"
                       "    tick  every 300s  timeout 30 s  overlap=kill\n"
                       "  guards:\n"
                       "    guard1  root /srv/www  every 10 s  restore=copy\n");
  EXPECT_FALSE(fs::exists("/var/lib/velmora/sup.sock")) << "check creates nothing";
}

TEST(SupCli, CheckOfAnEmptyObjectShowsTheDefaults) {
  vt::TempDir dir;
  const std::string config = dir.Write("sup.json", "{}");
  const auto r = Sup({"check", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without a state_dir the state folder sits beside the config file, and logs and socket sit
  // under it. The three headings are printed even when nothing is listed below them.
  const std::string state = dir.path() + "/state";
  EXPECT_EQ(r.out, "configuration OK: " + config + "\n  state " + state + "   logs " + state + "/logs   control " +
                       state + "/sup.sock\n  services, in start order:\n  jobs:\n  guards:\n");
  EXPECT_FALSE(fs::exists(state));
}

// Faults are collected, not stopped at the first, with services before jobs. "web" and "Web" clash
// because names are compared without regard to case. "every 90" fails for want of a unit. The
// service db, which waits for itself, is not reported here, as the other faults hold back the
// dependency check.
TEST(SupCli, CheckListsEveryFault) {
  vt::TempDir dir;
  const std::string config = dir.Write("sup.json", R"({"services": [
      {"name": "web", "command": "w", "health": {"type": "tcp"}},
      {"name": "Web", "command": "w"},
      {"name": "db", "command": "d", "start_after": ["db"]}],
    "jobs": [{"name": "j1", "command": "x", "schedule": "every 90"},
             {"name": "j2", "command": "x", "schedule": "monthly 1st 09:00"}]})");
  const auto r = Sup({"check", "--config", config});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "configuration is invalid:\n"
            "service \"web\": tcp health needs a port\n"
            "duplicate service name \"Web\"\n"
            "job \"j1\": interval must end in s, m or h: 90\n"
            "job \"j2\": bad monthly schedule\n");

  // Dependency errors come once every definition is sound.
  const std::string cycle = dir.Write("cycle.json", R"({"services": [
      {"name": "a", "command": "x", "start_after": ["b"]}, {"name": "b", "command": "x", "start_after": ["a"]}]})");
  // Each of the two waits for the other, so no start order exists. The definitions are otherwise
  // sound, which lets the check get as far as the cycle.
  const auto c = Sup({"check", "--config", cycle});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.err, "configuration is invalid:\nstart_after forms a cycle involving: a b\n");
}

TEST(SupCli, CheckOfAMissingOrBrokenFile) {
  vt::TempDir dir;
  const auto missing = Sup({"check", "--config", dir.File("none.json")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "configuration is invalid:\nconfig file not found: " + dir.File("none.json"));

  const auto broken = Sup({"check", "--config", dir.Write("bad.json", "{\"services\": [")});
  EXPECT_EQ(broken.exit_code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is left open, as the parser's own wording may change.
  EXPECT_EQ(broken.err.rfind("configuration is invalid:\nconfig is not valid JSON: ", 0), 0u) << broken.err;
}

// Builds the whole user unit around one varying value. The caller passes exec_start exactly as the
// unit must hold it, with any quoting already done, because it is inserted unchanged.
std::string SystemdUserText(const std::string& exec_start) {
  return "# ~/.config/systemd/user/aivelmora-supervisor.service   (systemctl --user enable --now "
         "aivelmora-supervisor)\n"
         "[Unit]\n"
         "Description=AI Velmora supervisor (engine, jobs, guard)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec_start +
         "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "# the supervisor stops its children itself, in order; only SIGTERM it, and give it time\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

TEST(SupCli, ServiceFileTexts) {
  vt::TempDir dir;
  vt::RunOptions opts;
  opts.cwd = dir.path();
  // A fixed HOME makes the ~/sup.json used below come out as /home/u/sup.json whoever runs the
  // test.
  opts.env["HOME"] = "/home/u";

  // A service does not start in the folder where this command was typed, so the relative
  // conf/sup.json must be written out in full. No such file has been created: the text is made
  // without reading the configuration.
  const auto user =
      Sup({"service-file", "systemd-user", "--config", "conf/sup.json", "--binary", "/usr/bin/vlmsupervisor"}, opts);
  EXPECT_EQ(user.exit_code, 0) << user.err;
  EXPECT_EQ(user.out, SystemdUserText("/usr/bin/vlmsupervisor run --config " + dir.path() + "/conf/sup.json"));

  // The two options come in the other order here, which must make no difference. Only the kind has
  // a fixed place.
  const auto sys =
      Sup({"service-file", "systemd-system", "--binary", "/usr/bin/vlmsupervisor", "--config", "~/sup.json"}, opts);
  EXPECT_EQ(sys.exit_code, 0) << sys.err;
  EXPECT_EQ(sys.out,
            "# /etc/systemd/system/aivelmora-supervisor.service   (run as a dedicated unprivileged user)\n"
            "[Unit]\n"
            "Description=AI Velmora supervisor (engine, jobs, guard)\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=aivelmora\n"
            "ExecStart=/usr/bin/vlmsupervisor run --config /home/u/sup.json\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=60\n"
            "NoNewPrivileges=true\n"
            "ProtectSystem=full\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Both paths are absolute, so this call needs neither the working folder nor the HOME set above.
  // Each argument gets a string element of its own, so the command line is never split at spaces.
  const auto plist =
      Sup({"service-file", "launchd", "--config", "/etc/v/sup.json", "--binary", "/opt/v/vlmsupervisor"});
  EXPECT_EQ(plist.exit_code, 0) << plist.err;
  EXPECT_EQ(
      plist.out,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- ~/Library/LaunchAgents/org.aivelmora.supervisor.plist   (launchctl load -w <file>) -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>org.aivelmora.supervisor</string>\n"
      "  <key>ProgramArguments</key><array><string>/opt/v/vlmsupervisor</string><string>run</string>"
      "<string>--config</string><string>/etc/v/sup.json</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardErrorPath</key><string>/tmp/aivelmora-supervisor.log</string>\n"
      "</dict></plist>\n");
}

TEST(SupCli, ServiceFileDefaultsToItsOwnPath) {
  const std::string bin = vt::BinPath("vlmsupervisor");
  const auto direct = Sup({"service-file", "systemd-user", "--config", "/etc/sup.json"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  // The newlines at both ends make the search match one whole line, so extra arguments or a longer
  // path would fail. The path is made absolute and tidied, but symbolic links in it are not
  // resolved.
  const std::string want =
      "\nExecStart=" + fs::absolute(bin).lexically_normal().string() + " run --config /etc/sup.json\n";
  EXPECT_NE(direct.out.find(want), std::string::npos) << direct.out;

  // Started by name through PATH, the program still names its real file.
  vt::RunOptions opts;
  // The built program's folder comes first, so an installed copy elsewhere on PATH cannot be
  // picked up. The system folders stay for whatever else is needed.
  opts.env["PATH"] = fs::path(bin).parent_path().string() + ":/usr/bin:/bin";
  const auto by_name =
      vt::Run({"/bin/sh", "-c", "exec vlmsupervisor service-file systemd-user --config /etc/sup.json"}, opts);
  EXPECT_EQ(by_name.exit_code, 0) << by_name.err;
  // Started this way, the program is given a bare name with no folder in it, so it has to find its
  // file by other means. The expected path is canonical, with links resolved, unlike the direct
  // call above.
  EXPECT_NE(by_name.out.find("\nExecStart=" + fs::canonical(bin).string() + " run"), std::string::npos) << by_name.out;
}

TEST(SupCli, ServiceFileQuotesPathsForTheirFormat) {
  struct Case {
    const char* kind;
    const char* binary;
    const char* config;
    const char* line;
  } cases[] = {
      {"systemd-user", "/opt/my apps/vlmsupervisor", "/etc/my conf/sup.json",
       "ExecStart=\"/opt/my apps/vlmsupervisor\" run --config \"/etc/my conf/sup.json\""},
      {"systemd-user", "/opt/100%/vlm$x", "/etc/a$b%c\"d'e\\f.json",
       "ExecStart=\"/opt/100%%/vlm$x\" run --config \"/etc/a$$b%%c\\\"d'e\\\\f.json\""},
      {"launchd", "/opt/a&b/<v>", "/etc/x y/sup.json",
       "<string>/opt/a&amp;b/&lt;v&gt;</string><string>run</string><string>--config</string>"
       "<string>/etc/x y/sup.json</string>"},
  };
  // Only the line in question is searched for, as the full texts are compared in ServiceFileTexts.
  for (const auto& c : cases) {
    const auto r = Sup({"service-file", c.kind, "--config", c.config, "--binary", c.binary});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

TEST(SupCli, ServiceFileRefusals) {
  // The kind is judged before the options, so a bare service-file gets the list of kinds and not
  // the complaint about --config. A newline in a path would otherwise begin a new line in a unit,
  // and the byte 0xff occurs in no valid UTF-8. The last case concerns the program's path alone:
  // the same quote in a config path is accepted and escaped.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service-file"}, kKinds},
      {{"service-file", "windows", "--config", "/c"}, kKinds},
      {{"service-file", "--config", "/c", "systemd-user"}, kKinds},
      {{"service-file", "systemd-user"}, "service-file needs --config FILE\n"},
      {{"service-file", "launchd", "--config", "/etc/a\nb"}, "service-file: a path holds a control character\n"},
      {{"service-file", "systemd-user", "--config", "/c", "--binary", "/bin/x\ty"},
       "service-file: a path holds a control character\n"},
      {{"service-file", "launchd", "--config", "/etc/\xff"}, "service-file: a path is not valid UTF-8\n"},
      {{"service-file", "systemd-user", "--config", "/c", "--binary", "/opt/it's/vlm"},
       "service-file: systemd cannot start a program whose path holds a quote or a backslash: /opt/it's/vlm\n"},
  };
  for (const auto& c : cases) {
    const auto r = Sup(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.size();
    // Stdout must stay empty, so that someone redirecting it into a service file does not end up
    // with part of one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// systemd's own checker loads the unit; the program must exist, so the built
// one is copied into folders whose names need quoting.
TEST(SupCli, SystemdUnitPassesSystemdAnalyze) {
  const std::string analyze = FindTool("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  vt::TempDir dir;
  const std::string runtime = dir.File("runtime");
  fs::create_directories(runtime);
  // Replaces the mode with 0700, as a user's runtime folder is expected to belong to its owner
  // alone. It stands in for the login session's folder, which a test machine may not have.
  fs::permissions(runtime, fs::perms::owner_all);
  // The program's folder brings in nothing special, then a space, then % and $. The config name
  // holds a space and $HOME in every round, so even the plain folder tests the quoting of an
  // argument.
  for (const char* folder : {"plain", "with space", "odd 100% $dollar"}) {
    const std::string binary = dir.File(std::string(folder) + "/vlmsupervisor");
    fs::create_directories(fs::path(binary).parent_path());
    // Copied once per folder, outside the loop over kinds, because copy_file fails when the target
    // already exists. The copy keeps the permission bits and so remains executable.
    fs::copy_file(vt::BinPath("vlmsupervisor"), binary);
    for (const char* kind : {"systemd-user", "systemd-system"}) {
      const auto text = Sup(
          {"service-file", kind, "--config", dir.File(std::string(folder) + "/sup $HOME.json"), "--binary", binary});
      // A failure here ends the whole test, since there would be no unit to check. The verdict
      // further down uses EXPECT, so one bad combination does not hide the others.
      ASSERT_EQ(text.exit_code, 0) << text.err;
      // Each round overwrites the same file. The name has to end in .service, because systemd
      // takes the unit's type from it.
      const std::string unit = dir.Write("units/aivelmora-supervisor.service", text.out);
      vt::RunOptions opts;
      opts.env["XDG_RUNTIME_DIR"] = runtime;
      opts.timeout_ms = 90000;  // systemd-analyze alone took over 30 s on a loaded machine
      std::vector<std::string> argv = {analyze};
      // User units are checked with --user, which must come before the verb. Without it the system
      // manager's rules apply.
      if (std::string(kind) == "systemd-user") argv.push_back("--user");
      argv.insert(argv.end(), {"verify", unit});
      const auto v = vt::Run(argv, opts);
      EXPECT_EQ(v.exit_code, 0) << kind << " in " << folder << "\n" << text.out << v.out << v.err;
    }
  }
}

TEST(SupCli, LaunchdPlistIsWellFormedXml) {
  const std::string xmllint = FindTool("xmllint");
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
  vt::TempDir dir;
  // Holds the characters XML reserves, and a space. The program need not exist, as nothing here
  // starts it.
  const std::string binary = "/opt/R&D <test>/vlmsupervisor";
  const auto text = Sup({"service-file", "launchd", "--config", "/etc/a&b/sup.json", "--binary", binary});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string plist = dir.Write("velmora.plist", text.out);
  // --nonet keeps xmllint from fetching the DTD that the plist names, so the test does not depend
  // on a network.
  const auto lint = vt::Run({xmllint, "--noout", "--nonet", plist});
  EXPECT_EQ(lint.exit_code, 0) << text.out << lint.err;
  // string() gives the text with its entities decoded, so it must equal the original path and not
  // the escaped form. The array holds program, run, --config and file, which makes the program
  // element 1 and the config element 4.
  const auto program = vt::Run({xmllint, "--nonet", "--xpath", "string(//array/string[1])", plist});
  EXPECT_EQ(program.out, binary + "\n");
  const auto config = vt::Run({xmllint, "--nonet", "--xpath", "string(//array/string[4])", plist});
  EXPECT_EQ(config.out, "/etc/a&b/sup.json\n");
}

}  // namespace
