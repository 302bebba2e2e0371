// Small stateless HTTP routines of the web server: request targets to safe
// decoded paths, glob matching, media types, HTTP dates, entity tags, Range
// values, HTML escaping and reason phrases. Used by the router, the static
// responder, the response writer and the request reader. Nothing here keeps
// state, touches the network or throws.
#pragma once

#include <cstdint>
#include <ctime>
#include "common/text_util.hpp"

#include <string>
#include <string_view>

// 0..15 for "0"-"9", "A"-"F", "a"-"f"; -1 for anything else.
int HexDigitValue(char c);

// Turns a request target into a decoded path without dot segments and the
// raw query. Decoding comes first, so "%2e%2e" counts as "..". On failure
// returns false with `error` set to one of: "target must start with /",
// "truncated percent escape", "bad percent escape", "encoded slash",
// "control character in path", "backslash in path",
// "path climbs above the root". Outputs are cleared first.
bool NormalizeTarget(std::string_view target, std::string& path, std::string& query,
                     std::string& error);

// Whole-text match of "*" (any run, "/" included) and "?" (one byte); no
// escapes, no classes. `fold` compares ASCII letters case-insensitively.
// Iterative: time is bounded by pattern length x text length.
bool GlobMatch(std::string_view pattern, std::string_view text, bool fold);

// Extension of the last path component, from its last "." on, lower-cased
// (".gz" for "a.tar.gz"); "" when there is none or the name starts with the
// only dot (".htaccess").
std::string ExtensionOf(std::string_view name);

// Content type for a file name or path by its extension;
// "application/octet-stream" when unknown.
std::string MimeTypeFor(std::string_view name);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t t);

// Accepts the IMF-fixdate form only (weekday and zone not checked). Returns
// false for anything malformed, impossible or before 1970; `out` is then 0.
bool ParseHttpDate(std::string_view text, time_t& out);

// Weak tag: W/"<size hex>-<mtime hex>", lower-case, no leading zeros.
std::string MakeETag(int64_t size, int64_t mtime);

enum class TRangeKind {
  rkNone,           // no Range value
  rkOk,             // one satisfiable byte range in first..last
  rkUnsatisfiable,  // well-formed, wholly outside the file: answer 416
  rkIgnore,         // unusable or unsupported: send the whole file
};

// One "bytes=" range against a file of `size` bytes. `first`/`last` start as
// 0 and size - 1 and hold the clamped range for rkOk.
TRangeKind ParseRange(std::string_view value, int64_t size, int64_t& first, int64_t& last);

// Reason phrase of a status code; "Status" for codes without one.
std::string ReasonPhrase(int status);
