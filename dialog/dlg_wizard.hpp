// The wizard window of vldialog: it owns the built wizard (pages, fields and
// their widgets), reads each field's value back and moves the user through
// the pages: conditions, the step label and buttons, validation before going
// forward, the summary page and the answers written at Finish. Called by the
// main body for --wizard once GTK is initialised; everything runs on the GTK
// main thread, in RunWizard and the handlers of the window it builds. The
// spec checks and the rules without widgets are in dlg_wizard_spec.
#pragma once

#include "dlg_wizard_spec.hpp"

#include <string>

// Exit code 2 for a spec that fails its checks; otherwise runs the window and
// gives its exit code: 0 after the answers were written, 1 otherwise.
int RunWizard(const std::string& spec_path);
