// The desktop services a page reaches as a user meets them: the native file
// chooser of pick_files, files dragged from another program onto the window
// (XDND, from a small GTK drag source), and the answers to the page's
// permission requests as the page's own script sees them.
#include "shell_steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace {

// The X window id of wmctrl's or xprop's hex text, 0 when there is none.
unsigned long WindowId(const std::string& text) {
  const size_t at = text.find("0x");
  return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at, nullptr, 16);
}

bool IsNode(const Json& node, const std::string& role, const std::string& name) {
  return JsonStr(node, "role") == role && JsonStr(node, "name") == name;
}

// The page sends these messages one after the other, each once the reply
// to the one before has come.
std::string Sequence(const Json& messages) {
  return R"(<script>
    var messages = )" +
         WriteJson(messages) + R"(, next = 0;
    var answer = window.velmoraShellReply;
    window.velmoraShellReply = function (r) { answer(r); if (next < messages.length) send(messages[next++]); };
    send(messages[next++]);
  </script>)";
}

TEST(ShellDesktop, PickFilesThroughTheNativeChooser) {
  ShellSession session;
  vt::TempDir files;
  files.Write("a b.txt", "a");
  files.Write("b.txt", "b");
  const std::string dir = files.path();
  enum class TAct { kTypePath, kSelectAll, kCancel };
  struct Case {
    Json message;
    std::string title;
    TAct act;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {Json{{"cmd", "pick_files"}, {"id", "one"}, {"title", "Pick a log"}, {"dir", dir}},
       "Pick a log",
       TAct::kTypePath,
       {dir + "/a b.txt"}},
      {Json{{"cmd", "pick_files"}, {"id", "many"}, {"title", "Pick logs"}, {"dir", dir}, {"multiple", true}},
       "Pick logs",
       TAct::kSelectAll,
       {dir + "/a b.txt", dir + "/b.txt"}},
      // Without `multiple` a select-all keeps the one file clicked.
      {Json{{"cmd", "pick_files"}, {"id", "single"}, {"dir", dir}, {"multiple", "yes"}},
       "Choose a file",
       TAct::kSelectAll,
       {dir + "/b.txt"}},
      {Json{{"cmd", "pick_files"}, {"id", "gone"}, {"title", "Pick none"}, {"dir", dir + "/b.txt"}},
       "Pick none",
       TAct::kCancel,
       {}},
  };
  Json messages = Json::array();
  for (const Case& c : cases) messages.push_back(c.message);
  session.Page("/", Sequence(messages));
  auto app = session.Start({"--url", session.Url("/"), "--width", "900", "--height", "700"});
  const std::string main_window = session.Window(*app);
  ASSERT_FALSE(main_window.empty()) << app->Err();
  vt::GuiBench& bench = session.Bench();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string dialog = bench.FindWindow(c.title, app->Pid());
    ASSERT_FALSE(dialog.empty()) << app->Err();
    EXPECT_EQ(WindowId(vt::WindowProperty(session, dialog, "WM_TRANSIENT_FOR")), WindowId(main_window));
    if (c.act == TAct::kTypePath) {
      ASSERT_TRUE(bench.Key(dialog, "ctrl+l"));
      ASSERT_TRUE(bench.Type(dialog, c.paths.front()));
      ASSERT_TRUE(bench.Key(dialog, "Return"));
    } else if (c.act == TAct::kSelectAll) {
      // The listing of `dir` shows b.txt: a click on it, then select-all and Open.
      const Json row = bench.WaitForNode(
          app->Pid(), [](const Json& n) { return IsNode(n, "table cell", "b.txt") && vt::HasState(n, "showing"); });
      const auto centre = vt::Centre(row);
      ASSERT_TRUE(centre) << row;
      ASSERT_TRUE(bench.ClickAt(centre->first, centre->second));
      ASSERT_TRUE(bench.Key(dialog, "ctrl+a"));
      ASSERT_TRUE(bench.Click(app->Pid(), "Open"));
    } else {
      ASSERT_TRUE(bench.Click(app->Pid(), "Cancel"));
    }
    ASSERT_TRUE(session.WaitReplies(i + 1, kShellWaitMs)) << app->Err();
    EXPECT_EQ(session.Replies()[i], (Json{{"id", c.message["id"]}, {"ok", true}, {"paths", c.paths}}));
  }
  EXPECT_TRUE(app->Running());
}

