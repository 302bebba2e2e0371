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

// One request and its reply line, trimmed. Not ok with `reply` holding the
// connection message, or empty when the server closed without a reply.
// Gives up after `timeout_ms` so that it never hangs on a stuck supervisor.
struct TSupCtlRequest {
  std::string socket_path{};
  std::string token{};
  std::string op{};
  std::string name{};
  int lines = 50;
  std::string sig{};    // left out of the request when empty
  std::string scope{};  // likewise
  int timeout_ms = 30000;
};
struct TSupCtlResult {
  bool ok = false;  // a non-empty reply line came
  std::string reply{};
};
TSupCtlResult CtlRequest(const TSupCtlRequest& request);

// The status reply as tables (or "error: ..." for an error reply).
std::string StatusTables(const std::string& reply_text);

int CtlCommand(const TParams& params);
