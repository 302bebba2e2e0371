// Whole-text matching with a PCRE2 pattern for the shell (which names of a
// program a caller accepts). libpcre2-8 is opened at run time like the
// shell's other libraries, the first time a pattern is matched; the shell
// links no C library beyond the C runtime. Safe from any thread.
#pragma once

#include <string>

// The whole text matches the pattern (anchored at both ends, "$" only at the
// very end). False for a pattern that does not compile, and when libpcre2-8
// or one of its entry points is missing.
bool PatternMatchesWhole(const std::string& text, const std::string& pattern);
