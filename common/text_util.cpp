/*
 * Trims, folds, parses, joins and escapes text byte by byte, independent of the locale. The
 * parsers build on one another: ParseDecimal strips the sign and leaves the digits and the
 * overflow test to ParseDigits. The routines that return strings build new ones and leave their
 * input alone, while the trimmed view points into the caller's text and must not outlive it.
 */
#include "common/text_util.hpp"

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative, count as blanks,
// and UTF-8 letters would be trimmed away.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool NeedsQuotes(std::string_view item) {
  if (item.empty()) return true;
  for (const char c : item) {
    if (IsControlOrBlank(c) || c == ',' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string_view TrimControlsView(std::string_view text) {
  // The end stops at b, so a text of blanks alone gives an empty view.
  size_t b = 0, e = text.size();
  while (b < e && IsControlOrBlank(text[b])) ++b;
  while (e > b && IsControlOrBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string TrimControls(std::string_view text) { return std::string(TrimControlsView(text)); }

char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the check comes ahead of any overflow. With max 255 and value
    // 25, digit 5 passes, as (255 - 5) / 10 is 25, while digit 6 fails, as 249 / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> ParseDecimal(std::string_view text, int64_t lo, int64_t hi) {
  bool negative = false;
  // At most one sign is removed; a lone "-" leaves an empty text and "+-5" leaves a "-", and
  // ParseDigits refuses both.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t bound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  const std::optional<uint64_t> magnitude = ParseDigits(text, bound);
  if (!magnitude) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63, 0 - 2^63
  // wraps to 2^63, which converts to INT64_MIN.
  const int64_t value = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// The items a, an empty one and x"y give a,"","x""y". Quoting empty items keeps a list of one
// empty item, written "", apart from an empty list, which gives no text at all.
std::string CommaText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    if (!NeedsQuotes(item)) {
      out += item;
      continue;
    }
    out += '"';
    for (const char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Works in a single pass over the input, so the "&" of an entity just written is not escaped
// again.
std::string HtmlEscape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool space_as_plus, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value keeps c >> 4 within 0 to 15 for bytes from 0x80 up: 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // keep is tested before the blank, so a space listed there stays a space even with
    // space_as_plus. A literal "+" becomes %2B unless kept, which tells it from an encoded space.
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
