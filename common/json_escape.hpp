#pragma once
// The one JSON string escaper. The formats this system writes differ in a
// few escapes (the web app's PHP side writes "\/" and U+2028 escaped, the
// event stream upper-case hex), so each caller names the ones it needs.

#include <string>
#include <string_view>

struct TJsonEscapes {
  bool upper_hex = false;        // \u00XX rather than \u00xx
  bool slash = false;            // "/" as "\/"
  bool line_separators = false;  // U+2028 and U+2029 as \u2028 and \u2029
  bool del = false;              // 0x7F as \u007f
};

// Appends the body of a JSON string, without quotes: \b \t \n \f \r \" \\,
// \u00xx for the other bytes below 0x20, and what `how` adds; every other
// byte is copied unchecked.
void AppendJsonEscaped(std::string& out, std::string_view text, const TJsonEscapes& how);
