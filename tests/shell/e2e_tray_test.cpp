// The app window's tray entry as a desktop's tray host sees it: a mock
// status-notifier watcher on the bench's session bus takes the indicator's
// registration, and its menu is read and clicked over com.canonical.dbusmenu.
#include "shell_steps.hpp"

#include <gtest/gtest.h>

namespace {

// The probe looks up the tray entry by the shell's pid and prints one JSON object per line; lines
// that do not parse are dropped. A failed probe gives an empty list, so callers can poll until the
// menu is there.
std::vector<Json> TrayMenu(ShellSession& session, int pid) {
  const vt::RunResult r =
      session.Bench().Tool({"/usr/bin/python3", vt::FixturePath("shell/tray_probe.py"), "menu", std::to_string(pid)});
  std::vector<Json> items;
  if (r.exit_code != 0) return items;
  for (const std::string& line : vt::Lines(r.out)) {
    Json item;
    if (TryParseJson(line, item)) items.push_back(item);
  }
  return items;
}

bool TrayClick(ShellSession& session, int pid, const std::string& label) {
  return session.Bench()
             .Tool({"/usr/bin/python3", vt::FixturePath("shell/tray_probe.py"), "click", std::to_string(pid), label})
             .exit_code == 0;
}

// The mock watcher, once it answers on the bus.
std::unique_ptr<vt::GuiApp> StartWatcher(ShellSession& session) {
  auto watcher = session.Bench().Start(
      {"/usr/bin/python3", "-m", "dbusmock", "--template", vt::FixturePath("shell/sni_watcher.py")});
  // The process being started does not mean its name is on the bus yet, so a ping is repeated
  // until one succeeds. EXPECT is used because ASSERT cannot return from a function with a result;
  // callers check for the failure themselves.
  EXPECT_TRUE(vt::WaitFor(
      [&] {
        return session.Bench()
                   .Tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                          "--object-path", "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Peer.Ping"})
                   .exit_code == 0;
      },
      kShellWaitMs))
      << watcher->Err();
  return watcher;
}

TEST(ShellTray, MenuReadAndClickedByTheTrayHost) {
  ShellSession session;
  auto watcher = StartWatcher(session);
  // Ends the test here if StartWatcher recorded a failure, since without a watcher the later steps
  // could just time out.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // This close hook reports and does not send quit, so the shell must still be running at the end
  // of the test.
  session.Page("/", "<script>window.velmoraShellClose = function () { report({closed: true}); };</script>" +
                        std::string(vt::kStepScript));
  auto app = session.Start({"--url", session.Url("/")});
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*app, "tray: indicator up")) << app->Err();

  std::vector<Json> menu;
  // The assignment inside the condition keeps the menu of the last probe for the checks below.
  // Fewer than four items counts as not ready.
  ASSERT_TRUE(vt::WaitFor([&] { return (menu = TrayMenu(session, app->Pid())).size() >= 4; }, kShellWaitMs))
      << app->Err() << watcher->Err();
  std::vector<std::string> shown;
  // Type and label are joined so that one comparison covers order, kind and text; a separator
  // without a label becomes "separator:".
  for (const Json& item : menu) shown.push_back(item.value("type", "") + ":" + item.value("label", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"standard:Show Velmora", "standard:Minimise",
                                             "separator:", "standard:Exit Velmora\u2026"}));

  ASSERT_TRUE(TrayClick(session, app->Pid(), "Minimise"));
  EXPECT_TRUE(vt::WaitProperty(session, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", true));
  ASSERT_TRUE(TrayClick(session, app->Pid(), "Show Velmora"));
  EXPECT_TRUE(vt::WaitProperty(session, window, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", false));
  ASSERT_TRUE(TrayClick(session, app->Pid(), "Exit Velmora\u2026"));
  // The first report came when the page loaded, so the second one is the close hook's answer to
  // the Exit entry.
  EXPECT_TRUE(vt::WaitFor([&] { return session.Reports().size() >= 2; }, 10000)) << app->Err();
  EXPECT_EQ(WriteJson(session.Reports().back()), R"({"closed":true})");
  EXPECT_TRUE(ShellSession::WaitLog(*app, "close request -> page", 5000));
  EXPECT_TRUE(app->Running());
}

// The indicator library gets its bus only after it has looked for the watcher,
// which leaves it unregistered: the shell makes it again, and the host gets
// the menu.
TEST(ShellTray, IndicatorThatMissedTheWatcherIsMadeAgain) {
  ShellSession session;
  auto watcher = StartWatcher(session);
  ASSERT_FALSE(::testing::Test::HasFailure());
  session.Page("/", vt::kStepScript);
  vt::GuiAppOptions opts;
  // The library is preloaded into the shell alone, and the watcher already answers by then, so the
  // missed registration cannot come from a watcher that started late.
  opts.env.emplace("LD_PRELOAD", VELMORA_LATE_BUS);
  auto app = session.Start({"--url", session.Url("/")}, opts);
  ASSERT_TRUE(ShellSession::WaitLog(*app, "tray: indicator up")) << app->Err();
  ASSERT_TRUE(ShellSession::WaitLog(*app, "tray: indicator made again (the tray host had not taken it)")) << app->Err();
  std::vector<Json> menu;
  // The log line shows just that the shell tried again; a readable menu shows that the second
  // indicator reached the host.
  EXPECT_TRUE(vt::WaitFor([&] { return (menu = TrayMenu(session, app->Pid())).size() >= 4; }, kShellWaitMs))
      << app->Err() << watcher->Err();
}

}  // namespace
