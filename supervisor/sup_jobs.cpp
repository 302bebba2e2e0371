/*
 * Runs configured jobs as child processes, ends runs that overstay, and keeps each job's history
 * in a JSON state file. A pass first polls runs, so PollRun can hand ended ones to RunEnded, then
 * fills in missing due times and lets DueNow start, skip or replace a run. Within passes a kill
 * takes two steps: the first signal stamps KillTick, and PollRun escalates once the grace has
 * passed. StateDirty links the pass to the save that follows it. Apply must come before LoadState,
 * which fills only runtimes it finds by name.
 */
#include "sup_jobs.hpp"

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "sup_proc.hpp"
#include "sup_sched.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr uint64_t kKillGraceMs = 3000;
// Added to KillTick after a SIGKILL, so a process that will not go is signalled again about hourly
// instead of on every pass.
constexpr uint64_t kKillRepeatMs = 3600000;
constexpr int64_t kShutdownGraceMs = 2000;
constexpr int kJobLogKeep = 3;
constexpr int64_t kMaxSavedUnix = 253402300799;  // 9999-12-31 23:59:59 UTC

std::string JobPrefix(const TJobRt& job) { return "job \"" + job.Def.name + "\": "; }

void SleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// Polls until the child has ended or the deadline (monotonic ms) has passed.
TChildEnd WaitUntil(pid_t pid, int64_t deadline, int step_ms) {
  for (;;) {
    // Polling comes before the deadline test, so a deadline already past still gets one poll.
    // StopEnd relies on this when earlier runs have used up the shared time.
    const TChildEnd end = PollChild(pid);
    if (end.Done || MonotonicMs() >= deadline) return end;
    SleepMs(step_ms);
  }
}

// Reads one member of a saved job; a member of another type (or an integer
// out of range) keeps `value` and names itself in `problem`.
template <typename T>
void ReadSaved(const Json& obj, const char* key, T& value, std::string& problem) {
  const auto it = obj.find(key);
  if (it == obj.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) {
      value = it->template get<std::string>();
      return;
    }
  } else if (it->is_number_integer()) {
    const auto n = it->template get<int64_t>();
    // An unsigned value above the int64 maximum would turn negative in the conversion:
    // 18446744073709551615 would become -1 and pass the range test below.
    const bool fits = !it->is_number_unsigned() ||
                      it->template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (fits && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
      value = static_cast<T>(n);
      return;
    }
  }
  // Only the first problem is kept; later members are still read.
  if (problem.empty()) problem = std::string(key) + " has the wrong type";
}

// A saved Unix time before 1970 or after the year 9999 counts as absent:
// due times are sums of it.
void ReadSavedTime(const Json& obj, const char* key, int64_t& value, std::string& problem) {
  // Starts from the current value, so a missing or wrongly typed member passes the range test
  // unchanged.
  int64_t read = value;
  ReadSaved(obj, key, read, problem);
  if (read >= 0 && read <= kMaxSavedUnix) {
    value = read;
  } else if (problem.empty()) {
    problem = std::string(key) + " is out of range";
  }
}

// The job's process is still the one recorded for its run: same boot, start
// time and user, leading its own group, and not a zombie.
bool StillTheRun(const TJobRt& job) {
  TProcInfo info;
  // Pids are reused, so the start time must match too. That time counts from boot and could recur
  // after a restart, hence the boot id. Leading its own group matters because kills are sent to
  // the group.
  return job.Pid > 1 && job.ProcStart != 0 && !job.ProcBoot.empty() && job.ProcBoot == BootId() &&
         ReadProcInfo(job.Pid, info) && !info.argv.empty() && info.start_time == job.ProcStart &&
         info.uid == ::getuid() && info.group == job.Pid;
}

}  // namespace

TJobClock JobClockNow(uint64_t tick) {
  TJobClock c;
  c.Tick = tick;
  c.Unix = UnixNow();
  // Derived from the same reading as Unix, so the two cannot straddle a second.
  c.Local = LocalFromUnix(c.Unix);
  return c;
}

