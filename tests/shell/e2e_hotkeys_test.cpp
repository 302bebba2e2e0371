// Global hotkeys on the bench's X server, pressed through xdotool: the main
// hotkey hides and brings back the window whatever the lock keys, power
// hotkeys from power_hotkeys.json run their command detached, a key another
// client holds is reported as taken; and SIGHUP reloads the page.
#include "shell_steps.hpp"
#include "support/proc_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// Runs the real shell, sends it keys or signals, and reads the outcome from its stderr log, window
// properties, /proc and the page requests the stub server saw. Each test builds one HotkeyFixture,
// whose session holds the bench, the served page and the reports. Power keys are written to the
// config directory before the shell starts, and the tests that examine the grab lines first wait
// for the page's report. A key press returns before the shell has acted on it, so the tests poll
// for a log line or a count.
struct HotkeyFixture {
  ShellSession session;

  // mkdir makes only the last directory and its result is ignored, so an existing one does no
  // harm, but ConfigHome itself has to be there already.
  void WritePowerKeys(const Json& keys) {
    ::mkdir((session.Bench().ConfigHome() + "/ai-velmora").c_str(), 0700);
    vt::WriteAll(session.Bench().ConfigHome() + "/ai-velmora/power_hotkeys.json", WriteJson(keys), 0600);
  }
  // Puts the url ahead of the caller's flags and returns without waiting for the window or the
  // page.
  std::unique_ptr<vt::GuiApp> Start(std::vector<std::string> args, vt::GuiAppOptions opts = {}) {
    session.Page("/", "<script>report({up: 1});</script>");
    args.insert(args.begin(), {"--url", session.Url("/")});
    return session.Start(args, opts);
  }
  // Started, its window found and its page up.
  std::unique_ptr<vt::GuiApp> StartUp(std::vector<std::string> args, std::string& window) {
    auto app = Start(args);
    window = session.Window(*app);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The caller still
    // gets the app after a failure and has to check `window` itself.
    EXPECT_FALSE(window.empty()) << app->Err();
    EXPECT_TRUE(session.WaitReports(1)) << app->Err();
    return app;
  }
  // True means only that xdotool sent the keys, not that the shell has handled them.
  bool Press(const std::string& keys) { return session.Bench().Tool({"/usr/bin/xdotool", "key", keys}).exit_code == 0; }
};

// Counts over the whole log so far, so a caller compares it with an earlier count.
size_t Toggles(vt::GuiApp& app) {
  return vt::CountOf(app.Err(), "hotkey: hide") + vt::CountOf(app.Err(), "hotkey: show");
}

// The other client's grab, accepted by the server.
std::unique_ptr<vt::GuiApp> HoldKey(vt::GuiBench& bench, const std::string& keysym, const std::string& mask) {
  auto holder = bench.Start({VELMORA_X_KEY_HOLDER, keysym, mask});
  // Waiting for the grab settles who comes first: a shell started after this finds the key taken.
  // The X server drops a grab when its client disconnects, so the caller keeps the returned holder
  // for the whole test.
  EXPECT_TRUE(vt::WaitFor([&] { return holder->Out() == "held\n"; }, 10000)) << holder->Err();
  return holder;
}

