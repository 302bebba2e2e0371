// Which views may reach the bridge: messages are taken only from a watched
// view (the main view or an extra window, each with its own content manager)
// whose last committed document is of the app's origin, with no load under
// way there (the old document keeps running, under the new address, until
// the next commit) and no frame of another origin seen in it since that
// commit (every frame and the top document report their document's own
// security origin at document start, before any script of their own can
// post; an opaque one is another origin); only while no other view shows a
// document or frame of another origin, and never after a page of the app's
// port was refused (shell_app_owner). A document of the app's origin sends
// only while the port is the user's: checked when it starts and before each
// of its messages, and every second while one may send; a port left without
// the user's listener closes the bridge until the app's next document.
// The bridge connects the main view and names the dispatcher; the extra
// windows watch their own views. GTK main loop only.
#pragma once

#include "common/json_io.hpp"

#include <webkit2/webkit2.h>

#include <string>

// Receives every accepted message (one JSON object).
using TMessageDispatcher = void (*)(const Json& message);
void SetMessageDispatcher(TMessageDispatcher dispatcher);

// Looks at the app's port every second while a document of the app's origin
// may send; called once, with the bridge.
void StartAppPortWatch();

// Registers the frame watch on the view's content manager, whose "velmora"
// handler is registered: its accepted messages reach the dispatcher, its
// loads and frames are watched until it is destroyed.
void WatchBridgeView(WebKitWebView* view, WebKitUserContentManager* content);

// The message of `view` is one JSON object of a trusted view while no view
// shows another origin (false: drop it silently).
bool AcceptMessage(WebKitWebView* view, const std::string& text, Json& message);
// A watched view is trusted as above; any other one shows an own page.
bool ViewShowsOwnDocument(WebKitWebView* view);

// A page of the app's own origin, a generated page or the splash file.
bool IsOwnPage(const std::string& url);
// The main view has committed such a page and has no load under way.
bool MainViewIsOwn();

// The text of a page message; the library's copy is freed.
std::string ScriptMessageText(WebKitJavascriptResult* result);
