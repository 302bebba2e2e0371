/*
 * Formats access log lines, appends them and rotates the file. PrepareAccessLog fills the
 * per-process State, which WriteAccessLog reads for every line. The log is opened by path anew for
 * each line, so a process follows a rotation done by another one. The size check then uses that
 * same descriptor, and its lock belongs to the file rather than to the path.
 */
#include "srv_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/unique_fd.hpp"

namespace {

constexpr size_t kMaxTargetBytes = 500;

struct TAccessLogState {
  std::string path;
  int max_kb = 5120;
  int keep = 3;
  bool enabled = false;
};

TAccessLogState& State() {
  static TAccessLogState state;
  return state;
}

// O_APPEND puts each write at the current end, whichever process wrote last; O_CREAT starts a new
// file after a rotation.
UniqueFd OpenLogForAppend(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
}

void AppendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    // With a signed char, 0xE9 would be negative and print as FFFFFFE9.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
}

// True when `path` still names the file open on `fd`: another child has not
// rotated it away while this one waited for the lock.
bool StillTheLog(int fd, const std::string& path) {
  struct stat open_st {
  }, path_st{};
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

// The size is checked without the lock, so the usual call stays cheap. When two children both find
// the file too large, the second gets the lock after the first has renamed it, sees that the path
// no longer names its file, and leaves the new log alone.
void RotateIfTooLarge(int fd, const TAccessLogState& st) {
  if (st.max_kb <= 0) return;
  // 5120 gives 5242880 bytes; a file of exactly that size is not rotated yet.
  const off_t limit = static_cast<off_t>(st.max_kb) * 1024;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || sb.st_size <= limit) return;
  if (::flock(fd, LOCK_EX) != 0) return;
  if (StillTheLog(fd, st.path)) RotateAccessLog();
  ::flock(fd, LOCK_UN);
}

}  // namespace

bool PrepareAccessLog(const std::string& path, int max_kb, int keep) {
  TAccessLogState& st = State();
  st = TAccessLogState{path, max_kb, keep, false};
  if (path.empty()) return false;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  // The descriptor closes at once: opening only creates the file and proves it can be written,
  // which also covers a folder that could not be made.
  st.enabled = OpenLogForAppend(path).Valid();
  return st.enabled;
}

bool AccessLogEnabled() { return State().enabled; }

std::string FormatAccessLogLine(time_t now, const TAccessLogEntry& entry) {
  // Binds by position, so the names must follow the member order of TAccessLogEntry.
  const auto& [peer, method, target, status, bytes, ms] = entry;
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Without a "?" find gives npos and the whole target stays. The cut comes before escaping, so
  // 500 bytes may grow to 2000 in the line.
  std::string_view path = target.substr(0, target.find('?')).substr(0, kMaxTargetBytes);

  std::string line = stamp;
  line += ' ';
  AppendEscaped(line, peer);
  line += " \"";
  AppendEscaped(line, method);
  line += ' ';
  AppendEscaped(line, path);
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(bytes);
  line += ' ';
  line += std::to_string(ms);
  line += "ms\n";
  return line;
}

void WriteAccessLog(std::string_view peer, std::string_view method, std::string_view target, int status, int64_t bytes,
                    int64_t ms) {
  const TAccessLogState& st = State();
  if (!st.enabled) return;
  std::string line = FormatAccessLogLine(
      ::time(nullptr), {.peer = peer, .method = method, .target = target, .status = status, .bytes = bytes, .ms = ms});
  UniqueFd fd = OpenLogForAppend(st.path);
  if (!fd.Valid()) return;
  if (::write(fd.Get(), line.data(), line.size()) < 0) return;
  RotateIfTooLarge(fd.Get(), st);
}

// Takes no lock itself; RotateIfTooLarge holds it around the call.
void RotateAccessLog() {
  const TAccessLogState& st = State();
  if (st.path.empty()) return;
  if (st.keep <= 0) {
    ::unlink(st.path.c_str());
    return;
  }
  auto numbered = [&st](int i) { return st.path + "." + std::to_string(i); };
  ::unlink(numbered(st.keep).c_str());
  // Runs from the highest number down, so no rename overwrites a file still to be moved. With
  // `keep` 3, .3 is deleted, .2 becomes .3, .1 becomes .2 and the log becomes .1. Numbers that do
  // not exist yet just fail to rename.
  for (int i = st.keep - 1; i >= 1; --i) ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  ::rename(st.path.c_str(), numbered(1).c_str());
}
