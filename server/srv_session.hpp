// The web app's PHP sessions as the bridge poll checks them: the session
// cookie, the session file's age and its serialised entries. Reads only;
// never throws. Called by the bridge poll in the child of one connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The "velmora_sid" cookie names a fresh session file holding the string
// entries velmora_user and velmora_role.
bool CheckPhpSession(const std::string& session_dir, const std::string& cookie, int32_t session_days);

// The value of the first "; "-separated cookie of that name, or "".
std::string CookieValue(const std::string& cookie, const std::string& name);

// The string value of a top-level entry of PHP's session serialisation, or
// "" when the entry is missing, is not a string, or the text is malformed
// before it. Values are skipped by their declared type and length, so text
// inside a value never counts as an entry.
std::string PhpSessionString(std::string_view text, std::string_view name);
