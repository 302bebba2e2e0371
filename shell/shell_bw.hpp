// The page's password-vault commands (bw_status, bw_search, bw_get) through
// the vault's command-line tool. Called through the bridge's command table on
// the GTK main loop.
//
// The vault's session token lives in this process only and reaches the tool
// in its environment (BW_SESSION), never on a command line. A locked vault is
// opened in a terminal window: the tool writes the token into a private
// folder (mkdtemp, 0700) that the shell polls every 500 ms, reads without
// following links and removes at once; the folder is also removed when the
// unlock times out and when the process ends (SIGTERM and SIGINT end it
// through the main loop); the next start removes those of killed shells. Every run of the tool has a
// time limit, so the window never waits longer than that for one.
//
// Test seam: VELMORA_SHELL_TERMINAL_DIR, when set, names the folder in which
// FindUnlockTerminal looks for the terminals instead of /usr/bin. Only the
// tests set it.
#pragma once

#include "shell_reply.hpp"

#include "common/json_io.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// $HOME/.local/bin/bw, else /usr/local/bin/bw when it exists, else "bw".
std::string FindBw();

struct TBwResult {
  bool ok = false;     // started and ended with status 0 within the time
  std::string output;  // standard output and error, or why it did not start
};

struct TBwRunRequest {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::string session;  // "" passes none
  int timeout_ms = 20000;
};

// One run of the tool with "--nointeraction" appended.
TBwResult RunBwWith(const TBwRunRequest& request);
// The same with FindBw's program and the token the shell holds.
TBwResult RunBw(const std::vector<std::string>& args);

bool BwInstalled();
// False without a token; else "status" reports a JSON object whose
// `status` is "unlocked".
bool BwUnlocked();

struct TUnlockTerminal {
  std::string program;  // full path
  std::vector<std::string> args;
};
std::optional<TUnlockTerminal> FindUnlockTerminal();

// The bash script run in the terminal: the tool's token reaches `file` only
// once the tool has ended with success, complete (written beside it, then
// renamed), and only while the shell (`shell_pid`) still runs; when it has
// ended, the script removes the token and the folder instead. A failed
// unlock leaves `file` empty.
std::string UnlockScript(const std::string& bw, const std::string& file, int64_t shell_pid);

// Removes the unlock folders of shells that have ended (SIGKILL leaves them):
// folders of this user named as MakeUnlockFolder names them whose pid is gone.
void RemoveStaleUnlockFolders();

// Starts the unlock for `message` or, when one is under way, makes it the
// request that waits for it (the one waiting before is answered with an
// error).
void StartUnlock(const Json& message);
gboolean OnUnlockPoll(gpointer);

void AnswerBwStatus(const TShellMessage& message);
// bw_search and bw_get: answered at once with an open vault, else after the
// unlock.
void HandleBwCommand(const TShellMessage& message);

// Output parsing of "list items" and "get item" (pure).
Json BwLoginItems(const Json& list);
// The reply members name, username, password; none when not a login item.
std::optional<Json> BwLoginSecret(const Json& item);
