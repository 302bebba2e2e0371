/*
 * Answers the page's vault commands by running the bw tool and turning its JSON output into
 * replies. HandleBwCommand first checks that the tool runs and that the held session token still
 * opens the vault; if so it searches or gets at once, otherwise it parks the request and
 * StartUnlock opens a terminal. A timer then polls for the token file, stores the token and sends
 * the parked request through HandleBwCommand again. The global g_vault carries the token, the
 * unlock folder and the parked request between these steps, and a non-empty folder name means that
 * an unlock is under way.
 */
#include "shell_bw.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_reply.hpp"
#include "shell_run.hpp"
#include "shell_walk.hpp"

#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

const char* const kDefaultSearch = "AI Velmora";
const char* const kTokenName = "token";
const char* const kPartName = "token.part";
const char* const kReplaced = "Bitwarden request replaced by a newer one";
// The unlock is given up on tick 361, and 361 x 500 ms is about 180 s.
const int kPollMs = 500;
const int kPollLimit = 361;
const size_t kOutputLimit = 16 * 1024 * 1024;
const size_t kTokenLimit = 64 * 1024;
// Counted in bytes; it keeps a long tool message from filling the error reply.
const size_t kErrorExcerpt = 200;

// At most one unlock runs and at most one request waits for it. The session outlives the unlock
// and is dropped when a later status check fails.
struct TVault {
  std::string session;
  std::string unlock_dir;  // the private folder while an unlock is under way
  std::optional<Json> pending;
  int32_t ticks = 0;
};

TVault g_vault;

// FindBw's program as a path, so unlock and later runs use the same one.
std::string BwPath() {
  const std::string found = FindBw();
  if (found.find('/') != std::string::npos) return found;
  return FindOnPath(found);
}

// An inherited BW_SESSION is erased first, so the tool sees the shell's own token or none at all,
// never two entries.
TEnvList BwEnvironment(const std::string& session) {
  TEnvList env = CurrentEnvironment();
  std::erase_if(env, [](const std::string& line) { return line.rfind("BW_SESSION=", 0) == 0; });
  if (!session.empty()) env.push_back("BW_SESSION=" + session);
  return env;
}

// The files go first because rmdir removes only an empty folder; either may be absent, so unlink
// results are ignored. Clearing the name marks the unlock as over and turns the later call at
// process exit into a no-op.
void RemoveUnlockFolder() {
  if (g_vault.unlock_dir.empty()) return;
  for (const char* name : {kTokenName, kPartName}) ::unlink((g_vault.unlock_dir + "/" + name).c_str());
  ::rmdir(g_vault.unlock_dir.c_str());
  g_vault.unlock_dir.clear();
}

// MakeUnlockFolder and RemoveStaleUnlockFolders must agree on this base, or leftovers would be
// looked for in the wrong place.
std::string UnlockBase() {
  const std::string base = EnvText("XDG_RUNTIME_DIR");
  return base.empty() ? "/tmp" : base;
}

// The pid in a name made by MakeUnlockFolder ("velmora_bw_" PID "_" six characters).
std::optional<int64_t> UnlockFolderPid(const std::string& name) {
  const std::string prefix = "velmora_bw_";
  // The 8 is one pid digit, "_" and six characters at least. For "velmora_bw_42_AbC123" the size
  // is 20, so tail is 13, name[13] is "_" and the two characters from index 11 give 42.
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 8) return std::nullopt;
  const size_t tail = name.size() - 7;
  if (name[tail] != '_') return std::nullopt;
  const std::optional<uint64_t> pid = ParseDigits(std::string_view(name).substr(prefix.size(), tail - prefix.size()));
  // Zero must not get through, since kill(0, ...) addresses the caller's whole process group, and
  // the value has to fit pid_t.
  if (!pid || *pid < 1 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<int64_t>(*pid);
}

std::string MakeUnlockFolder() {
  static bool cleanup_registered = false;
  // The flag turns true only when atexit accepts the handler, so a failed registration is tried
  // again at the next unlock.
  if (!cleanup_registered) cleanup_registered = std::atexit(RemoveUnlockFolder) == 0;
  std::string pattern = UnlockBase() + "/velmora_bw_" + std::to_string(::getpid()) + "_XXXXXX";
  // mkdtemp writes the six characters into the string itself, so `pattern` then holds the real
  // path.
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
}

