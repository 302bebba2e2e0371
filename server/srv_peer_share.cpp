#include "srv_peer_share.hpp"

#include "common/clock.hpp"
#include "srv_session.hpp"

#include <unistd.h>

#include <algorithm>

namespace {

// How long the sessions folder's answer on one uid holds.
constexpr int64_t kOwnerRecheckMs = 5000;

}  // namespace

TPeerShare::TPeerShare(const TServerConfig& config)
    : config_(config),
      own_(::geteuid()),
      others_limit_(config.MaxConnections -
                    std::min(config.MaxConnectionsPerUser, std::max(config.MaxConnections / 2, 1))) {}

bool TPeerShare::IsOwner(uid_t uid) {
  if (config_.SessionDir.empty()) return false;
  TOwnerSeen& seen = owners_[uid];
  const int64_t now = MonotonicMs();
  if (seen.at_ms == 0 || now - seen.at_ms > kOwnerRecheckMs) {
    seen.owner = UidHasSession(config_.SessionDir, uid, config_.SessionDays);
    seen.at_ms = now;
  }
  return seen.owner;
}

bool TPeerShare::Privileged(std::optional<uid_t> uid) { return uid && *uid == own_; }

EAdmit TPeerShare::Admit(std::optional<uid_t> uid, int32_t children) {
  if (Privileged(uid)) return children >= config_.MaxConnections ? EAdmit::Busy : EAdmit::Serve;
  const auto held = uid ? per_uid_.find(*uid) : per_uid_.end();
  const bool at_share = held != per_uid_.end() && held->second >= config_.MaxConnectionsPerUser;
  if ((at_share || others_ >= others_limit_) && !(uid && IsOwner(*uid))) return EAdmit::Refuse;
  return children >= config_.MaxConnections ? EAdmit::Busy : EAdmit::Serve;
}

void TPeerShare::Add(pid_t pid, std::optional<uid_t> uid) {
  // The owner is counted with the others; only beyond their bounds is it
  // let in as the server's own user would be.
  TPeer peer{uid, Privileged(uid)};
  if (!peer.privileged) {
    ++others_;
    if (uid) ++per_uid_[*uid];
  }
  peers_[pid] = peer;
}

void TPeerShare::Remove(pid_t pid) {
  const auto it = peers_.find(pid);
  if (it == peers_.end()) return;
  if (!it->second.privileged) {
    --others_;
    if (it->second.uid) {
      const auto count = per_uid_.find(*it->second.uid);
      if (count != per_uid_.end() && --count->second <= 0) per_uid_.erase(count);
    }
  }
  peers_.erase(it);
}
