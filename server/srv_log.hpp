// Access log of the web server: one line per answered request, appended by
// the connection children on their own and rotated by size into numbered
// files (".1" newest). The parent calls PrepareAccessLog once before the
// first fork; children inherit the settings and call WriteAccessLog after
// each answer. Every failure is silent: the answer never depends on the log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Creates the log's folder and the file (mode 0640); logging is enabled only
// when that worked. An empty path disables logging. `max_kb` <= 0: never
// rotate; `keep` <= 0: rotation deletes the log.
bool PrepareAccessLog(const std::string& path, int max_kb, int keep);
bool AccessLogEnabled();

// Appends one line (one write call, so concurrent children never interleave
// within a line) and rotates when the file has grown past the limit. Only one
// child rotates a given file; the others see it has been rotated already.
void WriteAccessLog(std::string_view peer, std::string_view method, std::string_view target, int status, int64_t bytes,
                    int64_t ms);

// Drops "<log>.<keep>", shifts ".i" to ".i+1" and renames the log to ".1".
void RotateAccessLog();

// The line WriteAccessLog writes at local time `now`, line feed included:
// the target loses its query and is cut to 500 bytes; the double quote, the
// backslash, control bytes and bytes from 0x7F up are escaped in every field
// (\" \\ \xHH), so no request can forge or break a log line.
struct TAccessLogEntry {
  std::string_view peer{};
  std::string_view method{};
  std::string_view target{};
  int status = 0;
  int64_t bytes = 0;
  int64_t ms = 0;
};
std::string FormatAccessLogLine(time_t now, const TAccessLogEntry& entry);
