// UTF-8 validation, repair and JSON string quoting shared by every program.
#pragma once

#include <string>
#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Copies the text, replacing every byte that does not start a well-formed
// sequence (by lead/continuation shape only) with EF BF BD.
std::string SanitizeUtf8(std::string_view text);

// JSON string literal for hand-built JSON: lower-case \u00xx escapes, "/"
// escaped as "\/", U+2028/U+2029 escaped; other bytes copied unchecked.
std::string JsonQuote(std::string_view text);
