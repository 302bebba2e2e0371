/*
 * Serves the prompt files that appear in a queue folder for one agent, and leaves a reply file and
 * a done file for each request it answers. AgentLoop makes sure that no other loop serves the same
 * agent, settles what a killed loop left behind, and then calls ServeOnce about twice a second
 * until SIGTERM. ProcessRequest copies the start settings into a TRequestRun, which
 * RunRequestSteps takes through intake, environment, prompt, agent, file commands and chat; an
 * exception on that path becomes an error reply. The done file comes last, because it tells the
 * waiting page that the reply is complete.
 */
#include "loop/vlm_loop.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "loop/vlm_agents.hpp"
#include "loop/vlm_clean.hpp"
#include "loop/vlm_intake.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_loopenv.hpp"
#include "loop/vlm_loophist.hpp"
#include "loop/vlm_looputil.hpp"
#include "loop/vlm_prompt.hpp"
#include "loop/vlm_replyfile.hpp"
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
#include <stdexcept>
#include <vector>

namespace {

// Set by SIGINT and cleared by ServeOnce before each request; it serves the log line alone, while
// AbortRequested is what stops the agent.
volatile std::sig_atomic_t g_interrupted = 0;
// Set by SIGTERM and never cleared: it ends the main loop, and RunRequestSteps reads it again
// before it starts an agent.
volatile std::sig_atomic_t g_terminate = 0;

const size_t kMaxPidFileBytes = 4096;
const size_t kMaxProcFileBytes = size_t{1} << 20;
const char kFailedFolder[] = ".failed";

// Two flags are needed: AbortRequested stops the agent that is running, but it is reset for each
// request, so g_terminate keeps the wish to end.
void OnLoopTerminate(int) {
  g_terminate = 1;
  AbortRequested.store(true);
}

void InstallLoopSignals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume by themselves. A nanosleep is not restarted by this flag,
  // so a signal still cuts the slice in SleepServing short.
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnLoopInterrupt;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnLoopTerminate;
  sigaction(SIGTERM, &action, nullptr);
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

// The loop changes its working folder for each request, so a relative path would soon point
// elsewhere. From /srv, "web/../queue" becomes "/srv/queue". An empty or already absolute path
// comes back unchanged.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

void WritePidFile(const std::string& path) { ReplaceFileAtomic(path, std::to_string(::getpid()) + "\n", 0644); }

// Drops NUL bytes and trims before parsing. Text that is no decimal number gives 0, which
// OtherLoopServes takes as "no loop recorded".
int64_t PidFromText(std::string text) {
  std::string clean;
  for (char c : text) {
    if (c != '\0') clean += c;
  }
  clean = TrimControls(StripTrailingLineFeeds(clean));
  int64_t n = 0;
  return ParseDecimalTo(clean, n) ? n : 0;
}

// ---- The reply files of a request, named after the token of its prompt
// file name; none for a token that could name a path outside the reply
// folder.

struct TReplyFiles {
  std::string token, reply, done;
};

TReplyFiles ExpectedReplyFiles(const TLoopConfig& c, const std::string& prompt_path) {
  const std::string name = prompt_path.substr(prompt_path.rfind('/') + 1);
  const size_t head = c.agent.size() + 8;  // agent + "_prompt_"
  TReplyFiles files;
  // For agent "claude" and "claude_prompt_ab12.txt" the head is 14 and the name 22 characters
  // long, so 22 - 14 - 4 = 4 characters remain: "ab12". The length test comes first because the
  // subtraction would wrap around on a shorter name.
  files.token = name.size() >= head + 4 ? name.substr(head, name.size() - head - 4) : "";
  // All three fields stay empty together, so callers may test either the token or the done path.
  if (files.token.empty() || !IsSafeName(files.token)) return {};
  files.reply = c.reply_dir + "/" + files.token + ".out";
  files.done = c.reply_dir + "/" + files.token + ".done";
  return files;
}

// The done file is tried on its own, so a full folder that took the
// failure note still gets it. True when the request is answered: the page's
// poll may collect (and remove) the done file at any moment after that.
bool FinishFailedRequest(const TLoopConfig& c, const TReplyFiles& files, const std::string& message) {
  if (files.done.empty()) return false;
  // An existing done file means that the reply is already the page's, so nothing may be appended
  // to it any more.
  if (PathExists(files.done, ELinks::NoFollow)) return true;
  try {
    // Appended, so whatever the agent had answered before the failure stays above the note.
    AppendToFile(files.reply, "[VELMORA ERROR] request failed: " + message + "\n");
    ::chmod(files.reply.c_str(), 0664);
  } catch (const std::exception& e) {
    LogError("[" + c.agent_uc + "] cannot write the failure reply: " + e.what());
  }
  try {
    WriteDoneFile(files.done, files.token);
    return true;
  } catch (const std::exception& e) {
    LogError("[" + c.agent_uc + "] cannot write the done file: " + e.what());
    return false;
  }
}

// ---- In-flight records: queue/.inflight/AGENT_TOKEN names a request that
// was taken and is not answered yet, with the mark its agent's processes
// carry in their environment and the agent's process group.

const char kInflightFolder[] = ".inflight";
const char kRunMarkVariable[] = "VELMORA_LOOP_RUN";
const char kUnfinishedMessage[] =
    "the agent loop stopped while this request ran; it was not finished and is not run again";

std::string InflightFolder(const TLoopConfig& c) { return c.queue_dir + "/" + kInflightFolder; }

// Keeps a request's record on disk for as long as it is unanswered. The constructor writes it
// before the intake, NoteAgent adds the process group once the agent runs, and Forget removes it.
// If the loop is killed in between, the file remains and AnswerLeftoverRequests finds it at the
// next start.
class TInflightRecord {
 public:
  TInflightRecord(const TLoopConfig& c, const TReplyFiles& files) : files_(files) {
    // Without a token path_ stays empty, which turns NoteAgent, Forget and the destructor into
    // no-ops.
    if (files.token.empty()) return;
    RandomHex(16, mark_);
    const std::string folder = InflightFolder(c);
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    // The records later decide which processes get SIGKILL, so the folder has to be a real one
    // owned by this user; lstat shows a link as a link.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      LogError("[" + c.agent_uc + "] " + folder + " is not a folder of this user; the request is not recorded");
      return;
    }
    path_ = folder + "/" + c.agent + "_" + files.token;
    // Group 0 stands for "no agent started yet"; EndRecordedAgent signals no group of 1 or below.
    Write(0);
  }
  ~TInflightRecord() {
    // A record without a done file is left in place, so that the next start can still answer the
    // request.
    if (!path_.empty() && PathExists(files_.done, ELinks::NoFollow)) ::unlink(path_.c_str());
  }
  TInflightRecord(const TInflightRecord&) = delete;
  TInflightRecord& operator=(const TInflightRecord&) = delete;

