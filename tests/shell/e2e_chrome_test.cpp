// The chrome of a frameless window as a user meets it: the window buttons
// that appear at its top-right corner and do what they show, the border
// strips that resize and move it, and the power button's menu read from
// power_menu.json at every opening.
#include "shell_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

bool IsButton(const Json& node, const std::string& name) {
  return node.value("role", "") == "push button" && node.value("name", "") == name;
}

// A shell window with helpers that work it through pointer and accessibility tree. Settings read
// at start-up must be written before Start, while power_menu.json may change at any time. The
// session is declared first, so it outlives the app.
struct ChromeFixture {
  ShellSession session;
  std::unique_ptr<vt::GuiApp> app;
  std::string window;

  // The result of mkdir is ignored, since the folder may exist from an earlier call.
  void WriteConfig(const std::string& name, const std::string& text) {
    ::mkdir((session.Bench().ConfigHome() + "/ai-velmora").c_str(), 0700);
    vt::WriteAll(session.Bench().ConfigHome() + "/ai-velmora/" + name, text, 0600);
  }
  bool Start(std::vector<std::string> args, const std::string& body = "") {
    // The page's close function only reports that it was called. A test can thus see that the
    // shell asked the page, and the window stays open.
    session.Page("/", "<script>window.velmoraShellClose = function () { report({closed: true}); };</script>" +
                          std::string(vt::kStepScript) + body);
    // The common arguments go in front of those of the test.
    args.insert(args.begin(), {"--url", session.Url("/"), "--width", "700", "--height", "500"});
    app = session.Start(args);
    window = session.Window(*app);
    return !window.empty() && session.WaitReports(1);
  }
  // A window that cannot be read gives an empty geometry, so a caller waiting for a size or place
  // simply tries again.
  vt::TWindowGeometry Geometry() { return session.Bench().Geometry(window).value_or(vt::TWindowGeometry{}); }
  bool MoveTo(int x, int y) {
    return session.Bench().Tool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)}).exit_code == 0;
  }
  bool Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return session.Bench().Tool(argv).exit_code == 0;
  }
  // Presses at (x, y) and moves by (dx, dy) until `done`: the window manager
  // takes the drag over only after the shell has asked for it.
  bool Drag(int x, int y, int dx, int dy, const std::function<bool()>& done) {
    // Counted before the press, so that the log line of an earlier drag is not taken for this one.
    const size_t presses = vt::CountOf(app->Err(), "grip press: ");
    if (!Xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"})) return false;
    bool moved = vt::WaitFor([&] { return vt::CountOf(app->Err(), "grip press: ") > presses; }, 10000);
    int wiggle = 0;
    moved = moved && vt::WaitFor(
                         [&] {
                           // The target shifts by one pixel at each try, for dx = 120 to 121, 120,
                           // 121 and so on. Moving to the same spot again would cause no motion,
                           // and the window manager would have nothing to follow.
                           wiggle = 1 - wiggle;
                           Xdotool({"mousemove", std::to_string(x + dx + wiggle), std::to_string(y + dy)});
                           return done();
                         },
                         10000);
    // The release comes first in the condition, so the button goes up even after a failed drag and
    // cannot disturb later steps.
    return Xdotool({"mouseup", "1"}) && moved;
  }
  // The pointer at the window's top-right corner brings the buttons out.
  // The corner is looked up again at each try: a change of frame may still
  // be moving the window when the first look is taken.
  Json ShowButton(const std::string& name) {
    Json shown;
    vt::WaitFor(
        [&] {
          const vt::TWindowGeometry g = Geometry();
          if (!MoveTo(g.x + g.width - 5, g.y + 5)) return false;
          // Waits one second at most, then the outer loop reads the geometry anew. If no try
          // succeeds, the result is null.
          shown = session.Bench().WaitForNode(
              app->Pid(), [&](const Json& n) { return IsButton(n, name) && vt::HasState(n, "showing"); }, 1000);
          return !shown.is_null();
        },
        kShellWaitMs);
    return shown;
  }
  bool ClickButton(const std::string& name) {
    const auto at = vt::Centre(ShowButton(name));
    return at && session.Bench().ClickAt(at->first, at->second);
  }
  // Through its action: a button just shown keeps the place of its last
  // showing until it is laid out again, so a click at it may land on a
  // neighbour once the window's size has changed.
  bool PressButton(const std::string& name) {
    // ShowButton must come first, as the buttons are hidden until the pointer reaches the corner.
    return !ShowButton(name).is_null() && session.Bench().Click(app->Pid(), name);
  }
  bool ButtonShowing(const std::string& name) {
    for (const Json& n : session.Bench().A11yNodes(app->Pid()))
      if (IsButton(n, name)) return vt::HasState(n, "showing");
    return false;
  }
  bool Maximised() {
    return vt::WindowProperty(session, window, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") !=
           std::string::npos;
  }
};

TEST(ShellChrome, BrowserWindowButtonsAndStrips) {
  ChromeFixture f;
  ASSERT_TRUE(f.Start({"--browser", "--frameless"})) << f.app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*f.app, "border strips installed")) << f.app->Err();
  // Power, minimise, maximise and close: none may show before the pointer has been at the corner.
  for (const char* name : {"\u26A1", "\u2013", "\u25A1", "\u00D7"}) EXPECT_FALSE(f.ButtonShowing(name)) << name;

  ASSERT_FALSE(f.ShowButton("\u00D7").is_null()) << f.app->Err();
  EXPECT_TRUE(f.ButtonShowing("\u26A1"));
  EXPECT_TRUE(ShellSession::WaitLog(*f.app, "window buttons shown"));
  EXPECT_TRUE(ShellSession::WaitLog(*f.app, "window button 2 at ", 5000)) << f.app->Err();
  const vt::TWindowGeometry start = f.Geometry();
  // The middle of the window is away from the corner, so the buttons must hide again.
  ASSERT_TRUE(f.MoveTo(start.x + start.width / 2, start.y + start.height / 2));
  EXPECT_TRUE(vt::WaitFor([&] { return !f.ButtonShowing("\u00D7"); }, 5000));

  // The south-east corner resizes, the handle at the top edge's middle moves.
  ASSERT_TRUE(f.Drag(start.x + start.width - 3, start.y + start.height - 3, 120, 90, [&] {
    const vt::TWindowGeometry g = f.Geometry();
    // The drag goes 120 by 90 but only 100 by 70 is asked for, because motion before the window
    // manager takes over may be lost. A window of 700 by 500 must reach 800 by 570.
    return g.width >= start.width + 100 && g.height >= start.height + 70;
  })) << f.app->Err();
  EXPECT_NE(f.app->Err().find("grip press: edge 7, button 1 at "), std::string::npos) << f.app->Err();
  // Read again because the resize has moved the middle of the top edge, where the next drag
  // starts.
  const vt::TWindowGeometry resized = f.Geometry();
  ASSERT_TRUE(f.Drag(resized.x + resized.width / 2, resized.y + 3, -60, 50, [&] {
    return f.Geometry().y >= resized.y + 40;
  })) << f.app->Err();
  EXPECT_NE(f.app->Err().find("grip press: edge 8, button 1 at "), std::string::npos);
  // An unchanged width tells a move from a resize.
  EXPECT_EQ(f.Geometry().width, resized.width);

  ASSERT_TRUE(f.PressButton("\u25A1")) << f.app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return f.Maximised(); }, 10000));
  ASSERT_TRUE(f.PressButton("\u2750")) << f.app->Err();  // the glyph follows the state
  EXPECT_TRUE(vt::WaitFor([&] { return !f.Maximised(); }, 10000));
  EXPECT_NE(f.app->Err().find("window button 1 clicked"), std::string::npos);

  // The browser window closes at once and the shell ends with 0, whereas the app window in the
  // next test leaves the decision to its page.
  ASSERT_TRUE(f.PressButton("\u00D7"));
  EXPECT_EQ(f.app->Wait(10000), 0) << f.app->Err();
}

