#include "common/utf8.hpp"

#include "common/json_escape.hpp"

#include <cstdint>
#include <cstring>

namespace {

// Length of the sequence a lead byte starts, 0 when it cannot start one.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Past plain ASCII from `i`, eight bytes at a time (most text is); stops
// at the word holding the first other byte, or the last partial word.
size_t SkipAsciiWords(std::string_view text, size_t i) {
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    i = SkipAsciiWords(text, i);
    if (i >= n) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    const int len = SequenceLength(lead);
    if (len == 0) return false;
    if (len == 1) {
      ++i;
      continue;
    }
    if (i + len > n) return false;
    uint32_t cp = lead & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuation(c)) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (len == 3 && cp < 0x800) return false;
    if (len == 4 && cp < 0x10000) return false;
    if (cp > 0x10FFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  const size_t n = text.size();
  while (i < n) {
    i = SkipAsciiWords(text, i);
    if (i >= n) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    const int len = SequenceLength(lead);
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) ok = IsContinuation(static_cast<unsigned char>(text[i + k]));
    if (ok) {
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  return out;
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  AppendJsonEscaped(out, text, {.slash = true, .line_separators = true});
  out += '"';
  return out;
}
