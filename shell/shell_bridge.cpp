/*
 * Routes each page message to the handler that its command name selects. ConnectBridge hands
 * DispatchMessage to the view watcher; from then on a message is read into a TShellMessage, its
 * cmd is looked up in the table, and the handler found is called at once with that same message.
 * The lookup never yields null, because an unmatched name selects the handler that answers with an
 * error, so dispatch calls the result unchecked.
 */
#include "shell_bridge.hpp"

#include "shell_actions.hpp"
#include "shell_boot.hpp"
#include "shell_bw.hpp"
#include "shell_desktop.hpp"
#include "shell_keyring.hpp"
#include "shell_log.hpp"
#include "shell_view_trust.hpp"
#include "shell_window.hpp"
#include "shell_winlist.hpp"

#include <vector>

namespace {

// Entries that share a handler are told apart by message.cmd: HandleBwCommand treats "bw_search"
// as a search and whatever else reaches it as a get, so a renamed entry must be renamed there too.
const std::vector<TShellCommand> kCommands = {
    {"quit", QuitOnRequest},
    {"boot_retry", RetryBootOnRequest},
    {"open_window", OpenExtraWindow},
    {"pick_files", PickFiles},
    {"sysinfo", AnswerSysinfo},
    {"clipboard_files", AnswerClipboardFiles},
    {"set_dark", AnswerSetDark},
    {"reveal_path", RevealPathCommand},
    {"open_path", OpenPathCommand},
    {"open_terminal", OpenTerminalCommand},
    {"open_tmux", OpenTmux},
    {"open_power_sync", SyncPower},
    {"open_install_file", InstallFile},
    {"set_frameless", SetFramelessCommand},
    {"win_minimize", WinMinimize},
    {"win_maximize", WinMaximize},
    {"win_drag", WinDrag},
    {"win_resize", WinResize},
    {"win_state", WinState},
    {"win_list", ListWindows},
    {"win_cmd", SendWindowCommand},
    {"win_reload_hard", WinReloadHard},
    {"win_reopen", WinReopen},
    {"notify", HandleNotify},
    {"present", PresentOnRequest},
    {"kr_set", HandleKeyringCommand},
    {"kr_get", HandleKeyringCommand},
    {"kr_del", HandleKeyringCommand},
    {"bw_status", AnswerBwStatus},
    {"bw_search", HandleBwCommand},
    {"bw_get", HandleBwCommand},
};

}  // namespace

const std::vector<TShellCommand>& ShellCommands() { return kCommands; }

TShellHandler FindShellCommand(std::string_view name) {
  // The first match wins, so a duplicate name further down would never run.
  for (const TShellCommand& command : kCommands)
    if (command.name == name) return command.handler;
  return AnswerUnknownCommand;
}

void AnswerUnknownCommand(const TShellMessage& message) { ReplyError(message.id, "unknown command " + message.cmd); }

// No reply goes out; the log line tells this way of ending from others.
void QuitOnRequest(const TShellMessage&) {
  ShellLog("page asked to quit (message)");
  QuitShell();
}

void RetryBootOnRequest(const TShellMessage&) { RetryBoot(); }

void PresentOnRequest(const TShellMessage& message) {
  PresentMainWindow();
  ReplyError(message.id, "");
}

void DispatchMessage(const Json& message) {
  const TShellMessage read = ReadShellMessage(message);
  FindShellCommand(read.cmd)(read);
}

void ConnectBridge(TShellState& s) {
  // The dispatcher is set before the main view is watched, so the view's first message already
  // finds it.
  SetMessageDispatcher(DispatchMessage);
  StartAppPortWatch();
  WatchBridgeView(s.View, s.Content);
}
