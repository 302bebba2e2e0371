// General categories of the Unicode Character Database 9.0, from a table
// generated once by scripts/gen_unicode9_categories.pl. Used by the history
// command's word count, whose results must not move with newer Unicode data.
#pragma once

#include <string_view>

// The two-letter category ("Lu", "Zs", ...); "Cn" for code points that 9.0
// leaves unassigned (noncharacters included) and for values above U+10FFFF.
std::string_view UnicodeCategory9(char32_t code_point);
