// The supervisor itself: it owns the configuration in force and the service
// runtimes, and runs start-up (state folder, control token, supervisor.pid,
// pid-file recovery), the main loop (a pass over services and parts, then a
// wait of at most 100 ms), the reload and the ordered shutdown.
//
// `vlmsupervisor run` creates one TSupervisor, adds the parts that other units
// provide (control server, jobs, guards: see TSupPart), publishes it for the
// signal handlers and calls Run. Everything runs in one thread; the signal
// handlers call only RequestStop and RequestReload.
//
// Children: every service and probe is started through sup_proc and is on its
// reap list; each pass sweeps ended children (ReapChildren), so SIGCHLD must
// stay caught, never ignored. A SIGCHLD wakes the loop's wait early.
#pragma once

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "sup_config.hpp"
#include "sup_logrelay.hpp"
#include "sup_machine.hpp"
#include "sup_proc.hpp"
#include "sup_service.hpp"
#include "sup_util.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TSupervisor;

// A unit that plugs into the supervisor: the control server, the jobs and the
// guards. The supervisor calls every part, in the order they were added, at
// fixed points; each hook runs in the supervisor's thread.
class TSupPart {
 public:
  virtual ~TSupPart() = default;
  // After the services of `next` have been applied (start-up and every
  // reload): take this part's definitions out of `next` (Jobs, Guards).
  virtual void Apply(TSupervisor& /*sup*/, TSupConfig& /*next*/, bool /*initial*/) {}
  // Once at start-up, after the initial Apply and before pid-file recovery
  // (the job state file).
  virtual void Load(TSupervisor& /*sup*/) {}
  // Once at start-up, after the control token is read; false with `error`
  // ends Run before the loop (the control socket).
  virtual bool Open(TSupervisor& /*sup*/, std::string& /*error*/) { return true; }
  // Once per pass, after the services (jobs, guards, a dirty state file).
  virtual void Tick(TSupervisor& /*sup*/, uint64_t /*now*/) {}
  // A descriptor the loop's wait watches (-1: none); OnReadable serves it.
  virtual int WaitFd() const { return -1; }
  virtual void OnReadable(TSupervisor& /*sup*/) {}
  // Shutdown: before the services are stopped (SIGTERM to running jobs) and
  // after (the jobs' last 2 s, the final state save).
  virtual void StopBegin(TSupervisor& /*sup*/) {}
  virtual void StopEnd(TSupervisor& /*sup*/) {}
  // The end of Run (close and delete the control socket).
  virtual void Close(TSupervisor& /*sup*/) {}
  // Fills this part's members of the status reply, which StatusJson creates
  // empty ("jobs", "guards").
  virtual void AddStatus(const TSupervisor& /*sup*/, Json& /*status*/, uint64_t /*now*/) const {}
};

class TSupervisor {
 public:
  static constexpr const char* kVersion = "0.1.0";

  explicit TSupervisor(std::unique_ptr<TSupConfig> conf);
  ~TSupervisor();
  TSupervisor(const TSupervisor&) = delete;
  TSupervisor& operator=(const TSupervisor&) = delete;

  // Before Run.
  void AddPart(std::unique_ptr<TSupPart> part);

  // Start-up, loop until a stop is requested, shutdown. 0 after a normal end;
  // 1 with `error` set when start-up fails (children started by then keep
  // running and are taken over by the next start).
  int Run(std::string& error);

  // Async-signal-safe: set a flag and wake the loop.
  void RequestStop();
  void RequestReload();
  bool StopRequested() const { return stop_requested_.load(); }

  // Time-stamped line in supervisor.log and on standard error.
  void Log(const std::string& message);
  // Logs `message` at most once a minute per key (errors that repeat every
  // pass, such as a full disk).
  void LogLimited(const std::string& key, const std::string& message);

  TSvcRt* ServiceByName(const std::string& name);
  const TSvcRt* ServiceByName(const std::string& name) const;