TEST(ShellChrome, AppWindowButtonsAskThePageBeforeClosing) {
  ChromeFixture f;
  // Here frameless mode comes from the settings file and not from an argument.
  f.WriteConfig("frameless", "on\n");
  ASSERT_TRUE(f.Start({})) << f.app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*f.app, "window buttons installed (main window)")) << f.app->Err();
  ASSERT_FALSE(f.ShowButton("\u2013").is_null()) << f.app->Err();
  for (const Json& n : f.session.Bench().A11yNodes(f.app->Pid())) EXPECT_FALSE(IsButton(n, "\u26A1"));
  EXPECT_EQ(f.app->Err().find("border strips installed"), std::string::npos);

  ASSERT_TRUE(f.ClickButton("\u00D7"));
  // The first report is the one Start waited for; the second comes from the page's close function.
  EXPECT_TRUE(vt::WaitFor([&] { return f.session.Reports().size() >= 2; }, 10000)) << f.app->Err();
  EXPECT_EQ(WriteJson(f.session.Reports().back()), R"({"closed":true})");
  EXPECT_TRUE(f.app->Running());
  ASSERT_TRUE(f.ClickButton("\u2013"));
  EXPECT_TRUE(vt::WaitProperty(f.session, f.window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", true));
}

// Outside frameless mode the app window's corner shows nothing.
TEST(ShellChrome, AppWindowWithFrameKeepsTheButtonsHidden) {
  ChromeFixture f;
  ASSERT_TRUE(f.Start({})) << f.app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*f.app, "window buttons installed (main window)")) << f.app->Err();
  const vt::TWindowGeometry g = f.Geometry();
  ASSERT_TRUE(f.MoveTo(g.x + g.width - 5, g.y + 5));
  // The answered step also gives the shell time to handle the pointer move before it, so the
  // missing log line below means more than that the check came too early.
  const Json on = vt::SendStep(f.session, f.window, Json{{"cmd", "set_frameless"}, {"id", "on"}});
  ASSERT_EQ(on["frameless"], true) << on;
  EXPECT_EQ(f.app->Err().find("window buttons shown"), std::string::npos);
  EXPECT_FALSE(f.ShowButton("\u00D7").is_null()) << f.app->Err();
}

