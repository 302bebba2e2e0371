// The shell bridge: the page posts JSON text to the "velmora" script message
// handler and gets replies through its velmoraShellReply. Messages are taken
// only from the app's own pages: the main view must show one, and no frame
// of another origin may have been seen in it since it was committed (every
// frame reports its origin at document start, before any script of its
// own can post). Registered by ShellMain; runs on the GTK main loop.
#pragma once

#include "shell_state.hpp"

#include "common/json_io.hpp"

#include <string>
#include <vector>

// Connects the message handler and installs the frame watch.
void ConnectBridge(TShellState& s);
// A new document was committed in the main view: its frames are counted anew.
void BridgeNewPage();

// The message is one JSON object of an own page (false: drop it silently).
bool AcceptMessage(const std::string& text, Json& message);
void DispatchMessage(const Json& message);

void SendReply(const Json& reply);
void ReplyError(const std::string& id, const std::string& text);
void ReplyList(const std::string& id, const std::string& member, const std::vector<std::string>& items);

// The message's `id` when it is a string, else "".
std::string MessageId(const Json& message);

// Leaves the GTK main loop; the program then ends.
void QuitShell();
