/*
 * Walks a folder tree depth first through open descriptors, so each name is resolved from the
 * folder already held and not from a full path. WalkTree makes one TWalk, which all levels of
 * WalkFolder's recursion share. Each level lists its folder with ListFolder, then counts, stats
 * and shows every name to the visitor before it opens a child. A false result unwinds all levels
 * at once: a failure leaves its text in the shared error, a visitor's Stop leaves it empty.
 */
#include "shell_walk.hpp"

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct TWalk {
  const TWalkVisitor& visit;
  TWalkLimits limits;
  size_t seen = 0;
  std::string error;
};

std::string Shown(const std::string& rel) { return rel.empty() ? "the folder" : rel; }

// False when the walk ends here.
bool WalkFolder(TWalk& w, int fd, const std::string& rel, int depth) {
  std::vector<std::string> names;
  if (!ListFolder(fd, names)) {
    w.error = "cannot read " + Shown(rel) + ": " + ErrnoText();
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // Counted across the whole tree and before the visitor is asked: with a limit of 3, the fourth
    // entry ends the walk unseen.
    if (++w.seen > w.limits.entries) {
      w.error = "more than " + std::to_string(w.limits.entries) + " entries";
      return false;
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      w.error = "cannot look at " + path + ": " + ErrnoText();
      return false;
    }
    const EWalkStep step = w.visit(path, st);
    if (step == EWalkStep::Stop) return false;
    if (step == EWalkStep::Pass || !S_ISDIR(st.st_mode)) continue;
    // The top folder is depth 0. With a limit of 1, "a" is walked at depth 1, and entering "a/b"
    // ends the walk with an error.
    if (depth >= w.limits.depth) {
      w.error = "folders nested deeper than " + std::to_string(w.limits.depth);
      return false;
    }
    // The name may have been replaced since the fstatat: a link put there now fails to open
    // instead of leading out of the tree.
    UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child.Valid()) {
      w.error = "cannot read " + path + ": " + ErrnoText();
      return false;
    }
    if (!WalkFolder(w, child.Get(), path, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool ListFolder(int dir_fd, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so the stream gets a copy and the caller's stays
  // open.
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (!dir) return false;
  ::rewinddir(dir);  // the copy shares the offset that an earlier listing left at the end
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

std::string WalkTree(int dir_fd, const TWalkVisitor& visit, TWalkLimits limits) {
  TWalk walk{visit, limits, 0, ""};
  WalkFolder(walk, dir_fd, "", 0);
  return walk.error;
}
