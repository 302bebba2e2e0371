// The file service's `open`: hands a zone item (a regular file or a folder,
// never a link or a special file) to the desktop's opener program, xdg-open
// or else open, found on the engine's PATH, in a process that is fully
// detached from the engine (own session, reparented, standard descriptors on
// /dev/null, nothing else inherited). The opener is given the item's real
// path (the zone's root, then the checked components), which is walked once
// more without following links just before it starts, so that a folder
// swapped for a link after the check is refused rather than opened; the
// desktop's program resolves that path itself, as a program already running
// and reached over D-Bus has to. Dispatched by RunFsRequest; raises EFs.
#pragma once

#include "common/json_io.hpp"

#include <string>
#include <vector>

Json FsOpen(const Json& request);

// The opener's whole environment: PATH, HOME, DISPLAY (only when `display`
// is not empty), XAUTHORITY (the engine's, else HOME/.Xauthority when that
// exists), XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (when set), and
// LANG=C.UTF-8, in that order.
std::vector<std::string> OpenerEnvironment(const std::string& display);

// Starts `program` with the one argument and waits only for the short-lived
// intermediate process; whether the program starts is not reported.
void LaunchDetached(const std::string& program, const std::string& argument, const std::string& display);
