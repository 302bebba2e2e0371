// Shells of one user that know each other: every browser-mode shell keeps an
// entry (PID.json: pid, title, address, minimised) in a folder of the user's
// runtime directory, any shell's page lists the minimised ones (win_list) and
// asks one of them to come back or close (win_cmd, through PID.cmd, carried
// out on the owner's next 300 ms tick). Also the extra windows a page opens
// on the app's own pages (open_window). Called by ShellMain, QuitShell and
// the bridge's command table, all on the GTK main loop.
#pragma once

#include "shell_reply.hpp"

#include "common/json_io.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

// Reads a regular file of this user without following a link and without
// blocking, at most `limit` bytes; false when missing, foreign, a link, not
// regular, unreadable or longer.
bool ReadOwnFile(const std::string& path, size_t limit, std::string& text);

// The list folder, created 0700 when missing; "" when it is not a folder of
// this user (or a link): the list is off then.
std::string WindowListDir();

// Connects the window-state watch; browser-mode shells (not workers) get
// their entry and the 300 ms tick.
void SetUpWindowList();
// Rewrites this shell's entry when its text changed.
void WriteWindowEntry();
gboolean OnWindowStateEvent(GtkWidget* window, GdkEventWindowState* event, gpointer);
// Whether the last window-state event of the main window said iconified.
bool MainWindowMinimised();
gboolean OnWindowListTick(gpointer);
// Deletes this shell's entry and command file (on quit).
void RemoveWindowEntry();

void ListWindows(const TShellMessage& message);
void SendWindowCommand(const TShellMessage& message);
uint32_t CurrentServerTime();

// The largest pid of this system (/proc/sys/kernel/pid_max).
int64_t LargestPid();

// The url on the origin of --url: a path is joined to it, a full address
// must lie on it; "" otherwise. Pure over the given app address.
std::string ResolveAppUrlOn(const std::string& app_url, const std::string& url);
std::string ResolveAppUrl(const std::string& url);
void OpenExtraWindow(const TShellMessage& message);
int OpenExtraWindows();