// The light page's status text sits in the top-right corner, where the
// buttons come out: they push the page down by their row instead of covering
// it, and give the space back when they go.
TEST(ShellChrome, WindowButtonsCoverNoneOfThePage) {
  ChromeFixture f;
  f.WriteConfig("frameless", "on\n");
  ASSERT_TRUE(f.Start({}, R"(<style>html,body{margin:0;background:#ffffff}
      #status{position:fixed;top:0;right:0;width:240px;height:60px;background:#ff0000;color:#ffffff}</style>
      <div id="status">connected</div>
      <script>
        function tell() { report({inner: window.innerHeight}); }
        window.addEventListener('resize', tell);
        tell();
      </script>)"))
      << f.app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*f.app, "window buttons installed (main window)")) << f.app->Err();
  // The last height the page has reported, or -1 while there is none. Reports of other kinds are
  // passed over.
  auto inner = [&] {
    int last = -1;
    for (const Json& r : f.session.Reports())
      if (r.is_object() && r.contains("inner")) last = r["inner"].get<int>();
    return last;
  };
  ASSERT_TRUE(vt::WaitFor([&] { return inner() > 0; }, 10000));
  const int full = inner();
  const vt::TWindowGeometry g = f.Geometry();
  // With the buttons hidden the view fills the window. This equality lets page heights and window
  // coordinates be mixed below.
  ASSERT_EQ(full, g.height);

  ASSERT_FALSE(f.ShowButton("\u00D7").is_null()) << f.app->Err();
  ASSERT_TRUE(vt::WaitFor([&] { return inner() > 0 && inner() < full; }, 10000)) << f.app->Err();
  // If a window 500 high has a page reporting 460, the view begins at 40.
  const int top = g.height - inner();  // where the view begins now, in the window
  size_t buttons = 0;
  for (const Json& n : f.session.Bench().A11yNodes(f.app->Pid())) {
    if (n.value("role", "") != "push button" || !vt::HasState(n, "showing") || !n.contains("extents")) continue;
    ++buttons;
    const Json& e = n["extents"];
    // Extents are x, y, width and height on the screen, so y plus height is a button's lower edge.
    // It must not reach below the start of the view.
    EXPECT_LE(e[1].get<int>() + e[3].get<int>(), g.y + top) << n;
  }
  // Guards against a loop that found no button and so checked nothing. The app window has three,
  // as it lacks the power button.
  EXPECT_EQ(buttons, 3u);
  // The status block is 60 pixels high. Red near its top and near its bottom shows that it moved
  // down whole instead of being covered or cut.
  for (const int y : {top + 3, top + 56})
    EXPECT_TRUE(vt::WaitFor([&] { return f.session.Bench().Pixel(f.window, g.width - 3, y) == 0xff0000u; }, 10000))
        << y;

  ASSERT_TRUE(f.MoveTo(g.x + g.width / 2, g.y + g.height / 2));
  EXPECT_TRUE(vt::WaitFor([&] { return !f.ButtonShowing("\u00D7"); }, 10000));
  EXPECT_TRUE(vt::WaitFor([&] { return inner() == full; }, 10000));
  EXPECT_TRUE(vt::WaitFor([&] { return f.session.Bench().Pixel(f.window, g.width - 3, 3) == 0xff0000u; }, 10000));
}

std::string PowerEntries(int count, const std::string& prefix) {
  Json entries = Json::array();
  for (int i = 0; i < count; ++i) entries.push_back(Json{{"name", prefix + std::to_string(i)}, {"cmd", "true"}});
  return WriteJson(entries);
}

