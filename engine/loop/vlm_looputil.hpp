// JSON and text routines that the agent loop's steps share (prompt assembly,
// legacy runs, local chat): the set test of JSON values, the indented JSON
// writer with its own string quoting, object members made on demand, the
// white-space word splitter, the NUL/line-feed clean-up and the strict UTF-8
// repair. Plain functions without state; none of them throws.
#pragma once

#include "common/json_io.hpp"
#include "tools/vlm_text.hpp"  // EscapeJsonBytes

#include <string>
#include <string_view>
#include <vector>

// Absent (nullptr) and null are not set; a boolean is set when true; every
// other value is set (0, "", [] and {} included).
bool IsJsonSet(const Json* value);

// Indented form: two spaces per depth, "key": value, one element per line;
// empty arrays and objects as [] and {}; strings through QuoteJsonString;
// numbers, booleans and null as the document model writes them.
std::string PrettyJson(const Json& value, int depth = 0);

// A JSON string literal: \b \t \n \f \r \" \\, other bytes below 0x20 and
// 0x7F as \u00XX (upper-case hex); "/" and bytes of 0x80 and above unchanged.
std::string QuoteJsonString(std::string_view text);

// The member `key` of `parent` as an object: an object member is returned in
// place; an absent or null one becomes a new empty object at the end; a
// member of any other kind gives nullptr and nothing changes. `parent` must
// be an object.
Json* EnsureJsonObject(Json& parent, const std::string& key);

// Words separated by runs of tabs, line feeds and spaces (a carriage return
// belongs to a word); no quoting.
std::vector<std::string> SplitWords(std::string_view text);

// Every NUL byte removed, then every line feed at the end.
std::string CleanText(std::string_view text);

// Bytes that do not start a well-formed, shortest-form, non-surrogate
// sequence up to U+10FFFF become U+FFFD (EF BF BD), one per byte.
std::string RepairUtf8(std::string_view text);
