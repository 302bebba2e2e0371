// The chrome of a frameless main window: an overlay over the web view that
// holds, in browser mode, twelve border strips (resize edges and corners,
// move handles), and in every mode a row above the view with the window
// buttons (minimise, maximise, close; a power button first in browser mode)
// that a 150 ms tick shows while the pointer is at the window's top-right
// corner. The shown row takes its height from the view, so it covers none of
// the page. Called by ShellMain before the window
// is shown, on the GTK main thread; GTK entry points are looked up by name
// and a missing one leaves its piece out.
#pragma once

#include <gtk/gtk.h>

// Builds the overlay, the strips (when asked) and the window buttons; true
// when the overlay exists afterwards. A second call only reports it.
bool InstallChrome(bool with_strips);

// Start-up: strips and buttons for a frameless browser-mode window, the
// buttons alone for the app window (they appear once it is frameless).
void InstallStartChrome();

// The glyph of the maximise button from the window's maximised state.
void UpdateMaximizeLabel();

// Whether the pointer at (px, py) is in the buttons' zone of a window whose
// top-right corner is (right, top).
bool InButtonZone(bool browser, bool frameless, bool shown, int right, int top, int px, int py);
