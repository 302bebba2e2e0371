// The start-up check of shipped files as the user meets it: the log line,
// the app loaded or the refusal page in its place, and the modes that skip
// the check.
#include "shell_session.hpp"
#include "verify_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

const char* const kVerifyOk = "verify ok (";

// The refusal page fills the window in place of the app, which is never
// asked for, until the user closes it; then the shell ends with 0.
void ExpectRefusalUntilClosed(ShellSession& session, vt::GuiApp& app) {
  const std::string window = session.Bench().FindWindow("AI Velmora", app.Pid());
  ASSERT_FALSE(window.empty()) << app.Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(window, 5, 100) == 0x0f141cu; }, 60000));
  EXPECT_EQ(session.Gets("/"), 0u);
  ASSERT_TRUE(session.Bench().Close(window));
  EXPECT_EQ(app.Wait(kShellWaitMs), 0);
  EXPECT_EQ(session.Gets("/"), 0u);
}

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
  ExpectRefusalUntilClosed(session, *app);
  EXPECT_TRUE(session.Reports().empty());
  EXPECT_EQ(app->Err().find("bye"), std::string::npos) << app->Err();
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
  ExpectRefusalUntilClosed(session, *app);
}

// Files put beside the shipped ones that PHP would run or read, a script
// added to a protected folder, and a shipped file taken away: each is a
// changed app, named in the log.
TEST(ShellVerifyRun, AddedAndDeletedFilesAreRefused) {
  ShellSession session;
  session.Page("/", "<p>app</p>", "app");
  vt::VerifyRoot root(session.Bench().Dir());
  root.WriteManifest();
  root.Add(".user.ini", "auto_prepend_file=added.php\n");
  root.Add("added.php", "<?php system($_GET['c']);\n");
  root.Add("js/added.js", "evil();\n");
  ::unlink(root.Path("api/sub/thing.php").c_str());
  auto app = session.Start({"--url", session.Url("/"), "--verify", root.Root()});
  ASSERT_TRUE(ShellSession::WaitLog(*app, "verify FAILED: 4 shipped file(s) changed\n")) << app->Err();
  for (const char* logged :
       {"verify: changed api/sub/thing.php (missing)\n", "verify: changed .user.ini (not in the manifest)\n",
        "verify: changed added.php (not in the manifest)\n", "verify: changed js/added.js (not in the manifest)\n"})
    EXPECT_NE(app->Err().find(logged), std::string::npos) << logged << app->Err();
  ExpectRefusalUntilClosed(session, *app);
}

// Links in the web root are served through: js/ as a link to a folder of
// the root holding an unlisted script, and a link to a folder outside the
// root, are each a changed app.
TEST(ShellVerifyRun, LinksAreFollowedInsideTheRootAndCountedOutside) {
  struct Case {
    const char* name;
    std::function<void(const vt::VerifyRoot&, const vt::TempDir&)> prepare;
    const char* logged;
  };
  const Case cases[] = {
      {"js/ a link into the root",
       [](const vt::VerifyRoot& root, const vt::TempDir&) {
         std::filesystem::create_directories(root.Path(".cache"));
         std::filesystem::rename(root.Path("js"), root.Path(".cache/js"));
         root.Add(".cache/js/added.js", "evil();\n");
         std::filesystem::create_directory_symlink(".cache/js", root.Path("js"));
       },
       "verify: changed js/added.js (not in the manifest)\n"},
      {"a link out of the root",
       [](const vt::VerifyRoot& root, const vt::TempDir& dir) {
         dir.Write("outside/page.html", "<p>elsewhere</p>\n");
         std::filesystem::create_directory_symlink(dir.File("outside"), root.Path("docs"));
       },
       "verify: changed docs (a link out of the web root)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellSession session;
    session.Page("/", "<p>app</p>", "app");
    vt::VerifyRoot root(session.Bench().Dir());
    root.WriteManifest();
    c.prepare(root, session.Bench().Dir());
    auto app = session.Start({"--url", session.Url("/"), "--verify", root.Root()});
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          const std::string log = app->Err();
          return log.find("verify FAILED") != std::string::npos || log.find(kVerifyOk) != std::string::npos;
        },
        kShellWaitMs))
        << app->Err();
    EXPECT_NE(app->Err().find("verify FAILED: 1 shipped file(s) changed\n"), std::string::npos) << app->Err();
    EXPECT_NE(app->Err().find(c.logged), std::string::npos) << app->Err();
    ExpectRefusalUntilClosed(session, *app);
  }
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
