// The shell's log: one line per event on standard error, "hh:nn:ss" local
// time, " velmora_shell: " and the message, flushed at once. Every shell unit
// logs through ShellLog; the log has no file of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

void ShellLog(const std::string& message);

// Text from a page or a URL made fit for one log line: control bytes (below
// 32 and 127) removed and at most `limit` bytes kept, never cutting a UTF-8
// sequence in two.
std::string LogSafe(std::string_view text, size_t limit = 2000);
