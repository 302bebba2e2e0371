// Glob matching of the web server's configured patterns (rewrites, denied
// paths, compressible types). Stateless; never throws.
#pragma once

#include <string_view>

// Whole-text match of "*" (any run, "/" included) and "?" (one byte); no
// escapes, no classes. `fold` compares ASCII letters case-insensitively.
// Iterative: time is bounded by pattern length x text length.
bool GlobMatch(std::string_view pattern, std::string_view text, bool fold);
