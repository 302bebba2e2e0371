// Text placed into the web server's own HTML pages (listings, error pages)
// and the reason phrases of their status lines. Stateless; never throws.
#pragma once

#include <string>
#include <string_view>

// "&", "<", ">" and the double quote as entities; everything else unchanged.
std::string HtmlEscape(std::string_view text);

// Reason phrase of a status code; "Status" for codes without one.
std::string ReasonPhrase(int status);
