/*
 * Keeps each service's process, health probe and listeners in step with what is wanted of it.
 * ServicesTick visits every service; TickService turns what it finds (an ended process, a passed
 * deadline, a due start, a probe result) into events. Fire looks up the step for the event, sets
 * the new state and lets Act do the work, which may fire further events. The shared state is
 * TSvcRt: WantRun is the wish, Pending a queued change, Hold tells whose process it is.
 * RecoverServices belongs before the first tick, which may start any service without a pid.
 */
#include "sup_service.hpp"

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "sup_core.hpp"
#include "sup_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Added to a deadline after a SIGKILL, so the signal is not repeated on every tick.
constexpr uint64_t kHourMs = 3600000;

// Seconds of a setting as milliseconds; a negative setting counts as 0, so
// deadlines never wrap.
uint64_t Ms(int64_t seconds) { return seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0; }

// The monotonic clock, which setting the wall clock does not move. It serves the loops that wait
// inside one call, where the `now` handed down by the tick stands still.
uint64_t NowMs() { return static_cast<uint64_t>(MonotonicMs()); }

// The last exit of a service stopped as asked: the stop, and the signal that
// ended it. A program that ends itself on our SIGTERM (or is SIGKILLed in a
// wrapper) says so with 128 + the signal; an end we cannot know (a process
// taken over) or a clean exit is just the stop.
std::string StoppedText(const TChildEnd& end) {
  // Exit code 143 is 128 + 15 and reads "stopped (SIGTERM)", 137 reads "stopped (SIGKILL)", 3
  // reads "stopped (exit 3)". The -1 of a process taken over reads plain "stopped".
  int sig = end.Signal;
  if (sig == 0 && (end.ExitCode == 128 + SIGTERM || end.ExitCode == 128 + SIGKILL)) sig = end.ExitCode - 128;
  if (sig != 0) {
    // sigabbrev_np gives the name without "SIG", and null for a number it does not know.
    const char* name = ::sigabbrev_np(sig);
    return "stopped (" + (name ? "SIG" + std::string(name) : "signal " + std::to_string(sig)) + ")";
  }
  return end.ExitCode > 0 ? "stopped (exit " + std::to_string(end.ExitCode) + ")" : "stopped";
}

// Empty lines are kept, because the pid file parser finds its fields by line number. A final
// newline adds no extra line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string BaseName(const std::string& path) {
  // "/usr/bin/env" gives "env", and a name without a slash is returned as it is.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What argv[0] reads when the kernel runs `script` through its "#!" line: the
// interpreter, and for "env" the program env goes on to run.
std::vector<std::string> ScriptInterpreters(const std::string& script) {
  const UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  char buf[512];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  // Fewer than 3 bytes covers a failed read (-1) as well as a file with nothing after "#!".
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return {};
  std::string line(buf + 2, static_cast<size_t>(n) - 2);
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::vector<std::string> words = SplitBlanks(line);
  if (words.empty()) return {};
  std::vector<std::string> names{words[0]};
  // "#!/usr/bin/env -S python3 -u" gives "/usr/bin/env" and "python3": options are skipped and the
  // first other word is the program. Both names are kept because the process may be seen before or
  // after env has replaced itself.
  if (BaseName(words[0]) == "env") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i][0] == '-') continue;
      names.push_back(words[i]);
      break;
    }
  }
  return names;
}

// `argv` must not be empty; TakeOverRefusal checks that first. Paths are compared as text, so the
// script has to appear just as the lookup spelled it.
bool RunsScript(const std::string& script, const std::vector<std::string>& argv) {
  const std::vector<std::string> names = ScriptInterpreters(script);
  if (names.empty() || std::find(names.begin(), names.end(), argv[0]) == names.end()) return false;
  // The script follows the interpreter and at most two interpreter options.
  for (size_t i = 1; i < argv.size() && i <= 3; ++i) {
    if (argv[i] == script) return true;
  }
  return false;
}

std::string JoinBlank(const TStringList& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The PATH the service's program is looked up on: its own override, else ours.
std::string ServicePath(const TServiceDef& def) {
  std::string path;
  const char* own = std::getenv("PATH");
  if (own) path = own;
  for (const auto& line : def.env) {
    // No break here: when the list holds several PATH lines, the last one counts.
    if (line.rfind("PATH=", 0) == 0) path = line.substr(5);
  }
  return path;
}

}  // namespace

const char* SvcStateText(TSvcState state) {
  switch (state) {
    case ssStopped:
      return "stopped";
    case ssWaiting:
      return "waiting";
    case ssStarting:
      return "starting";
    case ssRunning:
      return "running";
    case ssBackoff:
      return "backoff";
    case ssStopping:
      return "stopping";
    case ssFailed:
      return "failed";
    case ssDisabled:
      return "disabled";
  }
  return "?";
}

// ---- pid files --------------------------------------------------------------

