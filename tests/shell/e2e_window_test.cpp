// The main window's state as the window manager shows it: window.json read
// at start and written on close, the frameless switch (frame extents), the
// window commands, and win_reopen's relauncher.
#include "shell_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Part of the property's text when the frame is 0 wide on all four sides, which means the window
// manager draws no border or title bar.
const char* const kFrameNone = "= 0, 0, 0, 0";

// One session with access to the shell's config folder. Several shells can be started in turn on
// it, and they then share the config files and the list of reports.
struct WindowFixture {
  ShellSession session;
  std::string Config(const std::string& name) { return session.Bench().ConfigHome() + "/ai-velmora/" + name; }
  // The result of mkdir is not looked at, so the call also works when the folder is there from an
  // earlier write or an earlier shell.
  void WriteConfig(const std::string& name, const std::string& text) {
    ::mkdir((session.Bench().ConfigHome() + "/ai-velmora").c_str(), 0700);
    vt::WriteAll(Config(name), text, 0600);
  }
  // The page's close hook sends quit, so closing the window ends the shell and a test can wait for
  // exit code 0. The --url option is put in front of the test's own options.
  std::unique_ptr<vt::GuiApp> Start(std::vector<std::string> args, vt::GuiAppOptions opts = {}) {
    session.Page("/", std::string("<script>window.velmoraShellClose = function () { send({cmd: 'quit'}); };"
                                  "</script>") +
                          vt::kStepScript);
    args.insert(args.begin(), {"--url", session.Url("/")});
    auto app = session.Start(args, opts);
    return app;
  }
};

