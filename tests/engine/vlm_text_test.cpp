/*
 * Pins the byte-level behaviour of small file and text helpers, mostly through tables of inputs
 * and wanted results. The file cases include a directory, a FIFO and a size limit; the string
 * cases centre on empty input, overlapping matches, multi-byte characters and positions out of
 * range.
 */
#include "tools/vlm_text.hpp"

#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Parts = std::vector<std::string>;

TEST(TryReadFileText, BytesOrFailure) {
  vt::TempDir dir;
  // The explicit length keeps the embedded zero byte; without it the string would end after the
  // first line feed.
  const std::string bytes("a\r\n\0b\n", 6);
  std::string text = "stale";
  EXPECT_TRUE(TryReadFileText(dir.Write("f", bytes), text));
  EXPECT_EQ(text, bytes);
  EXPECT_TRUE(TryReadFileText(dir.Write("empty", ""), text));
  EXPECT_EQ(text, "");
  // Reset so that the next check shows a failed read clearing the output instead of leaving old
  // text in it.
  text = "stale";
  EXPECT_FALSE(TryReadFileText(dir.File("missing"), text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(TryReadFileText(dir.path(), text));
  // The limit is inclusive: 5 bytes are refused at 4 and read at 5.
  EXPECT_FALSE(TryReadFileText(dir.Write("big", "12345"), text, 4));
  EXPECT_TRUE(TryReadFileText(dir.File("big"), text, 5));
  EXPECT_EQ(text, "12345");
}

TEST(TryReadFileText, FifoWithoutWriterDoesNotHang) {
  vt::TempDir dir;
  const std::string fifo = dir.File("p");
  // A plain blocking open for reading would wait here until some writer appeared.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  EXPECT_FALSE(TryReadFileText(fifo, text));
}

TEST(WriteFileText, CreatesTruncatesAndRaises) {
  vt::TempDir dir;
  const std::string path = dir.File("out");
  WriteFileText(path, "long first text");
  // Shorter than the first text, so leftover bytes would show if the file were not truncated.
  WriteFileText(path, "short");
  EXPECT_EQ(vt::ReadAll(path), "short");
  WriteFileText(path, "");
  EXPECT_EQ(vt::ReadAll(path), "");
  EXPECT_THROW(WriteFileText(dir.File("no/such/folder"), "x"), EFileError);
}

TEST(SplitByText, Parts) {
  // Empty parts are kept, so a text with n separators gives n + 1 parts. In "x,,,y,," the leftmost
  // pair is taken first and the third comma stays with y. An empty delimiter splits nothing.
  const struct {
    std::string delimiter, text;
    Parts want;
  } cases[] = {
      {"\n", "", {""}},
      {"\n", "a", {"a"}},
      {"\n", "a\n", {"a", ""}},
      {"\n", "\na\n\nb", {"", "a", "", "b"}},
      {",,", "x,,,y,,", {"x", ",y", ""}},
      {"", "abc", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitByText(c.delimiter, c.text), c.want) << c.text;
}

TEST(ReplaceAllText, LeftToRightNotRescanned) {
  // The scan moves on past each match, so "aaa" gives "ba", and inserted text is not searched
  // again, so replacing x by xx comes to an end.
  const struct {
    std::string text, from, to, want;
  } cases[] = {
      {"a\\nb\\n", "\\n", "\n", "a\nb\n"},
      {"aaa", "aa", "b", "ba"},
      {"xy", "x", "xx", "xxy"},
      {"Abc", "a", "z", "Abc"},
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAllText(c.text, c.from, c.to), c.want) << c.text;
}

TEST(StripTrailingLineFeeds, OnlyFinalLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\n", "a"}, {"a\r\n", "a\r"}, {"\n\n", ""}, {"a\nb", "a\nb"}, {"a \n", "a "}};
  for (const auto& [text, want] : cases) EXPECT_EQ(StripTrailingLineFeeds(text), want);
}

TEST(Utf8, CountAndHead) {
  // Characters of 1, 2, 3, 4 and 1 bytes: 11 bytes but 5 characters, so a helper that counted
  // bytes would be caught.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(Utf8CharCount(mixed), 5u);
  EXPECT_EQ(Utf8CharCount(""), 0u);
  EXPECT_EQ(Utf8Head(mixed, 0), "");
  EXPECT_EQ(Utf8Head(mixed, 2), "a\xC3\xA9");
  EXPECT_EQ(Utf8Head(mixed, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Head(mixed, 5), mixed);
  EXPECT_EQ(Utf8Head(mixed, 99), mixed);
  // Stray continuation bytes stay with the code point before them.
  EXPECT_EQ(Utf8CharCount("\x80\x80x"), 1u);
  EXPECT_EQ(Utf8Head("x\x80\x80y", 1), "x\x80\x80");
}

TEST(PosFrom, OneBasedPositions) {
  // Positions count from 1 and 0 means not found. In "xabab" the matches begin at 2 and 4, so a
  // start of 3 finds 4; a start of 0 acts like 1.
  const struct {
    std::string needle, text;
    size_t start, want;
  } cases[] = {
      {"ab", "xabab", 1, 2}, {"ab", "xabab", 2, 2},  {"ab", "xabab", 3, 4}, {"ab", "xabab", 5, 0},
      {"ab", "xabab", 0, 2}, {"ab", "xabab", 99, 0}, {"", "abc", 1, 0},     {"x", "", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosFrom(c.needle, c.text, c.start), c.want) << c.needle << " " << c.start;
  }
}

TEST(IsBlankByte, ExactSet) {
  std::string blanks;
  for (int b = 0; b < 256; ++b) {
    if (IsBlankByte(static_cast<char>(b))) blanks += static_cast<char>(b);
  }
  // Six ASCII blanks and the byte 0x85, which is negative where char is signed.
  EXPECT_EQ(blanks, "\t\n\v\f\r \x85");
}

// The neighbours of the letter range, @ and [, must stay as they are, and so must the bytes of a
// non-ASCII capital.
TEST(AsciiLowerCase, OnlyAtoZ) { EXPECT_EQ(AsciiLowerCase("AbZ@[`\xC3\x89"), "abz@[`\xC3\x89"); }

}  // namespace
