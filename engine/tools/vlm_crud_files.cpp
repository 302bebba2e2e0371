/*
 * Carries out the file commands of a reply inside the project folder. A path passes two gates: it
 * is first resolved and compared as text, then opened with openat2 starting from run.project_fd,
 * so a link that changes between the two steps and leads out is still stopped by the kernel.
 * Writers create the parent folder and then work on the last name relative to its descriptor.
 * Helpers hand failures back as errno or an error number, and the command functions turn them into
 * result lines, with EXDEV and ELOOP reported as a path outside the project. Listings come from a
 * child ls, collected through TCap.
 */
#include "tools/vlm_crud_files.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "core/vlm_proc.hpp"
#include "tools/vlm_fs_remove.hpp"
#include "tools/vlm_fs_replace.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Bounds the links followed in one resolve, so a loop of links ends: the 41st one gives up.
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

// "src/a/b.txt" gives "src/a" and "b.txt". The project itself arrives as "." and gives "." twice,
// which a later write fails on as a folder.
TSplitPath SplitParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

void RejectOutside(TCrudRun& run, const std::string& command, const std::string& path) {
  run.EmitLine("[CRUD:ERR] " + command + " rejected" + kCrudDash + "path outside project: " + path);
}

// A regular file (or, with O_CREAT, a new one) beneath the folder, without
// following a link; an invalid descriptor with errno set otherwise.
UniqueFd OpenRegularBeneath(int folder_fd, const std::string& leaf, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end. The resolve flags also
  // refuse a mount point (EXDEV) and a link (ELOOP).
  UniqueFd fd = OpenBeneath(folder_fd, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666,
                            RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS);
  struct stat st;
  if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.Reset();
    // Set after Reset, since closing may change errno. EISDIR stands here for anything that is not
    // a regular file, devices and FIFOs included.
    errno = EISDIR;
  }
  return fd;
}

// APPEND: a failed write takes the file back to its old length.
int AppendToFile(int folder_fd, const std::string& leaf, const std::string& text) {
  UniqueFd fd = OpenRegularBeneath(folder_fd, leaf, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd.Valid()) return errno;
  struct stat st;
  // The length before the write, or -1 when unknown, in which case nothing is cut back. If a write
  // to a 100-byte file fails after 30 bytes, the file returns to 100; a file just created stays,
  // with length 0.
  const off_t old_size = ::fstat(fd.Get(), &st) == 0 ? st.st_size : -1;
  // A file never makes a write wait: the deadline is now.
  const TWriteResult written = WriteAll(fd.Get(), text, MonotonicMs());
  if (written.status == EWrite::Ok) return 0;
  // The write's error is the one reported, whether or not the length comes back.
  [[maybe_unused]] const int restored = old_size >= 0 ? ::ftruncate(fd.Get(), old_size) : 0;
  return written.err;
}