std::string FormatPidFile(const TPidFile& file) {
  // The file is read back by line number, so a line break inside the command would push the
  // identity onto the wrong lines. The file has three lines, or six when the process's identity is
  // known.
  std::string command = file.Command;
  std::replace_if(
      command.begin(), command.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::string text = std::to_string(file.Pid) + "\n" + std::to_string(file.StartedUnix) + "\n" + command + "\n";
  if (file.HasIdentity) {
    text += file.BootId + "\n" + std::to_string(file.StartTime) + "\n" + std::to_string(file.Uid) + "\n";
  }
  return text;
}

// Does not fail as a whole: a field that is missing or unreadable becomes 0 or stays empty. Pid 0
// then makes RecoverServices drop the file.
TPidFile ParsePidFile(const std::string& text) {
  TPidFile file;
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || !ParseDecimalTo(std::string_view(lines[0]), file.Pid)) file.Pid = 0;
  if (lines.size() > 1 && !ParseDecimalTo(std::string_view(lines[1]), file.StartedUnix)) file.StartedUnix = 0;
  if (lines.size() > 2) file.Command = lines[2];
  // The identity counts as a unit. A file cut short after the boot id is treated as having none,
  // and TakeOverRefusal turns it down.
  file.HasIdentity = lines.size() > 5 && !lines[3].empty() &&
                     ParseDecimalTo(std::string_view(lines[4]), file.StartTime) &&
                     ParseDecimalTo(std::string_view(lines[5]), file.Uid);
  if (file.HasIdentity) file.BootId = lines[3];
  return file;
}

std::string TakeOverRefusal(const TPidFile& file, const TProcInfo& info, const std::string& boot_id, uid_t own_uid,
                            const std::string& expected) {
  // An empty result means the process may be taken over; otherwise it is the reason for the log.
  // The boot is compared before the start time, because start times are ticks since boot and mean
  // nothing across two boots.
  if (!file.HasIdentity) return "the file does not say which process it was written for";
  if (boot_id.empty() || file.BootId != boot_id) return "the file was written before the last boot";
  if (info.start_time != file.StartTime) return "that process is not the one the file was written for";
  if (info.uid != file.Uid || info.uid != own_uid) return "that process belongs to user " + std::to_string(info.uid);
  // Stopping a service signals the group and session named by its pid, so that pid must really
  // lead a session, or the signals would miss the service's processes.
  if (info.session != info.pid) return "that process does not lead a session of its own";
  if (info.argv.empty() || info.argv[0].empty()) return "that process has an empty command line";
  // A script shows its interpreter as argv[0], so a plain comparison would refuse it; RunsScript
  // then looks for the script among the arguments.
  if (info.argv[0] == expected || (!expected.empty() && RunsScript(expected, info.argv))) return "";
  return "it runs " + Quoted(info.argv[0]) + ", not " + Quoted(expected);
}

// ---- the runtime --------------------------------------------------------------

TSvcRt::TSvcRt(TServiceDef def) : Def(std::move(def)) {
  // Read from `Def`, since the parameter has already been moved from.
  WantRun = Def.enabled;
  State = Def.enabled ? ssStopped : ssDisabled;
}

int64_t TSvcRt::UptimeS(uint64_t now) const {
  // For a service adopted or taken over, StartedAt is the moment we found it, so its uptime counts
  // from there. The comparison below keeps the unsigned difference from wrapping.
  if (State != ssStarting && State != ssRunning) return 0;
  return now > StartedAt ? static_cast<int64_t>((now - StartedAt) / 1000) : 0;
}

// ---- what is left of a group ------------------------------------------------------

namespace {

// The main process leads its session; a group or session id stays taken
// while any member lives, so it names nobody else's processes. Zombies do not
// count: one whose parent is gone may wait long for init to reap it.
bool GroupHasMembers(pid_t group) { return group > 1 && !SessionMembers(group).empty(); }

// The group, and every member of the session that moved to a group of its own.
void SignalSession(pid_t sid, int sig) {
  // kill(-1) would reach every process we may signal, and 0 our own group, so such ids must stop
  // here.
  if (sid <= 1) return;
  ::kill(-sid, sig);
  // Processes still in the group get the signal a second time; the loop is there for those that
  // left it.
  for (const pid_t pid : SessionMembers(sid)) ::kill(pid, sig);
}

}  // namespace

// Returns at once and leaves the rest to TendLeftGroup on later ticks. With a stop timeout of 10 s
// and `now` at 50000, the SIGKILL is due at 60000. While LeftGroup is set, TickService does not
// start the service anew.
bool StopLeftGroup(TSvcRt& r, pid_t group, uint64_t now) {
  if (!GroupHasMembers(group)) return false;
  SignalSession(group, SIGTERM);
  r.LeftGroup = group;
  r.LeftKillAt = now + Ms(r.Def.stop_timeout_s);
  return true;
}

