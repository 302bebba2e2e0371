// The shell bridge: the page posts JSON text to the "velmora" script message
// handler and gets replies through its velmoraShellReply. Messages are taken
// only from a view (the main view or an extra window, each with its own
// content manager) whose last committed document is of the app's origin,
// with no load under way there (the old document keeps running, under the
// new address, until the next commit) and no frame of another origin seen in
// it since that commit (every frame reports its origin at document start,
// before any script of its own can post); and only while no other view shows
// a document or frame of another origin.
// Registered by ShellMain and the extra windows; runs on the GTK main loop.
#pragma once

#include "shell_state.hpp"

#include "common/json_io.hpp"

#include <string>
#include <vector>

// Connects the message handler and installs the frame watch on the main view.
void ConnectBridge(TShellState& s);
// The same for another view whose content manager has the "velmora" handler
// registered: its messages reach the dispatcher, its loads and frames are
// watched until it is destroyed.
void WatchBridgeView(WebKitWebView* view, WebKitUserContentManager* content);

// The message of `view` is one JSON object of a trusted view while no view
// shows another origin (false: drop it silently).
bool AcceptMessage(WebKitWebView* view, const std::string& text, Json& message);
// A watched view is trusted as above; any other one shows an own page.
bool ViewShowsOwnDocument(WebKitWebView* view);
void DispatchMessage(const Json& message);

void SendReply(const Json& reply);
void ReplyError(const std::string& id, const std::string& text);
void ReplyList(const std::string& id, const std::string& member, const std::vector<std::string>& items);

// The message's `id` when it is a string, else "".
std::string MessageId(const Json& message);

// Leaves the GTK main loop; the program then ends.
void QuitShell();

// The text of a page message; the library's copy is freed.
std::string ScriptMessageText(WebKitJavascriptResult* result);
