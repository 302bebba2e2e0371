/*
 * Escapes text in one pass that alternates between copying a run of ordinary bytes whole and
 * handling the one special byte that ended it. Which bytes are special comes from tables built at
 * compile time, so the inner loop needs one lookup per byte whatever options are chosen.
 */
#include "common/json_escape.hpp"

#include <array>

namespace {

constexpr int kSlash = 1;
constexpr int kLineSeparators = 2;
constexpr int kDel = 4;

// Bytes that cannot be copied as they are, one table per set of options;
// 0xE2 may start U+2028 or U+2029.
constexpr std::array<std::array<bool, 256>, 8> kSpecial = [] {
  // The index is the sum of the option bits: slash and del together select table 1 + 4 = 5.
  std::array<std::array<bool, 256>, 8> tables{};
  for (int options = 0; options < 8; ++options) {
    auto& special = tables[options];
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special['"'] = special['\\'] = true;
    if (options & kSlash) special['/'] = true;
    if (options & kLineSeparators) special[0xE2] = true;
    if (options & kDel) special[0x7F] = true;
  }
  return tables;
}();

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text, const TJsonEscapes& how) {
  const char* hex = how.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto& special =
      kSpecial[(how.slash ? kSlash : 0) | (how.line_separators ? kLineSeparators : 0) | (how.del ? kDel : 0)];
  out.reserve(out.size() + text.size() + 2);
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    const size_t plain = i;
    while (i < n && !special[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + plain, i - plain);
    if (i >= n) return;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0xE2:
        // Both following bytes must exist before they are looked at; a sequence cut off by the end
        // of the text is copied as it is.
        if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two trailing bytes; the increment after the switch skips the first.
          i += 2;
        } else {
          // Another character starting with 0xE2, such as the euro sign (E2 82 AC), gets its first
          // byte here and the other two with the next ordinary run.
          out += static_cast<char>(c);
        }
        break;
      default:  // the other controls, and 0x7F when asked
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
}