void TendLeftGroup(TSvcRt& r, uint64_t now) {
  if (r.LeftGroup <= 0) return;
  // Checked before the deadline, so a group that has ended is forgotten rather than signalled.
  if (!GroupHasMembers(r.LeftGroup)) {
    r.LeftGroup = 0;
  } else if (now >= r.LeftKillAt) {
    SignalSession(r.LeftGroup, SIGKILL);
    r.LeftKillAt = now + kHourMs;
  }
}

// The blocking counterpart of StopLeftGroup and TendLeftGroup: it looks every 30 ms until the
// group is empty or the stop timeout has passed, and returns with LeftGroup at 0.
void EndLeftGroup(TSvcRt& r) {
  if (!GroupHasMembers(r.LeftGroup)) {
    r.LeftGroup = 0;
    return;
  }
  SignalSession(r.LeftGroup, SIGTERM);
  const uint64_t deadline = NowMs() + Ms(r.Def.stop_timeout_s);
  while (GroupHasMembers(r.LeftGroup) && NowMs() <= deadline) ::usleep(30000);
  SignalSession(r.LeftGroup, SIGKILL);
  r.LeftGroup = 0;
}

// ---- TSupervisor: services -------------------------------------------------------

std::string TSupervisor::PidFilePath(const TSvcRt& r) const {
  return Conf->StateDir + "/pids/" + SafeName(r.Def.name) + ".pid";
}

void TSupervisor::WritePidFile(TSvcRt& r) {
  const std::string path = PidFilePath(r);
  std::error_code ec;
  // An error here is not looked at, because the write below fails as well then and reports it.
  fs::create_directories(Conf->StateDir + "/pids", ec);
  std::string error;
  if (WriteFileAtomic(path, FormatPidFile(r.Proc), 0600, error)) {
    r.PidPath = path;
    // PidFileOwed is the retry mark: WatchProcess writes again on each tick while it is set. The
    // log line goes through LogLimited because that may repeat many times.
    r.PidFileOwed = false;
    return;
  }
  r.PidFileOwed = true;
  LogLimited("pid file " + r.Def.name,
             "service " + Quoted(r.Def.name) + ": cannot write its pid file (retrying): " + error);
}

void TSupervisor::RemovePidFile(TSvcRt& r) {
  std::error_code ec;
  // The path recorded at writing wins over a freshly built one, so the file goes even if the name
  // or folder in use has changed since.
  fs::remove(r.PidPath.empty() ? PidFilePath(r) : r.PidPath, ec);
  r.PidPath.clear();
  r.PidFileOwed = false;
}

// A process we took over is not our child: it has ended when it is gone, is
// a zombie (its command line reads empty) or its pid now names another one.
bool TSupervisor::ProcessGone(const TSvcRt& r) const {
  TProcInfo info;
  if (!IsAlive(r.Pid) || !ReadProcInfo(r.Pid, info) || info.argv.empty()) return true;
  // A pid can be given to a new process, but with a different start time. Without a recorded
  // identity that cannot be noticed, and the pid alone decides.
  return r.Proc.HasIdentity && info.start_time != r.Proc.StartTime;
}

TChildEnd TSupervisor::PollService(TSvcRt& r) {
  // waitpid works for our own children alone, so a process taken over is watched through /proc.
  // Its exit status cannot be known and is reported as -1, which EndByPolicy counts as a failure.
  if (r.Hold == shTakenOver) return ProcessGone(r) ? TChildEnd{true, -1, 0} : TChildEnd{};
  return PollChild(r.Pid);
}

// A dependency that does not exist counts as not ready. One with a health check must have passed
// it, so running alone is not enough: Healthy is -1 while unknown and 0 after a failed probe.
bool TSupervisor::DepsReady(const TSvcRt& r) const {
  for (const auto& name : r.Def.start_after) {
    const TSvcRt* dep = ServiceByName(name);
    if (!dep || dep->State != ssRunning) return false;
    if (dep->Def.health.type != "none" && dep->Healthy != 1) return false;
  }
  return true;
}

pid_t TSupervisor::StartProbe(TSvcRt& r, bool own_listener_only) {
  const THealthDef& h = r.Def.health;
  // The limit is capped at 1073741824 ms, about 12 days, so that a huge setting still fits an int.
  const int limit = static_cast<int>(std::min<uint64_t>(Ms(h.timeout_s), 1u << 30));
  if (h.type == "tcp") return SpawnTcpProbe(h.host, h.port, limit, own_listener_only);
  if (h.type == "unix") return SpawnUnixProbe(h.socket, limit, own_listener_only);
  if (h.type == "http") return SpawnHttpProbe(h.url, limit, own_listener_only);
  if (h.type == "command") {
    std::string error;
    const std::string log = Conf->LogDir + "/" + SafeName(r.Def.name) + ".health.log";
    // `own_listener_only` has no bearing on a command probe, which is judged by its exit status
    // alone. The start error is not logged; the caller sees just the missing pid.
    return SpawnLogged(h.command, h.args, {}, r.Def.cwd, log, error);
  }
  return -1;
}

