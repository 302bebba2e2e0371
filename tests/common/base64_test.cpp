// Base64: the groups decoded whole through tables must give the bytes the
// one-character-at-a-time rules give, wherever a foreign character sits and
// wherever the text is cut into pieces.
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TDecodeCase {
  std::string text;
  std::string lenient;  // Base64DecodeLenient
  std::string prefix;   // Base64DecodePrefix
};

const TDecodeCase kDecodeCases[] = {
    {"", "", ""},
    {"aGVsbG8gd29ybGQh", "hello world!", "hello world!"},
    {"aGVsbG8=", "hello", "hello"},
    {"aGVsbA==", "hell", "hell"},
    {"aGVsbA", "hell", "hell"},
    {"aGVsb", "hel", "hel"},  // a lone sixth of a byte is dropped
    // A foreign character in each place of a group, and the groups after it.
    {"*aGVsbG8gd29y", "hello wor", ""},
    {"a*GVsbG8gd29y", "hello wor", ""},
    {"aG*VsbG8gd29y", "hello wor", "h"},
    {"aGV*sbG8gd29y", "hello wor", "he"},
    {"aGVs*bG8gd29y", "hello wor", "hel"},
    // Padding, blanks and line breaks inside the text.
    {"aGVs=bG8gd29y", "hello wor", "hel"},
    {"aGVs\nbG8g\r\nd29y", "hello wor", "hel"},
    {"aG Vs bG 8g d2 9y", "hello wor", "h"},
    {"aGVsbG8=aGVsbG8=", "hello\x1a\x19[\x1b\x1b", "hello"},
    {"=====", "", ""},
    {"\xff\xfe"
     "aGVsbG8gd29ybGQh",
     "hello world!", ""},
};

TEST(Base64, DecodesWholeGroupsAsTheCharacterRulesSay) {
  for (const TDecodeCase& c : kDecodeCases) {
    EXPECT_EQ(Base64DecodeLenient(c.text), c.lenient) << c.text;
    EXPECT_EQ(Base64DecodePrefix(c.text), c.prefix) << c.text;
  }
}

// Each text cut once at every place and fed in two pieces; then fed one
// character at a time.
TEST(Base64, PiecesCutAnywhereGiveTheSameBytes) {
  for (const TDecodeCase& c : kDecodeCases) {
    for (const bool prefix : {false, true}) {
      const std::string& whole = prefix ? c.prefix : c.lenient;
      for (size_t cut = 0; cut <= c.text.size(); ++cut) {
        TBase64Decoder decoder(prefix);
        std::string out(TBase64Decoder::MaxBytes(c.text.size()) * 2 + 4, '\0');
        size_t n = decoder.Feed(std::string_view(c.text).substr(0, cut), out.data());
        n += decoder.Feed(std::string_view(c.text).substr(cut), out.data() + n);
        n += decoder.Finish(out.data() + n);
        EXPECT_EQ(out.substr(0, n), whole) << c.text << " cut at " << cut;
      }
      TBase64Decoder decoder(prefix);
      std::string out;
      for (const char ch : c.text) {
        char bytes[TBase64Decoder::MaxBytes(1)];
        out.append(bytes, decoder.Feed(std::string_view(&ch, 1), bytes));
      }
      char last[2];
      out.append(last, decoder.Finish(last));
      EXPECT_EQ(out, whole) << c.text << " a character at a time";
    }
  }
}

TEST(Base64, EncodesInPlaceAsIntoNewMemory) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("h"), "aA==");
  EXPECT_EQ(Base64Encode("he"), "aGU=");
  EXPECT_EQ(Base64Encode("hello world!"), "aGVsbG8gd29ybGQh");
  for (size_t size = 0; size <= data.size(); size += size < 20 ? 1 : 97) {
    // The data at the very end of a buffer sized for its text: the tightest
    // place it may lie.
    const std::string_view bytes = std::string_view(data).substr(0, size);
    std::string buffer(Base64EncodedSize(size), '\0');
    const size_t at = buffer.size() - size;
    buffer.replace(at, size, bytes);
    Base64EncodeInPlace(buffer, at, size);
    EXPECT_EQ(buffer, Base64Encode(bytes)) << size;
    EXPECT_EQ(Base64DecodeLenient(buffer), bytes) << size;
  }
}

}  // namespace