  void NoteAgent(int32_t group) {
    if (!path_.empty()) Write(group);
  }
  // The request will never be answered, by design.
  void Forget() {
    // Clearing the path as well keeps a later NoteAgent from writing the record again.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  std::string MarkEntry() const { return std::string(kRunMarkVariable) + "=" + mark_; }

 private:
  // No sync: the record has to outlive a killed loop, not a lost machine,
  // and it lies on the way from the queue to the agent.
  void Write(int32_t group) const {
    try {
      WriteReplyFile(path_, "token " + files_.token + "\nmark " + mark_ + "\ngroup " + std::to_string(group) + "\n",
                     0600, true);
    } catch (const EFileError& e) {
      // A failed record is only logged: the request runs on, but a killed loop could not settle it
      // later.
      LogError(std::string("cannot record the request in flight: ") + e.what());
    }
  }
  TReplyFiles files_;
  std::string mark_, path_;
};

struct TRecorded {
  std::string token, mark;
  int64_t group = 0;
};

// Reads the "key value" lines that TInflightRecord writes. Unknown keys and lines without a blank
// are skipped, and an unreadable file gives an empty record, which EndRecordedAgent ignores for
// its short mark.
TRecorded ParseRecord(const std::string& text) {
  TRecorded r;
  for (const std::string& line : SplitByText("\n", text)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "token") r.token = value;
    if (key == "mark") r.mark = value;
    if (key == "group") ParseDecimalTo(value, r.group);
  }
  return r;
}