// Blocks the supervisor for up to the health timeout plus one second, so it is kept for the
// adoption check. It insists on a listener of our own user, because another user's server on the
// same port must not pass for the service.
bool TSupervisor::ProbeNow(TSvcRt& r) {
  const pid_t probe = StartProbe(r, true);
  if (probe < 1) return false;
  const uint64_t deadline = NowMs() + Ms(static_cast<int64_t>(r.Def.health.timeout_s) + 1);
  for (;;) {
    const TChildEnd end = PollChild(probe);
    if (end.Done) return end.ExitCode == 0 && end.Signal == 0;
    if (NowMs() > deadline) {
      KillGroup(probe, true);
      // The probe may not have ended yet right after the SIGKILL. It is then given to ForgetChild
      // instead of being waited for here.
      if (!PollChild(probe).Done) ForgetChild(probe);
      return false;
    }
    ::usleep(20000);
  }
}

// A probe whose service left starting and running is of no more use.
void TSupervisor::EndProbe(TSvcRt& r) {
  if (r.ProbePid <= 0) return;
  KillGroup(r.ProbePid, true);
  if (!PollChild(r.ProbePid).Done) ForgetChild(r.ProbePid);
  r.ProbePid = 0;
}

// ---- the machine's actions -----------------------------------------------------------

void TSupervisor::Fire(TSvcRt& r, TSvcEvent event, uint64_t now) { Fire(r, event, now, nullptr); }

void TSupervisor::Fire(TSvcRt& r, TSvcEvent event, uint64_t now, const TChildEnd* end) {
  const TSvcStep step = SvcStep(r.State, event);
  // The state changes before the action runs, because actions such as StartService fire events of
  // their own, and those must be looked up from the new state. When Fire returns, the service may
  // therefore have moved more than one step.
  if (step.next != kSvcSame) r.State = static_cast<TSvcState>(step.next);
  Act(r, step.action, now, end);
}

