/*
 * Takes one connection from its first bytes to its last reply. HandleConnection reads and parses
 * the line, checks the token and gives a TOpCall to Dispatch, which looks up the handler in
 * kOperations. Handlers answer through SendServiceReply or SendServiceError; once its checks pass,
 * Run instead ties a sink, an emitter and a runner together, so that events leave as lines while a
 * lost client or a signal cancels the run. Signals reach the runner through g_current_runner, the
 * one piece of changeable global state here.
 */
#include "core/vlm_service_ops.hpp"

#include "common/clock.hpp"
#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_env_names.hpp"
#include "core/vlm_events.hpp"
#include "core/vlm_http.hpp"
#include "core/vlm_proc.hpp"
#include "core/vlm_run.hpp"
#include "core/vlm_service.hpp"
#include "core/vlm_service_zones.hpp"
#include "core/vlm_version.hpp"
#include "tools/vlm_exec.hpp"
#include "tools/vlm_fs.hpp"
#include "tools/vlm_landlock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>

namespace {

// Not owned: it points at a runner on the stack of Run while a TCurrentRunner lives, and is null
// otherwise. Atomic because a signal handler reads it.
std::atomic<TRunner*> g_current_runner{nullptr};

// HandleConnection recognises a refusal for size by this prefix, so an error text for that case
// has to start with it.
const char kTooLargeError[] = "request too large";
// How long the rest of a refused request is read away after the reply.
constexpr int64_t kDrainMs = 2000;

// AdapterEntries reports tiers in this order, and a tier that is not listed here never shows up in
// its reply.
const char* const kRunTiers[] = {"read_only", "edit", "shell"};

Json Reply(bool ok) {
  Json members = Json::object();
  members["ok"] = ok;
  return members;
}

// A string is taken without its quotes, anything else as its JSON text: "a b" gives a b, 5 gives 5
// and true gives true.
std::string MemberText(const Json& value) { return value.is_string() ? value.get<std::string>() : WriteJson(value); }

// Missing or non-numeric members count as 0. The range is checked on the double because casting a
// value that does not fit is undefined: 3.9 becomes 3, 1e12 becomes INT32_MAX.
int32_t MemberInt(const Json& request, const char* key) {
  const Json* value = JsonMember(request, key);
  if (!value || !value->is_number()) return 0;
  const double number = value->get<double>();
  if (number >= 2147483647.0) return INT32_MAX;
  if (number <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(number);
}

Json AdapterEntries(const TAdapterList& adapters) {
  Json list = Json::array();
  for (size_t i = 0; i < adapters.Count(); ++i) {
    const TAdapter& adapter = adapters.Get(i);
    Json tiers = Json::array();
    for (const char* tier : kRunTiers) {
      if (adapter.HasTier(tier)) tiers.push_back(tier);
    }
    list.push_back({{"id", adapter.id},
                    {"display", adapter.display},
                    {"kind", adapter.kind},
                    {"transport", adapter.transport},
                    {"tiers", std::move(tiers)}});
  }
  return list;
}

// Adapters are tried one after another, so the time spent on HTTP probes adds up. An "http"
// adapter is ready only on status 200, any other when its command is found on PATH.
Json DetectEntries(const TAdapterList& adapters) {
  Json list = Json::array();
  const char* path = std::getenv("PATH");
  for (size_t i = 0; i < adapters.Count(); ++i) {
    const TAdapter& adapter = adapters.Get(i);
    if (adapter.transport == "http") {
      // A detect_url in the adapter's definition takes the place of its ordinary url.
      std::string url = JsonStr(adapter.Definition(), "detect_url", adapter.url);
      std::string body;
      const bool ready = HttpProbe(url, 1200, body) == 200;
      list.push_back({{"id", adapter.id}, {"ready", ready}});
    } else {
      // getenv gives null when PATH is unset, and a string must not be built from null.
      const std::string found = FindOnPath(adapter.command, path ? path : "");
      list.push_back({{"id", adapter.id}, {"ready", !found.empty()}, {"path", found}});
    }
  }
  return list;
}

// PrepareRun and Run unpack this by position with structured bindings, so adding or moving a
// member means changing both. The adapter pointer leads into the service's list and is not owned.
struct TPreparedRun {
  const TAdapter* adapter = nullptr;
  TRunRequest run{};
  TEnvList env{};
  std::string chat{};
  TRealDir cwd{};  // the working folder as it was checked
};

// The checks of a run request; nullopt once an error has been sent.
std::optional<TPreparedRun> PrepareRun(int conn, const TServiceOptions& options, const TAdapterList& adapters,
                                       TSessionStore& sessions, const Json& request) {
  TPreparedRun prepared;
  // These names are references into prepared; assigning to them fills the value that is returned.
  auto& [adapter, run, env, chat, cwd] = prepared;
  const std::string id = JsonStr(request, "adapter");
  adapter = adapters.FindAdapter(id);
  if (!adapter) {
    SendServiceError(conn, "no such adapter: " + id);
    return std::nullopt;
  }
  const Json* body = JsonMember(request, "request");
  if (!body || !body->is_object()) {
    SendServiceError(conn, "missing \"request\"");
    return std::nullopt;
  }
  run.prompt = JsonStr(*body, "prompt");
  run.system = JsonStr(*body, "system");
  run.model = JsonStr(*body, "model");
  run.cwd = JsonStr(*body, "cwd");
  run.tier = JsonStr(*body, "tier");
  const Json* messages = JsonMember(*body, "messages");
  if (messages && messages->is_array()) run.messages = WriteJson(*messages);
  else run.messages = JsonStr(*body, "messages");
  run.timeout_s = MemberInt(*body, "timeout_s");
  run.max_output_kb = MemberInt(*body, "max_output_kb");
  // No request, nor an adapter without a limit, goes above the service's own.
  const int32_t output_kb = adapter->MaxOutputKB(run);
  // With a service limit of 1024, an adapter answer of 0 or 4096 becomes 1024, while 512 leaves
  // the request as it was.
  if (output_kb <= 0 || output_kb > options.max_output_kb) run.max_output_kb = options.max_output_kb;
  chat = JsonStr(*body, "chat");
  run.session = JsonStr(*body, "session");
  // A session named in the request wins; the stored one is looked up only for a chat that came
  // without one.
  if (run.session.empty() && !chat.empty()) run.session = sessions.Get(adapter->id, chat);
  std::string error;
  // An empty cwd passes and leaves the folder invalid, which is why Valid() is asked before path
  // and descriptor are taken over.
  if (!CheckCwd(options, run.cwd, error, &cwd)) {
    SendServiceError(conn, error);
    return std::nullopt;
  }
  // The agent works where the check looked, not where the text leads later.
  if (cwd.Valid()) {
    run.cwd = cwd.Path();
    run.cwd_fd = cwd.Fd();
  }
  const Json* vars = JsonMember(*body, "env");
  if (vars && vars->is_object()) {
    // The first name that is not allowed refuses the whole request; no run starts with part of its
    // variables.
    for (const auto& [name, value] : vars->items()) {
      if (!IsAllowedEnvName(name)) {
        SendServiceError(conn, EnvRefusalText(name));
        return std::nullopt;
      }
      env.push_back(name + "=" + MemberText(value));
    }
  }
  int32_t live = 0;
  ListRuns(options, live);
  // ListRuns has dropped the files of dead workers by now, so they take no place. With max_runs 4,
  // three live runs let this one in and four refuse it.
  if (live >= options.max_runs) {
    SendServiceError(conn, "busy: " + std::to_string(live) + " runs are already active (limit " +
                               std::to_string(options.max_runs) + ")");
    return std::nullopt;
  }
  return prepared;
}

// Makes a runner reachable from SIGTERM and SIGINT for the length of a scope. There is one global
// slot, so two of these must not overlap. The pointer is stored before the handlers go in, so a
// signal that reaches them finds the runner.
class TCurrentRunner {
 public:
  explicit TCurrentRunner(TRunner& runner) {
    g_current_runner.store(&runner);
    struct sigaction action {};
    action.sa_handler = OnWorkerSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  // The handlers stay installed; with the slot empty, a later signal does nothing instead of
  // touching a runner that is being destroyed.
  ~TCurrentRunner() { g_current_runner.store(nullptr); }
  TCurrentRunner(const TCurrentRunner&) = delete;
  TCurrentRunner& operator=(const TCurrentRunner&) = delete;
};

// The run file goes whatever way the run ends.
class TRunFile {
 public:
  // Only takes charge of the removal; WriteRunFile has to be called separately, as Run does just
  // before.
  TRunFile(const TServiceOptions& options, std::string run_id) : options_(options), id_(run_id) {}
  ~TRunFile() { RemoveRunFile(options_, id_); }
  TRunFile(const TRunFile&) = delete;
  TRunFile& operator=(const TRunFile&) = delete;

 private:
  // A reference, so the options must outlive this object.
  const TServiceOptions& options_;
  std::string id_;
};

// What an operation's handler is given: the connection, what the service
// shares, and the request, parsed and its token found good (the handler may
// take it apart).
struct TOpCall {
  int conn;
  const TServiceContext& service;
  // Not const: ZoneOperation erases the token and has the zone paths rewritten in place.
  Json& request;
};

// PrepareRun has already sent the error when it returns nothing. The objects below refer to each
// other, and their declaration order matters: the sink outlives the emitter and runner that call
// it, and TCurrentRunner goes first, before the runner it points to.
void Run(const TOpCall& call) {
  const auto& [conn, service, request] = call;
  const TServiceOptions& options = service.options;
  TSessionStore& sessions = service.sessions;
  std::optional<TPreparedRun> prepared = PrepareRun(conn, options, service.adapters, sessions, request);
  if (!prepared) return;
  auto& [adapter, run, env, chat, cwd] = *prepared;
  TSocketSink sink(conn);
  TEventEmitter emitter(NewRunId(), [&sink](const std::string& line) { sink.WriteLine(line); });
  TRunner runner(emitter);
  // A lost client is noticed in two ways: a failed write makes the sink cancel the runner, and the
  // cancel hook lets the runner ask even when no event is being written.
  sink.SetRunner(&runner);
  runner.cancel_hook = [&sink] { return sink.PeerGone(); };
  runner.env = &env;
  TCurrentRunner current(runner);
  // at() cannot throw here, since PrepareRun let through only a request whose "request" is an
  // object.
  const Json& body = request.at("request");
  const Json* record = JsonMember(body, "record");
  // Only the JSON value true turns recording on; 1 or "true" does not.
  if (record && record->is_boolean() && record->get<bool>()) {
    // State folders /var/s and /var/s/ both give /var/s/raw.
    const std::string raw = (options.state.back() == '/' ? options.state : options.state + "/") + "raw";
    std::error_code ec;
    std::filesystem::create_directories(raw, ec);
    runner.record_path = raw + "/" + emitter.RunId() + ".jsonl";
  }
  {
    // The inner scope ends the run file's life right after the run, before the session is stored.
    WriteRunFile(options, emitter.RunId(), adapter->id, chat);
    TRunFile run_file(options, emitter.RunId());
    runner.Run(*adapter, run);
  }
  // Stored under adapter and chat, the same pair PrepareRun looks up, so the chat's next run
  // continues this session.
  if (!chat.empty() && !runner.ResultSession().empty()) {
    sessions.Set(adapter->id, chat, runner.ResultSession());
  }
}

// The tool services' requests carry their zones, checked against the
// allowed roots first.
void ZoneOperation(const TOpCall& call, bool exec) {
  const auto& [conn, service, request] = call;
  const Json* zones = JsonMember(request, "zones");
  if (!zones || !zones->is_array()) {
    SendServiceError(conn, "missing \"zones\"");
    return;
  }
  std::string error;
  // The request's paths are replaced by names these folders supply, so they have to stay alive
  // until the tool call has returned.
  TPinnedFolders pinned;
  if (!PrepareRequestZones(service.options, request, pinned, error)) {
    SendServiceError(conn, "the Public folder is outside the allowed roots: " + error);
    return;
  }
  // The token is the service's own; the tool services never need it.
  request.erase("token");
  SendServiceReply(conn, exec ? RunExecRequest(request) : RunFsRequest(request));
}

void Fs(const TOpCall& call) { ZoneOperation(call, false); }
void Exec(const TOpCall& call) { ZoneOperation(call, true); }

void Ping(const TOpCall& call) {
  int32_t count = 0;
  Json reply = Reply(true);
  reply["version"] = std::string(kServiceVersion);
  // The worker is a fork of the serving process, so its parent's pid is the service's own.
  reply["pid"] = ::getppid();
  ListRuns(call.service.options, count);
  reply["runs"] = count;
  SendServiceReply(call.conn, reply);
}

void Adapters(const TOpCall& call) {
  Json reply = Reply(true);
  reply["adapters"] = AdapterEntries(call.service.adapters);
  SendServiceReply(call.conn, reply);
}

void Detect(const TOpCall& call) {
  Json reply = Reply(true);
  reply["detect"] = DetectEntries(call.service.adapters);
  SendServiceReply(call.conn, reply);
}

void Status(const TOpCall& call) {
  const TServiceOptions& options = call.service.options;
  int32_t count = 0;
  Json reply = Reply(true);
  reply["version"] = std::string(kServiceVersion);
  // Has to come before count is read, as this call fills it in.
  Json runs = ListRuns(options, count);
  reply["live_runs"] = count;
  reply["max_runs"] = options.max_runs;
  reply["runs"] = std::move(runs);
  SendServiceReply(call.conn, reply);
}

void Sessions(const TOpCall& call) {
  Json reply = Reply(true);
  // List() returns JSON text; parsing it nests the sessions as a value instead of one quoted
  // string.
  reply["sessions"] = ParseJson(call.service.sessions.List());
  SendServiceReply(call.conn, reply);
}

// The reply is ok whether or not there was an entry to delete.
void SessionClear(const TOpCall& call) {
  call.service.sessions.Delete(JsonStr(call.request, "adapter"), JsonStr(call.request, "chat"));
  SendServiceReply(call.conn, Reply(true));
}

void Cancel(const TOpCall& call) {
  // A worker of this service is a sibling: a child of the serving process.
  const bool found = SignalRun(call.service.options, JsonStr(call.request, "run_id"), ::getppid());
  // "ok" says only that the request was handled; "found" is false when no worker was signalled.
  Json reply = Reply(true);
  reply["found"] = found;
  SendServiceReply(call.conn, reply);
}

void Sandbox(const TOpCall& call) {
  Json reply = Reply(true);
  reply["abi"] = LandlockAbi();
  SendServiceReply(call.conn, reply);
}

using TOpHandler = void (*)(const TOpCall& call);

struct TOpEntry {
  std::string_view op;
  TOpHandler handler;
};

// An operation joins the service with one {op, handler} line.
const std::initializer_list<TOpEntry> kOperations = {
    {"ping", Ping},     {"adapters", Adapters}, {"detect", Detect},
    {"status", Status}, {"sessions", Sessions}, {"session_clear", SessionClear},
    {"cancel", Cancel}, {"run", Run},           {"sandbox", Sandbox},
    {"fs", Fs},         {"exec", Exec},
};

// The text must match an entry exactly, and the first match is the one called.
void Dispatch(const TOpCall& call) {
  const std::string op = JsonStr(call.request, "op");
  for (const TOpEntry& entry : kOperations) {
    if (entry.op == op) return entry.handler(call);
  }
  SendServiceError(call.conn, "unknown op: " + op);
}

// Closing with unread input would reset the connection, and a client still
// sending would never read the reply: the reply goes first, then the rest
// is read away, for a bounded time.
void DrainAfterReply(int conn) {
  ::shutdown(conn, SHUT_WR);
  // Fixed once for the whole drain, so a client that keeps sending cannot extend it.
  const int64_t deadline = MonotonicMs() + kDrainMs;
  char buffer[65536];
  while (WaitFd(conn, POLLIN, deadline) == EWait::Ready) {
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    // 0 means the client has closed its side; interruptions and empty reads go round again until
    // the deadline.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

}  // namespace

// Scans raw text because the JSON may still be incomplete. For {"token": "ab"} the name is at 1,
// the colon at 8, the quotes at 10 and 13, and the two bytes between them are compared. Escapes in
// the value are not undone.
bool ShowsToken(std::string_view text, const std::string& token) {
  // An unescaped "token" followed by a colon can only be a member name; a
  // nested one counts too, as it still has to hold the service token.
  for (size_t at = text.find("\"token\""); at != std::string_view::npos; at = text.find("\"token\"", at + 1)) {
    // 7 is the length of "token" with both quotes.
    size_t i = at + 7;
    const auto skip_blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    skip_blanks();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    skip_blanks();
    if (i >= text.size() || text[i] != '"') continue;
    const size_t end = text.find('"', i + 1);
    // Without a closing quote there is no quote further on either, so no later "token" can be
    // found.
    if (end == std::string_view::npos) return false;
    if (TokensEqual(std::string(text.substr(i + 1, end - i - 1)), token)) return true;
  }
  return false;
}

// Reads in pieces until a line feed. The limit starts at the smaller of max_bytes and 65536: with
// max_bytes 1000000, byte 65537 is accepted only if the first 65536 show the token, and the limit
// then rises to 1000000. With max_bytes 4096 the token makes no difference.
bool ReadRequestLine(int conn, int32_t max_bytes, int64_t deadline_ms, const std::string& token, std::string& line,
                     std::string& error) {
  line.clear();
  error.clear();
  std::string received;
  const size_t most = static_cast<size_t>(std::max<int32_t>(max_bytes, 0));
  size_t limit = std::min(most, kUnauthorisedRequestBytes);
  char buffer[16384];
  for (;;) {
    if (MonotonicMs() > deadline_ms) {
      error = "timed out waiting for the request line";
      return false;
    }
    // Waits at most 200 ms at a time, and never beyond the deadline, which the top of the loop
    // checks again.
    const EWait ready = WaitFd(conn, POLLIN, std::min(MonotonicMs() + 200, deadline_ms));
    if (ready == EWait::Failed) {
      error = "poll failed";
      return false;
    }
    if (ready == EWait::TimedOut) continue;
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      error = "connection closed before a complete request";
      return false;
    }
    // Earlier bytes are known to hold no line feed, so only the new ones are searched.
    const size_t searched = received.size();
    received.append(buffer, static_cast<size_t>(n));
    // The limit counts every byte received, the line feed included.
    if (received.size() > limit && limit < most && ShowsToken(std::string_view(received).substr(0, limit), token)) {
      limit = most;
    }
    if (received.size() > limit) {
      error = limit < most ? std::string(kTooLargeError) + ": a longer request needs its token within the first " +
                                 std::to_string(kUnauthorisedRequestBytes) + " bytes"
                           : kTooLargeError;
      return false;
    }
    const size_t lf = received.find('\n', searched);
    if (lf != std::string::npos) {
      received.resize(lf);
      line = std::move(received);
      return true;
    }
  }
}

// Differences are gathered without stopping early. "abc" against "abd" leaves 0x63 ^ 0x64 = 7;
// "ab" against "abc" has equal bytes, but the lengths give 2 ^ 3 = 1, so it fails too.
bool TokensEqual(const std::string& presented, const std::string& expected) {
  size_t diff = presented.size() ^ expected.size();
  for (size_t i = 0; i < presented.size(); ++i) {
    const unsigned char other = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(presented[i]) ^ other;
  }
  return diff == 0 && !expected.empty();
}

bool SendAll(int conn, const std::string& text) {
  // One deadline covers the whole text, however many writes it takes.
  return WriteAll(conn, text, MonotonicMs() + kClientWriteTimeoutMs).status == EWrite::Ok;
}

void SendServiceReply(int conn, const Json& members) {
  Json reply = Json::object();
  reply["type"] = "response";
  // Members are copied after "type" is set, so one named "type" would replace it.
  for (const auto& [key, value] : members.items()) reply[key] = value;
  static_cast<void>(SendAll(conn, WriteJson(reply) + "\n"));
}

void SendServiceError(int conn, const std::string& message) {
  Json members = Reply(false);
  members["error"] = message;
  SendServiceReply(conn, members);
}

// `folder` is written only when a non-empty cwd has passed every check.
bool CheckCwd(const TServiceOptions& options, const std::string& cwd, std::string& error, TRealDir* folder) {
  error.clear();
  if (cwd.empty()) return true;
  TRealDir opened = OpenRealDir(cwd);
  if (!opened.Valid()) {
    error = "cwd does not exist: " + cwd;
    return false;
  }
  // Judges the resolved path, so links and ".." count by where they lead.
  if (!InsideAllowedRoots(options, opened.Path(), error)) return false;
  if (folder) *folder = std::move(opened);
  return true;
}

bool InsideAllowedRoots(const TServiceOptions& options, const std::string& real, std::string& error) {
  if (options.allowed_roots.empty()) return true;
  for (const std::string& root : options.allowed_roots) {
    // Roots are resolved at each call. One that does not resolve is skipped; if none does, nothing
    // is admitted.
    const std::string real_root = ResolveRealPath(root);
    if (real_root.empty()) continue;
    // The slash after the prefix matters: root /srv/pub admits /srv/pub/a but not /srv/public,
    // whose next character is "l". Root "/" is a case of its own, because it already ends in the
    // slash.
    if (real == real_root || real_root == "/" ||
        (real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/')) {
      return true;
    }
  }
  error = "cwd is outside the allowed roots";
  return false;
}

void TSocketSink::WriteLine(const std::string& line) {
  // Once broken, later events are dropped at once instead of each waiting out the write time
  // limit.
  if (broken_) return;
  if (!SendAll(fd_, line + "\n")) {
    broken_ = true;
    if (runner_) runner_->Cancel();
  }
}

bool TSocketSink::PeerGone() {
  if (broken_) return true;
  char byte;
  // Peeks without waiting or consuming. 0 is the end of the client's stream, so a client that
  // shuts down its sending side during a run counts as gone.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    broken_ = true;
  }
  return broken_;
}

void OnWorkerSignal(int signal_number) {
  (void)signal_number;
  // Loaded once, so the pointer tested is the pointer used.
  if (TRunner* runner = g_current_runner.load()) runner->Cancel();
}

void HandleConnection(int conn, const TServiceContext& service, const TConnectionLimits& limits) {
  const TServiceOptions& options = service.options;
  const std::string& token = service.token;
  // Every write has a deadline only on a descriptor that does not block.
  ::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) | O_NONBLOCK);
  std::string line, error;
  if (!ReadRequestLine(conn, options.max_request_bytes, limits.read_deadline_ms, token, line, error)) {
    SendServiceError(conn, error);
    if (error.starts_with(kTooLargeError)) DrainAfterReply(conn);
    return;
  }
  Json request;
  if (!TryParseJson(line, request)) {
    SendServiceError(conn, "the request is not valid JSON");
    return;
  }
  if (!request.is_object()) {
    SendServiceError(conn, "the request must be a JSON object");
    return;
  }
  // This comparison on the parsed request decides access; ShowsToken only lifts the size limit.
  if (!TokensEqual(JsonStr(request, "token"), token)) {
    // judged_fd is still open during this pause, so a wrong token keeps its place among the
    // unjudged workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SendServiceError(conn, "unauthorized");
    return;
  }
  // From here on this worker no longer counts against the unjudged ones.
  if (limits.judged_fd >= 0) ::close(limits.judged_fd);
  Dispatch(TOpCall{conn, service, request});
}
