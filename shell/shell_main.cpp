/*
 * Starts the shell and runs it until the GTK loop ends. ShellMain parses the options, binds the
 * libraries, then builds window, cookie store and web view in the shared TShellState, from which
 * the helpers take what earlier steps left there. A worker folder switches the path: it has its
 * own profile and handlers, and StartWorker takes the place of the window, tray and hotkey steps.
 * Early ends have their own exit codes: 1 for a refused worker folder, 4 for no display.
 */
#include "shell_main.hpp"

#include "shell_boot.hpp"
#include "shell_bridge.hpp"
#include "shell_bw.hpp"
#include "shell_chrome.hpp"
#include "shell_desktop.hpp"
#include "shell_hotkeys.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_page.hpp"
#include "shell_state.hpp"
#include "shell_tray.hpp"
#include "shell_verify.hpp"
#include "shell_window.hpp"
#include "shell_worker.hpp"

#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Flushed here because a buffered write error would otherwise show only at exit, after the result
// was reported.
void WriteStdout(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    throw std::runtime_error("cannot write standard output: " + ErrnoText());
}

bool HasDisplayVariable() { return !EnvText("DISPLAY").empty() || !EnvText("WAYLAND_DISPLAY").empty(); }

// Each missing component is created 0700; an existing folder keeps its mode.
bool MakeFolders(const std::string& path) {
  // "/a/b" makes "/a", then "/a/b". The search starts at 1 to skip the leading slash; an empty
  // path creates nothing and returns true.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// False when the folder is refused. What the shell and WebKit's processes
// create in it is the user's alone.
bool EnterWorkerMode(TShellState& s) {
  s.BrowserMode = true;
  s.Opt.VerifyDir.clear();
  ::umask(077);
  // The umask is set before this so that it covers the new folders, and child processes inherit
  // it: a file asked for with 0666 gets 0600. A failure is only logged, as TakeWorkerFolder has
  // the final word.
  if (!MakeFolders(s.Opt.WorkerDir)) ShellLog("cannot create the worker folder " + LogSafe(s.Opt.WorkerDir));
  const std::string problem = TakeWorkerFolder(s.Opt.WorkerDir);
  if (problem.empty()) {
    UseWorkerProfile(s.Opt.WorkerDir);
    return true;
  }
  std::fputs(("velmora_shell: worker folder refused: " + problem + "\n").c_str(), stderr);
  return false;
}

std::string DataDirectory(const TShellState& s) {
  // With XDG_DATA_HOME unset or empty and HOME=/home/u this gives /home/u/.local/share/ai-velmora;
  // a worker folder /w gives /w/profile.
  if (!s.Opt.WorkerDir.empty()) return s.Opt.WorkerDir + "/profile";
  const std::string data_home = EnvText("XDG_DATA_HOME");
  return (data_home.empty() ? EnvText("HOME") + "/.local/share" : data_home) + "/ai-velmora";
}

// The store is made before WebKit opens it, so it never exists with a wider mode.
void SetUpCookies(const TShellState& s) {
  const std::string path = s.DataDir + "/cookies.sqlite";
  // Without O_TRUNC an existing store keeps its cookies. O_NOFOLLOW refuses a symbolic link in the
  // last place, and O_NONBLOCK keeps a FIFO of that name from hanging the start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const TShellApi& g = Api();
  WebKitCookieManager* cookies = g.webkit_web_context_get_cookie_manager(g.webkit_web_context_get_default());
  g.webkit_cookie_manager_set_persistent_storage(cookies, path.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

void CreateWindow(TShellState& s) {
  const TShellApi& g = Api();
  s.Window = g.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = reinterpret_cast<GtkWindow*>(s.Window);
  g.gtk_window_set_title(window, s.Opt.Title.c_str());
  LoadWindowState();
  // Replaces whatever LoadWindowState put there, so a worker's window has a fixed size; the -1
  // position skips the move below.
  if (!s.Opt.WorkerDir.empty()) s.Geometry = TWindowGeometry{1100, 800, false, -1, -1};
  g.gtk_window_set_default_size(window, s.Geometry.Width, s.Geometry.Height);
  // gtk_window_move is an optional entry point and may be null.
  if (s.Geometry.X >= 0 && s.Geometry.Y >= 0 && g.gtk_window_move)
    g.gtk_window_move(window, s.Geometry.X, s.Geometry.Y);
  SetIconFromOption(window);
}

void CreateView(TShellState& s) {
  const TShellApi& g = Api();
  s.Content = g.webkit_user_content_manager_new();
  // The name is part of the page's interface: scripts post to
  // window.webkit.messageHandlers.velmora.
  g.webkit_user_content_manager_register_script_message_handler(s.Content, "velmora");
  s.View = reinterpret_cast<WebKitWebView*>(g.webkit_web_view_new_with_user_content_manager(s.Content));
  WebKitSettings* settings = g.webkit_web_view_get_settings(s.View);
  // A worker's view keeps WebKit's default user agent.
  if (s.Opt.WorkerDir.empty())
    g.webkit_settings_set_user_agent_with_application_details(settings, "AIVelmoraShell", kShellVersion);
  g.webkit_settings_set_enable_developer_extras(settings, s.Opt.Devtools);
  g.webkit_settings_set_javascript_can_open_windows_automatically(settings, true);
  g.webkit_settings_set_enable_media_stream(settings, true);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(s.Window), reinterpret_cast<GtkWidget*>(s.View));
}

void ConnectHandlers(TShellState& s) {
  ConnectPageHandlers(s);
  ConnectDropTarget();
  // The page bridge and the worker handlers exclude each other.
  if (s.Opt.WorkerDir.empty()) ConnectBridge(s);
  else ConnectWorkerHandlers(s);
}

void ShowFirstPage(TShellState& s) {
  // A fit splash wins. ProbeServer is asked only when a start command is set, and LoadApp follows
  // directly when it returns true.
  if (!s.Opt.Splash.empty() && SplashIsFit()) StartSplash();
  else if (!s.Opt.Start.empty() && !ProbeServer(s.Opt.Url)) StartBoot();
  else LoadApp();
}

// Some window managers drop a maximise asked for before the first map.
gboolean OnRemaximiseTimer(gpointer) {
  // The window is tested again because it may be gone when the timer fires; the return value makes
  // the timer run once.
  TShellState& s = Shell();
  if (s.Window) Api().gtk_window_maximize(reinterpret_cast<GtkWindow*>(s.Window));
  return G_SOURCE_REMOVE;
}

void ShowWindow(TShellState& s) {
  const TShellApi& g = Api();
  auto* window = reinterpret_cast<GtkWindow*>(s.Window);
  // Kiosk takes precedence over a stored maximised state. The state is requested before the window
  // is shown so that it can apply from the first map.
  if (s.Opt.Kiosk) {
    g.gtk_window_set_decorated(window, false);
    g.gtk_window_fullscreen(window);
    s.Fullscreen = true;
  } else if (s.Geometry.Maximised) {
    g.gtk_window_maximize(window);
  }
  g.gtk_widget_show_all(s.Window);
  g.gtk_widget_grab_focus(reinterpret_cast<GtkWidget*>(s.View));
  if (s.Geometry.Maximised && !s.Opt.Kiosk) g.g_timeout_add(400, OnRemaximiseTimer, nullptr);
}

}  // namespace

// Start-up in its fixed order; each step relies on those before it.
int ShellMain(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the process.
  FillStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  MaskFloatingPointTraps();
  TShellState& s = Shell();
  const TShellParseOutcome parsed = ParseShellOptions(std::vector<std::string>(argv + 1, argv + argc), s.Opt);
  if (!parsed.Run) {
    std::fputs(parsed.Err.c_str(), stderr);
    WriteStdout(parsed.Out);
    return parsed.ExitCode;
  }
  if (!s.Opt.WorkerDir.empty() && !EnterWorkerMode(s)) return 1;
  // The or keeps the true that EnterWorkerMode has already set.
  s.BrowserMode = s.BrowserMode || s.Opt.Browser;
  BindShellLibraries();
  BindDesktopSymbols();
  // Placed after both bindings, which end the program if something mandatory is missing, and
  // before the display test, so it also works without a display.
  if (s.Opt.Check) {
    WriteStdout(std::string("velmora_shell ") + kShellVersion + ": runtime libraries OK\n");
    return 0;
  }
  const TShellApi& g = Api();
  g.g_set_prgname("ai-velmora");
  // gtk_init_check reports failure where gtk_init would end the process, which leaves room for
  // exit code 4.
  if (!HasDisplayVariable() || !g.gtk_init_check(nullptr, nullptr)) {
    std::fputs("velmora_shell: no display\n", stderr);
    return 4;
  }
  SetPreferDark(DetectSystemDark());
  CreateWindow(s);
  // SetUpCookies reads DataDir, and the cookie store is set before the view can load a page.
  s.DataDir = DataDirectory(s);
  if (!MakeFolders(s.DataDir)) ShellLog("cannot create the data folder " + LogSafe(s.DataDir));
  SetUpCookies(s);
  CreateView(s);
  ConnectHandlers(s);
  // False ends the program with code 0 before a page is loaded.
  if (!RunShippedFileCheck(s)) return 0;
  ShowFirstPage(s);
  if (s.Opt.WorkerDir.empty()) {
    SetUpFrameless();
    InstallStartChrome();
    // Runs after the handlers are connected and the first page chosen. Browser mode then skips the
    // tray and both kinds of hotkeys.
    ShowWindow(s);
    if (!s.BrowserMode) SetupTray();
    if (!s.BrowserMode) GrabMainHotkey(s.Opt.Hotkey);
    if (!s.BrowserMode) LoadPowerHotkeys();
  } else {
    StartWorker(s);
  }
  if (s.Opt.WorkerDir.empty()) RemoveStaleUnlockFolders();
  SetupSighup();
  // Blocks until the loop is quit; only then does FinishShell run.
  g.gtk_main();
  FinishShell();
  return 0;
}
