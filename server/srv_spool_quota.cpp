/*
 * Bounds spooled bytes across processes without a lock, through rows of atomics in shared memory.
 * A process claims one row by its pid, adds its bytes there and judges the bounds by summing the
 * claimed rows. g_table itself is ordinary memory that children inherit, so PrepareSpoolQuota must
 * run before they are forked.
 */
#include "srv_spool_quota.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr uint32_t kNoUid = 0xFFFFFFFFu;

struct TRow {
  std::atomic<int32_t> pid{0};  // 0: free
  std::atomic<uint32_t> uid{kNoUid};
  std::atomic<bool> privileged{false};
  std::atomic<int64_t> bytes{0};
};

struct TTable {
  TSpoolBounds bounds;
  TRow* rows = nullptr;
};

TTable g_table;

// This process's row, claimed at its first reservation.
TRow* OwnRow() {
  static TRow* own = nullptr;
  static pid_t own_pid = 0;
  const pid_t me = ::getpid();
  // The statics survive a fork; without the pid test a child would write into its parent's row.
  if (own != nullptr && own_pid == me) return own;
  for (int32_t i = 0; i < g_table.bounds.rows; ++i) {
    int32_t free_pid = 0;
    // The exchange lets one process win a free row. On failure it overwrites free_pid, which is
    // why that is set anew each turn.
    if (g_table.rows[i].pid.compare_exchange_strong(free_pid, me)) {
      own = &g_table.rows[i];
      own_pid = me;
      return own;
    }
  }
  return nullptr;
}

struct TSums {
  int64_t total = 0, of_uid = 0, unprivileged = 0;
};

TSums SumRows(uint32_t uid) {
  TSums sums;
  for (int32_t i = 0; i < g_table.bounds.rows; ++i) {
    const TRow& row = g_table.rows[i];
    if (row.pid.load() == 0) continue;
    const int64_t bytes = row.bytes.load();
    sums.total += bytes;
    if (row.privileged.load()) continue;
    sums.unprivileged += bytes;
    if (uid != kNoUid && row.uid.load() == uid) sums.of_uid += bytes;
  }
  return sums;
}

}  // namespace

TSpoolBounds SpoolBoundsFor(int32_t max_connections, int32_t per_user_connections, int64_t total) {
  const int32_t connections = std::max(max_connections, 1);
  // With total 1000, 100 connections and 25 per user, the share is 250; 250 stays reserved and
  // unprivileged users together get 750.
  const int64_t share = total * std::min(per_user_connections, connections) / connections;
  return {.rows = connections, .total = total, .per_user = share, .reserved = std::min(share, total / 2)};
}

bool PrepareSpoolQuota(const TSpoolBounds& bounds) {
  const size_t size = sizeof(TRow) * static_cast<size_t>(std::max(bounds.rows, 1));
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  g_table.rows = static_cast<TRow*>(map);
  for (int32_t i = 0; i < bounds.rows; ++i) new (&g_table.rows[i]) TRow();
  g_table.bounds = bounds;
  return true;
}

void ForgetSpoolOf(pid_t pid) {
  for (int32_t i = 0; i < g_table.bounds.rows; ++i) {
    TRow& row = g_table.rows[i];
    if (row.pid.load() != pid) continue;
    // Cleared before the pid is released, so a new claimant starts at zero and cannot have its own
    // bytes wiped.
    row.bytes.store(0);
    row.pid.store(0);
  }
}

bool ReserveSpool(std::optional<uid_t> uid, bool privileged, int64_t bytes) {
  if (g_table.rows == nullptr) return true;
  TRow* row = OwnRow();
  if (row == nullptr) return false;
  const uint32_t key = uid ? static_cast<uint32_t>(*uid) : kNoUid;
  row->uid.store(key);
  row->privileged.store(privileged);
  // Added before summing, so that of two racing processes at least one sees the other's bytes.
  row->bytes.fetch_add(bytes);
  const TSums sums = SumRows(key);
  const TSpoolBounds& b = g_table.bounds;
  bool fits = sums.total <= b.total;
  if (!privileged) {
    fits = fits && sums.unprivileged <= b.total - b.reserved && (key == kNoUid || sums.of_uid <= b.per_user);
  }
  if (!fits) row->bytes.fetch_sub(bytes);
  return fits;
}

void ReleaseSpool() {
  if (g_table.rows == nullptr) return;
  if (TRow* row = OwnRow()) row->bytes.store(0);
}

// Reserves just the growth: holding 100, Cover(250) asks for 150. The destructor clears the
// process's whole row, so holds must not overlap within one process.
bool TSpoolHold::Cover(int64_t bytes) {
  if (bytes <= held_) return true;
  if (!ReserveSpool(uid_, privileged_, bytes - held_)) return false;
  held_ = bytes;
  return true;
}
