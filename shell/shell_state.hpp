// The one process-wide state of velmora_shell: the options, the main window
// and view, the data folder, the geometry and the page flags. Built by
// ShellMain in its start-up order; read and written by every shell unit, all
// on the GTK main thread.
#pragma once

#include "shell_options.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

struct TWindowGeometry {
  int Width = 1600;
  int Height = 1000;
  bool Maximised = false;
  int X = -1;
  int Y = -1;
};

struct TShellState {
  TShellOptions Opt;
  GtkWidget* Window = nullptr;
  WebKitWebView* View = nullptr;
  WebKitUserContentManager* Content = nullptr;
  std::string DataDir;
  TWindowGeometry Geometry;
  bool BrowserMode = false;
  bool AppStarted = false;  // the view was told to load --url: file:// is refused from then on
  bool PageUp = false;      // an app page finished loading; cleared by a load failure
  bool Fullscreen = false;
  bool FramelessWanted = false;
  bool FramelessActive = false;
  std::string WindowEntryPath;  // browser mode only
};

TShellState& Shell();

// Runs a script in the main view; the result is not awaited.
void RunInView(const std::string& script);
// Tells the main view to load the app URL (signed in; or the refusal page
// when another user holds its port) and marks the app started.
void LoadApp();
