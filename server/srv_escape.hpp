// Text placed into the web server's own HTML pages (listings, error pages)
// and the reason phrases of their status lines. Stateless; never throws.
#pragma once

#include <string>
#include <string_view>

#include "common/text_util.hpp"  // HtmlEscape

// Reason phrase of a status code; "Status" for codes without one.
std::string ReasonPhrase(int status);
