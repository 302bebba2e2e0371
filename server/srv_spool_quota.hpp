// The request-body bytes that all connections keep at once, bounded in total
// and by user: the connection processes reserve a body's size in a table
// they share before reading it, and free it when it is handed on or dropped.
//
// The parent makes the table before its first fork (PrepareSpoolQuota) and
// frees the row of every child it reaps, so that a child that dies holding a
// reservation holds nothing after. A reservation is added first and checked
// against the sums after, so two children racing for the last bytes may both
// be refused, but the bound is never passed. Without a prepared table every
// reservation succeeds (the server's own tests of single units).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

struct TSpoolBounds {
  int32_t rows = 0;      // at most this many children reserve at once
  int64_t total = 0;     // bytes, all children together
  int64_t per_user = 0;  // bytes of one uid other than the server's own or the owner's
  int64_t reserved = 0;  // bytes that such uids together leave free
};

// The bounds for a configuration: the per-user share of the total is the
// connections' share (per-user connections over all connections).
TSpoolBounds SpoolBoundsFor(int32_t max_connections, int32_t per_user_connections, int64_t total);

// In the parent, once; false when the shared table cannot be made.
bool PrepareSpoolQuota(const TSpoolBounds& bounds);
// In the parent, for each child reaped.
void ForgetSpoolOf(pid_t pid);

// In a child: `bytes` more for this process, whose peer is `uid` and is
// privileged (the server's own user or the signed-in owner: only the total
// binds it). False when the bounds would be passed; nothing is then held.
bool ReserveSpool(std::optional<uid_t> uid, bool privileged, int64_t bytes);
// In a child: everything this process holds is free again.
void ReleaseSpool();

// Holds a body's reservation for its scope.
class TSpoolHold {
 public:
  TSpoolHold(std::optional<uid_t> uid, bool privileged) : uid_(uid), privileged_(privileged) {}
  ~TSpoolHold() {
    if (held_ > 0) ReleaseSpool();
  }
  TSpoolHold(const TSpoolHold&) = delete;
  TSpoolHold& operator=(const TSpoolHold&) = delete;
  // Grows the hold to `bytes` in all; false when refused (the hold stays).
  bool Cover(int64_t bytes);

 private:
  std::optional<uid_t> uid_;
  bool privileged_;
  int64_t held_ = 0;
};
