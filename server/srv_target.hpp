// Request targets of the web server turned into safe decoded paths. Used by
// the request reader and the router. Stateless; never throws.
#pragma once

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
bool NormalizeTarget(std::string_view target, std::string& path, std::string& query, std::string& error);
