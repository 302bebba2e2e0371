// The life cycle of one service as a table: for each state and event, the
// state it moves to and the action the supervisor takes. The supervisor's
// pass (ServicesTick), its control operations and its configuration reload
// name what happened as a TSvcEvent and hand it to TSupervisor::Fire
// (sup_service.cpp), which looks the step up here and carries out the action;
// nothing else changes a service's State.
//
// Pure and thread-agnostic: no clock, no processes, no I/O.
#pragma once

#include "sup_service.hpp"

#include <cstdint>

enum TSvcEvent : int32_t {
  // Asked for by hand or by the configuration.
  seStart = 0,  // control "start"
  seStop,       // control "stop"
  seRestart,    // control "restart": stop, then start afresh
  seChanged,    // its definition changed (PendingDef holds the new one): restart
  seRemove,     // gone from the configuration
  seKeep,       // back in the configuration while it was being removed, enabled
  seKeepOff,    // the same, disabled
  // Found by a pass.
  seDue,          // wanted, its backoff over, its dependencies up
  seBlocked,      // wanted, its backoff over, a dependency not up
  seRenew,        // a restart is pending and no process runs: the new definition is enabled
  seRenewOff,     // the same, but the new definition is disabled
  seRemoving,     // a removal is pending: stop it, or, when down, it ends stopped
  seRestarting,   // a restart is pending while it runs: stop it first
  seStopTimeout,  // the stop time-out passed after the SIGTERM of a stop
  seKillTimeout,  // the stop time-out passed after the SIGTERM of a health kill
  // What a stop found (TSupervisor::StopService).
  seTerm,       // its own or taken-over process: SIGTERM
  seLetGo,      // an adopted instance: left running
  seNoProcess,  // nothing to stop
  // What a start gave (TSupervisor::StartService).
  seAdopted,         // a healthy instance was already running
  seSpawned,         // started, no health check
  seSpawnedCheck,    // started, with a health check
  seTakenOver,       // a process that outlived an earlier supervisor, no health check
  seTakenOverCheck,  // the same, with a health check
  // Health.
  seHealthy,    // a probe passed
  seUnhealthy,  // too many probes failed in a row, own process
  seAdoptLost,  // too many probes failed in a row, adopted instance
  // The process ended (TSupervisor::ServiceExited): during a stop that is
  // all; otherwise the restart policy names one of the four ends after it.
  seEnded,
  seEndFinal,     // the restart policy does not restart it
  seEndUnwanted,  // the policy would restart it, but it is not wanted
  seEndRetry,     // restart after the backoff
  seEndLoop,      // one end too many within the restart window
  seShutdown,     // the supervisor's shutdown stopped it
  seCount
};

enum TSvcAction : int32_t {
  saNone = 0,
  saWant,            // WantRun, crash history and adoption attempt cleared
  saWantDue,         // the same, due at once
  saUnwant,          // WantRun cleared
  saUnwantStop,      // WantRun cleared, then a stop (StopService)
  saRestartLater,    // WantRun, a restart pending
  saChangeLater,     // a restart pending (WantRun as it was)
  saRemove,          // WantRun cleared, removal pending (any pending change dropped)
  saKeep,            // removal undone; WantRun as the definition says
  saStart,           // adoption attempt or spawn (StartService)
  saStartAfterWait,  // log that the dependencies are up, then as saStart
  saWait,            // log what it waits for
  saRenew,           // the pending definition takes effect, history cleared, due at once
  saStop,            // StopService
  saTerm,            // SIGTERM to the group, the stop time-out starts, log
  saLetGo,           // forget the adopted instance, log
  saKill,            // SIGKILL with its log line, the next one an hour on
  saKillQuiet,       // SIGKILL without a log line, the next one an hour on
  saHealthy,         // failures forgotten; "healthy" logged once
  saHealthKill,      // SIGTERM for failing, Reason "unhealthy"
  saAdoptLost,       // forget the adopted instance, due at once, log
  saStopped,         // log the asked-for end; a pending restart follows
  saPolicy,          // the restart policy names the end (seEndFinal ... seEndLoop)
  saFinished,        // WantRun cleared, log
  saBackoff,         // the delay doubles, Restarts counted, log
  saFail,            // Reason names the crash loop, log
  saCount
};

// The state an event leaves the service in; kSvcSame keeps it.
inline constexpr int32_t kSvcSame = -1;

struct TSvcStep {
  int32_t next = kSvcSame;  // a TSvcState or kSvcSame
  TSvcAction action = saNone;
};

// The step for `event` in `state`; {kSvcSame, saNone} when the event means
// nothing there (also for values out of range).
TSvcStep SvcStep(TSvcState state, TSvcEvent event);

// Names for messages: "seStart", "saWant", ...; "?" out of range.
const char* SvcEventName(TSvcEvent event);
const char* SvcActionName(TSvcAction action);
