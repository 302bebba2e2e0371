#include "tools/vlm_crud_files.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "core/vlm_proc.hpp"
#include "tools/vlm_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxLinks = 40;
constexpr size_t kShowBytes = 16384;
constexpr int kLsTimeoutS = 60;
constexpr int32_t kLsOutputKb = 65536;

// Components of a path, the first one first; empty ones kept (skipped later).
std::vector<std::string> Components(const std::string& path) { return SplitByText("/", path); }

// openat2 refuses an escape with EXDEV, a magic link with ELOOP.
bool IsEscape(int error) { return error == EXDEV || error == ELOOP; }

struct TSplitPath {
  std::string parent;  // "." for a name directly in the project
  std::string leaf;
};

TSplitPath SplitParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

void RejectOutside(TCrudRun& run, const std::string& command, const std::string& path) {
  run.EmitLine("[CRUD:ERR] " + command + " rejected" + kCrudDash + "path outside project: " + path);
}

// Opens the block's file for writing; an invalid descriptor with errno set
// when it cannot be opened or is no regular file.
UniqueFd OpenForWrite(TCrudRun& run, const std::string& rel, bool append) {
  const TSplitPath split = SplitParent(rel);
  UniqueFd parent = MakeFoldersBeneath(run.project_fd.Get(), split.parent);
  if (!parent.Valid()) return parent;
  const int mode = append ? O_APPEND : O_TRUNC;
  UniqueFd fd = OpenBeneath(parent.Get(), split.leaf.empty() ? "." : split.leaf,
                            O_WRONLY | O_CREAT | mode | O_NONBLOCK | O_NOCTTY, 0666);
  struct stat st;
  if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.Reset();
    errno = EISDIR;
  }
  return fd;
}

int64_t SizeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

std::string ResolvePathLenient(const std::string& path, bool* gave_up) {
  if (gave_up) *gave_up = false;
  std::vector<std::string> pending = Components(path);
  std::reverse(pending.begin(), pending.end());  // next component at the back
  std::string current;
  size_t missing_from = std::string::npos;  // a prefix this long does not exist
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      const size_t slash = current.rfind('/');
      current.resize(slash == std::string::npos ? 0 : slash);
      if (current.size() < missing_from) missing_from = std::string::npos;
      continue;
    }
    const size_t before = current.size();
    current += "/" + c;
    if (missing_from != std::string::npos) continue;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) missing_from = current.size();
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (++links > kMaxLinks || n < 0) {
      if (gave_up) *gave_up = true;
      return path;
    }
    current.resize(before);
    const std::string link(target, static_cast<size_t>(n));
    if (link.starts_with('/')) current.clear();
    std::vector<std::string> more = Components(link);
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return current.empty() ? "/" : current;
}

std::string ConfinePath(const TCrudRun& run, const std::string& path) {
  std::string p = path;
  if (p.starts_with('/')) p.erase(0, 1);
  if (IsEchoOption(p)) p.clear();
  p = ReplaceAllText(p, "../", "");
  bool gave_up = false;
  const std::string full = ResolvePathLenient(run.project_dir + "/" + p, &gave_up);
  if (gave_up) return "";
  return (full + "/").starts_with(run.project_dir + "/") ? full : "";
}

std::string ProjectRelative(const TCrudRun& run, const std::string& full) {
  if (full.size() <= run.project_dir.size() + 1) return ".";
  return full.substr(run.project_dir.size() + 1);
}

UniqueFd OpenBeneath(int dir_fd, const std::string& rel, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return UniqueFd();
  }
}

