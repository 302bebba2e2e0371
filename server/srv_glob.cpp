#include "srv_glob.hpp"

#include <string>
#include "common/text_util.hpp"

bool GlobMatch(std::string_view pattern, std::string_view text, bool fold) {
  auto same = [fold](char a, char b) { return fold ? AsciiLowerChar(a) == AsciiLowerChar(b) : a == b; };
  size_t p = 0, t = 0;
  // Only the latest star needs revisiting: an earlier star can always absorb
  // whatever a retry of the later one would, so backtracking further is moot.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}