// The process group of a process, from /proc/PID/stat (after the command
// name in parentheses: state, parent, group); 0 when unknown.
int64_t GroupOf(const std::string& pid) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  // The command name may itself hold blanks and parentheses, so the search is for the last one.
  // "42 (a) b) S 1 40" leaves the fields S, 1 and 40, and index 2 is the group.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const std::vector<std::string> fields = SplitWords(stat.substr(close + 1));
  int64_t group = 0;
  return fields.size() > 2 && ParseDecimalTo(fields[2], group) ? group : 0;
}

// Ends every process that carries the request's mark and, when one of them
// is in the recorded group, that whole group. Only marked processes count,
// so a reused process id is never hit.
void EndRecordedAgent(const TRecorded& r) {
  // An empty or cut mark identifies no request, so nothing is ended on its account.
  if (r.mark.size() < 16) return;
  const std::string entry = std::string(kRunMarkVariable) + "=" + r.mark;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return;
  bool group_marked = false;
  while (const dirent* e = ::readdir(proc.get())) {
    const std::string pid = e->d_name;
    int64_t n = 0;
    // Skips the entries of /proc that are not process numbers, process 1 and this loop itself.
    if (!ParseDecimalTo(pid, n) || n <= 1 || n == ::getpid()) continue;
    const std::string environ = ReadProcFile("/proc/" + pid + "/environ");
    bool marked = false;
    // The environment is a list of entries separated by NUL bytes. The whole entry is compared, so
    // a longer value that merely begins with the mark does not match.
    for (const std::string& variable : SplitByText(std::string(1, '\0'), environ)) marked = marked || variable == entry;
    if (!marked) continue;
    // The group is looked up before the kill, since the /proc entry may be gone right after it.
    group_marked = group_marked || (r.group > 1 && GroupOf(pid) == r.group);
    ::kill(static_cast<pid_t>(n), SIGKILL);
  }
  // A negative number addresses the whole group, which also reaches members that started with a
  // changed environment. The flag is set for groups above 1 alone; -1 would mean every process
  // this user may signal.
  if (group_marked) ::kill(static_cast<pid_t>(-r.group), SIGKILL);
}

// Requests a killed loop of this agent left unanswered get an error reply
// and their done file; they are not run again, since their agent may have
// changed files already.
void AnswerLeftoverRequests(const TLoopConfig& c) {
  const std::string folder = InflightFolder(c);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // The names are collected first, because the second loop removes files from the folder that is
  // being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.rfind(c.agent + "_", 0) == 0) names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const TRecorded r = ParseRecord(ReadSmallFile(path, kMaxPidFileBytes, ELinks::NoFollow).text);
    // The old agent is ended before the request is answered, so that it does not go on changing
    // the project after the user was told it stopped.
    EndRecordedAgent(r);
    // Rebuilds the name of the prompt file, so the token passes the same test as a queued one:
    // "claude_ab12" becomes "claude_prompt_ab12.txt" and gives "ab12" again.
    const TReplyFiles files =
        ExpectedReplyFiles(c, c.queue_dir + "/" + c.agent + "_prompt_" + name.substr(c.agent.size() + 1) + ".txt");
    // No reply file can be named for such a record, so nobody can be answered and it is dropped.
    if (files.token.empty()) {
      ::unlink(path.c_str());
      continue;
    }
    bool answered = PathExists(files.done, ELinks::NoFollow);
    if (!answered) {
      LogError("[" + c.agent_uc + "] request " + files.token + " was left unfinished by a loop that stopped");
      answered = FinishFailedRequest(c, files, kUnfinishedMessage);
    }
    // When the done file could not be written the record stays, and the next start tries again.
    if (answered) ::unlink(path.c_str());
  }
}

