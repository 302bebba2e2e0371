/*
 * Carries out delete, empty-trash and copy requests on folder descriptors and single names, not on
 * full paths. A delete outside the trash is one rename into it; inside the trash, and when
 * emptying it, items go through RemoveCounted, which charges them to one running count per
 * request. A copy recurses through CopyTreeAt, with its counters and buffer shared by all levels
 * in TCopyWalk. Failures and passed limits leave by raising, so a reply is built only after the
 * work has succeeded.
 */
#include "tools/vlm_fs_tree.hpp"

#include "tools/vlm_fs.hpp"
#include "tools/vlm_fs_remove.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {

// O_NOFOLLOW makes the open fail if the name is a link, even one put there after the item's status
// was read.
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int32_t kMaxDeleted = 200000;
const int32_t kMaxCopied = 20000;
const int64_t kMaxCopyBytes = 2147483648;
const size_t kCopyBuffer = 65536;
const int kMaxCopyNumber = 999;
const size_t kMaxNameBytes = 255;
const int kMaxAncestors = 4096;
const char kTrash[] = ".trash";

UniqueFd OpenFolderAt(int folder_fd, const std::string& name) {
  return UniqueFd(::openat(folder_fd, name.c_str(), kDirFlags));
}

// The top folder has depth 0, so depths 0 to 255 pass and a folder at 256 raises.
void CheckDepth(int depth, const std::string& name) {
  if (depth >= kMaxTreeDepth) RaiseFs("folders are nested too deeply: " + name);
}

// The names of a folder, enough of them to reach `room` more items (one more
// than that shows the limit was passed).
std::vector<std::string> NamesOf(int folder_fd, int32_t room, const std::string& subject) {
  std::vector<std::string> names;
  bool more = false;
  // With 19990 items copied, room is 10 and up to 11 names are read; the eleventh takes the count
  // to 20001, and CopyTreeAt raises there. `more` can therefore be ignored.
  const size_t max_names = room > 0 ? static_cast<size_t>(room) + 1 : 1;
  if (!ReadEntryNames(folder_fd, max_names, names, more)) RaiseErrno(subject);
  return names;
}

// One removal under the shared item limit; raises when the limit is passed.
TRemoveResult RemoveCounted(int folder_fd, const std::string& name, int32_t& count) {
  TRemoveResult result;
  const int32_t room = kMaxDeleted - count;
  // This check must come before the call: RemoveTreeBelow takes a max_items of 0 as no limit at
  // all.
  if (room <= 0) RaiseFs("too many items to delete in one go");
  RemoveTreeBelow(folder_fd, name, room, result);
  // Added before the limit can raise, so the caller's count includes what is already gone.
  count += result.removed;
  if (result.limit_hit) RaiseFs("too many items to delete in one go");
  return result;
}

// One copy: its counters and the one buffer every file streams through.
struct TCopyWalk {
  // A reference, so the caller's counters show the progress even when the copy raises.
  TCopyCounters& counters;
  std::vector<char> buffer = std::vector<char>(kCopyBuffer);
};

