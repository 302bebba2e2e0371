// The bench's own view of its X display, asked in the test process: what
// wmctrl would print, without starting a program for each look. Every call
// waits for the server's answers up to its deadline only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt {

struct TXWindow {
  std::string id;  // as wmctrl prints it: 0x%08lx
  int pid = -1;    // _NET_WM_PID, -1 without one
  std::string title;
};

// The windows the window manager manages (its _NET_CLIENT_LIST) with their
// pids and titles; nullopt when the display does not answer in time. A window
// that goes away while it is read is left out.
std::optional<std::vector<TXWindow>> ManagedWindows(const std::string& display, int timeout_ms = 3000);

// Whether a window manager that follows the desktop hints runs on the display
// (the root window's _NET_SUPPORTING_WM_CHECK names a live window).
bool WindowManagerRuns(const std::string& display, int timeout_ms = 3000);

// The colour (0xRRGGBB) of one pixel of a window (its id as wmctrl prints
// it), read from the window's own image; nullopt when the window is gone, the
// point lies outside it or the display does not answer in time.
std::optional<uint32_t> WindowPixel(const std::string& display, const std::string& window, int x, int y,
                                    int timeout_ms = 3000);

}  // namespace vt