UniqueFd MakeFoldersBeneath(int dir_fd, const std::string& rel) {
  UniqueFd current = OpenBeneath(dir_fd, ".", O_PATH | O_DIRECTORY);
  for (const std::string& c : Components(rel)) {
    if (!current.Valid()) break;
    if (c.empty() || c == ".") continue;
    if (::mkdirat(current.Get(), c.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
    current = OpenBeneath(current.Get(), c, O_PATH | O_DIRECTORY);
  }
  return current;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadHead(int fd, size_t limit, std::string& text) {
  text.clear();
  std::string buffer(std::min<size_t>(limit, 65536), '\0');
  while (text.size() < limit) {
    const size_t want = std::min(buffer.size(), limit - text.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  return true;
}

void WriteBlock(TCrudRun& run, const std::string& kind, const std::string& path, const std::string& body) {
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, kind, path);
  const bool append = kind == "APPEND";
  const std::string word = append ? "APPEND" : "CREATE";
  UniqueFd fd = OpenForWrite(run, ProjectRelative(run, full), append);
  const bool opened = fd.Valid();
  if (!opened && IsEscape(errno)) return RejectOutside(run, kind, path);
  int err = errno;
  if (opened) {
    // A file never makes a write wait: the deadline is now.
    const TWriteResult written = WriteAll(fd.Get(), body + "\n", MonotonicMs());
    if (written.status == EWrite::Ok) {
      if (!append) ::fchmod(fd.Get(), 0664);
      run.EmitLine("[CRUD:OK] " + word + " " + path + " (" + std::to_string(SizeOf(fd.Get())) + " bytes)");
      return;
    }
    err = written.err;
  }
  const std::string reason = ErrnoText(err);
  run.EmitError("crud_cli: cannot " + std::string(append ? "append to " : "write ") + full + "\n");
  run.EmitLine("[CRUD:ERR] " + word + " " + path + kCrudDash + "cannot " + (append ? "append" : "write") + ": " +
               reason);
}

void CrudRead(TCrudRun& run, const std::string& path) {
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, "READ", path);
  UniqueFd fd = OpenBeneath(run.project_fd.Get(), ProjectRelative(run, full), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.Valid() && IsEscape(errno)) return RejectOutside(run, "READ", path);
  struct stat st;
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    run.EmitLine("[CRUD:ERR] READ " + path + kCrudDash + "file not found");
    return;
  }
  std::string text;
  if (!ReadHead(fd.Get(), kShowBytes + 1, text)) {
    run.EmitLine("[CRUD:ERR] READ " + path + kCrudDash + "cannot read: " + ErrnoText(errno));
    return;
  }
  const bool cut = text.size() > kShowBytes;
  if (cut) text.resize(kShowBytes);
  run.EmitLine("[CRUD:INFO] READ " + path + ":");
  run.EmitText(text);
  run.EmitLine("");
  if (cut) run.EmitLine("[... truncated to first " + std::to_string(kShowBytes) + " bytes]");
}

bool DeleteTree(int dir_fd, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth >= kMaxDeleteDepth) return false;
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string n = entry->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  for (const std::string& n : names) ok = DeleteTree(::dirfd(dir.get()), n, depth + 1) && ok;
  dir.reset();
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

void CrudDelete(TCrudRun& run, const std::string& path, bool confirmed) {
  if (!confirmed) {
    run.EmitLine("[CRUD:ERR] DELETE " + path + kCrudDash + "missing %%CONFIRM:DELETE%% in response");
    return;
  }
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, "DELETE", path);
  if (full == run.project_dir) {
    run.EmitLine("[CRUD:ERR] DELETE rejected" + std::string(kCrudDash) +
                 "that is the project directory itself: " + path);
    return;
  }
  const TSplitPath split = SplitParent(ProjectRelative(run, full));
  UniqueFd parent = OpenBeneath(run.project_fd.Get(), split.parent, O_PATH | O_DIRECTORY);
  if (!parent.Valid() && IsEscape(errno)) return RejectOutside(run, "DELETE", path);
  struct stat st;
  if (!parent.Valid() || ::fstatat(parent.Get(), split.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    run.EmitLine("[CRUD:ERR] DELETE " + path + kCrudDash + "not found");
    return;
  }
  if (!DeleteTree(parent.Get(), split.leaf)) {
    run.EmitLine("[CRUD:ERR] DELETE " + path + kCrudDash + "could not delete everything");
    return;
  }
  run.EmitLine("[CRUD:OK] DELETE " + path);
}

void CrudMkdir(TCrudRun& run, const std::string& path) {
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, "MKDIR", path);
  UniqueFd folder = MakeFoldersBeneath(run.project_fd.Get(), ProjectRelative(run, full));
  if (!folder.Valid()) {
    if (IsEscape(errno)) return RejectOutside(run, "MKDIR", path);
    run.EmitLine("[CRUD:ERR] MKDIR " + path + kCrudDash + "cannot create: " + ErrnoText(errno));
    return;
  }
  // fchmod needs a descriptor that is more than O_PATH.
  UniqueFd readable = OpenBeneath(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (readable.Valid()) ::fchmod(readable.Get(), 0775);
  run.EmitLine("[CRUD:OK] MKDIR " + path);
}

namespace {

void ListFolder(TCrudRun& run, const std::string& label, const std::string& rel, const std::string& full) {
  UniqueFd folder;
  if (!full.empty()) folder = OpenBeneath(run.project_fd.Get(), rel, O_PATH | O_DIRECTORY);
  if (!folder.Valid()) {
    run.EmitLine("[CRUD:ERR] LIST " + label + kCrudDash + "directory not found");
    return;
  }
  run.EmitLine("[CRUD:INFO] LIST " + label + ":");
  run.EmitText(RunLs(run, folder.Get(), full));
  run.EmitLine("");
}

// A path naming the open folder itself, for a child that inherits nothing
// from the engine: the engine's descriptor seen through /proc.
std::string FolderPathOfFd(int fd, const std::string& fallback) {
  const std::string via_proc = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd) + "/";
  struct stat by_fd, by_path;
  if (::fstat(fd, &by_fd) == 0 && ::stat(via_proc.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
      by_fd.st_ino == by_path.st_ino) {
    return via_proc;
  }
  return fallback;
}

}  // namespace

void CrudList(TCrudRun& run, const std::string& path) {
  if (path.empty()) return CrudListProject(run);
  const std::string full = ConfinePath(run, path);
  ListFolder(run, path, full.empty() ? "" : ProjectRelative(run, full), full);
}

void CrudListProject(TCrudRun& run) { ListFolder(run, ".", ".", run.project_dir); }

void TCap::OnChunk(const std::string& data, bool is_stderr) {
  if (is_stderr) {
    run_.EmitError(data);
  } else {
    captured_ += data;
  }
}

std::string RunLs(TCrudRun& run, int folder_fd, const std::string& folder_path) {
  const std::string ls = FindProgram("ls", EnvText("PATH"));
  if (ls.empty()) RefuseCrud("no ls on this machine");
  TCap cap(run);
  TProcResult result;
  RunProcess(result, {.program = ls,
                      .args = {"-la", FolderPathOfFd(folder_fd, folder_path)},
                      .timeout_s = kLsTimeoutS,
                      .max_output_kb = kLsOutputKb,
                      .on_chunk = [&cap](const std::string& data, bool is_stderr) { cap.OnChunk(data, is_stderr); }});
  const std::string& text = cap.Captured();
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = text.find('\n', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return text.substr(at);
}
