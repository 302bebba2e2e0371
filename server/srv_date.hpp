// HTTP dates of the web server's response heads and conditional requests.
// Stateless; never throws.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t t);

// Accepts the IMF-fixdate form only (weekday and zone not checked). Returns
// false for anything malformed, impossible or before 1970; `out` is then 0.
bool ParseHttpDate(std::string_view text, time_t& out);
