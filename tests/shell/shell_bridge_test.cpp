// The bridge's command table, without WebKit: every command name reaches its
// own handler, whatever the order of the table, and any other name gets the
// error reply (caught before it would reach a view).
#include "shell_bridge.hpp"
#include "shell_actions.hpp"
#include "shell_bw.hpp"
#include "shell_desktop.hpp"
#include "shell_keyring.hpp"
#include "shell_window.hpp"
#include "shell_winlist.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<Json> g_replies;

void KeepReply(const Json& reply) { g_replies.push_back(reply); }

// Replies of the messages dispatched while it lives.
struct TReplyCatcher {
  TReplyCatcher() {
    g_replies.clear();
    SetReplySink(KeepReply);
  }
  ~TReplyCatcher() { SetReplySink(nullptr); }
};

// By handler, as the page's families of commands are documented.
TEST(ShellBridgeTable, EveryCommandNameReachesItsHandler) {
  const struct {
    TShellHandler handler;
    std::vector<std::string_view> names;
  } families[] = {
      {QuitOnRequest, {"quit"}},
      {RetryBootOnRequest, {"boot_retry"}},
      {PresentOnRequest, {"present"}},
      {OpenExtraWindow, {"open_window"}},
      {PickFiles, {"pick_files"}},
      {HandleNotify, {"notify"}},
      {AnswerSysinfo, {"sysinfo"}},
      {AnswerClipboardFiles, {"clipboard_files"}},
      {AnswerSetDark, {"set_dark"}},
      {OpenPathCommand, {"open_path"}},
      {RevealPathCommand, {"reveal_path"}},
      {OpenTerminalCommand, {"open_terminal"}},
      {OpenTmux, {"open_tmux"}},
      {SyncPower, {"open_power_sync"}},
      {InstallFile, {"open_install_file"}},
      {SetFramelessCommand, {"set_frameless"}},
      {WinMinimize, {"win_minimize"}},
      {WinMaximize, {"win_maximize"}},
      {WinDrag, {"win_drag"}},
      {WinResize, {"win_resize"}},
      {WinState, {"win_state"}},
      {WinReloadHard, {"win_reload_hard"}},
      {WinReopen, {"win_reopen"}},
      {ListWindows, {"win_list"}},
      {SendWindowCommand, {"win_cmd"}},
      {HandleKeyringCommand, {"kr_set", "kr_get", "kr_del"}},
      {AnswerBwStatus, {"bw_status"}},
      {HandleBwCommand, {"bw_search", "bw_get"}},
  };
  size_t count = 0;
  for (const auto& family : families) {
    for (const std::string_view name : family.names) {
      SCOPED_TRACE(std::string(name));
      EXPECT_EQ(FindShellCommand(name), family.handler);
      ++count;
    }
  }
  std::set<std::string_view> names;
  for (const TShellCommand& command : ShellCommands()) EXPECT_TRUE(names.insert(command.name).second) << command.name;
  EXPECT_EQ(ShellCommands().size(), count);
}

// Prefixes of the page's command families, near misses of known names and
// names no family has: none runs a handler, each gets exactly one reply.
TEST(ShellBridgeTable, AnyOtherNameGetsTheUnknownCommandError) {
  const std::vector<std::string> names = {"",          "foo",       "open_",        "open_x",       "open_window ",
                                          "win_",      "win_bogus", "kr_",          "kr_list",      "bw_",
                                          "bw_nope",   "Quit",      "present\n",    "sysinfo2",     "notify ",
                                          "set_dark_", "reveal",    "pick_files\t", "win_list_all", "bw_status?"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindShellCommand(name), AnswerUnknownCommand);
    TReplyCatcher catcher;
    DispatchMessage(Json{{"cmd", name}, {"id", "u"}});
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(WriteJson(g_replies[0]),
              WriteJson(Json{{"id", "u"}, {"ok", false}, {"error", "unknown command " + name}}));
  }
}

// cmd and id are read once, as strings or "".
TEST(ShellBridgeTable, TheMessageIsReadOnce) {
  const struct {
    Json message;
    const char* reply;
  } cases[] = {
      {Json{{"id", "n"}}, R"({"id":"n","ok":false,"error":"unknown command "})"},
      {Json{{"cmd", 7}, {"id", 8}}, R"({"id":"","ok":false,"error":"unknown command "})"},
      {Json{{"cmd", Json::array({"quit"})}, {"id", "a"}}, R"({"id":"a","ok":false,"error":"unknown command "})"},
      {Json{{"cmd", "nope"}, {"id", Json::object()}}, R"({"id":"","ok":false,"error":"unknown command nope"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WriteJson(c.message));
    const TShellMessage read = ReadShellMessage(c.message);
    EXPECT_EQ(&read.body, &c.message);
    TReplyCatcher catcher;
    DispatchMessage(c.message);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(WriteJson(g_replies[0]), c.reply);
  }
}

}  // namespace