// `end` is set for events fired by ServiceExited and null for the rest, so the actions that use it
// check it first.
void TSupervisor::Act(TSvcRt& r, TSvcAction action, uint64_t now, const TChildEnd* end) {
  const std::string who = "service " + Quoted(r.Def.name) + ": ";
  switch (action) {
    case saNone:
    case saCount:
      return;
    case saWant:
    case saWantDue:
      r.WantRun = true;
      // A request by hand wipes the crash history and backoff, and AdoptTried lets StartService
      // look for a running instance again. The due form also ends a backoff wait that is already
      // under way.
      r.CrashTimes.clear();
      r.BackoffS = 0;
      r.Reason.clear();
      r.AdoptTried = false;
      if (action == saWantDue) r.BackoffUntil = now;
      return;
    case saUnwant:
      r.WantRun = false;
      return;
    case saUnwantStop:
      r.WantRun = false;
      StopService(r, now);
      return;
    case saRestartLater:
      // Nothing brings back what is being removed.
      if (r.Pending == spRemove) return;
      r.WantRun = true;
      r.Pending = spRestart;
      return;
    case saChangeLater:
      // Unlike a restart request, a changed definition leaves WantRun alone: a stopped service
      // takes the new settings without being wanted for that reason.
      if (r.Pending != spRemove) r.Pending = spRestart;
      return;
    case saRemove:
      r.Pending = spRemove;
      // A definition waiting to be taken is dropped too. The service stays listed until
      // ServicesTick sees that no process is left.
      r.PendingDef.reset();
      r.WantRun = false;
      return;
    case saKeep:
      if (r.Pending == spRemove) r.Pending = spNone;
      // The waiting definition decides if there is one, as it will replace the current one at the
      // restart.
      r.WantRun = r.PendingDef ? r.PendingDef->enabled : r.Def.enabled;
      return;
    case saStartAfterWait:
      Log(who + "dependencies are up");
      StartService(r, now);
      return;
    case saStart:
      StartService(r, now);
      return;
    case saWait:
      Log(who + "waiting for " + JoinBlank(r.Def.start_after));
      return;
    case saRenew:
      // The changed definition takes effect and the service starts afresh:
      // due at once, with no backoff and no crash history.
      if (r.PendingDef) {
        // The move has to come before WantRun is read from Def below, so the new definition's
        // `enabled` counts.
        r.Def = std::move(*r.PendingDef);
        r.PendingDef.reset();
      }
      r.Pending = spNone;
      r.AdoptTried = false;
      r.BackoffS = 0;
      r.BackoffUntil = now;
      r.CrashTimes.clear();
      r.Reason.clear();
      r.WantRun = r.Def.enabled;
      return;
    case saStop:
      StopService(r, now);
      return;
    case saTerm:
      KillGroup(r.Pid, false);
      // The stop timeout runs from here; WatchProcess compares against StopAt.
      r.StopAt = now;
      Log(who + "stopping (SIGTERM to pid " + std::to_string(r.Pid) + ")");
      return;
    case saLetGo:
      // Nothing is signalled: an adopted instance was started by someone else and its pid is not
      // known here.
      r.Hold = shOwn;
      r.Healthy = -1;
      Log(who + "was adopted, left running");
      return;
    case saKill:
      Log(who + "did not stop within " + std::to_string(r.Def.stop_timeout_s) + " s, SIGKILL");
      [[fallthrough]];
    case saKillQuiet:
      // Repeated only when the process still lives an hour later.
      KillGroup(r.Pid, true);
      // With a stop timeout of 10 s, WatchProcess sends the next SIGKILL after 3610000 ms, as it
      // adds the timeout to StopAt.
      r.StopAt = now + kHourMs;
      return;
    case saHealthy:
      r.HealthFails = 0;
      if (r.Healthy != 1) Log(who + "healthy");
      r.Healthy = 1;
      return;
    case saHealthKill:
      // The mark stays set until the end is handled. It makes EndByPolicy count even exit code 0
      // as a failure, adds the reason to LastExit, and stops HealthTick from probing meanwhile.
      r.HealthKill = true;
      r.Reason = "unhealthy";
      KillGroup(r.Pid, false);
      r.StopAt = now;
      return;
    case saAdoptLost:
      Log(who + "the adopted instance is gone; starting our own");
      r.Hold = shOwn;
      r.BackoffUntil = now;
      // Without this, StartService would probe and might adopt the failing instance once more.
      r.AdoptTried = true;
      return;
    case saStopped:
      r.HealthKill = false;
      Log(who + "stopped (" + r.LastExit + ")");
      if (end) r.LastExit = StoppedText(*end);
      // The restart is taken up in the same call instead of at the next tick, now that the process
      // is gone.
      if (r.Pending == spRestart) TakePending(r, now);
      return;
    case saPolicy:
      // The step for an end that was not asked for is found in two stages: this action weighs the
      // restart policy, and the event it returns moves the machine on to retry, finish or fail.
      if (end) Fire(r, EndByPolicy(r, *end, now), now);
      return;
    case saFinished:
      r.WantRun = false;
      Log(who + "finished, not restarting (restart=" + r.Def.restart + ")");
      return;
    case saBackoff: {
      const int64_t lo = std::max(r.Def.backoff_min_s, 0), hi = std::max(r.Def.backoff_max_s, 0);
      // The wait doubles up to the maximum: with 1 and 60 the waits are 1, 2, 4, 8, 16, 32, 60,
      // 60. The doubling is done in 64 bits so it cannot overflow. A minimum of 0 keeps every wait
      // at 0, and a maximum below the minimum wins.
      const int64_t next = r.BackoffS == 0 ? lo : static_cast<int64_t>(r.BackoffS) * 2;
      r.BackoffS = static_cast<int32_t>(std::min(next, hi));
      r.BackoffUntil = now + Ms(r.BackoffS);
      r.Restarts += 1;
      Log(who + "restarting in " + std::to_string(r.BackoffS) + " s (restart #" + std::to_string(r.Restarts) + ")");
      return;
    }
    case saFail:
      r.Reason =
          std::to_string(r.CrashTimes.size()) + " crashes within " + std::to_string(r.Def.restart_window_s) + " s";
      Log(who + "FAILED, crash loop (" + r.Reason + "); it stays down until started by hand");
      return;
  }
}

// A pending restart with no process left: the new definition decides
// whether the service comes back.
void TSupervisor::TakePending(TSvcRt& r, uint64_t now) {
  // Called with no process left. Without a waiting definition the restart uses the current one.
  const bool enabled = r.PendingDef ? r.PendingDef->enabled : r.Def.enabled;
  Fire(r, enabled ? seRenew : seRenewOff, now);
}

