/*
 * Lets another process drive one web view through a folder: command files come in, and events go
 * out as lines appended to events.ndjson. TakeWorkerFolder has to succeed first, because the files
 * here are opened relative to the descriptor it keeps. StartWorker then writes the heartbeat and
 * the ready event and starts a tick that refreshes the heartbeat, reports dropped messages and
 * runs waiting commands in order. Page messages take their own path: they are checked for form and
 * for claimed event types, then held to a rate and a file size before being appended. The view
 * lives in an offscreen window and moves to the real one and back on request.
 */
#include "shell_worker.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_path_trust.hpp"
#include "shell_view_trust.hpp"
#include "shell_walk.hpp"
#include "shell_window.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <tuple>

namespace {

const size_t kMaxCommandBytes = 1024 * 1024;
const size_t kMaxMessageBytes = 1024 * 1024;
const guint kTickMs = 150;
// What a page can add to the event file: a rate per second, and a size past
// which its messages stop (one "overflow" event says so).
const int kPageEventsPerSecond = 100;
const size_t kPageBytesPerSecond = 4 * 1024 * 1024;
const off_t kMaxEventFileBytes = 64 * 1024 * 1024;
const off_t kMinEventFileBytes = 4096;
const char* const kEventLimitVariable = "VELMORA_SHELL_WORKER_EVENT_LIMIT";
// Every "t" the shell itself writes; a page may not claim one.
const char* const kShellEventTypes[] = {"ready", "loaded", "status", "refused", "dropped", "overflow"};

// The worker folder as accepted at start.
UniqueFd g_folder;

// Counts over a fixed window that restarts after 1000 ms, not a sliding one, so bursts on both
// sides of a restart can together exceed one second's limit. A stopped_at of -1 means that the
// page is not stopped.
struct TPageRate {
  int64_t window_start_ms = 0;
  int events = 0;
  size_t bytes = 0;
  uint64_t dropped = 0;
  off_t stopped_at = -1;  // the file's size when the overflow event went in
};

TPageRate g_rate;

// The monotonic clock is used so that setting the system time neither stretches nor cuts the
// one-second windows.
int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 64 MiB, or the lower limit the tests set.
off_t EventFileLimit() {
  // Read once and then kept. The clamp means that the variable can lower the limit but not raise
  // it: 100 becomes 4096, and text that is not a number gives the full 64 MiB.
  static const off_t limit = [] {
    const char* text = std::getenv(kEventLimitVariable);
    int64_t value = 0;
    if (!text || !ParseDecimalTo(text, value)) return kMaxEventFileBytes;
    return std::clamp(static_cast<off_t>(value), kMinEventFileBytes, kMaxEventFileBytes);
  }();
  return limit;
}

std::string OverflowEvent() {
  return WriteJson(Json{{"t", "overflow"},
                        {"error", "event file reached " + std::to_string(EventFileLimit()) +
                                      " bytes: page messages dropped until it is emptied"}});
}

// A file that does not exist yet counts as 0 bytes, so the first line has the whole limit before
// it.
off_t EventFileSize() {
  struct stat st {};
  return ::fstatat(g_folder.Get(), "events.ndjson", &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
}

// Whether `size` more bytes of the page fit, with room left for the overflow
// event, which goes in once when they do not. The page stays stopped until
// the driver empties the file.
bool PageBytesFit(size_t size) {
  const off_t now = EventFileSize();
  // Any size below the one noted at the stop counts as emptied. Events of the shell itself may
  // still make the file grow, which keeps the page stopped.
  if (g_rate.stopped_at >= 0 && now >= g_rate.stopped_at) return false;
  g_rate.stopped_at = -1;
  const std::string overflow = OverflowEvent();
  // The 1 is the overflow event's newline; the caller has already counted its own in size. With a
  // limit of 4096, a file of 3900 bytes and an overflow event of 120, a line of 75 still fits and
  // one of 76 does not.
  if (now + static_cast<off_t>(size + overflow.size() + 1) <= EventFileLimit()) return true;
  AppendWorkerEvent(overflow);
  g_rate.stopped_at = EventFileSize();
  return false;
}

// Reports what the last window dropped, once it has passed.
void ReportDropped(int64_t now) {
  // Called from the tick as well as for each admitted or refused line, so drops are reported even
  // when the page falls silent.
  if (now - g_rate.window_start_ms < 1000) return;
  if (g_rate.dropped > 0) {
    const std::string line =
        WriteJson(Json{{"t", "dropped"}, {"count", g_rate.dropped}, {"error", "page messages over the rate"}});
    g_rate.dropped = 0;
    // The page causes these reports, so they are held to the file limit like its messages. The
    // count has been cleared by then, whether or not the report fits.
    if (PageBytesFit(line.size() + 1)) AppendWorkerEvent(line);
  }
  g_rate.window_start_ms = now;
  g_rate.events = 0;
  g_rate.bytes = 0;
}

// False when the page's line is dropped.
bool AdmitPageLine(size_t size) {
  // The order matters: an expired window is closed first, so its counts do not weigh on this line.
  // A line refused for file size is not added to dropped, since the overflow event stands for it.
  const int64_t now = NowMs();
  ReportDropped(now);
  if (!PageBytesFit(size)) return false;
  // A line that would pass the byte limit is dropped whole, while a shorter one may still get in.
  // Three lines of 1 MiB plus newline fit in a second; the fourth would make 4194308 bytes, over
  // the 4194304 allowed.
  if (g_rate.events >= kPageEventsPerSecond || g_rate.bytes + size > kPageBytesPerSecond) {
    ++g_rate.dropped;
    return false;
  }
  ++g_rate.events;
  g_rate.bytes += size;
  return true;
}

// GTK functions looked up at run time. offscreen_new and reparent are required, while hide and
// present may stay null and are tested before use. shown tells which of the two windows holds the
// view.
struct TWorker {
  decltype(&::gtk_offscreen_window_new) offscreen_new = nullptr;
  decltype(&::gtk_widget_reparent) reparent = nullptr;
  decltype(&::gtk_widget_hide) hide = nullptr;
  decltype(&::gtk_window_present) present = nullptr;
  GtkWidget* offscreen = nullptr;
  bool shown = false;
};

TWorker g_worker;

template <class TEntry>
void Look(const char* name, TEntry& entry) {
  if (!entry) entry = reinterpret_cast<TEntry>(OptionalSymbol(kGtk, name));
}

// A file of the worker folder, never through a link and never blocking.
UniqueFd OpenOwnFile(const char* name, int flags) {
  // Opening relative to the descriptor keeps the files in the accepted folder even if its path is
  // renamed or replaced later.
  return UniqueFd(::openat(g_folder.Get(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

bool IsRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// write() may take just part of the data, so the rest is sent in further rounds. An interrupted
// call is repeated; another error ends the loop without a report.
void WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void RefreshAlive() {
  // The file stays empty; its time is the heartbeat, and futimens with a null argument sets it to
  // now.
  UniqueFd fd = OpenOwnFile("alive", O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.Valid()) return;
  ::futimens(fd.Get(), nullptr);
  ::fchmod(fd.Get(), 0600);
}

std::vector<std::string> CommandFileNames(int dir_fd) {
  std::vector<std::string> names;
  ListFolder(dir_fd, names);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !IsCommandFileName(n); }),
              names.end());
  return names;
}

// Takes what stands between "cmd." and ".json": for cmd.12.json, 11 characters less 9 leaves the
// two of "12". The name has to have passed IsCommandFileName, or the subtraction could wrap.
std::optional<uint64_t> CommandNumber(const std::string& name) {
  return ParseDigits(std::string_view(name).substr(4, name.size() - 9));
}

// The text of one command file, or nullopt when it is left alone (a link, a
// file of another user, not a regular file). An oversized file is refused.
std::optional<std::string> TakeCommandFile(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  // The file is removed before its command runs, so a command is not repeated on the next tick.
  // From here on an empty string means used up but not runnable, which RunCommandText drops as
  // invalid JSON.
  const TReadAllResult read = ReadAllFd(fd.Get(), kMaxCommandBytes);
  ::unlinkat(dir_fd, name.c_str(), 0);
  if (read.over_limit) {
    AppendWorkerEvent(WriteJson(Json{{"t", "refused"}, {"file", name}, {"error", "command file over 1 MiB"}}));
    return std::string();
  }
  return read.ok ? read.data : std::string();
}

std::string StatusEvent(const Json& command) {
  const TShellApi& g = Api();
  WebKitWebView* view = Shell().View;
  return WriteJson(Json{{"t", "status"},
                        {"id", JsonStr(command, "id")},
                        {"url", ViewText(g.webkit_web_view_get_uri(view))},
                        {"title", ViewText(g.webkit_web_view_get_title(view))},
                        {"shown", g_worker.shown}});
}

void QuitWorker() {
  ::unlinkat(g_folder.Get(), "alive", 0);
  ShellLog("worker: quit");
  QuitShell();
}

void RunCommand(const Json& command) {
  const TShellApi& g = Api();
  WebKitWebView* view = Shell().View;
  // An unknown or missing cmd does nothing and writes no event. "status" is answered at once,
  // while "load" shows its outcome later through the loaded event.
  const std::string cmd = JsonStr(command, "cmd");
  if (cmd == "eval") RunInView(JsonStr(command, "js"));
  else if (cmd == "show") ShowWorkerWindow();
  else if (cmd == "hide") HideWorkerWindow();
  else if (cmd == "load") g.webkit_web_view_load_uri(view, JsonStr(command, "url", "about:blank").c_str());
  else if (cmd == "reload") g.webkit_web_view_reload(view);
  else if (cmd == "quit") QuitWorker();
  else if (cmd == "status") AppendWorkerEvent(StatusEvent(command));
}

void RunCommandText(const std::string& text) {
  Json command;
  if (!TryParseJson(text, command) || !command.is_object()) return;
  RunCommand(command);
}

void RunCommandFiles() {
  // The folder is listed once per call, so a command file that arrives during the loop waits for
  // the next tick.
  for (const std::string& name : OrderCommandFiles(CommandFileNames(g_folder.Get()))) {
    const std::optional<std::string> text = TakeCommandFile(g_folder.Get(), name);
    if (text) RunCommandText(*text);
  }
}

void OnWorkerLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // WebKit also ends a failed load with this event, so "loaded" does not by itself prove that the
  // page arrived.
  if (event == WEBKIT_LOAD_FINISHED) AppendLoadedEvent(view);
}

// True stops GTK from destroying the offscreen window, which would take the view inside it along.
gboolean OnOffscreenDelete(GtkWidget*, GdkEvent*, gpointer) { return true; }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerText(uid_t uid) { return "belongs to another user (uid " + std::to_string(uid) + ")"; }

// Why an entry found in the worker folder makes it unfit, or "".
std::string ForeignEntry(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "is not a regular file or folder";
  if (st.st_uid != ::geteuid()) return OwnerText(st.st_uid);
  // Stricter than the test of the folder itself, which minds write access alone: an inner entry of
  // mode 0755 or 0640 is refused, while 0711 passes.
  if (st.st_mode & 066) return "is open to group or others (mode " + ModeText(st.st_mode) + ")";
  return "";
}

bool IsShellEventType(const Json& type) {
  if (!type.is_string()) return false;
  for (const char* own : kShellEventTypes)
    if (type.get_ref<const std::string&>() == own) return true;
  return false;
}

// Whether the text is one JSON object; `claim` says what its own "t"
// members claim, "" when none is the shell's. Each member is looked at as it
// is read, so no way of settling a duplicate member hides one.
bool ReadMessageObject(const std::string& text, std::string& claim) {
  if (NestsTooDeep(text, kMaxJsonDepth)) return false;
  int t_members = 0;
  bool t_value_next = false;
  auto look = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 holds the members of the outermost object. A nested {"x":{"t":"ready"}} is therefore
    // no claim.
    if (depth != 1) return true;
    if (event == Json::parse_event_t::key) {
      t_value_next = parsed == "t";
      t_members += t_value_next;
    } else if (event == Json::parse_event_t::value) {
      // With {"t":"note","t":"ready"} both values pass through here and the second sets the claim.
      // Looking at the finished object would show just the one the parser kept.
      if (t_value_next && IsShellEventType(parsed))
        claim = "claims the shell's own event type " + parsed.get<std::string>();
      t_value_next = false;
    } else {
      t_value_next = false;
    }
    return true;
  };
  // The callback returns true throughout, so it observes without removing anything. The last
  // argument makes bad JSON give a discarded value instead of an exception.
  const Json message = Json::parse(text, look, false);
  if (claim.empty() && t_members > 1) claim = "gives \"t\" twice";
  return !message.is_discarded() && message.is_object();
}

// A page claiming the shell's events: the first such message of a second is
// logged, the others of that second are counted in one line after it.
struct TClaimLog {
  // any tells "nothing logged yet" apart from a logged time of 0, so the first claim is logged
  // even if the clock still reads under a second.
  int64_t logged_ms = 0;
  bool any = false;
  uint64_t held = 0;
};

TClaimLog g_claims;

void ReportHeldClaims(int64_t now) {
  if (g_claims.held == 0 || now - g_claims.logged_ms < 1000) return;
  ShellLog("worker: " + std::to_string(g_claims.held) +
           " more page message(s) dropped that claimed the shell's own event types");
  g_claims.held = 0;
  // The summary starts a new quiet second. After claims at 0, 300 and 600 ms, one at 1100 finds "2
  // more" reported and is itself held for the next summary.
  g_claims.logged_ms = now;
}

void LogClaim(const std::string& claim) {
  const int64_t now = NowMs();
  ReportHeldClaims(now);
  if (g_claims.any && now - g_claims.logged_ms < 1000) {
    ++g_claims.held;
    return;
  }
  ShellLog("worker: page message dropped: it " + LogSafe(claim, 200));
  g_claims.logged_ms = now;
  g_claims.any = true;
}

}  // namespace

