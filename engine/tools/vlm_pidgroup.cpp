/*
 * Finds the pids control group this process sits in by matching its mount table against its own
 * group list, and makes one child group per run beneath it. The base is looked up once per process
 * and cached. The constructor sets folder_ only after the limit is written, and the other members
 * do nothing while it is empty. A forked child enters through JoinPidGroup before it execs.
 */
#include "tools/vlm_pidgroup.hpp"

#include "common/fd_io.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool HasItem(const std::string& text, char separator, const std::string& item) {
  const std::vector<std::string> items = Split(text, separator);
  return std::find(items.begin(), items.end(), item) != items.end();
}

// This process's group in the v1 hierarchy that holds pids, or (with `v2`)
// in the unified one, as /proc/self/cgroup names it; "" when it has none.
std::string OwnGroupPath(bool v2) {
  for (const std::string& line : Split(ReadKernelFile("/proc/self/cgroup"), '\n')) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string names = line.substr(first + 1, second - first - 1);
    // "4:cpu,pids:/a" matches for v1 and "0::/a" for v2; both give "/a". A colon inside the path
    // survives, since only the first two are searched for.
    const bool match = v2 ? line.compare(0, first, "0") == 0 && names.empty() : HasItem(names, ',', "pids");
    if (match) return line.substr(second + 1);
  }
  return "";
}

// The folder new groups are made in: this process's own group, in a pids
// hierarchy mounted from its root; "" when there is none.
std::string FindPidsBase() {
  for (const std::string& line : Split(ReadKernelFile("/proc/self/mountinfo"), '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> head = Split(line.substr(0, dash), ' ');
    const std::vector<std::string> tail = Split(line.substr(dash + 3), ' ');
    // Field 3 is the part of the hierarchy mounted here. With anything but "/", the group path
    // could not simply be appended to the mount point in field 4.
    if (head.size() < 5 || tail.size() < 3 || head[3] != "/") continue;
    const bool v1 = tail[0] == "cgroup" && HasItem(tail[2], ',', "pids");
    if (!v1 && tail[0] != "cgroup2") continue;
    const std::string own = OwnGroupPath(!v1);
    if (own.empty() || own[0] != '/') continue;
    const std::string base = head[4] + (own == "/" ? "" : own);
    // In v2 a child group has a pids.max file only if its parent hands the controller down, so a
    // base without it is passed over.
    if (!v1 && !HasItem(TrimControls(ReadKernelFile(base + "/cgroup.subtree_control")), ' ', "pids")) continue;
    return base;
  }
  return "";
}

const std::string& PidsBase() {
  static const std::string base = FindPidsBase();
  return base;
}

bool WriteSmallFile(const std::string& path, const std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.Valid() && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string ReadKernelFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return fd.Valid() ? ReadAllFd(fd.Get(), 1 << 20).data : std::string();
}

TPidGroup::TPidGroup(int64_t max_processes) {
  static int made = 0;
  const std::string& base = PidsBase();
  if (base.empty()) return;
  const std::string folder = base + "/velmora-exec-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (::mkdir(folder.c_str(), 0700) != 0) return;
  // The limit goes in before procs_ is published, so no child can join an unbounded group. The
  // destructor skips a group with an empty folder_, hence the removal here.
  if (!WriteSmallFile(folder + "/pids.max", std::to_string(max_processes))) {
    ::rmdir(folder.c_str());
    return;
  }
  folder_ = folder;
  procs_ = folder + "/cgroup.procs";
}

TPidGroup::~TPidGroup() {
  // The kernel refuses to remove a group that still has processes, so they must be gone by now.
  if (Valid()) ::rmdir(folder_.c_str());
}

bool TPidGroup::LimitReached() const {
  if (!Valid()) return false;
  for (const std::string& line : Split(ReadKernelFile(folder_ + "/pids.events"), '\n')) {
    int64_t count = 0;
    // "max 3" means three forks were refused; "max 0" is there from the start and does not count.
    if (line.rfind("max ", 0) == 0 && ParseDecimalTo(std::string_view(line).substr(4), count) && count > 0) {
      return true;
    }
  }
  return false;
}

void TPidGroup::KillAll() const {
  if (!Valid()) return;
  for (const std::string& text : Split(ReadKernelFile(procs_), '\n')) {
    int64_t pid = 0;
    // Zero must not reach kill: it would signal the runner's own process group.
    if (ParseDecimalTo(std::string_view(text), pid) && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool JoinPidGroup(const char* procs_path) {
  const int fd = ::open(procs_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "0" stands for the writer itself, so the child needs no pid text and allocates nothing after
  // the fork.
  const bool joined = ::write(fd, "0", 1) == 1;
  ::close(fd);
  return joined;
}
