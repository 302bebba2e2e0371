/*
 * Takes the window from its first page to the loaded app with one of two GLib timers. The splash
 * timer looks for the ready file; the boot timer probes the server and runs the start command once
 * if it doesn't answer. Either ends in LoadApp or in a page with a retry button, which leads back
 * to StartBoot. They share g_boot, whose Waiting flag must be cleared whenever a timer ends, or
 * RetryBoot would do nothing.
 */
#include "shell_boot.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_path_trust.hpp"
#include "shell_run.hpp"
#include "shell_state.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace {

// Ends inside the open status paragraph, which BootPageHtml closes. UpdateBootStatus finds that
// paragraph by its id "s".
const char* const kBootHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
    "body{background:#0f141c;color:#cbd5e0;font:14px system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0}"
    "div{max-width:520px;padding:28px;text-align:center}"
    "h1{font-size:17px;margin:0 0 14px;color:#7ecfff;font-weight:600}"
    "p{margin:8px 0;color:#a0aec0}code{color:#7ecfff}"
    "@keyframes b{0%,100%{opacity:.35}50%{opacity:1}}.dot{animation:b 1.4s infinite}"
    "</style></head><body><div><h1>AI Velmora</h1><p id=\"s\" class=\"dot\">";
// The button posts boot_retry through the page bridge, so it works only while the "velmora"
// handler is registered.
const char* const kRetryParagraph =
    "<p><button style=\"background:#2b6cb0;color:#fff;border:none;border-radius:4px;padding:8px 14px;"
    "font:13px system-ui;cursor:pointer\" "
    "onclick=\"window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({id:'r',cmd:'boot_retry'}))\">"
    "Try again</button></p>";
const char* const kStarting = "Starting Velmora\u2026";

struct TBootState {
  int SplashTicks = 0;
  int BootTicks = 0;
  bool Launched = false;
  bool Waiting = false;  // a splash or boot timer is running
};

TBootState g_boot;

void LaunchStartCommand(const std::string& command) {
  // Set before the spawn, so a command that cannot start is not tried again on each tick.
  g_boot.Launched = true;
  ShellLog("boot: running " + LogSafe(command));
  UpdateBootStatus("Starting the web server and the agent sessions\u2026");
  if (!SpawnDetached({"/bin/sh", "-c", command}, {"VELMORA_INVOKED_FROM_WEB=1"}))
    ShellLog("boot: cannot start the command");
}

// Returning true keeps the timer and false removes it. The probe comes first, so a server that is
// already running is never started a second time.
gboolean OnBootTick(gpointer) {
  TShellState& s = Shell();
  ++g_boot.BootTicks;
  if (ProbeServer(s.Opt.Url)) {
    ShellLog("boot: server answers, loading the app");
    g_boot.Waiting = false;
    LoadApp();
    return false;
  }
  if (!g_boot.Launched && !s.Opt.Start.empty()) LaunchStartCommand(s.Opt.Start);
  else if (g_boot.BootTicks == 8)
    UpdateBootStatus("Still starting \u2014 the first launch after a reboot takes a moment\u2026");
  // With a StartTimeout of 30, ticks 1 to 30 go on and tick 31 gives up.
  if (g_boot.BootTicks <= s.Opt.StartTimeout) return true;
  ShellLog("boot: gave up after " + std::to_string(g_boot.BootTicks) + "s");
  ShowBootPage("Velmora did not answer at " + HtmlEscape(s.Opt.Url) +
                   ". Is the web server installed and running? Try <code>velmora-start</code> in a terminal to see "
                   "what it says.",
               true);
  g_boot.Waiting = false;
  return false;
}

