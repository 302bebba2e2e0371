// `vlmsupervisor ctl OP [NAME]`: the supervisor's own client of the control
// socket. It sends one request line with the token read from the token file,
// prints the reply (the status as tables) and turns it into an exit code.
// Called from SupMain with the whole argument vector.
#pragma once

#include "common/cmdline.hpp"

#include <string>

// The n-th positional argument from argument 2 on (an argument starting with
// "--" is skipped with the one after it); empty when there are fewer.
std::string PositionalArg(const TParams& params, int n);

// One request and its reply line, trimmed. False with `reply` holding the
// connection message, or empty when the server closed without a reply.
// Gives up after `timeoutMs` so that it never hangs on a stuck supervisor.
bool CtlRequest(const std::string& socketPath, const std::string& token, const std::string& op,
                const std::string& name, int lines, const std::string& sig, const std::string& scope,
                std::string& reply, int timeoutMs = 30000);

// The status reply as tables (or "error: ..." for an error reply).
std::string StatusTables(const std::string& replyText);

int CtlCommand(const TParams& params);