// A prompt file that the intake did not take is moved out of the scan's
// way, with the request's other queue files.
void MoveAside(const TLoopConfig& s, const std::string& prompt_path) {
  const std::string failed = s.queue_dir + "/" + kFailedFolder;
  ::mkdir(failed.c_str(), 0770);
  struct stat st {};
  const bool folder_ok = ::lstat(failed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string name = prompt_path.substr(prompt_path.rfind('/') + 1);
  if (folder_ok && ::rename(prompt_path.c_str(), (failed + "/" + name).c_str()) == 0) {
    const std::string prefix = s.agent + "_prompt_";
    // The name passed IsQueuedPromptName, so it holds the prefix and the four characters of
    // ".txt". "claude_prompt_ab12.txt" gives "ab12", and ab12_meta.json and ab12_model.txt move
    // along if they exist.
    const std::string token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    for (const std::string& other : {token + "_meta.json", token + "_model.txt"}) {
      ::rename((s.queue_dir + "/" + other).c_str(), (failed + "/" + other).c_str());
    }
    LogError("[" + s.agent_uc + "] moved " + name + " to " + failed);
    return;
  }
  // It must not hold up the queue for good.
  std::error_code ec;
  // The scan goes by name and would take a folder called "claude_prompt_x.txt" as well, hence
  // remove_all. Left in place, the entry could be picked again on every round.
  std::filesystem::remove_all(prompt_path, ec);
  LogError("[" + s.agent_uc + "] removed " + name + ": it could not be moved to " + failed);
}

// ---- The steps of a request

// A request the loop does not run; its message becomes the error reply.
class ERequestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns true when the request is ready to run and false when it is settled without a run. A
// refusal is thrown instead, and ProcessRequest turns its message into the reply.
bool TakeRequest(TRequestRun& run, const std::string& prompt_path, const TReplyFiles& files, TInflightRecord& record) {
  TIntakeOptions o;
  o.agent = run.agent;
  o.queue_dir = run.queue_dir;
  o.reply_dir = run.reply_dir;
  o.prompt_file = prompt_path;
  o.root = run.projects_root;
  std::string error;
  if (IntakeRequest(o, true, run.request, error) != 0) {
    if (error == kWithdrawnError) {
      // Its page told the user that it was not sent: no reply.
      LogLine("[" + run.agent_uc + "] " + files.token + " was withdrawn before it ran");
      record.Forget();
      return false;
    }
    LogError("[" + run.agent_uc + "] intake failed: " + error);
    // The record is given up only once the failure was delivered; otherwise it stays for the next
    // start.
    if (FinishFailedRequest(run, files, "intake failed: " + error)) record.Forget();
    return false;
  }
  run.prompt_text = run.request.prompt;
  if (!PathInsideFolder(run.request.req_root, run.projects_root)) {
    throw ERequestRefused("the request's projects root " + run.request.req_root + " is not inside " +
                          run.projects_root);
  }
  std::string refusal;
  if (!RequestDataFolderAllowed(run, run.request.req_data, refusal)) throw ERequestRefused(refusal);
  return true;
}

void PrepareIdentity(TRequestRun& run) {
  if (!run.request.meta_found) {
    LogLine("[" + run.agent_uc + "] WARNING: no metadata for " + run.request.token +
            " \xE2\x80\x94 falling back to the shared root and default project/models; this turn "
            "may be saved to the wrong chat");
    return;
  }
  PrepareInternalKey(run);
  const std::string& data = run.request.req_data;
  // The user's own slots replace those loaded at the start. Without that file the copy of the
  // defaults stays in force.
  if (!data.empty() && IsNonFolder(data + "/supplier_slots.json")) {
    LoadSupplierSlot(run, data);
    LoadLocalSlot(run, data);
  }
}

// The agent runs in the project folder or not at all.
void EnterProjectFolder(const TRequestRun& run) {
  const std::string& folder = run.request.project_dir;
  std::error_code ec;
  // The error is not decisive by itself: the stat below tests whether a folder is there, and the
  // error text then explains a failure.
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ERequestRefused("the project folder " + folder + " cannot be made" +
                          (ec ? ": " + ec.message() : std::string()));
  }
  if (::chdir(folder.c_str()) != 0) {
    throw ERequestRefused("the project folder " + folder + " cannot be entered: " + std::strerror(errno));
  }
}

