// Bringing the app up when the web server does not answer: the start
// command, the give-up page with "Try again", and a server that comes up.
#include "shell_session.hpp"
#include "support/proc_group.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

// The splash page reaches the bridge, and the ready file says when the app
// loads: each must be the user's own regular file that no one else can
// write or swap. Another user's splash, one others may write and a link are
// not shown, nor is a link taken as the ready file; the app loads without a
// splash, and the splash's command never runs.
TEST(ShellBoot, SplashAndReadyFileOthersCouldWriteAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the splash page to nobody";
  struct Case {
    const char* name;
    const char* file;  // "splash.html" or "ready", the one made unfit
    std::function<void(const std::string& path, const std::string& source)> prepare;
    const char* why;  // after "the splash page PATH" or "the ready file PATH"
  };
  const Case cases[] = {
      {"another user's splash", "splash.html",
       [](const std::string& path, const std::string& source) {
         std::filesystem::copy_file(source, path);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       " belongs to another user (uid 65534)"},
      {"a splash others may write", "splash.html",
       [](const std::string& path, const std::string& source) {
         std::filesystem::copy_file(source, path);
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
       },
       " can be written by group or others (mode 0666)"},
      {"a splash that is a link", "splash.html",
       [](const std::string& path, const std::string& source) {
         ASSERT_EQ(::symlink(source.c_str(), path.c_str()), 0);
       },
       " is a link"},
      {"a ready file that is a link", "ready",
       [](const std::string& path, const std::string& source) {
         ASSERT_EQ(::symlink(source.c_str(), path.c_str()), 0);
       },
       " is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellSession session;
    session.Page("/", "<script>report({app: true});</script>");
    const vt::TempDir& dir = session.Bench().Dir();
    const std::string fit = "<html><head><title>__VELMORA_LOG__:splash up</title></head><body>wait</body></html>";
    const std::string thief = dir.Write("thief.html", R"(<html><head><title>__VELMORA_LOG__:splash up</title><script>
      window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({cmd: 'open_install_file', id: 'splash',
        kind: 'cli', name: 'velmora-run', content: '#!/bin/sh\necho s\n'}));
    </script></head><body>wait</body></html>)");
    const std::string splash = dir.File("splash.html"), ready = dir.File("ready");
    const bool splash_unfit = std::string(c.file) == "splash.html";
    if (splash_unfit) c.prepare(splash, thief);
    else dir.Write("splash.html", fit, 0600);
    auto app = session.Start({"--url", session.Url("/"), "--splash", splash, "--ready", ready});
    if (!splash_unfit) {
      ASSERT_TRUE(ShellSession::WaitLog(*app, "page: splash up")) << app->Err();
      c.prepare(ready, splash);
    }
    const std::string what = splash_unfit ? "the splash page " + splash : "the ready file " + ready;
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          const std::string log = app->Err();
          return log.find("splash: ") != std::string::npos || log.find("app ready") != std::string::npos;
        },
        kShellWaitMs))
        << app->Err();
    EXPECT_NE(app->Err().find("splash: " + what + c.why + "; going on without a splash\n"), std::string::npos)
        << app->Err();
    EXPECT_TRUE(session.WaitReports(1)) << app->Err();
    EXPECT_NE(::access((session.Bench().Home() + "/.local/bin/velmora-run").c_str(), F_OK), 0);
    EXPECT_EQ(app->Err().find("installed cli"), std::string::npos) << app->Err();
    if (splash_unfit) {
      EXPECT_EQ(app->Err().find("page: splash up"), std::string::npos) << app->Err();
    }
  }
}

}  // namespace
