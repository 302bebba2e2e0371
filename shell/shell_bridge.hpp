// The shell bridge's command table: every command name the page may send
// with its handler, which gets the message already read (shell_reply). The
// page posts JSON text to the "velmora" script message handler; what
// shell_view_trust accepts is dispatched here, and replies come back through
// the page's velmoraShellReply. This unit includes every handler's header,
// and no handler includes this one. Connected by ShellMain; GTK main loop.
#pragma once

#include "shell_reply.hpp"
#include "shell_state.hpp"

#include "common/json_io.hpp"

#include <string_view>
#include <vector>

// A command joins the bridge with one {name, handler} line in the table of
// shell_bridge.cpp; names are whole names (no prefixes), so their order
// decides nothing. The handler sends its own replies (or none).
using TShellHandler = void (*)(const TShellMessage& message);

struct TShellCommand {
  std::string_view name;
  TShellHandler handler;
};

// Every entry of the table.
const std::vector<TShellCommand>& ShellCommands();

// The handler of that name; AnswerUnknownCommand for any other name.
TShellHandler FindShellCommand(std::string_view name);

// The error reply "unknown command " + the name.
void AnswerUnknownCommand(const TShellMessage& message);

// The bridge's own commands.
void QuitOnRequest(const TShellMessage& message);
void RetryBootOnRequest(const TShellMessage& message);
// The window is presented; the answer is {id, ok false, error ""}.
void PresentOnRequest(const TShellMessage& message);

// Reads the message's cmd and id and runs its handler.
void DispatchMessage(const Json& message);

// Watches the main view and makes DispatchMessage the dispatcher of every
// watched view.
void ConnectBridge(TShellState& s);