// Gives the descriptor numbers as text, or an empty set when the process is gone. The descriptor
// opendir uses belongs to the test, not to `pid`, so it does not show up.
std::set<std::string> FdNames(int pid) {
  std::set<std::string> names;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

TEST(ShellGlobalHotkeys, MainHotkeyTogglesTheWindowWhateverTheLocks) {
  HotkeyFixture f;
  // The first entry repeats the main hotkey and has to lose to it; the second is the marker key of
  // the lock loop below.
  f.WritePowerKeys(Json::parse(R"([{"key":"ctrl+alt+c","cmd":"true"},{"key":"ctrl+alt+1","cmd":"true"}])"));
  std::string window;
  auto app = f.StartUp({"--hotkey", "ctrl + alt + c"}, window);
  ASSERT_FALSE(window.empty());
  EXPECT_NE(app->Err().find("velmora_shell: hotkey: ctrl + alt + c grabbed\n"), std::string::npos) << app->Err();
  EXPECT_NE(app->Err().find("velmora_shell: power hotkey: ctrl+alt+c is already taken\n"), std::string::npos)
      << app->Err();

  ASSERT_TRUE(f.session.Bench().Activate(window));
  ASSERT_TRUE(f.Press("ctrl+alt+c"));
  EXPECT_TRUE(ShellSession::WaitLog(*app, "hotkey: hide", 10000)) << app->Err();
  // The log tells what the shell decided, the property what became of the window.
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", true));
  ASSERT_TRUE(f.Press("ctrl+alt+c"));
  EXPECT_TRUE(ShellSession::WaitLog(*app, "hotkey: show", 10000)) << app->Err();
  EXPECT_TRUE(vt::WaitProperty(f.session, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", false));

  // Num Lock, then both, then Caps Lock alone: a press still fires, with an
  // extra Shift it does not. The power key's run marks where the events are.
  for (const char* lock : {"Num_Lock", "Caps_Lock", "Num_Lock"}) {
    ASSERT_TRUE(f.Press(lock));
    // Both counts are taken afresh in each pass, as the log keeps growing.
    const size_t toggles = Toggles(*app), runs = vt::CountOf(app->Err(), "power hotkey: running a button");
    ASSERT_TRUE(f.Press("shift+ctrl+alt+c"));
    ASSERT_TRUE(f.Press("ctrl+alt+1"));
    ASSERT_TRUE(vt::WaitFor([&] { return vt::CountOf(app->Err(), "power hotkey: running a button") > runs; }, 10000))
        << lock << "\n"
        << app->Err();
    // The marker was pressed after the Shift combination, so once its run is logged, a toggle from
    // the earlier press would be in the log too. This spares a fixed sleep.
    EXPECT_EQ(Toggles(*app), toggles) << lock << "\n" << app->Err();
    ASSERT_TRUE(f.Press("ctrl+alt+c"));
    // One hide and one show before the loop make 2, and the three passes take the count to 3, 4
    // and 5, so the last toggle is a hide and the window is closed while hidden.
    EXPECT_TRUE(vt::WaitFor([&] { return Toggles(*app) == toggles + 1; }, 10000)) << lock << "\n" << app->Err();
  }
  // Num Lock was pressed twice in the loop but Caps Lock once. The lock state lives in the X
  // server, so it is switched back here.
  ASSERT_TRUE(f.Press("Caps_Lock"));
  ASSERT_TRUE(f.session.Bench().Close(window));
  EXPECT_EQ(app->Wait(10000), 0) << app->Err();
}

TEST(ShellGlobalHotkeys, PowerHotkeysFollowTheRulesAndRunDetached) {
  HotkeyFixture f;
  auto holder = HoldKey(f.session.Bench(), "k", "12");
  const std::string pid_file = f.session.Bench().Dir().File("power.pid");
  // The pid is written to a temporary file and moved into place, so a reader never finds half of
  // it. exec keeps the same pid for sleep, which lets the checks below follow that one process.
  const std::string run = "echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + " && exec sleep 30";
  const std::string too_long(601, 'x');
  Json keys = Json::array({
      Json{{"key", "ctrl+alt+1"}, {"cmd", run}},
      Json{{"key", "CTRL+ALT+1"}, {"cmd", "true"}},  // the same key
      Json{{"key", "ctrl+alt+k"}, {"cmd", "true"}},  // held by the other client
      Json{{"key", "ctrl + a"}, {"cmd", "true"}},    // blanks around the plus signs
      Json{{"key", "ctrl+f13"}, {"cmd", "true"}},
      Json{{"key", "ctrl+alt+2"}, {"cmd", too_long}},
      Json{{"key", "ctrl+alt+3"}, {"cmd", "echo a\necho b"}},
      Json{{"key", "ctrl+alt+4"}, {"cmd", 5}},
      Json{{"key", "ctrl+alt+5"}},
      42,
      Json{{"key", " super+f12 "}, {"cmd", "true"}},
      Json{{"key", "ctrl+shift+alt+x"}, {"cmd", "true"}},
  });
  f.WritePowerKeys(keys);
  std::string window;
  // The main hotkey is the combination the other client holds: the failed grab is logged and the
  // shell still comes up.
  auto app = f.StartUp({"--hotkey", "ctrl+alt+k"}, window);
  ASSERT_FALSE(window.empty());
  const std::string err = app->Err();
  const char* const lines[] = {
      "hotkey: ctrl+alt+k is already taken\n",       "power hotkey: ctrl+alt+1 grabbed\n",
      "power hotkey: CTRL+ALT+1 is already taken\n", "power hotkey: ctrl+alt+k is already taken\n",
      "power hotkey: refused \"ctrl + a\"\n",        "power hotkey: refused \"ctrl+f13\"\n",
      "power hotkey: refused \"ctrl+alt+2\"\n",      "power hotkey: refused \"ctrl+alt+3\"\n",
      "power hotkey: refused \"ctrl+alt+4\"\n",      "power hotkey: refused \"ctrl+alt+5\"\n",
      "power hotkey: super+f12 grabbed\n",           "power hotkey: ctrl+shift+alt+x grabbed\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    // Searching on from the last match checks the order too, and a missing line leaves `at` alone
    // so the later ones are still looked for. The prefix keeps "hotkey: ctrl+alt+k" from matching
    // inside the "power hotkey:" line.
    const size_t found = err.find(std::string("velmora_shell: ") + line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << err;
    if (found != std::string::npos) at = found;
  }
  // The main hotkey and eleven of the twelve entries log one line each, 12 in all; the bare 42 is
  // passed over without one.
  EXPECT_EQ(vt::CountOf(err, "hotkey:"), std::size(lines)) << err;

  ASSERT_TRUE(f.Press("Num_Lock"));
  ASSERT_TRUE(f.Press("ctrl+alt+1"));
  ASSERT_TRUE(vt::WaitFor([&] { return !vt::ReadAll(pid_file).empty(); }, 10000)) << app->Err();
  EXPECT_NE(app->Err().find("power hotkey: running a button\n"), std::string::npos);
  const int pid = std::stoi(vt::ReadAll(pid_file));
  // The pid file appears before the exec, so for a moment the process is still the command's
  // shell.
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }, 10000));
  // A session id equal to the pid means the command leads a session of its own, apart from the
  // shell's.
  EXPECT_EQ(vt::SessionOf(pid), pid);
  // sleep's own start-up opens files for a moment (before or after a look),
  // so one look with only 0-2 open is the proof: an inherited one would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(vt::WaitFor([&] { return FdNames(pid) == standard; }, 5000));
  for (const char* fd : {"0", "1", "2"}) {
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    char target[64] = {};
    ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + fd).c_str(), target, sizeof target - 1);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(Toggles(*app), 0u);
  ASSERT_TRUE(f.Press("Num_Lock"));
}

