// Light and dark variants of the vldialog windows: the saved choice, the
// desktop's preference, how a choice is applied to GTK, the toggle button of
// the wizard and progress windows, and the application style sheet.
// Everything but the pure name routines needs LoadGtk and an initialised GTK.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

// $XDG_CONFIG_HOME (else $HOME/.config) + "/vldialog/theme"; empty when
// neither variable is set, and the choice is then neither read nor written.
std::string ThemeFilePath();
// False when no choice is stored (no file, unreadable, no line).
bool LoadThemeChoice(bool& dark);
// Writes the dark flag of the program state; every error is ignored.
void SaveThemeChoice();

// Runs the program found on PATH with stdout and stderr captured together,
// killed (with its children) after 2 seconds. The trimmed output when it
// exited with status 0, else empty.
std::string RunCapture(const std::string& program, const std::vector<std::string>& args);

bool DetectSystemDark();
bool ThemeInstalled(const std::string& name);
std::string DarkVariantName(const std::string& name, size_t index);
// The desktop theme name without quotes and dark suffixes; "-" for none.
std::string BaseThemeName(const std::vector<std::string>& reported);

void ApplyTheme();
void UpdateThemeButton();
GtkWidget* NewThemeButton();
void InstallAppCss();

// Starts the settings queries that DetectSystemDark and ApplyTheme will
// read, from a thread of its own, so they run while GTK starts.
void StartThemeQueries(int dark_override);
// Kills and reaps the queries still running, when no window will open.
void AbandonThemeQueries();
// The start-up decision: the override, else the stored choice, else the desktop.
bool ChooseDark(int dark_override);