// An open dialog holds neither the bridge nor the end of the shell: a second
// pick_files while a chooser is open gets an error and no second chooser,
// and with the chooser still open the page's quit, SIGTERM and SIGINT end the
// shell as usual; so does SIGTERM while a print dialog (a loop of its own)
// is open.
TEST(ShellDesktop, AnOpenDialogHoldsNothing) {
  struct Case {
    const char* name;
    bool print;
    int signal;  // 0: the page asks to quit
  };
  const Case cases[] = {
      {"quit", false, 0}, {"SIGTERM", false, SIGTERM}, {"SIGINT", false, SIGINT}, {"print", true, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellSession session;
    // The page sends what /next holds once the test lets it, then what /end
    // holds. (A print waits for the page's loads, so that page fetches nothing.)
    session.Page("/", c.print ? "<script>window.print();</script>" : R"(<script>
      function step(path, then) {
        fetch(path).then(function (r) { return r.text(); }).then(function (t) {
          JSON.parse(new DOMParser().parseFromString(t, 'text/html').title).forEach(send);
          if (then) then();
        });
      }
      send({cmd: 'pick_files', id: 'one', title: 'Pick one'});
      step('/next', function () { step('/end'); });
    </script>)");
    auto next = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<std::atomic<bool>>(false);
    session.Page("/next", "", R"([{"cmd": "pick_files", "id": "two", "title": "Pick two"}])");
    session.Hold("/next", [next] { return next->load(); });
    session.Page("/end", "", c.signal ? "[]" : R"([{"cmd": "quit"}])");
    session.Hold("/end", [end] { return end->load(); });
    auto app = session.Start({"--url", session.Url("/")});
    vt::GuiBench& bench = session.Bench();
    ASSERT_FALSE(bench.FindWindow(c.print ? "Print" : "Pick one", app->Pid()).empty()) << app->Err();
    if (!c.print) {
      next->store(true);
      ASSERT_TRUE(session.WaitReplies(1, 15000)) << app->Err();
      EXPECT_EQ(session.Replies()[0],
                (Json{{"id", "two"}, {"ok", false}, {"error", "a file chooser is already open"}}));
      EXPECT_TRUE(bench.FindWindow("Pick two", app->Pid(), 1000).empty());
    }
    end->store(true);
    if (c.signal) {
      ASSERT_EQ(::kill(app->Pid(), c.signal), 0);
    }
    EXPECT_EQ(app->Wait(20000), 0) << app->Err();
    EXPECT_TRUE(ShellSession::WaitLog(*app, " velmora_shell: bye", 1000)) << app->Err();
    next->store(true);
  }
}

// A page that reports what the DOM sees of a drag and what the shell hands
// it through velmoraShellDrop.
const char* const kDropPage = R"(<div style="position:fixed;inset:0"></div><script>
  window.velmoraShellDrop = function (d) { report({shell: d}); };
  document.addEventListener('dragenter', function () { report({dom: 'enter'}); });
  document.addEventListener('dragleave', function (e) { if (!e.relatedTarget) report({dom: 'leave'}); });
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    report({dom: 'drop', x: e.clientX, y: e.clientY});
  });
  report({up: true});
</script>)";

struct DropFixture {
  ShellSession session;
  std::unique_ptr<vt::GuiApp> shell, source;
  std::string shell_window;
  vt::TWindowGeometry shell_at, source_at;