TJobs::TJobs(std::string state_path, int64_t start_unix, TLogFn log)
    : StatePath(std::move(state_path)),
      start_unix_(start_unix),
      log_(std::move(log)),
      random_(std::random_device{}()) {}

void TJobs::Log(const std::string& message) const {
  if (log_) log_(message);
}

TJobRt* TJobs::JobByName(const std::string& name) {
  for (auto& job : jobs_) {
    if (job->Def.name == name) return job.get();
  }
  return nullptr;
}

void TJobs::Apply(std::vector<TJobDef>& defs, const std::string& log_dir, const TJobClock& now) {
  auto take_from = [](std::vector<std::unique_ptr<TJobRt>>& list, const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->Def.name != name) continue;
      std::unique_ptr<TJobRt> job = std::move(*it);
      list.erase(it);
      return job;
    }
    return std::unique_ptr<TJobRt>{};
  };
  std::vector<std::unique_ptr<TJobRt>> next;
  for (TJobDef& def : defs) {
    std::unique_ptr<TJobRt> job = take_from(jobs_, def.name);
    // A job added back while its removed run is still being stopped keeps
    // that run (and its history) instead of starting a second one beside it.
    if (!job) job = take_from(removed_, def.name);
    if (job) {
      // Compared before the definition is moved in. An unchanged job keeps its due time, so a
      // reload neither draws a new random delay nor postpones the job.
      if (!job->Def.SameAs(def)) job->DueValid = false;
      job->Def = std::move(def);
    } else {
      job = std::make_unique<TJobRt>(std::move(def));
      // A new calendar job counts from now, so times before it was configured are not due.
      job->Base = now.Local;
    }
    job->LogPath = log_dir + "/jobs/" + SafeName(job->Def.name) + ".log";
    next.push_back(std::move(job));
  }
  // What is left in jobs_ has no definition any more. Idle jobs are dropped with their history;
  // running ones move to removed_ until they end.
  for (auto& job : jobs_) {
    if (!job->Running()) continue;
    KillGroup(job->Pid, false);
    if (job->KillTick == 0) job->KillTick = now.Tick;
    // Otherwise a job added back before its run ended would start again as soon as it did.
    job->RestartPending = false;
    removed_.push_back(std::move(job));
  }
  jobs_ = std::move(next);
  defs.clear();
}

void TJobs::Tick(const TJobClock& now) {
  // PollRun needs a running job; the erase below keeps removed_ to those between passes.
  for (auto& job : removed_) PollRun(*job, now, false);
  std::erase_if(removed_, [](const auto& job) { return !job->Running(); });
  for (auto& job : jobs_) {
    // Polled before the due test, so a run that ended since the last pass does not cause its job's
    // due time to be skipped.
    if (job->Running()) PollRun(*job, now, true);
    if (!job->Def.enabled) continue;
    if (!job->DueValid) ComputeNextDue(*job, now);
    if (job->DueValid && IsDue(*job, now)) DueNow(*job, now);
  }
}

void TJobs::PollRun(TJobRt& job, const TJobClock& now, bool configured) {
  // An orphan is not our child and cannot be waited for, so its end is inferred from its identity
  // no longer matching, and its exit code is unknown (-1).
  const TChildEnd end = !job.Orphan ? PollChild(job.Pid) : StillTheRun(job) ? TChildEnd{} : TChildEnd{true, -1, 0};
  if (end.Done) {
    RunEnded(job, end.ExitCode, now, configured);
    return;
  }
  if (job.KillTick == 0) {
    if (now.Tick > job.StartTick + static_cast<uint64_t>(job.Def.timeout_s) * 1000) {
      Log(JobPrefix(job) + "timed out after " + std::to_string(job.Def.timeout_s) + " s, killing its process tree");
      KillGroup(job.Pid, false);
      job.KillTick = now.Tick;
    }
  } else if (now.Tick > job.KillTick + kKillGraceMs) {
    KillGroup(job.Pid, true);
    // KillTick now lies ahead of the clock, which is why the tests add to it rather than subtract:
    // an unsigned difference would wrap. With SIGTERM at 10000, SIGKILL goes out at, say, 13001;
    // KillTick becomes 3613001 and the next SIGKILL follows after 3616001.
    job.KillTick = now.Tick + kKillRepeatMs;
  }
}

