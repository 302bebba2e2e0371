// The progress window fed through a pipe held open by the test, as a script
// would feed it.
#include "dialog_session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

namespace {

using vt::GuiApp;
using vt::HasState;

// The default phase marker, with its trailing space. The label shows only what follows it: a fed
// line of marker plus "Installing packages" gives the label "Installing packages".
const std::string kPhase = "\u25B6 ";
// The label once an error marker has been read. The long-line cases also use it as a flag: a case
// whose label equals it is expected to exit with 1.
const std::string kStopped = "Stopped with an error \u2014 see the last lines below";

// Polls the accessibility tree until a progress bar reports the fraction, within 1e-6 because it
// is a floating-point quotient. The type checks come before get, so a bar without a number is
// passed over instead of throwing. A null node means the wait ran out, and callers test for that.
Json WaitBar(DialogSession& s, int pid, double value) {
  return s.Bench().WaitForNode(pid, [&](const Json& n) {
    return vt::IsRole(n, "progress bar") && n.contains("value") && n["value"].is_number() &&
           std::abs(n["value"].get<double>() - value) < 1e-6;
  });
}

// The input is a pipe whose writing end the test keeps, so the window sees no end of input until
// CloseInput is called. The arguments are taken by value, so putting --progress in front leaves
// the caller's list alone.
std::unique_ptr<GuiApp> StartFed(DialogSession& s, std::vector<std::string> args) {
  vt::GuiAppOptions opts;
  opts.input = GuiApp::TInput::kPipe;
  args.insert(args.begin(), "--progress");
  return s.Start(args, opts);
}

// The total is 4, so each phase line is worth a quarter: three lines give 0.75. Repeated titles
// count too, since all three lines carry the same text.
TEST(ProgressWindow, PhaseLinesMoveTheBarAndTheWindowStaysWhileInputIsOpen) {
  DialogSession s;
  auto app = StartFed(s, {"--total", "4", "--title", "Feed"});
  const std::string win = s.Bench().FindWindow("Feed", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Starting\u2026").is_null());
  // While input is open the one button reads "Working…" and is insensitive. It turns into "Close"
  // only at the end.
  const Json working = WaitButton(s, app->Pid(), "Working\u2026");
  ASSERT_FALSE(working.is_null());
  EXPECT_FALSE(HasState(working, "sensitive"));
  // Escape codes and an empty line go first, to show that they neither count as phases nor reach
  // the log. Two phase lines follow in the same write.
  ASSERT_TRUE(
      app->WriteInput("\x1b[1mnoise\x1b[0m\n\n" + kPhase + "Installing packages\n" + kPhase + "Installing packages\n"));
  ASSERT_TRUE(app->WriteInput(kPhase + "Installing packages\n"));
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Installing packages").is_null());
  // The label already matches after the first phase line, so only the bar proves that all three
  // were counted: 3 / 4 = 0.75.
  EXPECT_FALSE(WaitBar(s, app->Pid(), 0.75).is_null());

  // A close request while input is open must not end the program. The lines written next still
  // have to arrive in the window.
  ASSERT_TRUE(s.Bench().Close(win));
  // These are phases four and five of a total of four. 5 / 4 would be 1.25, and the bar has to
  // stop at 1.0 while the label still follows the newest phase.
  ASSERT_TRUE(app->WriteInput(kPhase + "Four\n" + kPhase + "Five, past the total\n"));
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Five, past the total").is_null());
  EXPECT_FALSE(WaitBar(s, app->Pid(), 1.0).is_null());
  EXPECT_TRUE(app->Running());

  // With no newline to end it, this line is complete only when the input closes. It must be put in
  // the log then and not dropped.
  ASSERT_TRUE(app->WriteInput("last line without its end"));
  app->CloseInput();
  EXPECT_FALSE(WaitLabel(s, app->Pid(), "Finished").is_null());
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return vt::IsRole(n, "text") && JsonStr(n, "text").find("last line without its end") != std::string::npos;
  });
  ASSERT_FALSE(log.is_null());
  EXPECT_EQ(JsonStr(log, "text").rfind("noise\n", 0), 0u);  // escapes gone, blank line skipped
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
  EXPECT_EQ(app->Wait(), 0);
  // The flag belongs to the open file description, which other processes may share. Setting it
  // here would change how their reads behave as well.
  EXPECT_EQ(app->InputStatusFlags(), O_RDONLY);  // never switched to non-blocking
  EXPECT_EQ(app->Out(), "");
}