// No permission bit for group or others may be set: 0700 passes, 0750 leaves 050 and fails.
bool OwnPrivate(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// True once the unlock has ended: `token` is then its first line, trimmed
// ("" for a failed unlock or a file that is not the script's).
bool ReadUnlockFile(const std::string& dir, std::string& token) {
  token.clear();
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder fails S_ISDIR. A folder that is
  // gone or unfit ends the unlock with an empty token, which the caller reports as a failure.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnPrivate(st)) return true;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.Valid()) return true;
  // Opening relative to the folder descriptor ties the file to the folder just opened, even if the
  // path is renamed meanwhile. O_NONBLOCK keeps a FIFO of that name from blocking the main loop;
  // S_ISREG then rejects it.
  UniqueFd file(::openat(folder.Get(), kTokenName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A missing file is the one case that means "still waiting"; other open errors end the unlock.
  if (!file.Valid()) return errno != ENOENT;
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return true;
  const TReadAllResult read = ReadAllFd(file.Get(), kTokenLimit);
  if (!read.ok || read.over_limit) return true;
  // Without a newline find returns npos and substr keeps the whole text.
  token = TrimControls(read.data.substr(0, read.data.find('\n')));
  return true;
}

// Does nothing when no request waits. The reset ensures that a request is not answered twice.
void ReplyPending(const char* error) {
  if (g_vault.pending) ReplyError(MessageId(*g_vault.pending), error);
  g_vault.pending.reset();
}

std::optional<Json> ParseOutput(const std::string& output) {
  Json parsed;
  if (!TryParseJson(output, parsed)) return std::nullopt;
  return parsed;
}

// The pointer refers into `item`, so it is usable only as long as that value lives.
const Json* LoginOf(const Json& item) {
  const Json* login = JsonMember(item, "login");
  return login && login->is_object() ? login : nullptr;
}

void Search(const std::string& id, const Json& message) {
  const Json* q = JsonMember(message, "q");
  // The default applies when q is missing or not a string; an empty string is passed on as it is.
  const std::string text = q && q->is_string() ? q->get<std::string>() : kDefaultSearch;
  // Joined with "=", a text that begins with "-" stays the value of --search instead of being read
  // as an option.
  const TBwResult r = RunBw({"list", "items", "--search=" + text});
  if (!r.ok) return ReplyError(id, "bw list failed: " + r.output.substr(0, kErrorExcerpt));
  const std::optional<Json> parsed = ParseOutput(r.output);
  if (!parsed) return ReplyError(id, "bw output not understood");
  SendReply(Json{{"id", id}, {"ok", true}, {"items", BwLoginItems(*parsed)}});
}

void Get(const std::string& id, const Json& message) {
  const std::string item = JsonStr(message, "item");
  if (item.empty()) return ReplyError(id, "item required");
  // The id is an argument of its own, so a leading "-" would make the tool read it as an option.
  if (item[0] == '-') return ReplyError(id, "item id must not begin with -");
  const TBwResult r = RunBw({"get", "item", item});
  if (!r.ok) return ReplyError(id, "bw get failed: " + r.output.substr(0, kErrorExcerpt));
  const std::optional<Json> parsed = ParseOutput(r.output);
  if (!parsed) return ReplyError(id, "bw output not understood");
  const std::optional<Json> secret = BwLoginSecret(*parsed);
  if (!secret) return ReplyError(id, "not a login item");
  Json reply{{"id", id}, {"ok", true}};
  reply.update(*secret);
  SendReply(reply);
}

}  // namespace

std::string FindBw() {
  const std::string home = EnvText("HOME");
  if (!home.empty() && PathExists(home + "/.local/bin/bw", ELinks::Follow)) return home + "/.local/bin/bw";
  if (PathExists("/usr/local/bin/bw", ELinks::Follow)) return "/usr/local/bin/bw";
  return "bw";
}

TBwResult RunBwWith(const TBwRunRequest& request) {
  std::string path = request.program;
  // A bare name is resolved here, so a tool that is not on PATH gives a clear message before
  // anything is started.
  if (path.find('/') == std::string::npos) path = FindOnPath(path);
  if (path.empty()) return {false, "cannot start " + request.program + ": not found"};
  TCaptureRequest capture;
  capture.argv.push_back(path);
  capture.argv.insert(capture.argv.end(), request.args.begin(), request.args.end());
  capture.argv.push_back("--nointeraction");
  capture.timeout_ms = request.timeout_ms;
  // Error text lands in the same output, which is where Search and Get take their excerpt from
  // when a run fails.
  capture.merge_stderr = true;
  capture.limit = kOutputLimit;
  capture.env = BwEnvironment(request.session);
  const TCaptureResult r = RunCapture(capture);
  if (!r.started) return {false, "cannot start " + path + ": " + ErrnoText()};
  if (r.timed_out) return {false, "timed out after " + std::to_string(request.timeout_ms / 1000) + " s"};
  // The tool could end with the same status itself, so only an empty output is taken as a failed
  // exec.
  if (r.status == kExecFailedStatus && r.output.empty()) return {false, "cannot start " + path};
  return {r.status == 0, r.output};
}

TBwResult RunBw(const std::vector<std::string>& args) {
  TBwRunRequest request;
  request.program = FindBw();
  request.args = args;
  request.session = g_vault.session;
  return RunBwWith(request);
}

bool BwInstalled() { return RunBw({"--version"}).ok; }

bool BwUnlocked() {
  // Without a token the answer is known, which spares a run of the tool.
  if (g_vault.session.empty()) return false;
  const TBwResult r = RunBw({"status"});
  if (!r.ok) return false;
  const std::optional<Json> parsed = ParseOutput(r.output);
  return parsed && parsed->is_object() && JsonStr(*parsed, "status") == "unlocked";
}

std::optional<TUnlockTerminal> FindUnlockTerminal() {
  const std::string seam = EnvText("VELMORA_SHELL_TERMINAL_DIR");
  const std::string folder = seam.empty() ? "/usr/bin" : seam;
  const std::vector<TUnlockTerminal> known{
      {"gnome-terminal", {"--title", "Bitwarden unlock", "--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-e"}},
      {"x-terminal-emulator", {"-e"}},
      {"xterm", {"-e"}},
  };
  // The first terminal present wins, so the order is the preference. The stored arguments end with
  // the switch after which each program expects the command, so the caller appends the command
  // directly.
  for (const TUnlockTerminal& t : known) {
    const std::string path = folder + "/" + t.program;
    if (PathExists(path, ELinks::Follow)) return TUnlockTerminal{path, t.args};
  }
  return std::nullopt;
}

// For a file "/run/x/token" the tool writes "/run/x/token.part" and mv renames it within the
// folder, so the poll sees either no token file or a full one. The elif tests the pid again to
// tell a vanished shell, where everything is deleted, from a failed unlock, where an empty token
// file ends the polling early. Paths go in through ShellQuote because bash parses the whole text.
std::string UnlockScript(const std::string& bw, const std::string& file, int64_t shell_pid) {
  const std::string part = ShellQuote(file + ".part"), done = ShellQuote(file);
  const std::string folder = ShellQuote(file.substr(0, file.rfind('/')));
  const std::string alive = "kill -0 " + std::to_string(shell_pid) + " 2>/dev/null";
  return "umask 077\n"
         "echo 'AI Velmora \xe2\x80\x94 Bitwarden unlock. Your master password goes to bw, not to Velmora.'\n"
         "echo\n"
         "if " +
         ShellQuote(bw) + " unlock --raw >" + part + " && [ -s " + part + " ] && " + alive +
         "; then\n"
         "  mv -f " +
         part + " " + done +
         "\n"
         "  echo; echo 'Unlocked. This window closes in 2 s.'; sleep 2\n"
         "elif ! " +
         alive +
         "; then\n"
         "  rm -f " +
         part + " " + done + "; rmdir " + folder +
         " 2>/dev/null\n"
         "  echo; echo 'AI Velmora has ended; the unlock was dropped.'; sleep 2\n"
         "else\n"
         "  rm -f " +
         part + "; : >" + done +
         "\n"
         "  echo; echo 'Unlock failed (not logged in? run: bw login).'; sleep 4\n"
         "fi\n";
}

void RemoveStaleUnlockFolders() {
  const std::string base = UnlockBase();
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return;
  std::vector<std::string> names;
  ListFolder(dir.Get(), names);
  for (const std::string& name : names) {
    const std::optional<int64_t> pid = UnlockFolderPid(name);
    // Signal 0 only tests whether the pid exists. Success means it is alive, and an error other
    // than ESRCH, such as EPERM, means it exists under another user; both keep the folder.
    if (!pid || *pid == ::getpid() || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    UniqueFd folder(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.Valid() || ::fstat(folder.Get(), &st) != 0 || !OwnPrivate(st)) continue;
    // Only the two known names are deleted, so a folder that holds something else fails the
    // removal below and stays.
    for (const char* file : {kTokenName, kPartName}) ::unlinkat(folder.Get(), file, 0);
    if (::unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR) == 0) ShellLog("bitwarden: removed a stale unlock folder");
  }
}

void StartUnlock(const Json& message) {
  // The running terminal serves the newest request; no second terminal opens, and the tick count
  // is not restarted.
  if (!g_vault.unlock_dir.empty()) {
    ReplyPending(kReplaced);
    g_vault.pending = message;
    return;
  }
  const std::optional<TUnlockTerminal> terminal = FindUnlockTerminal();
  if (!terminal) return ReplyError(MessageId(message), "No terminal emulator found for the Bitwarden unlock");
  g_vault.unlock_dir = MakeUnlockFolder();
  if (g_vault.unlock_dir.empty()) {
    ShellLog("bitwarden: cannot create the unlock folder: " + ErrnoText());
    return ReplyError(MessageId(message), "Bitwarden unlock failed");
  }
  std::vector<std::string> argv{terminal->program};
  argv.insert(argv.end(), terminal->args.begin(), terminal->args.end());
  argv.insert(argv.end(), {"bash", "-c", UnlockScript(BwPath(), g_vault.unlock_dir + "/" + kTokenName, ::getpid())});
  if (!SpawnDetached(argv)) {
    RemoveUnlockFolder();
    return ReplyError(MessageId(message), "Bitwarden unlock failed");
  }
  // The request is parked only after the terminal has started, so the failures above answer it
  // directly and nothing is left waiting.
  g_vault.pending = message;
  g_vault.ticks = 0;
  Api().g_timeout_add(kPollMs, OnUnlockPoll, nullptr);
}

// TRUE keeps the timer and FALSE ends it, so each branch that returns FALSE has already cleared
// the unlock folder.
gboolean OnUnlockPoll(gpointer) {
  ++g_vault.ticks;
  std::string token;
  if (!ReadUnlockFile(g_vault.unlock_dir, token)) {
    if (g_vault.ticks < kPollLimit) return TRUE;
    RemoveUnlockFolder();
    ReplyPending("Bitwarden unlock timed out");
    return FALSE;
  }
  // This must come before the parked request is run again: should that need a new unlock,
  // StartUnlock has to find none under way.
  RemoveUnlockFolder();
  if (token.empty()) {
    ReplyPending("Bitwarden unlock failed");
    return FALSE;
  }
  g_vault.session = token;
  ShellLog("bitwarden: unlocked");
  const std::optional<Json> pending = std::move(g_vault.pending);
  // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
  g_vault.pending.reset();
  // The request passes all checks again with the new token; if status does not report "unlocked",
  // another unlock begins.
  if (pending) HandleBwCommand(ReadShellMessage(*pending));
  return FALSE;
}

void AnswerBwStatus(const TShellMessage& message) {
  const bool installed = BwInstalled();
  SendReply(Json{{"id", message.id}, {"ok", true}, {"installed", installed}, {"unlocked", installed && BwUnlocked()}});
}

void HandleBwCommand(const TShellMessage& message) {
  const std::string& id = message.id;
  if (!BwInstalled()) return ReplyError(id, "Bitwarden CLI (bw) is not installed");
  if (!BwUnlocked()) {
    // The tool no longer confirms this token, so it is dropped before a new one is asked for.
    g_vault.session.clear();
    return StartUnlock(message.body);
  }
  if (message.cmd == "bw_search") Search(id, message.body);
  else Get(id, message.body);
}

Json BwLoginItems(const Json& list) {
  Json items = Json::array();
  if (!list.is_array()) return items;
  for (const Json& entry : list) {
    const Json* type = JsonMember(entry, "type");
    // Reading the number as double accepts both 1 and 1.0. An entry without a numeric type is
    // skipped, while one of type 1 without a login object stays in the list with an empty
    // username.
    if (!type || !type->is_number() || type->get<double>() != 1) continue;
    const Json* login = LoginOf(entry);
    items.push_back(Json{{"id", JsonStr(entry, "id")},
                         {"name", JsonStr(entry, "name")},
                         {"username", login ? JsonStr(*login, "username") : ""}});
  }
  return items;
}

std::optional<Json> BwLoginSecret(const Json& item) {
  const Json* login = LoginOf(item);
  if (!login) return std::nullopt;
  return Json{{"name", JsonStr(item, "name")},
              {"username", JsonStr(*login, "username")},
              {"password", JsonStr(*login, "password")}};
}