void TJobs::RunEnded(TJobRt& job, int32_t exit_code, const TJobClock& now, bool configured) {
  job.LastEnd = now.Unix;
  job.LastExit = exit_code;
  job.Pid = 0;
  // Orphan is tested first because TakeLeftRun also sets KillTick. KillTick must still hold its
  // value here; an overlap kill sets it too and so is recorded as "timeout".
  job.LastStatus = job.Orphan ? "interrupted" : job.KillTick != 0 ? "timeout" : exit_code == 0 ? "ok" : "failed";
  job.Orphan = false;
  const uint64_t ms = now.Tick > job.StartTick ? now.Tick - job.StartTick : 0;
  Log(JobPrefix(job) + "finished, " + job.LastStatus + ", exit " + std::to_string(exit_code) + ", " +
      std::to_string(ms / 1000) + " s");
  job.KillTick = 0;
  // A removed job is not in the saved state and must not restart.
  if (!configured) return;
  StateDirty = true;
  if (job.RestartPending) {
    job.RestartPending = false;
    if (job.Def.enabled) StartJob(job, now);
  }
}

bool TJobs::IsDue(const TJobRt& job, const TJobClock& now) const {
  // Intervals compare Unix seconds, so a change of the local clock, such as daylight saving,
  // neither shortens nor stretches them.
  if (job.Def.Sched.Kind == skEvery) return now.Unix >= job.DueUnix;
  return now.Local >= job.DueAt;
}

void TJobs::DueNow(TJobRt& job, const TJobClock& now) {
  if (!job.Running()) {
    StartJob(job, now);
    return;
  }
  if (job.Def.overlap == "kill") {
    // The due time stays in the past until the old run ends, so every pass comes here again; this
    // stops repeated signals and log lines.
    if (job.RestartPending) return;
    Log(JobPrefix(job) + "due while running: killing the old run");
    KillGroup(job.Pid, false);
    // A kill already under way keeps its SIGKILL schedule.
    if (job.KillTick == 0) job.KillTick = now.Tick;
    job.RestartPending = true;
    return;
  }
  ++job.Skipped;
  Log(JobPrefix(job) + "due while still running: skipped (overlap=skip)");
  // Counting restarts from now, so skipped times are not made up. An interval of 600 s skipped at
  // 1003 is next due at 1603.
  job.Base = now.Local;
  if (job.Def.Sched.Kind == skEvery) {
    job.DueUnix = now.Unix + job.Def.Sched.EverySecs;
    job.DueAt = LocalFromUnix(job.DueUnix);
    return;
  }
  const auto next = NextDue(job.Def.Sched, job.Base);
  if (!next) {
    // With DueValid false, Tick asks ComputeNextDue again on the next pass.
    job.DueValid = false;
    return;
  }
  job.DueAt = *next + std::chrono::seconds(RandomDelay(job));
}

int64_t TJobs::RandomDelay(const TJobRt& job) {
  if (job.Def.random_delay_s <= 0) return 0;
  // Both ends are included: a limit of 30 gives 0 to 30 seconds.
  return std::uniform_int_distribution<int64_t>(0, job.Def.random_delay_s)(random_);
}

void TJobs::ComputeNextDue(TJobRt& job, const TJobClock& now) {
  const TSchedule& sched = job.Def.Sched;
  if (sched.Kind == skEvery) {
    int64_t due;
    // Counting from the last start keeps the rhythm across restarts. With a start at 1000 and an
    // interval of 600, a supervisor coming up at 5000 finds 1600 long past and starts the job
    // once, not once per missed interval.
    if (job.LastStart > 0) {
      due = job.LastStart + sched.EverySecs;
    } else if (job.Def.run_at_start) {
      // One second ago, so due at once unless a random delay is added below.
      due = now.Unix - 1;
    } else {
      due = start_unix_ + sched.EverySecs;
    }
    job.DueUnix = due + RandomDelay(job);
    job.DueAt = LocalFromUnix(job.DueUnix);
    job.DueValid = true;
    return;
  }
  // For a daily 03:00 schedule last started Monday 03:01, with the supervisor coming up Tuesday
  // 09:00: a persistent job counts from Monday, finds Tuesday 03:00 past and runs now, while
  // others count from Base and wait for Wednesday.
  const TLocalTime ref = job.Def.persistent && job.LastStart > 0 ? LocalFromUnix(job.LastStart) : job.Base;
  const auto next = NextDue(sched, ref);
  if (!next) {
    job.DueValid = false;
    return;
  }
  job.DueAt = *next + std::chrono::seconds(RandomDelay(job));
  job.DueValid = true;
}

