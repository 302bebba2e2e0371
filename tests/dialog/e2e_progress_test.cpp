// The progress window fed through a pipe held open by the test, as a script
// would feed it.
#include "dialog_session.hpp"

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using vt::GuiApp;
using vt::HasState;

const std::string kPhase = "\u25B6 ";
const std::string kStopped = "Stopped with an error \u2014 see the last lines below";

bool IsRole(const Json& n, const char* role) { return JsonStr(n, "role") == role; }

Json WaitLabel(DialogSession& s, int pid, const std::string& text) {
  return s.Bench().WaitForNode(pid, [&](const Json& n) { return IsRole(n, "label") && JsonStr(n, "text") == text; });
}

Json WaitBar(DialogSession& s, int pid, double value) {
  return s.Bench().WaitForNode(pid, [&](const Json& n) {
    return IsRole(n, "progress bar") && n.contains("value") && n["value"].is_number() &&
           std::abs(n["value"].get<double>() - value) < 1e-6;
  });
}

Json WaitButton(DialogSession& s, int pid, const std::string& name) {
  return s.Bench().WaitForNode(pid,
                               [&](const Json& n) { return IsRole(n, "push button") && JsonStr(n, "name") == name; });
}

std::unique_ptr<GuiApp> StartFed(DialogSession& s, std::vector<std::string> args) {
  vt::GuiAppOptions opts;
  opts.input = GuiApp::TInput::kPipe;
  args.insert(args.begin(), "--progress");
  return s.Start(args, opts);
}

TEST(ProgressWindow, PhaseLinesMoveTheBarAndTheWindowStaysWhileInputIsOpen) {
  DialogSession s;
  auto app = StartFed(s, {"--total", "4", "--title", "Feed"});
  const std::string win = s.Bench().FindWindow("Feed", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Starting\u2026").is_null());
  const Json working = WaitButton(s, app->Pid(), "Working\u2026");
  ASSERT_FALSE(working.is_null());
  EXPECT_FALSE(HasState(working, "sensitive"));
  ASSERT_TRUE(
      app->WriteInput("\x1b[1mnoise\x1b[0m\n\n" + kPhase + "Installing packages\n" + kPhase + "Installing packages\n"));
  ASSERT_TRUE(app->WriteInput(kPhase + "Installing packages\n"));
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Installing packages").is_null());
  EXPECT_FALSE(WaitBar(s, app->Pid(), 0.75).is_null());

  ASSERT_TRUE(s.Bench().Close(win));
  ASSERT_TRUE(app->WriteInput(kPhase + "Four\n" + kPhase + "Five, past the total\n"));
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Five, past the total").is_null());
  EXPECT_FALSE(WaitBar(s, app->Pid(), 1.0).is_null());
  EXPECT_TRUE(app->Running());

  ASSERT_TRUE(app->WriteInput("last line without its end"));
  app->CloseInput();
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Finished").is_null());
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return IsRole(n, "text") && JsonStr(n, "text").find("last line without its end") != std::string::npos;
  });
  ASSERT_FALSE(log.is_null());
  EXPECT_EQ(JsonStr(log, "text").rfind("noise\n", 0), 0u);  // escapes gone, blank line skipped
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
  EXPECT_EQ(app->Wait(), 0);
  EXPECT_EQ(app->InputStatusFlags(), O_RDONLY);  // never switched to non-blocking
  EXPECT_EQ(app->Out(), "");
}

TEST(ProgressWindow, ErrorMarkerEndsAsStoppedWithExitCodeOne) {
  DialogSession s;
  struct Case {
    std::vector<std::string> args;
    const char* feed;
    bool close_button;  // else the window's close control
  } cases[] = {
      {{"--title", "E1"}, "x FATAL\n", true},
      {{"--title", "E2", "--auto-close"}, "Install stopped in step 2\nfatal is fine\n", false},
  };
  for (const auto& c : cases) {
    auto app = StartFed(s, c.args);
    const std::string win = s.Bench().FindWindow(c.args[1], app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    ASSERT_TRUE(app->WriteInput(c.feed));
    app->CloseInput();
    ASSERT_FALSE(WaitLabel(s, app->Pid(), kStopped).is_null()) << c.args[1];
    EXPECT_TRUE(HasState(WaitButton(s, app->Pid(), "Close"), "sensitive"));
    EXPECT_TRUE(app->Running());  // auto close waits after an error
    if (c.close_button) {
      ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
    } else {
      ASSERT_TRUE(s.Bench().Close(win));
    }
    EXPECT_EQ(app->Wait(), 1) << c.args[1];
  }
}

TEST(ProgressWindow, LogKeepsTheLastTenThousandLines) {
  DialogSession s;
  auto app = StartFed(s, {"--title", "Flood"});
  ASSERT_FALSE(s.Bench().FindWindow("Flood", app->Pid()).empty()) << app->Err();
  for (int part = 0; part < 2; ++part) {  // the second part trims lines already in the log
    std::string feed;
    for (int i = part * 6000 + 1; i <= (part + 1) * 6000 + (part ? 345 : 0); ++i)
      feed += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(app->WriteInput(feed));
    if (part == 0) {
      ASSERT_FALSE(s.Bench()
                       .WaitForNode(app->Pid(),
                                    [](const Json& n) {
                                      return IsRole(n, "text") &&
                                             JsonStr(n, "text").find("line 6000\n") != std::string::npos;
                                    })
                       .is_null());
    }
  }
  app->CloseInput();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Finished").is_null());
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return IsRole(n, "text") && JsonStr(n, "text").find("line 12345\n") != std::string::npos;
  });
  ASSERT_FALSE(log.is_null());
  const std::string text = JsonStr(log, "text");
  EXPECT_EQ(text.rfind("line 2346\n", 0), 0u) << text.substr(0, 40);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10000);
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
  EXPECT_EQ(app->Wait(), 0);
}

TEST(ProgressWindow, EmptyInputWithAutoCloseEndsAtOnce) {
  DialogSession s;
  auto app = s.Start({"--progress", "--auto-close"});
  EXPECT_EQ(app->Wait(), 0) << app->Err();
  EXPECT_EQ(app->Out(), "");
}

}  // namespace

namespace {

// A NUL or another control byte on the input, or in the title, shows as a
// replacement mark; the other lines of the same read stay in the log.
TEST(ProgressWindow, ControlBytesAreShownAsMarksAndLoseNoLine) {
  DialogSession s;
  auto app = StartFed(s, {"--title", std::string("Build\x01 log")});
  const std::string win = s.Bench().FindWindow("Build\uFFFD log", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(app->WriteInput(std::string("building...\nFATAL: disk full\n\0\nbell\a here\n", 42)));
  app->CloseInput();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), kStopped).is_null()) << app->Err();
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return IsRole(n, "text") && JsonStr(n, "text").find("bell") != std::string::npos;
  });
  ASSERT_FALSE(log.is_null()) << app->Err();
  EXPECT_EQ(JsonStr(log, "text"), "building...\nFATAL: disk full\n\uFFFD\nbell\uFFFD here\n");
  EXPECT_EQ(app->Err().find("CRITICAL"), std::string::npos) << app->Err();
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
  EXPECT_EQ(app->Wait(), 1);
}

}  // namespace
