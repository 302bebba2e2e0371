/*
 * Checks three handlers of possibly malformed UTF-8 that differ in strictness: IsValidUtf8
 * rejects, SanitizeUtf8 repairs, and JsonQuote escapes but passes bad bytes through. Several
 * inputs are longer than eight bytes, so that an error or a character also falls after or across a
 * word of plain ASCII.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(IsValidUtf8, StrictTable) {
  // In the pair across a word edge, C3 is byte 7 and A9 is byte 8, so a check that skips whole
  // words of ASCII must not split the character.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two byte e-acute", "\xC3\xA9", true},
      {"emoji", "\xF0\x9F\x98\x80", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong two byte", "\xC0\x80", false},
      {"C1 lead", "\xC1\xBF", false},
      {"overlong three byte", "\xE0\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above 10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone E2 at end", "ab\xE2", false},
      {"cut four byte", "\xF0\x9F\x98", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"lone continuation", "\x80", false},
      {"FF", "\xFF", false},
      {"bad byte after a word of ascii", "abcdefgh\xFF", false},
      {"pair across a word edge",
       "abcdefg\xC3\xA9"
       "zzzzzzzz",
       true},
      {"surrogate after two words", "0123456789abcdef\xED\xA0\x80", false},
      {"cut pair at the end of a long text", "0123456789abcdef\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;
}

TEST(SanitizeUtf8, RepairTable) {
  // Each bad byte gets its own U+FFFD: E2 82 before an A gives two. As surrogates are kept, the
  // result can still fail IsValidUtf8.
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"ok", "ok"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      // Shape-only repair: a well-formed surrogate sequence is kept.
      {"\xED\xA0\x80", "\xED\xA0\x80"},
      // Bad bytes between and after runs of plain text longer than a word.
      {"0123456789\xFF"
       "abcdefghij\xC3\xA9klmnopqrs\xC3",
       "0123456789\xEF\xBF\xBD"
       "abcdefghij\xC3\xA9klmnopqrs\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeUtf8(in), want) << in;
}

TEST(JsonQuote, EscapeTable) {
  // U+2028 and U+2029 are escaped, but their bare prefix E2 80 at the end of the text is copied as
  // it is, so the lookahead must stop at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"a\tb/c\x1F", "\"a\\tb\\/c\\u001f\""},
      {"\b\n\f\r", "\"\\b\\n\\f\\r\""},
      {std::string("\x0B\x00", 2), "\"\\u000b\\u0000\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "\"\\u2028x\\u2029\""},
      {"\xE2\x80", "\"\xE2\x80\""},
      {"\x7F\xFF\xC3\xA9", "\"\x7F\xFF\xC3\xA9\""},
      {"a long plain run, then\n\"x\xE2\x80\xA8", "\"a long plain run, then\\n\\\"x\\u2028\""},
      {"ends plain after \\ an escape", "\"ends plain after \\\\ an escape\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonQuote(in), want);
}

}  // namespace
