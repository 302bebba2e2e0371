// The native answer to the web app's poll for agent output ("bridge.php"):
// only a JSON post from the server's own origin is answered (a missing or
// foreign Origin, or another content type, is left to PHP, which refuses
// it), the caller's PHP session is checked, the reply file of the request token
// is read after the page's offset and cleaned of terminal control
// sequences, and, while a named agent still runs, the supervisor is asked
// whether that agent's loop service is alive.
//
// Called by the router in the child of one connection, with the whole
// request body already read. Whenever the answer cannot be vouched for,
// HandleBridgePoll declines and the router hands the same request to PHP.
// The session check (srv_session) and the output cleaner (srv_term_clean)
// are units of their own. Nothing is kept between polls; the only change
// made is the deletion of the two reply files once a finished reply has
// been delivered whole.
#pragma once

#include "common/json_io.hpp"
#include "srv_file_read.hpp"
#include "srv_router.hpp"
#include "srv_session.hpp"
#include "srv_term_clean.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The most chunk bytes one answer carries; a longer rest is sent in parts.
constexpr int64_t kBridgeMaxChunk = 4 << 20;

// The answer (one line of compact JSON for a 200) when the poll is answered
// natively; nullopt when it is left to PHP.
std::optional<std::string> HandleBridgePoll(const TBridgePollRequest& poll_request);

// One exchange on the supervisor's control socket: the request line with
// the control token and the members, and the reply line (at most 64 KiB).
// "" on any failure; every step waits at most 2 seconds.
std::string SupervisorRequest(const std::string& supervisor_dir, const Json& members);

// The supervisor is in use (marker file) and reports the service
// "velmora_<key>" as running or starting with a real pid.
bool AgentServiceAlive(const std::string& supervisor_dir, const std::string& agent_key);
