#include "tools/vlm_sysview.hpp"

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* const kSystemFolders[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib64"};
// Every id but 0 maps to itself, so the copies show root's files with no
// owner and no group, and everyone else's as they are.
constexpr char kMapping[] = "1 1 4294967294";
constexpr char kFailed[] = "could not hide root's files in the system folders";

// The holder only has to exist while its namespace is opened; it never
// leaves this call, whatever the signals.
alignas(64) char g_holder_stack[8192];
int HoldNamespace(void*) {
  for (;;) ::syscall(SYS_pause);
}

bool WriteMapping(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, kMapping, sizeof kMapping - 1) == static_cast<ssize_t>(sizeof kMapping - 1);
  ::close(fd);
  return written;
}

bool IsFolder(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

}  // namespace

bool CommandsRunAsRoot() { return ::geteuid() == 0; }

TSystemView::TSystemView(const std::vector<std::string>& zones) {
  for (const std::string& zone : zones) {
    for (const char* folder : kSystemFolders) {
      if (!IsFolder(folder) || !Inside(zone, folder)) continue;
      places_.push_back({zone, false});
      break;
    }
  }
  for (const char* folder : kSystemFolders) {
    if (IsFolder(folder)) places_.push_back({folder, true});
  }
  trees_.assign(places_.size(), -1);
  // A process in a new user namespace that shares this one's memory and
  // descriptors (so it holds no pipe end open), made without a copy; its id
  // maps are written from here.
  holder_ = ::clone(HoldNamespace, g_holder_stack + sizeof g_holder_stack,
                    CLONE_NEWUSER | CLONE_VM | CLONE_FILES | SIGCHLD, nullptr);
  const std::string proc = "/proc/" + std::to_string(holder_);
  if (holder_ < 0 || !WriteMapping(proc + "/uid_map") || !WriteMapping(proc + "/gid_map")) {
    error_ = kFailed;
    return;
  }
  userns_path_ = proc + "/ns/user";
}

TSystemView::~TSystemView() {
  if (holder_ < 0) return;
  ::kill(holder_, SIGKILL);
  while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A copy of the place's mount tree (id-mapped for a system folder), or -1.
int TSystemView::Copy(const TPlace& place, int userns) const {
  const int tree =
      static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, place.path.c_str(),
                                 OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW));
  if (tree < 0 || !place.mapped) return tree;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<uint64_t>(userns);
  if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0) return tree;
  ::close(tree);
  return -1;
}

bool TSystemView::Place(size_t index) const {
  const long moved =
      ::syscall(SYS_move_mount, trees_[index], "", AT_FDCWD, places_[index].path.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
  ::close(trees_[index]);
  return moved == 0;
}

const char* TSystemView::Enter() const {
  if (!Valid()) return kFailed;
  const int userns = ::open(userns_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (userns < 0 || ::unshare(CLONE_NEWNS) != 0) return kFailed;
  // Nothing mounted here may reach the engine's namespace.
  bool done = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // The zones are copied before the mapped folders cover them, and mounted back on top.
  for (size_t i = 0; i < places_.size() && done; ++i) {
    trees_[i] = Copy(places_[i], userns);
    done = trees_[i] >= 0 && (!places_[i].mapped || Place(i));
  }
  for (size_t i = 0; i < places_.size() && done; ++i) done = places_[i].mapped || Place(i);
  ::close(userns);
  return done ? nullptr : kFailed;
}
