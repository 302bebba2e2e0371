/*
 * Carries out the page's desktop commands: a path or name is checked, a shell text is built and
 * run, and a reply goes back under the message's id. The path commands share one resolver that
 * sends the error reply itself, so on "" they just return. The terminal commands hand
 * StartTerminal a builder, which makes the text anew for each candidate terminal. Installs and
 * power settings write files instead, and an install is planned in full before its folder is
 * created.
 */
#include "shell_actions.hpp"

#include "shell_hotkeys.hpp"
#include "shell_log.hpp"
#include "shell_regex.hpp"
#include "shell_run.hpp"
#include "shell_window.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

// The longest match is 14 + 48 + 8 = 70 bytes, within the 90 that ValidPowerFileName allows.
const char* const kLauncherPattern = "^velmora-power-[a-z0-9_-]{1,48}\\.desktop$";
// Dots are in the class, so "Velmora - a..b" matches here and is refused by the ".." test in
// ValidPowerFileName.
const char* const kScriptPattern = "^Velmora - [A-Za-z0-9 ._()-]{1,60}$";

namespace {

// The "&" lets /bin/sh return while the program runs on, so kStartLimitMs bounds the shell and not
// the life of the opened window.
const char* const kBackground = " >/dev/null 2>&1 &";
const char* const kDefaultSession = "velmora_tools";
const size_t kMaxNameBytes = 90;
const size_t kMaxInstallBytes = 20000;
const int kStartLimitMs = 5000;

const std::vector<std::string> kFileManagers{"nemo", "nautilus", "dolphin", "thunar", "caja", "pcmanfm"};
const std::vector<std::string> kTerminals{"gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal",
                                          "tilix",          "kitty",   "alacritty",      "xterm"};

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so "kitty" comes back whole;
// "/usr/bin/kitty" gives "kitty".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// How a terminal is told to run a program with its arguments.
std::string RunOption(const std::string& name, const std::string& session) {
  // The session name becomes the window title, which is what the wmctrl and xdotool searches in
  // TmuxCommand look for.
  if (name == "gnome-terminal") return " --title=" + ShellQuote(session) + " --";
  if (name == "xfce4-terminal" || name == "mate-terminal" || name == "tilix") return " -x";
  // kitty takes the program and its arguments directly, so no option is added. TmuxCommand
  // supplies the space before "bash".
  if (name == "kitty") return "";
  return " -e";
}

bool RunText(const std::string& text) { return RunShellStatus(text, kStartLimitMs) == 0; }

// Tries the terminals in list order until one could be started.
bool StartTerminal(const std::function<std::string(const std::string&)>& command_for) {
  for (const std::string& name : kTerminals) {
    const std::string terminal = FindProgram({name});
    // A folder can also pass access() with X_OK, since that bit means search permission there, so
    // the non-folder test is needed as well.
    if (terminal.empty() || !IsNonFolder(terminal) || ::access(terminal.c_str(), X_OK) != 0) continue;
    if (RunText(command_for(terminal))) return true;
  }
  return false;
}

// For commands with nothing to report beyond success; those with extra fields build their own
// Json.
void ReplyOk(const std::string& id) { SendReply(Json{{"id", id}, {"ok", true}}); }

// The page's path as a real path, or "" after the error reply.
std::string RealPathOf(const TShellMessage& message) {
  const std::string given = JsonStr(message.body, "path");
  const std::string path = given.empty() ? "" : ResolveRealPath(given);
  if (path.empty()) ReplyError(message.id, "path not found");
  return path;
}

// Creates the folder with its parents; false with the reason in `error`.
bool MakeFolder(const std::string& dir, std::string& error) {
  if (MakePrivateFolders(dir)) return true;
  // errno is copied first because building the message calls other functions that may change it.
  const int err = errno;
  error = "cannot create " + dir + ": " + ErrnoText(err);
  return false;
}

// The callers pass fixed file names, so the name is joined to the folder unchecked. ConfigDir()
// must exist by then, which SyncPower sees to. `error` is written only on failure.
bool SavePowerFile(const std::string& name, const Json& items, std::string& error) {
  const TReplaceResult r = ReplaceFileAtomic(ConfigDir() + "/" + name, WriteJson(items) + "\n", 0600);
  if (!r.ok) error = r.error;
  return r.ok;
}

std::string DesktopFolder(const std::string& home) {
  // The output is trimmed before it serves as a path; if nothing is left, the usual Desktop folder
  // under home is taken.
  const std::string desktop = TrimControls(RunShellCapture("xdg-user-dir DESKTOP"));
  return desktop.empty() ? home + "/Desktop" : desktop;
}

}  // namespace

