/*
 * Deletes one entry and, for a folder, what lies below it, depth first and without recursion.
 * Visit unlinks plain entries and passes folders to Descend, which stacks a level with the names
 * found; Ascend removes a folder once its names are used up. Only the deepest folder stays open,
 * so the way back up goes through "..". A failed entry is noted and the walk goes on, while the
 * item limit or a wrong parent ends it.
 */
#include "tools/vlm_fs_remove.hpp"

#include "common/unique_fd.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace {

// One folder on the way down: how it is named in the folder above, who it
// is, and the entries still to visit (names only; no descriptor per level).
struct TLevel {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> pending;
};

// A folder below `folder_fd` by its own name only: no link, no other mount.
UniqueFd OpenChildFolder(int folder_fd, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  // EINTR and EAGAIN are passing states, so the call is repeated. Other errors stay in errno for
  // Descend to record, such as EXDEV for a mount point.
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return UniqueFd();
  }
}

class TRemoveWalk {
 public:
  TRemoveWalk(int top_fd, int32_t max_items, TRemoveResult& result)
      : top_fd_(top_fd), max_items_(max_items), result_(result) {}

  void Run(const std::string& name) {
    Visit(top_fd_, name);
    while (!levels_.empty() && !stopped_) {
      TLevel& level = levels_.back();
      if (level.pending.empty()) {
        Ascend();
        continue;
      }
      // Taken off the list before the visit: Visit may push a level, and a growing levels_ would
      // leave `level` dangling.
      const std::string next = std::move(level.pending.back());
      level.pending.pop_back();
      Visit(current_.Get(), next);
    }
  }

 private:
  void Fail(int error, const std::string& name) {
    // The first error is kept because later ones can follow from it: a file that cannot be
    // unlinked makes its folder fail with ENOTEMPTY.
    if (result_.first_error != 0) return;
    result_.first_error = error;
    result_.subject = name;
  }

  size_t RoomForNames() const {
    if (max_items_ <= 0) return std::numeric_limits<size_t>::max();
    // One name beyond the remaining allowance is enough to trip the limit: with max_items_ 10 and
    // 4 visited, up to 7 names are read, and the seventh brings the count to 11.
    return static_cast<size_t>(std::max<int64_t>(int64_t{max_items_} - visited_, 0)) + 1;
  }

  void Visit(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Fail(errno, name);
      return;
    }
    if (max_items_ > 0 && ++visited_ > max_items_) {
      result_.limit_hit = true;
      stopped_ = true;
      return;
    }
    // The status is the entry's own, so a link to a folder is unlinked here and its target left
    // alone.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
        ++result_.removed;
      } else if (errno != ENOENT) {
        Fail(errno, name);
      }
      return;
    }
    Descend(folder_fd, name, st);
  }

  void Descend(int folder_fd, const std::string& name, const struct stat& seen) {
    UniqueFd folder = OpenChildFolder(folder_fd, name);
    struct stat st {};
    if (!folder.Valid()) return Fail(errno, name);
    if (::fstat(folder.Get(), &st) != 0) return Fail(errno, name);
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return Fail(ESTALE, name);
    TLevel level{.name = name, .dev = st.st_dev, .ino = st.st_ino, .pending = {}};
    bool truncated = false;
    if (!ReadEntryNames(folder.Get(), RoomForNames(), level.pending, truncated)) return Fail(errno, name);
    // Visited from the back: directory order.
    std::reverse(level.pending.begin(), level.pending.end());
    levels_.push_back(std::move(level));
    current_ = std::move(folder);
  }

  // The deepest folder is done: back to the folder above, which must be the
  // one the walk came down from, and remove the finished folder there.
  void Ascend() {
    const TLevel done = std::move(levels_.back());
    levels_.pop_back();
    UniqueFd above;
    if (!levels_.empty()) {
      above.Reset(::openat(current_.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      const TLevel& expected = levels_.back();
      // If the folder was moved meanwhile, ".." leads elsewhere and the pending names would be
      // deleted in the wrong place, so the whole walk stops.
      if (!above.Valid() || ::fstat(above.Get(), &st) != 0 || st.st_dev != expected.dev || st.st_ino != expected.ino) {
        Fail(ESTALE, done.name);
        stopped_ = true;
        return;
      }
    }
    current_ = std::move(above);
    const int parent_fd = levels_.empty() ? top_fd_ : current_.Get();
    if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) == 0) {
      ++result_.removed;
    } else if (errno != ENOENT) {
      Fail(errno, done.name);
    }
  }

  int top_fd_;
  int32_t max_items_;
  TRemoveResult& result_;
  int64_t visited_ = 0;
  bool stopped_ = false;
  std::vector<TLevel> levels_;
  UniqueFd current_;  // the folder of levels_.back()
};

}  // namespace

// `result` is added to, not reset, so an error left in it from an earlier call makes this one
// answer false. A name that does not exist counts as success.
bool RemoveTreeBelow(int folder_fd, const std::string& name, int32_t max_items, TRemoveResult& result) {
  TRemoveWalk(folder_fd, max_items, result).Run(name);
  return result.first_error == 0 && !result.limit_hit;
}
