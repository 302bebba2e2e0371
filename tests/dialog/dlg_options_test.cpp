/*
 * Feeds argument lists to ParseDialogArgs and checks the fields it fills in TDialogOptions,
 * including the values left in place when an argument is absent or malformed.
 */
#include "dlg_options.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseDialogArgs, ValuesModesAndOverrides) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, title, text;
    // Text that is not a whole number, or does not fit 32 bits, leaves 0, while a negative number
    // is taken as given.
    int32_t total;
    // Here -1 means no override, 0 light and 1 dark. When both flags are given, the later one
    // wins.
    int32_t dark;
  } cases[] = {
      {{"--askpass", "Key:"}, "askpass", "", "Key:", 0, -1},
      {{"--askpass", "--title", "T"}, "askpass", "T", "", 0, -1},  // a "--" word is no prompt
      {{"--askpass"}, "askpass", "", "", 0, -1},
      {{"--info", "--title"}, "info", "", "", 0, -1},  // a value option last: empty value
      {{"--info", "--question"}, "question", "", "", 0, -1},
      {{"--progress", "--total", "4x"}, "progress", "", "", 0, -1},
      {{"--progress", "--total", "-3"}, "progress", "", "", -3, -1},
      {{"--progress", "--total", "99999999999"}, "progress", "", "", 0, -1},
      {{"--info", "--dark", "--light"}, "info", "", "", 0, 0},
      {{"--info", "--light", "--dark"}, "info", "", "", 0, 1},
      {{"--wizard", "s.json", "--text", "x"}, "wizard", "", "x", 0, -1},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so that no value carries over from the one before.
    TDialogOptions o;
    const TParseOutcome r = ParseDialogArgs(c.args, o);
    EXPECT_TRUE(r.Run) << c.args[0];
    EXPECT_EQ(o.Mode, c.mode);
    EXPECT_EQ(o.Title, c.title);
    EXPECT_EQ(o.Text, c.text);
    EXPECT_EQ(o.Total, c.total);
    EXPECT_EQ(o.DarkOverride, c.dark);
  }
}

TEST(ParseDialogArgs, WizardSpecAndPhaseMarker) {
  TDialogOptions o;
  ParseDialogArgs({"--wizard", "a.json", "--phase-match", "##", "--out", "o", "--answers", "a"}, o);
  EXPECT_EQ(o.SpecPath, "a.json");
  EXPECT_EQ(o.PhaseMarker, "##");
  EXPECT_EQ(o.OutPath, "o");
  EXPECT_EQ(o.AnswersPath, "a");
  // A second object shows the default marker, since the first one's was replaced.
  TDialogOptions d;
  ParseDialogArgs({"--progress"}, d);
  EXPECT_EQ(d.PhaseMarker, "\u25B6");
}

}  // namespace