void TJobs::StartJob(TJobRt& job, const TJobClock& now) {
  RotateLog(job.LogPath, job.Def.log_max_kb, kJobLogKeep);
  std::string error;
  const pid_t pid =
      SpawnLogged(job.Def.command, job.Def.args, job.Def.env, job.Def.cwd,
                  TLogTarget{.path = job.LogPath, .max_kb = job.Def.log_max_kb, .keep = kJobLogKeep}, error);
  // Set for failed starts too, so a program that cannot start waits for its next due time instead
  // of being tried on every pass.
  job.LastStart = now.Unix;
  job.Base = now.Local;
  job.DueValid = false;
  ++job.Runs;
  if (pid > 0) {
    job.Pid = pid;
    TProcInfo info;
    // With 0 here StateText leaves out the pid, and a later supervisor cannot recognise the run.
    job.ProcStart = ReadProcInfo(pid, info) ? info.start_time : 0;
    job.ProcBoot = BootId();
    job.Orphan = false;
    job.StartTick = now.Tick;
    job.KillTick = 0;
    job.LastStatus = "running";
    job.LastExit = -1;
    Log(JobPrefix(job) + "started, pid " + std::to_string(pid));
  } else {
    job.Pid = 0;
    job.LastEnd = now.Unix;
    // The shell's exit code for a command not found.
    job.LastExit = 127;
    job.LastStatus = "could not start";
    Log(JobPrefix(job) + "could not start: " + error);
  }
  StateDirty = true;
}

TRunJobResult TJobs::RunNow(const std::string& name, const TJobClock& now) {
  TRunJobResult r;
  TJobRt* job = JobByName(name);
  if (job == nullptr) {
    r.Error = "no such job: " + name;
    return r;
  }
  if (job->Running()) {
    r.Error = "job is already running";
    return r;
  }
  // Neither the enabled flag nor the due time is consulted, and the schedule then counts from this
  // start. Ok means the request was carried out; a failed start shows as Pid 0.
  StartJob(*job, now);
  r.Ok = true;
  r.Pid = job->Pid;
  return r;
}

void TJobs::LoadState() {
  // Zeroed because stat may fail for a reason other than absence, and st_mode is still tested
  // below.
  struct stat st {};
  if (::stat(StatePath.c_str(), &st) != 0 && errno == ENOENT) return;
  const std::string ignored = "state file " + StatePath + " ";
  std::string text;
  try {
    if (S_ISDIR(st.st_mode)) throw EFileError("it is a folder");
    text = ReadFileIfPresent(StatePath);
  } catch (const std::exception& e) {
    Log(ignored + "cannot be read, ignored: " + e.what());
    return;
  }
  Json doc;
  std::string error;
  if (!TryParseJson(text, doc, &error)) {
    Log(ignored + "is not valid JSON, ignored: " + error);
    return;
  }
  const Json* saved = JsonMember(doc, "jobs");
  if (saved == nullptr || !saved->is_object()) {
    Log(ignored + "holds no \"jobs\" object, ignored");
    return;
  }
  std::string problem;
  for (const auto& [name, value] : saved->items()) {
    TJobRt* job = JobByName(name);
    // Saved history of a job no longer configured is ignored, and the next save drops it.
    if (job == nullptr) continue;
    std::string wrong;
    if (!value.is_object()) {
      wrong = "not an object";
    } else {
      ReadSavedTime(value, "last_start", job->LastStart, wrong);
      ReadSavedTime(value, "last_end", job->LastEnd, wrong);
      ReadSaved(value, "last_exit", job->LastExit, wrong);
      ReadSaved(value, "last_status", job->LastStatus, wrong);
      ReadSaved(value, "runs", job->Runs, wrong);
      int64_t pid = 0;
      int64_t proc_start = 0;
      std::string boot;
      ReadSaved(value, "pid", pid, wrong);
      ReadSaved(value, "pid_start", proc_start, wrong);
      ReadSaved(value, "boot_id", boot, wrong);
      // Needs last_status, read above. The Running test keeps a run already under way from being
      // overwritten by the saved pid.
      if (job->LastStatus == "running" && !job->Running()) TakeLeftRun(*job, pid, proc_start, boot);
    }
    // A due time worked out before the history was known would ignore LastStart.
    job->DueValid = false;
    if (!wrong.empty() && problem.empty()) problem = "job \"" + name + "\": " + wrong + ", ignored";
  }
  if (!problem.empty()) Log("state file " + StatePath + ": " + problem);
}

