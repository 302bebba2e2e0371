// A fast path for the stream parsers: one string member of a JSON object
// line, taken without building the object. Agent output is mostly lines of
// one flat shape, and building a whole object per line to read one member was
// most of the engine's work on a busy stream.
// The scanner answers only when it is sure: the line is a valid JSON object
// of simple form (no \u escapes, no deep nesting, member names without
// escapes), and then its answer is the one the full parser gives. For
// anything else it answers "unsure" and the caller parses the line in full.
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

enum class TScanResult {
  srFound,   // a valid object; the member is a string, now in `value`
  srAbsent,  // a valid object without that member as a string
  srUnsure,  // anything else: parse the line in full
};

// Duplicate members: the last one counts, as with the full parser. The line
// must be valid UTF-8 (the caller checks; the scanner does not).
TScanResult ScanStringMember(std::string_view line, std::string_view key, std::string& value);
