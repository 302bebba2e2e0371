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

}  // namespace
