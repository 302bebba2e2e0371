#include "dlg_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FormatDuration, SecondsThenMinutesWithTwoDigitSeconds) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m 00s"}, {125, "2m 05s"}, {3599, "59m 59s"}, {7265, "121m 05s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(StripAnsi, DropsEscapeSequencesAndCarriageReturns) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1;32mok\x1b[0m done", "ok done"},
      {"50%\r75%\r100%", "50%75%100%"},
      {"\x1b[0m", ""},
      {"cut \x1b[12", "cut "},             // sequence without its letter
      {"\x1b]0;title\x07x", "itle\x07x"},  // ends at the first letter, whatever the kind
      {"\xC3\xA4 \x01 tab\tend", "\xC3\xA4 \x01 tab\tend"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAnsi(c.in), c.out) << c.in;
}

std::vector<std::string> Split(TLineSplitter& s, const std::vector<std::string>& pieces, bool finish) {
  std::vector<std::string> lines;
  const auto add = [&](const std::string& l) { lines.push_back(l); };
  for (const auto& p : pieces) s.Feed(p, add);
  if (finish) s.Finish(add);
  return lines;
}

TEST(LineSplitter, LinesAcrossPiecesAndTheLastPieceAtTheEnd) {
  TLineSplitter s(100);
  EXPECT_EQ(Split(s, {"a", "b\nc", "\n\n", "tail"}, false), (std::vector<std::string>{"ab", "c", ""}));
  EXPECT_EQ(Split(s, {}, true), std::vector<std::string>{"tail"});
  EXPECT_EQ(Split(s, {}, true), std::vector<std::string>{});
}

TEST(LineSplitter, LongLineIsCutAtACharacterStartAndTheRestDropped) {
  TLineSplitter s(5);
  // "\xC3\xA4" straddles the limit: the whole character goes.
  EXPECT_EQ(Split(s, {"abcd\xC3\xA4xyz", "more", "\nnext\n"}, false), (std::vector<std::string>{"abcd", "next"}));
  EXPECT_EQ(Split(s, {"12345", "6789\n"}, false), std::vector<std::string>{"12345"});
  TLineSplitter big(64 * 1024);
  const std::string flood(1024 * 1024, 'x');
  EXPECT_EQ(Split(big, {flood, flood, "\n"}, false), std::vector<std::string>{std::string(64 * 1024, 'x')});
}

TEST(ReadFeedLine, MarkersPhasesAndBlankLines) {
  const std::string tri = "\u25B6";
  struct Case {
    std::string line, marker;
    bool ignored, error, phase;
    std::string label;
  } cases[] = {
      {tri + " Installing packages", tri, false, false, true, "Installing packages"},
      {"  \x1b[1m" + tri + "  Step two \x1b[0m ", tri, false, false, true, "Step two"},
      {"## Build " + tri + " now", "##", false, false, true, "## Build  now"},  // a custom marker stays
      {"not " + tri + " a phase", tri, false, false, false, ""},
      {"\x1b[0m", tri, true, false, false, ""},
      {" \t\r ", tri, true, false, false, ""},
      {"a fatal error", tri, false, false, false, ""},
      {"xFATALx", tri, false, true, false, ""},
      {"Install stopped in step 3", tri, false, true, false, ""},
      {tri + " FATAL", tri, false, true, true, "FATAL"},
  };
  for (const auto& c : cases) {
    const TFeedLine f = ReadFeedLine(c.line, c.marker);
    EXPECT_EQ(f.Ignored, c.ignored) << c.line;
    EXPECT_EQ(f.Error, c.error) << c.line;
    EXPECT_EQ(f.Phase, c.phase) << c.line;
    EXPECT_EQ(f.PhaseText, c.label) << c.line;
  }
  EXPECT_EQ(ReadFeedLine("  \x1b[31mred\r  ", tri).Cleaned, "  red  ");
}

TEST(ProgressBar, CountsFractionAndStatusText) {
  EXPECT_EQ(PhaseCountText(3, 4), "3 / 4");
  EXPECT_DOUBLE_EQ(PhaseFraction(3, 4), 0.75);
  EXPECT_DOUBLE_EQ(PhaseFraction(5, 4), 1.0);
  EXPECT_EQ(ProgressStatusText(10, 2, 5, 65, 25), "\u25D3 2 / 5 \u00B7 1m 05s \u00B7 still working, quiet for 25s");
  EXPECT_EQ(ProgressStatusText(40, 2, 5, 65, 19), "\u25D0 2 / 5 \u00B7 1m 05s");
  EXPECT_EQ(ProgressStatusText(30, 1, 3, 0, 20), "\u25D2 1 / 3 \u00B7 0s \u00B7 still working, quiet for 20s");
}

}  // namespace
