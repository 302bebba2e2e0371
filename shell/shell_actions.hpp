// The page's open_ commands and reveal_path: opening paths, folders,
// terminals and a tmux session with the desktop's own programs, storing the
// power buttons and installing the small desktop files that carry them.
// The bridge's command table runs them on the GTK main loop. The command texts and the name checks are pure and take
// the program paths as arguments; every page value in a command text passes through ShellQuote.
#pragma once

#include "shell_reply.hpp"

#include "common/json_io.hpp"

#include <functional>
#include <string>

extern const char* const kLauncherPattern;  // launcher and desktop_icon names
extern const char* const kScriptPattern;    // file-manager script names

// At most 90 bytes, no "/" or "..", no leading "." and the whole name
// matches the pattern (a byte pattern; one that does not compile matches
// nothing).
bool ValidPowerFileName(const std::string& name, const std::string& pattern);

// The command texts run by /bin/sh -c; each ends in " >/dev/null 2>&1 &".
std::string OpenCommand(const std::string& path);
// `manager` empty: the path's folder through xdg-open.
std::string RevealCommand(const std::string& manager, const std::string& path);
std::string TerminalCommand(const std::string& terminal, const std::string& folder);
std::string TmuxCommand(const std::string& terminal, const std::string& session, const std::string& socket);

// The folder part of a path without a trailing "/" ("/" for a top entry).
std::string ContainingFolder(const std::string& path);

// Every line break (LF, CR LF, lone CR) as LF, with one after the last line.
std::string WithLineFeeds(const std::string& content);

// Where an install of that kind and name goes under `home`, or the error
// text of the refusal. The content is checked first; `desktop_folder` is
// asked only for a "desktop_icon" whose name passed.
struct TInstallPlan {
  std::string error;
  std::string dir;
};
TInstallPlan PlanInstall(const std::string& kind, const std::string& name, const std::string& content,
                         const std::string& home, const std::function<std::string()>& desktop_folder);

// The commands of the bridge's table; each sends its one reply.
void OpenPathCommand(const TShellMessage& message);
void RevealPathCommand(const TShellMessage& message);
void OpenTerminalCommand(const TShellMessage& message);
void OpenTmux(const TShellMessage& message);
void SyncPower(const TShellMessage& message);
void InstallFile(const TShellMessage& message);
