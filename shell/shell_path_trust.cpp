/*
 * Walks from "/" towards a path one open folder at a time and judges the owner and mode of each,
 * so that the folder checked is the very one the next name is looked up in. UnsafeOwnFile first
 * resolves the folder, because the walk refuses links, then runs the walk, and looks at the file
 * last. In the two checks an empty string means passed, while from ResolveFolderOf it means
 * failure.
 */
#include "shell_path_trust.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

std::string ModeText(mode_t mode) {
  // The mask leaves at most four octal digits, so 8 bytes suffice: a /tmp folder gives "1777".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    // Skips empty names: "/home//a/" gives "home" and "a".
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool OwnerMayTrust(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why the folder `shown`, open at `dir`, lets another user change its entry
// `name`; "" when it does not.
std::string FolderProblem(int dir, const std::string& shown, const std::string& name) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return "cannot look at the folder " + shown + ": " + ErrnoText();
  if (!OwnerMayTrust(st.st_uid))
    return "the folder " + shown + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // 022 is the write bit of group and of others. With neither set, the entry need not be looked
  // at.
  if ((st.st_mode & 022) == 0) return "";
  const std::string open =
      "the folder " + shown + " can be written by group or others (mode " + ModeText(st.st_mode) + ")";
  if ((st.st_mode & S_ISVTX) == 0) return open + " and is not sticky";
  struct stat entry {};
  // A file not made yet is the user's own only if it is when it is used.
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return "";
  // Stricter than the folder rule: in a sticky folder even root's entry fails for an ordinary
  // user.
  if (entry.st_uid != ::geteuid()) return open + " and its entry " + name + " is not the user's own";
  return "";
}

}  // namespace

std::string UnsafeFolderOnPath(const std::string& path) {
  const std::vector<std::string> names = Names(path);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string shown = "/";
  for (size_t i = 0; i < names.size(); ++i) {
    if (!dir.Valid()) return "cannot open the folder " + shown + ": " + ErrnoText();
    const std::string why = FolderProblem(dir.Get(), shown, names[i]);
    if (!why.empty()) return why;
    // For "/home/u/f" the rounds check "/", "/home" and "/home/u". The last name is never opened
    // here.
    if (i + 1 == names.size()) break;
    // With O_DIRECTORY and O_NOFOLLOW a link fails to open, and the next round reports it. O_PATH
    // needs no read permission on the folder.
    dir = UniqueFd(::openat(dir.Get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    shown += (shown.size() > 1 ? "/" : "") + names[i];
  }
  return "";
}

std::string ResolveFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/", "/a/f" gives "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string real = ResolveRealPath(folder);
  if (real.empty() || name.empty()) return "";
  return (real == "/" ? "" : real) + "/" + name;
}

std::string UnsafeOwnFile(const std::string& what, const std::string& path, bool must_exist) {
  const std::string resolved = ResolveFolderOf(path);
  if (resolved.empty()) return "cannot find the folder of " + what + " " + path + ": " + ErrnoText();
  const std::string folder = UnsafeFolderOnPath(resolved);
  if (!folder.empty()) return folder;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) {
    return errno == ENOENT && !must_exist ? "" : "cannot open " + what + " " + resolved + ": " + ErrnoText();
  }
  if (S_ISLNK(st.st_mode)) return what + " " + resolved + " is a link";
  // O_NONBLOCK keeps a named pipe from hanging the open. The fstat refills st, so the tests below
  // judge the opened file, even if the name was swapped after lstat.
  const UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return "cannot open " + what + " " + resolved + ": " + ErrnoText();
  if (!S_ISREG(st.st_mode)) return what + " " + resolved + " is not a regular file";
  if (st.st_uid != ::geteuid())
    return what + " " + resolved + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & 022)
    return what + " " + resolved + " can be written by group or others (mode " + ModeText(st.st_mode) + ")";
  return "";
}
