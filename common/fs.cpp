/*
 * Answers path questions with one stat or lstat each, where a failure of that call counts as "no".
 * Small files are checked through the open descriptor and then read by the shared bounded reader.
 * Program lookup tests the search path's folders from left to right and stops at the first hit.
 */
#include "common/fs.hpp"
#include "common/file_util.hpp"

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool StatOf(const std::string& path, ELinks links, struct stat& st) {
  return (links == ELinks::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

}  // namespace

bool PathExists(const std::string& path, ELinks links) {
  struct stat st {};
  return StatOf(path, links, st);
}

bool IsFolder(const std::string& path, ELinks links) {
  struct stat st {};
  return StatOf(path, links, st) && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path, ELinks links) {
  struct stat st {};
  return StatOf(path, links, st) && S_ISREG(st.st_mode);
}

TSmallFile ReadSmallFile(const std::string& path, size_t limit, ELinks links) {
  TSmallFile result;
  const int no_follow = links == ELinks::NoFollow ? O_NOFOLLOW : 0;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  struct stat st {};
  // Type and size come from the descriptor, so the file checked is the file read, even if the path
  // is replaced meanwhile.
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  TReadAllResult read = ReadAllFd(fd.Get(), limit, static_cast<size_t>(st.st_size));
  result.ok = read.ok;
  result.over_limit = read.over_limit;
  // Bytes that came before a read error are dropped, so text stays empty unless ok is true.
  if (read.ok) result.text = std::move(read.data);
  return result;
}

std::string EnvText(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::string FindOnPath(const std::string& name, const std::string& search_path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsNonFolder(name) ? name : "";
  size_t start = 0;
  // For "a:b" start goes 0, 2, 4 and the loop ends past size 3. A trailing colon gives one last
  // empty entry, which is skipped.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    const std::string candidate = dir + name;
    // X_OK also succeeds for searchable folders, hence the non-folder test.
    if (IsNonFolder(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string FindOnPath(const std::string& name) { return FindOnPath(name, EnvText("PATH")); }
