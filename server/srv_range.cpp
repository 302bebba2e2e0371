/*
 * Turns a Range value and a file size into inclusive first and last offsets plus a verdict. The
 * value is trimmed, lowercased and split at its first dash, then read as a suffix length or as a
 * start with an optional end.
 */
#include "srv_range.hpp"

#include "common/text_util.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace {

// Non-empty run of decimal digits that fits in int64_t.
bool ParseNonNegative(std::string_view text, int64_t& value) {
  const std::optional<uint64_t> digits = ParseDigits(text, INT64_MAX);
  if (digits) value = static_cast<int64_t>(*digits);
  return digits.has_value();
}

}  // namespace

TRangeKind ParseRange(std::string_view value, int64_t size, int64_t& first, int64_t& last) {
  first = 0;
  last = size - 1;
  std::string v = AsciiLowerCase(TrimControls(value));
  if (v.empty()) return TRangeKind::rkNone;
  if (!v.starts_with("bytes=")) return TRangeKind::rkIgnore;
  std::string set = TrimControls(std::string_view(v).substr(6));
  size_t dash = set.find('-');
  if (set.find(',') != std::string::npos || dash == std::string::npos) return TRangeKind::rkIgnore;
  std::string a = TrimControls(std::string_view(set).substr(0, dash));
  std::string b = TrimControls(std::string_view(set).substr(dash + 1));
  if (a.empty() && b.empty()) return TRangeKind::rkIgnore;

  if (a.empty()) {
    int64_t n = 0;
    if (!ParseNonNegative(b, n)) return TRangeKind::rkIgnore;
    if (n == 0 || size <= 0) return TRangeKind::rkUnsatisfiable;
    // A suffix longer than the file selects the whole file: with size 100, "-30" gives 70..99 and
    // "-500" gives 0..99.
    first = size - std::min(n, size);
    last = size - 1;
    return TRangeKind::rkOk;
  }

  int64_t from = 0, to = size - 1;
  if (!ParseNonNegative(a, from)) return TRangeKind::rkIgnore;
  if (!b.empty()) {
    if (!ParseNonNegative(b, to) || to < from) return TRangeKind::rkIgnore;
  } else if (size <= 0) {
    return TRangeKind::rkIgnore;  // an open range of an empty file has no last byte
  }
  if (from >= size) return TRangeKind::rkUnsatisfiable;
  first = from;
  // An end past the file is cut back: with size 100, "90-200" gives 90..99, while "100-200" was
  // refused by the test above.
  last = std::min(to, size - 1);
  return TRangeKind::rkOk;
}
