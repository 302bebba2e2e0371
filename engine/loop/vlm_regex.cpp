/*
 * Wraps PCRE2 so a pattern is compiled once and then searched many times. The constructor fills
 * both handles or leaves the match data null, which Valid reports and Search checks before it
 * touches PCRE2.
 */
#include "loop/vlm_regex.hpp"

#include <cctype>

TRegex::TRegex(const std::string& pattern, bool ignore_case) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            ignore_case ? PCRE2_CASELESS : 0, &error, &offset, nullptr));
  if (code_) match_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
}

// A negative result covers both no match and a matching error, and leaves begin and end unchanged.
// Calls share the one match data block, so concurrent searches need separate objects.
bool TRegex::Search(std::string_view text, size_t& begin, size_t& end) const {
  if (!Valid()) return false;
  const int rc =
      pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match_.get(), nullptr);
  if (rc < 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_.get());
  begin = ovector[0];
  end = ovector[1];
  return true;
}

std::string TRegex::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\x00";
    } else {
      // A backslash before any other ASCII byte that is not a letter or digit
      // stands for that byte itself.
      if (u < 0x80 && !std::isalnum(u)) out += '\\';
      out += c;
    }
  }
  return out;
}