void TJobs::TakeLeftRun(TJobRt& job, int64_t pid, int64_t proc_start, const std::string& boot) {
  // The range is checked before the narrowing cast. Pid 1 is refused because signalling group -1
  // reaches every process the user may signal; a refused pid becomes 0, which StillTheRun rejects.
  job.Pid = pid > 1 && pid <= std::numeric_limits<pid_t>::max() && pid != ::getpid() ? static_cast<pid_t>(pid) : 0;
  job.ProcStart = proc_start > 0 ? static_cast<uint64_t>(proc_start) : 0;
  job.ProcBoot = boot;
  if (StillTheRun(job)) {
    job.Orphan = true;
    Log(JobPrefix(job) + "a run left by an earlier supervisor is still running (pid " + std::to_string(job.Pid) +
        "): stopping it");
    KillGroup(job.Pid, false);
    // A set KillTick makes PollRun escalate after the grace instead of applying the time limit.
    job.StartTick = job.KillTick = static_cast<uint64_t>(MonotonicMs());
    return;
  }
  job.Pid = 0;
  job.LastStatus = "interrupted";
  // The real end is unknown, so the time of discovery is recorded.
  job.LastEnd = UnixNow();
  Log(JobPrefix(job) + "its last run ended while no supervisor watched it: recorded as interrupted");
  StateDirty = true;
}

std::string TJobs::StateText() const {
  Json jobs = Json::object();
  for (const auto& job : jobs_) {
    Json entry = Json::object();
    entry["last_start"] = job->LastStart;
    entry["last_end"] = job->LastEnd;
    entry["last_exit"] = job->LastExit;
    entry["last_status"] = job->LastStatus;
    entry["runs"] = job->Runs;
    if (job->Running() && job->ProcStart != 0) {
      entry["pid"] = static_cast<int64_t>(job->Pid);
      entry["pid_start"] = job->ProcStart;
      entry["boot_id"] = job->ProcBoot;
    }
    jobs[job->Def.name] = std::move(entry);
  }
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  // Invalid UTF-8, for instance in a job name, is replaced; the default handler would throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool TJobs::SaveState(std::string& error) {
  if (!WriteFileAtomic(StatePath, StateText(), 0600, error)) return false;
  StateDirty = false;
  return true;
}

void TJobs::StopBegin() {
  for (auto* list : {&jobs_, &removed_}) {
    for (auto& job : *list) {
      // All runs are signalled before StopEnd waits for any, so they shut down side by side.
      if (job->Running()) KillGroup(job->Pid, false);
    }
  }
}

