#include "sup_machine.hpp"

#include <array>

namespace {

constexpr int kStates = 8;

constexpr uint32_t Bit(TSvcState s) { return 1u << s; }

constexpr uint32_t kAll = 0xffu;
constexpr uint32_t kUp = Bit(ssStarting) | Bit(ssRunning);
// Down: no process of ours is meant to run.
constexpr uint32_t kDown = Bit(ssStopped) | Bit(ssWaiting) | Bit(ssBackoff) | Bit(ssFailed) | Bit(ssDisabled);

struct TRow {
  uint32_t from;  // bits of the states the row is for
  TSvcEvent event;
  int32_t next;
  TSvcAction action;
};

// Each (state, event) has at most one row; any other pair changes nothing.
constexpr TRow kRows[] = {
    // By hand: start brings back what is down for good, due at once.
    {Bit(ssStopped) | Bit(ssFailed) | Bit(ssDisabled), seStart, ssBackoff, saWantDue},
    {kAll & ~(Bit(ssStopped) | Bit(ssFailed) | Bit(ssDisabled)), seStart, kSvcSame, saWant},
    {kUp, seStop, kSvcSame, saUnwantStop},
    {Bit(ssStopping), seStop, kSvcSame, saUnwant},
    {kDown, seStop, ssStopped, saUnwant},
    {kAll, seRestart, kSvcSame, saRestartLater},
    // The configuration.
    {kAll, seChanged, kSvcSame, saChangeLater},
    {kAll, seRemove, kSvcSame, saRemove},
    {kAll, seKeep, kSvcSame, saKeep},
    {Bit(ssStopped), seKeepOff, ssDisabled, saKeep},
    {kAll & ~Bit(ssStopped), seKeepOff, kSvcSame, saKeep},
    // A pass.
    {Bit(ssStopped) | Bit(ssBackoff), seDue, kSvcSame, saStart},
    {Bit(ssWaiting), seDue, kSvcSame, saStartAfterWait},
    {Bit(ssStopped) | Bit(ssBackoff), seBlocked, ssWaiting, saWait},
    {kDown, seRenew, ssBackoff, saRenew},
    {kDown, seRenewOff, ssDisabled, saRenew},
    {kDown, seRemoving, ssStopped, saNone},
    {kUp, seRemoving, kSvcSame, saStop},
    {kUp, seRestarting, kSvcSame, saStop},
    {Bit(ssStopping), seStopTimeout, kSvcSame, saKill},
    {kAll, seKillTimeout, kSvcSame, saKillQuiet},
    // A stop.
    {kAll, seTerm, ssStopping, saTerm},
    {kAll, seLetGo, ssStopped, saLetGo},
    {kAll, seNoProcess, ssStopped, saNone},
    // A start, or a process found at start-up.
    {kAll, seAdopted, ssRunning, saNone},
    {kAll, seSpawned, ssRunning, saNone},
    {kAll, seSpawnedCheck, ssStarting, saNone},
    {kAll, seTakenOver, ssRunning, saNone},
    {kAll, seTakenOverCheck, ssStarting, saNone},
    // Health.
    {Bit(ssStarting), seHealthy, ssRunning, saHealthy},
    {Bit(ssRunning), seHealthy, kSvcSame, saHealthy},
    {kUp, seUnhealthy, kSvcSame, saHealthKill},
    {kUp, seAdoptLost, ssBackoff, saAdoptLost},
    // The end of the process.
    {Bit(ssStopping), seEnded, ssStopped, saStopped},
    {kAll & ~Bit(ssStopping), seEnded, kSvcSame, saPolicy},
    {kAll, seEndFinal, ssStopped, saFinished},
    {kAll, seEndUnwanted, ssStopped, saNone},
    {kAll, seEndRetry, ssBackoff, saBackoff},
    {kAll, seEndLoop, ssFailed, saFail},
    {kAll, seShutdown, ssStopped, saNone},
};

using TTable = std::array<std::array<TSvcStep, seCount>, kStates>;

constexpr TTable BuildTable() {
  TTable table{};
  std::array<std::array<bool, seCount>, kStates> seen{};
  for (const TRow& row : kRows) {
    for (int s = 0; s < kStates; ++s) {
      if ((row.from & (1u << s)) == 0) continue;
      // Two rows for one pair: no constant expression, so no build.
      if (seen[s][row.event]) throw "two rows for one state and event";
      seen[s][row.event] = true;
      table[s][row.event] = TSvcStep{row.next, row.action};
    }
  }
  return table;
}

constexpr TTable kTable = BuildTable();

}  // namespace

TSvcStep SvcStep(TSvcState state, TSvcEvent event) {
  if (state < 0 || state >= kStates || event < 0 || event >= seCount) return {};
  return kTable[state][event];
}

const char* SvcEventName(TSvcEvent event) {
  static const char* const kNames[] = {
      "seStart",       "seStop",           "seRestart", "seChanged",   "seRemove",    "seKeep",       "seKeepOff",
      "seDue",         "seBlocked",        "seRenew",   "seRenewOff",  "seRemoving",  "seRestarting", "seStopTimeout",
      "seKillTimeout", "seTerm",           "seLetGo",   "seNoProcess", "seAdopted",   "seSpawned",    "seSpawnedCheck",
      "seTakenOver",   "seTakenOverCheck", "seHealthy", "seUnhealthy", "seAdoptLost", "seEnded",      "seEndFinal",
      "seEndUnwanted", "seEndRetry",       "seEndLoop", "seShutdown"};
  static_assert(std::size(kNames) == seCount);
  return event >= 0 && event < seCount ? kNames[event] : "?";
}

const char* SvcActionName(TSvcAction action) {
  static const char* const kNames[] = {
      "saNone",    "saWant",   "saWantDue",  "saUnwant",         "saUnwantStop", "saRestartLater", "saChangeLater",
      "saRemove",  "saKeep",   "saStart",    "saStartAfterWait", "saWait",       "saRenew",        "saStop",
      "saTerm",    "saLetGo",  "saKill",     "saKillQuiet",      "saHealthy",    "saHealthKill",   "saAdoptLost",
      "saStopped", "saPolicy", "saFinished", "saBackoff",        "saFail"};
  static_assert(std::size(kNames) == saCount);
  return action >= 0 && action < saCount ? kNames[action] : "?";
}
