// The power button's menu: one item per entry of power_menu.json in the
// configuration directory (written by the desktop actions, only read here),
// rebuilt at every opening; an item's command runs detached in a session of
// its own. Called by the chrome's power button on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

struct TPowerItem {
  std::string Name;
  std::string Command;
};

// The items of the file's text: objects of the array with a non-empty name
// and a non-empty command of at most 600 bytes on one line, at most 30.
std::vector<TPowerItem> ParsePowerMenu(const std::string& text);

// Pops the menu up beside the button (the placeholder item when empty).
void ShowPowerMenu(GtkWidget* button);
