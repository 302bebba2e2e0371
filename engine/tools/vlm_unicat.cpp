/*
 * Looks up a code point's category by binary search in a table of ranges.
 */
#include "tools/vlm_unicat.hpp"

#include <algorithm>
#include <iterator>

namespace {

struct TCategoryRange {
  char32_t first, last;
  char category[3];
};

constexpr TCategoryRange kRanges[] = {
#include "tools/vlm_unicat_table.inc"
};

}  // namespace

std::string_view UnicodeCategory9(char32_t code_point) {
  const auto* end = std::end(kRanges);
  // Finds the first range starting beyond the code point; only its predecessor can hold it,
  // provided kRanges is sorted and free of overlaps.
  const auto* it = std::upper_bound(std::begin(kRanges), end, code_point,
                                    [](char32_t cp, const TCategoryRange& r) { return cp < r.first; });
  if (it == std::begin(kRanges)) return "Cn";
  --it;
  return code_point <= it->last ? std::string_view(it->category, 2) : "Cn";
}