void CopyFile(int source_fd, const std::string& source_name, int target_fd, const std::string& target_name,
              TCopyWalk& walk) {
  struct stat st {};
  UniqueFd source = OpenRegularFile(source_fd, source_name, O_RDONLY, 0, source_name, st);
  // O_EXCL makes an existing target name an error, so a copy never overwrites a file.
  UniqueFd target(::openat(target_fd, target_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!target.Valid()) RaiseErrno(target_name);
  TCopyCounters& counters = walk.counters;
  std::vector<char>& buffer = walk.buffer;
  for (;;) {
    const ssize_t n = ::read(source.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno(source_name);
    if (n == 0) return;
    counters.bytes += n;
    // Tested before the write: exactly 2147483648 bytes pass, and the piece that goes beyond is
    // counted but not written.
    if (counters.bytes > kMaxCopyBytes) RaiseFs("too much data to copy in one go");
    if (!WriteFully(target.Get(), buffer.data(), static_cast<size_t>(n))) RaiseErrno("write");
  }
}

// Copies one item, calling itself for each entry of a folder. The target must not lie inside the
// source: the new folder is made before the source is listed, so the walk could meet its own
// output. FsCopy rules this out with IsWithin.
void CopyTreeAt(int source_fd, const std::string& source_name, int target_fd, const std::string& target_name,
                TCopyWalk& walk, int depth) {
  TCopyCounters& counters = walk.counters;
  struct stat st {};
  if (!StatNoFollow(source_fd, source_name, st)) RaiseErrno(source_name);
  if (++counters.items > kMaxCopied) RaiseFs("too many items to copy in one go");
  if (S_ISREG(st.st_mode)) {
    CopyFile(source_fd, source_name, target_fd, target_name, walk);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;  // links and special files are not copied
  CheckDepth(depth, source_name);
  if (::mkdirat(target_fd, target_name.c_str(), 0755) != 0) RaiseErrno(target_name);
  UniqueFd source = OpenFolderAt(source_fd, source_name);
  if (!source.Valid()) RaiseErrno(source_name);
  // The names are collected in full before going down, and the room left reflects everything
  // counted so far, not just this folder.
  const std::vector<std::string> names = NamesOf(source.Get(), kMaxCopied - counters.items, source_name);
  UniqueFd target = OpenFolderAt(target_fd, target_name);
  if (!target.Valid()) RaiseErrno(source_name);
  for (const std::string& name : names) {
    CopyTreeAt(source.Get(), name, target.Get(), name, walk, depth + 1);
  }
}

// An inode number is unique only within its device, so both must match.
bool SameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder is the item itself or lies below it, found by walking
// ".." up to the file-system root.
bool IsWithin(int folder_fd, const struct stat& item) {
  // A duplicate, because `current` is replaced at each step up and the caller's descriptor must
  // stay open.
  UniqueFd current(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  struct stat here {};
  if (!current.Valid() || ::fstat(current.Get(), &here) != 0) return false;
  for (int step = 0; step < kMaxAncestors; ++step) {
    if (SameItem(here, item)) return true;
    // O_PATH is enough for fstat and the next "..", and needs no read permission on the ancestor.
    UniqueFd parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    // At the root ".." leads back to the same folder, which ends the climb.
    if (!parent.Valid() || ::fstat(parent.Get(), &above) != 0 || SameItem(above, here)) {
      return false;
    }
    current = std::move(parent);
    here = above;
  }
  return false;
}

// The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz". A leading dot
// starts no extension, so ".profile" gives ".profile (2)".
std::string NumberedName(const std::string& name, int number) {
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string base = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  return base + " (" + std::to_string(number) + ")" + extension;
}

bool Exists(int folder_fd, const std::string& name) {
  struct stat st {};
  return StatNoFollow(folder_fd, name, st);
}

std::string TrashName(const std::string& name) {
  // The time in seconds keeps apart items of one name deleted at different times: "a.txt" may
  // become "1700000000-a.txt". The prefix can push a long name past 255 bytes, so the end is cut.
  std::string trashed = std::to_string(::time(nullptr)) + "-" + name;
  if (trashed.size() > kMaxNameBytes) trashed.resize(kMaxNameBytes);
  return trashed;
}

Json MoveToTrash(const TZone& zone, int parent_fd, const std::string& last) {
  UniqueFd root = OpenZoneRoot(zone);
  if (!Exists(root.Get(), kTrash) && ::mkdirat(root.Get(), kTrash, 0700) != 0) RaiseErrno("trash");
  const std::string trashed = TrashName(last);
  UniqueFd trash = OpenFolderAt(root.Get(), kTrash);
  if (!trash.Valid()) RaiseErrno("trash");
  // A folder moves whole, without a walk through its content. RENAME_NOREPLACE turns a clash, such
  // as the same name deleted twice within a second, into an error instead of replacing the earlier
  // item.
  if (::renameat2(parent_fd, last.c_str(), trash.Get(), trashed.c_str(), RENAME_NOREPLACE) != 0) {
    RaiseErrno("delete");
  }
  Json reply = OkReply();
  reply["permanent"] = false;
  reply["trashed_as"] = trashed;
  return reply;
}

}  // namespace

void RemoveTree(int folder_fd, const std::string& name, int32_t& count) {
  const TRemoveResult result = RemoveCounted(folder_fd, name, count);
  if (result.first_error != 0) RaiseFs(ErrnoText(result.subject, result.first_error));
}

void CopyTree(int source_fd, const std::string& source_name, int target_fd, const std::string& target_name,
              TCopyCounters& counters) {
  TCopyWalk walk{counters};
  CopyTreeAt(source_fd, source_name, target_fd, target_name, walk, 0);
}

std::string UniqueCopyName(int folder_fd, const std::string& name) {
  if (!Exists(folder_fd, name)) return name;
  // Starts at 2, the unnumbered item counting as the first.
  for (int number = 2; number <= kMaxCopyNumber; ++number) {
    std::string candidate = NumberedName(name, number);
    if (!Exists(folder_fd, candidate)) return candidate;
  }
  RaiseFs("too many copies with that name");
}

Json FsDelete(const Json& request) {
  const TZonePath path = ParseZonePath(JsonStr(request, "path"));
  RequireWritable(path.zone);
  if (path.parts.empty()) RaiseFs("the top folder cannot be deleted");
  // Only the first part of the path counts: ".trash/a" is deleted for good, while "docs/.trash/a"
  // is moved to the trash.
  const bool permanent = path.parts.front() == kTrash;
  if (permanent && path.parts.size() == 1) {
    RaiseFs("use \"empty the trash\" for the trash itself");
  }
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  if (!permanent) return MoveToTrash(path.zone, parent.Get(), last);
  int32_t count = 0;
  RemoveTree(parent.Get(), last, count);
  Json reply = OkReply();
  reply["permanent"] = true;
  return reply;
}

Json FsEmptyTrash(const Json& request) {
  const Json* member = JsonMember(request, "zone");
  const TZone& zone = FindZone(member && member->is_string() ? member->get<std::string>() : "public");
  RequireWritable(zone);
  UniqueFd root = OpenZoneRoot(zone);
  int32_t count = 0;
  if (Exists(root.Get(), kTrash)) {
    UniqueFd trash = OpenFolderAt(root.Get(), kTrash);
    if (!trash.Valid()) RaiseErrno("trash");
    // Each entry on its own: one that cannot be removed keeps none of the others.
    TRemoveResult first_failure;
    // All names are read before the first removal, so deleting entries cannot disturb the listing.
    for (const std::string& name : NamesOf(trash.Get(), kMaxDeleted, "trash")) {
      // RemoveCounted hands back an item's failure where RemoveTree would raise it and end the
      // loop. Passing the item limit still raises at once.
      const TRemoveResult result = RemoveCounted(trash.Get(), name, count);
      // Once a failure is stored, later results no longer replace it.
      if (first_failure.first_error == 0) first_failure = result;
    }
    if (first_failure.first_error != 0) RaiseFs(ErrnoText(first_failure.subject, first_failure.first_error));
  }
  Json reply = OkReply();
  reply["removed"] = count;
  return reply;
}

Json FsCopy(const Json& request) {
  const TZonePath source = ParseZonePath(JsonStr(request, "path"));
  const TZonePath target = ParseZonePath(JsonStr(request, "to_dir"));
  RequireWritable(target.zone);
  if (source.parts.empty()) RaiseFs("copy a file or a folder, not a whole zone");
  std::string last;
  UniqueFd parent = WalkToParent(source.zone, source.parts, last);
  TZone zone;
  UniqueFd folder = OpenZoneDir(JsonStr(request, "to_dir"), zone);
  struct stat st {};
  // Copying "a" into "a" or "a/b" is refused. The test compares folder identity, not path text, so
  // differently written paths to one folder are caught too.
  if (StatNoFollow(parent.Get(), last, st) && S_ISDIR(st.st_mode) && IsWithin(folder.Get(), st)) {
    RaiseFs(ErrnoText("copy", EINVAL));
  }
  // Copying an item into its own folder finds the name taken and yields a numbered one.
  const std::string name = UniqueCopyName(folder.Get(), last);
  TCopyCounters counters;
  CopyTree(parent.Get(), last, folder.Get(), name, counters);
  Json reply = OkReply();
  reply["name"] = name;
  // Counts every item visited, folders too: a folder holding two files reports 3.
  reply["files"] = counters.items;
  reply["bytes"] = counters.bytes;
  return reply;
}
