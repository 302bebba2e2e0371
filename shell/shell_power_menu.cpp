/*
 * Builds a GTK menu from a JSON list in the config folder and runs the chosen command detached
 * from the shell. The file is read anew whenever the menu is shown, so edits appear at the next
 * press. A menu item carries just an index into g_commands, so the menu and that list must be
 * rebuilt together, as ShowPowerMenu does.
 */
#include "shell_power_menu.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_run.hpp"
#include "shell_window.hpp"
#include "shell_winlist.hpp"

#include "common/json_io.hpp"

#include <string>
#include <vector>

namespace {

const size_t kMaxItems = 30;
const size_t kMaxCommandBytes = 600;
const size_t kMaxFileBytes = 1024 * 1024;

// Filled at run time by BindMenuCalls. If one entry stays null, ShowPowerMenu returns before it
// touches the old menu.
struct TMenuApi {
  decltype(&::gtk_menu_new) gtk_menu_new = nullptr;
  decltype(&::gtk_menu_item_new_with_label) gtk_menu_item_new_with_label = nullptr;
  decltype(&::gtk_menu_shell_append) gtk_menu_shell_append = nullptr;
  decltype(&::gtk_menu_popup_at_widget) gtk_menu_popup_at_widget = nullptr;
  decltype(&::gtk_widget_set_sensitive) gtk_widget_set_sensitive = nullptr;
};

// One name serves as field, type and symbol text, so they cannot drift apart.
#define VLS_LOOK(table, name) table.name = reinterpret_cast<decltype(table.name)>(OptionalSymbol(kGtk, #name))

std::vector<std::string> g_commands;
GtkWidget* g_menu = nullptr;

bool BindMenuCalls(TMenuApi& m) {
  VLS_LOOK(m, gtk_menu_new);
  VLS_LOOK(m, gtk_menu_item_new_with_label);
  VLS_LOOK(m, gtk_menu_shell_append);
  VLS_LOOK(m, gtk_menu_popup_at_widget);
  VLS_LOOK(m, gtk_widget_set_sensitive);
  return m.gtk_menu_new && m.gtk_menu_item_new_with_label && m.gtk_menu_shell_append && m.gtk_menu_popup_at_widget &&
         m.gtk_widget_set_sensitive;
}

// A NUL would cut the command short on its way through the shell's argv,
// so such an entry is left out like one with a line feed.
bool UsableCommand(const std::string& cmd) {
  // The length 2 is needed: without it the set would end at its own NUL.
  return !cmd.empty() && cmd.size() <= kMaxCommandBytes &&
         cmd.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

void OnPowerMenuItem(GtkMenuItem*, gpointer data) {
  const size_t index = static_cast<size_t>(GPOINTER_TO_INT(data));
  // A negative index becomes a huge size_t and stops here too.
  if (index >= g_commands.size()) return;
  ShellLog("power menu: running item " + std::to_string(index));
  // The quoting brings the command through sh as one word for bash. The "&" lets sh end at once,
  // and setsid gives the command its own session.
  SpawnDetached({"/bin/sh", "-c", "setsid bash -c " + ShellQuote(g_commands[index]) + " >/dev/null 2>&1 &"});
}

GtkWidget* AddItem(const TMenuApi& m, GtkWidget* menu, const std::string& label) {
  GtkWidget* item = m.gtk_menu_item_new_with_label(label.c_str());
  m.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), item);
  return item;
}

// The previous menu is closed by the time the button is pressed again.
void DropPreviousMenu() {
  const TChromeApi& c = BindChromeSymbols();
  if (g_menu && c.widget_destroy) c.widget_destroy(g_menu);
  g_menu = nullptr;
}

}  // namespace

std::vector<TPowerItem> ParsePowerMenu(const std::string& text) {
  std::vector<TPowerItem> items;
  Json entries;
  if (!TryParseJson(text, entries) || !entries.is_array()) return items;
  for (const Json& entry : entries) {
    // Counts kept items, so skipped entries use up no place.
    if (items.size() >= kMaxItems) break;
    if (!entry.is_object()) continue;
    TPowerItem item{JsonStr(entry, "name"), JsonStr(entry, "cmd")};
    if (!item.Name.empty() && UsableCommand(item.Command)) items.push_back(std::move(item));
  }
  return items;
}

void ShowPowerMenu(GtkWidget* button) {
  TMenuApi m;
  if (!BindMenuCalls(m)) return;
  g_commands.clear();
  DropPreviousMenu();
  g_menu = m.gtk_menu_new();
  std::string text;
  const std::vector<TPowerItem> items = ReadOwnFile(ConfigDir() + "/power_menu.json", kMaxFileBytes, text)
                                            ? ParsePowerMenu(text)
                                            : std::vector<TPowerItem>{};
  for (const TPowerItem& item : items) {
    // The index is read before the push below, so the first item gets 0 and the second 1. Swapping
    // the two steps would shift every item to the next command.
    ConnectSignal(AddItem(m, g_menu, item.Name), "activate", OnPowerMenuItem, GINT_TO_POINTER(g_commands.size()));
    g_commands.push_back(item.Command);
  }
  // Also shown when the file cannot be read or parsed. The line is greyed out, since it has no
  // command behind it.
  if (items.empty()) m.gtk_widget_set_sensitive(AddItem(m, g_menu, "No Power Buttons yet: add some in Velmora"), false);
  Api().gtk_widget_show_all(g_menu);
  m.gtk_menu_popup_at_widget(reinterpret_cast<GtkMenu*>(g_menu), button, GDK_GRAVITY_EAST, GDK_GRAVITY_CENTER, nullptr);
  ShellLog("power menu opened with " + std::to_string(items.size()) + " items");
}
