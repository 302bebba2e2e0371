// What the supervisor learns about processes from /proc (or `ps` where /proc
// is missing): the process table, one process's identity, the boot id, and
// signals to a process's group or descendants. Reads and signals only; every
// call is short. Used by the jobs, the control socket and the probes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Every process with its parent, from /proc (or `ps` where /proc is missing).
void ReadProcessTable(std::vector<pid_t>& pids, std::vector<pid_t>& parents);
// The `ps` form alone; false when ps could not be run.
bool ReadProcessTableFromPs(std::vector<pid_t>& pids, std::vector<pid_t>& parents);

// Scope "leader" (the process), "group" (its process group) or "children"
// (every descendant, not the process itself). With Sent, the number of
// processes signalled; nothing is sent to a pid of 1 or less or another scope.
enum class ESignalScope { Sent, BadPid, BadScope };
struct TSignalScopeResult {
  ESignalScope status = ESignalScope::Sent;
  int count = 0;
  bool operator==(const TSignalScopeResult&) const = default;
};
TSignalScopeResult SignalScope(pid_t pid, int signal, const std::string& scope);

// What /proc tells about one process, for recognising it again later.
struct TProcInfo {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t start_time = 0;  // clock ticks after boot
  uid_t uid = 0;            // real user id
  std::vector<std::string> argv;
};
// False when the process does not exist or /proc cannot be read for it.
bool ReadProcInfo(pid_t pid, TProcInfo& info);
// Every live process (zombies left out) whose session or process group is
// `sid`: what a service started in the session it leads, even members that
// moved to process groups of their own. Empty for a sid of 1 or less.
std::vector<pid_t> SessionMembers(pid_t sid);
// First element of the process's command line; empty when unreadable.
std::string ProcArgv0(pid_t pid);
// Identity of the running kernel boot (/proc/sys/kernel/random/boot_id).
std::string BootId();

// A /proc file read to its end (they report size 0), at most `limit` bytes;
// false when it cannot be opened.
bool ReadProcFile(const std::string& path, std::string& out, size_t limit = 1 << 20);
// The blank-separated words of each line of the text, line by line.
void ForEachLineWords(std::string_view text, const std::function<void(const std::vector<std::string_view>&)>& fn);
