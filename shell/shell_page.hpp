// What the main view shows and where each navigation goes: the handlers of
// the main window's and view's signals (close, title signals, loads, the
// navigation policy, new views, permissions, keys) and the opener of links
// outside the shell. Connected once by ShellMain; all run on the GTK main
// loop over the shell state.
#pragma once

#include "shell_state.hpp"

#include <string>

void ConnectPageHandlers(TShellState& s);

// True when a web browser is installed (fixed places, the Flatpak export,
// then the search path).
bool FindWebBrowser();

// Hands an http, https or mailto link to xdg-open, as one argument and
// without a shell, when a user gesture asked for it; anything else is
// ignored and logged.
void OpenExternalUrl(const std::string& url, bool user_gesture);

gboolean OnCloseRequest(GtkWidget* window, GdkEvent* event, gpointer data);
// The main view's navigation, new-view and permission policy and its load
// failure handler, for an extra view.
void ConnectViewPolicy(WebKitWebView* view);