TEST(ShellGlobalHotkeys, AcceleratorTextsAndWayland) {
  HotkeyFixture f;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // "" when nothing is logged about hotkeys
  };
  const Case cases[] = {
      {{"--hotkey", "Ctrl+Alt+C"}, {}, "hotkey: Ctrl+Alt+C grabbed"},
      {{"--hotkey", "NONE"}, {}, ""},
      {{"--hotkey", "ctrl+alt+nosuchkey"}, {}, "hotkey: cannot parse \"ctrl+alt+nosuchkey\""},
      {{"--hotkey", "ctrl+alt+v"},
       {{"WAYLAND_DISPLAY", "wayland-test"}},
       "hotkey: Wayland session \u2014 the compositor owns shortcuts, skipped"},
  };
  f.session.Page("/", "<script>report({up: 1});</script>");
  std::vector<std::unique_ptr<vt::GuiApp>> apps;
  for (const Case& c : cases) {
    std::vector<std::string> args{"--url", f.session.Url("/")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vt::GuiAppOptions opts;
    opts.env = c.env;
    apps.push_back(f.session.Start(args, opts));
  }
  // The shells run side by side in one session, so four reports mean one page up in each.
  ASSERT_TRUE(f.session.WaitReports(std::size(cases), 60000));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string err = apps[i]->Err();
    if (cases[i].line.empty()) EXPECT_EQ(err.find("hotkey"), std::string::npos) << i << "\n" << err;
    else EXPECT_NE(err.find("velmora_shell: " + cases[i].line + "\n"), std::string::npos) << i << "\n" << err;
  }
}

TEST(ShellGlobalHotkeys, SighupReloadsBypassingTheCache) {
  HotkeyFixture f;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--browser", "--title", "b"}}) {
    // The session outlives each run, so counts are relative: the first run takes the GETs from 0
    // to 1 and 2, the second from 2 to 3 and 4.
    const size_t before = f.session.Gets("/"), reports = f.session.Reports().size();
    auto app = f.Start(args);
    ASSERT_TRUE(vt::WaitFor([&] { return f.session.Gets("/") == before + 1; }, kShellWaitMs)) << app->Err();
    // SIGHUP ends a process that has no handler for it, so the signal waits until the page is up.
    ASSERT_TRUE(f.session.WaitReports(reports + 1)) << app->Err();
    ASSERT_EQ(::kill(app->Pid(), SIGHUP), 0);
    EXPECT_TRUE(ShellSession::WaitLog(*app, "velmora_shell: SIGHUP: reload (bypass cache)\n", 10000)) << app->Err();
    ASSERT_TRUE(vt::WaitFor([&] { return f.session.Gets("/") == before + 2; }, 10000)) << app->Err();
    // Each match overwrites the one before, which leaves the header of the latest GET, the
    // reload's.
    std::string cache_control;
    for (const auto& r : f.session.Stub().Requests())
      if (r.method == "GET" && r.target == "/") cache_control = r.Header("Cache-Control");
    EXPECT_EQ(cache_control, "no-cache");
    EXPECT_TRUE(app->Running());
  }
}

}  // namespace
