/*
 * Keeps the main window's geometry and frameless preference in files of the config folder, and
 * carries out the page's window commands on the live GTK window. Commands that act on the window
 * or ask about it answer with WindowStateReply, which reads the state after the action.
 * FramelessWanted is the preference and FramelessActive what the window was given; they can
 * differ, as under Wayland until a reopen. The entries of g_chrome are null until
 * BindChromeSymbols has run, so code here calls that first and tests an entry before using it.
 */
#include "shell_window.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_run.hpp"
#include "shell_winlist.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char* const kGdk = "libgdk-3.so.0";
const size_t kMaxConfigBytes = 1024 * 1024;

// The field's declared type decides the cast, so a signature in TChromeApi must match the
// library's function exactly; nothing checks it at run time.
template <class TEntry>
void Bind(const char* soname, const char* name, TEntry& entry) {
  entry = reinterpret_cast<TEntry>(OptionalSymbol(soname, name));
}

TChromeApi g_chrome;

// Writes `out` only on success, so a caller's default survives a missing or refused member. The
// bounds must fit an int, since the value is narrowed after the range check. A number with a
// fraction part, such as 800.0, is not an integer here.
bool IntMember(const Json& object, const char* key, int64_t lo, int64_t hi, int& out) {
  const Json* member = JsonMember(object, key);
  if (!member || !member->is_number_integer()) return false;
  // A huge unsigned number must not wrap: 18446744073709551615 read as int64_t would be -1 and
  // pass as a window position. Held at INT64_MAX, it fails the range check.
  const int64_t value =
      member->is_number_unsigned() && member->get<uint64_t>() > INT64_MAX ? INT64_MAX : member->get<int64_t>();
  if (value < lo || value > hi) return false;
  out = static_cast<int>(value);
  return true;
}

GtkWindow* MainWindow() { return reinterpret_cast<GtkWindow*>(Shell().Window); }

// "pending" tells the page that the wanted decorations are not yet those of the window.
Json WindowStateReply(const std::string& id) {
  const TShellState& s = Shell();
  return Json{{"id", id},
              {"ok", true},
              {"frameless", s.FramelessActive},
              {"wanted", s.FramelessWanted},
              {"pending", s.FramelessWanted != s.FramelessActive},
              {"maximized", IsMaximised()}};
}

// Hands the drag to the window manager as one of button 1, starting at the pointer's place on the
// root window. GetPointerPosition has bound the table by the time g_chrome is read. `edge` matters
// only for a resize.
void BeginDrag(bool move, int edge, guint32 time) {
  int x = 0, y = 0;
  if (!GetPointerPosition(x, y)) return;
  if (move && g_chrome.begin_move_drag) g_chrome.begin_move_drag(MainWindow(), 1, x, y, time);
  if (!move && g_chrome.begin_resize_drag)
    g_chrome.begin_resize_drag(MainWindow(), static_cast<GdkWindowEdge>(edge), 1, x, y, time);
}

gboolean OnReopenTimer(gpointer) {
  ShellLog("win_reopen: closing; velmora_start reopens");
  Api().gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Closes what it inherited, waits for this process to end, then becomes the
// start command.
void StartRelauncher(const std::string& start) {
  // The process id is put in as text now, so the script polls this shell and not its own parent.
  // The wait keeps the old and the new shell from running side by side.
  const std::string script =
      "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done 2>/dev/null; "
      "while kill -0 " +
      std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.2; done; exec " + start;
  // A session of its own and the trailing & let the script outlive this process, while /bin/sh
  // returns at once.
  SpawnDetached({"/bin/sh", "-c", "setsid bash -c " + ShellQuote(script) + " >/dev/null 2>&1 < /dev/null &"});
}

// The relauncher starts first, since it waits for this process anyway. The 300 ms before the quit
// leave the main loop time to deliver the reply. Without a start command the shell just closes.
void Reopen(const std::string& id) {
  if (!Shell().Opt.Start.empty()) StartRelauncher(Shell().Opt.Start);
  SendReply(Json{{"id", id}, {"ok", true}});
  Api().g_timeout_add(300, OnReopenTimer, nullptr);
}

gboolean OnHardReload(gpointer) {
  Api().webkit_web_view_reload_bypass_cache(Shell().View);
  return G_SOURCE_REMOVE;
}

guint32 CurrentEventTime() {
  const TChromeApi& c = BindChromeSymbols();
  return c.current_event_time ? c.current_event_time() : 0;
}

}  // namespace

