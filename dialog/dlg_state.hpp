// The one program-wide state of vldialog: the parsed command line and what
// the windows set while they run. Filled by the main body; read and written
// by the window routines, all on the GTK main thread.
#pragma once

#include "dlg_options.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

struct TDialogState {
  TDialogOptions Opt;
  bool Dark = false;
  int ExitCode = 1;                                 // any way out that no handler marks as confirmed
  std::optional<std::vector<std::string>> Answers;  // lines of --answers, once loaded
  GtkWidget* Entry = nullptr;                       // entry of the entry / askpass dialog
  GtkWidget* ThemeButton = nullptr;                 // of the current wizard or progress window
};

TDialogState& Dlg();
