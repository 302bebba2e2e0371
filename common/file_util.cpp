#include "common/file_util.hpp"

#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads exactly `size` bytes (fewer only at an unexpected end of file).
std::string ReadWhole(const std::string& path, bool throw_missing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (!throw_missing && errno == ENOENT) return {};
    throw EFileError(ErrnoText("cannot open", path));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) throw EFileError(ErrnoText("cannot stat", path));
  if (S_ISDIR(st.st_mode)) {
    if (!throw_missing) return {};
    throw EFileError("cannot read " + path + ": is a directory");
  }
  std::string data;
  // Files such as those of /proc report size 0: read them to their end.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  data.resize(sized ? static_cast<size_t>(st.st_size) : 0);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (sized) break;
      data.resize(data.size() + 65536);
    }
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFileError(ErrnoText("cannot read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (sized && got != data.size()) throw EFileError("cannot read " + path + ": file shrank while reading");
  data.resize(got);
  return data;
}

// Wildcard match of * and ? only (directory search semantics).
bool WildMatch(const char* pat, const char* s) {
  const char* star = nullptr;
  const char* retry = nullptr;
  while (*s) {
    if (*pat == '?' || *pat == *s) {
      ++pat;
      ++s;
    } else if (*pat == '*') {
      star = pat++;
      retry = s;
    } else if (star) {
      pat = star + 1;
      s = ++retry;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == 0;
}

}  // namespace

std::string ReadFileText(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return ReadWhole(path, false);
}

std::string ReadTextFile(const std::string& path) {
  const std::string raw = ReadWhole(path, true);
  std::string out;
  out.reserve(raw.size());
  const size_t n = raw.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = raw[i];
    if (c == '\r') {
      if (i + 1 < n && raw[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ResolveRealPath(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX + 1];
  static_assert(PATH_MAX == 4096);
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool IsNonFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FindOnSearchPath(const std::string& name, const std::string& searchPath) {
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    const std::string candidate = dir + name;
    if (IsNonFolder(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

int64_t FileSizeOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st{};
  if (name.find_first_of("*?") == std::string::npos) {
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int64_t size = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!WildMatch(name.c_str(), e->d_name)) continue;
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) size = st.st_size;
    break;
  }
  ::closedir(d);
  return size;
}