// The ok reply means that the path resolved and the command was handed over; the status of the
// launch is not part of it.
void OpenPathCommand(const TShellMessage& message) {
  const std::string path = RealPathOf(message);
  if (path.empty()) return;
  RunText(OpenCommand(path));
  ReplyOk(message.id);
}

// With no file manager found, RevealCommand gets an empty manager and opens the containing folder
// through xdg-open.
void RevealPathCommand(const TShellMessage& message) {
  const std::string path = RealPathOf(message);
  if (path.empty()) return;
  RunText(RevealCommand(FindProgram(kFileManagers), path));
  ReplyOk(message.id);
}

void OpenTerminalCommand(const TShellMessage& message) {
  const std::string path = RealPathOf(message);
  if (path.empty()) return;
  // For a file the terminal opens in the folder that holds it; a link to a folder counts as that
  // folder.
  const std::string folder = IsFolder(path, ELinks::Follow) ? path : ContainingFolder(path);
  if (!StartTerminal([&](const std::string& t) { return TerminalCommand(t, folder); }))
    return ReplyError(message.id, "no terminal emulator found");
  ReplyOk(message.id);
}

void OpenTmux(const TShellMessage& message) {
  const std::string& id = message.id;
  std::string session = JsonStr(message.body, "session");
  if (session.empty()) session = kDefaultSession;
  // A leading "-" would let tmux or wmctrl read the name as an option, which quoting does not
  // prevent.
  if (session.front() == '-') return ReplyError(id, "bad session name");
  const std::string socket = JsonStr(message.body, "socket");
  if (!StartTerminal([&](const std::string& t) { return TmuxCommand(t, session, socket); }))
    return ReplyError(id, "no terminal emulator found");
  ReplyOk(id);
}

// Stores whichever of the two arrays the message has; a missing member or one that is not an array
// leaves its file as it was. Hotkeys are saved before they are grabbed, so a failed write returns
// with the earlier grab untouched.
void SyncPower(const TShellMessage& message) {
  const std::string& id = message.id;
  // Stays -2 in the reply when the message had no hotkeys array, so no grab was tried.
  int grabbed = -2;
  std::string error;
  if (!MakeFolder(ConfigDir(), error)) return ReplyError(id, "could not save: " + error);
  const Json* hotkeys = JsonMember(message.body, "hotkeys");
  if (hotkeys && hotkeys->is_array()) {
    if (!SavePowerFile("power_hotkeys.json", *hotkeys, error)) return ReplyError(id, "could not save: " + error);
    grabbed = GrabPowerHotkeys(*hotkeys);
  }
  const Json* menu = JsonMember(message.body, "menu");
  if (menu && menu->is_array() && !SavePowerFile("power_menu.json", *menu, error))
    return ReplyError(id, "could not save: " + error);
  SendReply(Json{{"id", id}, {"ok", true}, {"grabbed", grabbed}, {"wayland", !EnvText("WAYLAND_DISPLAY").empty()}});
}

void InstallFile(const TShellMessage& message) {
  const std::string& id = message.id;
  const std::string kind = JsonStr(message.body, "kind");
  const std::string name = JsonStr(message.body, "name");
  const std::string home = EnvText("HOME");
  const std::string content = JsonStr(message.body, "content");
  // The desktop folder is passed as a function because finding it starts a process, which only a
  // desktop_icon needs.
  const TInstallPlan plan = PlanInstall(kind, name, content, home, [&] { return DesktopFolder(home); });
  if (!plan.error.empty()) return ReplyError(id, plan.error);
  // An empty home would turn the planned folder into one at the root, such as "/.local/bin", so
  // this must come before MakeFolder.
  if (home.empty()) return ReplyError(id, "could not write: HOME is not set");
  std::string error;
  if (!MakeFolder(plan.dir, error)) return ReplyError(id, "could not write: " + error);
  // The name can be joined as it is: PlanInstall has matched it against a pattern without "/" or
  // against one fixed name.
  const std::string file = plan.dir + "/" + name;
  // The mode is 0755 for all kinds, as the scripts and the tool must be executable.
  const TReplaceResult r = ReplaceFileAtomic(file, WithLineFeeds(content), 0755);
  if (!r.ok) return ReplyError(id, "could not write: " + r.error);
  // Marks the icon as trusted for the desktop. The result is ignored, so an install still succeeds
  // where gio is missing.
  if (kind == "desktop_icon")
    RunShellStatus("gio set " + ShellQuote(file) + " metadata::trusted true >/dev/null 2>&1", kStartLimitMs);
  ShellLog("installed " + kind + ": " + LogSafe(file));
  SendReply(Json{{"id", id}, {"ok", true}, {"path", file}});
}

