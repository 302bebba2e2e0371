// The message, question, entry and password dialogs as a user meets them.
#include "dialog_session.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using vt::GuiApp;
using vt::HasState;

std::vector<std::string> ButtonNames(vt::GuiBench& bench, int pid) {
  std::vector<std::string> names;
  for (const auto& n : bench.A11yNodes(pid)) {
    if (vt::IsRole(n, "push button")) names.push_back(JsonStr(n, "name"));
  }
  return names;
}

TEST(MessageDialog, ShowsTitleTextIconAndButtonsOfTheMode) {
  DialogSession s;
  struct Case {
    std::vector<std::string> args;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
  } cases[] = {
      {{"--info", "--text", "a<b>&c \"q\""}, "vldialog", "a<b>&c \"q\"", {"OK"}},
      {{"--info", "--question", "--title", "Q?"}, "Q?", "", {"No", "Yes"}},
      {{"--warning", "--text", "bad \xC0\xAF byte \xED\xA0\x80"},
       "vldialog",
       "bad \uFFFD\uFFFD byte \uFFFD\uFFFD\uFFFD",
       {"OK"}},
      {{"--error", "--text", "<i>x</i>", "--title"}, "vldialog", "<i>x</i>", {"OK"}},
      {{"--askpass", "--title", "T"}, "T", "Password:", {"Cancel", "OK"}},
      {{"--askpass"}, "Authentication", "Password:", {"Cancel", "OK"}},
  };
  for (const auto& c : cases) {
    auto app = s.Start(c.args);
    const std::string win = s.Bench().FindWindow(c.title, app->Pid());
    ASSERT_FALSE(win.empty()) << c.title << "\n" << app->Err();
    const Json label = s.Bench().WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "label"); });
    EXPECT_EQ(JsonStr(label, "text"), c.text);
    EXPECT_EQ(ButtonNames(s.Bench(), app->Pid()), c.buttons);
    ASSERT_TRUE(s.Bench().Close(win));
    EXPECT_EQ(app->Wait(), 1);
    EXPECT_EQ(app->Out(), "");
  }
}

TEST(MessageDialog, ButtonsGiveTheirExitCodes) {
  DialogSession s;
  struct Case {
    const char* mode;
    const char* button;
    int code;
  } cases[] = {
      {"--question", "Yes", 0},
      {"--question", "No", 1},
      {"--error", "OK", 0},
      {"--entry", "Cancel", 1},
  };
  for (const auto& c : cases) {
    auto app = s.Start({c.mode});
    ASSERT_FALSE(s.Bench().FindWindow("vldialog", app->Pid()).empty()) << app->Err();
    ASSERT_TRUE(s.Bench().Click(app->Pid(), c.button)) << c.mode << " " << c.button;
    EXPECT_EQ(app->Wait(), c.code) << c.mode << " " << c.button;
    EXPECT_EQ(app->Out(), "");
  }
}

