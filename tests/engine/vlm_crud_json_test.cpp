/*
 * Checks how JSON from the web app and the index files is read and written, by running tables of
 * input against the exact text expected back. The strict reader has three outcomes (a value, no
 * value, a refusal), and the tests fold them into one string so that a row can name any of them.
 * The other tests cover scalars read from a parsed object, string escaping on the way out, and the
 * pickers that search raw text for a field without parsing it. Each test stands alone and shares
 * no state.
 */
#include "tools/vlm_crud_json.hpp"

#include "tools/vlm_crud_run.hpp"

#include <gtest/gtest.h>

namespace {

// "" when the text gives no value, "refused: message" when it refuses.
std::string Parsed(const std::string& text) {
  // WriteJson never gives an empty text for a value, so "" can only mean that there was none.
  // Values are compared after rewriting, which drops the whitespace around them.
  try {
    const std::optional<Json> value = ParseJsonStrict(text);
    return value ? WriteJson(*value) : "";
  } catch (const ECrudRefuse& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(CrudJson, ParseJsonStrict) {
  const std::string refused = "refused: a JSON-looking answer that is not strictly valid";
  struct Case {
    std::string text, result;
  };
  // What decides between no value and a refusal is how the text starts: "nope {" does not begin as
  // JSON and gives nothing, while a text that opens with a brace or bracket and then breaks a rule
  // is refused. Nesting of exactly kMaxJsonDepth passes and one level more is refused.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {" \r\n\t[1,2]", "[1,2]"},
      {"\"s\"", "\"s\""},
      {"42", "42"},
      {"", ""},
      {"<html>sign in</html>", ""},
      {"nope {", ""},
      {"{\"a\":1,}", refused},
      {"[1,2,]", refused},
      {"{a:1}", refused},
      {"{'a':1}", refused},
      {"{\"a\":1} // note", refused},
      {"  {\"a\":1 /* c */}", refused},
      {"{\"a\":\"\xff\"}", refused},
      {"{\"a\":1}{", refused},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
       std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), refused},
      {std::string(100000, '{'), refused},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.result) << c.text.substr(0, 40);
  // A bare number is a value to ParseJsonStrict but not to ParseJsonContainer.
  EXPECT_FALSE(ParseJsonContainer("42"));
  EXPECT_TRUE(ParseJsonContainer("[]"));
}

TEST(CrudJson, ScalarText) {
  // The value of "u" is the largest signed 64-bit integer, and "big" is one more, so it no longer
  // counts as an integer.
  const std::optional<Json> obj = ParseJsonStrict(R"({"t":true,"f":false,"n":null,"i":-12,
    "u":9223372036854775807,"big":9223372036854775808,"x":12.5,"e":1e3,"z":0.0,
    "s":"text","a":[],"o":{}})");
  struct Case {
    std::string key, result;
  };
  // False and null read like a missing key and give the default. A number written with a fraction
  // or exponent is refused even when its value is whole, as with 0.0 and 1e3.
  const Case cases[] = {
      {"t", "true"},
      {"f", "dflt"},
      {"n", "dflt"},
      {"missing", "dflt"},
      {"i", "-12"},
      {"u", "9223372036854775807"},
      {"s", "text"},
      {"big", "refused: a number that is not an integer"},
      {"x", "refused: a number that is not an integer"},
      {"e", "refused: a number that is not an integer"},
      {"z", "refused: a number that is not an integer"},
      {"a", "refused: a value that is an array or object"},
      {"o", "refused: a value that is an array or object"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = JsonScalarText(obj, c.key, "dflt");
    } catch (const ECrudRefuse& e) {
      got = std::string("refused: ") + e.what();
    }
    EXPECT_EQ(got, c.result) << c.key;
  }
  EXPECT_EQ(JsonScalarText(ParseJsonStrict("[1]"), "ok", "no"), "no");
  EXPECT_EQ(JsonScalarText(std::nullopt, "ok", "no"), "no");
}

TEST(CrudJson, StringLiteral) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"plain / text", "\"plain / text\""},
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"\x1b\x01\x7f", "\"\\u001b\\u0001\x7f\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonStringLiteral(c.text), c.literal) << c.text;
  EXPECT_THROW(JsonStringLiteral("bad \xC3"), ECrudRefuse);
  // The basic form leaves 0x01 raw, and the backslash it adds before the quote is not escaped a
  // second time.
  EXPECT_EQ(JsonEscapeBasic("a\\\"\n\r\t\x01/"), "a\\\\\\\"\\n\\r\\t\x01/");
}

TEST(CrudJson, TextPickers) {
  struct Case {
    std::string text, key, rest, value;
  };
  // The last key that is followed by a colon and a quote wins, so the second row gives "b" and the
  // third ignores its trailing "text". With no such key the rest is the whole text, and the value
  // is that text up to its first quote, as in "pre ".
  const Case cases[] = {
      {R"({"text":"hello","x":1})", "text", R"(hello","x":1})", "hello"},
      {R"("text": "a" "text": "b")", "text", "b\"", "b"},
      {R"("text":"a" "text")", "text", R"(a" "text")", "a"},
      {"no key here", "text", "no key here", "no key here"},
      {R"(pre "q" "title")", "title", R"(pre "q" "title")", "pre "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonFieldRest(c.text, c.key), c.rest) << c.text;
    EXPECT_EQ(JsonFieldValue(c.text, c.key), c.value) << c.text;
  }
  // Only a quote at the very end is cut, with at most one brace or comma and blanks after it, so
  // two closing braces leave the text whole.
  const std::pair<std::string, std::string> cuts[] = {
      {"hello\"", "hello"},       {"hello\"}  \n", "hello"}, {"a \"quoted\" word\",", "a \"quoted\" word"},
      {"hello\",x", "hello\",x"}, {"no quote", "no quote"},  {"two\"}}", "two\"}}"},
  };
  for (const auto& [text, cut] : cuts) EXPECT_EQ(CutClosingQuote(text), cut) << text;
}

}  // namespace
