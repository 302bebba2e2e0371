#include "shell_page.hpp"

#include "shell_app_owner.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_origin.hpp"
#include "shell_run.hpp"
#include "shell_view_trust.hpp"
#include "shell_window.hpp"
#include "shell_worker.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"

#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

namespace {

const char* const kBrowsers[] = {
    "firefox",       "brave-browser",        "brave",          "chromium",       "chromium-browser",
    "google-chrome", "google-chrome-stable", "vivaldi-stable", "microsoft-edge", "epiphany"};
const char* const kFlatpakFirefox = "/var/lib/flatpak/exports/bin/org.mozilla.firefox";
const size_t kPageLogBytes = 4000;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string ViewUri(WebKitWebView* view) {
  const char* uri = Api().webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The URL goes to the log alone. The script is a constant text, so no part of a link can run in
// the page.
void TellNoBrowser(const std::string& url) {
  ShellLog("external: no web browser installed \u2014 " + LogSafe(url));
  RunInView(
      "if (window.appendSystem) window.appendSystem(\"No web browser is installed on this machine \u2014 install "
      "one (Firefox, Brave, Chromium\u2026) to open links outside Velmora.\");");
}

// Close button.
gboolean CloseRequest(TShellState& s) {
  // For GTK's delete-event, true keeps the window and false lets it be destroyed. A worker window
  // is therefore hidden and kept for later use, even when it is in browser mode, because this test
  // comes first.
  if (!s.Opt.WorkerDir.empty()) {
    HideWorkerWindow();
    return true;
  }
  if (s.BrowserMode) {
    QuitShell();
    return false;
  }
  // The page gets the chance to close in its own way. If it has no velmoraShellClose, the script
  // sets the title that OnTitleChanged takes as the quit request. Without a finished page nobody
  // could answer, so the shell quits directly below.
  if (s.PageUp && s.AppStarted) {
    ShellLog("close request -> page");
    RunInView("if (window.velmoraShellClose) window.velmoraShellClose(); else document.title = '__VELMORA_QUIT__';");
    return true;
  }
  ShellLog("close: page not up, quitting");
  QuitShell();
  return false;
}

void OnTitleChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* raw = Api().webkit_web_view_get_title(view);
  if (!raw) return;
  // Copied at once, since the text belongs to the view and a later title change may free it.
  const std::string title = raw;
  TShellState& s = Shell();
  // Log and quit titles count only while this holds, so a foreign page shown in the main view
  // cannot end the shell by its title.
  const bool own = MainViewIsOwn();
  const std::string log_prefix = "__VELMORA_LOG__:";
  if (own && StartsWith(title, log_prefix.c_str()))
    ShellLog("page: " + LogSafe(std::string_view(title).substr(log_prefix.size()), kPageLogBytes));
  if (s.BrowserMode && !title.empty())
    Api().gtk_window_set_title(reinterpret_cast<GtkWindow*>(s.Window), (title + " \u2014 Velmora Browser").c_str());
  if (own && title == "__VELMORA_QUIT__") {
    ShellLog("page asked to quit");
    QuitShell();
  }
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  TShellState& s = Shell();
  if (event == WEBKIT_LOAD_STARTED && s.AppStarted && StartsWith(ViewUri(view), "file://")) {
    Api().webkit_web_view_stop_loading(view);
    ShellLog("stopped file:// load");
    return;
  }
  // A load finished before AppStarted, such as the splash page, does not count as the page being
  // up.
  if (event != WEBKIT_LOAD_FINISHED || !s.AppStarted) return;
  s.PageUp = true;
  if (s.Opt.Eval.empty()) return;
  // Taken out before it runs, so the script runs after the first finished app load and not again
  // on a reload. The clear is needed because a moved-from string may still hold text.
  const std::string script = std::move(s.Opt.Eval);
  s.Opt.Eval.clear();
  RunInView(script);
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  ShellLog("load failed: " + LogSafe(uri ? uri : ""));
  // Extra views share this handler through ConnectViewPolicy, and their failures must not change
  // the main view's flag.
  if (view == Shell().View) Shell().PageUp = false;
  return false;
}

gboolean DecideNavigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  const TShellApi& g = Api();
  TShellState& s = Shell();
  WebKitNavigationAction* action = g.webkit_navigation_policy_decision_get_navigation_action(
      reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
  const char* raw = g.webkit_uri_request_get_uri(g.webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (s.AppStarted && StartsWith(uri, "file://")) {
    g.webkit_policy_decision_ignore(decision);
    ShellLog("blocked file:// navigation");
    return true;
  }
  // When ShowRefusalAgain takes the reload, the blank load is dropped, as it would put an empty
  // page over what was just shown.
  if (!new_window && uri == "about:blank" &&
      g.webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD &&
      ShowRefusalAgain(view)) {
    g.webkit_policy_decision_ignore(decision);
    return true;
  }
  // Whoever holds the app's port now gets the request, in any frame of any view.
  if (const std::optional<std::string> why = new_window ? std::nullopt : AppPageRefusal(uri)) {
    g.webkit_policy_decision_ignore(decision);
    RefuseAppPage(view, *why);
    return true;
  }
  // Has to come before the own-page test, which would send the challenge frame out to the external
  // browser.
  if (!new_window && IsChallengeHost(uri)) return false;
  if (s.BrowserMode) {
    // Browser mode keeps links inside: ordinary navigation goes on, and a link meant for a new
    // window is loaded in the main view instead.
    if (!new_window) return false;
    g.webkit_policy_decision_ignore(decision);
    g.webkit_web_view_load_uri(s.View, uri.c_str());
    return true;
  }
  if (!new_window && IsOwnPage(uri)) return false;
  const bool gesture = g.webkit_navigation_action_is_user_gesture(action);
  g.webkit_policy_decision_ignore(decision);
  OpenExternalUrl(uri, gesture);
  return true;
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Decisions about responses are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  return DecideNavigation(view, decision, type);
}

GtkWidget* OnCreateWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const TShellApi& g = Api();
  const char* uri = g.webkit_uri_request_get_uri(g.webkit_navigation_action_get_request(action));
  OpenExternalUrl(uri ? uri : "", g.webkit_navigation_action_is_user_gesture(action));
  // No view is handed back, so WebKit opens no window of its own.
  return nullptr;
}

bool AllowPermission(const std::string& type, WebKitPermissionRequest* request) {
  const TShellApi& g = Api();
  if (Shell().BrowserMode) return false;
  if (type == "WebKitUserMediaPermissionRequest") {
    auto* media = reinterpret_cast<WebKitUserMediaPermissionRequest*>(request);
    // Microphone alone is allowed. A request for microphone and camera together gives true &&
    // false and is denied as a whole.
    return g.webkit_user_media_permission_is_for_audio_device(media) &&
           !g.webkit_user_media_permission_is_for_video_device(media);
  }
  return type == "WebKitNotificationPermissionRequest" || type == "WebKitPointerLockPermissionRequest";
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  const TShellApi& g = Api();
  const char* name = g.g_type_name_from_instance(reinterpret_cast<GTypeInstance*>(request));
  const std::string type = name ? name : "";
  if (AllowPermission(type, request)) {
    g.webkit_permission_request_allow(request);
    // True in both branches tells WebKit that the request has been answered.
    return true;
  }
  g.webkit_permission_request_deny(request);
  ShellLog("permission denied: " + type + (Shell().BrowserMode ? " (browser mode)" : ""));
  return true;
}

void ToggleFullscreen(TShellState& s) {
  auto* window = reinterpret_cast<GtkWindow*>(s.Window);
  if (s.Fullscreen) Api().gtk_window_unfullscreen(window);
  else Api().gtk_window_fullscreen(window);
  // The flag follows what was asked for, not what the window manager did.
  s.Fullscreen = !s.Fullscreen;
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  TShellState& s = Shell();
  const TShellApi& g = Api();
  const guint key = event->keyval;
  const bool ctrl = event->state & GDK_CONTROL_MASK;
  const bool shift = event->state & GDK_SHIFT_MASK;
  const bool alt = event->state & GDK_MOD1_MASK;
  // Tested before the plain reload, which would also match Ctrl+Shift+R and Ctrl+F5. Both letter
  // cases are listed because Shift and Caps Lock change the key value. Returning true keeps the
  // key from the page, false passes it on.
  if ((ctrl && shift && (key == GDK_KEY_R || key == GDK_KEY_r)) || (ctrl && key == GDK_KEY_F5)) {
    ShellLog("hard reload");
    g.webkit_web_view_reload_bypass_cache(s.View);
    return true;
  }
  if (s.BrowserMode && ctrl && (key == GDK_KEY_W || key == GDK_KEY_w)) {
    if (s.Opt.WorkerDir.empty()) QuitShell();
    else HideWorkerWindow();
    return true;
  }
  if (s.BrowserMode && alt && key == GDK_KEY_Left) {
    g.webkit_web_view_go_back(s.View);
    return true;
  }
  if (s.BrowserMode && alt && key == GDK_KEY_Right) {
    g.webkit_web_view_go_forward(s.View);
    return true;
  }
  if (key == GDK_KEY_F11 && !s.Opt.Kiosk) {
    ToggleFullscreen(s);
    return true;
  }
  if (key == GDK_KEY_F5 || (ctrl && (key == GDK_KEY_R || key == GDK_KEY_r))) {
    g.webkit_web_view_reload(s.View);
    return true;
  }
  return false;
}

}  // namespace