void TJobs::StopEnd() {
  // One deadline for all runs: ten stubborn ones share these 2 s, and each then adds at most about
  // 200 ms after its SIGKILL.
  const int64_t deadline = MonotonicMs() + kShutdownGraceMs;
  for (auto* list : {&jobs_, &removed_}) {
    const bool configured = list == &jobs_;
    for (auto& job : *list) {
      if (!job->Running()) continue;
      TChildEnd end{true, -1, 0};
      if (job->Orphan) {
        // Checked again just before the kill, as the pid may have passed to another process since
        // the last poll.
        if (StillTheRun(*job)) KillGroup(job->Pid, true);
        job->Orphan = false;
      } else if ((end = WaitUntil(job->Pid, deadline, 30)).Done) {
        ::kill(-job->Pid, SIGKILL);  // what is left of its process group
      } else {
        KillGroup(job->Pid, true);
        end = WaitUntil(job->Pid, MonotonicMs() + 200, 10);
        // Waiting is given up here so that a process that does not end cannot hold up the
        // shutdown.
        if (!end.Done) ForgetChild(job->Pid);
      }
      job->Pid = 0;
      job->KillTick = 0;
      job->RestartPending = false;
      if (!configured) continue;
      job->LastEnd = UnixNow();
      job->LastStatus = "interrupted";
      // Without a collected exit code, LastExit keeps the -1 set at the start.
      if (end.Done) job->LastExit = end.ExitCode;
      StateDirty = true;
    }
  }
  removed_.clear();
}

Json TJobs::StatusJson() const {
  Json list = Json::array();
  for (const auto& job : jobs_) {
    Json j = Json::object();
    j["name"] = job->Def.name;
    j["schedule"] = DescribeSchedule(job->Def.Sched);
    j["enabled"] = job->Def.enabled;
    j["running"] = job->Running();
    j["last_start"] = job->LastStart;
    j["last_end"] = job->LastEnd;
    j["last_exit"] = job->LastExit;
    j["last_status"] = job->LastStatus;
    j["runs"] = job->Runs;
    j["skipped"] = job->Skipped;
    // DueAt may hold an old time while DueValid is false, so it is shown only when valid.
    j["next_due"] = job->DueValid ? FormatLocalTime(job->DueAt) : "";
    list.push_back(std::move(j));
  }
  return list;
}

namespace {

// The Unix time at which the supervisor object was created.
int64_t SupervisorStartUnix(const TSupervisor& sup) {
  // Turns a monotonic start into wall time by its age: StartTick 5000 read at 12500 is 7500 ms, so
  // 7 s are taken off the current Unix time.
  const int64_t age = MonotonicMs() - static_cast<int64_t>(sup.StartTick);
  return UnixNow() - (age > 0 ? age / 1000 : 0);
}

}  // namespace

TJobsPart::TJobsPart(TSupervisor& sup)
    : Jobs(sup.StatePath, SupervisorStartUnix(sup), [&sup](const std::string& line) { sup.Log(line); }) {}

void TJobsPart::Apply(TSupervisor&, TSupConfig& next, bool) {
  Jobs.Apply(next.Jobs, next.LogDir, JobClockNow(static_cast<uint64_t>(MonotonicMs())));
}

void TJobsPart::Load(TSupervisor&) { Jobs.LoadState(); }

void TJobsPart::Tick(TSupervisor& sup, uint64_t now) {
  Jobs.Tick(JobClockNow(now));
  // Saving after the whole pass puts all its starts and ends into one write; a failed save leaves
  // StateDirty set and is retried next pass.
  if (Jobs.StateDirty) Save(sup);
}

void TJobsPart::StopBegin(TSupervisor&) { Jobs.StopBegin(); }

void TJobsPart::StopEnd(TSupervisor& sup) {
  Jobs.StopEnd();
  // Saved even when not dirty, as no later pass could retry.
  Save(sup);
}

void TJobsPart::Save(TSupervisor& sup) {
  std::string error;
  if (!Jobs.SaveState(error)) sup.LogLimited("state.json", "cannot save the job state, retrying: " + error);
}

void TJobsPart::AddStatus(const TSupervisor&, Json& status, uint64_t) const { status["jobs"] = Jobs.StatusJson(); }

TJobs* SupJobs(TSupervisor& sup) {
  for (auto& part : sup.Parts) {
    if (auto* jobs = dynamic_cast<TJobsPart*>(part.get())) return &jobs->Jobs;
  }
  return nullptr;
}
