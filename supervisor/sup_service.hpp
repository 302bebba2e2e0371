// The runtime of one configured service (TSvcRt), its states, and its pid
// file, which lets a later supervisor take over a service that outlived the
// one that started it. A service moves through its life by the table of
// sup_machine.hpp; TSupervisor (sup_core.hpp) fires its events and carries out
// its actions (Fire, ServicesTick, StartService, ... in sup_service.cpp).
//
// Times are monotonic milliseconds of the supervisor's loop clock.
#pragma once

#include "sup_config.hpp"
#include "sup_listen.hpp"
#include "sup_proc.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum TSvcState : int32_t {
  ssStopped = 0,
  ssWaiting = 1,
  ssStarting = 2,
  ssRunning = 3,
  ssBackoff = 4,
  ssStopping = 5,
  ssFailed = 6,
  ssDisabled = 7,
};

// "stopped", "waiting", ... ; "?" for any other value.
const char* SvcStateText(TSvcState state);

// What a pid file holds. Line 1 is the pid; then the Unix time of the start,
// the command as configured, the kernel's boot id, the process's start time
// (clock ticks after boot) and its user id. The identity lines are what make a
// take-over safe: a pid alone may have been reused by an unrelated process.
struct TPidFile {
  pid_t Pid = 0;
  int64_t StartedUnix = 0;
  std::string Command;
  bool HasIdentity = false;  // lines 4 to 6 were present and valid
  std::string BootId;
  uint64_t StartTime = 0;
  uid_t Uid = 0;
};

std::string FormatPidFile(const TPidFile& file);
// Pid 0 when line 1 is missing or not a number.
TPidFile ParsePidFile(const std::string& text);

// Why the live process `info`, named by a pid file, must not be taken over as
// the service whose program resolves to `expected`; empty when it may. The
// process must match the file's boot, start time and user, belong to us, lead
// its own session, and run the program: as argv[0], or, for a "#!" script, as
// one of the first arguments after the script's interpreter.
std::string TakeOverRefusal(const TPidFile& file, const TProcInfo& info, const std::string& boot_id, uid_t own_uid,
                            const std::string& expected);

// What a service waits to do once its state allows: a restart (with
// PendingDef when its definition changed) or its removal, which supersedes
// a restart.
enum TSvcPending : int32_t { spNone = 0, spRestart = 1, spRemove = 2 };

// How the process in Pid is held: our own child, a process taken over from
// its pid file at start-up (not our child: watched through /proc), or a
// foreign instance that passed the adoption probe (Pid 0; never started or
// stopped by us).
enum TSvcHold : int32_t { shOwn = 0, shTakenOver = 1, shAdopted = 2 };

// A yes/no view of one value of an enumerated field: it reads whether the
// field holds that value; set, it stores the value; cleared, it puts the
// field back to `none` when it held the value.
template <typename E>
class TSvcFlag {
 public:
  TSvcFlag(E& field, E value, E none) : field_(field), value_(value), none_(none) {}
  TSvcFlag(const TSvcFlag&) = default;
  operator bool() const { return field_ == value_; }
  TSvcFlag& operator=(bool on) {
    if (on) {
      field_ = value_;
    } else if (field_ == value_) {
      field_ = none_;
    }
    return *this;
  }
  TSvcFlag& operator=(const TSvcFlag& other) { return *this = static_cast<bool>(other); }

 private:
  E& field_;
  E value_;
  E none_;
};

// State changes only through TSupervisor::Fire and the table of
// sup_machine.hpp.
struct TSvcRt {
  explicit TSvcRt(TServiceDef def);
  TSvcRt(const TSvcRt&) = delete;
  TSvcRt& operator=(const TSvcRt&) = delete;

  TServiceDef Def;
  std::optional<TServiceDef> PendingDef;  // takes effect at the next restart
  TSvcState State = ssStopped;
  TSvcPending Pending = spNone;
  TSvcHold Hold = shOwn;
  pid_t Pid = 0;            // own child, or a process taken over at start-up
  pid_t ProbePid = 0;       // running health probe
  bool WantRun = false;     // the service should run (status member want_run)
  bool HealthKill = false;  // the SIGTERM under way is for failed health checks
  bool AdoptTried = false;  // the adoption probe was tried since the last start by hand
  // Views of Pending and Hold.
  TSvcFlag<TSvcPending> RestartPending{Pending, spRestart, spNone};
  TSvcFlag<TSvcPending> Removed{Pending, spRemove, spNone};
  TSvcFlag<TSvcHold> Adopted{Hold, shAdopted, shOwn};
  TSvcFlag<TSvcHold> TakenOver{Hold, shTakenOver, shOwn};
  uint64_t StartedAt = 0;
  uint64_t BackoffUntil = 0;
  uint64_t StopAt = 0;
  uint64_t NextProbeAt = 0;
  uint64_t ProbeStartedAt = 0;
  int32_t BackoffS = 0;
  int32_t Restarts = 0;
  int32_t HealthFails = 0;
  int32_t Healthy = -1;  // -1 no result yet, 0 last probe failed, 1 passed
  std::vector<uint64_t> CrashTimes;
  std::string LastExit;
  std::string Reason;
  std::string LogPath;

  // The process group of a main process that has ended while members of it
  // were left; 0 when none. Nothing starts again until they are gone.
  pid_t LeftGroup = 0;
  uint64_t LeftKillAt = 0;  // SIGKILL for them from then on

  TServiceListeners Listeners;  // the sockets of its `listen` entries

  TPidFile Proc;             // identity of the running process
  std::string PidPath;       // the pid file written for it; empty when none
  bool PidFileOwed = false;  // writing it failed; retried every pass

  // Whole seconds since StartedAt while starting or running, else 0.
  int64_t UptimeS(uint64_t now) const;
};

// What is left of the group of an ended main process: SIGTERM now, SIGKILL
// once the stop time-out has passed. False when nothing is left.
bool StopLeftGroup(TSvcRt& r, pid_t group, uint64_t now);
// Every pass: the SIGKILL when due; the group is forgotten once it is empty.
void TendLeftGroup(TSvcRt& r, uint64_t now);
// At shutdown: SIGTERM, waits up to the stop time-out, then SIGKILL.
void EndLeftGroup(TSvcRt& r);
