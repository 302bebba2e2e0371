// Worker mode: the shell as a page that another program drives through files
// in the worker folder. The driver writes cmd.N.json.tmp and renames it to
// cmd.N.json; the shell runs the commands in numeric order, deletes them, and
// answers in events.ndjson (one JSON object per line) while it keeps the
// alive file fresh. The view renders in an offscreen window until shown.
// A page's own messages are bounded: at most 100 lines and 4 MiB a second
// (the excess is counted in a "dropped" event), and what they add never
// takes the event file past 64 MiB: one "overflow" event, which still fits,
// says they stop, until the driver empties the file. The shell's answers to
// the driver's commands are not held back.
//
// Test seam: VELMORA_SHELL_WORKER_EVENT_LIMIT, a decimal number of bytes
// (4096 up to 64 MiB), sets a lower size limit. Only the tests set it.
//
// Called by ShellMain in worker mode only, after the main view exists; all
// routines run on the GTK main loop.
#pragma once

#include "shell_state.hpp"

#include <string>
#include <vector>

// Empty when DIR may hold the worker's files, else why not; DIR becomes its
// resolved path (no link on it), the one WebKit is given. It must be the
// user's own folder, closed to writes of group and others, and all it holds
// already the user's own regular files and folders that only the user can
// read and write: a folder another user prepared would let that user read
// the session's cookies and events, or forge them. No one else may be able
// to rename it or a folder above it (shell_path_trust). The accepted folder
// is held open, and every file of the shell's own in it is reached through
// that.
std::string TakeWorkerFolder(std::string& dir);

// Keeps every kind of website data of the worker (cookies, local storage,
// caches) under DIR/profile; called before any library reads the data
// folders of the user.
void UseWorkerProfile(const std::string& worker_dir);

// The worker's own handlers in place of the bridge's: page messages become
// events, finished loads become "loaded" events.
void ConnectWorkerHandlers(TShellState& s);

// Offscreen window, the ready event and the 150 ms tick; exits 3 when GTK has
// no offscreen window.
void StartWorker(TShellState& s);

// Appends the line and a line feed to events.ndjson; failures are swallowed.
void AppendWorkerEvent(const std::string& line);
void AppendLoadedEvent(WebKitWebView* view);

void CreateOffscreenWindow();
void ShowWorkerWindow();
void HideWorkerWindow();
bool WorkerShown();

gboolean OnWorkerTick(gpointer);
void OnWorkerMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);

// True for names of the form cmd.*.json.
bool IsCommandFileName(const std::string& name);
// Command files in run order: by the number between "cmd." and ".json",
// names without a number last; ties by name, ignoring letter case.
std::vector<std::string> OrderCommandFiles(std::vector<std::string> names);
// The event text of a page message, or "" when it writes no event. A message
// that claims one of the shell's own event types in its "t" (or gives "t"
// twice, which readers settle differently) writes none: `claimed` then gets
// what it claims, for the log.
std::string WorkerMessageEvent(const std::string& text, std::string* claimed = nullptr);
