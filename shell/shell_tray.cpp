#include "shell_tray.hpp"

#include "common/resolve_symbol.hpp"

#include "shell_desktop.hpp"
#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_page.hpp"
#include "shell_state.hpp"
#include "shell_window.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

namespace {

struct TTrayApi {
  decltype(&::app_indicator_new) indicator_new = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  decltype(&::app_indicator_set_icon_full) set_icon_full = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  GtkWidget* (*menu_new)() = nullptr;
  GtkWidget* (*menu_item_new_with_label)(const gchar*) = nullptr;
  GtkWidget* (*separator_menu_item_new)() = nullptr;
  void (*menu_shell_append)(GtkMenuShell*, GtkWidget*) = nullptr;
  // GIO and GObject, to follow the tray host's watcher; optional.
  decltype(&::g_bus_get) bus_get = nullptr;
  decltype(&::g_bus_get_finish) bus_get_finish = nullptr;
  decltype(&::g_bus_watch_name_on_connection) watch_name = nullptr;
  decltype(&::g_object_get) object_get = nullptr;
  decltype(&::g_object_run_dispose) run_dispose = nullptr;
};

// The indicator library asks for the session bus and watches for the tray
// host's watcher at once, and uses the bus in its watcher callback: when that
// answer comes first (seen on a busy machine), the bus is still unset there and
// the indicator never registers. So the shell follows the watcher itself, and
// an indicator the watcher has not taken a while after it is there is made
// again, waiting longer each time.
struct TTray {
  TTrayApi api;
  AppIndicator* indicator = nullptr;
  bool watcher_up = false;
  bool check_armed = false;
  int remade = 0;
};

TTray g_tray;
constexpr int kMaxRemakes = 3;
constexpr guint kFirstCheckMs = 3000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void OnShow(GtkMenuItem*, gpointer) { PresentMainWindow(); }

void OnMinimise(GtkMenuItem*, gpointer) {
  const TChromeApi& c = BindChromeSymbols();
  if (c.window_iconify) c.window_iconify(reinterpret_cast<GtkWindow*>(Shell().Window));
}

void OnExit(GtkMenuItem*, gpointer) {
  PresentMainWindow();
  OnCloseRequest(Shell().Window, nullptr, nullptr);
}

void AddItem(const TTrayApi& t, GtkWidget* menu, const char* label, void (*handler)(GtkMenuItem*, gpointer)) {
  GtkWidget* item = t.menu_item_new_with_label(label);
  ConnectSignal(item, "activate", handler);
  t.menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), item);
}

GtkWidget* BuildMenu(const TTrayApi& t) {
  GtkWidget* menu = t.menu_new();
  AddItem(t, menu, "Show Velmora", OnShow);
  AddItem(t, menu, "Minimise", OnMinimise);
  if (t.separator_menu_item_new)
    t.menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), t.separator_menu_item_new());
  AddItem(t, menu, "Exit Velmora\u2026", OnExit);
  Api().gtk_widget_show_all(menu);
  return menu;
}

bool BindTray(TTrayApi& t) {
  void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_LAZY);
  if (!lib) lib = ::dlopen("libappindicator3.so.1", RTLD_LAZY);
  if (!lib) {
    ShellLog("tray: no appindicator library \u2014 skipped");
    return false;
  }
  BindSymbol(lib, "app_indicator_new", t.indicator_new);
  BindSymbol(lib, "app_indicator_set_status", t.set_status);
  BindSymbol(lib, "app_indicator_set_menu", t.set_menu);
  BindSymbol(lib, "app_indicator_set_icon_full", t.set_icon_full);
  BindSymbol(lib, "app_indicator_set_title", t.set_title);
  t.menu_new = reinterpret_cast<GtkWidget* (*)()>(OptionalSymbol(kGtk, "gtk_menu_new"));
  t.menu_item_new_with_label =
      reinterpret_cast<GtkWidget* (*)(const gchar*)>(OptionalSymbol(kGtk, "gtk_menu_item_new_with_label"));
  t.separator_menu_item_new = reinterpret_cast<GtkWidget* (*)()>(OptionalSymbol(kGtk, "gtk_separator_menu_item_new"));
  t.menu_shell_append =
      reinterpret_cast<void (*)(GtkMenuShell*, GtkWidget*)>(OptionalSymbol(kGtk, "gtk_menu_shell_append"));
  t.bus_get = reinterpret_cast<decltype(t.bus_get)>(OptionalSymbol(kGtk, "g_bus_get"));
  t.bus_get_finish = reinterpret_cast<decltype(t.bus_get_finish)>(OptionalSymbol(kGtk, "g_bus_get_finish"));
  t.watch_name = reinterpret_cast<decltype(t.watch_name)>(OptionalSymbol(kGtk, "g_bus_watch_name_on_connection"));
  t.object_get = reinterpret_cast<decltype(t.object_get)>(OptionalSymbol(kGtk, "g_object_get"));
  t.run_dispose = reinterpret_cast<decltype(t.run_dispose)>(OptionalSymbol(kGtk, "g_object_run_dispose"));
  return t.indicator_new && t.set_menu && t.menu_new && t.menu_item_new_with_label && t.menu_shell_append;
}

