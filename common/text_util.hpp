// Small text routines shared by the programs.
#pragma once

#include <string>
#include <string_view>

// The text without the blanks and control characters (bytes up to 32) around it.
std::string TrimControls(std::string_view text);

// The text with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLowerCase(std::string_view text);