// CREATE and UPDATE: the new content replaces the old one as a whole, so a
// full disk or any other failure leaves the old file as it was. An existing
// file keeps its mode and owner; a new one gets 0664.
int ReplaceFile(int folder_fd, const std::string& leaf, const std::string& text) {
  struct stat st {};
  const bool exists = ::fstatat(folder_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // ConfinePath has already followed the links it could, so a link found here normally appeared
  // since. ELOOP makes WriteBlock report it as outside the project.
  if (exists && S_ISLNK(st.st_mode)) return ELOOP;
  if (exists && !S_ISREG(st.st_mode)) {
    // The open tells why it is no file to write (a FIFO without a reader, a folder).
    const UniqueFd fd = OpenRegularBeneath(folder_fd, leaf, O_WRONLY);
    return fd.Valid() ? EISDIR : errno;
  }
  const TContentReplace result =
      ReplaceFileContent(folder_fd, leaf, text, exists ? st.st_mode : 0664, exists ? &st : nullptr);
  if (result.status == EReplace::Done) return 0;
  if (result.status == EReplace::Failed) return result.err;
  // A folder that takes no new file but holds a writable one: in place.
  UniqueFd fd = OpenRegularBeneath(folder_fd, leaf, O_WRONLY | O_TRUNC);
  if (!fd.Valid()) return errno;
  const TWriteResult written = WriteAll(fd.Get(), text, MonotonicMs());
  return written.status == EWrite::Ok ? 0 : written.err;
}

// Taken from the folder entry after the write, so APPEND reports the whole file: body "ab" added
// to 10 bytes shows 13, its line feed included.
int64_t SizeOf(int folder_fd, const std::string& leaf) {
  struct stat st;
  return ::fstatat(folder_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The path as ConfinePath takes it before resolving: one "/" first dropped,
// echo options emptied, every "../" removed.
std::string NormalisedProjectPath(const std::string& path) {
  // "/src/../../etc/x" becomes "src/etc/x" and so stays inside instead of being refused. A final
  // ".." has no slash after it and survives; the resolve and the prefix test then judge it.
  std::string p = path;
  if (p.starts_with('/')) p.erase(0, 1);
  if (IsEchoOption(p)) p.clear();
  return ReplaceAllText(p, "../", "");
}

// The full path of a normalised project path, or "" when outside.
std::string ConfineNormalised(const TCrudRun& run, const std::string& p) {
  bool gave_up = false;
  const std::string full = ResolvePathLenient(run.project_dir + "/" + p, &gave_up);
  if (gave_up) return "";
  // The slash added to both sides makes the test end at a whole component: "/w/app2/" does not
  // start with "/w/app/", while the project folder itself passes.
  return (full + "/").starts_with(run.project_dir + "/") ? full : "";
}

}  // namespace

// Works through a stack of components, replacing each link by the components of its target.
// Components that do not exist are kept as text, so the path of a file still to be created
// resolves too. The path is taken from the root: "a/b" gives "/a/b".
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
      // At the root there is nothing to cut, so ".." stays there.
      current.resize(slash == std::string::npos ? 0 : slash);
      // Going up past the missing part turns the link checks on again. With "/p/new" missing,
      // missing_from is 6; ".." leads back to "/p", length 2, and the next name may be a link once
      // more.
      if (current.size() < missing_from) missing_from = std::string::npos;
      continue;
    }
    const size_t before = current.size();
    current += "/" + c;
    // Nothing below a missing prefix can exist, so there is no link to look for.
    if (missing_from != std::string::npos) continue;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) missing_from = current.size();
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    // The caller gets its input back unresolved, and only the flag tells; ConfineNormalised
    // refuses such a path.
    if (++links > kMaxLinks || n < 0) {
      if (gave_up) *gave_up = true;
      return path;
    }
    // The link's own name is dropped, so a relative target starts in the folder holding the link.
    // For "/p/l/x" with l pointing to "../q" the result is "/q/x".
    current.resize(before);
    const std::string link(target, static_cast<size_t>(n));
    if (link.starts_with('/')) current.clear();
    std::vector<std::string> more = Components(link);
    // Pushed in reverse, which puts the target's first component at the back, ahead of what
    // remained of the path.
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return current.empty() ? "/" : current;
}

std::string ConfinePath(const TCrudRun& run, const std::string& path) {
  return ConfineNormalised(run, NormalisedProjectPath(path));
}

// Resolves only the folder and keeps the last name as written. If docs/cur is a link to v2,
// ConfinePath gives docs/v2 but this gives docs/cur, which lets DELETE remove the link itself.
std::string ConfineEntry(const TCrudRun& run, const std::string& path) {
  const std::string p = NormalisedProjectPath(path);
  std::vector<std::string> parts;
  for (std::string& c : Components(p)) {
    if (!c.empty() && c != ".") parts.push_back(std::move(c));
  }
  // An empty path or a final ".." has no last name that could be kept, so the whole path is
  // resolved.
  if (parts.empty() || parts.back() == "..") return ConfineNormalised(run, p);
  const std::string leaf = parts.back();
  parts.pop_back();
  std::string parent;
  for (const std::string& c : parts) parent += c + "/";
  const std::string folder = ConfineNormalised(run, parent);
  if (folder.empty()) return "";
  return (folder == "/" ? "" : folder) + "/" + leaf;
}

// Expects a path that passed one of the confine functions and does not check it again. With the
// project "/w/app", "/w/app/src/a" gives "src/a" and "/w/app" gives ".".
std::string ProjectRelative(const TCrudRun& run, const std::string& full) {
  if (full.size() <= run.project_dir.size() + 1) return ".";
  return full.substr(run.project_dir.size() + 1);
}

UniqueFd OpenBeneath(int dir_fd, const std::string& rel, int flags, unsigned mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode is given without a flag that creates a file.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means the kernel could not rule out a rename or mount during the lookup, so the open
    // is tried again. On other errors errno is left for the caller.
    if (errno != EINTR && errno != EAGAIN) return UniqueFd();
  }
}