// What the restart policy makes of an end that no stop asked for.
TSvcEvent TSupervisor::EndByPolicy(TSvcRt& r, const TChildEnd& end, uint64_t now) {
  const std::string who = "service " + Quoted(r.Def.name) + ": ";
  const uint64_t ran = now > r.StartedAt ? now - r.StartedAt : 0;
  const bool failure = end.Signal != 0 || end.ExitCode != 0 || r.HealthKill;
  Log(who + "ended after " + std::to_string(ran / 1000) + " s (" + r.LastExit + ")");
  r.HealthKill = false;
  // A run this long counts as a good start: with a limit of 60 s, a crash after 75 s begins again
  // with the shortest backoff and an empty history. A limit of 0 clears both at every end.
  if (ran >= Ms(r.Def.stable_after_s)) {
    r.BackoffS = 0;
    r.CrashTimes.clear();
  }
  // Any other value of `restart` means no restart.
  const bool restart = r.Def.restart == "always" || (r.Def.restart == "on-failure" && failure);
  if (!restart) return seEndFinal;
  if (!r.WantRun) return seEndUnwanted;
  r.CrashTimes.push_back(now);
  const uint64_t window = Ms(r.Def.restart_window_s);
  // A sliding window: with 60 s, a crash at 100000 is dropped once `now` passes 160000.
  std::erase_if(r.CrashTimes, [&](uint64_t t) { return now > t + window; });
  // The current crash is already in the list, so with max_restarts 5 the sixth crash inside the
  // window is the loop, and with 0 the first one is.
  return static_cast<int64_t>(r.CrashTimes.size()) > r.Def.max_restarts ? seEndLoop : seEndRetry;
}

// ---- the operations ---------------------------------------------------------------------

void TSupervisor::StartService(TSvcRt& r, uint64_t now) {
  const std::string who = "service " + Quoted(r.Def.name) + ": ";
  // Adoption is tried once, before anything is opened or spawned, since a running instance would
  // already hold the port. AdoptTried is reset by a start by hand or a renewed definition.
  if (r.Def.adopt_if_healthy && !r.AdoptTried) {
    r.AdoptTried = true;
    if (ProbeNow(r)) {
      r.Hold = shAdopted;
      // Pid 0 keeps WatchProcess and the signals away from a process that is not ours; health
      // probes alone tell whether it is still there.
      r.Pid = 0;
      r.StartedAt = now;
      r.Healthy = 1;
      r.HealthFails = 0;
      r.NextProbeAt = now + Ms(r.Def.health.interval_s);
      Fire(r, seAdopted, now);
      Log(who + "already running and healthy: adopted, not started, will not be stopped");
      return;
    }
  }
  RotateLog(r.LogPath, r.Def.log_max_kb, 3);
  // The sockets must exist before the spawn, because the child inherits their descriptors. An
  // error here skips the spawn and is handled as a failed start.
  std::string error = PrepareListeners(r);
  const pid_t pid = !error.empty() ? -1
                                   : SpawnLogged(r.Def.command, r.Def.args, r.Def.env, r.Def.cwd,
                                                 TLogTarget{.path = r.LogPath, .max_kb = r.Def.log_max_kb, .keep = 3},
                                                 error, r.Listeners.Fds());
  if (pid < 0) {
    Log(who + "could not start: " + error);
    r.StartedAt = now;
    // A failed start takes the same way as a crash, with a run time of 0 and exit code 127, the
    // shell's code for a command not found. Backoff and the crash-loop limit therefore apply to it
    // too.
    ServiceExited(r, TChildEnd{true, 127, 0}, now);
    // Set afterwards, because ServiceExited writes its own text for the made-up exit code.
    r.LastExit = "could not start: " + error;
    return;
  }
  r.Pid = pid;
  r.Hold = shOwn;
  r.HealthKill = false;
  r.StartedAt = now;
  r.HealthFails = 0;
  r.Healthy = -1;
  TProcInfo info;
  r.Proc = TPidFile{};
  r.Proc.Pid = pid;
  r.Proc.StartedUnix = UnixNow();
  r.Proc.Command = r.Def.command;
  // Our child keeps its pid until we reap it, so these values cannot come from another process. If
  // they are missing, the pid file has no identity and the process will not be taken over after a
  // supervisor restart.
  if (!boot_id_.empty() && ReadProcInfo(pid, info)) {
    r.Proc.HasIdentity = true;
    r.Proc.BootId = boot_id_;
    r.Proc.StartTime = info.start_time;
    r.Proc.Uid = info.uid;
  }
  WritePidFile(r);
  r.NextProbeAt = now + 500;
  Fire(r, r.Def.health.type != "none" ? seSpawnedCheck : seSpawned, now);
  Log(who + "started, pid " + std::to_string(pid));
}

std::string TSupervisor::PrepareListeners(TSvcRt& r) {
  std::vector<std::string> notes;
  // An empty result means success. StartService acts on the error, while the early call in
  // TickService leaves it to the later start.
  const std::string error = r.Listeners.Prepare(r.Def.listen, notes);
  LogNotes(r, notes);
  return error;
}

void TSupervisor::LogNotes(const TSvcRt& r, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) Log("service " + Quoted(r.Def.name) + ": " + note);
}

void TSupervisor::StopService(TSvcRt& r, uint64_t now) {
  // The adopted case is tested first, because such a service also has Pid 0 and would otherwise
  // look as if it had no process.
  Fire(r, r.Hold == shAdopted ? seLetGo : r.Pid > 0 ? seTerm : seNoProcess, now);
}

