/*
 * Runs the supervision loop and everything around it: start-up, configuration changes, shutdown
 * and the status report. Run calls Startup, then alternates Pass, which moves services and parts
 * forward, with Wait, which sleeps until a signal, a part's descriptor or a time limit, and ends
 * with Shutdown and Finish. Services and Parts are the shared state, touched only from the loop's
 * thread; signal handlers just set flags or write to the wake pipe. ApplyConfig serves both the
 * first start and later reloads.
 */
#include "sup_core.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "sup_util.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

constexpr int kLogRotateKb = 2048;
constexpr int kLogKeep = 3;
constexpr uint64_t kLimitedEveryMs = 60000;
// The log relay ends once what it serves has gone; this is for the rare
// pipe still held by a process outside every stopped session.
constexpr int kRelayEndMs = 1000;

// The write end of the wake pipe, for the signal handlers.
std::atomic<int> g_wake_fd{-1};

// Runs inside signal handlers, so it does no more than load an atomic and call write. errno is put
// back because the interrupted code may be about to read it. A full pipe makes the write fail
// without harm, since the bytes already in it will wake the loop.
void WakeLoop() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

void OnChildSignal(int) { WakeLoop(); }

uint64_t NowMs() { return static_cast<uint64_t>(MonotonicMs()); }

}  // namespace

TSupervisor::TSupervisor(std::unique_ptr<TSupConfig> conf) : Conf(std::move(conf)) {
  if (!Conf) Conf = std::make_unique<TSupConfig>();
  LogPath = Conf->LogDir + "/supervisor.log";
  StatePath = Conf->StateDir + "/state.json";
  StartTime = LocalNow();
  StartTick = NowMs();
  int fds[2];
  // Both ends are non-blocking: the handler must not wait on a full pipe, and Wait reads until the
  // pipe is empty. A failure shows up in Startup, which can report it.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.Reset(fds[0]);
    wake_write_.Reset(fds[1]);
  }
}

TSupervisor::~TSupervisor() {
  // The pipe is closed after this body, so the handlers must lose its number first. The comparison
  // leaves alone a descriptor that another supervisor object has set since.
  if (g_wake_fd.load() == wake_write_.Get()) g_wake_fd.store(-1);
  if (child_handler_set_) ::sigaction(SIGCHLD, &old_child_, nullptr);
}

void TSupervisor::AddPart(std::unique_ptr<TSupPart> part) {
  if (part) Parts.push_back(std::move(part));
}

void TSupervisor::RequestStop() {
  // The flag is set before the wake-up, so the loop, once woken, is sure to see it.
  stop_requested_.store(true);
  WakeLoop();
}

void TSupervisor::RequestReload() {
  reload_requested_.store(true);
  WakeLoop();
}