// A missing or non-boolean "on" counts as true; only an explicit false brings the decorations
// back.
void SetFramelessCommand(const TShellMessage& message) {
  const Json* on = JsonMember(message.body, "on");
  ApplyFrameless(on && on->is_boolean() ? on->get<bool>() : true);
  SendReply(WindowStateReply(message.id));
}

void WinMinimize(const TShellMessage& message) {
  if (BindChromeSymbols().window_iconify) g_chrome.window_iconify(MainWindow());
  SendReply(WindowStateReply(message.id));
}

void WinMaximize(const TShellMessage& message) {
  ToggleMaximise();
  SendReply(WindowStateReply(message.id));
}

void WinDrag(const TShellMessage& message) {
  BeginDrag(true, 8, CurrentEventTime());
  SendReply(WindowStateReply(message.id));
}

// An edge outside 0..7 is answered as a command the shell does not know.
void WinResize(const TShellMessage& message) {
  // Without an "edge" the drag takes 7, GDK's south-east corner.
  int edge = 7;
  if (JsonMember(message.body, "edge") && !IntMember(message.body, "edge", 0, 7, edge))
    return ReplyError(message.id, "unknown command " + message.cmd);
  BeginDrag(false, edge, CurrentEventTime());
  SendReply(WindowStateReply(message.id));
}

void WinState(const TShellMessage& message) { SendReply(WindowStateReply(message.id)); }

// The reply's script runs before the reload replaces the page.
void WinReloadHard(const TShellMessage& message) {
  SendReply(Json{{"id", message.id}, {"ok", true}});
  if (Api().webkit_web_view_reload_bypass_cache) Api().g_timeout_add(150, OnHardReload, nullptr);
}

void WinReopen(const TShellMessage& message) { Reopen(message.id); }

// `told` lasts for the whole process, so a bad icon is logged once however many windows ask for
// it.
UniqueFd OpenIconOption() {
  static bool told = false;
  const std::string& path = Shell().Opt.Icon;
  if (path.empty()) return UniqueFd();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string why;
  struct stat st {};
  if (!file.Valid()) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == ELOOP) why = " is a symbolic link";
    else if (err != ENOENT) why = ": " + ErrnoText(err);
  } else if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = " is not a regular file";
    // Closed here so that the caller sees an invalid descriptor, just as when the open failed.
    file.Reset();
  }
  if (!why.empty() && !told) ShellLog("icon: " + LogSafe(path) + why + "; the windows have no icon");
  told = told || !why.empty();
  return file;
}

// `file` must stay open until GTK has read the icon, because the /proc path names that very
// descriptor.
void SetIconFromOption(GtkWindow* window) {
  const UniqueFd file = OpenIconOption();
  if (!file.Valid()) return;
  // The file checked above, not whatever the name points at by now.
  const std::string held = "/proc/self/fd/" + std::to_string(file.Get());
  Api().gtk_window_set_icon_from_file(window, held.c_str(), nullptr);
}

// The state is saved while the window is still there to be measured. In the plain case the caller
// gets control back and the main loop ends later; inside a nested loop this does not return.
void QuitShell() {
  SaveWindowState();
  RemoveWindowEntry();
  Api().gtk_main_quit();
  // Inside a dialog's own loop (a print dialog, ...) the main loop would end
  // only once the user answered it: the shell ends here instead.
  static const auto depth = reinterpret_cast<gint (*)()>(OptionalSymbol("libglib-2.0.so.0", "g_main_depth"));
  // g_main_depth is 1 in a callback of the main loop and 2 or more in one of a loop nested in it.
  // When the symbol is missing, the plain quit has to do.
  if (depth && depth() > 1) {
    FinishShell();
    std::exit(0);
  }
}

