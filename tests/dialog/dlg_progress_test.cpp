/*
 * Covers the text behind the progress display: durations, escape stripping, splitting a feed into
 * lines, marking errors and phases, and the status line. TFeedReader takes pieces of any size
 * through Feed and hands each finished line to a callback. Finish delivers what is left without a
 * line feed. The reader keeps its unfinished line between calls, so the order of the pieces
 * matters.
 */
#include "dlg_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FormatDuration, SecondsThenMinutesWithTwoDigitSeconds) {
  // Minutes do not roll over into hours: 7265 seconds is 121 times 60 plus 5.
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

// Gathers the cleaned lines of one round. With finish false, an unfinished line stays in r for the
// next call, which the tests rely on.
std::vector<std::string> Split(TFeedReader& r, const std::vector<std::string>& pieces, bool finish) {
  std::vector<std::string> lines;
  const auto add = [&](const TFeedLine& l) { lines.push_back(l.Cleaned); };
  for (const auto& p : pieces) r.Feed(p, add);
  if (finish) r.Finish(add);
  return lines;
}

TEST(FeedReader, LinesAcrossPiecesAndTheLastPieceAtTheEnd) {
  TFeedReader r("\u25B6", 100);
  // "a" and "b" join across the pieces, the second line feed in a row gives an empty line, and
  // "tail" waits for Finish.
  EXPECT_EQ(Split(r, {"a", "b\nc", "\n\n", "tail"}, false), (std::vector<std::string>{"ab", "c", ""}));
  EXPECT_EQ(Split(r, {}, true), std::vector<std::string>{"tail"});
  // Finish has used up the remainder, so a second one yields nothing, and the reader still accepts
  // new pieces.
  EXPECT_EQ(Split(r, {}, true), std::vector<std::string>{});
  // An escape sequence split between two reads is still dropped.
  EXPECT_EQ(Split(r, {"ok \x1b[3", "2mgreen\x1b", "[0m\n"}, false), std::vector<std::string>{"ok green"});
}

TEST(FeedReader, LongLineShowsItsEndsAtCharacterStartsAroundAMark) {
  // A bound of 8 leaves 4 bytes for each end. The line has 15 bytes: the head shrinks to the 3 of
  // "abc", the tail to the 2 of "re", and 10 are left out.
  TFeedReader r("\u25B6", 8);
  // "\xC3\xA4" straddles the head's end, "\xE2\x82\xAC" the tail's start: both go whole.
  EXPECT_EQ(Split(r, {"abc\xC3\xA4xyz", "mo\xE2\x82\xACre", "\nnext\n"}, false),
            (std::vector<std::string>{"abc [\u2026 10 bytes left out \u2026] re", "next"}));
  // The default bound keeps 32 KiB at each end. The line is 2097154 bytes long, and less 65536
  // that leaves 2031618.
  TFeedReader big("\u25B6");
  const std::string flood(1024 * 1024, 'x');
  const auto lines = Split(big, {"<", flood, flood, ">\n"}, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "<" + std::string(32 * 1024 - 1, 'x') + " [\u2026 2031618 bytes left out \u2026] " +
                          std::string(32 * 1024 - 1, 'x') + ">");
}

// However long the line and wherever the marker, it counts: in the head, in
// the part left out, across two reads, behind escape sequences, and a phase
// marker (the default or a custom one) after more leading white space than
// the log shows.
TEST(FeedReader, MarkersCountAnywhereInALongLine) {
  const std::string tri = "\u25B6";
  // With 70000 bytes of filler, what follows lies beyond the 32 KiB head, so a marker there cannot
  // be found by searching the head alone.
  const std::string xs(70000, 'x'), spaces(70000, ' ');
  // A line feed inside FATAL breaks the match, while a piece boundary or an escape sequence does
  // not. Labels are bounded too: 4092 bytes and then an ellipsis.
  struct Case {
    std::vector<std::string> pieces;
    std::string marker;
    bool error, phase;
    std::string label;
  } cases[] = {
      {{xs + " FATAL: disk failed\n"}, tri, true, false, ""},
      {{"FATAL " + xs + "\n"}, tri, true, false, ""},
      {{xs, " Install stop", "ped in step 4", xs + "\n"}, tri, true, false, ""},
      {{xs + "FA\x1b[1m", "TAL" + xs + "\n"}, tri, true, false, ""},
      {{xs + "FAT\nAL\n"}, tri, false, false, ""},
      {{spaces + tri + " Deploy\n"}, tri, false, true, "Deploy"},
      {{spaces, "## Deploy ", tri + " now\n"}, "##", false, true, "## Deploy  now"},
      {{spaces + "x ## Deploy\n"}, "##", false, false, ""},
      {{tri + " " + xs + "\n"}, tri, false, true, std::string(4092, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    TFeedReader r(c.marker);
    std::vector<TFeedLine> lines;
    for (const auto& p : c.pieces) r.Feed(p, [&](const TFeedLine& l) { lines.push_back(l); });
    ASSERT_FALSE(lines.empty());
    bool error = false;
    // The case with FAT and AL on separate lines yields two lines, and neither may count as an
    // error.
    for (const auto& l : lines) error = error || l.Error;
    // For a first piece longer than the filler, the message starts at byte 69990, which keeps the
    // failure text short.
    const std::string trace = c.pieces[0].substr(c.pieces[0].size() > 70000 ? 69990 : 0, 30);
    EXPECT_EQ(error, c.error) << trace;
    EXPECT_EQ(lines[0].Phase, c.phase) << trace;
    EXPECT_EQ(lines[0].PhaseText, c.label) << trace;
    // The extra 64 bytes leave room for the note about the bytes left out.
    EXPECT_LE(lines[0].Cleaned.size(), kFeedLineBytes + 64) << trace;
  }
}

TEST(ReadFeedLine, MarkersPhasesAndBlankLines) {
  const std::string tri = "\u25B6";
  // Matching is case-sensitive and needs no word boundary: "a fatal error" is plain text,
  // "xFATALx" an error. A line can be an error and a phase at once, and it is ignored when just
  // blanks remain after stripping.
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
  // Cleaned keeps the outer blanks; trimming applies to the phase label.
  EXPECT_EQ(ReadFeedLine("  \x1b[31mred\r  ", tri).Cleaned, "  red  ");
}

TEST(ProgressBar, CountsFractionAndStatusText) {
  EXPECT_EQ(PhaseCountText(3, 4), "3 / 4");
  EXPECT_DOUBLE_EQ(PhaseFraction(3, 4), 0.75);
  // More phases than the total still gives a full bar, not a fraction above 1.
  EXPECT_DOUBLE_EQ(PhaseFraction(5, 4), 1.0);
  // The quiet note begins at 20 seconds: the next call, with 19, has none, and the last one, with
  // exactly 20, does. The first argument selects the leading symbol.
  EXPECT_EQ(ProgressStatusText(10, 2, 5, 65, 25), "\u25D3 2 / 5 \u00B7 1m 05s \u00B7 still working, quiet for 25s");
  EXPECT_EQ(ProgressStatusText(40, 2, 5, 65, 19), "\u25D0 2 / 5 \u00B7 1m 05s");
  EXPECT_EQ(ProgressStatusText(30, 1, 3, 0, 20), "\u25D2 1 / 3 \u00B7 0s \u00B7 still working, quiet for 20s");
}

}  // namespace