gboolean OnSplashTick(gpointer) {
  TShellState& s = Shell();
  if (s.AppStarted) {
    g_boot.Waiting = false;
    return false;
  }
  ++g_boot.SplashTicks;
  // About three ticks of 300 ms make a second: a timeout of 30 allows 90 ticks, or 27 s. The
  // 64-bit product cannot overflow for a large timeout.
  if (static_cast<int64_t>(g_boot.SplashTicks) > 3 * static_cast<int64_t>(s.Opt.StartTimeout)) {
    g_boot.Waiting = false;
    // One last probe, since the server may be up although the ready file never appeared.
    if (ProbeServer(s.Opt.Url)) {
      LoadApp();
    } else {
      ShowBootPage("Velmora did not finish starting. Run <code>velmora-start</code> in a terminal to see why.", true);
    }
    return false;
  }
  // With no ready file set, the first tick loads the app. A link at the path counts as present and
  // is then judged by UnsafeOwnFile.
  if (!s.Opt.Ready.empty() && !PathExists(s.Opt.Ready, ELinks::NoFollow)) return true;
  const std::string why = s.Opt.Ready.empty() ? "" : UnsafeOwnFile("the ready file", s.Opt.Ready);
  if (!why.empty()) ShellLog("splash: " + LogSafe(why) + "; going on without a splash");
  else ShellLog("app ready, loading " + LogSafe(s.Opt.Url));
  g_boot.Waiting = false;
  LoadApp();
  return false;
}

}  // namespace

// The message goes in as HTML, so callers must escape outside text, as OnBootTick does with the
// URL.
std::string BootPageHtml(const std::string& message_html, bool retry) {
  return std::string(kBootHead) + message_html + "</p>" + (retry ? kRetryParagraph : "") + "</div></body></html>";
}

void ShowBootPage(const std::string& message_html, bool retry) {
  Api().webkit_web_view_load_html(Shell().View, BootPageHtml(message_html, retry).c_str(), "about:blank");
}

void UpdateBootStatus(const std::string& message) {
  // Here the message is plain text: it becomes a JavaScript string literal and is set as
  // textContent, so markup in it is not interpreted.
  RunInView("var e = document.getElementById('s'); if (e) e.textContent = " + WriteJsonString(message) + ";");
}

bool ProbeServer(const std::string& url) {
  const std::string curl = FindOnPath("curl");
  // curl would read a URL with a leading "-" as an option.
  if (curl.empty() || url.empty() || url.front() == '-') return false;
  // The body is dropped, so the output is just the status code. curl gives up after 3 s, ahead of
  // the outer limit of 4000 ms.
  const TCaptureResult r =
      RunCapture({{curl, "-s", "-o", "/dev/null", "-m", "3", "-w", "%{http_code}", url}, 4000, false, 64});
  const std::string code = TrimControls(r.output);
  // Redirects are not followed, so a 302 counts as no answer, like the 000 that curl prints
  // without a connection.
  return !code.empty() && code.front() == '2';
}

// Must run before StartSplash, which loads Opt.Splash as this leaves it. When a file is refused,
// neither path is changed.
bool SplashIsFit() {
  TShellState& s = Shell();
  std::string why = UnsafeOwnFile("the splash page", s.Opt.Splash);
  if (why.empty() && !s.Opt.Ready.empty()) why = UnsafeOwnFile("the ready file", s.Opt.Ready, false);
  if (!why.empty()) {
    ShellLog("splash: " + LogSafe(why) + "; going on without a splash");
    return false;
  }
  // The page is loaded, and the ready file looked for, by the paths checked.
  s.Opt.Splash = ResolveFolderOf(s.Opt.Splash);
  if (!s.Opt.Ready.empty()) s.Opt.Ready = ResolveFolderOf(s.Opt.Ready);
  return true;
}

void StartSplash() {
  TShellState& s = Shell();
  Api().webkit_web_view_load_uri(s.View, ("file://" + s.Opt.Splash).c_str());
  g_boot.SplashTicks = 0;
  g_boot.Waiting = true;
  Api().g_timeout_add(300, OnSplashTick, nullptr);
}

void StartBoot() {
  g_boot.BootTicks = 0;
  // Cleared so that a retry may run the start command again.
  g_boot.Launched = false;
  g_boot.Waiting = true;
  ShowBootPage(kStarting, false);
  Api().g_timeout_add(1000, OnBootTick, nullptr);
}

void RetryBoot() {
  // A second timer beside a running one would advance the same counters twice, and after the app
  // has started a retry would replace its page.
  if (g_boot.Waiting || Shell().AppStarted) return;
  StartBoot();
}
