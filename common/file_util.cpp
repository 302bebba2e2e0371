/*
 * Reads whole files and replaces them through a temporary in the target's folder. Readers open
 * first and then examine the descriptor, so type and size belong to the file being read; their
 * failures throw. The replace path returns a result instead: it opens the folder once, then
 * creates, fills, syncs and renames relative to that descriptor. Helpers take the failure reason
 * from errno, so it must be set before they are called and not be disturbed in between.
 */
#include "common/file_util.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kFileWriteMs = 60000;

std::string FailText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + ErrnoText();
}

// Reads to the end: files such as those of /proc report size 0.
std::string ReadWhole(const std::string& path, bool throw_missing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // The file can vanish between the caller's stat and this open, so ENOENT still means an empty
    // result; other open errors throw.
    if (!throw_missing && errno == ENOENT) return {};
    throw EFileError(FailText("cannot open", path));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw EFileError(FailText("cannot stat", path));
  if (S_ISDIR(st.st_mode)) {
    if (!throw_missing) return {};
    throw EFileError("cannot read " + path + ": is a directory");
  }
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  // The size seen by fstat is the limit. If a 100-byte file grows to 120 during the read, the
  // first 100 bytes are returned; if it shrinks to 80, the size check below throws.
  const size_t limit = sized ? static_cast<size_t>(st.st_size) : SIZE_MAX;
  TReadAllResult got = ReadAllFd(fd.Get(), limit, sized ? limit : 0);
  if (!got.ok) {
    // FailText reads errno, which may have changed since the read failed.
    errno = got.err;
    throw EFileError(FailText("cannot read", path));
  }
  if (sized && got.data.size() != limit) throw EFileError("cannot read " + path + ": file shrank while reading");
  // The string is a member of a local, so without the move the return would copy the whole file.
  return std::move(got.data);
}

TReplaceResult Failed(const std::string& what, const std::string& path) {
  TReplaceResult r;
  r.ok = false;
  // A failed result carries a nonzero err even when errno was not set.
  r.err = errno != 0 ? errno : EIO;
  r.error = what + " " + path + ": " + ErrnoText(r.err);
  return r;
}

// `shown` is the folder as messages name it ("" or ending in "/").
TReplaceResult WriteAndRename(int dir_fd, const std::string& tmp, const std::string& name, const std::string& shown,
                              std::string_view content, mode_t mode) {
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return Failed("cannot create", shown + tmp);
  // The umask can take bits away from the mode given to openat; this sets them exactly, before any
  // content is written.
  if (::fchmod(fd.Get(), mode) != 0) return Failed("cannot set the mode of", shown + tmp);
  const TWriteResult written = WriteAll(fd.Get(), content, MonotonicMs() + kFileWriteMs);
  if (written.status != EWrite::Ok) {
    errno = written.err;
    return Failed("cannot write", shown + tmp);
  }
  // The content must reach storage before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.Get()) != 0) return Failed("cannot sync", shown + tmp);
  // Release hands over ownership so that the destructor does not close the number again. A close
  // error still stops the rename, leaving the old file in place.
  if (::close(fd.Release()) != 0) return Failed("cannot close", shown + tmp);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    return Failed("cannot rename " + shown + tmp + " to", shown + name);
  }
  return {};
}

TReplaceResult ReplaceIn(int dir_fd, const std::string& name, const std::string& shown, std::string_view content,
                         mode_t mode) {
  const std::string tmp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  // A temporary left by an earlier process with the same pid; unlink never
  // follows a symbolic link, and the exclusive create refuses one.
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  TReplaceResult result = WriteAndRename(dir_fd, tmp, name, shown, content, mode);
  // After success the temporary's name is gone through the rename. On failure the result already
  // holds its errno, so this call cannot disturb it.
  if (!result.ok) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return result;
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
      // Backtracking: the last star takes one more character and matching resumes after it. For
      // "a*c" on "abcc" the star first takes nothing, then "b", then "bc", and the final "c"
      // matches. Earlier stars need no retry.
      pat = star + 1;
      s = ++retry;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  // Text is used up, so the pattern matches only if nothing but stars was left.
  return *pat == 0;
}

}  // namespace

std::string ReadFileIfPresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return ReadWhole(path, false);
}

std::string ReadTextFileOrThrow(const std::string& path) {
  const std::string raw = ReadWhole(path, true);
  std::string out;
  out.reserve(raw.size());
  const size_t n = raw.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = raw[i];
    if (c == '\r') {
      // CR LF counts as one line end: "a\r\nb\rc\n" becomes "a\nb\nc" once the last feed is
      // dropped.
      if (i + 1 < n && raw[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  // Drops just one line feed, so "a\n\n" keeps an empty last line as "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TReplaceResult ReplaceFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  // "f" gives folder ".", "/f" gives "/", and "/d/f" gives "/d"; the shown prefixes are "", "/"
  // and "/d/".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string shown = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // The path is empty or ends in "/", so there is no entry to replace.
  if (name.empty()) {
    errno = EISDIR;
    return Failed("cannot create", path);
  }
  // Holding the folder open keeps the create, rename and cleanup in the same folder even if its
  // path is renamed meanwhile.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.Valid()) return Failed("cannot create", shown + "." + name + "." + std::to_string(::getpid()) + ".tmp");
  return ReplaceIn(dir_fd.Get(), name, shown, content, mode);
}

TReplaceResult ReplaceFileAtomicAt(int dir_fd, const std::string& name, std::string_view content, mode_t mode) {
  return ReplaceIn(dir_fd, name, "", content, mode);
}

std::string ResolveRealPath(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX + 1];
  static_assert(PATH_MAX == 4096);
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool IsNonFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t FileSizeOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st {};
  if (name.find_first_of("*?") == std::string::npos) {
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int64_t size = 0;
  while (const dirent* e = ::readdir(d)) {
    // With several matches the one readdir delivers first decides, and that order is not sorted.
    if (!WildMatch(name.c_str(), e->d_name)) continue;
    // A match that cannot be examined leaves the size at 0; no further entry is tried.
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) size = st.st_size;
    break;
  }
  ::closedir(d);
  return size;
}
