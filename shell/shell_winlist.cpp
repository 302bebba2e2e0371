/*
 * Publishes the main window as a small JSON entry in a per-user folder, lists the minimised
 * windows found there, and passes restore and close requests between processes as command files. A
 * timer on the GTK loop rewrites a changed entry and picks up this process's own command file, so
 * a request is carried out by the process that owns the window. SetUpWindowList has to fill
 * WindowEntryPath first; writing, ticking and removal do nothing while it is empty. Extra windows
 * take a separate path: they live in this process, are held to a limit by a counter and get no
 * entry. The minimised flag, last entry text and counter are unlocked globals.
 */
#include "shell_winlist.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_page.hpp"
#include "shell_state.hpp"
#include "shell_view_trust.hpp"
#include "shell_window.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const size_t kMaxEntryBytes = 64 * 1024;
const int kMaxExtraWindows = 6;

// The entry text that last reached the disk. It is set after a successful replace, so a failed
// write is tried again on the next tick.
std::string g_last_entry;
bool g_minimised = false;
// Raised by OpenExtraWindow and lowered by the destroy handler, however the window came to be
// closed.
int g_extra_windows = 0;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Cuts the five characters of ".json", so 4711.json becomes 4711.cmd in the same folder. The
// caller has to pass a path with that ending.
std::string CommandPath(const std::string& entry_path) { return entry_path.substr(0, entry_path.size() - 5) + ".cmd"; }

bool ParsePid(const Json& entry, int64_t& pid) {
  const Json* member = JsonMember(entry, "pid");
  pid = 0;
  // An unsigned number above INT64_MAX does not fit the signed result, so it is treated like a
  // missing member: pid stays 0 and fails the range test.
  if (member && member->is_number_integer() && !(member->is_number_unsigned() && member->get<uint64_t>() > INT64_MAX))
    pid = member->get<int64_t>();
  // The lower bound matters for ProcessAlive: kill() takes 0 and negative numbers as process
  // groups or as every process, not as one pid.
  return pid >= 1 && pid <= LargestPid();
}

// Alive also when it belongs to someone else.
bool ProcessAlive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool OwnRegularEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// Names are collected before any entry is handled, because TakeEntry may delete files from the
// same folder. A folder that cannot be opened gives an empty list.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (EndsWith(name, ".json") && name.size() > 5 && name[0] != '.') names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// A live minimised entry as stored; stale ones are removed with their command file.
bool TakeEntry(const std::string& path, Json& entry) {
  std::string text;
  // A file that cannot be read or parsed is skipped but stays on disk; removal below is for
  // entries whose pid is out of range or no longer running.
  if (!ReadOwnFile(path, kMaxEntryBytes, text) || !TryParseJson(text, entry) || !entry.is_object()) return false;
  int64_t pid = 0;
  if (!ParsePid(entry, pid) || !ProcessAlive(pid)) {
    ::unlink(path.c_str());
    ::unlink(CommandPath(path).c_str());
    return false;
  }
  const Json* min = JsonMember(entry, "min");
  // False here means a live window that is not minimised, so its entry is kept and just left out
  // of the list.
  return min && min->is_boolean() && min->get<bool>();
}

// Text other than the two known commands is ignored.
void RunWindowCommand(const std::string& command) {
  TShellState& s = Shell();
  if (command == "restore") {
    const TChromeApi& c = BindChromeSymbols();
    auto* window = reinterpret_cast<GtkWindow*>(s.Window);
    if (c.window_deiconify) c.window_deiconify(window);
    // The current server time is passed along because window managers may refuse focus to a window
    // presented without a fresh timestamp.
    if (c.window_present_with_time) c.window_present_with_time(window, CurrentServerTime());
    else if (c.window_present) c.window_present(window);
    ShellLog("window list: restored");
  } else if (command == "close") {
    ShellLog("window list: closed");
    QuitShell();
  }
}

// A value out of range gives the fallback and is not clamped: with 320 to 10000 and fallback 900,
// a width of 200 gives 900.
int IntIn(const Json& message, const char* key, int lo, int hi, int fallback) {
  const Json* member = JsonMember(message, key);
  if (!member || !member->is_number_integer()) return fallback;
  const int64_t v =
      member->is_number_unsigned() && member->get<uint64_t>() > INT64_MAX ? INT64_MAX : member->get<int64_t>();
  return v >= lo && v <= hi ? static_cast<int>(v) : fallback;
}

// Returning true keeps the closing key from reaching the page; other keys return false and go on
// to it.
gboolean OnExtraKeyPress(GtkWidget* window, GdkEventKey* event, gpointer) {
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  if (event->keyval != GDK_KEY_Escape && !(ctrl && (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W)))
    return false;
  if (BindChromeSymbols().widget_destroy) BindChromeSymbols().widget_destroy(window);
  return true;
}

// False lets GTK go on to its default, which destroys the window and so runs OnExtraDestroy.
gboolean OnExtraDelete(GtkWidget*, GdkEvent*, gpointer) { return false; }