bool MakeIndicator() {
  const TTrayApi& t = g_tray.api;
  const TShellOptions& opt = Shell().Opt;
  g_tray.indicator = t.indicator_new("ai-velmora", "ai-velmora", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!g_tray.indicator) return false;
  AppIndicator* indicator = g_tray.indicator;
  if (t.set_icon_full && OpenIconOption().Valid()) t.set_icon_full(indicator, opt.Icon.c_str(), "AI Velmora");
  if (t.set_title) t.set_title(indicator, (opt.Title + " \u2014 click for Show / Minimise / Exit").c_str());
  t.set_menu(indicator, reinterpret_cast<GtkMenu*>(BuildMenu(t)));
  if (t.set_status) t.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

void ArmTrayCheck();

gboolean OnTrayCheck(gpointer) {
  g_tray.check_armed = false;
  if (!g_tray.watcher_up || !g_tray.indicator) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_tray.api.object_get(g_tray.indicator, "connected", &connected, nullptr);
  if (connected) return G_SOURCE_REMOVE;
  if (g_tray.remade >= kMaxRemakes) {
    ShellLog("tray: the tray host has not taken the indicator");
    return G_SOURCE_REMOVE;
  }
  ++g_tray.remade;
  // The library keeps a reference for the watcher call it never made, so the
  // old indicator is disposed outright: its objects leave the bus and the new
  // one can take their paths.
  g_tray.api.run_dispose(reinterpret_cast<GObject*>(g_tray.indicator));
  Api().g_object_unref(g_tray.indicator);
  g_tray.indicator = nullptr;
  if (!MakeIndicator()) return G_SOURCE_REMOVE;
  ShellLog("tray: indicator made again (the tray host had not taken it)");
  ArmTrayCheck();
  return G_SOURCE_REMOVE;
}

void ArmTrayCheck() {
  if (g_tray.check_armed) return;
  g_tray.check_armed = true;
  Api().g_timeout_add(kFirstCheckMs << g_tray.remade, OnTrayCheck, nullptr);
}

void OnWatcherUp(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  g_tray.watcher_up = true;
  ArmTrayCheck();
}

void OnWatcherGone(GDBusConnection*, const gchar*, gpointer) { g_tray.watcher_up = false; }

// The session bus (kept for the life of the process) is asked for without
// waiting: no bus, no watch, and the library says so itself.
void OnTrayBus(GObject*, GAsyncResult* result, gpointer) {
  const TTrayApi& t = g_tray.api;
  GDBusConnection* bus = t.bus_get_finish(result, nullptr);
  if (bus) t.watch_name(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, OnWatcherUp, OnWatcherGone, nullptr, nullptr);
}

}  // namespace

void SetupTray() {
  BindChromeSymbols();
  const TTrayApi& t = g_tray.api;
  if (!BindTray(g_tray.api) || !MakeIndicator()) return;
  if (t.bus_get && t.bus_get_finish && t.watch_name && t.object_get && t.run_dispose)
    t.bus_get(G_BUS_TYPE_SESSION, nullptr, OnTrayBus, nullptr);
  ShellLog("tray: indicator up");
}