void FinishShell() {
  SaveWindowState();
  ShellLog("bye");
}

bool IsMaximised() { return Shell().Window && Api().gtk_window_is_maximized(MainWindow()); }

void ToggleMaximise() {
  if (IsMaximised()) {
    if (BindChromeSymbols().window_unmaximize) g_chrome.window_unmaximize(MainWindow());
  } else {
    Api().gtk_window_maximize(MainWindow());
  }
}

// The flag is set before the lookups, so a symbol that is missing stays null and is not searched
// for again. There is no lock: main thread only.
const TChromeApi& BindChromeSymbols() {
  static bool bound = false;
  if (bound) return g_chrome;
  bound = true;
  TChromeApi& c = g_chrome;
  Bind(kGtk, "gtk_window_unmaximize", c.window_unmaximize);
  Bind(kGtk, "gtk_window_iconify", c.window_iconify);
  Bind(kGtk, "gtk_window_deiconify", c.window_deiconify);
  Bind(kGtk, "gtk_window_present", c.window_present);
  Bind(kGtk, "gtk_window_present_with_time", c.window_present_with_time);
  Bind(kGtk, "gtk_window_begin_move_drag", c.begin_move_drag);
  Bind(kGtk, "gtk_window_begin_resize_drag", c.begin_resize_drag);
  Bind(kGtk, "gtk_get_current_event_time", c.current_event_time);
  Bind(kGtk, "gtk_widget_queue_resize", c.widget_queue_resize);
  Bind(kGtk, "gtk_widget_destroy", c.widget_destroy);
  Bind(kGtk, "gtk_widget_get_window", c.widget_get_window);
  Bind(kGdk, "gdk_display_get_default", c.display_get_default);
  Bind(kGdk, "gdk_display_get_default_seat", c.display_get_default_seat);
  Bind(kGdk, "gdk_seat_get_pointer", c.seat_get_pointer);
  Bind(kGdk, "gdk_device_get_position", c.device_get_position);
  Bind(kGdk, "gdk_x11_get_server_time", c.x11_get_server_time);
  return g_chrome;
}

// Makes each prefix in turn: "/a/b/c" gives "/a", "/a/b", "/a/b/c". The search starts at 1 to skip
// the root's slash. A folder that exists already keeps its mode.
bool MakePrivateFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

std::string ConfigDir() {
  const std::string config = EnvText("XDG_CONFIG_HOME");
  return (config.empty() ? EnvText("HOME") + "/.config" : config) + "/ai-velmora";
}

// Each member is judged alone. With option size 1200 x 800, {"w":300,"h":700} gives 1200 x 700, as
// 300 is below the least width, and a position of -1, -1. A readable object without a boolean
// "max" means maximised, while a missing or unparsable file means not maximised.
TWindowGeometry ParseWindowState(const std::string& text, bool present, int option_width, int option_height) {
  TWindowGeometry g{option_width, option_height, false, -1, -1};
  Json state;
  if (!present || !TryParseJson(text, state) || !state.is_object()) return g;
  if (!IntMember(state, "w", 400, 20000, g.Width)) g.Width = option_width;
  if (!IntMember(state, "h", 300, 20000, g.Height)) g.Height = option_height;
  const Json* max = JsonMember(state, "max");
  g.Maximised = max && max->is_boolean() ? max->get<bool>() : true;
  if (!IntMember(state, "x", INT32_MIN, INT32_MAX, g.X)) g.X = -1;
  if (!IntMember(state, "y", INT32_MIN, INT32_MAX, g.Y)) g.Y = -1;
  return g;
}

void LoadWindowState() {
  TShellState& s = Shell();
  std::string text;
  const bool present = ReadOwnFile(ConfigDir() + "/window.json", kMaxConfigBytes, text);
  s.Geometry = ParseWindowState(text, present, s.Opt.Width, s.Opt.Height);
}