void RouteRequest(TRequestRun& run) {
  TRouteOptions o;
  o.agent = run.agent;
  o.project = run.request.project;
  o.project_dir = run.request.project_dir;
  o.data_dir = run.data_dir;
  o.base_url = EnvText("VELMORA_BASE_URL", "http://localhost/velmora");
  o.home = run.home;
  std::string error;
  // The error text is not read: a failed routing does not end the request, which goes on with what
  // the three prompts hold.
  RouteCapabilities(o, true, run.caps_prompt, run.workers_prompt, run.tools_prompt, error);
}

// The assembled prompt and system part, in the temporary files the
// runners read.
void AssembleRequestPrompt(TRequestRun& run, TLoopTemp& prompt_file, TLoopTemp& system_file) {
  TPromptOptions o;
  o.agent = run.agent;
  o.project = run.request.project;
  o.project_dir = run.request.project_dir;
  o.chat_name = run.request.chat;
  // The requesting user's data folder comes first; the loop's own one serves requests that name
  // none.
  o.data_dir = !run.request.req_data.empty() ? run.request.req_data : run.data_dir;
  o.cli_supplier = run.slot_supplier;
  o.claude_model = run.request.claude_model;
  o.gemini_model = run.request.gemini_model;
  o.model = run.request.model;
  o.prompt_style = run.slot_prompt_style;
  o.user = run.prompt_text;
  o.history = run.history_text;
  o.rag = DecodeBase64Lenient(run.request.rag);
  o.workers = run.workers_prompt;
  o.tools = run.tools_prompt;
  o.caps = run.caps_prompt;
  o.crud = kCrudProtocolText;
  o.style = kStyleGuideText;
  TAssembledPrompt assembled;
  std::string error;
  // A failed assembly is logged and does not end the request; the files are written with whatever
  // text came back.
  if (AssemblePrompt(o, assembled, error) != 0) LogError("[" + run.agent_uc + "] prompt assembly failed: " + error);
  // The caller owns the temporary files and the run holds just their paths, so they outlive this
  // function and last until the agent has read them.
  run.prompt_file = prompt_file.Make("velmora_prompt_");
  run.system_file = system_file.Make("velmora_sys_");
  WriteFileText(run.prompt_file, assembled.prompt);
  WriteFileText(run.system_file, assembled.system);
  run.prompt_size = static_cast<int64_t>(assembled.prompt.size());
}

void RunAgent(TRequestRun& run) {
  if (run.agent == "claude") {
    RunClaudeAgent(run);
  } else if (run.agent == "gemini") {
    RunGeminiAgent(run);
  } else {
    RunOllamaAgent(run);
  }
}

void CleanRequestReply(TRequestRun& run, int64_t start_ns) {
  TCleanOptions o;
  o.agent = run.agent;
  o.out_file = run.request.out_file;
  o.usage_log = WebRootOf(run.queue_dir) + "/ollama_usage.jsonl";
  o.model = run.request.model;
  o.project = run.request.project;
  o.chat = run.request.chat;
  o.start_ns = start_ns;
  o.prompt_chars = run.prompt_size;
  std::string elapsed, error;
  // When the cleaning fails no time is known, and the log shows "0".
  run.elapsed_text = CleanReply(o, elapsed, error) == 0 ? elapsed : "0";
}

// Runs the reply's file commands through an outside script: crud_cli.php when php is on the path,
// else crud_executor.sh under bash. With neither the report is empty. Both get the same four
// arguments in the same order.
std::string CrudScriptReport(const TRequestRun& run) {
  const TEnvList env = {"VELMORA_DATA_USER=" + run.request.req_data};
  const std::vector<std::string> args = {run.request.project_dir, run.request.out_file, run.agent, run.request.project};
  std::string report;
  const std::string php = FindOnPath("php");
  const std::string cli = run.scripts_dir + "/crud_cli.php";
  const std::string executor = run.scripts_dir + "/crud_executor.sh";
  if (!php.empty() && PathExists(cli, ELinks::NoFollow)) {
    std::vector<std::string> full = {cli};
    full.insert(full.end(), args.begin(), args.end());
    RunCaptured(php, full, true, report, env);
  } else if (PathExists(executor, ELinks::NoFollow)) {
    std::vector<std::string> full = {executor};
    full.insert(full.end(), args.begin(), args.end());
    RunCaptured("/bin/bash", full, true, report, env);
  }
  return report;
}

