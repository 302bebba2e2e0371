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

// The session id of a live process (field 6 of /proc/PID/stat); -1 when gone.
inline long SessionOf(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return -1;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 1));
  char state = 0;
  long parent = 0, pgrp = 0, session = -1;
  rest >> state >> parent >> pgrp >> session;
  return session;
}

// The parent of a live process (field 4 of /proc/PID/stat); -1 when gone.
inline long ParentOf(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return -1;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 1));
  char state = 0;
  long parent = -1;
  rest >> state >> parent;
  return parent;
}

}  // namespace vt