void TSupervisor::Log(const std::string& message) {
  AppendLogLine(LogPath, message, kLogRotateKb, kLogKeep);
  const std::string line = NowStamp() + "  " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void TSupervisor::LogLimited(const std::string& key, const std::string& message) {
  const uint64_t now = NowMs();
  const auto it = limited_at_.find(key);
  // A message within a minute of the last one logged under its key is dropped. After one at 10000
  // ms, the next to appear comes at 70000 ms or later; dropped ones do not extend the wait.
  if (it != limited_at_.end() && now < it->second + kLimitedEveryMs) return;
  limited_at_[key] = now;
  Log(message);
}

TSvcRt* TSupervisor::ServiceByName(const std::string& name) {
  for (auto& r : Services) {
    if (r->Def.name == name) return r.get();
  }
  return nullptr;
}

const TSvcRt* TSupervisor::ServiceByName(const std::string& name) const {
  return const_cast<TSupervisor*>(this)->ServiceByName(name);
}

// ---- configuration ----------------------------------------------------------

void TSupervisor::ApplyServices(TSupConfig& next, bool initial) {
  // The records are matched by name, and whatever is left in old has been removed from the
  // configuration. Until the new list is put in place at the end, Services is empty and
  // ServiceByName finds nothing.
  std::vector<std::unique_ptr<TSvcRt>> old = std::move(Services);
  std::vector<std::unique_ptr<TSvcRt>> fresh;
  for (TServiceDef& def : next.Services) {
    const auto it = std::find_if(old.begin(), old.end(), [&](const auto& r) { return r->Def.name == def.name; });
    if (it == old.end()) {
      auto r = std::make_unique<TSvcRt>(std::move(def));
      // def has been moved from, so the name is read from the record.
      r->LogPath = next.LogDir + "/" + SafeName(r->Def.name) + ".log";
      if (!initial) Log("config: service " + Quoted(r->Def.name) + " added");
      fresh.push_back(std::move(r));
      continue;
    }
    std::unique_ptr<TSvcRt> r = std::move(*it);
    old.erase(it);
    const bool changed = !r->Def.SameAs(def);
    if (changed) {
      Log("config: service " + Quoted(def.name) + " changed: restarting it");
      // The running process was started from the old definition, so that one stays in Def and the
      // new one waits in PendingDef.
      r->PendingDef = std::move(def);
    } else {
      r->Def = std::move(def);
    }
    // Added back while it was still being removed: it stays.
    if (r->Pending == spRemove) {
      // def is already moved from here, so the setting is read from where it went: PendingDef for
      // a changed service, Def for an unchanged one.
      const bool enabled = r->PendingDef ? r->PendingDef->enabled : r->Def.enabled;
      Fire(*r, enabled ? seKeep : seKeepOff, NowMs());
    }
    // Fired after seKeep or seKeepOff, so a service that returns with a new definition gets both
    // events in that order.
    if (changed) Fire(*r, seChanged, NowMs());
    fresh.push_back(std::move(r));
  }
  // Removed services go behind the others and stay in the list while they are being stopped. With
  // A, B, C running and C, A, D configured, the result is C, A, D, B. A further reload fires
  // seRemove again but does not log it twice.
  for (auto& r : old) {
    if (r->Pending != spRemove) Log("config: service " + Quoted(r->Def.name) + " removed: stopping it");
    Fire(*r, seRemove, NowMs());
    fresh.push_back(std::move(r));
  }
  Services = std::move(fresh);
  next.Services.clear();
}

void TSupervisor::ApplyConfig(TSupConfig& next, bool initial) {
  ApplyServices(next, initial);
  // Counted before the lists are cleared, for the start-up message. After this call the
  // configuration object holds no services, jobs or guards; the live ones are in Services and in
  // the parts.
  JobCount = next.Jobs.size();
  GuardCount = next.Guards.size();
  for (auto& part : Parts) part->Apply(*this, next, initial);
  next.Jobs.clear();
  next.Guards.clear();
}

std::string TSupervisor::Reload() {
  std::string error;
  std::unique_ptr<TSupConfig> fresh = LoadConfig(Conf->ConfigPath, error);
  // The new file is loaded completely before anything is touched, so a refusal leaves services,
  // parts and Conf as they were.
  if (!fresh) {
    const std::string refusal =
        "reload refused: the new configuration is invalid, the old one stays in force:\n" + TrimControls(error);
    Log(refusal);
    return refusal;
  }
  // Conf still points to the old configuration while the new one is applied. Code called from here
  // has to take new settings from the argument, not from Conf.
  ApplyConfig(*fresh, false);
  Conf = std::move(fresh);
  Log("configuration reloaded");
  return "";
}

// ---- start-up -----------------------------------------------------------------

// The folder holds the token and the pid files that decide which processes we
// signal, so it must be ours and reached without a symbolic link.
bool TSupervisor::PrepareStateDir(std::string& error) {
  const std::string& dir = Conf->StateDir;
  // The error is not tested by itself, since the folder may well exist already. It only supplies
  // the reason when lstat finds nothing.
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot create the state folder " + dir + ": " + (ec ? ec.message() : ErrnoText());
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    error = "the state folder " + dir + " is a symbolic link";
    return false;
  }
  // From here on the open descriptor is used, not the path, so the owner check and the changes of
  // group and mode hit the same folder even if the path is replaced in between.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    error = "cannot open the state folder " + dir + ": " + ErrnoText();
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "the state folder " + dir + " belongs to user " + std::to_string(st.st_uid) + ", not to us";
    return false;
  }
  mode_t mode = 0700;
  if (!Conf->ControlGroup.empty()) {
    gid_t gid;
    // A group that cannot be given only skips the change; the mode is set anyway.
    if (LookUpGroup(Conf->ControlGroup, gid)) static_cast<void>(::fchown(fd.Get(), static_cast<uid_t>(-1), gid) == 0);
    mode = 0750;
  }
  if (::fchmod(fd.Get(), mode) != 0) {
    error = "cannot set the mode of the state folder " + dir + ": " + ErrnoText();
    return false;
  }
  return true;
}