void RunAgentCommands(const TRequestRun& run) {
  const TCrudOutcome outcome = RunCrud({.project_dir = run.request.project_dir,
                                        .reply_file = run.request.out_file,
                                        .agent = run.agent,
                                        .project = run.request.project});
  // The built-in executor goes first; the scripts take over when it answers kCrudRefused, and its
  // other results are reported directly.
  const std::string report =
      StripNulsTrimLf(outcome.exit_code == kCrudRefused ? CrudScriptReport(run) : outcome.combined_text);
  if (report.empty()) return;
  LogLine("[" + run.agent_uc + "] CRUD operations executed");
  AppendToFile(run.request.out_file, "\n\n---\n[File Operations]\n" + report + "\n");
}

// The chat keeps the reply as far as an agent's output may go.
constexpr size_t kMaxStoredReplyBytes = kMaxToolOutputBytes + (size_t{1} << 20);

void RecordExchange(TRequestRun& run) {
  std::string error;
  // The hint has to be in the reply before the copy below, or the chat file would lack what the
  // page shows.
  AppendSigninHint(run.agent, run.agent_uc, run.request.out_file, error);
  run.chat_model = run.agent == "claude"   ? run.request.claude_model
                   : run.agent == "gemini" ? run.request.gemini_model
                                           : run.request.model;
  TLoopTemp user_file("velmora_user_");
  WriteFileText(user_file.Path(), run.prompt_text.substr(0, kMaxRequestPromptBytes));
  // Stays without a file unless the reply is too long. It is declared out here so that a cut copy
  // still exists when AppendToChat reads it.
  TLoopTemp cut_reply;
  std::string agent_file = run.request.out_file;
  // The limit is 16 MiB + 1 MiB = 17 MiB, which leaves room for the file report after a full-size
  // answer. A longer reply is cut in the chat file alone; the reply file keeps its full length.
  if (FileSizeByStat(agent_file) > static_cast<int64_t>(kMaxStoredReplyBytes)) {
    std::string head = ReadSmallFile(agent_file, kMaxStoredReplyBytes, ELinks::NoFollow).text;
    WriteFileText(cut_reply.Make("velmora_reply_"), head + "\n[... reply cut for the chat file]\n");
    agent_file = cut_reply.Path();
  }
  AppendToChat(run, user_file.Path(), agent_file);
}

void RunRequestSteps(TRequestRun& run, const std::string& prompt_path, const TReplyFiles& files,
                     TInflightRecord& record) {
  if (!TakeRequest(run, prompt_path, files, record)) return;
  PrepareIdentity(run);
  EnterProjectFolder(run);
  if (run.agent == "claude") PrepareClaudeConfig(run);
  TEnvList env = RequestEnvironment(run);
  // The mark has to be in the environment before the agent starts: the agent's processes inherit
  // it, and EndRecordedAgent finds them by it.
  env.push_back(record.MarkEntry());
  ApplyRequestEnvironment(env);
  RouteRequest(run);
  LogLine("[" + run.agent_uc + "] Processing: " + run.request.token + " | Project: " + run.request.project +
          " | Chat: " + run.request.chat);
  run.history_text = NeedsHistory(run, run.prompt_text) ? BuildHistory(run, run.prompt_text, "text") : "";
  TLoopTemp prompt_file, system_file;
  AssembleRequestPrompt(run, prompt_file, system_file);

  // The agent starts on an empty reply file, so nothing from an earlier request with this token
  // shows up in the answer.
  WriteReplyFile(run.request.out_file, "", 0664, true);
  const int64_t start_ns = NowNs();
  // A Stop that ended an earlier agent must not end this one as well, but a SIGTERM received
  // meanwhile still has to.
  AbortRequested.store(g_terminate != 0);
  // The lambda keeps a reference to the record, which ProcessRequest declares before the run and
  // thus destroys after it.
  run.on_agent_start = [&record](int32_t group) { record.NoteAgent(group); };
  RunAgent(run);
  // The cleaning comes before the file commands, which read the cleaned reply and append their
  // report to it.
  CleanRequestReply(run, start_ns);
  prompt_file.Remove();
  system_file.Remove();
  RunAgentCommands(run);
  RecordExchange(run);
  // From here on the page may collect the reply, so everything that changes it has to be finished.
  WriteDoneFile(run.request.done_file, run.request.token);
  // This cannot be left to the destructor: the page may already have removed the done file, and
  // the record would then look like an unfinished request at the next start.
  record.Forget();
  LogLine("[" + run.agent_uc + "] Done: " + run.request.token + " (" + run.elapsed_text + "s)");
}