// Only items on show count, in the order of the accessibility tree; the test relies on that order
// for the first and last entry.
std::vector<Json> MenuItems(ChromeFixture& f) {
  std::vector<Json> items;
  for (const Json& n : f.session.Bench().A11yNodes(f.app->Pid()))
    if (n.value("role", "") == "menu item" && vt::HasState(n, "showing")) items.push_back(n);
  return items;
}

TEST(ShellChrome, PowerMenuFromItsFileAtEveryOpening) {
  ChromeFixture f;
  ASSERT_TRUE(f.Start({"--browser", "--frameless"})) << f.app->Err();
  const std::string opened = "power menu opened with ";
  // Each opening re-reads the file; a click while the menu is up only closes it.
  const auto open_menu = [&] {
    const size_t before = vt::CountOf(f.app->Err(), opened);
    return vt::WaitFor(
        [&] {
          // Escape closes a menu left open by an earlier try, since the click would otherwise only
          // close it. `before` is taken once, outside the loop, so an opening logged late still
          // counts.
          f.session.Bench().Tool({"/usr/bin/xdotool", "key", "Escape"});
          return f.ClickButton("\u26A1") &&
                 vt::WaitFor([&] { return vt::CountOf(f.app->Err(), opened) > before; }, 2000);
        },
        kShellWaitMs);
  };
  const auto last_count = [&] {
    const std::string err = f.app->Err();
    const size_t at = err.rfind(opened);
    // Cuts the rest of the line after the last marker: "power menu opened with 30 items" gives "30
    // items".
    return at == std::string::npos ? std::string()
                                   : err.substr(at + opened.size(), err.find('\n', at) - at - opened.size());
  };

  const std::string placeholder = "No Power Buttons yet: add some in Velmora";
  for (const char* text : {"", "[]", "{\"name\":\"a\",\"cmd\":\"b\"}"}) {
    // For the empty text no file is written, which makes the first round the case of a missing
    // file. The others are an empty list and an object where a list is expected.
    if (*text) f.WriteConfig("power_menu.json", text);
    ASSERT_TRUE(open_menu()) << f.app->Err();
    EXPECT_EQ(last_count(), "0 items") << text;
    Json item = f.session.Bench().WaitForNode(
        f.app->Pid(), [&](const Json& n) { return n.value("name", "") == placeholder && vt::HasState(n, "showing"); });
    ASSERT_FALSE(item.is_null()) << text;
    EXPECT_FALSE(vt::HasState(item, "sensitive")) << item;
  }

  Json entries = Json::array();
  // This entry and the next must be left out, one for its 601 characters and one for its line
  // break. Of the 43 entries 41 remain, and the menu stops at 30: "session" and then "entry 0" to
  // "entry 28".
  entries.push_back(Json{{"name", "long"}, {"cmd", std::string(601, 'x')}});
  entries.push_back(Json{{"name", "two lines"}, {"cmd", "true\ntrue"}});
  const std::string report = f.session.Bench().Dir().File("item.txt");
  // Writes the command's process id and its session id, the sixth field of its stat file. The
  // result is moved into place at the end, so the wait for the file cannot see it half written.
  entries.push_back(
      Json{{"name", "session"},
           {"cmd", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " + report + ".tmp && mv " + report + ".tmp " + report}});
  for (const Json& e : Json::parse(PowerEntries(40, "entry "))) entries.push_back(e);
  f.WriteConfig("power_menu.json", WriteJson(entries));
  ASSERT_TRUE(open_menu()) << f.app->Err();
  EXPECT_EQ(last_count(), "30 items");
  // The log line may come before the items are on show, hence the wait.
  ASSERT_TRUE(vt::WaitFor([&] { return MenuItems(f).size() == 30; }, 10000)) << MenuItems(f).size();
  const std::vector<Json> items = MenuItems(f);
  EXPECT_EQ(items.front().value("name", ""), "session");
  EXPECT_EQ(items.back().value("name", ""), "entry 28");

  const auto at = vt::Centre(items.front());
  ASSERT_TRUE(at);
  ASSERT_TRUE(f.session.Bench().ClickAt(at->first, at->second));
  ASSERT_TRUE(vt::WaitFor([&] { return ::access(report.c_str(), F_OK) == 0; }, 10000)) << f.app->Err();
  // The number counts the entries shown: "session" is third in the file but item 0 in the menu.
  EXPECT_NE(f.app->Err().find("power menu: running item 0"), std::string::npos);
  std::istringstream seen(vt::ReadAll(report));
  pid_t pid = 0, sid = 0;
  seen >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);  // the command leads a session of its own
  EXPECT_NE(sid, ::getsid(f.app->Pid()));
}

}  // namespace
