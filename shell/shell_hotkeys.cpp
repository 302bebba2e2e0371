/*
 * Turns key names such as "ctrl+alt+v" into X11 key codes and modifier masks, grabs them on the
 * root window and acts on the presses: the main hotkey shows or hides the main window, a power
 * hotkey runs its shell command. SetupX11Hotkeys fills the shared g_hk and installs the event
 * filter; both grabbing functions call it first, and the filter then compares key presses with
 * what g_hk holds. The signal handlers for reload and quit are separate from this and need no X11.
 */
#include "shell_hotkeys.hpp"

#include "shell_desktop.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_run.hpp"
#include "shell_state.hpp"
#include "shell_window.hpp"
#include "shell_winlist.hpp"

#include "common/resolve_symbol.hpp"
#include "common/text_util.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const size_t kMaxPowerFileBytes = 1024 * 1024;
const size_t kMaxKeyBytes = 40;
const size_t kMaxCommandBytes = 600;
const int kMaxFocusDepth = 16;
// A grab matches the modifier state exactly, Caps Lock and Num Lock (usually Mod2) included, so
// each hotkey is grabbed four times: plain, with either lock, and with both.
const uint32_t kLockVariants[] = {0, kLockMask, kMod2Mask, kLockMask | kMod2Mask};

// The ten pointers tested at the end of BindX11 are required for hotkeys; the others serve
// IsMainWindowFocused, which checks them itself and falls back to GTK.
struct TXApi {
  KeySym (*string_to_keysym)(const char*) = nullptr;
  KeyCode (*keysym_to_keycode)(Display*, KeySym) = nullptr;
  int (*grab_key)(Display*, int, unsigned, Window, Bool, int, int) = nullptr;
  int (*ungrab_key)(Display*, int, unsigned, Window) = nullptr;
  Window (*default_root_window)(Display*) = nullptr;
  int (*get_input_focus)(Display*, Window*, int*) = nullptr;
  Status (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
  int (*free)(void*) = nullptr;
  GdkDisplay* (*display_get_default)() = nullptr;
  Display* (*x11_display_get_xdisplay)(GdkDisplay*) = nullptr;
  void (*window_add_filter)(GdkWindow*, GdkFilterFunc, gpointer) = nullptr;
  Window (*x11_window_get_xid)(GdkWindow*) = nullptr;
  void (*error_trap_push)(GdkDisplay*) = nullptr;
  gint (*error_trap_pop)(GdkDisplay*) = nullptr;
  GdkWindow* (*widget_get_window)(GtkWidget*) = nullptr;
};

struct TPowerKey {
  uint32_t KeyCode = 0;
  uint32_t Mask = 0;
  std::string Key;
  std::string Command;
};

// X, Gdk, Dpy and Root count once Ready is true, MainCode and MainMask once MainGrabbed is. Power
// holds the entries whose grab succeeded, which is also the list to release later.
struct THotkeys {
  TXApi X;
  GdkDisplay* Gdk = nullptr;
  Display* Dpy = nullptr;
  Window Root = 0;
  bool Ready = false;
  uint32_t MainCode = 0;
  uint32_t MainMask = 0;
  bool MainGrabbed = false;
  std::vector<TPowerKey> Power;
};

THotkeys g_hk;

std::vector<std::string> SplitAtPlus(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t plus = text.find('+'); plus != std::string::npos; plus = text.find('+', start)) {
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

uint32_t ModifierMask(const std::string& part) {
  if (part == "ctrl" || part == "control") return kControlMask;
  if (part == "alt" || part == "mod1") return kMod1Mask;
  if (part == "shift") return kShiftMask;
  if (part == "super" || part == "win" || part == "meta" || part == "mod4") return kMod4Mask;
  return 0;
}

bool IsAllowedKeyName(const std::string& name) {
  if (name.size() == 1) return (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9');
  if (name.size() < 2 || name.size() > 3 || name[0] != 'f') return false;
  const std::optional<uint64_t> number = ParseDigits(std::string_view(name).substr(1));
  return number && *number >= 1 && *number <= 12;
}

bool BindX11(TXApi& x) {
  void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY);
  if (!x11) {
    ShellLog("hotkey: no libX11");
    return false;
  }
  void* gdk = ::dlopen("libgdk-3.so.0", RTLD_LAZY);
  if (!gdk) return false;
  BindSymbol(x11, "XStringToKeysym", x.string_to_keysym);
  BindSymbol(x11, "XKeysymToKeycode", x.keysym_to_keycode);
  BindSymbol(x11, "XGrabKey", x.grab_key);
  BindSymbol(x11, "XUngrabKey", x.ungrab_key);
  BindSymbol(x11, "XDefaultRootWindow", x.default_root_window);
  BindSymbol(x11, "XGetInputFocus", x.get_input_focus);
  BindSymbol(x11, "XQueryTree", x.query_tree);
  BindSymbol(x11, "XFree", x.free);
  BindSymbol(gdk, "gdk_display_get_default", x.display_get_default);
  BindSymbol(gdk, "gdk_x11_display_get_xdisplay", x.x11_display_get_xdisplay);
  BindSymbol(gdk, "gdk_window_add_filter", x.window_add_filter);
  BindSymbol(gdk, "gdk_x11_window_get_xid", x.x11_window_get_xid);
  BindSymbol(gdk, "gdk_x11_display_error_trap_push", x.error_trap_push);
  BindSymbol(gdk, "gdk_x11_display_error_trap_pop", x.error_trap_pop);
  x.widget_get_window =
      reinterpret_cast<GdkWindow* (*)(GtkWidget*)>(OptionalSymbol("libgtk-3.so.0", "gtk_widget_get_window"));
  return x.string_to_keysym && x.keysym_to_keycode && x.grab_key && x.ungrab_key && x.default_root_window &&
         x.display_get_default && x.x11_display_get_xdisplay && x.window_add_filter && x.error_trap_push &&
         x.error_trap_pop;
}

// All four lock variants, inside one error trap: false when the server
// refused any of them (another client holds the key), which are then let go.
bool GrabKey(uint32_t key_code, uint32_t mask) {
  const TXApi& x = g_hk.X;
  // X reports a refused grab later, as an error that would end the program outside a trap. Popping
  // the trap waits for the server, so its result covers the four grabs below.
  x.error_trap_push(g_hk.Gdk);
  for (const uint32_t lock : kLockVariants)
    x.grab_key(g_hk.Dpy, static_cast<int>(key_code), mask | lock, g_hk.Root, True, GrabModeAsync, GrabModeAsync);
  if (x.error_trap_pop(g_hk.Gdk) == 0) return true;
  x.error_trap_push(g_hk.Gdk);
  for (const uint32_t lock : kLockVariants) x.ungrab_key(g_hk.Dpy, static_cast<int>(key_code), mask | lock, g_hk.Root);
  x.error_trap_pop(g_hk.Gdk);
  return false;
}

void UngrabKey(uint32_t key_code, uint32_t mask) {
  const TXApi& x = g_hk.X;
  x.error_trap_push(g_hk.Gdk);
  for (const uint32_t lock : kLockVariants) x.ungrab_key(g_hk.Dpy, static_cast<int>(key_code), mask | lock, g_hk.Root);
  x.error_trap_pop(g_hk.Gdk);
}

std::string Quoted(const std::string& text) { return "\"" + LogSafe(text) + "\""; }

void ToggleMainWindow(uint32_t time_stamp) {
  if (!MainWindowMinimised() && IsMainWindowFocused()) {
    ShellLog("hotkey: hide");
    const TChromeApi& c = BindChromeSymbols();
    if (c.window_iconify) c.window_iconify(reinterpret_cast<GtkWindow*>(Shell().Window));
  } else {
    ShellLog("hotkey: show");
    PresentMainWindowAt(time_stamp);
  }
}

// Installed without a window, so it sees the X events GDK receives, grabbed keys among them.
// key.state can carry lock bits that the grab variants let through, hence the comparison on the
// masked state. A matching press is removed, so no widget gets it as well.
GdkFilterReturn OnXEventFilter(GdkXEvent* native, GdkEvent*, gpointer) {
  const XEvent* event = static_cast<const XEvent*>(native);
  if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  const uint32_t state = key.state & kHotkeyMasks;
  for (const TPowerKey& power : g_hk.Power) {
    if (power.KeyCode != key.keycode || power.Mask != state) continue;
    RunPowerHotkey(power.Command);
    return GDK_FILTER_REMOVE;
  }
  if (g_hk.MainGrabbed && g_hk.MainCode == key.keycode && g_hk.MainMask == state) {
    ToggleMainWindow(static_cast<uint32_t>(key.time));
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// X lets a client grab a combination it already holds without an error, so GrabKey alone would not
// notice a duplicate of the main hotkey or of an earlier entry.
bool IsTaken(uint32_t key_code, uint32_t mask) {
  if (g_hk.MainGrabbed && g_hk.MainCode == key_code && g_hk.MainMask == mask) return true;
  for (const TPowerKey& power : g_hk.Power)
    if (power.KeyCode == key_code && power.Mask == mask) return true;
  return false;
}

// A missing command, or one that is not text, is refused like an empty one.
bool AcceptablePowerEntry(const std::string& key, const Json* command) {
  if (key.empty() || key.size() > kMaxKeyBytes || !IsAllowedPowerKey(key)) return false;
  if (!command || !command->is_string()) return false;
  const std::string& text = command->get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxCommandBytes && text.find_first_of("\n\r") == std::string::npos;
}

// A refused, unparsable or taken entry is logged and dropped while the rest of the list goes on.
// Of two entries with the same keys the first stays.
void GrabPowerEntry(const Json& entry) {
  const std::string key = TrimControls(JsonStr(entry, "key"));
  const Json* command = JsonMember(entry, "cmd");
  if (!AcceptablePowerEntry(key, command)) {
    ShellLog("power hotkey: refused " + Quoted(key));
    return;
  }
  TPowerKey power{0, 0, key, command->get<std::string>()};
  if (!ParseAccelerator(key, g_hk.Dpy, power.KeyCode, power.Mask)) {
    ShellLog("power hotkey: cannot parse " + Quoted(key));
    return;
  }
  if (IsTaken(power.KeyCode, power.Mask) || !GrabKey(power.KeyCode, power.Mask)) {
    ShellLog("power hotkey: " + LogSafe(key) + " is already taken");
    return;
  }
  g_hk.Power.push_back(std::move(power));
  ShellLog("power hotkey: " + LogSafe(key) + " grabbed");
}

// SIGTERM (logout) and SIGINT end the shell as a quit does, so what exits at
// a normal end (the vault's unlock folder, the window entry) is cleaned up.
gboolean OnQuitSignal(gpointer name) {
  ShellLog(std::string(static_cast<const char*>(name)) + ": quitting");
  QuitShell();
  return G_SOURCE_CONTINUE;
}

gboolean OnSighup(gpointer) {
  ShellLog("SIGHUP: reload (bypass cache)");
  const TShellState& s = Shell();
  if (s.View && Api().webkit_web_view_reload_bypass_cache) Api().webkit_web_view_reload_bypass_cache(s.View);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Collects the modifiers into mask and looks the other part up as the key: "Ctrl+Alt+V" gives
// kControlMask | kMod1Mask and the key code of v. Modifiers alone, or a key the keyboard has no
// code for, leave key_code 0 and return false; the outputs count only when the result is true.
bool ParseAccelerator(const std::string& text, const TKeyLookup& lookup, uint32_t& key_code, uint32_t& mask) {
  key_code = 0;
  mask = 0;
  for (const std::string& raw : SplitAtPlus(AsciiLowerCase(text))) {
    const std::string part = TrimControls(raw);
    if (const uint32_t modifier = ModifierMask(part)) {
      mask |= modifier;
      continue;
    }
    unsigned long keysym = lookup.keysym(part);
    // Keysym names are case-sensitive and the text was lowered: "f9" is unknown but "F9" is found,
    // and "return" becomes "Return".
    if (!keysym && part.size() > 1 && part[0] >= 'a' && part[0] <= 'z') {
      std::string capital = part;
      capital[0] = static_cast<char>(part[0] - 'a' + 'A');
      keysym = lookup.keysym(capital);
    }
    if (!keysym) return false;
    key_code = lookup.keycode(keysym);
  }
  return key_code != 0;
}

bool ParseAccelerator(const std::string& text, _XDisplay* display, uint32_t& key_code, uint32_t& mask) {
  const TXApi& x = g_hk.X;
  if (!x.string_to_keysym || !x.keysym_to_keycode || !display) return false;
  const TKeyLookup lookup{[&](const std::string& name) -> unsigned long { return x.string_to_keysym(name.c_str()); },
                          [&](unsigned long keysym) -> uint32_t { return x.keysym_to_keycode(display, keysym); }};
  return ParseAccelerator(text, lookup, key_code, mask);
}

// Stricter than ParseAccelerator: one to three modifiers by these four names, then a letter, a
// digit or f1 to f12. "ctrl+f5" passes; "f5" alone is refused, as it would take a plain key from
// other programs. So is "ctrl + k", since the parts are not trimmed here.
bool IsAllowedPowerKey(const std::string& text) {
  const std::vector<std::string> parts = SplitAtPlus(AsciiLowerCase(text));
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] != "ctrl" && parts[i] != "alt" && parts[i] != "shift" && parts[i] != "super") return false;
  return IsAllowedKeyName(parts.back());
}

// Binds into a local table and fills g_hk once the display is known, so a failure leaves nothing
// half set and a later call can try again.
bool SetupX11Hotkeys() {
  if (g_hk.Ready) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    ShellLog("hotkey: Wayland session \u2014 the compositor owns shortcuts, skipped");
    return false;
  }
  TXApi x;
  if (!BindX11(x)) return false;
  GdkDisplay* gdk = x.display_get_default();
  Display* display = gdk ? x.x11_display_get_xdisplay(gdk) : nullptr;
  if (!display) return false;
  g_hk.X = x;
  g_hk.Gdk = gdk;
  g_hk.Dpy = display;
  g_hk.Root = x.default_root_window(display);
  x.window_add_filter(nullptr, OnXEventFilter, nullptr);
  g_hk.Ready = true;
  return true;
}

// Empty text or "none" leaves the hotkey off without touching X11. The filter ignores MainCode and
// MainMask until MainGrabbed is set, so a failed parse or grab does not react to keys.
void GrabMainHotkey(const std::string& text) {
  if (text.empty() || AsciiLowerCase(text) == "none" || !SetupX11Hotkeys()) return;
  if (!ParseAccelerator(text, g_hk.Dpy, g_hk.MainCode, g_hk.MainMask)) {
    ShellLog("hotkey: cannot parse " + Quoted(text));
    return;
  }
  if (!GrabKey(g_hk.MainCode, g_hk.MainMask)) {
    ShellLog("hotkey: " + LogSafe(text) + " is already taken");
    return;
  }
  g_hk.MainGrabbed = true;
  ShellLog("hotkey: " + LogSafe(text) + " grabbed");
}

// Replaces the whole set: the old grabs are released first, so a key in both lists can be taken
// again. Returns the number now held, or -1 when X11 hotkeys cannot be set up; a value that is not
// an array just clears the set.
int GrabPowerHotkeys(const Json& hotkeys) {
  if (!SetupX11Hotkeys()) return -1;
  for (const TPowerKey& power : g_hk.Power) UngrabKey(power.KeyCode, power.Mask);
  g_hk.Power.clear();
  if (!hotkeys.is_array()) return 0;
  for (const Json& entry : hotkeys)
    if (entry.is_object()) GrabPowerEntry(entry);
  return static_cast<int>(g_hk.Power.size());
}

void LoadPowerHotkeys() {
  std::string text;
  if (!ReadOwnFile(ConfigDir() + "/power_hotkeys.json", kMaxPowerFileBytes, text)) return;
  Json hotkeys;
  if (TryParseJson(text, hotkeys) && hotkeys.is_array()) GrabPowerHotkeys(hotkeys);
}

// The X focus can lie on a window inside the main one, so the walk climbs from the focused window
// through its parents until it meets the target or a child of the root. Without the X11 setup or
// one of the optional pointers, GTK's own active flag answers.
bool IsMainWindowFocused() {
  const TXApi& x = g_hk.X;
  GtkWidget* main = Shell().Window;
  GdkWindow* gdk_window = (main && x.widget_get_window) ? x.widget_get_window(main) : nullptr;
  const Window target = (gdk_window && x.x11_window_get_xid) ? x.x11_window_get_xid(gdk_window) : 0;
  if (!g_hk.Ready || !x.get_input_focus || !x.query_tree || !x.free || target == 0) {
    const auto is_active =
        reinterpret_cast<gboolean (*)(GtkWindow*)>(OptionalSymbol("libgtk-3.so.0", "gtk_window_is_active"));
    return main && is_active && is_active(reinterpret_cast<GtkWindow*>(main));
  }
  Window window = 0;
  int revert = 0;
  x.get_input_focus(g_hk.Dpy, &window, &revert);
  for (int depth = 0; depth < kMaxFocusDepth; ++depth) {
    if (window < 2) return false;  // None or PointerRoot
    if (window == target) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!x.query_tree(g_hk.Dpy, window, &root, &parent, &children, &count)) return false;
    if (children) x.free(children);
    if (parent == 0 || parent == root) return false;
    window = parent;
  }
  return false;
}

// The command is a single argument to -c, so the shell parses its pipes and quotes; /bin/sh takes
// over when bash is not found.
void RunPowerHotkey(const std::string& command) {
  ShellLog("power hotkey: running a button");
  std::string bash = FindProgram({"bash"});
  if (bash.empty()) bash = "/bin/sh";
  if (!SpawnDetached({bash, "-c", command})) ShellLog("power hotkey: cannot start the command");
}

// GLib delivers these signals through the main loop, so the handlers may log and call GTK, which a
// plain signal handler must not do. The names passed along are literals and outlive the handlers.
void SetupSighup() {
  using TSignalAdd = guint (*)(gint, GSourceFunc, gpointer);
  const auto signal_add = reinterpret_cast<TSignalAdd>(OptionalSymbol("libglib-2.0.so.0", "g_unix_signal_add"));
  if (!signal_add) return;
  signal_add(SIGHUP, OnSighup, nullptr);
  signal_add(SIGTERM, OnQuitSignal, const_cast<char*>("SIGTERM"));
  signal_add(SIGINT, OnQuitSignal, const_cast<char*>("SIGINT"));
}
