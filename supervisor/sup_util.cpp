/*
 * Expands configuration variables, rotates and appends logs, converts between Unix and local time,
 * and makes names fit for files. AppendLogLine drives the log path: it creates the folder, has
 * RotateLog measure the file and hand over to ShiftLogs when it is too large, and opens the path
 * after that, so the new line lands in the fresh file. Time passes through the C library's tm in
 * both directions: LocalFromTm turns a tm into a TLocalTime, and UnixFromLocal takes one apart
 * again for mktime.
 */
#include "sup_util.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// A log file that takes in nothing for this long loses the line.
constexpr int64_t kLogWriteMs = 5000;

// The first matching line wins and lines without "=" are passed over. The name ends at the first
// "=", so "A=b=c" gives "b=c" for A.
std::string LookupVar(std::string_view name, const std::vector<std::string>* vars) {
  if (vars == nullptr) return {};
  for (const auto& line : *vars) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameTextIgnoreCase(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  return {};
}

// Whatever exists and is not a folder counts as a file, links followed. `size` is written on
// success only.
bool IsFile(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// tm counts years from 1900 and months from 0: 5 March 2024 arrives as 124, 2, 5.
TLocalTime LocalFromTm(const tm& t, int ms) {
  using namespace std::chrono;
  const local_days day{year{t.tm_year + 1900} / month{static_cast<unsigned>(t.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(t.tm_mday)}};
  return TLocalTime{day} + hours{t.tm_hour} + minutes{t.tm_min} + seconds{t.tm_sec} + milliseconds{ms};
}

}  // namespace

std::string ExpandVars(std::string_view text, const std::vector<std::string>* vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      // A "${" with no closing brace is plain text: control falls through and copies it a
      // character at a time.
      if (close != std::string_view::npos) {
        const std::string_view name = text.substr(i + 2, close - i - 2);
        if (name.substr(0, 4) == "ENV:") {
          const std::string env_name(name.substr(4));
          // getenv needs a terminated string, hence the copy. An unset variable adds nothing.
          if (const char* v = std::getenv(env_name.c_str())) out += v;
        } else {
          out += LookupVar(name, vars);
        }
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode, std::string& error) {
  const TReplaceResult result = ReplaceFileAtomic(path, content, mode);
  error = result.error;
  return result.ok;
}

void RotateLog(const std::string& path, int limit_kb, int keep) {
  off_t size = 0;
  if (limit_kb <= 0 || !IsFile(path, &size)) return;
  // A file of exactly the limit stays: with limit_kb 1, 1024 bytes are kept and 1025 rotate. The
  // cast comes before the product, so a large limit does not overflow int.
  if (size <= static_cast<off_t>(limit_kb) * 1024) return;
  ShiftLogs(path, keep);
}

void ShiftLogs(const std::string& path, int keep) {
  if (keep < 1) {
    ::unlink(path.c_str());
    return;
  }
  ::unlink((path + "." + std::to_string(keep)).c_str());
  // Highest number first, or a rename would overwrite a log not yet moved. With keep 3: .3 is
  // deleted, .2 becomes .3, .1 becomes .2, and then the live file becomes .1.
  for (int i = keep - 1; i >= 1; --i) {
    const std::string from = path + "." + std::to_string(i);
    if (IsFile(from)) ::rename(from.c_str(), (path + "." + std::to_string(i + 1)).c_str());
  }
  ::rename(path.c_str(), (path + ".1").c_str());
}

void AppendLogLine(const std::string& path, std::string_view message, int limit_kb, int keep) {
  try {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has no folder to create. A failure goes into `ec` and is passed over; if
    // the folder is then missing, the open below fails and the line is dropped.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    RotateLog(path, limit_kb, keep);
    // Must follow the rotation: a descriptor opened earlier would stay with the renamed file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.Valid()) return;
    std::string line = NowStamp();
    line += "  ";
    line += message;
    line += '\n';
    (void)WriteAll(fd.Get(), line, MonotonicMs() + kLogWriteMs);
  } catch (...) {
    // A log line is never worth failing the caller.
  }
}

std::string FormatLocalTime(TLocalTime t) {
  using namespace std::chrono;
  // floor rounds to the earlier day even before 1970, so the time of day is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

std::string NowStamp() { return FormatLocalTime(LocalNow()); }

int64_t UnixNow() { return UnixSeconds(); }

TLocalTime LocalNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  ::localtime_r(&ts.tv_sec, &parts);
  return LocalFromTm(parts, static_cast<int>(ts.tv_nsec / 1000000));
}

TLocalTime LocalFromUnix(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  ::localtime_r(&t, &parts);
  return LocalFromTm(parts, 0);
}

int64_t UnixFromLocal(TLocalTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // Milliseconds are dropped here. 3725 seconds split into 1 hour, 2 minutes and 5 seconds below.
  const auto secs = floor<seconds>(t - day).count();
  tm parts{};
  parts.tm_year = static_cast<int>(ymd.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.tm_hour = static_cast<int>(secs / 3600);
  parts.tm_min = static_cast<int>(secs / 60 % 60);
  parts.tm_sec = static_cast<int>(secs % 60);
  // -1 leaves it to mktime to decide whether daylight saving time applies.
  parts.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&parts));
}

std::string SafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // The test is per byte, so a two-byte UTF-8 letter becomes "__". Different names can meet in
    // one result: "a/b" and "a b" both give "a_b".
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

bool LookUpGroup(const std::string& name, gid_t& gid) {
  if (name.empty()) return false;
  // Holds the strings that `grp` points to, so it must outlive every use of `found`. An entry that
  // does not fit makes the lookup fail.
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  // An unknown group is not an error to getgrnam_r: it returns 0 and leaves `found` null, so both
  // need checking.
  if (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid = found->gr_gid;
  return true;
}

void PrintFlushed(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
