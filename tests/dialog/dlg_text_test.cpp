#include "dlg_text.hpp"

#include "support/test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

TEST(DisplayText, MalformedSequencesBecomeReplacementCharacters) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \u00e4\u20ac\U0001F600", "plain \u00e4\u20ac\U0001F600"},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // surrogate D800
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"ab\xE2\x82", "ab" + r + r},         // cut short at the end
      {"\xFF"
       "ok",
       r + "ok"},
      {std::string("a\0b", 3), "a" + r + "b"},                                  // NUL
      {"tab\tline\nbell\a\x1b[0m\x7f", "tab\tline\nbell" + r + r + "[0m" + r},  // controls
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayText(c.in), c.out) << c.in;
}

TEST(EscapeMarkup, EntitiesForMarkupCharactersOnly) {
  EXPECT_EQ(EscapeMarkup("a<b>&c \"q\" 'x'"), "a&lt;b&gt;&amp;c \"q\" 'x'");
  EXPECT_EQ(EscapeMarkup("&amp;"), "&amp;amp;");
}

// Where a word or a run of blanks is too long for word wrapping: a line
// breaks only before a character that follows blanks, or at a line feed.
TEST(HasLongWord, RunsWithoutAWordBreakPastTheBound) {
  const size_t n = kLongWordBytes;
  const std::string x(n, 'x');
  struct Case {
    std::string text;
    bool long_word;
  } cases[] = {
      {x, false},
      {x + "x", true},
      {"a " + x.substr(1) + " b", false},
      {x + "\n" + x, false},
      {x + "\ty", true},  // blanks belong to the word before them
      {std::string(n + 1, ' ') + "x", true},
      {std::string(n / 2, ' ') + std::string(n / 2, 'x') + " " + x.substr(1), false},
      {std::string(n + 1, '\n'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasLongWord(c.text), c.long_word) << c.text.size();
}

TEST(ReadOptionalFile, AbsentFolderOrFifoIsNothingAndNeverHangs) {
  vt::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadOptionalFile(fifo, 100));
  EXPECT_FALSE(ReadOptionalFile(dir.path(), 100));
  EXPECT_FALSE(ReadOptionalFile(dir.File("none"), 100));
  EXPECT_EQ(ReadOptionalFile(dir.Write("f", "0123456789"), 4), "0123");
  EXPECT_EQ(ReadOptionalFile(dir.Write("e", ""), 4), "");
}

}  // namespace