  // The shell's window on the left, the drag source on the right.
  void Start(const std::vector<std::string>& uris) {
    session.Page("/", kDropPage);
    shell = session.Start({"--url", session.Url("/"), "--width", "600", "--height", "500"});
    shell_window = session.Window(*shell);
    ASSERT_FALSE(shell_window.empty()) << shell->Err();
    ASSERT_TRUE(session.WaitReports(1)) << shell->Err();
    std::vector<std::string> argv{"/usr/bin/python3", vt::FixturePath("shell/drag_source.py"), "files"};
    argv.insert(argv.end(), uris.begin(), uris.end());
    source = session.Bench().Start(argv);
    const std::string window = session.Bench().FindWindow("files", source->Pid());
    ASSERT_FALSE(window.empty()) << source->Err();
    vt::GuiBench& bench = session.Bench();
    ASSERT_EQ(bench.Tool({"/usr/bin/xdotool", "windowmove", "--sync", shell_window, "0", "0"}).exit_code, 0);
    ASSERT_EQ(bench.Tool({"/usr/bin/xdotool", "windowmove", "--sync", window, "900", "100"}).exit_code, 0);
    const auto s = bench.Geometry(shell_window), d = bench.Geometry(window);
    ASSERT_TRUE(s && d);
    shell_at = *s;
    source_at = *d;
  }
  bool Pointer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return session.Bench().Tool(argv).exit_code == 0;
  }
  bool Move(int x, int y) { return Pointer({"mousemove", std::to_string(x), std::to_string(y)}); }
  size_t Said(const std::string& word) {
    size_t n = 0;
    for (const std::string& line : vt::Lines(source->Out())) n += line == word;
    return n;
  }
  size_t Count(const Json& report) {
    size_t n = 0;
    for (const Json& r : session.Reports()) n += r == report;
    return n;
  }
  // Presses the button on the source and drags until the page sees the
  // drag enter at (x, y) of the shell's window; `enters` counts the drags.
  void DragTo(int x, int y, size_t enters) {
    const int sx = source_at.x + source_at.width / 2, sy = source_at.y + source_at.height / 2;
    // A press while the source still winds up the drag before is lost: press again.
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          Move(sx, sy);
          Pointer({"mousedown", "1"});
          Move(sx - 20, sy + 5);
          Move(sx - 40, sy + 10);
          if (vt::WaitFor([&] { return Said("begin") >= enters; }, 1000)) return true;
          Pointer({"mouseup", "1"});
          return false;
        },
        15000))
        << source->Err();
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          Move(shell_at.x + x + 4, shell_at.y + y + 4);
          Move(shell_at.x + x, shell_at.y + y);
          return Count(Json{{"dom", "enter"}}) >= enters;
        },
        15000))
        << shell->Err() << WriteJson(session.Reports());
  }
};

TEST(ShellDesktop, DroppedFilesReachThePageAtTheDropPoint) {
  DropFixture f;
  vt::TempDir files;
  files.Write("a b.txt", "a");
  files.Write("c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(f.Start(
      {"file://" + files.path() + "/a%20b.txt", "https://example.org/page", "file://" + files.path() + "/c.txt"}));
  // A drag that passes over the window and is let go elsewhere drops nothing.
  ASSERT_NO_FATAL_FAILURE(f.DragTo(300, 250, 1));
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        f.Move(f.source_at.x + f.source_at.width / 2, f.source_at.y + f.source_at.height / 2);
        return f.Count(Json{{"dom", "leave"}}) >= 1;
      },
      15000))
      << f.shell->Err();
  ASSERT_TRUE(f.Pointer({"mouseup", "1"}));
  ASSERT_TRUE(vt::WaitFor([&] { return f.Said("end") >= 1; })) << f.source->Out();

  ASSERT_NO_FATAL_FAILURE(f.DragTo(150, 120, 2));
  ASSERT_TRUE(f.Move(f.shell_at.x + 200, f.shell_at.y + 160));
  ASSERT_TRUE(f.Pointer({"mouseup", "1"}));
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        for (const Json& r : f.session.Reports())
          if (r.contains("shell")) return true;
        return false;
      },
      15000))
      << f.shell->Err();
  // The view's own coordinates of the drop, as the page's drop event has them.
  Json dom;
  ASSERT_TRUE(vt::WaitFor([&] {
    for (const Json& r : f.session.Reports())
      if (JsonStr(r, "dom") == "drop") dom = r;
    return !dom.is_null();
  })) << WriteJson(f.session.Reports());
  std::vector<Json> drops;
  for (const Json& r : f.session.Reports())
    if (r.contains("shell")) drops.push_back(r["shell"]);
  ASSERT_EQ(drops.size(), 1u) << WriteJson(f.session.Reports());
  EXPECT_EQ(drops[0],
            (Json{{"x", dom["x"]}, {"y", dom["y"]}, {"paths", {files.path() + "/a b.txt", files.path() + "/c.txt"}}}));
  EXPECT_NE(f.shell->Err().find("drop: 2 path(s)"), std::string::npos) << f.shell->Err();
}

