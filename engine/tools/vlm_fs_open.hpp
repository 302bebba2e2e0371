// The file service's `open`: hands a zone item (a regular file or a folder,
// never a link or a special file) to the desktop's opener program, xdg-open
// or else open, found on the engine's PATH, in a process that is fully
// detached from the engine (own session, reparented, standard descriptors on
// /dev/null, nothing else inherited but a descriptor of the item, which the
// opener is given as "/proc/self/fd/N", so that no folder swapped along the
// path after the check can redirect it). Dispatched by RunFsRequest; raises
// EFs.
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
// `keep_fd` (-1: none) is the one descriptor the program inherits, under its
// own number.
void LaunchDetached(const std::string& program, const std::string& argument, const std::string& display,
                    int keep_fd = -1);
