// Whether a process group still has a live member, and a process's session,
// read from /proc, for tests that check what a run started and that nothing
// of it outlives the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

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

// The session id of a live process; -1 when gone.
inline long SessionOf(long pid) { return ProcIds(pid).session; }
// The parent of a live process; -1 when gone.
inline long ParentOf(long pid) { return ProcIds(pid).parent; }

}  // namespace vt
