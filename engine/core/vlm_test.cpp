/*
 * Runs the tests found in adapter definitions and reports each as pass, fail or skip. TestMode
 * picks the adapters and calls RunTests, which hands each test to RunTest; there a runner's events
 * pass through an emitter into a collector, and CheckEvents judges the collected lines afterwards.
 * The check helpers return the first failure as text, and an empty string means success. Live runs
 * share two globals with the signal handler: the runner to cancel and the signal that ends the
 * loop.
 */
#include "core/vlm_test.hpp"

#include "common/clock.hpp"
#include "core/vlm_events.hpp"
#include "core/vlm_options.hpp"
#include "core/vlm_run.hpp"

#include <csignal>

#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>

namespace {

const char kDQ = '"';
const char kEmDash[] = "\xE2\x80\x94";
const size_t kShownEventLines = 3;

// Live mode only: the runner a signal cancels, and the signal that asked the
// remaining tests to stop.
std::atomic<TRunner*> g_live_runner{nullptr};
// The handler writes this and the loops poll it, hence volatile sig_atomic_t. Zero means that no
// stop was asked for.
volatile std::sig_atomic_t g_stop_signal = 0;

// Runs as a signal handler, so only async-signal-safe work belongs here. The flag is set before
// the cancel, so that RunTests already sees it when the cancelled run returns. Between runs the
// pointer is null and the flag alone stops the loop.
void OnTestSignal(int signal_number) {
  g_stop_signal = signal_number;
  if (TRunner* runner = g_live_runner.load()) runner->Cancel();
}

// Publishes the runner to the signal handler for one live run. It must be declared after the
// runner, so that the pointer is withdrawn before the runner is destroyed.
class TLiveRunnerScope {
 public:
  explicit TLiveRunnerScope(TRunner& runner) { g_live_runner.store(&runner); }
  ~TLiveRunnerScope() { g_live_runner.store(nullptr); }
  TLiveRunnerScope(const TLiveRunnerScope&) = delete;
  TLiveRunnerScope& operator=(const TLiveRunnerScope&) = delete;
};

// First `count` UTF-8 characters (the lines are repaired UTF-8 already).
std::string Head(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls where
    // character count + 1 begins. For "aéb" and count 2, the bytes at 0 and 1 start characters,
    // the one at 2 is passed over, and the cut at 3 gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

// A JSON number as an integer (fractions cut off), anything else `def`.
int64_t IntOf(const Json& value, int64_t def) {
  // Tested first because is_number_integer is also true for unsigned values. A value above the
  // int64_t maximum becomes that maximum instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Written as a negation so that NaN, which fails both comparisons, also gives `def`. The
    // bounds lie just inside the int64_t range, since casting a double outside it is undefined.
    // 2.9 becomes 2 and 1e19 gives `def`.
    if (!(d > -9.2e18 && d < 9.2e18)) return def;
    return static_cast<int64_t>(d);
  }
  return def;
}

int64_t IntMember(const Json& obj, const char* key, int64_t def) {
  const Json* member = JsonMember(obj, key);
  return member ? IntOf(*member, def) : def;
}

// Clamps instead of truncating: 3000000000 becomes 2147483647. An absent or non-numeric member
// gives 0.
int32_t Int32Member(const Json& obj, const char* key) {
  const int64_t n = IntMember(obj, key, 0);
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

std::string Quote(const std::string& text) { return kDQ + text + kDQ; }

TRunRequest RequestFrom(const Json& test) {
  TRunRequest request;
  const Json* member = JsonMember(test, "request");
  // A test without a request object still runs, with a default request.
  if (!member || !member->is_object()) return request;
  const Json& r = *member;
  request.prompt = JsonStr(r, "prompt");
  request.model = JsonStr(r, "model");
  request.system = JsonStr(r, "system");
  request.messages = JsonStr(r, "messages");
  request.session = JsonStr(r, "session");
  request.tier = JsonStr(r, "tier");
  request.cwd = JsonStr(r, "cwd");
  request.timeout_s = Int32Member(r, "timeout_s");
  request.max_output_kb = Int32Member(r, "max_output_kb");
  return request;
}

// What the walk over the collected lines saw.
struct TSeen {
  // One entry for each event in the order of arrival, which the events_include and events_order
  // checks search.
  std::vector<std::string> types;
  std::string text;
  std::string error_code;
  int done_count = 0;
  // Stays -1 without a done event, and is also -1 when that event has no numeric exit_code, so an
  // expected exit of 0 cannot pass by accident.
  int64_t done_exit = -1;
  std::string done_session;
  // -1 means that no usage event came; a usage event that lacks the count gives 0.
  int64_t usage_in = -1;
  int64_t usage_out = -1;
};

// Parses each line and fills `seen` until the first bad line. Text deltas add up, while error,
// done and usage fields keep the values of the latest such event.
std::string WalkLines(const TCollector& collector, TSeen& seen) {
  int64_t number = 0;
  for (const std::string& line : collector.Lines()) {
    ++number;
    Json event;
    if (!TryParseJson(line, event) || !event.is_object()) {
      return "an event line is not valid JSON: " + Head(line, 80);
    }
    const std::string type = JsonStr(event, "type");
    seen.types.push_back(type);
    if (type == "text") {
      seen.text += JsonStr(event, "delta");
    } else if (type == "error") {
      seen.error_code = JsonStr(event, "code");
    } else if (type == "done") {
      ++seen.done_count;
      seen.done_exit = IntMember(event, "exit_code", -1);
      seen.done_session = JsonStr(event, "session_id");
    } else if (type == "usage") {
      seen.usage_in = IntMember(event, "input_tokens", 0);
      seen.usage_out = IntMember(event, "output_tokens", 0);
    }
    const int64_t seq = IntMember(event, "seq", 0);
    // Lines are counted from 1, so an event without seq reads as 0 and fails. With seq values 1,
    // 2, 4 the third line is reported as event 3 with seq 4.
    if (seq != number) {
      return "seq is not 1..n (event " + std::to_string(number) + " has seq " + std::to_string(seq) + ")";
    }
  }
  return "";
}

// The emptiness test comes first because front() and back() need at least one entry. One done
// event in the last place means that nothing followed the end of the run.
std::string CheckStructure(const TSeen& seen) {
  if (seen.types.empty() || seen.types.front() != "start") {
    return "first event is not " + Quote("start");
  }
  if (seen.done_count != 1) {
    return "expected exactly one " + Quote("done") + ", saw " + std::to_string(seen.done_count);
  }
  if (seen.types.back() != "done") return Quote("done") + " is not the last event";
  return "";
}

// A present key whose value is not a string compares as the empty string.
std::string TextOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A key that is absent from `expect` is not checked. Wanted numbers go through IntOf with 0 as the
// default, so a value that is not a number asks for 0.
std::string CheckNumbers(const Json& expect, const TSeen& seen) {
  if (const Json* v = JsonMember(expect, "exit")) {
    const int64_t want = IntOf(*v, 0);
    if (seen.done_exit != want) {
      return "exit code " + std::to_string(seen.done_exit) + ", wanted " + std::to_string(want);
    }
  }
  if (const Json* v = JsonMember(expect, "done_session")) {
    if (seen.done_session != TextOf(*v)) {
      return "done.session_id is " + Quote(seen.done_session);
    }
  }
  if (const Json* v = JsonMember(expect, "usage_in")) {
    if (seen.usage_in != IntOf(*v, 0)) return "usage.input_tokens is " + std::to_string(seen.usage_in);
  }
  if (const Json* v = JsonMember(expect, "usage_out")) {
    if (seen.usage_out != IntOf(*v, 0)) {
      return "usage.output_tokens is " + std::to_string(seen.usage_out);
    }
  }
  if (const Json* v = JsonMember(expect, "error_code")) {
    const std::string want = TextOf(*v);
    // The word "none" asks that no error code was seen; any other value must equal the code of the
    // last error event.
    if (want == "none") {
      if (!seen.error_code.empty()) return "unexpected error event: " + seen.error_code;
    } else if (seen.error_code != want) {
      return "error code " + Quote(seen.error_code) + ", wanted " + Quote(want);
    }
  }
  return "";
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

// Searches the joined text deltas, so a phrase split over two text events is still found. An
// expectation that is not an array yields no strings and so asks for nothing.
std::string CheckTextAndOrder(const Json& expect, const TSeen& seen) {
  if (const Json* v = JsonMember(expect, "text_contains")) {
    for (const std::string& s : StringsFromJsonArray(*v)) {
      if (seen.text.find(s) == std::string::npos) {
        return "text does not contain " + Quote(Head(s, 40));
      }
    }
  }
  if (const Json* v = JsonMember(expect, "text_not_contains")) {
    for (const std::string& s : StringsFromJsonArray(*v)) {
      if (seen.text.find(s) != std::string::npos) {
        return "text contains forbidden " + Quote(Head(s, 40));
      }
    }
  }
  if (const Json* v = JsonMember(expect, "events_include")) {
    for (const std::string& type : StringsFromJsonArray(*v)) {
      if (!Contains(seen.types, type)) return "no " + Quote(type) + " event";
    }
  }
  if (const Json* v = JsonMember(expect, "events_order")) {
    // Matches a subsequence: other events may lie between the wanted ones. For the types start,
    // text, usage, done and the wanted text, done, the first is found at 1, the search resumes at
    // 2 and done is found at 3. Because `from` moves past each match, a type listed twice needs
    // two events.
    size_t from = 0;
    for (const std::string& type : StringsFromJsonArray(*v)) {
      size_t at = from;
      while (at < seen.types.size() && seen.types[at] != type) ++at;
      if (at == seen.types.size()) return "event order broken at " + Quote(type);
      from = at + 1;
    }
  }
  return "";
}

// Puts the first collected lines under the failure, each cut to 140 characters, so that the report
// shows how the run began.
std::string WithEventLines(const std::string& failure, const TCollector& collector) {
  std::string message = failure;
  const std::vector<std::string>& lines = collector.Lines();
  for (size_t i = 0; i < lines.size() && i < kShownEventLines; ++i) {
    message += "\n      | " + Head(lines[i], 140);
  }
  return message;
}

std::string ReplayPath(const std::string& fixtures_dir, const std::string& name) {
  if (!fixtures_dir.empty() && fixtures_dir.back() == '/') return fixtures_dir + name;
  return fixtures_dir + "/" + name;
}

// RunTest returns true for both a pass and a skip, so this prefix is what tells them apart. The
// skip messages there must keep beginning with it.
bool IsSkip(const std::string& message) { return message.compare(0, 7, "skipped") == 0; }

// Routes SIGINT and SIGTERM to OnTestSignal for the life of the scope.
class TTestSignalScope {
 public:
  TTestSignalScope() {
    // Cleared before the handlers are in place; clearing it later could wipe out a signal that had
    // just arrived.
    g_stop_signal = 0;
    struct sigaction action {};
    // sa_flags stays 0, so SA_RESTART is off and a blocking call can return with EINTR when the
    // signal comes.
    action.sa_handler = OnTestSignal;
    sigemptyset(&action.sa_mask);
    Route(SIGINT, action, old_int_);
    Route(SIGTERM, action, old_term_);
  }
  ~TTestSignalScope() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  TTestSignalScope(const TTestSignalScope&) = delete;
  TTestSignalScope& operator=(const TTestSignalScope&) = delete;

 private:
  // A signal ignored by whoever started the engine stays ignored.
  static void Route(int signal_number, const struct sigaction& action, struct sigaction& old) {
    // A null new action only reads the current one. It is stored in either case, so the destructor
    // can restore both signals without knowing whether they were rerouted.
    sigaction(signal_number, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
  }

  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

std::vector<std::string> StringsFromJsonArray(const Json& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const Json& element : value) {
    // Other elements are compared in their JSON form: the number 5 becomes "5" and null becomes
    // "null".
    strings.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  }
  return strings;
}

// Goes from the basic to the specific and stops at the first failure, so expectations are judged
// only on a well-formed event stream. The time limit comes last.
void CheckEvents(std::string& failure, const TCollector& collector, const Json* expect, int64_t elapsed_ms) {
  TSeen seen;
  failure = WalkLines(collector, seen);
  if (failure.empty()) failure = CheckStructure(seen);
  if (!failure.empty() || !expect || !expect->is_object()) return;
  failure = CheckNumbers(*expect, seen);
  if (failure.empty()) failure = CheckTextAndOrder(*expect, seen);
  if (failure.empty()) {
    if (const Json* v = JsonMember(*expect, "max_ms")) {
      const int64_t limit = IntOf(*v, 0);
      // Taking exactly the limit passes: with max_ms 500, 500 ms is fine and 501 ms fails.
      if (elapsed_ms > limit) {
        failure = "took " + std::to_string(elapsed_ms) + " ms, limit " + std::to_string(limit);
      }
    }
  }
}

bool RunTest(const TAdapter& adapter, const Json& test, const std::string& mode, const std::string& fixtures_dir,
             std::string& message) {
  message.clear();
  const TRunRequest request = RequestFrom(test);
  // The emitter's callback holds a reference to the collector and the runner is built on the
  // emitter, so this order of declaration keeps each alive longer than its user.
  TCollector collector;
  TEventEmitter emitter("test", [&collector](const std::string& line) { collector.Add(line); });
  TRunner runner(emitter);
  const int64_t start = MonotonicMs();
  if (mode == "replay") {
    const std::string fixture = JsonStr(test, "replay");
    if (fixture.empty()) {
      message = "skipped (no replay fixture)";
      return true;
    }
    runner.Replay(adapter, request, ReplayPath(fixtures_dir, fixture));
  } else {
    const Json* live = JsonMember(test, "live");
    // Only a literal false skips the test; an absent or non-boolean "live" lets it run.
    if (live && live->is_boolean() && !live->get<bool>()) {
      message = "skipped (not a live test)";
      return true;
    }
    TLiveRunnerScope scope(runner);
    runner.Run(adapter, request);
  }
  std::string failure;
  // The elapsed time is taken before CheckEvents begins, so the time spent on checking does not
  // count against max_ms.
  CheckEvents(failure, collector, JsonMember(test, "expect"), MonotonicMs() - start);
  if (failure.empty()) return true;
  message = WithEventLines(failure, collector);
  return false;
}

// Polls the stop flag before each adapter, before each test and after each test. Adapters without
// a tests array are passed over silently and add to none of the counts.
int32_t RunTests(const TAdapterList& adapters, const std::string& which, const std::string& mode,
                 const std::string& fixtures_dir, bool verbose, std::ostream& out) {
  int32_t passed = 0, failed = 0, skipped = 0;
  for (size_t i = 0; i < adapters.Count() && g_stop_signal == 0; ++i) {
    const TAdapter& adapter = adapters.Get(i);
    if (which != "all" && adapter.id != which) continue;
    const Json* tests = JsonMember(adapter.Definition(), "tests");
    if (!tests || !tests->is_array()) continue;
    for (const Json& test : *tests) {
      if (g_stop_signal != 0) break;
      const std::string name = JsonStr(test, "name", "?");
      std::string message;
      const bool ok = RunTest(adapter, test, mode, fixtures_dir, message);
      // A test during which the signal came is neither counted nor printed, since its run may have
      // been cut short.
      if (g_stop_signal != 0) break;
      const std::string label = adapter.id + " / " + name;
      if (ok && IsSkip(message)) {
        ++skipped;
        // Skips are shown only in verbose mode but are counted in the summary either way.
        if (verbose) out << "  skip  " + label + "  " + message + "\n";
      } else if (ok) {
        ++passed;
        out << "  PASS  " + label + "\n";
      } else {
        ++failed;
        out << "  FAIL  " + label + "  " + kEmDash + " " + message + "\n";
      }
      // Flushed after each test so that progress shows during long live runs.
      out.flush();
    }
  }
  // No summary after a signal, because the counts would cover only part of the tests.
  if (g_stop_signal != 0) return failed;
  out << "\n" + mode + ": " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
             std::to_string(skipped) + " skipped\n";
  out.flush();
  return failed;
}

// An unknown adapter ends with 2 before anything runs. Replay mode leaves signal handling as it
// is; any other word runs under TTestSignalScope.
int TestMode(const TModeContext& context) {
  const TTestOptions options = FillTestOptions(context.params);
  if (options.target != "all" && !context.adapters.FindAdapter(options.target)) {
    std::cerr << "no such adapter: " + options.target + "\n";
    return 2;
  }
  if (options.word == "replay") {
    return RunTests(context.adapters, options.target, options.word, options.fixtures, options.verbose);
  }
  int32_t failed;
  {
    // The inner block ends this scope, and with it the routing to OnTestSignal, before the signal
    // is raised again below.
    TTestSignalScope signals;
    failed = RunTests(context.adapters, options.target, options.word, options.fixtures, options.verbose);
  }
  if (const int signal_number = g_stop_signal) {
    // Flushed by hand because death by a signal skips the usual flush at exit. Raising the signal
    // under its default action lets the parent process see which signal ended the program.
    std::cout.flush();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
  return failed;
}