bool ValidPowerFileName(const std::string& name, const std::string& pattern) {
  // These tests hold whatever pattern the caller passes, so a name that gets through stays inside
  // the folder it is joined to.
  if (name.size() > kMaxNameBytes || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return false;
  if (!name.empty() && name.front() == '.') return false;
  return PatternMatchesWhole(name, pattern);
}

std::string OpenCommand(const std::string& path) { return "xdg-open " + ShellQuote(path) + kBackground; }

std::string RevealCommand(const std::string& manager, const std::string& path) {
  if (manager.empty()) return OpenCommand(ContainingFolder(path));
  return manager + " " + ShellQuote(path) + kBackground;
}

std::string TerminalCommand(const std::string& terminal, const std::string& folder) {
  const std::string name = BaseName(terminal);
  if (name == "gnome-terminal" || name == "xfce4-terminal")
    return terminal + " --working-directory=" + ShellQuote(folder) + kBackground;
  if (name == "konsole") return terminal + " --workdir " + ShellQuote(folder) + kBackground;
  // Other terminals inherit the shell's working folder. If cd fails, "&&" keeps the terminal from
  // opening somewhere else.
  return "cd " + ShellQuote(folder) + " && " + terminal + kBackground;
}

// Two shells read this text, so values are quoted twice: q protects the session name from the
// inner bash, and the outer ShellQuote carries the whole script through /bin/sh as one argument.
std::string TmuxCommand(const std::string& terminal, const std::string& session, const std::string& socket) {
  const std::string q = ShellQuote(session);
  // The pause gives the window time to appear before it is raised by title. Failure to raise it
  // doesn't matter, because ";" goes on to tmux either way.
  const std::string inner = "sleep 0.4; (command -v wmctrl >/dev/null 2>&1 && wmctrl -a " + q +
                            "; command -v xdotool >/dev/null 2>&1 && xdotool search --name " + q +
                            " windowactivate) >/dev/null 2>&1; tmux " +
                            (socket.empty() ? "" : "-S " + ShellQuote(socket)) + " attach -t " + q;
  // "exec bash" keeps the window open after tmux detaches or fails, so its message can be read.
  return terminal + RunOption(BaseName(terminal), session) + " bash -c " + ShellQuote(inner + "; exec bash") +
         kBackground;
}

// "/a/b" has its last slash at 2 and gives "/a"; "/a" has it at 0 and gives "/"; "a" has none and
// gives ".".
std::string ContainingFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "a\r\nb\rc" becomes "a\nb\nc\n", and empty input becomes a single "\n". The result is at most
// one byte longer than the input, which the reserve covers.
std::string WithLineFeeds(const std::string& content) {
  std::string out;
  out.reserve(content.size() + 1);
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      out += content[i];
      continue;
    }
    // Skips the LF of a CR LF pair, so the pair yields one line break and not two.
    if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    out += '\n';
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// Returns {error, dir} with one of them filled. It writes nothing itself; the name is checked per
// kind before a folder is given.
TInstallPlan PlanInstall(const std::string& kind, const std::string& name, const std::string& content,
                         const std::string& home, const std::function<std::string()>& desktop_folder) {
  // The limit applies to the content as sent, before WithLineFeeds may add a last line break.
  if (content.empty() || content.size() > kMaxInstallBytes || content.find('\0') != std::string::npos)
    return {"the file is empty or too big", ""};
  if (kind == "launcher" || kind == "desktop_icon") {
    if (!ValidPowerFileName(name, kLauncherPattern)) return {"bad launcher name", ""};
    return {"", kind == "launcher" ? home + "/.local/share/applications" : desktop_folder()};
  }
  if (kind == "nautilus") {
    if (!ValidPowerFileName(name, kScriptPattern)) return {"bad script name", ""};
    return {"", home + "/.local/share/nautilus/scripts"};
  }
  if (kind == "dolphin") {
    if (name != "velmora-power.desktop") return {"bad menu name", ""};
    return {"", home + "/.local/share/kio/servicemenus"};
  }
  if (kind == "cli") {
    if (name != "velmora-run") return {"bad tool name", ""};
    return {"", home + "/.local/bin"};
  }
  return {"unknown kind", ""};
}
