// The answer of the command and file services to a request they refuse.
#pragma once

#include "common/json_io.hpp"

#include <string>

inline Json ErrorReply(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }
