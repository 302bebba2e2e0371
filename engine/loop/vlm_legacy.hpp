// Legacy runs of the agent loop: one command-line agent tool (claude, or a
// tool that the CLI catalog describes) on one prompt file, its answer put
// into a reply file that the web server streams while the tool runs; one
// streamed chat turn against a local model server (Ollama or an
// OpenAI-compatible API); one Gemini generateContent call over HTTPS.
// Callers: the `legacy`, `localchat` and `gemini` modes and the agent loop's
// runners, which fill the option records themselves. The entries block the
// calling thread; AbortRequested, set from signal handlers, stops a run in
// progress. A reply file that cannot be opened or written throws EFileError.
#pragma once

#include "common/cmdline.hpp"
#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Set by the SIGINT/SIGTERM handlers of the three modes and by the agent
// loop; the runs answer it as their cancel test and never clear it.
extern std::atomic<bool> AbortRequested;
// SIGINT and SIGTERM only set AbortRequested from here on.
void InstallLegacySignals();

struct TLegacyOptions {
  std::string catalog, supplier, claude_model, model, prompt_file, out, images, extra_args, local_base, cwd;
  int32_t timeout = 0;
  int32_t death_signal = 0;                 // sent to the tool when the engine dies
  std::function<void(int32_t)> on_start{};  // the tool's process group, once started
};

// The most a tool's output may hold; a tool that writes more is stopped.
constexpr size_t kMaxToolOutputBytes = size_t{16} << 20;
bool FillLegacyOptions(const TParams& params, TLegacyOptions& options, std::string& complaint);

struct TLocalChatOptions {
  std::string base, flavour, model, system_file, history_file, user_file, out, agent_tag;
  int32_t timeout = 0;
};
bool FillLocalChatOptions(const TParams& params, TLocalChatOptions& options, std::string& complaint);

extern const char kGeminiDefaultBase[];
struct TGeminiOptions {
  std::string base, model, prompt_file, out, ca_file, resolve;
  int32_t timeout = 0;
};
bool FillGeminiOptions(const TParams& params, TGeminiOptions& options, std::string& complaint);

// How a tool's run ended, as RunEndLine words it.
struct TToolEnd {
  int32_t exit_code = 0;
  bool timed_out = false, cancelled = false, output_limit = false;
  int32_t timeout_s = 0;
};

// What BuildLegacyCommand makes of the options.
struct TLegacyCommand {
  std::string program;
  std::vector<std::string> args;    // after the program, one argument each, no shell
  std::vector<std::string> env;     // NAME=value, in order
  std::string parse_mode = "text";  // or "claude_json"
  std::string tag;                  // the supplier in upper case, or "CLAUDE"
};

// The longest single argument the kernel passes to a program.
constexpr size_t kMaxArgBytes = 131071;

// False with `error` when the prompt file is missing, no supplier is given,
// the catalog is missing or not a JSON object, or a model begins with "-".
bool BuildLegacyCommand(std::string& error, const TLegacyOptions& options, TLegacyCommand& command);

// 2 with `error` when the command cannot be built (reply untouched), 127
// when the tool did not start; else 130 when cancelled, 124 on the time
// limit, otherwise the tool's own exit code. A claude run that did not end
// well (exit status, signal, time limit, output limit, cancel) leaves an
// error line that says so after what it answered.
int RunLegacy(const TLegacyOptions& options, std::string& error);

// Lists Model under provider.ollama.models of ~/.config/opencode/opencode.json
// unless it is there already; true when the file was rewritten.
bool WriteOpencodeConfig(const std::string& home, const std::string& model, const std::string& local_base);

// Drops the lines that begin (after blanks) with "> build · " and a blank
// first line; keeps whether the text ended in a line feed.
std::string StripBuildBanner(std::string_view text);

// The "result" of each JSON object in the text (or its error message), each
// followed by a line feed; scanning stops at the first value that is not JSON.
// Bytes that are not UTF-8 are repaired first, so one bad byte does not
// drop the answer.
std::string ClaudeJsonResult(std::string_view stdout_text);
// The next JSON value text from `pos` (0-based): a bracketed value, a string
// or a bare token. False at the end or on an unclosed value.
bool NextJsonValue(std::string_view text, size_t& pos, std::string& value);

// Set and string: its text; set and another kind: its compact text; else def.
std::string JsonStringOr(const Json& object, const char* key, const std::string& def);
// A string's text; any other value in the indented form.
std::string JsonValueText(const Json& value);
// Absent: ""; a string: its text; anything else: compact JSON.
std::string JsonText(const Json* value);

// 0, 1 (an HTTP or transport failure, written to the reply as an
// "[OLLAMA ERROR] ..." line), 2 with `error` on bad input, 130 when aborted.
int RunLocalChat(const TLocalChatOptions& options, std::string& error);
// The same shape with "[GEMINI ERROR] ..." lines; the reply is only appended.
int RunGemini(const TGeminiOptions& options, std::string& error);

// Tests only: the time limit of a model pull (an hour) becomes `seconds`; 0
// or less restores it.
void LimitPullTimeForTest(int32_t seconds);

// "[TAG ERROR] ..." naming how a tool's run ended badly; "" when it ended
// with exit status 0 and within its limits.
std::string RunEndLine(const std::string& tag, const std::string& program, const TToolEnd& end);

// Appends in one write; an empty text does nothing (no file is created).
void AppendFileText(const std::string& path, std::string_view text);

// The shape of the three modes: the usage complaint (exit 2), then the
// signal handlers, the run, and its complaint behind `prefix`.
int RunSignalledMode(const char* prefix, const std::function<bool(std::string&)>& fill,
                     const std::function<int(std::string&)>& run);

int LegacyMode(const TModeContext& context);
int LocalChatMode(const TModeContext& context);
int GeminiMode(const TModeContext& context);