void SaveWindowState() {
  TShellState& s = Shell();
  const TShellApi& g = Api();
  if (s.Opt.Kiosk || !s.Opt.WorkerDir.empty() || !s.Window) return;
  // -1 stays when GTK offers no position, the same value ParseWindowState uses for an absent one.
  int width = 0, height = 0, x = -1, y = -1;
  g.gtk_window_get_size(MainWindow(), &width, &height);
  if (g.gtk_window_get_position) g.gtk_window_get_position(MainWindow(), &x, &y);
  // "frameless" is not read back by ParseWindowState; the next start takes the preference from its
  // own file.
  const Json state{{"w", width}, {"h", height}, {"max", IsMaximised()},
                   {"x", x},     {"y", y},      {"frameless", s.FramelessActive}};
  if (!MakePrivateFolders(ConfigDir())) return;
  ReplaceFileAtomic(ConfigDir() + "/window.json", WriteJson(state) + "\n", 0600);
}

// Only the first line counts: "on\noff" is true, "On" is false. Without a newline the whole text
// is taken.
bool ParseFramelessFlag(const std::string& text) {
  return TrimControlsView(std::string_view(text).substr(0, text.find('\n'))) == "on";
}

bool LoadFramelessFlag() {
  std::string text;
  return ReadOwnFile(ConfigDir() + "/frameless", kMaxConfigBytes, text) && ParseFramelessFlag(text);
}

void SaveFramelessFlag(bool on) {
  if (!MakePrivateFolders(ConfigDir())) return;
  ReplaceFileAtomic(ConfigDir() + "/frameless", on ? "on\n" : "off\n", 0600);
}

// The preference is stored before anything can return, so a switch that cannot be shown now still
// holds for the next start.
void ApplyFrameless(bool on) {
  TShellState& s = Shell();
  const TShellApi& g = Api();
  s.FramelessWanted = on;
  SaveFramelessFlag(on);
  const std::string word = on ? "on" : "off";
  // GDK_BACKEND=x11 in a Wayland session means the window runs through XWayland, where the
  // decorations can change at once.
  if (!EnvText("WAYLAND_DISPLAY").empty() && AsciiLowerCase(EnvText("GDK_BACKEND")) != "x11") {
    ShellLog("frameless: " + word + " (Wayland: applies on reopen)");
    return;
  }
  g.gtk_window_set_decorated(MainWindow(), !on);
  if (BindChromeSymbols().widget_queue_resize) g_chrome.widget_queue_resize(s.Window);
  int width = 0, height = 0;
  g.gtk_window_get_size(MainWindow(), &width, &height);
  // Going one pixel wider and back, 1200 to 1201 to 1200, makes GTK lay the window out again
  // without changing its final size.
  if (g.gtk_window_resize && width > 1 && height > 1) {
    g.gtk_window_resize(MainWindow(), width + 1, height);
    g.gtk_window_resize(MainWindow(), width, height);
  }
  // Not reached on the Wayland path, which is why the reply then says "pending".
  s.FramelessActive = on;
  ShellLog("frameless: " + word);
}

// In kiosk mode the preference is recorded but the decorations are left alone. The window list is
// set up in either case.
void SetUpFrameless() {
  TShellState& s = Shell();
  s.FramelessWanted = s.Opt.Frameless || LoadFramelessFlag();
  if (s.FramelessWanted && !s.Opt.Kiosk) {
    Api().gtk_window_set_decorated(MainWindow(), false);
    s.FramelessActive = true;
  }
  SetUpWindowList();
}

// Every step may yield nothing, a missing entry point as well as no display, seat or pointer; then
// x and y are left as they were.
bool GetPointerPosition(int& x, int& y) {
  const TChromeApi& c = BindChromeSymbols();
  if (!c.display_get_default || !c.display_get_default_seat || !c.seat_get_pointer || !c.device_get_position)
    return false;
  GdkDisplay* display = c.display_get_default();
  GdkSeat* seat = display ? c.display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? c.seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  c.device_get_position(pointer, nullptr, &x, &y);
  return true;
}
