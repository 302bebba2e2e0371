/*
 * Runs one adapter and turns its output into a stream of events on standard output. RunCommand
 * checks the parameters, wires sink, emitter and runner together and calls TRunner::Run or Replay.
 * Lines come from an HTTP answer, a child process or a recording, and all pass through OnLine,
 * which records them if asked and gives standard-output lines to the parser. FinishRun then maps
 * the end of the run to an outcome, saves the recording and emits the closing events. Signals and
 * time limits reach a blocked output through the sink's stop test, because the runner's own cancel
 * test is not asked during a write.
 */
#include "core/vlm_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "core/vlm_env_names.hpp"
#include "core/vlm_http.hpp"
#include "core/vlm_options.hpp"

namespace {

// Exit code of a run whose arguments could not be built, so that nothing was started.
constexpr int32_t kTierUnsupportedCode = 2;
// The sink writes by itself once this much is waiting, without being asked to flush.
constexpr size_t kSinkBatchBytes = 65536;
// A reader of the event lines that takes in nothing for this long is given up.
constexpr int64_t kStdoutWriteMs = 60000;
// Longest single wait on a stuck reader before the sink asks its stop test again.
constexpr int kStuckPollMs = 50;

// What the closing events report; exit_code is also the value the run returns.
struct TOutcome {
  const char* code = nullptr;  // null: no error event
  std::string message;
  bool retryable = false;
  int32_t exit_code = 0;
};

// Keeps a failed run from ending with a success code: 0 becomes 1, while 7 stays 7.
int32_t OneWhenZero(int32_t code) { return code == 0 ? 1 : code; }

// The first row of the outcome table whose condition holds.
TOutcome MapOutcome(const TRunEnd& end, const TParser& parser) {
  const auto& [exit_code, timed_out, cancelled, output_limit, start_error, http_error, http_status] = end;
  if (!start_error.empty()) return {"start_failed", start_error, false, 127};
  // A run that was stopped usually has a failing exit code as well, so the stop reasons are tested
  // first: a child ended by SIGTERM at its time limit has 143 but is reported as a timeout with
  // 124.
  if (timed_out) return {"timeout", "the run exceeded its time limit", true, 124};
  if (cancelled) return {"cancelled", "the run was cancelled", false, 130};
  if (output_limit) {
    return {"output_limit", "the run produced more output than the limit allows", false, 125};
  }
  if (!http_error.empty()) return {"http_error", http_error, true, OneWhenZero(exit_code)};
  // A status of 0 counts as no HTTP answer and is passed over. Of the rejected ones, 503 is marked
  // retryable and 404 is not.
  if (http_status != 0 && (http_status < 200 || http_status > 299)) {
    return {"http_error", "the server answered HTTP " + std::to_string(http_status), http_status >= 500,
            OneWhenZero(exit_code)};
  }
  // Comes before the plain exit code because the parser's message says more: a tool that reports
  // an error and exits with 3 gives tool_error, still with 3.
  if (parser.failed) return {"tool_error", parser.error, false, OneWhenZero(exit_code)};
  if (exit_code != 0) {
    return {"exit_code", "the process exited with status " + std::to_string(exit_code), false, exit_code};
  }
  return {nullptr, "", false, exit_code};
}

// Converting a double outside the target range is undefined, so the bounds are tested first: 3e9
// gives 2147483647, and infinities and NaN give 0.
int32_t ClampToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// A JSON number as a 32-bit integer (fractions cut off); anything else 0.
int32_t IntegerValue(const Json& value) {
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return ClampToInt32(static_cast<double>(n));
  }
  if (value.is_number_unsigned()) return ClampToInt32(static_cast<double>(value.get<uint64_t>()));
  if (value.is_number_float()) return ClampToInt32(value.get<double>());
  return 0;
}

