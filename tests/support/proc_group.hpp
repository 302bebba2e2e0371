// Whether a process group still has a live member, a process's session, and
// the processes working in a folder, read from /proc, for tests that check what a run started and that nothing
// of it outlives the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vt {

// No process of the group is alive; one that died and waits for its new
// parent to reap it counts as gone.
inline bool GroupGone(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z') return false;
  }
  return !ec;
}

// Fields 4 to 6 of /proc/PID/stat (parent, group, session); all -1 when gone.
struct TProcIds {
  long parent = -1, group = -1, session = -1;
};
inline TProcIds ProcIds(long pid) {
  TProcIds ids;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return ids;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return ids;
  std::istringstream rest(stat.substr(paren + 1));
  char state = 0;
  rest >> state >> ids.parent >> ids.group >> ids.session;
  return ids;
}

// Live processes whose working folder lies in `folder` (zombies have none):
// what a confined command started stays in its zone unless it moves.
inline std::vector<long> ProcessesIn(const std::string& folder) {
  std::vector<long> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", gone).string();
    if (!gone && (cwd == folder || cwd.rfind(folder + "/", 0) == 0)) found.push_back(std::stol(name));
  }
  return found;
}

// A shell command line that leaves a chain of `depth` processes behind, each
// the child of the one before, after the Perl call `leave` (POSIX::setsid(),
// setpgrp(0, 0)) took the first out of the command's process group; it ends
// once the last one is there, or at once when the call fails.
inline std::string ChainOutOfGroup(const std::string& leave, int depth) {
  const std::string chain = "c() { if [ $1 -gt 0 ]; then c $(($1 - 1)) & wait; else : > leaf; exec sleep 60; fi; }; ";
  return "rm -f leaf; (perl -MPOSIX -e '" + leave + " or die; exec @ARGV' sh -c '" + chain + "c " +
         std::to_string(depth) + "' || : > leaf) & while [ ! -e leaf ]; do sleep 0.05; done";
}

// The session id of a live process; -1 when gone.
inline long SessionOf(long pid) { return ProcIds(pid).session; }
// The parent of a live process; -1 when gone.
inline long ParentOf(long pid) { return ProcIds(pid).parent; }

}  // namespace vt