gboolean OnCloseRequest(GtkWidget*, GdkEvent*, gpointer) { return CloseRequest(Shell()); }

bool FindWebBrowser() {
  // The fixed folders come first, so a browser there is found even when PATH lacks its folder.
  for (const char* name : kBrowsers)
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/opt/", "/snap/bin/"})
      if (PathExists(std::string(folder) + name, ELinks::Follow)) return true;
  if (PathExists(kFlatpakFirefox, ELinks::Follow)) return true;
  for (const char* name : kBrowsers)
    if (!FindOnPath(name).empty()) return true;
  return false;
}

void OpenExternalUrl(const std::string& url, bool user_gesture) {
  if (url.empty()) return;
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    ShellLog("external: ignored " + LogSafe(url));
    return;
  }
  // Comes before the browser test, so a script acting alone cannot bring up the notice about a
  // missing browser.
  if (!user_gesture) {
    ShellLog("external: ignored without a user gesture " + LogSafe(url));
    return;
  }
  // A mailto link goes to a mail program, so it needs no browser.
  if (scheme != "mailto" && !FindWebBrowser()) {
    TellNoBrowser(url);
    return;
  }
  ShellLog("external: " + LogSafe(url));
  const std::string opener = FindOnPath("xdg-open");
  if (opener.empty() || !SpawnDetached({opener, url})) ShellLog("external: cannot run xdg-open");
}

void ConnectPageHandlers(TShellState& s) {
  ConnectSignal(s.Window, "delete-event", OnCloseRequest);
  ConnectSignal(s.Window, "key-press-event", OnKeyPress);
  ConnectSignal(s.View, "notify::title", OnTitleChanged);
  ConnectSignal(s.View, "load-changed", OnLoadChanged);
  ConnectSignal(s.View, "load-failed", OnLoadFailed);
  ConnectSignal(s.View, "decide-policy", OnDecidePolicy);
  ConnectSignal(s.View, "create", OnCreateWebView);
  ConnectSignal(s.View, "permission-request", OnPermissionRequest);
}

// Leaves out the title and load-changed handlers, so an extra view can neither quit the shell by
// its title nor mark the main page as up.
void ConnectViewPolicy(WebKitWebView* view) {
  ConnectSignal(view, "load-failed", OnLoadFailed);
  ConnectSignal(view, "decide-policy", OnDecidePolicy);
  ConnectSignal(view, "create", OnCreateWebView);
  ConnectSignal(view, "permission-request", OnPermissionRequest);
}
