// Bringing the app up when the web server does not answer: the start
// command, the give-up page with "Try again", and a server that comes up.
#include "shell_session.hpp"
#include "support/proc_group.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ShellBoot, DeadServerGivesUpAndTryAgainRunsTheCommandAgain) {
  ShellSession session;
  const std::string url = "http://127.0.0.1:" + std::to_string(vt::FreePort()) + "/";
  const std::string start = "echo run >> " + session.Standin("start.log");
  auto app = session.Start({"--url", url, "--start", start, "--start-timeout", "5"});
  ASSERT_TRUE(ShellSession::WaitLog(*app, "boot: gave up after 6s", kShellWaitMs)) << app->Err();
  EXPECT_EQ(vt::Lines(vt::ReadAll(session.Standin("start.log"))).size(), 1u);
  EXPECT_NE(app->Err().find("boot: running " + start), std::string::npos);
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty());
  // The log line comes before the page that holds the button has loaded;
  // keys pressed earlier go to the page before it.
  ASSERT_FALSE(session.Bench()
                   .WaitForNode(
                       app->Pid(),
                       [](const Json& n) {
                         return vt::IsRole(n, "push button") && JsonStr(n, "name") == "Try again" &&
                                vt::HasState(n, "showing");
                       },
                       kShellWaitMs)
                   .is_null())
      << app->Err();
  ASSERT_TRUE(session.Bench().Key(window, "Tab"));
  ASSERT_TRUE(session.Bench().Key(window, "Return"));
  ASSERT_TRUE(
      vt::WaitFor([&] { return vt::Lines(vt::ReadAll(session.Standin("start.log"))).size() == 2; }, kShellWaitMs))
      << app->Err();
  EXPECT_TRUE(app->Running());
}

TEST(ShellBoot, StartCommandRunsDetachedUntilTheServerAnswers) {
  ShellSession session;
  session.Status("/", 503);
  session.Page("/", "<script>report({app: true});</script>");
  const std::string pid_file = session.Standin("start.pid");
  auto app = session.Start(
      {"--url", session.Url("/"), "--start", "echo $$ > " + pid_file + "; sleep 30", "--start-timeout", "20"});
  ASSERT_TRUE(vt::WaitFor([&] { return !vt::ReadAll(pid_file).empty(); }, kShellWaitMs)) << app->Err();
  const long pid = std::stol(vt::ReadAll(pid_file));
  EXPECT_EQ(vt::SessionOf(pid), pid);
  EXPECT_NE(vt::SessionOf(pid), vt::SessionOf(app->Pid()));
  session.ClearStatus("/");
  EXPECT_TRUE(ShellSession::WaitLog(*app, "boot: server answers, loading the app", kShellWaitMs)) << app->Err();
  EXPECT_TRUE(session.WaitReports(1)) << app->Err();
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

TEST(ShellBoot, SplashUntilTheReadyMarkerThenTheApp) {
  ShellSession session;
  session.Page("/", "<script>report({app: true});</script>");
  const std::string splash = session.Bench().Dir().File("splash.html");
  vt::WriteAll(splash, "<html><head><title>__VELMORA_LOG__:splash up</title></head><body>wait</body></html>");
  const std::string ready = session.Bench().Dir().File("ready");
  auto app = session.Start({"--url", session.Url("/"), "--splash", splash, "--ready", ready});
  ASSERT_TRUE(ShellSession::WaitLog(*app, "page: splash up")) << app->Err();
  EXPECT_EQ(session.Gets("/"), 0u);
  vt::WriteAll(ready, "");
  ASSERT_TRUE(ShellSession::WaitLog(*app, "app ready, loading " + session.Url("/"))) << app->Err();
  EXPECT_TRUE(session.WaitReports(1)) << app->Err();
}

}  // namespace
