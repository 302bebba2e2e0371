// Global hotkeys on X11 and the SIGHUP reload. The main hotkey (--hotkey)
// hides or brings back the main window; the page's power hotkeys
// (power_hotkeys.json) each start a shell command. Keys are grabbed on the
// root window through libX11 and libgdk-3, both bound at run time on first
// use; presses reach the shell through a GDK event filter.
//
// Called by ShellMain after the window is shown (GrabMainHotkey,
// LoadPowerHotkeys, SetupSighup) and by the desktop actions when the page
// stores new power hotkeys (GrabPowerHotkeys). Everything runs on the GTK
// main loop, after gtk_init; the pure parts (ParseAccelerator with a lookup,
// IsAllowedPowerKey) need neither.
#pragma once

#include "common/json_io.hpp"

#include <cstdint>
#include <functional>
#include <string>

struct _XDisplay;

// X core modifier masks, and the four a hotkey is compared on.
constexpr uint32_t kShiftMask = 1;
constexpr uint32_t kLockMask = 2;
constexpr uint32_t kControlMask = 4;
constexpr uint32_t kMod1Mask = 8;
constexpr uint32_t kMod2Mask = 16;
constexpr uint32_t kMod4Mask = 64;
constexpr uint32_t kHotkeyMasks = kShiftMask | kControlMask | kMod1Mask | kMod4Mask;

// The display-bound half of a key name lookup: name -> keysym (0 unknown),
// keysym -> key code (0 when this keyboard lacks it).
struct TKeyLookup {
  std::function<unsigned long(const std::string&)> keysym;
  std::function<uint32_t(unsigned long)> keycode;
};

// "ctrl + alt + c" and the like: modifier names and one key name, split at
// "+"; false when a key name is unknown or no key code was found.
bool ParseAccelerator(const std::string& text, const TKeyLookup& lookup, uint32_t& key_code, uint32_t& mask);
bool ParseAccelerator(const std::string& text, _XDisplay* display, uint32_t& key_code, uint32_t& mask);

// The strict form power hotkeys must have: one to three of ctrl, alt,
// shift, super, then a-z, 0-9 or f1-f12, joined by "+" without blanks.
bool IsAllowedPowerKey(const std::string& text);

// Binds libX11 and GDK's X11 calls and installs the event filter, once;
// false under Wayland or without them.
bool SetupX11Hotkeys();

// The --hotkey value; "" or "none" grabs nothing.
void GrabMainHotkey(const std::string& text);

// Ungrabs the old power hotkeys and grabs the given ones (an array, or null
// for none); the number grabbed, or -1 when global hotkeys are unavailable.
int GrabPowerHotkeys(const Json& hotkeys);

// GrabPowerHotkeys with the stored power_hotkeys.json, when it holds an array.
void LoadPowerHotkeys();

// Whether the X input focus is the main window or inside it.
bool IsMainWindowFocused();

// Starts the command with bash in a session of its own, not waited for.
void RunPowerHotkey(const std::string& command);

// SIGHUP reloads the main view bypassing the cache, for the life of the loop;
// SIGTERM and SIGINT quit the shell through the loop (QuitShell).
void SetupSighup();