TEST(ShellWindow, StoredStateAtStartAndOnClose) {
  WindowFixture f;
  // The width of 100 and the height of 50000 are not used: the window opens with the 700 x 500 of
  // the command line. The stored "max" is used, so the window is not maximised.
  f.WriteConfig("window.json", R"({"w":100,"h":50000,"max":false,"x":40,"y":30})");
  {
    auto app = f.Start({"--width", "700", "--height", "500"});
    const std::string window = f.session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();
    ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
    const auto g = f.session.Bench().Geometry(window);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 700);
    EXPECT_EQ(g->height, 500);
    EXPECT_EQ(vt::WindowProperty(f.session, window, "_NET_WM_STATE").find("MAXIMIZED"), std::string::npos);
    ASSERT_TRUE(f.session.Bench().Close(window));
    ASSERT_EQ(app->Wait(10000), 0) << app->Err();
  }
  // Read after the shell has ended, because the state is written on close.
  const std::string saved = vt::ReadAll(f.Config("window.json"));
  Json state;
  ASSERT_TRUE(TryParseJson(saved, state)) << saved;
  // The first newline is also the last character, so the file is a single line with a newline at
  // its end.
  EXPECT_EQ(saved.find('\n'), saved.size() - 1) << saved;
  std::vector<std::string> keys;
  for (auto& [key, value] : state.items()) keys.push_back(key);
  // The order of the keys is compared too, which needs a Json type that keeps them as written in
  // the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"w", "h", "max", "x", "y", "frameless"}));
  EXPECT_EQ(state["w"], 700);
  EXPECT_EQ(state["max"], false);
  EXPECT_EQ(state["frameless"], false);
  struct stat st {};
  ASSERT_EQ(::stat(f.Config("window.json").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // This text has one key and no newline, so a save by the kiosk shell would show as a difference.
  f.WriteConfig("window.json", R"({"w":800})");
  auto app = f.Start({"--kiosk"});
  const std::string window = f.session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  // Reports add up over the session: the first shell left one, so the kiosk page's own is the
  // second.
  ASSERT_TRUE(f.session.WaitReports(2)) << app->Err();
  ASSERT_TRUE(f.session.Bench().Close(window));
  ASSERT_EQ(app->Wait(10000), 0) << app->Err();
  EXPECT_EQ(vt::ReadAll(f.Config("window.json")), R"({"w":800})");  // kiosk mode keeps it
}

TEST(ShellWindow, MissingMaximisedMeansMaximised) {
  WindowFixture f;
  // There is no "max" key here, and no size on the command line either; the shell must then start
  // maximised.
  f.WriteConfig("window.json", R"({"w":800})");
  auto app = f.Start({});
  const std::string window = f.session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", true));
  ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
  const Json reply = vt::SendStep(f.session, window, Json{{"cmd", "win_state"}, {"id", "s"}});
  EXPECT_EQ(WriteJson(reply),
            R"({"id":"s","ok":true,"frameless":false,"wanted":false,"pending":false,"maximized":true})");
}

TEST(ShellWindow, FramelessSwitchAndWindowCommands) {
  WindowFixture f;
  // Upper case does not count as on: the window must come up with a frame. The next switch
  // replaces this text by the shell's own spelling.
  f.WriteConfig("frameless", "ON\n");
  auto app = f.Start({"--width", "700", "--height", "500"});
  const std::string window = f.session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_FRAME_EXTENTS", kFrameNone, false));

  // Without an "on" field the command switches frameless on; switching off takes an explicit
  // false, as in the next step.
  Json reply = vt::SendStep(f.session, window, Json{{"cmd", "set_frameless"}, {"id", "on"}});
  EXPECT_EQ(WriteJson(reply),
            R"({"id":"on","ok":true,"frameless":true,"wanted":true,"pending":false,"maximized":false})");
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_FRAME_EXTENTS", kFrameNone, true));
  EXPECT_EQ(vt::ReadAll(f.Config("frameless")), "on\n");

  reply = vt::SendStep(f.session, window, Json{{"cmd", "set_frameless"}, {"on", false}, {"id", "off"}});
  EXPECT_EQ(reply["frameless"], false);
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_FRAME_EXTENTS", kFrameNone, false));
  EXPECT_EQ(vt::ReadAll(f.Config("frameless")), "off\n");

  // The command toggles: the first call maximises the window and the second, with the same content
  // but for the id, restores it.
  reply = vt::SendStep(f.session, window, Json{{"cmd", "win_maximize"}, {"id", "m"}});
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", true));
  reply = vt::SendStep(f.session, window, Json{{"cmd", "win_maximize"}, {"id", "m2"}});
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", false));

  // A number or a string as the edge makes no difference, since win_resize is refused by its name
  // like the made-up win_bogus.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"cmd", "win_resize"}, {"edge", 8}, {"id", "r"}},
       R"({"id":"r","ok":false,"error":"unknown command win_resize"})"},
      {Json{{"cmd", "win_resize"}, {"edge", "x"}, {"id", "r2"}},
       R"({"id":"r2","ok":false,"error":"unknown command win_resize"})"},
      {Json{{"cmd", "win_bogus"}, {"id", "b"}}, R"({"id":"b","ok":false,"error":"unknown command win_bogus"})"},
  };
  for (const auto& [message, want] : refused) EXPECT_EQ(WriteJson(vt::SendStep(f.session, window, message)), want);

  reply = vt::SendStep(f.session, window, Json{{"cmd", "win_minimize"}, {"id", "min"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", true));
  // The reply comes before the page goes away; the page numbers its replies anew.
  EXPECT_EQ(WriteJson(vt::SendStep(f.session, window, Json{{"cmd", "win_reload_hard"}, {"id", "h"}})),
            R"({"id":"h","ok":true})");
  // The start made the first request for the page and the hard reload the second.
  EXPECT_TRUE(vt::WaitFor([&] { return f.session.Gets("/") == 2; }, 10000));
  EXPECT_TRUE(app->Running());
}

// --icon is opened without blocking and without following a link: a FIFO
// (no writer), a folder or a link never hold up the main window or an extra
// window and are named in the log; a missing file is passed over; a regular
// image becomes the icon.
TEST(ShellWindow, IconOptionTakesOnlyARegularFile) {
  // The log text is matched as a part of the line after the path. An empty text asks for no icon
  // line at all, which holds for both the missing file and the good one.
  const struct {
    const char* name;
    const char* log;  // "": no icon line
    bool icon;
  } cases[] = {
      {"icon.fifo", "is not a regular file", false},
      {"icon.folder", "is not a regular file", false},
      {"icon.link", "is a symbolic link", false},
      {"icon.none", "", false},
      {"icon.png", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFixture f;
    const vt::TempDir& dir = f.session.Bench().Dir();
    // Each round makes the same set of files in a new folder and uses one of them; icon.none is
    // never made.
    vt::WriteAll(dir.File("icon.png"), vt::ReadAll(vt::FixturePath("shell/icon.png")));
    ASSERT_EQ(::mkfifo(dir.File("icon.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("icon.folder").c_str(), 0700), 0);
    // The link leads to the good image, so a refusal can only be due to the link itself and not to
    // what it points to.
    ASSERT_EQ(::symlink(dir.File("icon.png").c_str(), dir.File("icon.link").c_str()), 0);
    auto app = f.Start({"--icon", dir.File(c.name), "--width", "600", "--height", "400"});
    const std::string window = f.session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();
    ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
    // The extra window is opened before the log is read, so the checks below cover the icon
    // handling of both windows.
    const Json opened =
        vt::SendStep(f.session, window, Json{{"cmd", "open_window"}, {"id", "x"}, {"url", "/"}, {"title", "Extra"}});
    EXPECT_EQ(WriteJson(opened), R"({"id":"x","ok":true})") << app->Err();
    const std::string extra = f.session.Window(*app, "Extra");
    ASSERT_FALSE(extra.empty()) << app->Err();
    const std::string err = app->Err();
    if (*c.log) {
      EXPECT_NE(err.find(std::string("icon: ") + dir.File(c.name) + " " + c.log), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("icon: "), std::string::npos) << err;
    }
    // The fixture is 16 x 16 of one colour (ARGB ff2060c0); GTK's own default icon is not.
    for (const std::string& w : {window, extra}) {
      const std::string icon =
          f.session.Bench().Tool({"/usr/bin/xprop", "-id", w, "-notype", "32c", "_NET_WM_ICON"}).out;
      // The property starts with width and height, followed by one ARGB number per pixel. ff2060c0
      // is 4278190080 + 2121920 = 4280312000, and two such pixels after 16, 16 identify the
      // fixture.
      EXPECT_EQ(icon.find("= 16, 16, 4280312000, 4280312000") != std::string::npos, c.icon) << icon.substr(0, 200);
    }
  }
}

// Under Wayland the switch waits for the next start, which reads the file.
TEST(ShellWindow, FramelessUnderWaylandAppliesOnTheNextStart) {
  WindowFixture f;
  {
    vt::GuiAppOptions opts;
    // GDK tries its backends in the order given. No compositor answers to this name, so it falls
    // back to X11 and the window can be inspected with X tools, while the shell still treats the
    // session as Wayland.
    opts.env = {{"WAYLAND_DISPLAY", "velmora-no-compositor"}, {"GDK_BACKEND", "wayland,x11"}};
    auto app = f.Start({}, opts);
    const std::string window = f.session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();
    ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
    const Json reply = vt::SendStep(f.session, window, Json{{"cmd", "set_frameless"}, {"on", true}, {"id", "w"}});
    // "wanted" holds the new choice and "frameless" what the window is now; "pending" is true
    // because they differ.
    EXPECT_EQ(WriteJson(reply),
              R"({"id":"w","ok":true,"frameless":false,"wanted":true,"pending":true,"maximized":false})");
    EXPECT_NE(app->Err().find("frameless: on (Wayland: applies on reopen)"), std::string::npos) << app->Err();
    EXPECT_EQ(vt::WindowProperty(f.session, window, "_NET_FRAME_EXTENTS").find(kFrameNone), std::string::npos);
    ASSERT_TRUE(f.session.Bench().Close(window));
    ASSERT_EQ(app->Wait(10000), 0) << app->Err();
  }
  // The stored word is set by hand with spaces around it, so this start also shows that they are
  // ignored. No Wayland variables are passed this time.
  f.WriteConfig("frameless", " on \n");
  auto app = f.Start({});
  const std::string window = f.session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_FRAME_EXTENTS", kFrameNone, true));
}

// The start command runs once the shell has ended, with no descriptor above 2.
TEST(ShellWindow, ReopenStartsTheCommandAfterTheShellEnded) {
  WindowFixture f;
  // The start command must name this file before the shell's pid is known, so the file is filled
  // in after the start and before win_reopen is sent.
  const std::string pid_file = f.session.Bench().Dir().File("shell.pid");
  const std::string seen = f.session.Bench().Dir().File("seen");
  // Descriptors still open after the listing (which closes its own).
  const std::string probe = f.session.Bench().Dir().Write("probe.py", R"(import os, sys
pid = int(open(sys.argv[1]).read())
try:
    os.kill(pid, 0)
    state = "alive"
except ProcessLookupError:
    state = "gone"
fds = [f for f in sorted(os.listdir("/proc/self/fd"), key=int) if os.path.lexists("/proc/self/fd/" + f)]
open(sys.argv[2] + ".tmp", "w").write(state + " " + " ".join(fds) + "\n")
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
)");
  const std::string start = "/usr/bin/python3 " + probe + " " + pid_file + " " + seen;
  auto app = f.Start({"--start", start});
  const std::string window = f.session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
  vt::WriteAll(pid_file, std::to_string(app->Pid()));
  const Json reply = vt::SendStep(f.session, window, Json{{"cmd", "win_reopen"}, {"id", "re"}});
  EXPECT_EQ(WriteJson(reply), R"({"id":"re","ok":true})");
  ASSERT_EQ(app->Wait(10000), 0) << app->Err();
  EXPECT_NE(app->Err().find("win_reopen: closing; velmora_start reopens"), std::string::npos);
  // The probe writes to a temporary name and renames it when done, so once this name exists its
  // content is complete.
  ASSERT_TRUE(vt::WaitFor([&] { return ::access(seen.c_str(), F_OK) == 0; }, 10000));
  // "gone" means that signal 0 found no process with the shell's pid; the numbers are the three
  // standard descriptors, with nothing inherited beyond them.
  EXPECT_EQ(vt::ReadAll(seen), "gone 0 1 2\n");
}

}  // namespace

namespace {

TEST(ShellTray, IndicatorUpOrSkippedWithoutTheLibraries) {
  {
    WindowFixture f;
    auto app = f.Start({});
    ASSERT_TRUE(ShellSession::WaitLog(*app, "tray: indicator up")) << app->Err();
    ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
  }
  WindowFixture f;
  // The loader searches LD_LIBRARY_PATH before the system folders, and an empty file under a
  // library's name makes the load fail. The folder is declared before the shell so that it
  // outlives it.
  vt::TempDir hidden;
  hidden.Write("libayatana-appindicator3.so.1", "");
  hidden.Write("libappindicator3.so.1", "");
  vt::GuiAppOptions opts;
  opts.env["LD_LIBRARY_PATH"] = hidden.path();
  auto app = f.Start({}, opts);
  ASSERT_TRUE(ShellSession::WaitLog(*app, "tray: no appindicator library \u2014 skipped")) << app->Err();
  ASSERT_TRUE(f.session.WaitReports(1)) << app->Err();
  const std::string window = f.session.Window(*app);
  // Doing without the tray must not disturb the rest: the page still gets its commands answered.
  EXPECT_EQ(vt::SendStep(f.session, window, Json{{"cmd", "win_state"}, {"id", "s"}})["ok"], true);
  EXPECT_EQ(app->Err().find("tray: indicator up"), std::string::npos);
}

}  // namespace