TEST(AskpassDialog, TypedSecretAndReturnGoToStandardOutput) {
  DialogSession s;
  struct Case {
    GuiApp::TOutput output;
    int code;
    const char* out;
  } cases[] = {
      {GuiApp::TOutput::kCapture, 0, "s3cret\n"},
      {GuiApp::TOutput::kClosed, 0, ""},  // opened on /dev/null, not on the display
      {GuiApp::TOutput::kFull, 217, ""},
  };
  for (const auto& c : cases) {
    vt::GuiAppOptions opts;
    opts.output = c.output;
    auto app = s.Start({"--askpass", "Key:"}, opts);
    const std::string win = s.Bench().FindWindow("Authentication", app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    const Json entry = s.Bench().WaitForNode(
        app->Pid(), [](const Json& n) { return vt::IsRole(n, "password text") && HasState(n, "focused"); });
    ASSERT_FALSE(entry.is_null());
    const Json label = s.Bench().WaitForNode(app->Pid(), [](const Json& n) { return vt::IsRole(n, "label"); });
    EXPECT_EQ(JsonStr(label, "text"), "Key:");
    ASSERT_TRUE(s.Bench().Type(win, "s3cret"));
    ASSERT_TRUE(s.Bench().Key(win, "Return"));
    EXPECT_EQ(app->Wait(), c.code) << app->Err();
    if (c.output == GuiApp::TOutput::kCapture) {
      EXPECT_EQ(app->Out(), c.out);
    }
  }
}

TEST(AskpassDialog, ClosingTheWindowPrintsNothing) {
  DialogSession s;
  auto app = s.Start({"--askpass", "Key:"});
  const std::string win = s.Bench().FindWindow("Authentication", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(s.Bench().Type(win, "typed"));
  ASSERT_TRUE(s.Bench().Close(win));
  EXPECT_EQ(app->Wait(), 1);
  EXPECT_EQ(app->Out(), "");
}

// Presses the reveal icon until the tree shows the entry in the wanted role
// beside the wanted icon. A press can land before the window manager has
// placed the window, off the icon's extents just read: it is repeated at the
// fresh extents while the old state stays, slowly enough that a slow tree
// update does not toggle the entry twice. The caller keeps the time of the
// last press across calls: a press soon after the one before, at the same
// point, is a double click, which the icon does not take.
using Clock = std::chrono::steady_clock;
bool PressRevealUntil(vt::GuiBench& bench, int pid, const char* role, const char* icon, Clock::time_point& last_press) {
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  bool pressed = false;
  while (Clock::now() < deadline) {
    bool wanted_entry = false, wanted_icon = false;
    Json other_icon;
    for (const auto& n : bench.A11yNodes(pid)) {
      if (vt::IsRole(n, role)) wanted_entry = true;
      if (!vt::IsRole(n, "icon")) continue;
      if (JsonStr(n, "name") == icon) {
        wanted_icon = true;
      } else if (JsonStr(n, "name").rfind("view-", 0) == 0) {
        other_icon = n;
      }
    }
    if (wanted_entry && wanted_icon) return true;
    const auto at = other_icon.is_null() ? std::nullopt : vt::Centre(other_icon);
    if (at && Clock::now() - last_press > std::chrono::seconds(pressed ? 10 : 1)) {
      if (!bench.ClickAt(at->first, at->second)) return false;
      last_press = Clock::now();
      pressed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(EntryDialog, RevealIconShowsAndHidesTheText) {
  DialogSession s;
  auto app = s.Start({"--entry", "--entry-text", "abc", "--hide-text"});
  ASSERT_FALSE(s.Bench().FindWindow("vldialog", app->Pid()).empty()) << app->Err();
  const Json hidden = s.Bench().WaitForNode(
      app->Pid(), [](const Json& n) { return vt::IsRole(n, "password text"); }, 60000);
  ASSERT_FALSE(hidden.is_null());
  const Json reveal = s.Bench().WaitForNode(
      app->Pid(), [](const Json& n) { return vt::IsRole(n, "icon") && JsonStr(n, "name") == "view-reveal-symbolic"; },
      60000);
  ASSERT_FALSE(reveal.is_null());
  auto last_press = Clock::now() - std::chrono::hours(1);
  EXPECT_TRUE(PressRevealUntil(s.Bench(), app->Pid(), "text", "view-conceal-symbolic", last_press));
  EXPECT_TRUE(PressRevealUntil(s.Bench(), app->Pid(), "password text", "view-reveal-symbolic", last_press));
  ASSERT_TRUE(s.Bench().Click(app->Pid(), "OK"));
  EXPECT_EQ(app->Wait(), 0);
  EXPECT_EQ(app->Out(), "abc\n");
}

}  // namespace

namespace {

// From the keyboard alone: Escape is Cancel everywhere, Enter presses the
// affirmative button (Yes, OK), and a long text scrolls inside a window that
// fits the screen.
TEST(MessageDialog, EscapeCancelsAndEnterAffirms) {
  DialogSession s;
  struct Case {
    std::vector<std::string> args;
    std::string title;
    const char* key;
    int code;
    const char* out;
  } cases[] = {
      {{"--info"}, "vldialog", "Escape", 1, ""},
      {{"--error"}, "vldialog", "Escape", 1, ""},
      {{"--warning"}, "vldialog", "Escape", 1, ""},
      {{"--question"}, "vldialog", "Escape", 1, ""},
      {{"--entry"}, "vldialog", "Escape", 1, ""},
      {{"--askpass"}, "Authentication", "Escape", 1, ""},
      {{"--question"}, "vldialog", "Return", 0, ""},
      {{"--info"}, "vldialog", "Return", 0, ""},
      {{"--entry", "--entry-text", "v"}, "vldialog", "Return", 0, "v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.key);
    auto app = s.Start(c.args);
    const std::string win = s.Bench().FindWindow(c.title, app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    ASSERT_FALSE(s.Bench().WaitForNode(app->Pid(), [](const Json& n) { return HasState(n, "focused"); }).is_null());
    ASSERT_TRUE(s.Bench().Key(win, c.key));
    EXPECT_EQ(app->Wait(), c.code) << app->Err();
    EXPECT_EQ(app->Out(), c.out);
  }
}

// The focused control of the window, once one has the focus.
// How dashed the rows just inside the button's edge are, where the theme
// draws the focus: the most changes of brightness between neighbouring
// pixels in one of those rows (a plain button has none).
int RingInk(DialogSession& s, const Json& button) {
  const Json* box = JsonMember(button, "extents");
  if (!box || !box->is_array() || box->size() != 4) return -1;
  const int x = (*box)[0].get<int>(), y = (*box)[1].get<int>(), w = (*box)[2].get<int>(), h = (*box)[3].get<int>();
  const auto r = s.Bench().Tool(
      {"/usr/bin/import", "-window", "root", "-crop",
       std::to_string(w - 12) + "x" + std::to_string(h) + "+" + std::to_string(x + 6) + "+" + std::to_string(y),
       "-depth", "8", "txt:-"});
  std::map<int, std::vector<int>> rows;  // row -> brightness from left to right
  for (const auto& line : vt::Lines(r.out)) {
    int px = 0, py = 0;
    const auto hash = line.find('#');
    if (line.rfind("#", 0) == 0 || hash == std::string::npos || hash + 7 > line.size() ||
        std::sscanf(line.c_str(), "%d,%d:", &px, &py) != 2)
      continue;
    rows[py].push_back(
        vt::Brightness(static_cast<uint32_t>(std::strtoul(line.substr(hash + 1, 6).c_str(), nullptr, 16))));
  }
  int most = 0;
  for (const auto& [row, values] : rows) {
    if (row > 6 && row < h - 7) continue;
    int changes = 0;
    for (size_t i = 1; i < values.size(); ++i) changes += std::abs(values[i] - values[i - 1]) > 16 ? 1 : 0;
    most = std::max(most, changes);
  }
  return most;
}

// From the keyboard as a person uses it: the focus is drawn from the start,
// Tab and Shift+Tab go from button to button (never to a container), a
// button's mnemonic presses it, Enter presses the focused button.
TEST(MessageDialog, KeyboardMovesBetweenButtonsWithTheFocusDrawn) {
  DialogSession s;
  auto app = s.Start({"--question", "--light", "--title", "Keys", "--text", "Go on?"});
  const std::string win = s.Bench().FindWindow("Keys", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  const auto button = [&](const char* name) {
    return [name](const Json& n) { return vt::IsRole(n, "push button") && JsonStr(n, "name") == name; };
  };
  const Json yes = Focused(s, app->Pid(), button("Yes"));
  ASSERT_FALSE(yes.is_null()) << WriteJson(Focused(s, app->Pid()));
  int drawn = -1, plain = -1;
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        const Json no = s.Bench().WaitForNode(app->Pid(), button("No"));
        drawn = RingInk(s, Focused(s, app->Pid(), button("Yes")));
        plain = RingInk(s, no);
        return drawn > 4 * (plain + 1);
      },
      20000))
      << drawn << " " << plain;
  const struct {
    const char* key;
    const char* focused;
  } steps[] = {{"Tab", "No"}, {"Tab", "Yes"}, {"shift+Tab", "No"}, {"shift+Tab", "Yes"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(s.Bench().Key(win, step.key));
    const Json now = Focused(s, app->Pid(), button(step.focused));
    EXPECT_FALSE(now.is_null()) << step.key << " gave " << WriteJson(Focused(s, app->Pid()));
  }
  ASSERT_TRUE(s.Bench().Close(win));
  EXPECT_EQ(app->Wait(), 1);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
    int code;
    const char* out;
  } cases[] = {
      {{"--question"}, {"alt+n"}, 1, ""},
      {{"--question"}, {"alt+y"}, 0, ""},
      {{"--question"}, {"Return"}, 0, ""},
      {{"--question"}, {"Escape"}, 1, ""},
      {{"--question"}, {"Tab", "Return"}, 1, ""},
      {{"--entry", "--entry-text", "v"}, {"alt+o"}, 0, "v\n"},
      {{"--entry", "--entry-text", "v"}, {"alt+c"}, 1, ""},
      {{"--info"}, {"alt+o"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.keys[0]);
    auto one = s.Start(c.args);
    const std::string w = s.Bench().FindWindow("vldialog", one->Pid());
    ASSERT_FALSE(w.empty()) << one->Err();
    ASSERT_FALSE(Focused(s, one->Pid()).is_null());
    for (const auto& key : c.keys) ASSERT_TRUE(s.Bench().Key(w, key));
    EXPECT_EQ(one->Wait(), c.code) << one->Err();
    EXPECT_EQ(one->Out(), c.out);
  }
}

TEST(MessageDialog, LongTextScrollsInsideAWindowThatFitsTheScreen) {
  DialogSession s;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i) + " ";
  auto app = s.Start({"--info", "--text", text});
  const std::string win = s.Bench().FindWindow("vldialog", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  const vt::RunResult screen = s.Bench().Tool({"/usr/bin/xdotool", "getdisplaygeometry"});
  int screen_w = 0, screen_h = 0;
  ASSERT_EQ(std::sscanf(screen.out.c_str(), "%d %d", &screen_w, &screen_h), 2) << screen.out;
  const Json ok = s.Bench().WaitForNode(app->Pid(), [](const Json& n) {
    return vt::IsRole(n, "push button") && JsonStr(n, "name") == "OK" && HasState(n, "showing");
  });
  ASSERT_FALSE(ok.is_null());
  const auto g = s.Bench().Geometry(win);
  ASSERT_TRUE(g);
  EXPECT_LE(g->height, screen_h);
  const auto centre = vt::Centre(ok);
  ASSERT_TRUE(centre);
  EXPECT_LT(centre->second, screen_h);
  ASSERT_TRUE(s.Bench().ClickAt(centre->first, centre->second));
  EXPECT_EQ(app->Wait(), 0);
}

// An icon path naming a FIFO is no icon: the window opens at once.
TEST(MessageDialog, IconThatIsAFifoNeverBlocks) {
  DialogSession s;
  const std::string fifo = s.Bench().Dir().File("icon.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto app = s.Start({"--info", "--icon", fifo, "--title", "Fifo icon"});
  const std::string win = s.Bench().FindWindow("Fifo icon", app->Pid());
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(s.Bench().Key(win, "Return"));
  EXPECT_EQ(app->Wait(), 0);
}

}  // namespace

namespace {

// On a small screen no window is wider or taller than the screen, whatever
// its text: a word longer than a line breaks between characters, a long text
// scrolls, and every button can be clicked where it is shown.
TEST(SmallScreen, EveryButtonIsOnTheScreenAndClickable) {
  DialogSession s("1024x768x24");
  const std::string word(600, 'x');
  std::string lines;
  for (int i = 1; i <= 5000; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string wizard = s.Bench().Dir().Write(
      "wide.json", R"({"title":")" + word + R"(","width":8192,"height":8192,"pages":[{"title":")" + word +
                       R"(","text":")" + word + R"(","fields":[{"key":"k","label":")" + word + R"(","hint":")" + word +
                       R"("},{"key":"c","type":"check","text":")" + word +
                       R"("},{"key":"r","type":"radio","options":[")" + word + R"("]}]}]})");
  struct Case {
    std::vector<std::string> args;
    std::string title;
    std::vector<std::string> buttons;  // clicked in turn; the last one ends the program
    int code;
  } cases[] = {
      {{"--error", "--text", word}, "vldialog", {"OK"}, 0},
      {{"--question", "--title", "Q", "--text", word + " " + word}, "Q", {"No"}, 1},
      {{"--info", "--title", "Lines", "--text", lines}, "Lines", {"OK"}, 0},
      {{"--entry", "--title", "E", "--text", word, "--entry-text", word}, "E", {"OK"}, 0},
      {{"--wizard", wizard}, word, {"Finish"}, 0},
      {{"--progress", "--title", word, "--text", word}, word, {"Close"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto app = s.Start(c.args, [&] {
      vt::GuiAppOptions o;
      o.input = c.args[0] == "--progress" ? GuiApp::TInput::kClosed : GuiApp::TInput::kNull;
      return o;
    }());
    const std::string win = s.Bench().FindWindow(c.title, app->Pid());
    ASSERT_FALSE(win.empty()) << app->Err();
    for (const auto& name : c.buttons) {
      const Json button = s.Bench().WaitForNode(app->Pid(), [&](const Json& n) {
        return vt::IsRole(n, "push button") && JsonStr(n, "name") == name && HasState(n, "showing") &&
               HasState(n, "sensitive");
      });
      ASSERT_FALSE(button.is_null()) << name;
      const auto g = s.Bench().Geometry(win);
      ASSERT_TRUE(g);
      EXPECT_LE(g->width, 1024) << name;
      EXPECT_LE(g->height, 768) << name;
      const auto at = vt::Centre(button);
      ASSERT_TRUE(at);
      EXPECT_TRUE(at->first > 0 && at->first < 1024 && at->second > 0 && at->second < 768)
          << name << " at " << at->first << "," << at->second;
      ASSERT_TRUE(s.Bench().ClickAt(at->first, at->second));
    }
    EXPECT_EQ(app->Wait(), c.code) << app->Err();
  }
}

}  // namespace

namespace {

// A long text costs its window time in proportion to its size: a word of
// 60,000 or 120,000 characters (the most a command line passes) and a wizard
// page of 3 MB of words each show well within the time limit, scroll inside
// the window, stay readable through the accessibility bus, and Tab passes
// them by.
TEST(LongText, ShowsAtOnceScrollsAndTakesNoFocus) {
  DialogSession s("1024x768x24");
  std::string words;
  for (int i = 0; words.size() < 3 * 1024 * 1024; ++i) words += "word" + std::to_string(i % 100000) + " ";
  const std::string wizard =
      s.Bench().Dir().Write("long.json", R"({"title":"Long","pages":[{"text":")" + words + R"("}]})");
  struct Case {
    std::vector<std::string> args;
    std::string title;
    std::string text;
    const char* button;
  } cases[] = {
      {{"--error", "--title", "Word", "--text", std::string(60000, 'x')}, "Word", std::string(60000, 'x'), "OK"},
      {{"--info", "--title", "Longer", "--text", std::string(120000, 'y')}, "Longer", std::string(120000, 'y'), "OK"},
      {{"--wizard", wizard}, "Long", words, "Finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto app = s.Start(c.args);
    // Unmended, each took minutes, most of it before the window was mapped.
    const std::string win = s.Bench().FindWindow(c.title, app->Pid(), 30000);
    ASSERT_FALSE(win.empty()) << app->Err();
    const Json shown = s.Bench().WaitForNode(app->Pid(), [&](const Json& n) {
      return (vt::IsRole(n, "label") || vt::IsRole(n, "text")) && JsonStr(n, "text").size() >= c.text.size() / 2;
    });
    ASSERT_FALSE(shown.is_null());
    EXPECT_EQ(JsonStr(shown, "text"), c.text);
    EXPECT_FALSE(HasState(shown, "focusable"));
    const Json first = Focused(s, app->Pid());
    ASSERT_FALSE(first.is_null());
    for (int tab = 0; tab < 3; ++tab) {
      ASSERT_TRUE(s.Bench().Key(win, "Tab"));
      const Json now = Focused(s, app->Pid());
      EXPECT_EQ(JsonStr(now, "role"), "push button") << WriteJson(now);
    }
    const Json button = s.Bench().WaitForNode(app->Pid(), [&](const Json& n) {
      return vt::IsRole(n, "push button") && JsonStr(n, "name") == c.button && HasState(n, "showing") &&
             HasState(n, "sensitive");
    });
    ASSERT_FALSE(button.is_null());
    const auto g = s.Bench().Geometry(win);
    ASSERT_TRUE(g);
    EXPECT_LE(g->width, 1024);
    EXPECT_LE(g->height, 768);
    const auto at = vt::Centre(button);
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->first > 0 && at->first < 1024 && at->second > 0 && at->second < 768)
        << at->first << "," << at->second;
    ASSERT_TRUE(s.Bench().ClickAt(at->first, at->second));
    EXPECT_EQ(app->Wait(), 0) << app->Err();
  }
}

}  // namespace
