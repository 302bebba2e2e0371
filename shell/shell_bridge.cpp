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

#include <map>

namespace {

const size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Runs in every frame before the frame's own scripts; the top frame is
// known from the view itself.
const char* const kFrameWatch =
    "(function(){try{if(window!==window.top)"
    "window.webkit.messageHandlers.velmoraFrame.postMessage(String(window.location.origin));}catch(e){}})();";

// What the bridge knows of one view: the document it committed last, whether
// a load is under way (the old document may still run, under the new
// address), and whether a frame of another origin showed up in it.
struct TViewTrust {
  bool committed = false;
  bool own_document = false;
  bool loading = false;
  bool foreign_frame = false;
  // Its document may send.
  bool Trusted() const { return committed && own_document && !loading && !foreign_frame; }
  // It shows something of another origin (a fresh view's empty document
  // shows nothing, and a pending load shows the old document).
  bool ShowsForeign() const { return committed && (!own_document || foreign_frame); }
};

std::map<WebKitWebView*, TViewTrust> g_views;

std::string MessageText(WebKitJavascriptResult* result) {
  const TShellApi& g = Api();
  char* raw = g.jsc_value_to_string(g.webkit_javascript_result_get_js_value(result));
  std::string text = raw ? raw : "";
  g.g_free(raw);
  return text;
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  Json message;
  if (!AcceptMessage(static_cast<WebKitWebView*>(view), MessageText(result), message)) return;
  try {
    DispatchMessage(message);
  } catch (const std::exception& e) {
    ShellLog("bridge: " + LogSafe(e.what()));
  }
}

void OnFrameReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  const auto frame = ParseOrigin(MessageText(result));
  const auto own = ParseOrigin(Shell().Opt.Url);
  const auto found = g_views.find(static_cast<WebKitWebView*>(view));
  if (found != g_views.end() && (!frame || !own || !(*frame == *own))) found->second.foreign_frame = true;
}

// The address is read at the commit: before it, the view already reports
// the address being loaded while the previous document still runs.
void OnTrustLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const auto found = g_views.find(view);
  if (found == g_views.end()) return;
  TViewTrust& trust = found->second;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    trust.loading = true;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = Api().webkit_web_view_get_uri(view);
    trust = TViewTrust{true, IsOwnPage(uri ? uri : ""), false, false};
  } else if (event == WEBKIT_LOAD_FINISHED) {
    trust.loading = false;  // a load that ended before its commit left the old document
  }
}

void OnTrustViewDestroyed(GtkWidget* view, gpointer) { g_views.erase(reinterpret_cast<WebKitWebView*>(view)); }

bool AnyViewShowsForeign() {
  for (const auto& [view, trust] : g_views)
    if (trust.ShowsForeign()) return true;
  return false;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void AnswerPresent(const Json& message) {
  PresentMainWindow();
  SendReply(Json{{"id", MessageId(message)}, {"ok", false}, {"error", ""}});
}

}  // namespace

void ConnectBridge(TShellState& s) { WatchBridgeView(s.View, s.Content); }

void WatchBridgeView(WebKitWebView* view, WebKitUserContentManager* content) {
  const TShellApi& g = Api();
  g_views[view] = TViewTrust{};
  g.webkit_user_content_manager_register_script_message_handler(content, "velmoraFrame");
  ConnectSignal(content, "script-message-received::velmora", OnScriptMessage, view);
  ConnectSignal(content, "script-message-received::velmoraFrame", OnFrameReport, view);
  WebKitUserScript* watch = g.webkit_user_script_new(kFrameWatch, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  g.webkit_user_content_manager_add_script(content, watch);
  g.webkit_user_script_unref(watch);
  ConnectSignal(view, "load-changed", OnTrustLoadChanged);
  ConnectSignal(view, "destroy", OnTrustViewDestroyed);
}

bool AcceptMessage(WebKitWebView* view, const std::string& text, Json& message) {
  const auto sender = g_views.find(view);
  if (sender == g_views.end() || !sender->second.Trusted() || AnyViewShowsForeign()) return false;
  if (text.size() > kMaxMessageBytes) return false;
  if (!TryParseJson(text, message)) return false;
  return message.is_object();
}

bool ViewShowsOwnDocument(WebKitWebView* view) {
  const auto found = g_views.find(view);
  if (found != g_views.end()) return found->second.Trusted();
  const char* uri = view ? Api().webkit_web_view_get_uri(view) : nullptr;
  return uri && IsOwnPage(uri);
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
