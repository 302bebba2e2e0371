#include "shell_view_trust.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_state.hpp"

#include <map>

namespace {

const size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Runs in every frame before the frame's own scripts; the top frame is
// known from the view itself.
const char* const kFrameWatch =
    "(function(){try{if(window!==window.top)"
    "window.webkit.messageHandlers.velmoraFrame.postMessage(String(window.location.origin));}catch(e){}})();";

// What is known of one view: the document it committed last, whether a load
// is under way (the old document may still run, under the new address), and
// whether a frame of another origin showed up in it.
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
TMessageDispatcher g_dispatcher = nullptr;

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  Json message;
  if (!g_dispatcher || !AcceptMessage(static_cast<WebKitWebView*>(view), ScriptMessageText(result), message)) return;
  try {
    g_dispatcher(message);
  } catch (const std::exception& e) {
    ShellLog("bridge: " + LogSafe(e.what()));
  }
}

void OnFrameReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  const auto frame = ParseOrigin(ScriptMessageText(result));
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

}  // namespace

void SetMessageDispatcher(TMessageDispatcher dispatcher) { g_dispatcher = dispatcher; }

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

bool IsOwnPage(const std::string& url) {
  if (url.rfind("about:", 0) == 0) return true;
  return IsOwnOrigin(url, Shell().Opt.Url, Shell().Opt.Splash);
}

bool MainViewIsOwn() { return Shell().View && ViewShowsOwnDocument(Shell().View); }

std::string ScriptMessageText(WebKitJavascriptResult* result) {
  const TShellApi& g = Api();
  char* raw = g.jsc_value_to_string(g.webkit_javascript_result_get_js_value(result));
  std::string text = raw ? raw : "";
  g.g_free(raw);
  return text;
}
