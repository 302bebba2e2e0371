// The bound on the processes of one confined command (unit of vlm_exec). A
// per-user process limit does not bind user 0, and for any other user it
// counts all of that user's processes; so where the engine may make one, a
// run gets a control group of its own in the kernel's pids hierarchy (v1 or
// v2), which its child joins before it execs and which holds every process
// the command starts, wherever it moves them. Where no such group can be
// made the caller falls back to RLIMIT_NPROC (see vlm_exec).
//
// One TPidGroup per run, made and dropped by the single-threaded runner; the
// child's part, JoinPidGroup, makes system calls only.
#pragma once

#include <cstdint>
#include <string>

class TPidGroup {
 public:
  // Makes the group with room for `max_processes`; not Valid when this
  // machine or this user offers no pids hierarchy to make it in.
  explicit TPidGroup(int64_t max_processes);
  // Removes the group (once it is empty).
  ~TPidGroup();
  TPidGroup(const TPidGroup&) = delete;
  TPidGroup& operator=(const TPidGroup&) = delete;

  bool Valid() const { return !folder_.empty(); }
  // The file the child writes "0" into to join.
  const char* ProcsPath() const { return procs_.c_str(); }
  // A fork was refused because the group was full.
  bool LimitReached() const;
  // Kills what is in the group now, at once, so that nothing forks on while
  // the runner reaps; the runner's own sweep catches what is born meanwhile.
  void KillAll() const;

 private:
  std::string folder_, procs_;
};

// Moves the calling process into the group: false when that failed.
bool JoinPidGroup(const char* procs_path);

// A /proc or control-group file in full (such files show size 0): "" when
// it cannot be read. Opened without blocking.
std::string ReadKernelFile(const std::string& path);
