#include "loop/vlm_loop.hpp"

#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "loop/vlm_agents.hpp"
#include "loop/vlm_clean.hpp"
#include "loop/vlm_intake.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_loopenv.hpp"
#include "loop/vlm_loophist.hpp"
#include "loop/vlm_prompt.hpp"
#include "loop/vlm_route.hpp"
#include "tools/vlm_crud.hpp"
#include "tools/vlm_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_terminate = 0;

const size_t kMaxPidFileBytes = 4096;
const size_t kMaxProcFileBytes = size_t{1} << 20;
const char kFailedFolder[] = ".failed";

void OnLoopTerminate(int) {
  g_terminate = 1;
  AbortRequested.store(true);
}

void InstallLoopSignals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnLoopInterrupt;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnLoopTerminate;
  sigaction(SIGTERM, &action, nullptr);
}

std::string Tag() { return "[" + LoopState().agent_uc + "] "; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sleeps in short slices so that SIGTERM ends the wait at once.
void SleepServing(int ms) {
  for (int waited = 0; waited < ms && !g_terminate; waited += 50) {
    struct timespec slice {
      0, 50 * 1000 * 1000
    };
    ::nanosleep(&slice, nullptr);
  }
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Reads a small file of a folder others may write: links are not followed
// and a FIFO does not block.
std::string ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text.substr(0, limit);
}

// Creates or truncates a reply folder file without following a link there.
void WriteReplyFile(const std::string& path, std::string_view text, mode_t mode, bool set_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) throw EFileError("cannot create " + path + ": " + std::strerror(errno));
  const bool ok = (!set_mode || ::fchmod(fd, mode) == 0) &&
                  (text.empty() || ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  const int err = errno;
  ::close(fd);
  if (!ok) throw EFileError("cannot write " + path + ": " + std::strerror(err));
}

void WritePidFile(const std::string& path) { ReplaceFileAtomic(path, std::to_string(::getpid()) + "\n", 0644); }

int64_t PidFromText(std::string text) {
  std::string clean;
  for (char c : text) {
    if (c != '\0') clean += c;
  }
  clean = TrimControls(StripTrailingLineFeeds(clean));
  int64_t n = 0;
  return ParseDecimalTo(clean, n) ? n : 0;
}

// ---- What a request leaves for the page when it fails

// The done file of the request in progress, once its reply file may exist.
std::string g_pending_done;
std::string g_pending_reply;
std::string g_pending_token;

void FinishFailedRequest(const std::string& message) {
  if (g_pending_done.empty() || Exists(g_pending_done)) return;
  try {
    AppendToFile(g_pending_reply, "[VELMORA ERROR] request failed: " + message + "\n");
    ::chmod(g_pending_reply.c_str(), 0664);
    WriteReplyFile(g_pending_done, g_pending_token + "\n", 0666, false);
  } catch (const std::exception& e) {
    LogError(Tag() + "cannot write the failure reply: " + e.what());
  }
}

// The reply files that the request of this prompt file answers in, named
// after the token of the file name; none for a token that could name a
// path outside the reply folder.
void ExpectReplyFiles(const std::string& prompt_path) {
  const TLoopState& s = LoopState();
  const std::string name = prompt_path.substr(prompt_path.rfind('/') + 1);
  const size_t head = s.agent.size() + 8;  // agent + "_prompt_"
  g_pending_token = name.size() >= head + 4 ? name.substr(head, name.size() - head - 4) : "";
  if (g_pending_token.empty() || !IsSafeName(g_pending_token)) {
    g_pending_done.clear();
    return;
  }
  g_pending_reply = s.reply_dir + "/" + g_pending_token + ".out";
  g_pending_done = s.reply_dir + "/" + g_pending_token + ".done";
}

// A prompt file that the intake did not take is moved out of the scan's
// way, with the request's other queue files.
void MoveAside(const std::string& prompt_path) {
  const TLoopState& s = LoopState();
  const std::string failed = s.queue_dir + "/" + kFailedFolder;
  ::mkdir(failed.c_str(), 0770);
  struct stat st {};
  const bool folder_ok = ::lstat(failed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string name = prompt_path.substr(prompt_path.rfind('/') + 1);
  if (folder_ok && ::rename(prompt_path.c_str(), (failed + "/" + name).c_str()) == 0) {
    const std::string prefix = s.agent + "_prompt_";
    const std::string token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    for (const std::string& other : {token + "_meta.json", token + "_model.txt"}) {
      ::rename((s.queue_dir + "/" + other).c_str(), (failed + "/" + other).c_str());
    }
    LogError(Tag() + "moved " + name + " to " + failed);
    return;
  }
  // It must not hold up the queue for good.
  std::error_code ec;
  std::filesystem::remove_all(prompt_path, ec);
  LogError(Tag() + "removed " + name + ": it could not be moved to " + failed);
}

// ---- The steps of a request

bool TakeRequest(const std::string& prompt_path) {
  TLoopState& s = LoopState();
  TLoopTemp prompt_out;
  TIntakeOptions o;
  o.agent = s.agent;
  o.queue_dir = s.queue_dir;
  o.reply_dir = s.reply_dir;
  o.prompt_file = prompt_path;
  o.root = s.projects_root;
  o.prompt_out = prompt_out.Make("velmora_po_");
  TIntakeResult r;
  std::string error;
  if (IntakeRequest(o, true, r, error) != 0) {
    LogError(Tag() + "intake failed: " + error);
    FinishFailedRequest("intake failed: " + error);
    return false;
  }
  std::string prompt;
  TryReadFileText(o.prompt_out, prompt);
  s.prompt_text = StripNulsTrimLf(prompt);
  prompt_out.Remove();
  s.request = r;
  std::string refusal;
  if (!RequestDataFolderAllowed(s.request.req_data, refusal)) {
    LogError(Tag() + refusal + "; the request runs without it");
    s.request.req_data.clear();
  }
  return true;
}

void PrepareIdentity() {
  TLoopState& s = LoopState();
  if (!s.request.meta_found) {
    LogLine(Tag() + "WARNING: no metadata for " + s.request.token +
            " \xE2\x80\x94 falling back to the shared root and default project/models; this turn "
            "may be saved to the wrong chat");
    return;
  }
  PrepareInternalKey();
  const std::string& data = s.request.req_data;
  if (!data.empty() && IsNonFolder(data + "/supplier_slots.json")) {
    LoadSupplierSlot(data);
    LoadLocalSlot(data);
  }
}

void EnterProjectFolder() {
  const TLoopState& s = LoopState();
  std::error_code ec;
  std::filesystem::create_directories(s.request.project_dir, ec);
  if (::chdir(s.request.project_dir.c_str()) != 0) {
    if (::chdir(s.projects_root.c_str()) != 0) { /* stays where the loop is */
    }
  }
}

void RouteRequest() {
  TLoopState& s = LoopState();
  TRouteOptions o;
  o.agent = s.agent;
  o.project = s.request.project;
  o.project_dir = s.request.project_dir;
  o.data_dir = s.data_dir;
  o.base_url = GetEnvDefault("VELMORA_BASE_URL", "http://localhost/velmora");
  o.home = s.home;
  std::string error;
  RouteCapabilities(o, true, s.caps_prompt, s.workers_prompt, s.tools_prompt, error);
}

void AssembleRequestPrompt(const std::string& history_text) {
  TLoopState& s = LoopState();
  TLoopTemp folder;
  const std::string dir = folder.MakeFolder("velmora_pa_");
  const std::pair<const char*, std::string> files[] = {
      {"user", s.prompt_text},       {"hist", history_text},    {"rag", DecodeBase64Lenient(s.request.rag)},
      {"workers", s.workers_prompt}, {"tools", s.tools_prompt}, {"caps", s.caps_prompt},
      {"crud", kCrudProtocolText},   {"style", kStyleGuideText}};
  for (const auto& [name, text] : files) WriteFileText(dir + "/" + name, text);
  TPromptOptions o;
  o.agent = s.agent;
  o.project = s.request.project;
  o.project_dir = s.request.project_dir;
  o.chat_name = s.request.chat;
  o.data_dir = !s.request.req_data.empty() ? s.request.req_data : s.data_dir;
  o.cli_supplier = s.slot_supplier;
  o.claude_model = s.request.claude_model;
  o.gemini_model = s.request.gemini_model;
  o.model = s.request.model;
  o.prompt_style = s.slot_prompt_style;
  o.user_file = dir + "/user";
  o.history_file = dir + "/hist";
  o.rag_file = dir + "/rag";
  o.workers_file = dir + "/workers";
  o.tools_file = dir + "/tools";
  o.caps_file = dir + "/caps";
  o.crud_file = dir + "/crud";
  o.style_file = dir + "/style";
  o.out = s.prompt_file;
  o.sys_out = s.system_file;
  std::string error;
  const int rc = AssemblePrompt(o, error);
  folder.Remove();
  if (rc != 0) LogError(Tag() + "prompt assembly failed: " + error);
}

void RunAgent() {
  const std::string& agent = LoopState().agent;
  if (agent == "claude") {
    RunClaudeAgent();
  } else if (agent == "gemini") {
    RunGeminiAgent();
  } else {
    RunOllamaAgent();
  }
}

void CleanRequestReply(int64_t start_ns) {
  TLoopState& s = LoopState();
  TCleanOptions o;
  o.agent = s.agent;
  o.out_file = s.request.out_file;
  o.usage_log = WebRootOf(s.queue_dir) + "/ollama_usage.jsonl";
  o.model = s.request.model;
  o.project = s.request.project;
  o.chat = s.request.chat;
  o.start_ns = start_ns;
  o.prompt_chars = s.prompt_size;
  std::string elapsed, error;
  s.elapsed_text = CleanReply(o, elapsed, error) == 0 ? elapsed : "0";
}

std::string CrudScriptReport() {
  const TLoopState& s = LoopState();
  const TEnvList env = {"VELMORA_DATA_USER=" + s.request.req_data};
  const std::vector<std::string> args = {s.request.project_dir, s.request.out_file, s.agent, s.request.project};
  std::string report;
  const std::string php = FindOnPath("php");
  const std::string cli = s.scripts_dir + "/crud_cli.php";
  const std::string executor = s.scripts_dir + "/crud_executor.sh";
  if (!php.empty() && Exists(cli)) {
    std::vector<std::string> full = {cli};
    full.insert(full.end(), args.begin(), args.end());
    RunCaptured(php, full, true, report, env);
  } else if (Exists(executor)) {
    std::vector<std::string> full = {executor};
    full.insert(full.end(), args.begin(), args.end());
    RunCaptured("/bin/bash", full, true, report, env);
  }
  return report;
}

void RunAgentCommands() {
  const TLoopState& s = LoopState();
  SetEnvValue("VELMORA_DATA_USER", s.request.req_data);
  const TCrudOutcome outcome = RunCrud({.project_dir = s.request.project_dir,
                                        .reply_file = s.request.out_file,
                                        .agent = s.agent,
                                        .project = s.request.project});
  const std::string report =
      StripNulsTrimLf(outcome.exit_code == kCrudRefused ? CrudScriptReport() : outcome.combined_text);
  if (report.empty()) return;
  LogLine(Tag() + "CRUD operations executed");
  AppendToFile(s.request.out_file, "\n\n---\n[File Operations]\n" + report + "\n");
}

void RecordExchange() {
  TLoopState& s = LoopState();
  TLoopTemp user_file;
  WriteFileText(user_file.Make("velmora_user_"), s.prompt_text);
  std::string error;
  AppendSigninHint(s.agent, s.agent_uc, s.request.out_file, error);
  s.chat_model = s.agent == "claude"   ? s.request.claude_model
                 : s.agent == "gemini" ? s.request.gemini_model
                                       : s.request.model;
  AppendToChat(user_file.Path());
}

void ServeOnce() {
  const std::string path = NextQueuedPrompt();
  if (path.empty()) return;
  g_interrupted = 0;
  try {
    ProcessRequest(path);
  } catch (const std::exception& e) {
    LogError(Tag() + "request failed: " + e.what());
    FinishFailedRequest(e.what());
  }
  if (Exists(path)) MoveAside(path);
  if (g_interrupted) LogLine("[agent] interrupted (Stop pressed) -- still serving");
}

bool IsLoopAgent(const std::string& agent) { return agent == "claude" || agent == "gemini" || agent == "ollama"; }

void MakeFoldersAbsolute(TLoopState& s) {
  s.queue_dir = Absolute(s.queue_dir);
  s.reply_dir = Absolute(s.reply_dir);
  s.data_dir = Absolute(s.data_dir);
  s.projects_root = Absolute(s.projects_root);
}

bool EnterStartFolder(const TLoopState& s) {
  if (::chdir(s.projects_root.c_str()) == 0 || ::chdir(s.home.c_str()) == 0) return true;
  LogError(Tag() + "FATAL: cannot cd to " + s.projects_root + " or " + s.home);
  return false;
}

}  // namespace

void OnLoopInterrupt(int) {
  AbortRequested.store(true);
  g_interrupted = 1;
}

bool IsQueuedPromptName(std::string_view name, std::string_view agent) {
  const std::string prefix = std::string(agent) + "_prompt_";
  return name.size() >= prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - 4) == ".txt";
}

bool CmdlineServesAgent(std::string_view cmdline, std::string_view agent) {
  const std::string a(agent);
  for (const std::string& needle : {"agent_loop.sh " + a, "vlmengine loop " + a, "loop " + a}) {
    if (cmdline.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  bool failed = false;
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return failed ? std::string() : text;
}

bool OtherLoopServes(const std::string& pid_file, int64_t& pid) {
  pid = 0;
  if (!Exists(pid_file)) return false;
  const int64_t n = PidFromText(ReadSmallFile(pid_file, kMaxPidFileBytes));
  if (n <= 0 || n == ::getpid()) return false;
  std::string cmdline = ReadProcFile("/proc/" + std::to_string(n) + "/cmdline");
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  pid = n;
  return CmdlineServesAgent(cmdline, LoopState().agent);
}

std::string NextQueuedPrompt() {
  const TLoopState& s = LoopState();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(s.queue_dir.c_str()), ::closedir);
  if (!dir) return {};
  std::string first;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!IsQueuedPromptName(name, s.agent)) continue;
    if (first.empty() || name < first) first = name;
  }
  return first.empty() ? std::string() : s.queue_dir + "/" + first;
}

TLoopLock::~TLoopLock() {
  if (fd_ >= 0) ::close(fd_);
}

ELoopLock TLoopLock::Acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return ELoopLock::llUnavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? ELoopLock::llBusy : ELoopLock::llUnavailable;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return ELoopLock::llHeld;
}

void ProcessRequest(const std::string& prompt_path) {
  TLoopState& s = LoopState();
  ExpectReplyFiles(prompt_path);
  if (!TakeRequest(prompt_path)) return;
  PrepareIdentity();
  EnterProjectFolder();
  RouteRequest();
  LogLine(Tag() + "Processing: " + s.request.token + " | Project: " + s.request.project + " | Chat: " + s.request.chat);
  const std::string history = NeedsHistory(s.prompt_text) ? BuildHistory(s.prompt_text, "text") : "";
  TLoopTemp prompt_file, system_file;
  s.prompt_file = prompt_file.Make("velmora_prompt_");
  s.system_file = system_file.Make("velmora_sys_");
  s.history_text = history;
  AssembleRequestPrompt(history);

  WriteReplyFile(s.request.out_file, "", 0664, true);
  const int64_t start_ns = NowNs();
  AbortRequested.store(g_terminate != 0);
  RunAgent();
  CleanRequestReply(start_ns);
  prompt_file.Remove();
  system_file.Remove();
  RunAgentCommands();
  RecordExchange();
  WriteReplyFile(s.request.done_file, s.request.token + "\n", 0666, false);
  LogLine(Tag() + "Done: " + s.request.token + " (" + s.elapsed_text + "s)");
}

