// The accept loop's children and the connections they hold by user. Another
// local user must not take the slots that the server's own user, the
// signed-in owner and the supervisor's health check need: a uid other than
// those holds at most its share (limits.max_connections_per_user), and such
// uids together (peers the kernel cannot name among them) leave the share
// free for them.
//
// Used by the parent only; it asks Admit before it forks and tells Add and
// Remove as children come and go. The owner is found from the sessions
// folder, asked only when a uid reaches its share, and remembered a while.
//
// The children's table lives in memory a forked child does not get
// (MADV_DONTFORK): the parent writes it after every fork, and each page it
// still shared with a child would be copied, with a TLB flush, at the first
// such write.
#pragma once

#include "srv_config.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

enum class EAdmit {
  Serve,   // fork a child
  Busy,    // every slot is taken: the busy answer
  Refuse,  // the peer's user holds its share: close at once
};

class TPeerShare {
 public:
  explicit TPeerShare(const TServerConfig& config);
  ~TPeerShare();
  TPeerShare(const TPeerShare&) = delete;
  TPeerShare& operator=(const TPeerShare&) = delete;

  EAdmit Admit(std::optional<uid_t> uid);
  void Add(pid_t pid, std::optional<uid_t> uid);
  // False for a pid that is not one of its children.
  bool Remove(pid_t pid);
  int32_t Count() const;
  pid_t PidAt(int32_t index) const;

 private:
  struct TSlot {
    pid_t pid;
    uid_t uid;
    bool has_uid;
    bool privileged;
  };
  struct TTable {
    int32_t count;
    int32_t others;  // children of unprivileged peers
    TSlot slots[1];  // `capacity_` of them
  };

  bool Privileged(std::optional<uid_t> uid) const;
  bool IsOwner(uid_t uid);
  int32_t HeldBy(uid_t uid) const;

  const TServerConfig& config_;
  uid_t own_;
  int32_t others_limit_;
  int32_t capacity_;
  size_t bytes_ = 0;
  TTable* table_ = nullptr;
  struct TOwnerSeen {
    bool owner = false;
    int64_t at_ms = 0;
  };
  std::map<uid_t, TOwnerSeen> owners_;
};
