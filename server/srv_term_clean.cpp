#include "srv_term_clean.hpp"

#include <cstring>

namespace {

// Copies the text, dropping every match; `match` returns the length of a
// match at the position, 0 for none. `next` gives the first position from
// the one given at which a match may begin (the size when there is none).
template <typename Match, typename Next>
std::string DropMatches(std::string_view t, Match match, Next next) {
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;
  for (size_t i = next(t, 0); i < t.size(); i = next(t, i)) {
    const size_t n = match(t, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(t.substr(copied, i - copied));
    i += n;
    copied = i;
  }
  out.append(t.substr(copied));
  return out;
}

// A `next` for matches that begin with the byte c.
template <char c>
size_t NextByte(std::string_view t, size_t from) {
  if (from >= t.size()) return t.size();
  const void* at = std::memchr(t.data() + from, c, t.size() - from);
  return at == nullptr ? t.size() : static_cast<size_t>(static_cast<const char*>(at) - t.data());
}

size_t DigitsFrom(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && IsAsciiDigit(t[j])) ++j;
  return j - i;
}

size_t MatchCsi(std::string_view t, size_t i) {
  if (t[i] != '\x1b' || i + 1 >= t.size() || t[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < t.size() && (IsAsciiDigit(t[j]) || t[j] == ';' || t[j] == '?')) ++j;
  return j < t.size() && IsAsciiLetter(t[j]) ? j + 1 - i : 0;
}

size_t MatchKeypadMode(std::string_view t, size_t i) {
  return t[i] == '\x1b' && i + 1 < t.size() && (t[i + 1] == '=' || t[i + 1] == '>') ? 2 : 0;
}

size_t MatchCr(std::string_view t, size_t i) { return t[i] == '\r' ? 1 : 0; }

// "?", at least one digit, then "h" or "l", starting at i.
size_t MatchPrivateMode(std::string_view t, size_t i) {
  if (t[i] != '?') return 0;
  const size_t digits = DigitsFrom(t, i + 1);
  const size_t end = i + 1 + digits;
  return digits > 0 && end < t.size() && (t[end] == 'h' || t[end] == 'l') ? digits + 2 : 0;
}

size_t MatchBracketPrivateMode(std::string_view t, size_t i) {
  if (t[i] != '[' || i + 1 >= t.size()) return 0;
  const size_t n = MatchPrivateMode(t, i + 1);
  return n > 0 ? n + 1 : 0;
}

// The remnant of a cursor or erase sequence whose ESC was lost: "[", at least
// one digit, then its letter. Without a digit it is ordinary text ("[A]",
// "[Docs](...)", "[CRUD:OK]") and stays.
size_t MatchBareCsi(std::string_view t, size_t i) {
  if (t[i] != '[') return 0;
  const size_t digits = DigitsFrom(t, i + 1);
  const size_t end = i + 1 + digits;
  return digits > 0 && end < t.size() && t[end] != 0 && std::strchr("ABCDGJKM", t[end]) != nullptr ? end + 1 - i : 0;
}

size_t MatchControlByte(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  return (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127) ? 1 : 0;
}

bool IsBrailleAt(std::string_view t, size_t i) {
  return i + 2 < t.size() && static_cast<unsigned char>(t[i]) == 226 && static_cast<unsigned char>(t[i + 1]) >= 160 &&
         static_cast<unsigned char>(t[i + 1]) <= 163 && static_cast<unsigned char>(t[i + 2]) >= 128 &&
         static_cast<unsigned char>(t[i + 2]) <= 191;
}

size_t MatchSpinnerRun(std::string_view t, size_t i) {
  size_t j = i;
  while (IsBrailleAt(t, j)) j += 3;
  if (j == i) return 0;
  while (j < t.size() && ((t[j] >= 9 && t[j] <= 13) || t[j] == ' ')) ++j;
  return j - i;
}
}  // namespace

std::string CleanChunk(std::string_view text) {
  const auto next_control = [](std::string_view t, size_t from) {
    while (from < t.size() && static_cast<unsigned char>(t[from]) >= 32 && t[from] != 127) ++from;
    return from;
  };
  std::string t = DropMatches(text, MatchCsi, NextByte<'\x1b'>);
  t = DropMatches(t, MatchKeypadMode, NextByte<'\x1b'>);
  t = DropMatches(t, MatchCr, NextByte<'\r'>);
  t = DropMatches(t, MatchBracketPrivateMode, NextByte<'['>);
  t = DropMatches(t, MatchBareCsi, NextByte<'['>);
  t = DropMatches(t, MatchPrivateMode, NextByte<'?'>);
  t = DropMatches(t, MatchControlByte, next_control);
  return DropMatches(t, MatchSpinnerRun, NextByte<'\xe2'>);
}
