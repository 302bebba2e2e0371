// The main window's own state: the geometry kept in window.json between
// runs, the frameless preference (the "frameless" file) and switching the
// decorations, and the page's window commands (set_frameless and the win_
// names). ShellMain calls LoadWindowState before the window is shown,
// SetUpFrameless before it shows it and SaveWindowState after the main
// loop; the bridge's command table names the window commands. Everything runs on the GTK main thread; optional GTK
// and GDK entry points are looked up on first use and skipped when missing.
#pragma once

#include "shell_reply.hpp"
#include "shell_state.hpp"

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"

#include <gtk/gtk.h>

#include <string>

// Entry points bound on first use; null when this GTK lacks one.
struct TChromeApi {
  void (*window_unmaximize)(GtkWindow*) = nullptr;
  void (*window_iconify)(GtkWindow*) = nullptr;
  void (*window_deiconify)(GtkWindow*) = nullptr;
  void (*window_present)(GtkWindow*) = nullptr;
  void (*window_present_with_time)(GtkWindow*, guint32) = nullptr;
  void (*begin_move_drag)(GtkWindow*, gint, gint, gint, guint32) = nullptr;
  void (*begin_resize_drag)(GtkWindow*, GdkWindowEdge, gint, gint, gint, guint32) = nullptr;
  guint32 (*current_event_time)() = nullptr;
  void (*widget_queue_resize)(GtkWidget*) = nullptr;
  void (*widget_destroy)(GtkWidget*) = nullptr;
  GdkWindow* (*widget_get_window)(GtkWidget*) = nullptr;
  GdkDisplay* (*display_get_default)() = nullptr;
  GdkSeat* (*display_get_default_seat)(GdkDisplay*) = nullptr;
  GdkDevice* (*seat_get_pointer)(GdkSeat*) = nullptr;
  void (*device_get_position)(GdkDevice*, GdkScreen**, gint*, gint*) = nullptr;
  guint32 (*x11_get_server_time)(GdkWindow*) = nullptr;
};

// Binds the table once per process and returns it.
const TChromeApi& BindChromeSymbols();

// Creates the missing components of the path with mode 0700.
bool MakePrivateFolders(const std::string& path);

// XDG_CONFIG_HOME (when set and not empty) or HOME + "/.config", then
// "/ai-velmora". Only computes the path.
std::string ConfigDir();

// The geometry from the text of window.json over the option size; pure.
TWindowGeometry ParseWindowState(const std::string& text, bool present, int option_width, int option_height);
// Fills Shell().Geometry from the file.
void LoadWindowState();
// Writes window.json from the live window; nothing in kiosk or worker mode.
void SaveWindowState();

// True only when the first line, trimmed, is exactly "on".
bool ParseFramelessFlag(const std::string& text);
bool LoadFramelessFlag();
void SaveFramelessFlag(bool on);
// Records the preference and switches the decorations (not under Wayland,
// where it applies on the next start).
void ApplyFrameless(bool on);
// Start-up: the preference from --frameless or the file, the decorations
// off when wanted, and the window-state watch and window list.
void SetUpFrameless();

// The main window is maximised now (false before it exists).
bool IsMaximised();
// Unmaximises a maximised main window (when this GTK can), else maximises it.
void ToggleMaximise();

// The pointer in root-window coordinates.
bool GetPointerPosition(int& x, int& y);

// The window commands of the bridge's table; each replies once.
void SetFramelessCommand(const TShellMessage& message);
void WinMinimize(const TShellMessage& message);
void WinMaximize(const TShellMessage& message);
void WinDrag(const TShellMessage& message);
void WinResize(const TShellMessage& message);
void WinState(const TShellMessage& message);
void WinReloadHard(const TShellMessage& message);
void WinReopen(const TShellMessage& message);

// The --icon file, opened without following a link and without blocking;
// not valid when there is none, when it is missing (silently) and when it is
// a link, FIFO, folder or other non-regular file (said once in the log).
UniqueFd OpenIconOption();
// That file as the window's icon, when there is one.
void SetIconFromOption(GtkWindow* window);

// Deletes this shell's window entry (browser mode), saves the window state
// and leaves the GTK main loop; the program then ends (at once when a
// dialog's loop runs inside the main loop).
void QuitShell();
// The program's last steps after the main loop: the window state, "bye".
void FinishShell();