// Returns "" on success and otherwise the reason as text. dir is changed to the resolved path, and
// the descriptor kept, after all the checks have passed; a failure leaves both as they were.
std::string TakeWorkerFolder(std::string& dir) {
  const std::string real = ResolveRealPath(dir);
  const std::string shown = LogSafe(real.empty() ? dir : real);
  // The path is already resolved, so O_NOFOLLOW fails if its last part has been swapped for a link
  // since then.
  UniqueFd fd(real.empty() ? -1 : ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return "cannot open " + shown + ": " + ErrnoText();
  if (st.st_uid != ::geteuid()) return shown + " " + OwnerText(st.st_uid);
  if (st.st_mode & 022) return shown + " can be written by group or others (mode " + ModeText(st.st_mode) + ")";
  // WebKit is handed the folder's path, not its descriptor.
  const std::string on_path = UnsafeFolderOnPath(real);
  if (!on_path.empty()) return LogSafe(on_path);
  std::string problem;
  // The first unfit entry stops the walk, and its message is preferred to what the walk itself
  // returns.
  const std::string walked = WalkTree(fd.Get(), [&](const std::string& rel, const struct stat& entry) {
    const std::string why = ForeignEntry(entry);
    if (why.empty()) return EWalkStep::Enter;
    problem = shown + "/" + LogSafe(rel) + " " + why;
    return EWalkStep::Stop;
  });
  if (!problem.empty()) return problem;
  if (!walked.empty()) return shown + ": " + LogSafe(walked);
  g_folder = std::move(fd);
  dir = real;
  return "";
}

// GLib reads these variables once and remembers the result, so this has to run before anything
// asks it for the user's folders.
void UseWorkerProfile(const std::string& worker_dir) {
  const std::string profile = worker_dir + "/profile";
  ::setenv("XDG_DATA_HOME", profile.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (profile + "/cache").c_str(), 1);
}

void ConnectWorkerHandlers(TShellState& s) {
  ConnectSignal(s.Content, "script-message-received::velmora", OnWorkerMessage);
  ConnectSignal(s.View, "load-changed", OnWorkerLoadChanged);
}

void StartWorker(TShellState&) {
  // The view is moved offscreen before "ready" goes out, so a GTK without the needed functions
  // ends the process with no ready event written.
  CreateOffscreenWindow();
  // A driver that sees "ready" may look for the heartbeat at once.
  RefreshAlive();
  AppendWorkerEvent(R"({"t":"ready"})");
  Api().g_timeout_add(kTickMs, OnWorkerTick, nullptr);
}

void AppendWorkerEvent(const std::string& line) {
  // The file is opened anew for each event, so the driver may empty or replace it in between;
  // O_APPEND then writes at the new end. The line must not contain a newline, as one is added
  // here.
  UniqueFd fd = OpenOwnFile("events.ndjson", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.Valid() || !IsRegular(fd.Get())) return;
  WriteWhole(fd.Get(), line + "\n");
  ::fchmod(fd.Get(), 0600);
}

void AppendLoadedEvent(WebKitWebView* view) {
  AppendWorkerEvent(WriteJson(Json{{"t", "loaded"}, {"url", ViewText(Api().webkit_web_view_get_uri(view))}}));
}

void CreateOffscreenWindow() {
  const TShellApi& g = Api();
  Look("gtk_offscreen_window_new", g_worker.offscreen_new);
  Look("gtk_widget_reparent", g_worker.reparent);
  Look("gtk_widget_hide", g_worker.hide);
  Look("gtk_window_present", g_worker.present);
  if (!g_worker.offscreen_new || !g_worker.reparent) {
    ShellLog("worker: no offscreen window in this GTK");
    std::exit(3);
  }
  g_worker.offscreen = g_worker.offscreen_new();
  g.gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(g_worker.offscreen), 1100, 800);
  ConnectSignal(g_worker.offscreen, "delete-event", OnOffscreenDelete);
  // gtk_widget_reparent needs the view to have a parent already. It holds a reference during the
  // move, so the view and its page survive leaving the old window.
  g_worker.reparent(reinterpret_cast<GtkWidget*>(Shell().View), g_worker.offscreen);
  g.gtk_widget_show_all(g_worker.offscreen);
}

