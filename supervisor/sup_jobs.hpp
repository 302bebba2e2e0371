// Scheduled jobs: the runtime of each configured job (TJobRt), the per-pass
// step that polls runs, holds them to their time limit and starts them when
// due, the start of one run, the next due time, and the job state file
// state.json that keeps each job's history across restarts.
//
// TJobs is driven by plain calls from the supervisor's single thread (Apply on
// every configuration, LoadState once, Tick every pass, SaveState when dirty,
// StopBegin/StopEnd at shutdown); it reports through the log callback and
// never waits except in StopEnd. Runs are children started with SpawnLogged,
// so the caller sweeps ended children with ReapChildren as for any other.
//
// Interval schedules count in Unix seconds, calendar schedules in local time.
//
// TJobsPart plugs a TJobs into a TSupervisor; SupJobs finds it again for the
// control operations (run_job, logs).
#pragma once

#include "common/json_io.hpp"
#include "sup_config.hpp"
#include "sup_core.hpp"
#include "sup_util.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// One reading of the clocks for a pass: monotonic milliseconds and the wall
// clock as Unix seconds and as local time of the same moment.
struct TJobClock {
  uint64_t Tick = 0;
  int64_t Unix = 0;
  TLocalTime Local{};
};
TJobClock JobClockNow(uint64_t tick);

struct TJobRt {
  explicit TJobRt(TJobDef def) : Def(std::move(def)) {}

  TJobDef Def;
  pid_t Pid = 0;           // running child, 0 when idle
  uint64_t StartTick = 0;  // monotonic ms at the start of the current run
  uint64_t KillTick = 0;   // SIGTERM sent at; after SIGKILL, that moment + 1 h
  int64_t LastStart = 0;   // Unix seconds, 0 when none is known
  int64_t LastEnd = 0;
  int32_t LastExit = -1;  // -1 while running and initially, 127 failed start
  std::string LastStatus = "never";
  int32_t Runs = 0;     // start attempts, failed ones included
  int32_t Skipped = 0;  // due times that fell into a run; not saved
  TLocalTime Base{};    // a calendar schedule counts from here
  TLocalTime DueAt{};   // next due time (local form of DueUnix for intervals)
  int64_t DueUnix = 0;  // next due time of an interval schedule
  bool DueValid = false;
  bool RestartPending = false;  // an overlap kill was sent; start once it ends
  std::string LogPath;
  // Identity of the running process, saved with the state so that the next
  // supervisor recognises a run that outlived this one.
  uint64_t ProcStart = 0;  // clock ticks after boot; 0 when unknown
  std::string ProcBoot;
  bool Orphan = false;  // a run left by an earlier supervisor: not our child

  bool Running() const { return Pid > 0; }
};

// Result of a run request from the control socket.
struct TRunJobResult {
  bool Ok = false;
  pid_t Pid = 0;      // 0 when the program could not be started
  std::string Error;  // "no such job: x", "job is already running"
};

class TJobs {
 public:
  using TLogFn = std::function<void(const std::string&)>;

  // `start_unix`: when the supervisor started; an interval job with no known
  // start and no run_at_start is first due one interval after it.
  TJobs(std::string state_path, int64_t start_unix, TLogFn log);

  // Makes the runtimes match `defs` (moved out), in their order. A changed
  // definition gets a fresh due time; a removed job's run is sent SIGTERM and
  // still polled and killed by Tick until it has ended.
  void Apply(std::vector<TJobDef>& defs, const std::string& log_dir, const TJobClock& now);

  // One pass: poll every run (enabled or not, removed ones too), enforce the
  // time limits, and start the enabled jobs that are due.
  void Tick(const TJobClock& now);

  void StartJob(TJobRt& job, const TJobClock& now);
  void ComputeNextDue(TJobRt& job, const TJobClock& now);
  // The control socket's run_job.
  TRunJobResult RunNow(const std::string& name, const TJobClock& now);

  // Fills the history of configured jobs from the state file. A missing file
  // is silent; an unreadable, corrupt or wrongly typed one is logged once and
  // changes nothing. A run recorded as running whose process is still there
  // is stopped (SIGTERM, SIGKILL after the grace) and recorded as
  // "interrupted" once gone; one whose process is gone is recorded so at once.
  void LoadState();
  // Writes the state file (mode 0600) and clears StateDirty; false with
  // `error` when it cannot be written (StateDirty then stays set).
  bool SaveState(std::string& error);
  std::string StateText() const;

  // Shutdown: SIGTERM to every run; later, up to 2 s more for them all, then
  // SIGKILL, and the runs of configured jobs are recorded as "interrupted".
  void StopBegin();
  void StopEnd();

  // The status reply's "jobs" array.
  Json StatusJson() const;

  TJobRt* JobByName(const std::string& name);
  const std::vector<std::unique_ptr<TJobRt>>& Jobs() const { return jobs_; }
  size_t RemovedRunning() const { return removed_.size(); }

  bool StateDirty = false;
  const std::string StatePath;

  // Seeds the random delay (tests).
  void SeedRandom(uint32_t seed) { random_.seed(seed); }

 private:
  void PollRun(TJobRt& job, const TJobClock& now, bool configured);
  void RunEnded(TJobRt& job, int32_t exit_code, const TJobClock& now, bool configured);
  void DueNow(TJobRt& job, const TJobClock& now);
  void TakeLeftRun(TJobRt& job, int64_t pid, int64_t proc_start, const std::string& boot);
  bool IsDue(const TJobRt& job, const TJobClock& now) const;
  int64_t RandomDelay(const TJobRt& job);
  void Log(const std::string& message) const;

  std::vector<std::unique_ptr<TJobRt>> jobs_;
  std::vector<std::unique_ptr<TJobRt>> removed_;  // still running when removed
  int64_t start_unix_;
  TLogFn log_;
  std::mt19937 random_;
};

// The supervisor's hooks for jobs: applies the job definitions of every
// configuration, loads the state file at start-up, ticks and saves it every
// pass (a failed save is logged and retried), and runs the jobs' part of the
// shutdown with the last save.
class TJobsPart : public TSupPart {
 public:
  explicit TJobsPart(TSupervisor& sup);
  void Apply(TSupervisor& sup, TSupConfig& next, bool initial) override;
  void Load(TSupervisor& sup) override;
  void Tick(TSupervisor& sup, uint64_t now) override;
  void StopBegin(TSupervisor& sup) override;
  void StopEnd(TSupervisor& sup) override;
  void AddStatus(const TSupervisor& sup, Json& status, uint64_t now) const override;

  TJobs Jobs;

 private:
  void Save(TSupervisor& sup);
};

// The jobs of a supervisor that has a TJobsPart, else nullptr.
TJobs* SupJobs(TSupervisor& sup);
