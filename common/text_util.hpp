// Small text routines shared by the programs: the one trim, decimal number
// parsers, ASCII case folding and the comma-joined list form. Plain functions
// over bytes, no locale, no state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The text without the blanks and control characters (bytes up to 32) around it.
std::string TrimControls(std::string_view text);
// The same as a view into `text`.
std::string_view TrimControlsView(std::string_view text);

// 0-9, and A-Z or a-z: the C library's classes without its locale.
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A-Z become a-z; every other byte stays.
std::string AsciiLowerCase(std::string_view text);
char AsciiLowerChar(char c);
// a-z become A-Z; every other byte stays.
std::string AsciiUpperCase(std::string_view text);
// Equal when folded by AsciiLowerCase.
bool SameTextIgnoreCase(std::string_view a, std::string_view b);

// The whole text as a decimal number in [lo, hi]: an optional "+" or "-",
// then one or more digits and nothing else (no blanks). nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text, int64_t lo = std::numeric_limits<int64_t>::min(),
                                    int64_t hi = std::numeric_limits<int64_t>::max());
// Digits only (no sign), at most `max`; nullopt otherwise.
std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max = std::numeric_limits<uint64_t>::max());

// ParseDecimal (ParseDigits for unsigned T) within T's range; `value` is
// only changed on success.
template <typename T>
bool ParseDecimalTo(std::string_view text, T& value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::is_unsigned_v<T>) {
    const auto n = ParseDigits(text, std::numeric_limits<T>::max());
    if (n) value = static_cast<T>(*n);
    return n.has_value();
  } else {
    const auto n = ParseDecimal(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (n) value = static_cast<T>(*n);
    return n.has_value();
  }
}

// The items joined by ",": an empty item, or one holding a byte up to the
// blank, a comma or a double quote, stands between double quotes, its double
// quotes doubled.
std::string CommaText(const std::vector<std::string>& items);

// "&", "<", ">" and (when `quotes`) the double quote as entities;
// everything else unchanged.
std::string HtmlEscape(std::string_view text, bool quotes = true);

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" and `keep` as %XX (upper
// case hex); with `space_as_plus` a space becomes "+".
std::string PercentEncode(std::string_view text, bool space_as_plus = false, std::string_view keep = "");
