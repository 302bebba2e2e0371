#include "shell_hotkeys.hpp"

// Global hotkeys are not bound yet: none are ever available.
int GrabPowerHotkeys(const Json&) { return -1; }