bool TSupervisor::ReadOrCreateToken(std::string& error) {
  const std::string path = Conf->StateDir + "/token";
  struct stat st {};
  // A token is created only when there is none, so clients can go on using theirs after the
  // supervisor restarts.
  if (::lstat(path.c_str(), &st) != 0) {
    std::string token;
    if (!RandomHex(32, token)) {
      error = "cannot read random bytes to create a control token";
      return false;
    }
    gid_t gid = 0;
    const bool grouped = !Conf->ControlGroup.empty();
    std::string werr;
    if (!WriteFileAtomic(path, token + "\n", grouped ? 0640 : 0600, werr)) {
      error = "cannot write the control token: " + werr;
      return false;
    }
    if (grouped && LookUpGroup(Conf->ControlGroup, gid)) {
      static_cast<void>(::lchown(path.c_str(), static_cast<uid_t>(-1), gid) == 0);
    }
  }
  try {
    // A token written above is read back as well, so a new and an old one take the same path and
    // both lose their line feed. If Token ends up empty, TokenMatches in the control server
    // refuses every request.
    Token = TrimControls(ReadFileIfPresent(path));
  } catch (const std::exception& e) {
    error = "cannot read the control token: " + std::string(e.what());
    return false;
  }
  return true;
}

// The steps depend on each other: the lock comes before any use of the state folder, the
// configuration creates the records that recovery fills, and the token must exist before the parts
// open. On false, error holds the reason.
bool TSupervisor::Startup(std::string& error) {
  // Every file and child from here on is private unless given a mode.
  ::umask(077);
  if (!wake_write_.Valid()) {
    error = "cannot create the wake-up pipe: " + ErrnoText();
    return false;
  }
  // Set before the handler is installed, so that the first SIGCHLD already finds a pipe to write
  // to.
  g_wake_fd.store(wake_write_.Get());
  struct sigaction sa {};
  sa.sa_handler = OnChildSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  // The flag keeps a second call from storing our own handler in old_child_, which the destructor
  // restores.
  if (!child_handler_set_ && ::sigaction(SIGCHLD, &sa, &old_child_) == 0) child_handler_set_ = true;

  if (!PrepareStateDir(error)) return false;
  // Taken before anything reads or tidies the state folder, so a second
  // supervisor leaves the first one's pid files and token alone.
  const std::string lock_path = Conf->StateDir + "/supervisor.lock";
  // The lock belongs to the open file, not to the process, so a child that inherited the
  // descriptor would hold it after we had gone; O_CLOEXEC prevents that. The file stays behind, as
  // only the lock counts.
  state_lock_.Reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state_lock_.Valid()) {
    error = "cannot open the lock file " + lock_path + ": " + ErrnoText();
    return false;
  }
  if (::flock(state_lock_.Get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another supervisor is already running on " + Conf->ControlSocket
                                 : "cannot lock " + lock_path + ": " + ErrnoText();
    state_lock_.Reset();
    return false;
  }
  std::error_code ec;
  fs::create_directories(Conf->LogDir, ec);
  boot_id_ = BootId();

  ApplyConfig(*Conf, true);
  for (auto& part : Parts) part->Load(*this);
  RecoverServices(NowMs());
  if (!ReadOrCreateToken(error)) return false;
  for (auto& part : Parts) {
    if (!part->Open(*this, error)) return false;
  }
  Log(std::string("vlmsupervisor ") + kVersion + " started: " + std::to_string(Services.size()) + " services, " +
      std::to_string(JobCount) + " jobs, " + std::to_string(GuardCount) + " guards; control " + Conf->ControlSocket);
  std::string werr;
  const std::string pid_path = Conf->StateDir + "/supervisor.pid";
  if (!WriteFileAtomic(pid_path, std::to_string(::getpid()) + "\n", 0644, werr)) {
    error = "cannot write supervisor.pid: " + werr;
    return false;
  }
  struct stat pid_stat {};
  // Remembered so that Finish deletes this file only while it is still the one written here.
  if (::lstat(pid_path.c_str(), &pid_stat) == 0) {
    pid_path_ = pid_path;
    pid_dev_ = pid_stat.st_dev;
    pid_ino_ = pid_stat.st_ino;
  }
  return true;
}

