#include "shell_view_trust.hpp"

#include "shell_app_owner.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_state.hpp"

#include <map>

namespace {

const size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The frame watch runs in a script world of its own: a page shares the
// document with it but none of its objects, so the page can neither fake
// nor stop its reports.
const char* const kWatchWorld = "velmora-watch";

// Runs in every frame before the frame's own scripts. self.origin is the
// document's security origin as the browser enforces it ("null" for an
// opaque one: sandboxed frames and documents, data: and srcdoc frames),
// which the address may not be.
const char* const kFrameWatch =
    "(function(){try{window.webkit.messageHandlers.velmoraFrame.postMessage("
    "(window===window.top?'top ':'frame ')+String(self.origin));}catch(e){}})();";

const guint kPortWatchMs = 1000;

// What is known of one view: the document it committed last (and whether
// its address is of the app's origin, not a generated page or the splash),
// whether a load is under way (the old document may still run, under the new
// address), whether a frame of another origin showed up in it, and, for a
// document of the app's origin, whether the app's port was the user's when
// it started and has had the user's listener since.
struct TViewTrust {
  bool committed = false;
  bool own_document = false;
  bool app_address = false;
  bool loading = false;
  bool foreign_frame = false;
  bool port_checked = false;
  // Its document is the shell's own or the app's.
  bool Trusted() const { return committed && own_document && !loading && !foreign_frame; }
  // Its document may send.
  bool MaySend() const { return Trusted() && (!app_address || port_checked); }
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

bool IsAppOrigin(const std::string& url) {
  const auto page = ParseOrigin(url);
  const auto app = ParseOrigin(Shell().Opt.Url);
  return page && app && *page == *app;
}

// A frame of another origin taints the view until its next commit; so does
// a top document whose origin is not that of its app address. A document of
// the app's origin is refused when another user's server sent it.
void OnFrameReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  const auto found = g_views.find(view);
  if (found == g_views.end()) return;
  const std::string report = ScriptMessageText(result);
  const bool top = report.rfind("top ", 0) == 0;
  const std::string origin = report.substr(report.find(' ') + 1);
  TViewTrust& trust = found->second;
  const bool app = IsAppOrigin(origin);
  if (!app && (!top || trust.app_address)) trust.foreign_frame = true;
  if (!app) return;
  // A document that took the app's origin from its opener (about:blank) is
  // held to the port as one loaded from the app's address.
  if (top) trust.app_address = true;
  const EAppPort port = AppPortForBridge(view);
  if (port == EAppPort::kForeign) trust.foreign_frame = true;
  if (top) trust.port_checked = port == EAppPort::kTrusted;
  else if (port != EAppPort::kTrusted) trust.port_checked = false;
}

// Until a later document of the app's origin finds the user's listener at
// its start, no document of the app's origin may send.
void CloseBridgeUntilNextLoad() {
  bool was_open = false;
  for (auto& [view, trust] : g_views) {
    was_open = was_open || trust.port_checked;
    trust.port_checked = false;
  }
  const std::optional<TAppPort> port = AppPortOf(Shell().Opt.Url);
  if (was_open && port) {
    ShellLog("app owner: nothing of this user's listens on the app's port " + LogSafe(port->shown) +
             "; the bridge is closed until the app loads again");
  }
}

// Every command asks the kernel again: a connection the browser kept since
// the document started may be another user's by now.
bool PortAllowsCommand(WebKitWebView* view, const TViewTrust& trust) {
  const EAppPort port = AppPortForBridge(view);
  if (port == EAppPort::kUnheld && trust.app_address) CloseBridgeUntilNextLoad();
  return port == EAppPort::kTrusted || (port == EAppPort::kUnheld && !trust.app_address);
}

// The app's server may stop while its page stays open; another user's may
// then take the port before the page next sends.
gboolean OnPortWatch(gpointer) {
  if (AppRefused()) return G_SOURCE_REMOVE;
  bool open = false;
  for (const auto& [view, trust] : g_views) open = open || trust.port_checked;
  if (!open) return G_SOURCE_CONTINUE;
  const EAppPort port = AppPortForBridge(Shell().View);
  if (port == EAppPort::kUnheld) CloseBridgeUntilNextLoad();
  return port == EAppPort::kForeign ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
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
    const std::string uri = ViewText(Api().webkit_web_view_get_uri(view));
    trust = TViewTrust{true, IsOwnPage(uri), IsAppOrigin(uri), false, false, false};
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

void StartAppPortWatch() { Api().g_timeout_add(kPortWatchMs, OnPortWatch, nullptr); }

void WatchBridgeView(WebKitWebView* view, WebKitUserContentManager* content) {
  const TShellApi& g = Api();
  g_views[view] = TViewTrust{};
  g.webkit_user_content_manager_register_script_message_handler_in_world(content, "velmoraFrame", kWatchWorld);
  ConnectSignal(content, "script-message-received::velmora", OnScriptMessage, view);
  ConnectSignal(content, "script-message-received::velmoraFrame", OnFrameReport, view);
  WebKitUserScript* watch =
      g.webkit_user_script_new_for_world(kFrameWatch, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWatchWorld, nullptr, nullptr);
  g.webkit_user_content_manager_add_script(content, watch);
  g.webkit_user_script_unref(watch);
  ConnectSignal(view, "load-changed", OnTrustLoadChanged);
  ConnectSignal(view, "destroy", OnTrustViewDestroyed);
}

bool AcceptMessage(WebKitWebView* view, const std::string& text, Json& message) {
  const auto sender = g_views.find(view);
  if (sender == g_views.end() || !sender->second.Trusted() || AnyViewShowsForeign() || AppRefused()) return false;
  // Asked even while the bridge is closed to the document: another user's
  // server found now is refused at once.
  if (!PortAllowsCommand(view, sender->second) || !sender->second.MaySend()) return false;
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
