/*
 * Keeps one process-wide list of opened root folders and resolves item texts against it, handing
 * back descriptors rather than path strings. LoadZones must run first, because lookups read the
 * list it fills. From there a text passes through ParseZonePath, which copies the matching zone,
 * and WalkToParent, which steps down from a duplicate of the root descriptor. The remaining
 * helpers take a folder or file descriptor, so listing, stat and writing act on what was opened
 * even if a name changes meanwhile. Failures either raise EFs with a client-readable text or
 * return false and leave errno for the caller.
 */
#include "tools/vlm_zones.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const size_t kMaxNameBytes = 255;
const size_t kMaxLinkBytes = 4095;

// Built on first use and shared without a lock. References obtained from it, including FindZone's
// result, dangle once LoadZones clears the list.
TZones& Zones() {
  static TZones zones;
  return zones;
}

// A null result means there is no wording for the number, and ErrnoText then prints the number
// itself, as in "a: error 5".
const char* ErrnoReason(int error_number) {
  switch (error_number) {
    case EPERM:
    case EACCES:
      return "permission denied";
    case ENOENT:
      return "not found";
    case EEXIST:
      return "already exists";
    case EXDEV:
      return "cannot move across file systems";
    case ENOTDIR:
      return "not a folder";
    case EISDIR:
      return "is a folder";
    case EINVAL:
      return "not possible (for example a folder into itself)";
    case ENOSPC:
      return "no space left";
    case ENOTEMPTY:
      return "folder is not empty";
    case ELOOP:
      return "a symbolic link is in the way (links are not followed)";
    default:
      return nullptr;
  }
}

// May leave `zone` partly filled when it returns false, so the caller has to discard it then.
bool AcceptZone(const Json& element, TZone& zone) {
  if (!element.is_object()) return false;
  zone.name = JsonStr(element, "name");
  const std::string path = JsonStr(element, "path");
  const Json* rw = JsonMember(element, "rw");
  // Write access needs a JSON boolean true; a string "true" or the number 1 leaves the zone
  // read-only.
  zone.rw = rw && rw->is_boolean() && rw->get<bool>();
  if (zone.name.empty() || path.empty()) return false;
  // Only the folders made here get 0755, set on a descriptor that cannot
  // have been swapped for a link.
  TRealDir root = zone.rw ? MakeRealDir(path, {.mode = 0755, .exact_mode = true}).dir : OpenRealDir(path);
  if (!root.Valid()) return false;
  struct stat st {};
  if (::fstat(root.Fd(), &st) != 0) return false;
  // The path is taken from the opened folder, not from the request text, so the two can differ.
  zone.path = root.Path();
  // Shared ownership lets copies of a TZone, such as the one in TZonePath, use the same open root
  // and keep it alive after the list is cleared.
  zone.root = std::make_shared<const TRealDir>(std::move(root));
  // The owner is read from the open descriptor, so the check applies to the very folder that was
  // opened. A read-write zone passes whoever owns it.
  return zone.rw || st.st_uid == ::getuid();
}

}  // namespace

void RaiseFs(const std::string& message) { throw EFs(message); }

void RaiseErrno(const std::string& subject) { throw EFs(ErrnoText(subject, errno)); }

std::string ErrnoText(const std::string& subject) { return ErrnoText(subject, errno); }

std::string ErrnoText(const std::string& subject, int error_number) {
  const char* reason = ErrnoReason(error_number);
  return subject + ": " + (reason ? reason : "error " + std::to_string(error_number));
}

void LoadZones(const Json& request) {
  TZones& zones = Zones();
  // Clearing comes before validation, so a request without a usable list leaves no zones from the
  // previous one behind.
  zones.clear();
  const Json* list = JsonMember(request, "zones");
  if (!list || !list->is_array()) RaiseFs("no zones in the request");
  for (const Json& element : *list) {
    TZone zone;
    if (AcceptZone(element, zone)) zones.push_back(std::move(zone));
  }
}

const TZones& CurrentZones() { return Zones(); }

const TZone& FindZone(const std::string& name) {
  // With duplicate names the earliest accepted zone wins and later ones cannot be reached by name.
  for (const TZone& zone : Zones()) {
    if (zone.name == name) return zone;
  }
  RaiseFs("unknown zone: " + name);
}

TZonePath ParseZonePath(const std::string& text) {
  // Only the first colon separates, so "a:b:c" means zone "a" and item "b:c". Later colons are
  // ordinary name characters.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) RaiseFs("a path looks like zone:folder/file");
  TZonePath result{FindZone(text.substr(0, colon)), {}};
  const std::string rest = text.substr(colon + 1);
  // The pieces are later passed to openat as C strings, which would end at a NUL and name a
  // different item.
  if (rest.find('\0') != std::string::npos) RaiseFs("bad path");
  size_t from = 0;
  // The bound includes rest.size(), so the last piece is handled like the others. For "a/b" the
  // pieces start at 0 and 2, then `from` becomes 4 and the loop ends. "a/" yields a final empty
  // piece, which is dropped.
  while (from <= rest.size()) {
    size_t slash = rest.find('/', from);
    if (slash == std::string::npos) slash = rest.size();
    std::string piece = rest.substr(from, slash - from);
    from = slash + 1;
    if (piece == "..") RaiseFs("\"..\" is not allowed in a path");
    if (!piece.empty() && piece != ".") result.parts.push_back(std::move(piece));
  }
  return result;
}

void CheckName(const std::string& name) {
  // The explicit length 2 puts the NUL into the search set; a plain literal would stop before it
  // and look for "/" alone.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    RaiseFs("not a valid name: " + name);
  }
}

void RequireWritable(const TZone& zone) {
  if (!zone.rw) {
    RaiseFs("\"" + zone.name + "\" is read-only: you can look at it and copy from it, nothing else");
  }
}

