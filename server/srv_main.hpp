// The vlmserver program: its command line (run, check, version), the
// listening parent that accepts connections and forks one child per
// connection, the stop sequence on SIGTERM / SIGINT, and ServeConnection,
// the keep-alive loop a child runs over its one connection.
//
// Called from main. The parent only accepts, counts and reaps; all request
// work happens in the children, which end with _exit and never return.
#pragma once

#include "srv_config.hpp"
#include "srv_http.hpp"

#include <string>
#include <vector>

// args as main received them (program name first); returns the exit code.
int VlmServerMain(const std::vector<std::string>& args);

// 0 after an orderly stop, 1 when TLS setup or listening failed.
int ServerRun(const TServerConfig& config);

// Serves requests on the connection until it is to be closed.
void ServeConnection(TConn& conn, const TServerConfig& config);
