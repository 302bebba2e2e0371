// The main window's own signals: the close button asks the page, the quit
// and log titles count only from the own origin, F11 toggles fullscreen.
#include "shell_session.hpp"

#include <gtest/gtest.h>

namespace {

// An empty log gives an empty string here, so the checks on the result fail cleanly instead of
// reading from an empty vector.
std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = vt::Lines(text);
  return lines.empty() ? "" : lines.back();
}

TEST(ShellPage, CloseWithThePageUpAsksThePage) {
  ShellSession session;
  // The close hook answers by sending quit, which is what lets the shell end. The title holds a
  // BEL character that must be gone from the logged line, and 600 more characters that must arrive
  // uncut.
  session.Page("/", R"(<script>
    window.velmoraShellClose = function () { send({cmd: 'quit'}); };
    document.title = '__VELMORA_LOG__:hello\u0007' + 'x'.repeat(600);
  </script>)");
  auto app = session.Start({"--url", session.Url("/"), "--eval", "report({eval: 1})"});
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(session.Bench().Close(window));
  ASSERT_EQ(app->Wait(10000), 0) << app->Err();
  const std::string err = app->Err();
  EXPECT_NE(err.find(" velmora_shell: page: hello" + std::string(600, 'x') + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("close request -> page"), std::string::npos);
  EXPECT_NE(err.find("page asked to quit (message)"), std::string::npos);
  const std::string last = LastLine(err);
  // Eight characters of prefix and the 19 of " velmora_shell: bye" make 27; anything longer or
  // shorter means the line holds something else.
  EXPECT_EQ(last.size(), 8 + std::string(" velmora_shell: bye").size()) << last;
  EXPECT_EQ(last.substr(8), " velmora_shell: bye");
}

// In browser mode the view may visit another origin; its quit and log titles
// are not taken, those of the own page after it are.
TEST(ShellPage, QuitTitleOnlyFromTheOwnOrigin) {
  ShellSession session;
  const std::string foreign = "http://localhost:" + std::to_string(session.Stub().Port()) + "/foreign";
  session.Page("/", "<script>setTimeout(function () { location.href = '" + foreign + "'; }, 100);</script>");
  // The quit title comes at once, the log title 100 ms later, and the page leaves at 600 ms. Had
  // the quit title been taken, the shell would have ended before /back could log anything.
  session.Page("/foreign", R"(<script>
    document.title = '__VELMORA_QUIT__';
    setTimeout(function () { document.title = '__VELMORA_LOG__:from foreign'; }, 100);
    setTimeout(function () { location.href = ')" +
                               session.Url("/back") + R"('; }, 600);
  </script>)");
  // Both messages go through the one document title, so a pause keeps the second from replacing
  // the first too early. The quit title then ends the shell.
  session.Page("/back", R"(<script>
    document.title = '__VELMORA_LOG__:back';
    setTimeout(function () { document.title = '__VELMORA_QUIT__'; }, 100);
  </script>)");
  auto app = session.Start({"--url", session.Url("/"), "--browser"});
  ASSERT_EQ(app->Wait(kShellWaitMs), 0) << app->Err();
  // Without this visit the missing "from foreign" line would prove nothing.
  EXPECT_EQ(session.Gets("/foreign"), 1u);
  const std::string err = app->Err();
  EXPECT_EQ(err.find("from foreign"), std::string::npos) << err;
  EXPECT_NE(err.find("page: back"), std::string::npos) << err;
}

TEST(ShellPage, F11TogglesFullscreen) {
  ShellSession session;
  session.Page("/", "<script>report({up: true});</script>");
  auto app = session.Start({"--url", session.Url("/"), "--width", "500", "--height", "300"});
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty());
  const auto before = session.Bench().Geometry(window);
  ASSERT_TRUE(before);
  ASSERT_TRUE(session.Bench().Key(window, "F11"));
  EXPECT_TRUE(vt::WaitFor([&] {
    const auto g = session.Bench().Geometry(window);
    // The margin keeps a small size change from passing as fullscreen: from a width of 500 the
    // window must grow beyond 600.
    return g && g->width > before->width + 100;
  }));
  ASSERT_TRUE(session.Bench().Key(window, "F11"));
  EXPECT_TRUE(vt::WaitFor([&] {
    const auto g = session.Bench().Geometry(window);
    return g && g->width == before->width;
  }));
}

}  // namespace
