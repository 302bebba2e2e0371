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
};

AppIndicator* g_indicator = nullptr;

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
  return t.indicator_new && t.set_menu && t.menu_new && t.menu_item_new_with_label && t.menu_shell_append;
}

}  // namespace

void SetupTray() {
  BindChromeSymbols();
  TTrayApi t;
  if (!BindTray(t)) return;
  const TShellOptions& opt = Shell().Opt;
  g_indicator = t.indicator_new("ai-velmora", "ai-velmora", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!g_indicator) return;
  if (t.set_icon_full && OpenIconOption().Valid()) t.set_icon_full(g_indicator, opt.Icon.c_str(), "AI Velmora");
  if (t.set_title) t.set_title(g_indicator, (opt.Title + " \u2014 click for Show / Minimise / Exit").c_str());
  t.set_menu(g_indicator, reinterpret_cast<GtkMenu*>(BuildMenu(t)));
  if (t.set_status) t.set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
  ShellLog("tray: indicator up");
}