int AgentLoop(const std::string& agent) {
  if (!IsLoopAgent(agent)) {
    LogError("vlmengine loop: the agent must be claude, gemini or ollama");
    return 2;
  }
  ConfigureLoopStart(agent);
  TLoopState& s = LoopState();
  MakeFoldersAbsolute(s);
  InstallLoopSignals();
  LoadSupplierSlot(s.data_dir);
  LoadLocalSlot(s.data_dir);
  if (!EnterStartFolder(s)) return 1;
  LogLine(Tag() + "Agent loop v3 started (supplier: " + (s.slot_supplier.empty() ? s.agent : s.slot_supplier) +
          "; re-read per request from the user's slots). CRUD enabled. No Python.");
  LogLine(Tag() + "Watching: " + s.queue_dir);
  const std::string pid_file = s.queue_dir + "/.loop_" + agent + ".pid";
  TLoopLock lock;
  const ELoopLock locked = lock.Acquire(s.queue_dir + "/.loop_" + agent + ".lock");
  int64_t pid = 0;
  const bool other = OtherLoopServes(pid_file, pid);
  if (other || locked == ELoopLock::llBusy) {
    LogLine(Tag() + "Another agent loop (pid " + std::to_string(pid) + ") already serves " + s.queue_dir +
            "; this one is not needed and exits.");
    return 0;
  }
  WritePidFile(pid_file);
  while (!g_terminate) {
    ServeOnce();
    if (!g_terminate) SleepServing(500);
  }
  return 143;
}

int LoopMode(const TModeContext& context) { return AgentLoop(Param(context.params, 2)); }
