#include "shell_bridge.hpp"

#include "shell_boot.hpp"
#include "shell_bw.hpp"
#include "shell_desktop.hpp"
#include "shell_keyring.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_page.hpp"
#include "shell_window.hpp"
#include "shell_winlist.hpp"

namespace {

const size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Runs in every frame before the frame's own scripts; the top frame is
// known from the view itself.
const char* const kFrameWatch =
    "(function(){try{if(window!==window.top)"
    "window.webkit.messageHandlers.velmoraFrame.postMessage(String(window.location.origin));}catch(e){}})();";

bool g_foreign_frame = false;

std::string MessageText(WebKitJavascriptResult* result) {
  const TShellApi& g = Api();
  char* raw = g.jsc_value_to_string(g.webkit_javascript_result_get_js_value(result));
  std::string text = raw ? raw : "";
  g.g_free(raw);
  return text;
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  Json message;
  if (!AcceptMessage(MessageText(result), message)) return;
  try {
    DispatchMessage(message);
  } catch (const std::exception& e) {
    ShellLog("bridge: " + LogSafe(e.what()));
  }
}

void OnFrameReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const auto frame = ParseOrigin(MessageText(result));
  const auto own = ParseOrigin(Shell().Opt.Url);
  if (!frame || !own || !(*frame == *own)) g_foreign_frame = true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void AnswerPresent(const Json& message) {
  PresentMainWindow();
  SendReply(Json{{"id", MessageId(message)}, {"ok", false}, {"error", ""}});
}

}  // namespace

void ConnectBridge(TShellState& s) {
  const TShellApi& g = Api();
  g.webkit_user_content_manager_register_script_message_handler(s.Content, "velmoraFrame");
  ConnectSignal(s.Content, "script-message-received::velmora", OnScriptMessage);
  ConnectSignal(s.Content, "script-message-received::velmoraFrame", OnFrameReport);
  WebKitUserScript* watch = g.webkit_user_script_new(kFrameWatch, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  g.webkit_user_content_manager_add_script(s.Content, watch);
  g.webkit_user_script_unref(watch);
}

void BridgeNewPage() { g_foreign_frame = false; }

bool AcceptMessage(const std::string& text, Json& message) {
  if (g_foreign_frame || !MainViewIsOwn()) return false;
  if (text.size() > kMaxMessageBytes) return false;
  if (!TryParseJson(text, message)) return false;
  return message.is_object();
}

std::string MessageId(const Json& message) { return JsonStr(message, "id"); }

void DispatchMessage(const Json& message) {
  const std::string cmd = JsonStr(message, "cmd");
  if (cmd == "quit") {
    ShellLog("page asked to quit (message)");
    QuitShell();
  } else if (cmd == "boot_retry") {
    RetryBoot();
  } else if (cmd == "pick_files") {
    PickFiles(message);
  } else if (cmd == "set_frameless" || StartsWith(cmd, "win_")) {
    HandleWindowCommand(message);
  } else if (cmd == "open_window") {
    OpenExtraWindow(message);
  } else if (cmd == "sysinfo" || cmd == "clipboard_files" || cmd == "set_dark" || StartsWith(cmd, "open_") ||
             cmd == "reveal_path") {
    HandleDesktopAction(cmd, message);
  } else if (cmd == "notify") {
    HandleNotify(message);
  } else if (cmd == "present") {
    AnswerPresent(message);
  } else if (StartsWith(cmd, "kr_")) {
    HandleKeyringCommand(message);
  } else {
    HandleBwCommand(message);
  }
}

void SendReply(const Json& reply) {
  RunInView("if (window.velmoraShellReply) window.velmoraShellReply(" + WriteJson(reply) + ");");
}

void ReplyError(const std::string& id, const std::string& text) {
  SendReply(Json{{"id", id}, {"ok", false}, {"error", text}});
}

void ReplyList(const std::string& id, const std::string& member, const std::vector<std::string>& items) {
  SendReply(Json{{"id", id}, {"ok", true}, {member, items}});
}

void QuitShell() {
  SaveWindowState();
  RemoveWindowEntry();
  Api().gtk_main_quit();
}

std::string ScriptMessageText(WebKitJavascriptResult* result) { return MessageText(result); }
