// The listening sockets the supervisor holds for a service whose `listen`
// entries ask for them. They are opened before the service's first start,
// kept while the supervisor runs (across restarts, stops by hand and reloads
// that leave the entries alone), and handed to every start as descriptors 3
// and on (LISTEN_FDS, LISTEN_PID): the port is never free for another user
// to take between two runs of the service.
//
// After a supervisor restart the service may still run with the sockets of
// the one before. The new supervisor takes a copy of those very sockets from
// the process (pidfd_getfd); where the kernel refuses that, it binds a
// placeholder beside each (same user, SO_REUSEPORT, not listening), which
// keeps every other user off the port and listens once the process ends.
//
// One holder per service runtime (TSvcRt); used by the supervisor's loop
// thread only.
#pragma once

#include "common/unique_fd.hpp"
#include "sup_config.hpp"

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// "127.0.0.1:8081", "[::1]:8081".
std::string ListenText(const TListenDef& def);

class TServiceListeners {
 public:
  // Opens what `defs` asks for and is not held yet, closes what it no longer
  // asks for, and makes every held socket listen. "" when each entry is held,
  // or skipped as an address this machine lacks; else why the service cannot
  // start. What it did that the log should show is appended to `notes`.
  std::string Prepare(const std::vector<TListenDef>& defs, std::vector<std::string>& notes);
  // True when every entry of `defs` is held.
  bool Holds(const std::vector<TListenDef>& defs) const;
  // The listening descriptors in entry order, to hand to a start.
  std::vector<int> Fds() const;
  // For a process taken over from its pid file: a copy of each socket it
  // listens on for `defs`, else a placeholder beside it.
  void TakeFrom(pid_t pid, const std::vector<TListenDef>& defs, std::vector<std::string>& notes);
  // The process that listened is gone: placeholders listen from now on.
  void ListenNow(std::vector<std::string>& notes);
  void Clear() { held_.clear(); }

 private:
  struct THeld {
    TListenDef def;
    UniqueFd fd;
    bool listening = false;
  };
  THeld* Find(const TListenDef& def);

  std::vector<THeld> held_;
  std::set<std::string> unavailable_told_;
};