// Each request reports {k: what was asked, v: what the page got};
// notifications and pointer lock are asked on a click, as WebKit wants a
// user gesture for them.
const char* const kPermissionPage = R"(<div style="position:fixed;inset:0"></div><script>
  function done(k, v) { report({k: k, v: v}); }
  navigator.geolocation.getCurrentPosition(function () { done('geolocation', 'allowed'); },
                                           function (e) { done('geolocation', 'error ' + e.code); });
  function media(k, constraints) {
    navigator.mediaDevices.getUserMedia(constraints).then(function (stream) {
      done(k, 'allowed ' + stream.getTracks().map(function (t) { return t.kind; }).join(','));
      stream.getTracks().forEach(function (t) { t.stop(); });
    }, function (e) { done(k, e.name); });
  }
  media('microphone', {audio: true});
  media('camera', {video: true});
  media('both', {audio: true, video: true});
  document.addEventListener('pointerlockchange', function () { done('pointer', 'locked'); });
  document.addEventListener('pointerlockerror', function () { done('pointer', 'refused'); });
  document.addEventListener('click', function () {
    Notification.requestPermission().then(function (p) { done('notification', p + ' ' + Notification.permission); });
    document.body.requestPointerLock();
  });
</script>)";

struct PermissionCase {
  bool browser;
  std::map<std::string, std::string> got;
  std::vector<std::string> denied;  // logged type names
};

void CheckPermissions(const PermissionCase& c) {
  ShellSession session;
  session.Page("/", kPermissionPage);
  std::vector<std::string> args{"--url", session.Url("/")};
  if (c.browser) args.push_back("--browser");
  vt::GuiAppOptions opts;
  opts.env["GST_PLUGIN_PATH"] = VELMORA_FAKE_CAPTURE_DIR;
  auto app = session.Start(args, opts);
  const std::string window = session.Window(*app, c.browser ? "t \u2014 Velmora Browser" : "AI Velmora");
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(session.WaitReports(c.got.size() - 2, kShellWaitMs)) << app->Err() << WriteJson(session.Reports());
  ASSERT_TRUE(session.ClickMiddle(window));
  ASSERT_TRUE(session.WaitReports(c.got.size(), kShellWaitMs)) << app->Err() << WriteJson(session.Reports());
  std::map<std::string, std::string> got;
  for (const Json& r : session.Reports()) got[JsonStr(r, "k")] = JsonStr(r, "v");
  EXPECT_EQ(got, c.got) << WriteJson(session.Reports());
  const std::string err = app->Err();
  for (const std::string& type : c.denied)
    EXPECT_NE(err.find("permission denied: " + type + "\n"), std::string::npos) << type << "\n" << err;
  if (!c.browser) {
    EXPECT_EQ(err.find("Notification"), std::string::npos) << err;
  }
}

TEST(ShellDesktop, PermissionsOfTheAppWindow) {
  CheckPermissions({false,
                    {{"notification", "granted granted"},
                     {"geolocation", "error 1"},
                     {"microphone", "allowed audio"},
                     {"camera", "NotAllowedError"},
                     {"both", "NotAllowedError"},
                     {"pointer", "locked"}},
                    {"WebKitGeolocationPermissionRequest", "WebKitUserMediaPermissionRequest"}});
}

TEST(ShellDesktop, BrowserModeRefusesEveryPermission) {
  CheckPermissions(
      {true,
       {{"notification", "denied denied"},
        {"geolocation", "error 1"},
        {"microphone", "NotAllowedError"},
        {"camera", "NotAllowedError"},
        {"both", "NotAllowedError"},
        {"pointer", "refused"}},
       {"WebKitNotificationPermissionRequest (browser mode)", "WebKitGeolocationPermissionRequest (browser mode)",
        "WebKitUserMediaPermissionRequest (browser mode)", "WebKitPointerLockPermissionRequest (browser mode)"}});
}

}  // namespace

namespace {

// The desktop's dark preference, read from its settings store (here the key
// file one) before the window shows: the page sees it as its colour scheme.
TEST(ShellDesktop, FollowsTheDesktopsDarkPreference) {
  if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml"))
    GTEST_SKIP() << "the desktop's interface settings are not installed";
  ShellSession session;
  session.Page("/", "<script>report({dark: matchMedia('(prefers-color-scheme: dark)').matches});</script>");
  const std::string settings = session.Bench().ConfigHome() + "/glib-2.0/settings";
  std::filesystem::create_directories(settings);
  vt::WriteAll(settings + "/keyfile", "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
  vt::GuiAppOptions opts;
  opts.env = {{"VELMORA_SHELL_THEME", ""}, {"GSETTINGS_BACKEND", "keyfile"}};
  auto app = session.Start({"--url", session.Url("/")}, opts);
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  EXPECT_EQ(session.Reports()[0], (Json{{"dark", true}})) << app->Err();
}

}  // namespace