// Goes down one folder at a time, each opened from the descriptor of the one above. Folders made
// before a failure stay.
UniqueFd MakeFoldersBeneath(int dir_fd, const std::string& rel) {
  UniqueFd current = OpenBeneath(dir_fd, ".", O_PATH | O_DIRECTORY);
  for (const std::string& c : Components(rel)) {
    if (!current.Valid()) break;
    if (c.empty() || c == ".") continue;
    // EEXIST may also mean a file of that name; the open with O_DIRECTORY then fails with ENOTDIR.
    if (::mkdirat(current.Get(), c.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
    current = OpenBeneath(current.Get(), c, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_XDEV);
  }
  return current;
}

bool ReadHead(int fd, size_t limit, std::string& text) {
  text.clear();
  std::string buffer(std::min<size_t>(limit, 65536), '\0');
  // A read may return fewer bytes than asked for, so it repeats until the limit or the end of the
  // file.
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

// CREATE and UPDATE share one way and both report as CREATE; only a rejection names the kind used
// in the reply. The body has no final line feed, so one is added, and an empty body gives a file
// of 1 byte.
void WriteBlock(TCrudRun& run, const std::string& kind, const std::string& path, const std::string& body) {
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, kind, path);
  const bool append = kind == "APPEND";
  const std::string word = append ? "APPEND" : "CREATE";
  const TSplitPath split = SplitParent(ProjectRelative(run, full));
  const std::string leaf = split.leaf.empty() ? "." : split.leaf;
  UniqueFd parent = MakeFoldersBeneath(run.project_fd.Get(), split.parent);
  // Saved at once, before another call can change errno. It counts only when the parent is
  // invalid; otherwise the write's result replaces it.
  int err = errno;
  if (parent.Valid()) {
    err = append ? AppendToFile(parent.Get(), leaf, body + "\n") : ReplaceFile(parent.Get(), leaf, body + "\n");
  }
  if (err == 0) {
    run.EmitLine("[CRUD:OK] " + word + " " + path + " (" + std::to_string(SizeOf(parent.Get(), leaf)) + " bytes)");
    return;
  }
  if (IsEscape(err)) return RejectOutside(run, kind, path);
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
  // One byte more than is shown tells whether the file goes on: 16384 bytes are shown whole, 16385
  // are cut.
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

bool DeleteTree(int dir_fd, const std::string& name) {
  TRemoveResult result;
  return RemoveTreeBelow(dir_fd, name, 0, result);
}

void CrudDelete(TCrudRun& run, const std::string& path, bool confirmed) {
  if (!confirmed) {
    run.EmitLine("[CRUD:ERR] DELETE " + path + kCrudDash + "missing %%CONFIRM:DELETE%% in response");
    return;
  }
  const std::string full = ConfinePath(run, path);
  if (full.empty()) return RejectOutside(run, "DELETE", path);
  // Compared after resolving, so ".", "src/.." and a link to the project folder are all caught.
  if (full == run.project_dir) {
    run.EmitLine("[CRUD:ERR] DELETE rejected" + std::string(kCrudDash) +
                 "that is the project directory itself: " + path);
    return;
  }
  // The entry the path names, a link as the link: its target stays.
  const std::string entry = ConfineEntry(run, path);
  if (entry.empty() || entry == run.project_dir) return RejectOutside(run, "DELETE", path);
  const TSplitPath split = SplitParent(ProjectRelative(run, entry));
  // Opened, not created: a missing parent becomes "not found" below.
  UniqueFd parent = OpenBeneath(run.project_fd.Get(), split.parent, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_XDEV);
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
  // The umask also trims the mode given to mkdirat, so 0775 is set here. This reaches the last
  // folder only, also when it already existed; a failure does not change the result line.
  if (readable.Valid()) ::fchmod(readable.Get(), 0775);
  run.EmitLine("[CRUD:OK] MKDIR " + path);
}

namespace {

void ListFolder(TCrudRun& run, const std::string& label, const std::string& rel, const std::string& full) {
  UniqueFd folder;
  // An empty full path means ConfinePath refused it; the reply then gets the same line as for a
  // missing folder.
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
  // The final slash makes ls list the folder behind the /proc link instead of the link. The device
  // and inode comparison proves it is the same folder; without a usable /proc the plain path is
  // taken. The descriptor must stay open until ls has ended.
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

// Errors of ls go straight into the run's error text, while its output is held back until RunLs
// has cut off the first lines.
void TCap::OnChunk(const std::string& data, bool is_stderr) {
  if (is_stderr) {
    run_.EmitError(data);
  } else {
    captured_ += data;
  }
}

std::string RunLs(TCrudRun& run, int folder_fd, const std::string& folder_path) {
  const std::string ls = FindOnPath("ls");
  // This refuses the whole run, not just the listing: RunCrud drops the results collected so far.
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
  // Skips three lines, normally the total and the entries "." and "..". An empty folder, or output
  // with fewer than three line feeds, gives "".
  for (int i = 0; i < 3; ++i) {
    at = text.find('\n', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return text.substr(at);
}
