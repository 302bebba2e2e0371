// The web app's PHP sessions as the bridge poll checks them: the session
// cookie, the session file's age and its serialised entries. Reads only;
// never throws. Called by the bridge poll in the child of one connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One of the "velmora_sid" cookies (each is tried: another server of the
// same host may have set one with a narrower path, which comes first) names
// a session file at most session_days idle, holding the string entries
// velmora_user and velmora_role, and velmora_uid naming peer_uid in decimal
// ("" where the peer could not be named): a session is good only for the
// local user whose connection signed in.
bool CheckPhpSession(const std::string& session_dir, const std::string& cookie, int32_t session_days,
                     std::optional<uid_t> peer_uid);

// Some session of the folder is good for that uid (as above). Looks at a
// bounded number of files; for the rare case where the answer is needed
// without a request.
bool UidHasSession(const std::string& session_dir, uid_t uid, int32_t session_days);

// velmora_uid as the web app stores it: the uid in decimal, "" for none.
std::string SessionUidText(std::optional<uid_t> uid);

// The values of every "; "-separated cookie of that name, in order (at most
// 16); the first of them, or "".
std::vector<std::string> CookieValues(const std::string& cookie, const std::string& name);
std::string CookieValue(const std::string& cookie, const std::string& name);

// The string value of a top-level entry of PHP's session serialisation:
// false when the entry is missing, is not a string, or the text is
// malformed before it. Values are skipped by their declared type and
// length, so text inside a value never counts as an entry.
bool PhpSessionEntry(std::string_view text, std::string_view name, std::string& value);
// The same value, or "" when PhpSessionEntry fails.
std::string PhpSessionString(std::string_view text, std::string_view name);