void ShowWorkerWindow() {
  // Does nothing before the offscreen window exists or when the view is already shown, so a
  // repeated "show" does no harm.
  if (!g_worker.offscreen || g_worker.shown) return;
  const TShellApi& g = Api();
  GtkWidget* window = Shell().Window;
  g_worker.reparent(reinterpret_cast<GtkWidget*>(Shell().View), window);
  g.gtk_widget_show_all(window);
  if (g_worker.present) g_worker.present(reinterpret_cast<GtkWindow*>(window));
  g_worker.shown = true;
}

void HideWorkerWindow() {
  if (!g_worker.offscreen || !g_worker.shown) return;
  // The view goes back offscreen before the real window is hidden, so the page stays inside a
  // shown window.
  g_worker.reparent(reinterpret_cast<GtkWidget*>(Shell().View), g_worker.offscreen);
  if (g_worker.hide) g_worker.hide(Shell().Window);
  g_worker.shown = false;
}

bool WorkerShown() { return g_worker.shown; }

// The heartbeat comes first, ahead of commands that may take long. It runs on the same loop as the
// rest, so it also stops when that loop is blocked. Returning true keeps the timer going.
gboolean OnWorkerTick(gpointer) {
  RefreshAlive();
  ReportDropped(NowMs());
  ReportHeldClaims(NowMs());
  RunCommandFiles();
  return true;
}

void OnWorkerMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::string claim;
  const std::string line = WorkerMessageEvent(ScriptMessageText(result), &claim);
  if (!claim.empty()) LogClaim(claim);
  // The added 1 is the newline that AppendWorkerEvent writes. A message dropped for its claim does
  // not get here and uses up none of the page's rate.
  if (!line.empty() && AdmitPageLine(line.size() + 1)) AppendWorkerEvent(line);
}

bool IsCommandFileName(const std::string& name) {
  // Nine is the length of "cmd." plus ".json". Without it "cmd.json" would pass, with one dot
  // serving both prefix and suffix.
  return name.size() >= 9 && name.compare(0, 4, "cmd.") == 0 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::vector<std::string> OrderCommandFiles(std::vector<std::string> names) {
  auto key = [](const std::string& name) {
    const std::optional<uint64_t> number = CommandNumber(name);
    // false sorts before true, so numbered files come first, by value: cmd.2.json before
    // cmd.10.json. The others follow by name without regard to case, and the exact name settles
    // ties such as cmd.A.json and cmd.a.json.
    return std::make_tuple(!number.has_value(), number.value_or(0), AsciiLowerCase(name), name);
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return names;
}

std::string WorkerMessageEvent(const std::string& text, std::string* claimed) {
  if (text.size() > kMaxMessageBytes) return "";
  const std::string trimmed = TrimControls(text);
  // The event file holds one event to a line, so a message with a line break inside is dropped
  // even if it is valid JSON.
  if (trimmed.empty() || trimmed[0] != '{' || trimmed.find_first_of("\r\n") != std::string::npos) return "";
  std::string claim;
  if (!ReadMessageObject(trimmed, claim)) return "";
  // The text is passed on as the page wrote it, not rebuilt from the parsed object, so a reader
  // would meet duplicate members too; that is why they are refused above.
  if (claim.empty()) return trimmed;
  if (claimed) *claimed = claim;
  return "";
}
