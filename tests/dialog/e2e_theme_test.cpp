// Light or dark as the window shows it: the saved choice, the overrides and
// the desktop's preference, seen in a pixel of the window and in the calls
// the settings stand-in received.
#include "dialog_session.hpp"

#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

enum class TLook { kLight, kDark };

// The window background inside its border, once it has been painted.
std::optional<TLook> WindowLook(vt::GuiBench& bench, const std::string& win) {
  // Brightness above 200 is light and 21 to 109 is dark. Anything else, such as plain black,
  // decides nothing and the pixel is read again. After ten seconds the result stays empty, which
  // equals neither look and so fails the comparison.
  std::optional<TLook> look;
  vt::WaitFor(
      [&] {
        const auto rgb = bench.Pixel(win, 4, 4);
        if (!rgb) return false;
        const int b = vt::Brightness(*rgb);
        if (b > 200) look = TLook::kLight;
        if (b > 20 && b < 110) look = TLook::kDark;
        return look.has_value();
      },
      10000);
  return look;
}

// A part of the command line is enough, so callers need not know the full form of each recorded
// call.
bool Called(const std::vector<std::string>& calls, const std::string& part) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const std::string& c) { return c.find(part) != std::string::npos; });
}

TEST(DialogTheme, ChoiceOverridesAndDesktopPreference) {
  // The saved file counts by its first line, trimmed and in exact case: " dark " is dark, "Dark"
  // is not. In GTK_THEME case does not matter, as "myDARK" shows. Of two flags the last one wins.
  struct Case {
    const char* name;
    // Prepares the saved file, the desktop's answers or its colour file before the program starts.
    std::function<void(DialogSession&)> setup;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    TLook look;
    // True just where no flag, no GTK_THEME and no text in the saved file has settled the matter.
    // An empty file counts as no choice, so the desktop is asked then too.
    bool asks_colour_scheme;
  } cases[] = {
      {"file says Dark (not dark)",
       [](DialogSession& s) { vt::WriteAll(s.ThemeFile(), "Dark\n"); },
       {},
       {},
       TLook::kLight,
       false},
      {"file says dark",
       [](DialogSession& s) { vt::WriteAll(s.ThemeFile(), " dark \nlight\n"); },
       {},
       {},
       TLook::kDark,
       false},
      {"empty file: desktop asked",
       [](DialogSession& s) { vt::WriteAll(s.ThemeFile(), ""); },
       {},
       {},
       TLook::kLight,
       true},
      {"GTK_THEME", [](DialogSession&) {}, {}, {{"GTK_THEME", "myDARK"}}, TLook::kDark, false},
      {"prefer-dark",
       [](DialogSession& s) { s.Answer("gsettings get org.gnome.desktop.interface color-scheme", "'prefer-dark'\n"); },
       {},
       {},
       TLook::kDark,
       true},
      {"dark desktop theme name",
       [](DialogSession& s) { s.Answer("xfconf-query -c xsettings -p /Net/ThemeName", "Greybird-dark\n"); },
       {},
       {},
       TLook::kDark,
       true},
      {"desktop colour file",
       [](DialogSession& s) {
         // This source is reached only after the colour scheme was asked for, hence the true in
         // this case.
         vt::WriteAll(s.ConfigHome() + "/kdeglobals", "[General]\n ColorScheme=Dark\nColorScheme=BreezeDark\n");
       },
       {},
       {},
       TLook::kDark,
       true},
      {"--dark over a light file",
       [](DialogSession& s) { vt::WriteAll(s.ThemeFile(), "light\n"); },
       {"--dark"},
       {},
       TLook::kDark,
       false},
      {"--dark --light", [](DialogSession&) {}, {"--dark", "--light"}, {}, TLook::kLight, false},
      {"--light --dark", [](DialogSession&) {}, {"--light", "--dark"}, {}, TLook::kDark, false},
  };
  DialogSession s;
  s.InstallSettingsStandins();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before setup, whose files and answers belong to the case about to run.
    s.NewCase();
    c.setup(s);
    // Read after setup and compared again once the window is up: a flag or the desktop's
    // preference may change the look but must not be written back as the user's choice.
    const std::string before = vt::ReadAll(s.ThemeFile());
    std::vector<std::string> args{"--info", "--title", "Theme"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    vt::GuiAppOptions opts;
    opts.env = c.env;
    auto app = s.Start(args, opts);
    const std::string win = s.Bench().FindWindow("Theme", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    EXPECT_EQ(WindowLook(s.Bench(), win), c.look);
    EXPECT_EQ(Called(s.Calls(), "color-scheme"), c.asks_colour_scheme);
    // The theme name is looked up once, whatever decided the variant.
    EXPECT_TRUE(Called(s.Calls(), "org.mate.interface gtk-theme"));
    EXPECT_EQ(vt::ReadAll(s.ThemeFile()), before);
    ASSERT_TRUE(s.Bench().Close(win));
    // Closing the message by its window control is not an OK, so the exit code is 1.
    EXPECT_EQ(app->Wait(), 1);
  }
}

TEST(DialogTheme, NoSettingsProgramAndNoHomeGiveLight) {
  DialogSession s;
  vt::GuiAppOptions opts;
  // Without both variables there is no folder to look for a saved choice in. The start must still
  // succeed and fall back to light.
  opts.unset = {"HOME", "XDG_CONFIG_HOME"};
  auto app = s.Start({"--info", "--title", "Bare"}, opts);
  const std::string win = s.Bench().FindWindow("Bare", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  EXPECT_EQ(WindowLook(s.Bench(), win), TLook::kLight);
  ASSERT_TRUE(s.Bench().Close(win));
  EXPECT_EQ(app->Wait(), 1);
}

TEST(DialogTheme, HungSettingsQueryIsCutShort) {
  DialogSession s;
  s.InstallSettingsStandins({"gsettings"});
  s.Answer("gsettings get org.gnome.desktop.interface color-scheme", "HANG");
  // Taken before the start, so the time spent on the hanging query is part of what is measured.
  const int64_t start = MonotonicMs();
  auto app = s.Start({"--info", "--title", "Hung"});
  // Without the cut the stand-in would hold the start for a minute.
  const std::string win = s.Bench().FindWindow("Hung", app->Pid(), 50000);
  ASSERT_FALSE(win.empty()) << app->Err();
  EXPECT_LT(MonotonicMs() - start, 45000);
  // A query that was cut off counts as no answer, which leaves the light default.
  EXPECT_EQ(WindowLook(s.Bench(), win), TLook::kLight);
  ASSERT_TRUE(s.Bench().Close(win));
  EXPECT_EQ(app->Wait(), 1);
  // the hung stand-in was killed and reaped, not left behind
  const int hung = std::atoi(s.HungPid().c_str());
  ASSERT_GT(hung, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so a failure here proves the reaping as well.
  EXPECT_NE(::kill(hung, 0), 0);
}

}  // namespace
