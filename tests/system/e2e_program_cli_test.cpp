// Every program's --help and version answers: the usage on standard output
// with exit code 0, naming each of the program's modes (or the fixed text
// that points to it), and one version text per program.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

vt::RunResult RunProgram(const std::vector<std::string>& args) {
  vt::RunOptions opts;
  opts.timeout_ms = 20000;
  opts.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::string> argv{vt::BinPath(args[0])};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return vt::Run(argv, opts);
}

TEST(ProgramCli, HelpNamesEveryModeAndVersionIsOne) {
  struct Case {
    std::string program;
    std::vector<std::string> modes;  // each named in the usage
    std::vector<std::string> version_args;
    std::string version;    // the whole version answer
    std::string help = {};  // the whole help answer, where it is fixed
  } cases[] = {
      {"vlmengine",
       {"detect", "test", "legacy", "localchat", "gemini", "prompt", "clean", "intake", "route", "loop", "fs", "exec",
        "history", "relay", "crud", "signin-hint", "serve", "run", "record"},
       {"version"},
       "vlmengine 1.4.0 (legacy mode for agent_loop.sh, localchat, gemini, prompt, clean, signin-hint, intake, "
       "route, loop, fs, exec, history, crud, relay, run, serve, detect, test)\n"},
      {"vlmserver", {"run", "check"}, {"version"}, "vlmserver 1.0.0 (run, check, version)\n"},
      {"vlmsupervisor",
       {"run",     "check",    "ctl",      "service-file", "status",       "ping",           "start",   "stop",
        "restart", "signal",   "--sig",    "--scope",      "run-job",      "logs",           "--lines", "guard-check",
        "reload",  "shutdown", "--socket", "--token-file", "systemd-user", "systemd-system", "launchd", "--binary"},
       {"version"},
       "vlmsupervisor 0.1.0\n"},
      {"velmora_shell", {"--url", "--check", "--verify", "--kiosk", "--start"}, {"--version"}, "velmora_shell 1.0\n"},
      // Its help points to the usage in the program's header and the README.
      {"vldialog", {}, {"--version"}, "vldialog 1.0\n", "vldialog 1.0 \u2014 see the header of vldialog / README.md\n"},
  };
  for (const Case& c : cases) {
    for (const char* help : {"--help", "-h"}) {
      const vt::RunResult r = RunProgram({c.program, help});
      EXPECT_EQ(r.exit_code, 0) << c.program << " " << help << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.program;
      if (!c.help.empty()) {
        EXPECT_EQ(r.out, c.help) << c.program << " " << help;
      }
      for (const std::string& mode : c.modes) {
        EXPECT_NE(r.out.find(mode), std::string::npos) << c.program << " usage lacks " << mode << ":\n" << r.out;
      }
    }
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.version_args.begin(), c.version_args.end());
    const vt::RunResult v = RunProgram(args);
    EXPECT_EQ(v.exit_code, 0) << c.program;
    EXPECT_EQ(v.out, c.version) << c.program;
  }
}

// scripts/velmora.sh asked for its usage, or given no mode or an unknown one:
// the usage naming every mode, on standard output with exit code 0 when
// asked for, else on standard error with 2; nothing is started. The copy has
// no tree beside it, so a mode that ran would fail at once.
TEST(ProgramCli, ScriptPrintsItsUsageForHelpAndAMissingMode) {
  vt::TempDir dir;
  const std::string script = dir.Write("scripts/velmora.sh", vt::ReadAll(vt::SourcePath("scripts/velmora.sh")));
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool asked;  // the usage on standard output
  } cases[] = {
      {{"--help"}, 0, true}, {{"-h"}, 0, true}, {{"help"}, 0, true}, {{}, 2, false}, {{"demos"}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/bin/bash", script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string label = c.args.empty() ? "(no mode)" : c.args[0];
    vt::RunOptions opts;
    opts.env = {{"HOME", dir.File("home")}};
    opts.timeout_ms = 20000;
    const vt::RunResult r = vt::Run(argv, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << ": " << r.out << r.err;
    const std::string& usage = c.asked ? r.out : r.err;
    EXPECT_EQ(c.asked ? r.err : r.out, "") << label;
    EXPECT_EQ(usage.rfind("usage: scripts/velmora.sh demo|up|down|status|user [TREE]\n", 0), 0u)
        << label << ": " << usage;
    for (const char* mode : {"demo", "up", "down", "status", "user", "help"}) {
      EXPECT_NE(usage.find("\n  " + std::string(mode) + " "), std::string::npos) << label << " lacks " << mode;
    }
  }
  EXPECT_FALSE(vt::Exists(dir.File("home"))) << "a mode ran";
}

}  // namespace