// The exit code follows from what was fed, not from how the window is closed: one case uses the
// button, the other the window's close control, and both end with 1.
TEST(ProgressWindow, ErrorMarkerEndsAsStoppedWithExitCodeOne) {
  DialogSession s;
  struct Case {
    std::vector<std::string> args;
    // The first marker stands behind other text on its line. In the second feed an ordinary line
    // comes after the marker and must not clear the error.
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
    // The button has to be usable after an error too, as the window now waits for the user.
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

// A marker counts wherever it stands in a line longer than the log shows:
// an error marker far behind the cut keeps an auto-closing window open on
// the error, a phase marker behind long leading white space starts a phase.
TEST(ProgressWindow, MarkersCountAnywhereInALongLine) {
  DialogSession s;
  // Both fillers are longer than the log shows of one line, so the markers placed behind them
  // would be lost if only the shown part were searched.
  const std::string xs(70000, 'x'), spaces(70000, ' ');
  struct Case {
    std::vector<std::string> args;
    // Each entry is a write of its own. L2 and L4 split one line over two writes, so a marker has
    // to be found in a line that is pieced together from several reads.
    std::vector<std::string> writes;
    std::string label;  // the phase label while input is open, or kStopped
    // The end of the log text. The "x" before " FATAL" shows that the cut leaves the tail of the
    // line in place, filler included.
    const char* log_end;
  } cases[] = {
      {{"--title", "L1", "--auto-close"}, {xs + " FATAL: disk failed\n"}, kStopped, "x FATAL: disk failed\n"},
      {{"--title", "L2", "--auto-close"}, {xs + xs + xs, " Install stopped in step 4\n"}, kStopped, "in step 4\n"},
      {{"--title", "L3", "--total", "2"}, {spaces + kPhase + "Deploy\n"}, "Deploy", "Deploy\n"},
      {{"--title", "L4", "--phase-match", "##", "--total", "2"}, {spaces, "## Deploy\n"}, "## Deploy", "Deploy\n"},
  };
  // Side by side: each window's long line takes a while to lay out.
  std::vector<std::unique_ptr<GuiApp>> apps;
  for (const auto& c : cases) apps.push_back(StartFed(s, c.args));
  for (size_t i = 0; i < apps.size(); ++i) {
    ASSERT_FALSE(s.Bench().FindWindow(cases[i].args[1], apps[i]->Pid()).empty()) << apps[i]->Err();
    for (const auto& w : cases[i].writes) ASSERT_TRUE(apps[i]->WriteInput(w));
  }
  for (size_t i = 0; i < apps.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[1]);
    // A phase label has to be checked before the input closes, because "Finished" then takes its
    // place. An error label stays, so those cases are checked in the last loop only.
    if (c.label != kStopped) {
      ASSERT_FALSE(WaitLabel(s, apps[i]->Pid(), c.label).is_null());
      // One phase of a total of two gives 0.5, even though its marker stands behind 70000 spaces.
      EXPECT_FALSE(WaitBar(s, apps[i]->Pid(), 0.5).is_null());
    }
    apps[i]->CloseInput();
  }
  for (size_t i = 0; i < apps.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[1]);
    auto& app = apps[i];
    ASSERT_FALSE(WaitLabel(s, app->Pid(), c.label == kStopped ? kStopped : "Finished").is_null());
    // The note about left-out bytes is the sign that the long line has been cut and put in the
    // log.
    const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
      return vt::IsRole(n, "text") && JsonStr(n, "text").find(" bytes left out \u2026] ") != std::string::npos;
    });
    ASSERT_FALSE(log.is_null());
    const std::string text = JsonStr(log, "text");
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.log_end)), c.log_end);
    // The fed line alone is longer than 70000 bytes, so a shorter text proves that the cut was
    // made.
    EXPECT_LT(text.size(), 70000u);
    EXPECT_TRUE(app->Running());
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
    // Error cases end with 1. The phase cases have no error marker and end with 0.
    EXPECT_EQ(app->Wait(), c.label == kStopped ? 1 : 0);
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
    // The first part must be in the log before the second is sent. Otherwise both could be taken
    // in together, and no line already shown would have to be removed.
    if (part == 0) {
      ASSERT_FALSE(s.Bench()
                       .WaitForNode(app->Pid(),
                                    [](const Json& n) {
                                      return vt::IsRole(n, "text") &&
                                             JsonStr(n, "text").find("line 6000\n") != std::string::npos;
                                    })
                       .is_null());
    }
  }
  app->CloseInput();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), "Finished").is_null());
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return vt::IsRole(n, "text") && JsonStr(n, "text").find("line 12345\n") != std::string::npos;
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
  // Started without StartFed, so no pipe is held open and nobody clicks: the program has to see
  // the end of its input and leave by itself with 0.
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
  // The length is given because a NUL would end a plain C string. It counts 12 + 17 + 2 + 11 = 42
  // bytes, the NUL and all four newlines included.
  ASSERT_TRUE(app->WriteInput(std::string("building...\nFATAL: disk full\n\0\nbell\a here\n", 42)));
  app->CloseInput();
  ASSERT_FALSE(WaitLabel(s, app->Pid(), kStopped).is_null()) << app->Err();
  // "bell" is in the last line, so once it shows, the lines before it have been taken in as well.
  const Json log = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return vt::IsRole(n, "text") && JsonStr(n, "text").find("bell") != std::string::npos;
  });
  ASSERT_FALSE(log.is_null()) << app->Err();
  EXPECT_EQ(JsonStr(log, "text"), "building...\nFATAL: disk full\n\uFFFD\nbell\uFFFD here\n");
  // GLib writes failed checks to standard error with this word, for instance when a widget is
  // handed text that is not valid.
  EXPECT_EQ(app->Err().find("CRITICAL"), std::string::npos) << app->Err();
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
  EXPECT_EQ(app->Wait(), 1);
}

}  // namespace