void OnExtraDestroy(GtkWidget*, gpointer) { --g_extra_windows; }

void OnExtraLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  ShellLog("extra load event " + std::to_string(static_cast<int>(event)));
}

GtkWidget* NewExtraView() {
  const TShellApi& g = Api();
  const TShellState& s = Shell();
  // A content manager of its own, so the bridge knows which view a message or frame report came from.
  WebKitUserContentManager* content = g.webkit_user_content_manager_new();
  g.webkit_user_content_manager_register_script_message_handler(content, "velmora");
  auto* view = reinterpret_cast<WebKitWebView*>(g.webkit_web_view_new_with_user_content_manager(content));
  WatchBridgeView(view, content);
  // The view holds its own reference to the manager, so the one from the constructor is given
  // back.
  g.g_object_unref(content);
  WebKitSettings* settings = g.webkit_web_view_get_settings(view);
  if (s.Opt.WorkerDir.empty())
    g.webkit_settings_set_user_agent_with_application_details(settings, "AIVelmoraShell", kShellVersion);
  g.webkit_settings_set_enable_developer_extras(settings, s.Opt.Devtools);
  g.webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  ConnectViewPolicy(view);
  ConnectSignal(view, "load-changed", OnExtraLoadChanged);
  return reinterpret_cast<GtkWidget*>(view);
}

// Returns an empty, hidden window and leaves the counter alone. Its destroy handler lowers the
// count, so the caller has to raise it once for each window.
GtkWidget* NewExtraWindow(const std::string& title, int width, int height) {
  const TShellApi& g = Api();
  GtkWidget* window = g.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g.gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), title.c_str());
  g.gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), width, height);
  SetIconFromOption(reinterpret_cast<GtkWindow*>(window));
  ConnectSignal(window, "key-press-event", OnExtraKeyPress);
  ConnectSignal(window, "delete-event", OnExtraDelete);
  ConnectSignal(window, "destroy", OnExtraDestroy);
  return window;
}

}  // namespace

bool ReadOwnFile(const std::string& path, size_t limit, std::string& text) {
  text.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO. The checks then use fstat on the descriptor,
  // so they apply to the same file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
    // The limit is tested after appending, so on failure the text may hold partial data. With a
    // limit of 4096, a file of exactly 4096 bytes passes and one of 5000 fails.
    if (text.size() > limit) return false;
  }
}

std::string WindowListDir() {
  const std::string runtime = EnvText("XDG_RUNTIME_DIR");
  // The uid in the name keeps users apart when the fallback, the shared /tmp, is used.
  const std::string dir = (IsFolder(runtime, ELinks::Follow) ? runtime : std::string("/tmp")) + "/velmora-windows-" +
                          std::to_string(::getuid());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !MakePrivateFolders(dir)) return "";
    ::chmod(dir.c_str(), 0700);
    if (::lstat(dir.c_str(), &st) != 0) return "";
  }
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return "";
  return dir;
}

void SetUpWindowList() {
  TShellState& s = Shell();
  ConnectSignal(s.Window, "window-state-event", OnWindowStateEvent);
  // The state watch above is connected in these modes too, so MainWindowMinimised works even where
  // no entry is kept.
  if (!s.BrowserMode || !s.Opt.WorkerDir.empty()) return;
  const std::string dir = WindowListDir();
  if (dir.empty()) {
    ShellLog("window list: the folder is not ours; the list is off");
    return;
  }
  // SendWindowCommand builds its path from the pid, so this file name is also the window's
  // address.
  s.WindowEntryPath = dir + "/" + std::to_string(::getpid()) + ".json";
  WriteWindowEntry();
  Api().g_timeout_add(300, OnWindowListTick, nullptr);
}

void WriteWindowEntry() {
  const TShellState& s = Shell();
  if (s.WindowEntryPath.empty()) return;
  const TShellApi& g = Api();
  const Json entry{{"pid", ::getpid()},
                   {"title", ViewText(g.webkit_web_view_get_title(s.View))},
                   {"url", ViewText(g.webkit_web_view_get_uri(s.View))},
                   {"min", g_minimised}};
  const std::string text = WriteJson(entry) + "\n";
  // The tick comes here about three times a second to catch title and address changes; the
  // comparison spares the disk when nothing has changed.
  if (text == g_last_entry) return;
  if (ReplaceFileAtomic(s.WindowEntryPath, text, 0600).ok) g_last_entry = text;
}

bool MainWindowMinimised() { return g_minimised; }

gboolean OnWindowStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  WriteWindowEntry();
  return false;
}

gboolean OnWindowListTick(gpointer) {
  const TShellState& s = Shell();
  if (s.WindowEntryPath.empty()) return G_SOURCE_CONTINUE;
  WriteWindowEntry();
  const std::string cmd_path = CommandPath(s.WindowEntryPath);
  std::string text;
  // The command file is deleted before the command runs, so "close" cannot be left behind by a
  // quitting shell.
  if (ReadOwnFile(cmd_path, 4096, text)) {
    ::unlink(cmd_path.c_str());
    RunWindowCommand(TrimControls(text));
  }
  return G_SOURCE_CONTINUE;
}

