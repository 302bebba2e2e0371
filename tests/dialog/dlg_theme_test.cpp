/*
 * Tests theme name handling, the stored light or dark choice, and running a helper program for its
 * output. The file tests resolve the path from the environment, so ThemeFileTest points HOME at a
 * temporary folder and restores the variables afterwards. SaveThemeChoice takes its value from the
 * shared Dlg() state, while LoadThemeChoice reports through its argument.
 */
#include "dlg_theme.hpp"

#include "common/clock.hpp"
#include "dlg_state.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DarkVariantName, InsertsDarkBeforeThePart) {
  struct Case {
    const char* name;
    // Counts the parts between hyphens, empty ones included. An index past the last part appends,
    // so "Arc" with 2 gives "Arc-Dark".
    size_t index;
    const char* want;
  } cases[] = {
      {"Mint-Y", 1, "Mint-Dark-Y"}, {"Mint-Y-Blue", 2, "Mint-Y-Dark-Blue"},
      {"Mint-Y", 2, "Mint-Y-Dark"}, {"Arc", 2, "Arc-Dark"},
      {"a--b", 1, "a-Dark--b"},     {"Arc", 0, "Dark-Arc"},
  };
  for (const auto& c : cases) EXPECT_EQ(DarkVariantName(c.name, c.index), c.want) << c.name;
}

TEST(BaseThemeName, FirstReportedWithoutQuotesAndDarkSuffixes) {
  struct Case {
    // Empty reports are skipped and the first other one wins. Dark suffixes are removed repeatedly
    // and in either case, and "-" stands for no name left.
    std::vector<std::string> reported;
    const char* want;
  } cases[] = {
      {{"", "'Mint-Y-Dark'"}, "Mint-Y"},
      {{"'Adwaita'", "'Other'"}, "Adwaita"},
      {{"Arc-Dark-dark"}, "Arc"},
      {{"", "", "", ""}, "-"},
      {{"'-dark'"}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseThemeName(c.reported), c.want);
}

class ThemeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable that was unset gets no entry in saved_, which tells TearDown to unset it again
    // instead of setting it to an empty value.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      if (saved_.count(v)) {
        ::setenv(v, saved_[v].c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }
  vt::TempDir dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(ThemeFileTest, PathFromConfigHomeElseHomeElseNone) {
  EXPECT_EQ(ThemeFilePath(), dir_.path() + "/.config/vldialog/theme");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ThemeFilePath(), "/cfg/vldialog/theme");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(ThemeFilePath(), "");
  bool dark = true;
  // Without HOME or XDG_CONFIG_HOME there is no path, and loading reports no stored choice.
  EXPECT_FALSE(LoadThemeChoice(dark));
  SaveThemeChoice();  // nowhere to write: nothing happens
}

TEST_F(ThemeFileTest, StoredChoiceIsTheFirstLineExactly) {
  // The first line counts after trimming, and anything other than "dark" there means light, even
  // an empty first line. A file with no content counts as no choice.
  struct Case {
    const char* content;  // nullptr: no file
    bool stored;
    bool dark;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},        {"dark\n", true, true}, {"  dark\t\r\nlight", true, true},
      {"Dark\n", true, false}, {"\ndark\n", true, false}, {"light", true, false},
  };
  const std::string path = dir_.path() + "/.config/vldialog/theme";
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.content) dir_.Write(".config/vldialog/theme", c.content);
    // Starts as the opposite of the expected value, so a load that reports success without setting
    // it fails.
    bool dark = !c.dark;
    EXPECT_EQ(LoadThemeChoice(dark), c.stored) << (c.content ? c.content : "none");
    if (c.stored) {
      EXPECT_EQ(dark, c.dark);
    }
  }
}

TEST_F(ThemeFileTest, UnreadableChoiceCountsAsAbsent) {
  ::mkdir((dir_.path() + "/.config").c_str(), 0755);
  ::mkdir((dir_.path() + "/.config/vldialog").c_str(), 0755);
  const std::string path = dir_.path() + "/.config/vldialog/theme";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // a FIFO must not hang the start
  bool dark = true;
  EXPECT_FALSE(LoadThemeChoice(dark));
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0755);
  EXPECT_FALSE(LoadThemeChoice(dark));
}

TEST_F(ThemeFileTest, SaveCreatesTheFolderAndReplacesTheLine) {
  // The folder does not exist yet, so saving has to create it.
  Dlg().Dark = true;
  SaveThemeChoice();
  const std::string path = dir_.path() + "/.config/vldialog/theme";
  EXPECT_EQ(vt::ReadAll(path), "dark\n");
  Dlg().Dark = false;
  SaveThemeChoice();
  EXPECT_EQ(vt::ReadAll(path), "light\n");
  // Dlg() outlives this test, so it is left at light for those that run later.
  Dlg().Dark = false;
}

TEST(RunCapture, TrimmedOutputOnlyFromAZeroExit) {
  // Standard output and error arrive together. A nonzero exit or a death by signal discards text
  // that was already printed.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-c", "printf '  \\001 hello\\n\\n'"}, "hello"},
      {{"-c", "echo out; echo err >&2"}, "out\nerr"},
      {{"-c", "echo text; exit 3"}, ""},
      {{"-c", "kill -TERM $$"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCapture("sh", c.args), c.want) << c.args[1];
  EXPECT_EQ(RunCapture("no-such-program-vl", {}), "");
}

TEST(RunCapture, HungProgramAndItsChildrenAreKilledAfterTwoSeconds) {
  vt::TempDir dir;
  const std::string pid_file = dir.File("pid");
  const int64_t start = MonotonicMs();
  // The grandchild holds the output pipe open as well.
  EXPECT_EQ(RunCapture("sh", {"-c", "sleep 30 & echo $! >" + pid_file + "; echo partial; wait"}), "");
  const int64_t took = MonotonicMs() - start;
  // The bound sits a little under two seconds to allow for timer rounding.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 15000);  // the grandchild would hold the pipe 30 s
  const int grandchild = std::atoi(vt::ReadAll(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  // Signal 0 just tests whether the process exists. The check is repeated because a killed process
  // keeps its pid until its new parent has reaped it.
  EXPECT_TRUE(vt::WaitFor([&] { return ::kill(grandchild, 0) != 0; }, 3000));
}

}  // namespace