// Text of a definition env value: strings as they are, numbers and booleans
// as their JSON text; other values give no entry.
bool EnvValueText(const Json& value, std::string& text) {
  if (value.is_string()) {
    text = value.get<std::string>();
    return true;
  }
  if (value.is_number() || value.is_boolean()) {
    text = value.dump();
    return true;
  }
  return false;
}

// The definition's own entries, placeholders expanded.
TEnvList DefinitionEnvironment(const TAdapter& adapter, const TRunRequest& request) {
  // A missing "env", or one that is not an object, gives an empty list. Placeholders are expanded
  // in the values only; the names are taken as written.
  TEnvList list;
  const Json* defined = JsonMember(adapter.Definition(), "env");
  if (defined && defined->is_object()) {
    for (auto it = defined->begin(); it != defined->end(); ++it) {
      std::string text;
      if (EnvValueText(it.value(), text)) {
        list.push_back(it.key() + "=" + ExpandPlaceholders(text, request));
      }
    }
  }
  return list;
}

// The adapter's program, found on the engine's PATH (or the definition's
// own) before a caller's entries apply, so that they never choose it; the
// bare name when it is not found, for the process runner to report.
std::string AdapterProgram(const TAdapter& adapter, const TRunRequest& request) {
  const char* engine_path = std::getenv("PATH");
  std::string search_path = engine_path ? engine_path : "";
  for (const std::string& entry : DefinitionEnvironment(adapter, request)) {
    if (entry.compare(0, 5, "PATH=") == 0) search_path = entry.substr(5);
  }
  const std::string found = FindOnPath(adapter.command, search_path);
  return found.empty() ? adapter.command : found;
}

