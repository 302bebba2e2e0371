// Small stateless routines every supervisor unit shares: variable expansion
// for the configuration loader, the atomic file write behind every state,
// pid, token and flag file, size-based log rotation, the time-stamped log
// append, and the clock and file-name routines.
//
// Local date-times are wall-clock readings without a zone: a TLocalTime
// counts milliseconds from 1970-01-01 00:00 *as the local clock reads*, so
// adding a day always lands on the same clock time. Conversions to and from
// Unix time go through the C library's local zone (TZ).
#pragma once

#include <sys/types.h>

#include <cstdio>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TLocalTime = std::chrono::local_time<std::chrono::milliseconds>;

// "name" in double quotes, as messages show service and job names.
inline std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The text on the stream at once (a controlling terminal or pipe sees it
// before the next step).
void PrintFlushed(FILE* stream, const std::string& text);

// Replaces ${NAME} (looked up in `vars`, "name=value" lines, name compared
// without regard to case; empty when absent or when `vars` is null) and
// ${ENV:NAME} (the environment). Values are not scanned again.
std::string ExpandVars(std::string_view text, const std::vector<std::string>* vars);

// ReplaceFileAtomic (common/file_util.hpp) with its message in `error`.
[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode, std::string& error);

// When the file is larger than limit_kb KiB: drops path.keep, shifts
// path.i to path.(i+1) and renames path to path.1. Nothing for limit_kb <= 0.
void RotateLog(const std::string& path, int limit_kb, int keep);
// The same shift without the size check: path becomes path.1 (with keep < 1
// it is deleted).
void ShiftLogs(const std::string& path, int keep);

// Creates the folder, rotates, and appends NowStamp + two blanks + message +
// line feed. Never fails: a line that cannot be written is lost.
void AppendLogLine(const std::string& path, std::string_view message, int limit_kb, int keep);

// Local time as "yyyy-mm-dd hh:nn:ss".
std::string NowStamp();
std::string FormatLocalTime(TLocalTime t);

// Current Unix time in whole seconds.
int64_t UnixNow();

TLocalTime LocalNow();
TLocalTime LocalFromUnix(int64_t unix_seconds);
// A clock reading that the zone skips or shows twice maps to one of the
// moments the C library picks for it.
int64_t UnixFromLocal(TLocalTime t);

// Every byte outside A-Z a-z 0-9 - . _ becomes "_".
std::string SafeName(std::string_view name);

// Group id of a group name; false for an empty or unknown name.
bool LookUpGroup(const std::string& name, gid_t& gid);