void ServeOnce(const TRequestRun& defaults) {
  const std::string path = NextQueuedPrompt(defaults);
  if (path.empty()) return;
  g_interrupted = 0;
  ProcessRequest(defaults, path);
  // A prompt still in the queue after its request was not taken by the intake; the next scan could
  // pick it again and hold up those behind it.
  if (PathExists(path, ELinks::NoFollow)) MoveAside(defaults, path);
  if (g_interrupted) LogLine("[agent] interrupted (Stop pressed) -- still serving");
}

bool IsLoopAgent(const std::string& agent) { return agent == "claude" || agent == "gemini" || agent == "ollama"; }

// Has to run before the first chdir, while relative paths still refer to the folder the loop was
// started in.
void MakeFoldersAbsolute(TLoopConfig& s) {
  s.queue_dir = Absolute(s.queue_dir);
  s.reply_dir = Absolute(s.reply_dir);
  s.data_dir = Absolute(s.data_dir);
  s.projects_root = Absolute(s.projects_root);
}

bool EnterStartFolder(const TLoopConfig& s) {
  if (::chdir(s.projects_root.c_str()) == 0 || ::chdir(s.home.c_str()) == 0) return true;
  LogError("[" + s.agent_uc + "] FATAL: cannot cd to " + s.projects_root + " or " + s.home);
  return false;
}

}  // namespace

// Stops the running agent but not the loop, since g_terminate is left alone. It does no more than
// set flags, as a signal handler may interrupt any code.
void OnLoopInterrupt(int) {
  AbortRequested.store(true);
  g_interrupted = 1;
}

// A name with an empty token, such as "claude_prompt_.txt", passes here too; ExpectedReplyFiles
// then names no files for it.
bool IsQueuedPromptName(std::string_view name, std::string_view agent) {
  const std::string prefix = std::string(agent) + "_prompt_";
  return name.size() >= prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - 4) == ".txt";
}

// Expects blanks between the arguments, so the NUL bytes of /proc/PID/cmdline have to be replaced
// first, as OtherLoopServes does.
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
  // Files in /proc report no useful size, so this reads until the end. The cap is tested before
  // each read, so the text may pass it by at most 4095 bytes.
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A read error drops what came before it, so callers never judge a process by half a text.
  return failed ? std::string() : text;
}

// A pid file can outlive its loop and the number can be in use again, so the process's command
// line has to name this agent as well.
bool OtherLoopServes(const TLoopConfig& config, const std::string& pid_file, int64_t& pid) {
  pid = 0;
  if (!PathExists(pid_file, ELinks::NoFollow)) return false;
  const int64_t n = PidFromText(ReadSmallFile(pid_file, kMaxPidFileBytes, ELinks::NoFollow).text);
  if (n <= 0 || n == ::getpid()) return false;
  std::string cmdline = ReadProcFile("/proc/" + std::to_string(n) + "/cmdline");
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  // Set even when that process turns out to be something else; callers go by the return value.
  pid = n;
  return CmdlineServesAgent(cmdline, config.agent);
}

