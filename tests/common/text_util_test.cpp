/*
 * Pins the text helpers with pairs of input and expected result: trimming, ASCII case, number
 * parsing, comma lists, and HTML and percent escaping. The cases sit on the edges, such as the
 * first value out of range, an embedded NUL and bytes above 0x7F.
 */
#include "common/text_util.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrimControls, BlanksAndControlsOnBothEnds) {
  // Blanks and controls below 0x20 go, but 0x7F stays, and so do UTF-8 bytes, which are negative
  // where char is signed.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \n", "a b"}, {"\t\r\x01x\x1f", "x"},    {"", ""},
      {" \n ", ""},        {"\xc3\xa4 ", "\xc3\xa4"}, {"x\x7f", "x\x7f"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimControls(in), want) << in;
    EXPECT_EQ(TrimControlsView(in), want) << in;
  }
}

TEST(AsciiLowerCase, OnlyAsciiLettersFold) {
  // The characters @ [ ` { are the direct neighbours of A-Z and a-z, so a range check that is off
  // by one would change them.
  EXPECT_EQ(AsciiLowerCase("Content-TYPE: X@[`{"), "content-type: x@[`{");
  // The literal is split because B is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(AsciiLowerCase("\xc3\x84"
                           "B"),
            "\xc3\x84"
            "b");
  EXPECT_TRUE(SameTextIgnoreCase("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(SameTextIgnoreCase("keep", "keep-"));
  // These two differ just in bit 0x20, as a letter's two cases do, so a comparison that masks that
  // bit would wrongly match them.
  EXPECT_FALSE(SameTextIgnoreCase("@", "`"));
  EXPECT_EQ(AsciiUpperCase("codex-x@[`{z"), "CODEX-X@[`{Z");
  EXPECT_EQ(AsciiUpperCase("\xc3\xa4"
                           "b"),
            "\xc3\xa4"
            "B");
}

TEST(ParseDecimal, WholeTextWithinTheRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Both int64_t limits parse and the next value beyond each fails instead of wrapping. Blanks or
  // letters around the number fail too.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
  // Both bounds are inclusive.
  EXPECT_EQ(ParseDecimal("65535", 1, 65535), 65535);
  EXPECT_EQ(ParseDecimal("65536", 1, 65535), std::nullopt);
  EXPECT_EQ(ParseDecimal("0", 1, 65535), std::nullopt);
}

TEST(ParseDigits, NoSignAndAnUpperBound) {
  EXPECT_EQ(ParseDigits("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDigits("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseDigits("+1"), std::nullopt);
  EXPECT_EQ(ParseDigits("2147483647", INT32_MAX), INT32_MAX);
  EXPECT_EQ(ParseDigits("2147483648", INT32_MAX), std::nullopt);
}

TEST(ParseDecimalTo, TheTargetTypeBoundsTheValue) {
  int32_t i = 5;
  EXPECT_TRUE(ParseDecimalTo("-2147483648", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_FALSE(ParseDecimalTo("2147483648", i));
  EXPECT_EQ(i, INT32_MIN) << "unchanged on failure";
  uint16_t u = 1;
  EXPECT_TRUE(ParseDecimalTo("65535", u));
  EXPECT_EQ(u, 65535);
  // A negative number must not wrap to 65535 in an unsigned target.
  EXPECT_FALSE(ParseDecimalTo("-1", u));
  uint64_t big = 0;
  // This value exceeds INT64_MAX, so an unsigned target needs more than the signed range.
  EXPECT_TRUE(ParseDecimalTo("18446744073709551615", big));
  EXPECT_EQ(big, UINT64_MAX);
}

TEST(CommaText, QuotesOnlyItemsThatNeedIt) {
  // An empty list gives empty text while a single empty item gives a quoted pair, so the two stay
  // distinct. Quotes inside an item are doubled.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a,b"},
      {{"a b", "c,d", "e\"f"}, "\"a b\",\"c,d\",\"e\"\"f\""},
      {{""}, "\"\""},
      {{"a", ""}, "a,\"\""},
      {{"x\ty"}, "\"x\ty\""},
  };
  for (const auto& [items, want] : cases) EXPECT_EQ(CommaText(items), want) << want;
}

TEST(HtmlEscape, TheQuoteOnlyWhenAsked) {
  EXPECT_EQ(HtmlEscape("a<b>&c \"q\" 'x'"), "a&lt;b&gt;&amp;c &quot;q&quot; 'x'");
  EXPECT_EQ(HtmlEscape("a<b>&c \"q\"", false), "a&lt;b&gt;&amp;c \"q\"");
}

TEST(PercentEncode, UnreservedAndKeptBytesStay) {
  struct TCase {
    std::string text;
    bool space_as_plus;
    // Bytes in keep stay unescaped besides the unreserved ones: with "/" the text "a b/c" gives
    // "a%20b/c", without it "a%20b%2Fc".
    std::string keep, want;
  } cases[] = {
      {"AZaz09-._~", false, "", "AZaz09-._~"},
      {"a b/c", false, "", "a%20b%2Fc"},
      {"a b/c", true, "", "a+b%2Fc"},
      {"a b/c", false, "/", "a%20b/c"},
      {std::string("x\0y", 3), false, "/", "x%00y"},
      {"\xC3\xA9%", false, "", "%C3%A9%25"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.space_as_plus, c.keep), c.want) << c.text;
}

}  // namespace