namespace {

// Grey text pixels on the screen inside the node's extents; none while the
// area is not painted yet (no trough to be seen).
std::optional<int> TextInk(DialogSession& s, const Json& node) {
  // The extents are x, y, width, height, while the crop wants WxH+X+Y: [10, 20, 300, 18] becomes
  // "300x18+10+20".
  const Json* box = JsonMember(node, "extents");
  if (!box || !box->is_array() || box->size() != 4) return std::nullopt;
  const std::string crop = std::to_string((*box)[2].get<int>()) + "x" + std::to_string((*box)[3].get<int>()) + "+" +
                           std::to_string((*box)[0].get<int>()) + "+" + std::to_string((*box)[1].get<int>());
  const auto r = s.Bench().Tool({"/usr/bin/import", "-window", "root", "-crop", crop, "-depth", "8", "txt:-"});
  if (r.exit_code != 0) return std::nullopt;
  int ink = 0;
  bool painted = false;
  for (const auto& line : vt::Lines(r.out)) {
    const auto hash = line.find('#');
    // Skips the header, which starts with "#", and lines without six digits behind the "#": with
    // it at index 10, a line needs at least 17 characters.
    if (line.rfind("#", 0) == 0 || hash == std::string::npos || hash + 7 > line.size()) continue;
    const auto rgb = static_cast<uint32_t>(std::strtoul(line.substr(hash + 1, 6).c_str(), nullptr, 16));
    const int red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;
    // Nearly equal channels mean grey, which keeps the coloured fill of the bar from being counted
    // as text.
    const bool grey = std::abs(red - green) < 12 && std::abs(green - blue) < 12;
    // The two limits differ on purpose: a grey of brightness 200 shows that the trough is painted
    // but is no text, while one of 100 is both.
    painted = painted || vt::Brightness(rgb) < 235;
    if (grey && vt::Brightness(rgb) < 190) ++ink;
  }
  if (!painted) return std::nullopt;
  return ink;
}

// A bar without a total pulses with no text on it (without a text of its own
// GTK would show "0 %"); with a total it shows the count; at the end both
// say "Done".
TEST(ProgressWindow, PulsingBarCarriesNoTextUntilTheEnd) {
  DialogSession s;
  struct Case {
    const char* total;
    bool text;
  } cases[] = {{"0", false}, {"3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string title = std::string("Bar ") + c.total;
    // --light is needed for the brightness limits in TextInk, which expect dark text on a light
    // ground.
    auto app = StartFed(s, {"--total", c.total, "--light", "--title", title});
    ASSERT_FALSE(s.Bench().FindWindow(title, app->Pid()).empty()) << app->Err();
    ASSERT_TRUE(app->WriteInput("working\n"));
    ASSERT_FALSE(
        s.Bench()
            .WaitForNode(app->Pid(),
                         [](const Json& n) { return vt::IsRole(n, "text") && JsonStr(n, "text") == "working\n"; })
            .is_null());
    const Json bar = s.Bench().WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "progress bar"); });
    ASSERT_FALSE(bar.is_null());
    std::optional<int> ink;
    // A bar not yet painted gives no value and keeps the wait going. Without that, the case that
    // expects zero text pixels would pass on an empty window. The last count is kept for the
    // message, with -1 for none.
    ASSERT_TRUE(vt::WaitFor([&] { return (ink = TextInk(s, bar)).has_value() && (*ink > 0) == c.text; }, 20000))
        << (ink ? *ink : -1);
    app->CloseInput();
    ASSERT_FALSE(WaitLabel(s, app->Pid(), "Finished").is_null());
    // Here an unpainted bar may count as zero, since both cases now wait for text to appear.
    EXPECT_TRUE(vt::WaitFor([&] { return TextInk(s, bar).value_or(0) > 0; }, 20000));
    ASSERT_TRUE(s.Bench().Click(app->Pid(), "Close"));
    EXPECT_EQ(app->Wait(), 0);
  }
}

}  // namespace