void TSupervisor::ServiceExited(TSvcRt& r, const TChildEnd& end, uint64_t now) {
  const std::string who = "service " + Quoted(r.Def.name) + ": ";
  // Must come before Pid is cleared, since the old pid is the id of the session that may still
  // have members. After a failed start Pid is 0 and nothing is found.
  if (StopLeftGroup(r, r.Pid, now)) Log(who + "stopping what is left of its process group (SIGTERM)");
  // Processes whose parent died with it were handed to us: they go too.
  if (const int orphans = KillOrphans(); orphans > 0) {
    Log(who + "ended " + std::to_string(orphans) + " process(es) it left without a parent (SIGKILL)");
  }
  r.Healthy = -1;
  r.Pid = 0;
  // A process taken over has ended, and whatever starts next is our own child.
  if (r.Hold == shTakenOver) r.Hold = shOwn;
  // Connections wait in the queue for the next start rather than meet a
  // closed port.
  std::vector<std::string> notes;
  r.Listeners.ListenNow(notes);
  LogNotes(r, notes);
  // The file goes before the event is fired, because the event may start a new process that writes
  // its own file; removing it later would delete the new one.
  RemovePidFile(r);
  // LastExit, Pid and Healthy are settled before Fire, since the actions log the text and may
  // start the service again within this call.
  r.LastExit = EndText(end);
  if (r.HealthKill) r.LastExit += " (" + r.Reason + ")";
  Fire(r, seEnded, now, &end);
}

void TSupervisor::HealthTick(TSvcRt& r, uint64_t now) {
  const THealthDef& h = r.Def.health;
  if (h.type == "none" || (r.State != ssStarting && r.State != ssRunning)) return;
  // A kill for failing is under way: more failures must not send SIGTERM
  // again and push its SIGKILL back.
  if (r.HealthKill) {
    EndProbe(r);
    return;
  }
  const std::string who = "service " + Quoted(r.Def.name) + ": ";
  const bool adopted = r.Hold == shAdopted;
  // During the grace time a failed probe marks the service unhealthy but is not counted towards
  // `failures`, so a slow start is not killed. An adopted instance is already up and gets no
  // grace.
  const bool grace = !adopted && now < r.StartedAt + Ms(h.start_grace_s);
  if (r.ProbePid > 0) {
    TChildEnd end = PollChild(r.ProbePid);
    if (!end.Done && now > r.ProbeStartedAt + Ms(static_cast<int64_t>(h.timeout_s) + 1)) {
      KillGroup(r.ProbePid, true);
      end = PollChild(r.ProbePid);
      if (!end.Done) {
        ForgetChild(r.ProbePid);
        // A probe that outlives its time limit by a second is turned into exit code 1, so a
        // hanging check counts as a failed one.
        end = TChildEnd{true, 1, 0};
      }
    }
    if (!end.Done) return;
    r.ProbePid = 0;
    if (end.ExitCode == 0 && end.Signal == 0) {
      Fire(r, seHealthy, now);
    } else {
      r.Healthy = 0;
      if (!grace) r.HealthFails += 1;
      if (!grace && r.HealthFails >= h.failures) {
        Log(who + "health check failed " + std::to_string(r.HealthFails) + " times in a row");
        // The count starts anew, so a further kill needs the full number of failures again. A
        // success also resets it, which makes `failures` a count in a row.
        r.HealthFails = 0;
        if (adopted) {
          Fire(r, seAdoptLost, now);
        } else if (r.Pid > 0) {
          Fire(r, seUnhealthy, now);
        }
      }
    }
  }
  // One probe runs at a time. The interval is measured from start to start, so a probe slower than
  // the interval is followed by the next as soon as it has ended.
  if (r.ProbePid <= 0 && r.State != ssBackoff && now >= r.NextProbeAt) {
    const pid_t probe = StartProbe(r, r.Hold == shAdopted);
    // A probe that could not be started is not a failed check; it is tried again after the
    // interval.
    r.ProbePid = probe > 0 ? probe : 0;
    r.ProbeStartedAt = now;
    r.NextProbeAt = now + Ms(h.interval_s);
  }
}

// The process of a service: its pid file, its end, and the SIGKILL of a
// stop that takes too long.
void TSupervisor::WatchProcess(TSvcRt& r, uint64_t now) {
  // Retried before polling, so the file gets written while the process still lives, and
  // ServiceExited removes it if it has just ended.
  if (r.PidFileOwed) WritePidFile(r);
  const TChildEnd end = PollService(r);
  if (end.Done) {
    ServiceExited(r, end, now);
  } else if (now > r.StopAt + Ms(r.Def.stop_timeout_s)) {
    // Outside a stop StopAt is an old time and the comparison above usually holds, so the state or
    // HealthKill must confirm that a SIGTERM is really waiting for its SIGKILL.
    if (r.State == ssStopping) {
      Fire(r, seStopTimeout, now);
    } else if (r.HealthKill) {
      Fire(r, seKillTimeout, now);
    }
  }
}

