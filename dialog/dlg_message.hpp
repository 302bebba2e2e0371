// The one-window dialogs of the modes info, error, warning, question, entry
// and askpass. Needs LoadGtk, an initialised GTK and the theme applied.
#pragma once

#include <string>

// Builds the dialog of that mode, runs the GTK main loop until a handler
// leaves it, and leaves the outcome in the program state's exit code.
void RunMessageDialog(const std::string& mode, const std::string& entry_text, bool hide);
