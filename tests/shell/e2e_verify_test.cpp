// The start-up check of shipped files as the user meets it: the log line,
// the app loaded or the refusal page in its place, and the modes that skip
// the check.
#include "shell_session.hpp"
#include "verify_root.hpp"

#include <gtest/gtest.h>

namespace {

const char* const kVerifyOk = "verify ok (";

TEST(ShellVerifyRun, LoadsTheAppWhenShippedFilesMatch) {
  ShellSession session;
  session.Page("/", "<p>app</p>", "app");
  vt::VerifyRoot root(session.Bench().Dir());
  Json files = root.Files();
  files["api/sub/thing.php"] = "";  // listed without a digest: only its presence counts
  root.WriteManifest(Json{{"files", files}});
  vt::WriteAll(root.Path("api/sub/thing.php"), "<?php echo 2;\n");
  auto app = session.Start({"--url", session.Url("/"), "--verify", root.Root()});
  ASSERT_TRUE(vt::WaitFor([&] { return session.Gets("/") > 0; }, kShellWaitMs)) << app->Err();
  EXPECT_NE(app->Err().find("verify ok (2 file(s) not present, e.g. scripts on another host)\n"), std::string::npos)
      << app->Err();
}

TEST(ShellVerifyRun, ShowsTheRefusalPageInsteadOfTheApp) {
  ShellSession session;
  session.Page("/", "<p>app</p>", "app");
  vt::VerifyRoot root(session.Bench().Dir());
  root.WriteManifest();
  vt::WriteAll(root.Path("js/app.js"), "evil();\n");
  auto app = session.Start({"--url", session.Url("/"), "--verify", root.Root(), "--eval", "report({eval: 1});"});
  ASSERT_TRUE(ShellSession::WaitLog(*app, "verify FAILED: 1 shipped file(s) changed\n")) << app->Err();
  const std::string window = session.Bench().FindWindow("AI Velmora", app->Pid());
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(window, 5, 100) == 0x0f141cu; }, 60000));
  EXPECT_EQ(session.Gets("/"), 0u);
  EXPECT_TRUE(session.Reports().empty());
  ASSERT_TRUE(session.Bench().Close(window));
  EXPECT_EQ(app->Wait(kShellWaitMs), 0);
  EXPECT_EQ(app->Err().find("bye"), std::string::npos) << app->Err();
  EXPECT_EQ(session.Gets("/"), 0u);
}

// The entry page is listed with its digest like every shipped file: a
// changed index.php refuses the app as a changed script does.
TEST(ShellVerifyRun, ChangedEntryPageIsRefused) {
  ShellSession session;
  session.Page("/", "<p>app</p>", "app");
  vt::VerifyRoot root(session.Bench().Dir());
  vt::WriteAll(root.Path("index.php"), "<?php readfile('index.html');\n");
  Json files = root.Files();
  files["index.php"] = vt::Run({"/usr/bin/sha256sum", root.Path("index.php")}).out.substr(0, 64);
  root.WriteManifest(Json{{"files", files}});
  vt::WriteAll(root.Path("index.php"), "<?php system($_GET['c']);\n");
  auto app = session.Start({"--url", session.Url("/"), "--verify", root.Root()});
  ASSERT_TRUE(ShellSession::WaitLog(*app, "verify FAILED: 1 shipped file(s) changed\n")) << app->Err();
  const std::string window = session.Bench().FindWindow("AI Velmora", app->Pid());
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(window, 5, 100) == 0x0f141cu; }, 60000));
  EXPECT_EQ(session.Gets("/"), 0u);
  ASSERT_TRUE(session.Bench().Close(window));
  EXPECT_EQ(app->Wait(kShellWaitMs), 0);
}

TEST(ShellVerifyRun, NamesTheMissingManifest) {
  ShellSession session;
  const std::string root = session.Bench().Dir().File("empty");
  ::mkdir(root.c_str(), 0755);
  auto app = session.Start({"--url", session.Url("/"), "--verify", root});
  EXPECT_TRUE(ShellSession::WaitLog(*app, "verify FAILED: no manifest (" + root + "/integrity.json)\n")) << app->Err();
  EXPECT_EQ(session.Gets("/"), 0u);
}

TEST(ShellVerifyRun, BrowserAndWorkerModesSkipTheCheck) {
  const std::vector<std::vector<std::string>> modes = {{"--browser"}, {"--worker", "WORKER"}};
  for (std::vector<std::string> mode : modes) {
    ShellSession session;
    session.Page("/", "<p>app</p>", "app");
    if (mode.size() == 2) mode[1] = session.Bench().Dir().File("worker");
    std::vector<std::string> args{"--url", session.Url("/"), "--verify", session.Bench().Dir().File("none")};
    args.insert(args.end(), mode.begin(), mode.end());
    auto app = session.Start(args);
    EXPECT_TRUE(vt::WaitFor([&] { return session.Gets("/") > 0; }, kShellWaitMs)) << mode[0] << app->Err();
    EXPECT_EQ(app->Err().find("verify"), std::string::npos) << mode[0] << app->Err();
  }
}

}  // namespace
