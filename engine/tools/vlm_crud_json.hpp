// The agent command protocol's JSON routines: a strict reader that refuses
// the reply when an answer looks like JSON but is not, a scalar reader that
// refuses values the web app's script would read differently, the string
// writer for request bodies, and the text pickers that FETCH and SEARCH use
// on answers they do not parse. Refusals go through RefuseCrud
// (vlm_crud_run) and end the run that called them.
#pragma once

#include "common/json_io.hpp"

#include <optional>
#include <string>
#include <string_view>

// Strict JSON (no comments, trailing commas or bare names; valid UTF-8), or
// none. Text that does not parse but whose first non-blank byte is "[" or
// "{" refuses the reply, as does nesting deeper than kMaxJsonDepth.
std::optional<Json> ParseJsonStrict(std::string_view text);
// The same, keeping only an array or an object.
std::optional<Json> ParseJsonContainer(std::string_view text);

// A member as text: missing, null, false or `obj` no object gives the
// default; true "true"; a signed 64-bit integer its decimal text; a string
// itself. Any other number, an array or an object refuses the reply.
std::string JsonScalarText(const std::optional<Json>& obj, const std::string& key, const std::string& def);

// A quoted JSON string: \b \t \n \f \r \" \\, other control bytes as
// lower-case \u00xx, U+2028 and U+2029 escaped, "/" kept. Text that is not
// valid UTF-8 refuses the reply.
std::string JsonStringLiteral(std::string_view text);

// Backslash, double quote, line feed, carriage return and tab escaped;
// nothing else, no quotes added.
std::string JsonEscapeBasic(std::string_view text);

// Everything after the opening quote of the value of the last `"key"` that
// has a double quote after it; the text itself when there is none.
std::string JsonFieldRest(std::string_view text, std::string_view key);
// JsonFieldRest cut at its first double quote.
std::string JsonFieldValue(std::string_view text, std::string_view key);
// The text before the first double quote that only an optional "," or "}"
// and blank bytes follow; the text itself when none does.
std::string CutClosingQuote(std::string_view text);
