/*
 * Keeps a table of running children and decides from it whether a new connection may have one.
 * Admit changes no count: the caller must follow a fork with Add and a child's exit with Remove,
 * or the bounds drift. Only the process that built the object may use it, since a forked child can
 * lack the memory behind table_.
 */
#include "srv_peer_share.hpp"

#include "common/clock.hpp"
#include "srv_session.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace {

// How long the sessions folder's answer on one uid holds.
constexpr int64_t kOwnerRecheckMs = 5000;

}  // namespace

// With MaxConnections 64 and 16 per user, others_limit_ is 48. With 4 and 16 the reserve is capped
// at half, so others may still hold 2.
TPeerShare::TPeerShare(const TServerConfig& config)
    : config_(config),
      own_(::geteuid()),
      others_limit_(config.MaxConnections -
                    std::min(config.MaxConnectionsPerUser, std::max(config.MaxConnections / 2, 1))),
      capacity_(std::max(config.MaxConnections, 1)) {
  bytes_ = offsetof(TTable, slots) + sizeof(TSlot) * static_cast<size_t>(capacity_);
  void* map = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  // Where the kernel cannot keep it from children, it is only slower.
  ::madvise(map, bytes_, MADV_DONTFORK);
  table_ = static_cast<TTable*>(map);
}

TPeerShare::~TPeerShare() { ::munmap(table_, bytes_); }

bool TPeerShare::IsOwner(uid_t uid) {
  if (config_.SessionDir.empty()) return false;
  TOwnerSeen& seen = owners_[uid];
  const int64_t now = MonotonicMs();
  // A "no" is remembered as long as a "yes", so a new sign-in may go unnoticed for five seconds.
  if (seen.at_ms == 0 || now - seen.at_ms > kOwnerRecheckMs) {
    seen.owner = UidHasSession(config_.SessionDir, uid, config_.SessionDays);
    seen.at_ms = now;
  }
  return seen.owner;
}

bool TPeerShare::Privileged(std::optional<uid_t> uid) const { return uid && *uid == own_; }

int32_t TPeerShare::HeldBy(uid_t uid) const {
  int32_t held = 0;
  for (int32_t i = 0; i < table_->count; ++i) {
    const TSlot& slot = table_->slots[i];
    if (slot.has_uid && !slot.privileged && slot.uid == uid) ++held;
  }
  return held;
}

EAdmit TPeerShare::Admit(std::optional<uid_t> uid) {
  const bool full = table_->count >= config_.MaxConnections || table_->count >= capacity_;
  if (Privileged(uid)) return full ? EAdmit::Busy : EAdmit::Serve;
  const bool at_share = uid && HeldBy(*uid) >= config_.MaxConnectionsPerUser;
  // IsOwner stands last so that the sessions folder is asked only once a bound is reached.
  if ((at_share || table_->others >= others_limit_) && !(uid && IsOwner(*uid))) return EAdmit::Refuse;
  return full ? EAdmit::Busy : EAdmit::Serve;
}

void TPeerShare::Add(pid_t pid, std::optional<uid_t> uid) {
  if (table_->count >= capacity_) return;
  // The owner is counted with the others; only beyond their bounds is it
  // let in as the server's own user would be.
  const bool privileged = Privileged(uid);
  // has_uid keeps an unknown peer's 0 from counting as root's.
  table_->slots[table_->count++] = TSlot{pid, uid.value_or(0), uid.has_value(), privileged};
  if (!privileged) ++table_->others;
}

bool TPeerShare::Remove(pid_t pid) {
  for (int32_t i = 0; i < table_->count; ++i) {
    if (table_->slots[i].pid != pid) continue;
    if (!table_->slots[i].privileged) --table_->others;
    // The last slot fills the gap, so after a removal an index may name another child.
    table_->slots[i] = table_->slots[--table_->count];
    return true;
  }
  return false;
}

int32_t TPeerShare::Count() const { return table_->count; }

pid_t TPeerShare::PidAt(int32_t index) const { return table_->slots[index].pid; }