// ---- the loop -----------------------------------------------------------------

// An error inside a step of the loop is logged and the step is tried again
// in the next pass; it never ends supervision.
void TSupervisor::Guarded(const char* step, const std::function<void()>& run) {
  // The step name is also the key for LogLimited, so a step that fails in every pass is logged
  // about once a minute. All parts share the key "a part".
  try {
    run();
  } catch (const std::exception& e) {
    LogLimited(step, std::string("error in ") + step + ", retried in the next pass: " + e.what());
  } catch (...) {
    LogLimited(step, std::string("error in ") + step + ", retried in the next pass");
  }
}

void TSupervisor::Pass() {
  Guarded("the reload", [&] {
    // The flag is cleared before the reload, so a request that comes in while it runs leads to one
    // more reload and is not lost.
    if (reload_requested_.exchange(false)) Reload();
  });
  Guarded("the reaping of children", [] { ReapChildren(); });
  Guarded("the log relay", [&] { TellLogRelay(KeepLogRelay()); });
  // Read once, after the reload and the reaping, so that services and parts decide by the same
  // time within a pass.
  const uint64_t now = NowMs();
  Guarded("the services", [&] { ServicesTick(now); });
  for (auto& part : Parts) Guarded("a part", [&] { part->Tick(*this, now); });
}

void TSupervisor::TellLogRelay(const TRelayNews& news) {
  if (news.ended != 0) {
    // A negative status means there is no exit status to explain, and the text then says that the
    // relay stopped answering.
    const std::string how = news.status >= 0 ? EndText(EndFromStatus(news.status)) : "it stopped answering";
    Log("log relay (pid " + std::to_string(news.ended) + ") ended (" + how + ")");
  }
  if (news.started != 0) {
    Log("log relay started again (pid " + std::to_string(news.started) + "): it reads the logs of " +
        std::to_string(news.pipes) + " running services and jobs");
  }
  if (news.failed)
    LogLimited("log relay", "log relay cannot be started: the output of services and jobs waits in their pipes");
}

void TSupervisor::Wait(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.push_back(pollfd{wake_read_.Get(), POLLIN, 0});
  // owners runs parallel to fds. The wake pipe has index 0 and no owner, and parts without a
  // descriptor are left out of both, so index i means the same part in each.
  std::vector<TSupPart*> owners{nullptr};
  for (auto& part : Parts) {
    const int fd = part->WaitFd();
    if (fd < 0) continue;
    fds.push_back(pollfd{fd, POLLIN, 0});
    owners.push_back(part.get());
  }
  // A timeout and an interrupted poll both just return. The next pass checks everything anyway, so
  // nothing depends on why the wait ended.
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  if (fds[0].revents & POLLIN) {
    char buf[256];
    // Any number of wake-ups counts as one. The pipe has to be emptied, or each later poll would
    // return at once.
    while (::read(wake_read_.Get(), buf, sizeof buf) > 0) {
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) Guarded("a part", [&] { owners[i]->OnReadable(*this); });
  }
}

void TSupervisor::Finish() {
  for (auto& part : Parts) part->Close(*this);
  struct stat st {};
  if (!pid_path_.empty() && ::lstat(pid_path_.c_str(), &st) == 0 && st.st_dev == pid_dev_ && st.st_ino == pid_ino_) {
    ::unlink(pid_path_.c_str());
  }
}

// At most 100 ms, less when a restart falls due sooner, so backoff delays
// are kept to the millisecond rather than to the pass.
int TSupervisor::NextWaitMs() const {
  const uint64_t now = NowMs();
  uint64_t due = now + 100;
  for (const auto& r : Services) {
    // With now = 5000, a restart due at 5040 gives a wait of 40 ms and one due at 5300 gives 100.
    // One overdue since 4990 is raised to now and gives 0, where the unsigned difference would
    // otherwise wrap around.
    if (r->State == ssBackoff && r->WantRun && r->Pending != spRemove)
      due = std::min(due, std::max(r->BackoffUntil, now));
  }
  return static_cast<int>(due - now);
}

int TSupervisor::Run(std::string& error) {
  error.clear();
  if (!Startup(error)) return 1;
  while (!stop_requested_.load()) {
    Pass();
    // A stop asked for during the pass ends the loop here without another wait.
    if (stop_requested_.load()) break;
    Wait(NextWaitMs());
  }
  Shutdown();
  Finish();
  return 0;
}

