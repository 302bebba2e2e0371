// The accept loop's connections by the uid behind them. Another local user
// must not take the slots that the server's own user, the signed-in owner
// and the supervisor's health check need: a uid other than those holds at
// most its share (limits.max_connections_per_user), and such uids together
// (peers the kernel cannot name among them) leave the share free for them.
//
// Used by the parent only; it asks Admit before it forks and tells Add and
// Remove as children come and go. The owner is found from the sessions
// folder, asked only when a uid reaches its share, and remembered a while.
#pragma once

#include "srv_config.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

enum class EAdmit {
  Serve,   // fork a child
  Busy,    // every slot is taken: the busy answer
  Refuse,  // the peer's user holds its share: close at once
};

class TPeerShare {
 public:
  explicit TPeerShare(const TServerConfig& config);

  EAdmit Admit(std::optional<uid_t> uid, int32_t children);
  void Add(pid_t pid, std::optional<uid_t> uid);
  void Remove(pid_t pid);

 private:
  bool Privileged(std::optional<uid_t> uid);
  bool IsOwner(uid_t uid);

  const TServerConfig& config_;
  uid_t own_;
  int32_t others_limit_;
  int32_t others_ = 0;  // children of unprivileged peers
  struct TPeer {
    std::optional<uid_t> uid;
    bool privileged = false;
  };
  std::unordered_map<pid_t, TPeer> peers_;
  std::map<uid_t, int32_t> per_uid_;
  struct TOwnerSeen {
    bool owner = false;
    int64_t at_ms = 0;
  };
  std::map<uid_t, TOwnerSeen> owners_;
};