// An unread command goes too, or a later shell given the same pid could carry it out.
void RemoveWindowEntry() {
  const TShellState& s = Shell();
  if (s.WindowEntryPath.empty()) return;
  ::unlink(s.WindowEntryPath.c_str());
  ::unlink(CommandPath(s.WindowEntryPath).c_str());
}

// A missing folder still gives an ok reply with an empty list. Listing is also what clears away
// entries of dead shells.
void ListWindows(const TShellMessage& message) {
  const std::string& id = message.id;
  Json wins = Json::array();
  const std::string dir = WindowListDir();
  if (!dir.empty()) {
    for (const std::string& name : EntryNames(dir)) {
      Json entry;
      if (TakeEntry(dir + "/" + name, entry)) wins.push_back(entry);
    }
  }
  SendReply(Json{{"id", id}, {"ok", true}, {"wins", wins}});
}

void SendWindowCommand(const TShellMessage& message) {
  const std::string& id = message.id;
  const std::string action = JsonStr(message.body, "action");
  const std::string dir = WindowListDir();
  int64_t pid = 0;
  // The order counts: ParsePid fills pid before the path is built. As pid is a checked integer and
  // action one of two words, the message cannot steer the path or the file's content.
  const bool known = !dir.empty() && ParsePid(message.body, pid) && (action == "restore" || action == "close") &&
                     OwnRegularEntry(dir + "/" + std::to_string(pid) + ".json");
  if (!known) return ReplyError(id, "no such window");
  const TReplaceResult written = ReplaceFileAtomic(dir + "/" + std::to_string(pid) + ".cmd", action + "\n", 0600);
  if (!written.ok) return ReplyError(id, "cannot send the command: " + written.error);
  // This confirms that the command was written, not that the other shell has acted on it.
  SendReply(Json{{"id", id}, {"ok", true}});
}

// The fallback 0 equals GDK_CURRENT_TIME. It is also returned while the main window has no
// GdkWindow yet.
uint32_t CurrentServerTime() {
  const TChromeApi& c = BindChromeSymbols();
  if (!c.x11_get_server_time || !c.widget_get_window || !Shell().Window) return 0;
  GdkWindow* window = c.widget_get_window(Shell().Window);
  return window ? c.x11_get_server_time(window) : 0;
}

int64_t LargestPid() {
  static int64_t largest = 0;
  // The first result is kept for the life of the process, including the fallback.
  if (largest > 0) return largest;
  int64_t value = 0;
  try {
    if (ParseDecimalTo(TrimControlsView(ReadFileIfPresent("/proc/sys/kernel/pid_max")), value) && value > 0)
      largest = value;
  } catch (const EFileError&) {
  }
  if (largest <= 0) largest = 4194304;  // the kernel's upper bound
  return largest;
}

std::string ResolveAppUrlOn(const std::string& app_url, const std::string& url) {
  const size_t scheme = app_url.find("://");
  if (scheme == std::string::npos) return "";
  // The search starts behind "://" so that its slashes are not taken for the path. Without a later
  // slash the whole address is the origin.
  const std::string origin = app_url.substr(0, app_url.find('/', scheme + 3));
  // Text without "://" is joined as a path, even if it has a scheme-like start: "a/b" becomes the
  // origin plus "/a/b", and an empty text gives the bare origin.
  if (url.find("://") == std::string::npos) return origin + (url.empty() || url[0] == '/' ? url : "/" + url);
  if (url == origin) return url;
  if (url.size() > origin.size() && url.compare(0, origin.size(), origin) == 0) {
    // The character after the origin has to end the host part; otherwise an origin ending in
    // "host" would also accept "hostile".
    const char next = url[origin.size()];
    if (next == '/' || next == '?' || next == '#') return url;
  }
  return "";
}

std::string ResolveAppUrl(const std::string& url) { return ResolveAppUrlOn(Shell().Opt.Url, url); }

void OpenExtraWindow(const TShellMessage& message) {
  const std::string& id = message.id;
  const Json& body = message.body;
  const std::string target = ResolveAppUrl(JsonStr(body, "url"));
  if (target.empty()) return ReplyError(id, "only the app's own pages can be opened");
  // Both refusals come before any widget is built, so a refused request has nothing to undo.
  if (g_extra_windows >= kMaxExtraWindows) return ReplyError(id, "too many windows open");
  const std::string title = JsonStr(body, "title", Shell().Opt.Title);
  const int width = IntIn(body, "w", 320, 10000, 900);
  const int height = IntIn(body, "h", 240, 10000, 700);
  GtkWidget* window = NewExtraWindow(title, width, height);
  GtkWidget* view = NewExtraView();
  const TShellApi& g = Api();
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);
  g.gtk_widget_show_all(window);
  g.webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), target.c_str());
  ++g_extra_windows;
  ShellLog("extra window: " + LogSafe(target));
  SendReply(Json{{"id", id}, {"ok", true}});
}

int OpenExtraWindows() { return g_extra_windows; }