std::string NextQueuedPrompt(const TLoopConfig& s) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(s.queue_dir.c_str()), ::closedir);
  if (!dir) return {};
  std::string first;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!IsQueuedPromptName(name, s.agent)) continue;
    // The view points into the buffer of readdir, so the smallest name so far is copied. The order
    // is by bytes, not by time: "claude_prompt_10.txt" comes before "claude_prompt_9.txt".
    if (first.empty() || name < first) first = name;
  }
  return first.empty() ? std::string() : s.queue_dir + "/" + first;
}

TLoopLock::~TLoopLock() {
  if (fd_ >= 0) ::close(fd_);
}

ELoopLock TLoopLock::Acquire(const std::string& path) {
  // O_CLOEXEC keeps the lock out of the programs the loop starts; one that inherited it would hold
  // the lock after the loop had gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return ELoopLock::llUnavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the close below may change errno.
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? ELoopLock::llBusy : ELoopLock::llUnavailable;
  }
  // A lock held from an earlier call is let go once the new one is held, not before.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return ELoopLock::llHeld;
}

void ProcessRequest(const TRequestRun& defaults, const std::string& prompt_path) {
  const TReplyFiles files = ExpectedReplyFiles(defaults, prompt_path);
  // A done file left by an earlier request of the same token would end the
  // page's wait at once.
  if (!files.done.empty()) ::unlink(files.done.c_str());
  TInflightRecord record(defaults, files);
  // Each request works on its own copy, so one user's slots and keys do not carry over into the
  // next request.
  TRequestRun run = defaults;
  try {
    RunRequestSteps(run, prompt_path, files, record);
  } catch (const std::exception& e) {
    LogError("[" + defaults.agent_uc + "] request failed: " + e.what());
    // The record goes once the page has its answer. If the done file could not be written, it
    // stays for the next start.
    if (FinishFailedRequest(defaults, files, e.what())) record.Forget();
  }
}

int AgentLoop(const std::string& agent) {
  if (!IsLoopAgent(agent)) {
    LogError("vlmengine loop: the agent must be claude, gemini or ollama");
    return 2;
  }
  TLoopConfig started = ConfigureLoopStart(agent);
  MakeFoldersAbsolute(started);
  const TLoopConfig& config = started;
  InstallLoopSignals();
  TRequestRun defaults(config);
  LoadSupplierSlot(defaults, config.data_dir);
  LoadLocalSlot(defaults, config.data_dir);
  if (!EnterStartFolder(config)) return 1;
  const std::string tag = "[" + config.agent_uc + "] ";
  LogLine(tag + "Agent loop v3 started (supplier: " +
          (defaults.slot_supplier.empty() ? config.agent : defaults.slot_supplier) +
          "; re-read per request from the user's slots). CRUD enabled. No Python.");
  LogLine(tag + "Watching: " + config.queue_dir);
  const std::string pid_file = config.queue_dir + "/.loop_" + agent + ".pid";
  TLoopLock lock;
  const ELoopLock locked = lock.Acquire(config.queue_dir + "/.loop_" + agent + ".lock");
  int64_t pid = 0;
  // The pid file is asked even when the lock was obtained, which also finds a loop that runs
  // without the lock. When the lock is unavailable this test alone decides.
  const bool other = OtherLoopServes(config, pid_file, pid);
  if (other || locked == ELoopLock::llBusy) {
    LogLine(tag + "Another agent loop (pid " + std::to_string(pid) + ") already serves " + config.queue_dir +
            "; this one is not needed and exits.");
    return 0;
  }
  // Written after both tests, so that a loop that is not needed does not overwrite the number of
  // the one that serves.
  WritePidFile(pid_file);
  RemoveDeadLoopTempFolders();
  // Has to wait until no other loop serves this agent: earlier, it would end the agent of a live
  // loop and answer its request as unfinished.
  AnswerLeftoverRequests(config);
  while (!g_terminate) {
    ServeOnce(defaults);
    if (!g_terminate) SleepServing(500);
  }
  // By shell custom a program ended by a signal reports 128 plus its number: 128 + 15 for SIGTERM.
  return 143;
}

int LoopMode(const TModeContext& context) { return AgentLoop(Param(context.params, 2)); }
