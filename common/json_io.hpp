// The one JSON layer of every program: parsing through nlohmann-json (member
// order kept, integers / unsigned / floats kept apart) and the writers whose
// exact text other programs and stored files depend on.
//
// Writers never throw on invalid UTF-8 inside strings: bad bytes are written
// as U+FFFD, so a stray byte in agent output can never end a program.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that is read or written.
constexpr int kMaxJsonDepth = 256;

// True when brackets outside strings nest deeper than `limit`; a scan of the
// bytes only, run before a parser sees the text.
bool NestsTooDeep(std::string_view text, int limit);

// Parses the whole text; throws Json::parse_error (a std::exception) on bad
// input. Empty or white-space-only text is a parse error too, and so is text
// nested deeper than kMaxJsonDepth (std::invalid_argument).
Json ParseJson(std::string_view text);

// Same, reporting failure through the result; `error` gets the reason.
bool TryParseJson(std::string_view text, Json& out, std::string* error = nullptr);

enum class TJsonForm {
  jfCompact,  // no blanks between tokens (event lines, service replies)
  jfSpaced,   // "{ ", " : ", ", ", " }" (recordings, HTTP bodies, summaries)
};

// Strings: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX with
// upper-case hex digits, "/" and bytes >= 0x80 as they are (invalid UTF-8
// repaired to U+FFFD). Arrays and objects below kMaxJsonDepth levels are
// written as null, so no value, however built, can exhaust the stack. Integers in decimal; floats in the 17-digit
// exponent form (1.5000000000000000E+000).
std::string WriteJson(const Json& value, TJsonForm form = TJsonForm::jfCompact);

// The string-literal part of WriteJson, quotes included.
std::string WriteJsonString(std::string_view text);

// The 17-significant-digit exponent form with a signed three-digit exponent.
std::string FormatJsonFloat(double value);

// Convenience readers: a member of the wrong type counts as absent.
std::string JsonStr(const Json& obj, const char* key, const std::string& def = "");
const Json* JsonMember(const Json& obj, const char* key);  // nullptr if absent / not an object
