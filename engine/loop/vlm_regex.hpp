// One compiled PCRE2 pattern and its match data, for the loop steps that
// look for text by regular expression (request meta values, sign-in
// messages). Patterns are byte patterns (no UTF mode). A pattern that does
// not compile leaves the object matching nothing.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TRegex {
 public:
  explicit TRegex(const std::string& pattern, bool ignore_case = false);

  bool Valid() const { return match_ != nullptr; }
  // Leftmost match in `text`: true with [begin, end) of the whole match.
  bool Search(std::string_view text, size_t& begin, size_t& end) const;

  // The text as a pattern that matches it literally.
  static std::string Escape(std::string_view text);

 private:
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, pcre2_code_free};
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_{nullptr, pcre2_match_data_free};
};