  // Makes the runtimes match `next`, moving its definitions out of it; the
  // caller then makes `next` the configuration in force (Reload does).
  void ApplyConfig(TSupConfig& next, bool initial);
  // Reads the configuration file again and applies it: "" once it is in
  // force; else the old one stays and the refusal (also logged) is returned,
  // the loader's error lines after its first line.
  std::string Reload();
  // Stops jobs and services in reverse start order.
  void Shutdown();

  // The status reply: ok, version, pid, uptime_s, config, services, and
  // empty jobs and guards arrays that the parts fill.
  Json StatusJson(uint64_t now) const;

  // The steps of Run, for tests and parts.
  bool Startup(std::string& error);
  void Pass();
  void Wait(int timeout_ms);
  void Finish();

  // Service state machine (sup_service.cpp; its table is in sup_machine.hpp).
  // Fire moves `r` by the step the table gives for `event` in its state and
  // carries out the step's action; the control operations, the reload and
  // the pass change a service only through it.
  void Fire(TSvcRt& r, TSvcEvent event, uint64_t now);
  void ServicesTick(uint64_t now);
  void RecoverServices(uint64_t now);
  void StartService(TSvcRt& r, uint64_t now);
  void StopService(TSvcRt& r, uint64_t now);
  void ServiceExited(TSvcRt& r, const TChildEnd& end, uint64_t now);
  void HealthTick(TSvcRt& r, uint64_t now);
  pid_t StartProbe(TSvcRt& r, bool own_listener_only);
  bool ProbeNow(TSvcRt& r);
  bool DepsReady(const TSvcRt& r) const;
  std::string PidFilePath(const TSvcRt& r) const;
  TChildEnd PollService(TSvcRt& r);

  std::unique_ptr<TSupConfig> Conf;
  std::vector<std::unique_ptr<TSvcRt>> Services;  // start order, removed ones last
  std::vector<std::unique_ptr<TSupPart>> Parts;
  std::string Token;
  std::string LogPath;    // LogDir + "/supervisor.log", fixed at creation
  std::string StatePath;  // StateDir + "/state.json", fixed at creation
  TLocalTime StartTime;
  uint64_t StartTick = 0;
  size_t JobCount = 0;  // as configured, for the start line
  size_t GuardCount = 0;

 private:
  void ApplyServices(TSupConfig& next, bool initial);
  bool PrepareStateDir(std::string& error);
  bool ReadOrCreateToken(std::string& error);
  void StopServiceForShutdown(TSvcRt& r);
  void EndProbe(TSvcRt& r);
  // Opens the sockets of the service's `listen` entries; "" or why it cannot start.
  std::string PrepareListeners(TSvcRt& r);
  void LogNotes(const TSvcRt& r, const std::vector<std::string>& notes);
  void WritePidFile(TSvcRt& r);
  void RemovePidFile(TSvcRt& r);
  // `end` is the end of the process being handled (seEnded), else null.
  void Fire(TSvcRt& r, TSvcEvent event, uint64_t now, const TChildEnd* end);
  void Act(TSvcRt& r, TSvcAction action, uint64_t now, const TChildEnd* end);
  void TickService(TSvcRt& r, uint64_t now);
  void WatchProcess(TSvcRt& r, uint64_t now);
  void TakePending(TSvcRt& r, uint64_t now);
  TSvcEvent EndByPolicy(TSvcRt& r, const TChildEnd& end, uint64_t now);
  bool ProcessGone(const TSvcRt& r) const;
  int NextWaitMs() const;
  void TellLogRelay(const TRelayNews& news);
  void Guarded(const char* step, const std::function<void()>& run);

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> reload_requested_{false};
  UniqueFd wake_read_, wake_write_;
  UniqueFd state_lock_;  // flock on the state folder's lock file while running
  bool child_handler_set_ = false;
  struct sigaction old_child_ {};
  std::string boot_id_;
  std::map<std::string, uint64_t> limited_at_;
  // The supervisor.pid this run wrote, removed at the end only while it is
  // still that file (a reload may name another state folder).
  std::string pid_path_;
  dev_t pid_dev_ = 0;
  ino_t pid_ino_ = 0;
};
