// The web server's listening sockets. `vlmserver run` serves on the sockets
// its starter handed over (LISTEN_FDS and LISTEN_PID naming this process, the
// sockets from descriptor 3 on), so that its port stays held across its own
// restarts; otherwise it binds listen.host and the port itself. When that
// address is a loopback one and "localhost" is an allowed host, it also
// listens on the same port of ::1 (browsers try it first for localhost), or
// says once that ::1 is not available.
//
// Called once by ServerRun before the accept loop; messages go to standard
// error, the server's log.
#pragma once

#include "common/unique_fd.hpp"
#include "srv_config.hpp"

#include <string>
#include <vector>

// The listening sockets handed over to this process, each checked to be a
// listening TCP socket; the variables are removed from the environment, so
// that no child takes them for its own. Empty when none were handed over.
std::vector<UniqueFd> TakeInheritedListeners();

// The sockets to serve on: the handed-over ones, or the server's own bind of
// the configured address (none, with `error` set, when that bind fails), and
// the ::1 companion where it applies.
std::vector<UniqueFd> OpenListeners(const TServerConfig& cfg, std::string& error);

// listen.host stands for an address of the loopback network.
bool IsLoopbackHost(const std::string& host);
