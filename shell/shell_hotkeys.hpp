// Global hotkeys on X11: the main hotkey that hides or brings back the main
// window and the page's power hotkeys. Called by ShellMain at start-up and by
// the desktop actions when the page stores new power hotkeys; GTK must be up.
#pragma once

#include "common/json_io.hpp"

// Ungrabs the old power hotkeys and grabs the given ones (an array, or null
// for none); the number grabbed, or -1 when global hotkeys are unavailable.
int GrabPowerHotkeys(const Json& hotkeys);
