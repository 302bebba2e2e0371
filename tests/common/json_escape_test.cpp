/*
 * Runs one byte string through AppendJsonEscaped under different option sets and compares the
 * exact output, so an option that changes more than its own character shows up.
 */
#include "common/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonEscape, EachOptionAddsOnlyItsOwnEscape) {
  // Holds a slash, DEL, a control byte, a whole U+2029, its first two bytes followed by "A", a
  // quote and a backslash. The control byte, quote and backslash are escaped in each case.
  const std::string text = "/\x7F\x1F\xE2\x80\xA9\xE2\x80\x41\"\\";
  const struct {
    TJsonEscapes how;
    std::string want;
  } cases[] = {
      {{}, "/\x7F\\u001f\xE2\x80\xA9\xE2\x80\x41\\\"\\\\"},
      {{.upper_hex = true}, "/\x7F\\u001F\xE2\x80\xA9\xE2\x80\x41\\\"\\\\"},
      {{.slash = true}, "\\/\x7F\\u001f\xE2\x80\xA9\xE2\x80\x41\\\"\\\\"},
      {{.line_separators = true}, "/\x7F\\u001f\\u2029\xE2\x80\x41\\\"\\\\"},
      {{.del = true}, "/\\u007f\\u001f\xE2\x80\xA9\xE2\x80\x41\\\"\\\\"},
      {{.upper_hex = true, .slash = true, .line_separators = true, .del = true},
       "\\/\\u007F\\u001F\\u2029\xE2\x80\x41\\\"\\\\"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the function appends and leaves earlier text alone.
    std::string out = "kept:";
    AppendJsonEscaped(out, text, c.how);
    EXPECT_EQ(out.substr(0, 5), "kept:");
    EXPECT_EQ(out.substr(5), c.want);
  }
}

TEST(JsonEscape, ALineSeparatorCutShortAtTheEndIsCopied) {
  for (const std::string text : {"\xE2", "\xE2\x80", "x\xE2\x80\xA8"}) {
    std::string out;
    AppendJsonEscaped(out, text, {.line_separators = true});
    EXPECT_EQ(out, text == "x\xE2\x80\xA8" ? "x\\u2028" : text);
  }
}

}  // namespace
