// vldialog's command line and the checks it makes before any window: the
// display, the GTK runtime and its entry points.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

// Passes each argument as it stands, with no shell to split or expand it. The options are taken by
// value, and the timeout here replaces any the caller set.
vt::RunResult Dialog(const std::vector<std::string>& args, vt::RunOptions opts = {}) {
  std::vector<std::string> argv{vt::BinPath("vldialog")};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.timeout_ms = 60000;  // only a hang; GTK alone loads for seconds on a loaded machine
  return vt::Run(argv, opts);
}

// Keeps the results independent of the desktop the tests are started from. Tests that want a
// particular display put it in env afterwards.
vt::RunOptions NoDisplay() {
  vt::RunOptions opts;
  opts.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return opts;
}

// Arguments are handled from left to right and the first decisive one ends the run: --version
// before --x succeeds, --x before --version is a usage error. A value is a separate argument, so
// --title=x is an unknown option. With no display set, code 2 for a missing mode also shows that
// this check comes before the display check, which would give 4.
TEST(DialogCommandLine, EndsBeforeAnyWindow) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"--version"}, 0, "vldialog 1.0\n", ""},
      {{"--version", "--x"}, 0, "vldialog 1.0\n", ""},
      {{"--x", "--version"}, 2, "", "vldialog: unknown option --x\n"},
      {{"--info", "--title=x"}, 2, "", "vldialog: unknown option --title=x\n"},
      {{},
       2,
       "",
       "vldialog: no mode (--wizard SPEC | --progress | --askpass | --question | --entry | --info | --error | "
       "--check)\n"},
      {{"--title", "T", "--dark"},
       2,
       "",
       "vldialog: no mode (--wizard SPEC | --progress | --askpass | --question | --entry | --info | --error | "
       "--check)\n"},
  };
  for (const auto& c : cases) {
    const auto r = Dialog(c.args, NoDisplay());
    EXPECT_EQ(r.exit_code, c.code) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(DialogCommandLine, HelpPointsToTheUsageAndWinsOverLaterOptions) {
  const vt::RunResult help = Dialog({"-h"}, NoDisplay());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, "vldialog 1.0 \u2014 see the header of vldialog / README.md\n");
  // Comparing with the first run also shows that -h and --help print the same text.
  const vt::RunResult later = Dialog({"--help", "--nonsense"}, NoDisplay());
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.out, help.out);
  EXPECT_EQ(later.err, "");
}

TEST(DialogCommandLine, VersionOnAFullOutputIsAFailure) {
  // Every write to /dev/full fails for lack of space, so an exit code of 0 would mean that the
  // output error went unnoticed. The shell is there for the redirection; the path arrives as $0
  // and needs no quoting in the script, and exec makes the exit code that of vldialog.
  const auto r = vt::Run({"/bin/sh", "-c", "exec \"$0\" --version >/dev/full", vt::BinPath("vldialog")});
  EXPECT_EQ(r.exit_code, 217);
  EXPECT_NE(r.err.find("vldialog: unhandled error: cannot write standard output"), std::string::npos) << r.err;
}

// An empty variable counts as no display, just like an unset one. The fresh XDG_RUNTIME_DIR holds
// no socket, so the Wayland name cannot be served. Callers of --check learn the result from the
// exit code alone, while --info also says it on standard error.
TEST(DialogDisplay, MissingOrUnservedDisplayIsExitFour) {
  vt::TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
  } cases[] = {
      {{}},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
      {{{"DISPLAY", ":4711"}}},  // no X server there
      {{{"WAYLAND_DISPLAY", "wayland-none"}, {"XDG_RUNTIME_DIR", dir.path()}}},
  };
  for (const auto& c : cases) {
    vt::RunOptions opts = NoDisplay();
    opts.env = c.env;
    auto info = Dialog({"--info", "--text", "hello"}, opts);
    EXPECT_EQ(info.exit_code, 4);
    EXPECT_EQ(info.err, "vldialog: no display\n");
    EXPECT_EQ(info.out, "");
    auto check = Dialog({"--check"}, opts);
    EXPECT_EQ(check.exit_code, 4);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.out, "");
  }
}

// The library checks run before the display is opened, so an unserved
// display still shows them.
TEST(DialogBinding, MissingLibraryOrEntryPointIsExitThree) {
  // An empty file under the library's name is found through LD_LIBRARY_PATH but cannot be loaded,
  // which imitates a missing runtime even where GTK is installed.
  vt::TempDir empty;
  empty.Write("libgtk-3.so.0", "");
  struct Case {
    std::string lib_dir;
    std::string mode;
    const char* err;
  } cases[] = {
      {empty.path(), "--info", "vldialog: cannot load libgtk-3.so.0 (GTK 3 runtime missing)\n"},
      {empty.path(), "--check", ""},
      {VELMORA_GTK_STANDIN_DIR, "--info", "vldialog: missing symbol gtk_main in libgtk-3.so.0\n"},
      {VELMORA_GTK_STANDIN_DIR, "--check", "vldialog: missing symbol gtk_main in libgtk-3.so.0\n"},
  };
  // A library that cannot be loaded leaves --check silent, but a missing entry point is reported
  // in both modes. Code 4 here would mean that the display was tried first.
  for (const auto& c : cases) {
    vt::RunOptions opts = NoDisplay();
    opts.env = {{"DISPLAY", ":4711"}, {"LD_LIBRARY_PATH", c.lib_dir}};
    const auto r = Dialog({c.mode}, opts);
    EXPECT_EQ(r.exit_code, 3) << c.lib_dir << " " << c.mode;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(DialogBinding, ExecutableNeedsNoGtkOrCxxRuntime) {
  // The dynamic section lists the libraries the loader needs before main runs. With GTK among
  // them, the program could not start without it, and the exit code 3 tested above could never be
  // given.
  const auto r = vt::Run({"/usr/bin/readelf", "-d", vt::BinPath("vldialog")});
  // Must stop the test on failure: with no output from readelf, the searches below would find
  // nothing and pass.
  ASSERT_EQ(r.exit_code, 0);
  for (const char* lib : {"libgtk", "libgdk", "libglib", "libgobject"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
  }
#ifndef VELMORA_SANITIZED  // the sanitizer runtime wants the shared one
  EXPECT_EQ(r.out.find("libstdc++"), std::string::npos);
#endif
}

}  // namespace