void TSupervisor::TickService(TSvcRt& r, uint64_t now) {
  // First, so that a group found empty here no longer holds back a start further down in the same
  // tick.
  TendLeftGroup(r, now);
  // The port is held from the first pass on, not only once the service's
  // dependencies are up; a failure here is reported by the start.
  if (r.State == ssDisabled && r.Pid == 0) {
    // A disabled service gives up its sockets, so another program can use the port.
    r.Listeners.Clear();
  } else if (r.WantRun && r.Pending == spNone && r.Pid == 0 && r.Hold == shOwn && !r.Listeners.Holds(r.Def.listen)) {
    PrepareListeners(r);
  }
  // The end is handled before the checks below, which look at Pid: a queued restart or a due start
  // can then go ahead in this tick.
  if (r.Pid > 0) WatchProcess(r, now);
  // A changed definition is taken before a start, so the old one never
  // starts only to be stopped again.
  if (r.Pending == spRestart && r.Pid == 0) TakePending(r, now);
  const bool due = r.State != ssBackoff || now >= r.BackoffUntil;
  // A start waits until the previous run's session is empty, so old and new processes do not work
  // side by side. The event is fired on each tick while the service is wanted, and the step table
  // decides whether it means anything in the current state.
  if (r.WantRun && r.Pending != spRemove && r.LeftGroup == 0 && due) {
    Fire(r, DepsReady(r) ? seDue : seBlocked, now);
  }
  // Sent on every tick while the removal is pending, so it is not lost if the service is still
  // busy stopping.
  if (r.Pending == spRemove) Fire(r, seRemoving, now);
  if (r.Pending == spRestart) Fire(r, seRestarting, now);
  HealthTick(r, now);
  // Last, because any of the steps above may have taken the service out of starting or running.
  if (r.State != ssStarting && r.State != ssRunning) EndProbe(r);
}

void TSupervisor::ServicesTick(uint64_t now) {
  for (auto& owned : Services) TickService(*owned, now);
  // Erasing waits until all services have been visited, and runs from the end so that removing
  // entry 2 does not shift the entries 1 and 0 still to come. A service leaves the list once
  // neither its process nor its leftover group remains.
  for (size_t i = Services.size(); i-- > 0;) {
    const TSvcRt& r = *Services[i];
    if (r.Pending == spRemove && r.Pid == 0 && r.LeftGroup == 0 && r.State == ssStopped)
      Services.erase(Services.begin() + static_cast<long>(i));
  }
}

void TSupervisor::RecoverServices(uint64_t now) {
  for (auto& owned : Services) {
    TSvcRt& r = *owned;
    const std::string path = PidFilePath(r);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link that points nowhere is still seen and
    // then cleared away below.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    std::string text;
    try {
      text = ReadFileIfPresent(path);
    } catch (const std::exception&) {
      // An unreadable file is treated like an empty one: it parses to pid 0 and is removed.
      text.clear();
    }
    const TPidFile file = ParsePidFile(text);
    const pid_t pid = file.Pid;
    // After a reboot the number may belong to anything, even to ourselves, and a pid of 1 or less
    // must not become a target for signals.
    if (pid <= 1 || pid == ::getpid() || !IsAlive(pid)) {
      fs::remove(path, ec);
      continue;
    }
    // The lookup uses the service's own PATH override, so the result can be compared with the
    // argv[0] that the running process shows.
    const std::string expected = FindInPath(r.Def.command, ServicePath(r.Def));
    TProcInfo info;
    const std::string why = ReadProcInfo(pid, info) ? TakeOverRefusal(file, info, boot_id_, ::getuid(), expected)
                                                    : "that process cannot be read";
    const std::string who = "service " + Quoted(r.Def.name) + ": ";
    if (!why.empty()) {
      Log(who + "pid file names pid " + std::to_string(pid) + " but " + why + ": ignored");
      // The file alone is removed; the process it names is left as it is, since it could not be
      // shown to be ours.
      fs::remove(path, ec);
      continue;
    }
    r.Pid = pid;
    // From here on PollService watches this pid through /proc, and ServiceExited puts Hold back to
    // our own when it ends.
    r.Hold = shTakenOver;
    r.Proc = file;
    r.PidPath = path;
    std::vector<std::string> notes;
    r.Listeners.TakeFrom(pid, r.Def.listen, notes);
    // Uptime, the health grace time and the stable-run check all count from the recovery, while
    // r.Proc keeps the original start from the file.
    r.StartedAt = now;
    r.Healthy = -1;
    r.NextProbeAt = now + 300;
    Fire(r, r.Def.health.type != "none" ? seTakenOverCheck : seTakenOver, now);
    Log(who + "recovered after a supervisor restart (pid " + std::to_string(pid) + " is still running)");
    LogNotes(r, notes);
  }
}
