// velmora_shell's command line and the checks it makes before any window:
// the libraries, their entry points and the display.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

// Exactly this line: --worker, --eval, --browser, --start-timeout and
// --no-verify are not in it.
const char* const kUsage =
    "velmora_shell --url URL [--title T] [--icon PNG] [--splash FILE --ready FILE] [--width W --height H] "
    "[--devtools] [--check] [--kiosk] [--frameless] [--verify DIR] [--hotkey ctrl+alt+c] [--start CMD]\n";

// Runs the shell with no display to connect to, so no case can open a window on the desktop where
// the tests run. Other options of the caller, such as the library path, are kept, but the timeout
// is replaced.
vt::RunResult ShellRun(const std::vector<std::string>& args, vt::RunOptions opts = {}) {
  std::vector<std::string> argv{vt::BinPath("velmora_shell")};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.timeout_ms = 10000;
  opts.unset.push_back("DISPLAY");
  opts.unset.push_back("WAYLAND_DISPLAY");
  return vt::Run(argv, opts);
}

TEST(ShellCommandLine, EndsBeforeAnyWindow) {
  // Help and version win over a missing URL or value. The form --url=... does not count as a URL;
  // the value must be the next argument. --check succeeds without a display and despite a width
  // that is no number.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, kUsage, ""},
      {{"-h", "--url"}, 0, kUsage, ""},
      {{"--version"}, 0, "velmora_shell 1.0\n", ""},
      {{"--url=http://127.0.0.1/", "-V"}, 0, "velmora_shell 1.0\n", ""},
      {{"--title", "T"}, 2, "", "velmora_shell: --url is required\n"},
      {{"--url"}, 2, "", "velmora_shell: --url is required\n"},
      {{"--url=http://127.0.0.1/"}, 2, "", "velmora_shell: --url is required\n"},
      {{"--check"}, 0, "velmora_shell 1.0: runtime libraries OK\n", ""},
      {{"--check", "--url", "http://127.0.0.1:1/", "--width", "wide"},
       0,
       "velmora_shell 1.0: runtime libraries OK\n",
       ""},
      {{"--url", "http://127.0.0.1:1/"}, 4, "", "velmora_shell: no display\n"},
  };
  for (const auto& c : cases) {
    const auto r = ShellRun(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.front();
    EXPECT_EQ(r.out, c.out) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
}

// A display that is named but has no server must end like no display at all.
TEST(ShellCommandLine, UnservedDisplayIsExitFour) {
  vt::RunOptions opts;
  opts.env = {{"DISPLAY", ":4711"}};
  opts.unset = {"WAYLAND_DISPLAY"};
  opts.timeout_ms = 10000;
  const auto r = vt::Run({vt::BinPath("velmora_shell"), "--url", "http://127.0.0.1:1/"}, opts);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "velmora_shell: no display\n");
}

TEST(ShellBinding, MissingLibraryOrEntryPointIsExitThree) {
  vt::TempDir no_gtk, no_webkit;
  // An empty file under the library's name is found first through LD_LIBRARY_PATH and cannot be
  // loaded. In the second folder only WebKitGTK is spoilt, so the message must name that one.
  no_gtk.Write("libgtk-3.so.0", "");
  no_webkit.Write("libwebkit2gtk-4.1.so.0", "");
  struct Case {
    std::string lib_dir;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {no_gtk.path(),
       {"--check"},
       "velmora_shell: cannot load libgtk-3.so.0 (install the GTK 3 / WebKitGTK 4.1 runtime)\n"},
      {no_webkit.path(),
       {"--check"},
       "velmora_shell: cannot load libwebkit2gtk-4.1.so.0 (install the GTK 3 / WebKitGTK 4.1 runtime)\n"},
      {no_webkit.path(),
       {"--url", "http://127.0.0.1:1/"},
       "velmora_shell: cannot load libwebkit2gtk-4.1.so.0 (install the GTK 3 / WebKitGTK 4.1 runtime)\n"},
      {VELMORA_GTK_STANDIN_DIR, {"--check"}, "velmora_shell: missing symbol gtk_window_new in libgtk-3.so.0\n"},
  };
  // The case with a URL has no display either, yet ends with 3 and not 4: the libraries are
  // checked first. The last folder holds a library that loads but lacks an entry point.
  for (const auto& c : cases) {
    vt::RunOptions opts;
    opts.env = {{"LD_LIBRARY_PATH", c.lib_dir}};
    const auto r = ShellRun(c.args, opts);
    EXPECT_EQ(r.exit_code, 3) << c.lib_dir;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ShellBinding, ExecutableLinksOnlyTheCLibrary) {
  // readelf -d lists the libraries the loader needs before the program starts. If GTK were among
  // them, a system without it could not run the shell at all, and the messages tested above would
  // never be printed.
  const auto r = vt::Run({"/usr/bin/readelf", "-d", vt::BinPath("velmora_shell")});
  ASSERT_EQ(r.exit_code, 0);
  for (const char* lib : {"libgtk", "libgdk", "libglib", "libgobject", "libwebkit", "libjavascriptcore", "libpcre2"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
  }
#ifndef VELMORA_SANITIZED  // the sanitizer runtime wants the shared one
  EXPECT_EQ(r.out.find("libstdc++"), std::string::npos);
#endif
}

TEST(ShellCommandLine, VersionOnAFullOutputIsAFailure) {
  // Every write to /dev/full fails as on a full disk. The path after the script becomes $0, and
  // exec replaces sh, so the exit code is the shell's own.
  const auto r = vt::Run({"/bin/sh", "-c", "exec \"$0\" --version >/dev/full", vt::BinPath("velmora_shell")});
  EXPECT_EQ(r.exit_code, 217);
  EXPECT_NE(r.err.find("velmora_shell: unhandled error: cannot write standard output"), std::string::npos) << r.err;
}

}  // namespace