// Null outside the life of a TRunSignalScope; OnRunSignal then does nothing.
std::atomic<TRunner*> g_signal_target{nullptr};
// Both are touched from signal handlers.
static_assert(std::atomic<TRunner*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Makes a runner the signal target and routes SIGINT and SIGTERM to
// OnRunSignal for the life of the scope.
class TRunSignalScope {
 public:
  explicit TRunSignalScope(TRunner& runner) {
    // Stored before the handlers are installed, so the first signal already finds the runner.
    // There is one target for the whole process, so scopes must not overlap.
    g_signal_target.store(&runner);
    struct sigaction action {};
    action.sa_handler = OnRunSignal;
    sigemptyset(&action.sa_mask);
    // The handler just passes on a cancel request, so interrupted calls may resume where the
    // system allows it; the request is noticed at the next cancel test.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~TRunSignalScope() {
    // Cleared before the old handlers return, so a signal arriving between these steps does not
    // reach a runner about to be destroyed.
    g_signal_target.store(nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  TRunSignalScope(const TRunSignalScope&) = delete;
  TRunSignalScope& operator=(const TRunSignalScope&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

TRunner::TRunner(TEventEmitter& emitter) : emitter_(emitter), start_ms_(MonotonicMs()) {}

TRunner::~TRunner() = default;

bool TRunner::IsCancelled() {
  // The transports ask this test regularly while they wait, which makes it the tick that sends out
  // buffered events even when no new line arrives.
  FlushEvents();
  // Once the flag is set it stays set, and the hook is not asked again.
  if (!cancelled_.load() && cancel_hook && cancel_hook()) cancelled_.store(true);
  return cancelled_.load();
}

void TRunner::OnLine(const std::string& line, bool is_stderr) {
  if (!record_path.empty()) {
    // One recorded line is an object such as {"s": 1, "l": "text"}, with 1 for standard error and
    // 0 for standard output; Replay reads the same form. Redaction comes first, on the bytes as
    // they arrived, and the result is then made valid UTF-8 for the JSON text.
    Json entry = Json::object();
    entry["s"] = is_stderr ? 1 : 0;
    entry["l"] = SanitizeUtf8(emitter_.Redact(line));
    record_text_ += WriteJson(entry, TJsonForm::jfSpaced);
    record_text_ += '\n';
  }
  // Standard error becomes log events and never reaches the parser.
  if (is_stderr) {
    emitter_.Log("stderr", line);
  } else if (parser_) {
    parser_->Feed(line);
  }
}

// HTTP lines count as standard output. The flush after each one passes its events on without
// waiting for the next cancel test.
void TRunner::OnHttpLine(const std::string& line) {
  OnLine(line, false);
  FlushEvents();
}

void TRunner::BeginRun(const TAdapter& adapter) {
  start_ms_ = MonotonicMs();
  // Dropped first, so that no parser of an earlier run stays behind if making the new one throws.
  parser_.reset();
  parser_ = MakeParser(adapter.parser, emitter_, adapter.Definition());
  record_text_.clear();
}

// Must run before the first event of a run, since the emitter can only redact values it already
// knows.
void TRunner::RegisterSecrets(const TAdapter& adapter, const TRunRequest& request) {
  std::vector<std::string> secrets;
  adapter.CollectSecrets(secrets);
  // A secret variable may also reach the agent through the caller's
  // environment entries or an expanded definition value: its value there is
  // what the agent sees, so it is redacted as well.
  const Json* names = JsonMember(adapter.Definition(), "env_secret");
  if (names && names->is_array()) {
    const TEnvList agent_env = AgentEnvironment(adapter, request);
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      // The equals sign belongs to the prefix: the name KEY matches "KEY=x" but not "KEY2=x".
      // Every matching entry is registered, including one that a later entry of the same name
      // overrides.
      const std::string prefix = name.get<std::string>() + "=";
      for (const std::string& entry : agent_env) {
        if (entry.compare(0, prefix.size(), prefix) == 0) {
          secrets.push_back(entry.substr(prefix.size()));
        }
      }
    }
  }
  for (const std::string& secret : secrets) emitter_.AddSecret(secret);
}

TEnvList TRunner::AgentEnvironment(const TAdapter& adapter, const TRunRequest& request) const {
  // The caller's entries follow the definition's, and RunProcess applies the list in order, so for
  // a name in both the caller's value is meant to hold.
  TEnvList list = DefinitionEnvironment(adapter, request);
  if (env) list.insert(list.end(), env->begin(), env->end());
  return list;
}

int32_t TRunner::Run(const TAdapter& adapter, const TRunRequest& request) {
  BeginRun(adapter);
  RegisterSecrets(adapter, request);
  emitter_.Start(adapter.id, request.model, request.session);
  // Any transport other than "http" is run as a child process.
  if (adapter.transport == "http") return RunHttp(adapter, request);
  return RunProcessTransport(adapter, request);
}

int32_t TRunner::RunHttp(const TAdapter& adapter, const TRunRequest& request) {
  const Json* tmpl = JsonMember(adapter.Definition(), "body");
  // A definition without a body template sends an empty object.
  const std::string body = WriteJson(BuildBody(tmpl ? *tmpl : Json::object(), request), TJsonForm::jfSpaced);
  const std::string url = ExpandPlaceholders(adapter.url, request);
  // A negative output limit is raised to 0, and the conversion to bytes is done in 64 bits:
  // 3000000 KB is 3072000000 bytes, more than 32 signed bits can hold.
  const THttpResult result =
      HttpPostStream({.url = url,
                      .body = body,
                      .timeout_s = adapter.TimeoutSeconds(request),
                      .on_line = [this](const std::string& line) { OnHttpLine(line); },
                      .cancel = [this] { return IsCancelled(); },
                      .max_line_bytes = int64_t{std::max(adapter.MaxOutputKB(request), 0)} * 1024});
  return FinishRun(adapter, request,
                   {.timed_out = result.timed_out,
                    .cancelled = result.cancelled,
                    .output_limit = result.output_limit,
                    .http_error = result.error,
                    .http_status = result.status});
}

int32_t TRunner::RunProcessTransport(const TAdapter& adapter, const TRunRequest& request) {
  TArgList args;
  std::string error;
  // Nothing is started when the arguments cannot be built, but the client still gets error, usage
  // and done in the usual order. FinishRun is not called, so no recording is saved either.
  if (!adapter.BuildArgv(request, args, error)) {
    emitter_.Error("tier_unsupported", error, false);
    emitter_.Usage(0, 0, 0, 0);
    result_session_ = request.session;
    emitter_.Done(kTierUnsupportedCode, request.session);
    FlushEvents();
    return kTierUnsupportedCode;
  }
  const TEnvList agent_env = AgentEnvironment(adapter, request);
  // Any other way of passing the prompt leaves this text empty, and RunProcess then closes the
  // child's standard input at once.
  const std::string stdin_text = adapter.prompt_via == "stdin" ? request.prompt : std::string();
  const TProcResult result = RunProcess({
      .program = AdapterProgram(adapter, request),
      .args = args,
      .cwd = request.cwd,
      .cwd_fd = request.cwd_fd,
      .env = agent_env,
      .stdin_text = stdin_text,
      .timeout_s = adapter.TimeoutSeconds(request),
      .max_output_kb = adapter.MaxOutputKB(request),
      .on_line = [this](const std::string& line, bool is_stderr) { OnLine(line, is_stderr); },
      .cancel = [this] { return IsCancelled(); },
  });
  return FinishRun(adapter, request,
                   {.exit_code = result.exit_code,
                    .timed_out = result.timed_out,
                    .cancelled = result.cancelled,
                    .output_limit = result.output_limit,
                    .start_error = result.error});
}

// Feeds a recording through the same parser and closing steps as a live run, without starting
// anything. The lines {"s": 0, "l": "hi"} and {"exit": 3} give the parser "hi" and end the run
// with exit code 3.
int32_t TRunner::Replay(const TAdapter& adapter, const TRunRequest& request, const std::string& path) {
  BeginRun(adapter);
  emitter_.Start(adapter.id, request.model, request.session);
  const std::string text = ReadTextFileOrThrow(path);
  int32_t exit_code = 0;
  size_t from = 0;
  // Blank lines are counted too, so the number in the error message matches the file.
  for (size_t number = 1; from < text.size(); ++number) {
    size_t end = text.find('\n', from);
    // A last line without a line feed runs to the end of the text; from then lies past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    Json entry;
    std::string parse_error;
    if (!TryParseJson(line, entry, &parse_error)) {
      throw EReplayError("recording " + path + " line " + std::to_string(number) + " is not JSON: " + parse_error);
    }
    if (!entry.is_object()) continue;
    // An exit entry does not end the reading; if there are several, the last one counts.
    if (const auto exit = entry.find("exit"); exit != entry.end()) {
      exit_code = IntegerValue(*exit);
      continue;
    }
    const Json* stream = JsonMember(entry, "s");
    // A missing "s", or any value other than 1, counts as standard output.
    const bool is_stderr = stream && stream->is_number() && stream->get<double>() == 1.0;
    OnLine(JsonStr(entry, "l"), is_stderr);
  }
  return FinishRun(adapter, request, {.exit_code = exit_code});
}

// The code stored is that of the mapped outcome, not the raw process status: a run that timed out
// is recorded with 124, and a replay sees 124 as a plain exit code.
bool TRunner::SaveRecording(int32_t exit_code, std::string& error) const {
  Json exit_line = Json::object();
  exit_line["exit"] = exit_code;
  // Private to the user whatever the umask.
  const TReplaceResult written =
      ReplaceFileAtomic(record_path, record_text_ + WriteJson(exit_line, TJsonForm::jfSpaced) + "\n", 0600);
  if (written.ok) return true;
  error = "could not write the recording " + record_path + ": " + ErrnoText(written.err);
  return false;
}

int32_t TRunner::FinishRun(const TAdapter& adapter, const TRunRequest& request, const TRunEnd& end) {
  if (!parser_) parser_ = MakeParser(adapter.parser, emitter_, adapter.Definition());
  // Must come before the outcome is mapped and the totals are read, because the parser may still
  // settle its failure state and its figures here.
  parser_->Finish();
  const float seconds = static_cast<float>(MonotonicMs() - start_ms_) / 1000.0f;
  TOutcome outcome = MapOutcome(end, *parser_);
  // Saved before the closing events, so a failure can still be reported and
  // a client that has seen done finds the whole file.
  if (!record_path.empty() && !record_text_.empty()) {
    std::string error;
    if (!SaveRecording(outcome.exit_code, error)) {
      // A recording that could not be saved adds a log event rather than an error event, and a run
      // that was otherwise successful then ends with 1.
      emitter_.Log("error", error);
      outcome.exit_code = OneWhenZero(outcome.exit_code);
    }
  }
  if (outcome.code) emitter_.Error(outcome.code, outcome.message, outcome.retryable);
  emitter_.Usage(parser_->input_tokens, parser_->output_tokens, parser_->cost, seconds);
  // The session named by the tool wins; without one, the requested session is reported back.
  result_session_ = parser_->session_id.empty() ? request.session : parser_->session_id;
  emitter_.Done(outcome.exit_code, result_session_);
  FlushEvents();
  return outcome.exit_code;
}

// The order is the system text, then the given history, then the prompt as the last user message;
// empty parts are left out.
Json TRunner::BuildMessages(const TRunRequest& request) {
  Json messages = Json::array();
  if (!request.system.empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", request.system}});
  }
  Json given;
  // History that is not valid JSON, or not an array, is left out without a message.
  if (!request.messages.empty() && TryParseJson(request.messages, given) && given.is_array()) {
    for (Json& element : given) messages.push_back(std::move(element));
  }
  if (!request.prompt.empty()) {
    messages.push_back(Json{{"role", "user"}, {"content", request.prompt}});
  }
  return messages;
}

// Copies the template recursively and fills in its strings; object keys stay as they are.
Json TRunner::BuildBody(const Json& value, const TRunRequest& request) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Only a string that is exactly "{messages}" turns into the message array. Inside a longer
    // string it is left to ExpandPlaceholders, which gives text.
    if (text == "{messages}") return BuildMessages(request);
    return ExpandPlaceholders(text, request);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(BuildBody(element, request));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = BuildBody(it.value(), request);
    }
    return out;
  }
  // Numbers, booleans and null are taken over as they are.
  return value;
}

void TStdoutSink::WriteLine(const std::string& line) {
  pending_ += line;
  pending_ += '\n';
  if (pending_.size() >= kSinkBatchBytes) Flush();
}

TStdoutSink::~TStdoutSink() {
  // Whatever is left comes after the closing events were flushed: it must
  // not hold the exit up, and the stop test may name a runner already gone.
  if (stop_) gave_up_ = true;
  // With a stop test set, this makes one attempt of at most kStuckPollMs and then drops what is
  // left.
  Flush();
  // The flags belong to the open file, which other processes such as the calling shell may share,
  // so non-blocking mode must not outlast the sink. It is undone only after the last write.
  if (saved_flags_ != -1) ::fcntl(STDOUT_FILENO, F_SETFL, saved_flags_);
}

void TStdoutSink::SetStopTest(std::function<bool()> stop) {
  stop_ = std::move(stop);
  // A second call changes the test alone; reading the flags again would take O_NONBLOCK for part
  // of the original state.
  if (saved_flags_ != -1) return;
  saved_flags_ = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (saved_flags_ != -1) ::fcntl(STDOUT_FILENO, F_SETFL, saved_flags_ | O_NONBLOCK);
}

// The answer sticks once it is true. Flush calls this only when a stop test is set, since calling
// an empty function would throw.
bool TStdoutSink::GiveUp() {
  if (!gave_up_) gave_up_ = stop_();
  return gave_up_;
}

void TStdoutSink::Flush() {
  if (pending_.empty()) return;
  std::fflush(stdout);  // whatever stdio holds goes first
  if (!stop_) {
    (void)WriteAll(STDOUT_FILENO, pending_, MonotonicMs() + kStdoutWriteMs);
    pending_.clear();
    return;
  }
  // Short waits, so that the stop test is asked while the reader is stuck.
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const TWriteResult written = WriteAll(STDOUT_FILENO, rest, MonotonicMs() + kStuckPollMs);
    // Bytes already taken are removed, so the next attempt continues behind them and sends nothing
    // twice.
    rest.remove_prefix(written.written);
    // Only a timeout is worth another attempt; any other status means that the text is written or
    // cannot be.
    if (written.status != EWrite::TimedOut || GiveUp()) break;
  }
  // Text given up on is dropped as well, so a stuck reader does not make the buffer grow.
  pending_.clear();
}