UniqueFd OpenZoneRoot(const TZone& zone) {
  // No system call runs when the zone has no root, so errno is preset to keep RaiseErrno from
  // reporting a stale value.
  errno = EBADF;
  UniqueFd fd = zone.root ? zone.root->Reopen() : UniqueFd();
  if (!fd.Valid()) RaiseErrno("cannot open " + zone.name);
  return fd;
}

UniqueFd WalkToParent(const TZone& zone, const std::vector<std::string>& parts, std::string& last) {
  UniqueFd folder = OpenZoneRoot(zone);
  // Writing `i + 1 < size` avoids the unsigned wrap of `size - 1` for an empty list. For
  // {"a","b","c"} it opens "a", then "b" inside it, and leaves "c" in `last` unopened.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(folder.Get(), parts[i].c_str(), kDirFlags));
    if (!next.Valid()) RaiseErrno(parts[i]);
    folder = std::move(next);
  }
  last = parts.empty() ? std::string() : parts.back();
  return folder;
}

UniqueFd OpenZoneDir(const std::string& text, TZone& zone) {
  TZonePath path = ParseZonePath(text);
  zone = path.zone;
  std::string last;
  UniqueFd parent = WalkToParent(zone, path.parts, last);
  // ParseZonePath never stores empty pieces, so an empty `last` means the text named the zone
  // itself, as "zone:" or "zone:/" does.
  if (last.empty()) return parent;
  UniqueFd folder(::openat(parent.Get(), last.c_str(), kDirFlags));
  if (!folder.Valid()) RaiseErrno(last);
  return folder;
}

bool StatNoFollow(int folder_fd, const std::string& name, struct stat& info) {
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string TypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "link";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  return "other";
}

std::string OctalText(uint64_t value, int min_digits) {
  std::string digits;
  // Digits come out lowest first and are therefore inserted at the front: 420 gives 4, 4, 6 and
  // reads "644". Zero produces no digits and relies on the padding, "000" for a minimum of 3.
  for (; value != 0; value /= 8) digits.insert(digits.begin(), static_cast<char>('0' + value % 8));
  if (digits.size() < static_cast<size_t>(min_digits)) {
    digits.insert(0, static_cast<size_t>(min_digits) - digits.size(), '0');
  }
  return digits;
}

Json EntryObject(const std::string& name, const struct stat& info, int folder_fd) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["type"] = TypeName(info.st_mode);
  entry["size"] = static_cast<int64_t>(info.st_size);
  entry["mtime"] = static_cast<int64_t>(info.st_mtime);
  // The mask keeps the permission, set-id and sticky bits and drops the file type. Three is only a
  // minimum, so a set-user-id file shows four digits, such as "4755".
  entry["mode"] = OctalText(info.st_mode & 07777, 3);
  if (S_ISLNK(info.st_mode) && folder_fd != -1) {
    char target[kMaxLinkBytes];
    const ssize_t n = ::readlinkat(folder_fd, name.c_str(), target, sizeof target);
    // readlinkat adds no terminating NUL, so the string is built from the returned length. If the
    // link cannot be read, the entry simply lacks "link".
    if (n > 0) entry["link"] = std::string(target, static_cast<size_t>(n));
  }
  return entry;
}

UniqueFd OpenRegularFile(int folder_fd, const std::string& name, int flags, mode_t mode, const std::string& subject,
                         struct stat& info) {
  // Without O_NONBLOCK, opening a FIFO could hang before its type can be checked.
  UniqueFd fd(::openat(folder_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  // A FIFO without a reader refuses a writer that will not wait.
  if (!fd.Valid() && errno == ENXIO) RaiseFs("not a regular file");
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) RaiseErrno(subject);
  // The type comes from fstat on the open descriptor, so it cannot differ from the file that is
  // returned.
  if (!S_ISREG(info.st_mode)) RaiseFs("not a regular file");
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) RaiseErrno(subject);
  return fd;
}

// Repeats after short writes. With 10 bytes at offset 100 and 4 taken, the next call writes 6
// bytes at 104. On failure, earlier bytes may already be written.
bool WriteFully(int fd, const char* data, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied for callers that report it.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

bool ReadEntryNames(int folder_fd, size_t max_names, std::vector<std::string>& names, bool& truncated) {
  names.clear();
  truncated = false;
  // Rewinds so that a descriptor that was already listed yields its entries from the start again.
  if (::lseek(folder_fd, 0, SEEK_SET) < 0) return false;
  // On the stack: a walk lists one folder at a time, and no allocation per folder.
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t n = ::getdents64(folder_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length, so the step is the record's own d_reclen. It is taken before the
      // skip below, which would otherwise loop forever on ".".
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Tested only once a further real name has turned up: with max_names 2, a folder of exactly
      // two entries is not marked truncated, a third entry marks it.
      if (names.size() == max_names) {
        truncated = true;
        return true;
      }
      names.emplace_back(name);
    }
  }
}

void LoadRequestZones(const Json& request) { LoadZones(request); }

std::vector<std::string> ZonePaths(bool rw) {
  std::vector<std::string> paths;
  for (const TZone& zone : Zones()) {
    if (zone.rw == rw) paths.push_back(zone.path);
  }
  return paths;
}

void ResolveZoneCwd(const std::string& text, std::string& real_path, bool& is_rw) {
  TZone zone;
  UniqueFd folder = OpenZoneDir(text, zone);
  // Both outputs are assigned only after the folder has been opened, so a raise leaves the
  // caller's values untouched. The path is asked of the descriptor, not assembled from the text.
  real_path = RealPathOfFd(folder.Get());
  is_rw = zone.rw;
}