// ---- shutdown -----------------------------------------------------------------

void TSupervisor::StopServiceForShutdown(TSvcRt& r) {
  r.WantRun = false;
  EndProbe(r);
  // An adopted service keeps running after the supervisor has gone, so it is neither signalled nor
  // has its pid file removed.
  if (r.Hold == shAdopted) {
    Log("service " + Quoted(r.Def.name) + ": adopted, left running");
    return;
  }
  EndLeftGroup(r);
  // Nothing is running, and a pid of 0 must not reach the kill calls below.
  if (r.Pid <= 0) return;
  KillGroup(r.Pid, false);
  Log("service " + Quoted(r.Def.name) + ": stopping");
  // A negative timeout counts as 0. The conversion comes before the multiplication, so a large
  // number of seconds does not overflow int; 10 s gives 10000 ms. Services are stopped one after
  // the other, so these waits can add up.
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(std::max(r.Def.stop_timeout_s, 0)) * 1000;
  bool ended = PollService(r).Done;
  while (!ended && NowMs() <= deadline) {
    ::usleep(30000);
    ended = PollService(r).Done;
  }
  if (!ended) {
    Log("service " + Quoted(r.Def.name) + ": SIGKILL");
    KillGroup(r.Pid, true);
    ::usleep(100000);
    ended = PollService(r).Done;
    if (!ended && r.Hold != shTakenOver) ForgetChild(r.Pid);
  }
  // Whatever is left of its session goes too; the pid itself may be reused
  // once it has been reaped, so only a live one is signalled directly.
  if (!ended) ::kill(r.Pid, SIGKILL);
  r.LeftGroup = r.Pid;
  EndLeftGroup(r);
  RemovePidFile(r);
  r.Pid = 0;
  r.Hold = shOwn;
  r.Listeners.Clear();
  Fire(r, seShutdown, NowMs());
}

void TSupervisor::Shutdown() {
  Log("shutting down");
  for (auto& part : Parts) Guarded("a part", [&] { part->StopBegin(*this); });
  // Services stop in the reverse of their list order, so the one configured first goes last. Each
  // is guarded by itself: an error in one does not keep the rest from being stopped.
  for (auto it = Services.rbegin(); it != Services.rend(); ++it) {
    Guarded("the shutdown", [&] { StopServiceForShutdown(**it); });
  }
  for (auto& part : Parts) Guarded("a part", [&] { part->StopEnd(*this); });
  KillOrphans();
  ReapChildren();
  // The log relay goes last so that it can still read what services and jobs write while they
  // stop.
  EndLogRelays(kRelayEndMs);
}

// ---- status ---------------------------------------------------------------------

Json TSupervisor::StatusJson(uint64_t now) const {
  Json status = Json::object();
  status["ok"] = true;
  status["version"] = kVersion;
  status["pid"] = static_cast<int64_t>(::getpid());
  // The comparison keeps the unsigned difference from wrapping. Whole seconds are reported: 62500
  // ms gives 62.
  status["uptime_s"] = now > StartTick ? static_cast<int64_t>((now - StartTick) / 1000) : 0;
  status["config"] = Conf->ConfigPath;
  Json services = Json::array();
  for (const auto& r : Services) {
    // Left out in the same way as the control operations treat such a service as unknown.
    if (r->Pending == spRemove) continue;
    Json s = Json::object();
    s["name"] = r->Def.name;
    s["state"] = SvcStateText(r->State);
    s["pid"] = static_cast<int64_t>(r->Pid);
    s["adopted"] = r->Hold == shAdopted;
    // A result of a probe says nothing once the service no longer runs.
    s["healthy"] = r->State == ssStarting || r->State == ssRunning ? r->Healthy : -1;
    s["restarts"] = r->Restarts;
    s["uptime_s"] = r->UptimeS(now);
    s["last_exit"] = r->LastExit;
    s["reason"] = r->Reason;
    s["backoff_s"] = r->BackoffS;
    s["want_run"] = r->WantRun;
    services.push_back(std::move(s));
  }
  status["services"] = std::move(services);
  // Both arrays are set before the parts add to the status, so a client finds them even when no
  // part fills them.
  status["jobs"] = Json::array();
  status["guards"] = Json::array();
  for (const auto& part : Parts) part->AddStatus(*this, status, now);
  return status;
}