// Runs inside a signal handler, so it may only do what is allowed there: one lock-free load and
// the cancel request. Anything added to TRunner::Cancel is bound by the same rule.
void OnRunSignal(int signal_number) {
  (void)signal_number;
  if (TRunner* runner = g_signal_target.load()) runner->Cancel();
}

// Complaints about the command line go to standard error with code 2, before the emitter exists,
// so a refused command produces no events.
int RunCommand(const TModeContext& context, bool record_mode) {
  const std::string id = Param(context.params, 2);
  const TAdapter* adapter = context.adapters.FindAdapter(id);
  if (!adapter) {
    std::cerr << "no such adapter: " + id + "\n";
    return 2;
  }
  std::string complaint;
  if (!CheckRunParams(context.params, complaint)) {
    std::cerr << "vlmengine " + context.params[1] + ": " + complaint + "\n";
    return 2;
  }
  // Here alone does record_mode make a difference; afterwards a non-empty record_file decides
  // whether the run is recorded.
  TRunOptions options = FillRunOptions(context.params, record_mode);
  if (const std::string refused = CheckEnvEntries(options.env); !refused.empty()) {
    std::cerr << refused << "\n";
    return 2;
  }
  // The order of these objects matters. The hooks refer to the sink, so it is declared first and
  // destroyed last, and the signal scope is declared after the runner so that it lets go before
  // the runner ends.
  TStdoutSink sink;
  TEventEmitter emitter(NewRunId(), [&sink](const std::string& line) { sink.WriteLine(line); });
  TRunner runner(emitter);
  runner.flush_hook = [&sink] { sink.Flush(); };
  // The runner keeps only a pointer, so options must live as long as the runner is used.
  runner.env = &options.env;
  runner.record_path = options.record_file;
  TRunSignalScope signals(runner);
  if (!options.replay_file.empty()) {
    // A replay has no time limit, so only a cancel request ends its wait on a stuck reader.
    sink.SetStopTest([&runner] { return runner.CancelRequested(); });
    return runner.Replay(*adapter, options.request, options.replay_file);
  }
  const int32_t timeout_s = adapter->TimeoutSeconds(options.request);
  // The runner cannot test its own time limit while a flush is blocked, so the sink gets a
  // deadline of its own: 30 seconds give now plus 30000 ms, and 0 means none.
  const int64_t deadline = timeout_s > 0 ? MonotonicMs() + int64_t{timeout_s} * 1000 : 0;
  // Asks CancelRequested and not IsCancelled, because IsCancelled flushes the events and would
  // enter the sink's Flush again from within.
  sink.SetStopTest(
      [&runner, deadline] { return runner.CancelRequested() || (deadline != 0 && MonotonicMs() >= deadline); });
  return runner.Run(*adapter, options.request);
}

int RunMode(const TModeContext& context) { return RunCommand(context, false); }

int RecordMode(const TModeContext& context) { return RunCommand(context, true); }
