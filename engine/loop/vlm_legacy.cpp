/*
 * Runs one command-line AI tool for one prompt and appends its answer to a reply file. LegacyMode
 * fills the options and RunLegacy carries them out: BuildLegacyCommand makes the argument list,
 * either for claude or from a supplier's catalog entry, PromptFits checks the prompt size, and
 * RunProcess starts the tool. Output reaches TLegacyRun in chunks, which go to the reply at once
 * in text mode or are kept and parsed after the end in JSON-result mode. A signal only sets
 * AbortRequested, which the cancel callback of the running process polls.
 */
#include "loop/vlm_legacy.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_proc.hpp"
#include "loop/vlm_looputil.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

// Set by OnLegacySignal and read through TLegacyRun::Cancelled. Nothing here clears it, so a later
// run in the same process finds it still set.
std::atomic<bool> AbortRequested{false};

namespace {

const char kFailureLineTail[] = " ERROR] CLI failed or not installed \xE2\x80\x94 check ";
// Only printed in the failure line when no catalog path was given. ReadCatalogEntry reads the path
// from the options and does not fall back to this one.
const char kDefaultCatalog[] = "~/scripts/velmora_data/cli_catalog.json";
const char kDefaultOllamaBase[] = "http://127.0.0.1:11434";
const char kOpencodeSchema[] = "https://opencode.ai/config.json";
const char kBannerPrefix[] = "> build \xC2\xB7 ";
// In bytes, and applied in JSON-result mode only; text mode writes stderr to the reply uncut.
constexpr size_t kMaxKeptStderr = 2000;

void AppendWords(std::vector<std::string>& out, std::string_view text) {
  for (std::string& word : SplitWords(text)) out.push_back(std::move(word));
}

// A catalog entry's key with the defaults of absent, null and false keys.
std::string EntryText(const Json& entry, const char* key, const char* def) { return JsonStringOr(entry, key, def); }

// The caller's extra words go before the fixed switches, so the end of the list keeps the same
// shape whatever they hold.
bool ClaudeCommand(const TLegacyOptions& o, const std::string& prompt, TLegacyCommand& c) {
  c.program = "claude";
  c.tag = "CLAUDE";
  c.parse_mode = "claude_json";
  c.args = {"--model", o.claude_model};
  AppendWords(c.args, o.extra_args);
  for (const char* word : {"--dangerously-skip-permissions", "-p"}) c.args.push_back(word);
  // PromptFits looks for this prompt third from the end, so exactly two words must follow it.
  c.args.push_back(prompt);
  c.args.push_back("--output-format");
  c.args.push_back("json");
  return true;
}

bool ReadCatalogEntry(std::string& error, const TLegacyOptions& o, Json& entry) {
  if (!IsNonFolder(o.catalog)) {
    error = "catalog not found: " + o.catalog;
    return false;
  }
  const std::string text = ReadFileIfPresent(o.catalog);
  // A blank file is caught before parsing, so it gets the same message as a file whose top value
  // is no object instead of a parser error.
  if (TrimControls(text).empty()) {
    error = "catalog is not a JSON object";
    return false;
  }
  Json catalog;
  std::string parse_error;
  if (!TryParseJson(text, catalog, &parse_error)) {
    error = "catalog is not valid JSON: " + parse_error;
    return false;
  }
  if (!catalog.is_object()) {
    error = "catalog is not a JSON object";
    return false;
  }
  const Json* member = JsonMember(catalog, o.supplier.c_str());
  // A supplier the catalog does not list is no error. It gets an empty entry, so each key takes
  // its default: the program is then the supplier name itself, run in text mode with "-p" before
  // the prompt.
  entry = member && member->is_object() ? *member : Json::object();
  return true;
}

// The image list is separated by "|", and the flag is repeated for each file. With the flag "-i",
// the list "a.png||b.png" adds -i a.png -i b.png if both files exist; empty pieces and paths that
// fail IsNonFolder are skipped without an error.
void AddImages(const Json& entry, const TLegacyOptions& o, std::vector<std::string>& args) {
  if (EntryText(entry, "image_mode", "") != "flag") return;
  const std::string flag = EntryText(entry, "image_flag", "");
  if (flag.empty() || o.images.empty()) return;
  bool passed = false;
  for (const std::string& piece : SplitByText("|", o.images)) {
    if (piece.empty() || !IsNonFolder(piece)) continue;
    args.push_back(flag);
    args.push_back(piece);
    passed = true;
  }
  // Depends on an image really having been added, so a list of nothing but missing files leaves
  // the arguments as they would be without images.
  if (passed && IsJsonSet(JsonMember(entry, "image_needs_sep"))) args.push_back("--");
}

void AddEnv(const Json& entry, const TLegacyOptions& o, std::vector<std::string>& env) {
  if (EntryText(entry, "backend", "") == "ollama") {
    env.push_back("OLLAMA_API_BASE=" + (o.local_base.empty() ? kDefaultOllamaBase : o.local_base));
  }
  // The text is split into words before %MODEL% is replaced, so a blank in the model name cannot
  // break a line in two. With the model "m1", "A=%MODEL%" becomes "A=m1"; the catalog's
  // model_prefix is not added here. Words without "=" or with nothing before it are dropped.
  for (const std::string& word : SplitWords(EntryText(entry, "env", ""))) {
    const std::string line = ReplaceAllText(word, "%MODEL%", o.model);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq >= 1) env.push_back(line);
  }
}

bool CatalogCommand(std::string& error, const TLegacyOptions& o, const std::string& prompt, TLegacyCommand& c) {
  Json entry;
  if (!ReadCatalogEntry(error, o, entry)) return false;
  c.program = EntryText(entry, "binary", o.supplier.c_str());
  c.tag = AsciiUpperCase(o.supplier);
  c.parse_mode = EntryText(entry, "parse", "text");
  const std::string cli_flag = EntryText(entry, "cli_flag", "-p");
  const std::string model_flag = EntryText(entry, "model_flag", "");
  const std::string prefix = EntryText(entry, "model_prefix", "");
  // An empty model or "auto" leaves the choice to the tool: neither the flag nor a name is passed.
  // Otherwise the prefix is joined on directly, so "x/" and "m1" give "x/m1".
  const bool use_model = !o.model.empty() && o.model != "auto";
  const std::string model = use_model ? prefix + o.model : o.model;
  AppendWords(c.args, EntryText(entry, "subcmd", ""));
  if (!model_flag.empty() && use_model) {
    c.args.push_back(model_flag);
    c.args.push_back(model);
  }
  AppendWords(c.args, EntryText(entry, "extra_args", ""));
  // The caller's words follow the catalog's own, so where a tool lets the last of two equal
  // switches win, the caller's does.
  AppendWords(c.args, o.extra_args);
  AddImages(entry, o, c.args);
  if (!cli_flag.empty()) c.args.push_back(cli_flag);
  // The prompt is added after all other arguments because PromptFits takes it from the back of the
  // list.
  c.args.push_back(prompt);
  AddEnv(entry, o, c.env);
  return true;
}

// Receives the tool's output: straight into the reply in text mode, kept
// for the end in JSON-result mode.
class TLegacyRun {
 public:
  // Borrows the descriptor and does not close it, so the UniqueFd that owns it must outlive this
  // object.
  TLegacyRun(int reply_fd, bool json_result) : reply_fd_(reply_fd), json_result_(json_result) {}

  void OnChunk(const std::string& data, bool is_stderr) {
    if (data.empty()) return;
    if (!json_result_) {
      Write(data);
      return;
    }
    std::string& kept = is_stderr ? stderr_text_ : stdout_text_;
    const size_t cap = is_stderr ? kMaxKeptStderr : kMaxToolOutputBytes;
    // Takes only what still fits and drops the rest silently. With 1990 of 2000 bytes kept, a
    // chunk of 50 adds its first 10.
    if (kept.size() < cap) kept.append(data, 0, cap - kept.size());
  }
  static bool Cancelled() { return AbortRequested.load(); }

  void Write(std::string_view text) const {
    if (text.empty()) return;
    // Each call gets its own deadline of ten seconds from now, and a write that fails ends in an
    // EFileError instead of a shortened reply.
    const TWriteResult w = WriteAll(reply_fd_, text, NowMsMonotonic() + 10000);
    if (w.status != EWrite::Ok) throw EFileError("cannot write the reply file: " + ErrnoText(w.err));
  }
  const std::string& StdoutText() const { return stdout_text_; }
  const std::string& StderrText() const { return stderr_text_; }

 private:
  // The monotonic clock keeps a change of the system time from moving a write deadline.
  static int64_t NowMsMonotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  int reply_fd_;
  std::string stdout_text_, stderr_text_;
  bool json_result_;
};

UniqueFd OpenReplyForAppend(const std::string& path) {
  // O_APPEND keeps what the reply already holds, O_NOFOLLOW refuses a path whose last part is a
  // symbolic link, and O_CLOEXEC keeps the descriptor from the programs started later.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666));
  if (!fd.Valid()) throw EFileError("cannot open " + path + ": " + ErrnoText());
  return fd;
}

// Names the catalog the tool came from, so the user knows which file to fix.
std::string FailureLine(const std::string& tag, const std::string& catalog) {
  return "[" + tag + kFailureLineTail + (catalog.empty() ? kDefaultCatalog : catalog) + ".\n";
}

// A prompt the kernel would refuse to pass gets its own line instead of the
// tool's failure line.
bool PromptFits(const TLegacyCommand& c, const std::string& out, std::string& error) {
  const std::string& prompt = c.parse_mode == "claude_json" ? c.args[c.args.size() - 3] : c.args.back();
  if (prompt.size() <= kMaxArgBytes) return true;
  error = "the prompt is " + std::to_string(prompt.size()) +
          " bytes, more than one command-line argument may hold (128 KiB)";
  // No tool will run to fill the reply, so the refusal is written there as well as returned in
  // `error`.
  UniqueFd fd = OpenReplyForAppend(out);
  TLegacyRun(fd.Get(), false).Write("[" + c.tag + " ERROR] " + error + "\n");
  return false;
}

// Works on the whole reply file, so lines that stood there before this run are filtered too.
void RewriteWithoutBanner(const std::string& out) {
  const std::string text = ReadFileIfPresent(out);
  WriteFileText(out, StripBuildBanner(text));
}

// A signal handler may do very little, so it only stores the flag; stopping the tool is left to
// the normal flow of RunLegacy.
void OnLegacySignal(int) { AbortRequested.store(true); }

}  // namespace

void InstallLegacySignals() {
  struct sigaction action {};
  // The flags stay zero, so SA_RESTART is off and a blocking system call may return early with
  // EINTR when a signal arrives.
  action.sa_handler = OnLegacySignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::string JsonStringOr(const Json& object, const char* key, const std::string& def) {
  const Json* member = JsonMember(object, key);
  if (!IsJsonSet(member)) return def;
  return JsonText(member);
}

// Strings come out without quotes and other values as JSON text, so an answer that is an object
// still shows up in the reply.
std::string JsonValueText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : PrettyJson(value, 0);
}

// Takes a null pointer, as for a member that was not found, and gives an empty text for it.
std::string JsonText(const Json* value) {
  if (value == nullptr) return {};
  return value->is_string() ? value->get<std::string>() : WriteJson(*value);
}

bool FillLegacyOptions(const TParams& p, TLegacyOptions& o, std::string& complaint) {
  // Also resets the fields that have no switch in the table, such as on_start and death_signal, so
  // a caller that needs them must set them after this call.
  o = TLegacyOptions{};
  const std::pair<const char*, std::string TLegacyOptions::*> table[] = {
      {"--catalog", &TLegacyOptions::catalog},
      {"--supplier", &TLegacyOptions::supplier},
      {"--claude-model", &TLegacyOptions::claude_model},
      {"--model", &TLegacyOptions::model},
      {"--prompt-file", &TLegacyOptions::prompt_file},
      {"--out", &TLegacyOptions::out},
      {"--images", &TLegacyOptions::images},
      {"--extra-args", &TLegacyOptions::extra_args},
      {"--local-base", &TLegacyOptions::local_base},
      {"--cwd", &TLegacyOptions::cwd}};
  for (const auto& [name, field] : table) o.*field = GetOption(p, name, "");
  o.timeout = IntOption(p, "--timeout", 0);
  // Only these two are required here. Whether a model or supplier was named is checked later by
  // BuildLegacyCommand.
  if (o.prompt_file.empty() || o.out.empty()) {
    complaint = "legacy needs --prompt-file and --out";
    return false;
  }
  return true;
}

// Starts nothing and writes no file. A claude model takes precedence over a supplier, and the
// catalog is then not read at all. After a false return the command may be partly filled and must
// not be used.
bool BuildLegacyCommand(std::string& error, const TLegacyOptions& o, TLegacyCommand& c) {
  error.clear();
  c = TLegacyCommand{};
  c.tag.clear();
  if (!IsNonFolder(o.prompt_file)) {
    error = "prompt file not found: " + o.prompt_file;
    return false;
  }
  const std::string& model = o.claude_model.empty() ? o.model : o.claude_model;
  // The tool would take a name with a leading "-" for a switch. Only the model that will be used
  // is checked.
  if (!model.empty() && model[0] == '-') {
    error = "model names must not begin with \"-\": " + model;
    return false;
  }
  const std::string prompt = CleanText(ReadFileIfPresent(o.prompt_file));
  if (!o.claude_model.empty()) return ClaudeCommand(o, prompt, c);
  if (o.supplier.empty()) {
    error = "no supplier given";
    return false;
  }
  return CatalogCommand(error, o, prompt, c);
}

// Returns 2 when the request is refused before a start, 127 when the program could not be started,
// 130 when cancelled, 124 on a timeout, and otherwise the tool's own exit code. A reply file that
// cannot be opened or written throws EFileError.
int RunLegacy(const TLegacyOptions& o, std::string& error) {
  TLegacyCommand c;
  if (!BuildLegacyCommand(error, o, c)) return 2;
  if (!PromptFits(c, o.out, error)) return 2;
  const bool json_result = c.parse_mode == "claude_json";
  const bool opencode = o.supplier == "opencode" && o.claude_model.empty();
  if (opencode) {
    const char* home = std::getenv("HOME");
    // Must come before the start so that opencode finds the model in its settings. The result is
    // ignored, as false also means that there was nothing to change.
    WriteOpencodeConfig(home ? home : "", o.model, o.local_base);
  }
  // Opened before the tool starts, so a reply path that cannot be opened costs no run.
  UniqueFd reply = OpenReplyForAppend(o.out);
  TLegacyRun run(reply.Get(), json_result);
  TProcRequest request;
  request.program = c.program;
  request.args = c.args;
  request.cwd = o.cwd;
  for (const std::string& line : c.env) SetEnvLine(request.env, line);
  request.timeout_s = o.timeout;
  request.max_output_kb = static_cast<int32_t>(kMaxToolOutputBytes >> 10);
  request.death_signal = o.death_signal;
  TProcResult result;
  bool announced = false;
  // RunProcess fills `result` while it works, so the callback captures it by reference to see the
  // process id. `announced` limits on_start to one call at most.
  request.cancel = [&] {
    if (!announced && o.on_start && result.pid > 0) o.on_start(result.pid);
    announced = true;
    return TLegacyRun::Cancelled();
  };
  request.on_chunk = [&run](const std::string& data, bool is_stderr) { run.OnChunk(data, is_stderr); };
  // In text mode both streams belong in the reply. In JSON-result mode they stay apart, because
  // log lines between the JSON values would stop the parser and stderr is needed as the fallback
  // answer.
  request.merge_stderr = !json_result;
  RunProcess(result, request);
  if (!result.started) {
    error = result.error;
    if (!json_result) run.Write(FailureLine(c.tag, o.catalog));
    return 127;
  }
  const TToolEnd end{result.exit_code, result.timed_out, result.cancelled, result.output_limit, o.timeout};
  if (json_result) {
    const std::string answer = ClaudeJsonResult(run.StdoutText());
    // Without a usable answer the kept stderr text goes into the reply, so the user sees why. The
    // end line that follows is empty after a clean exit and then writes nothing.
    run.Write(!answer.empty() ? answer : run.StderrText());
    run.Write(RunEndLine(c.tag, c.program, end));
  } else if (result.exit_code != 0 || result.timed_out || result.cancelled || result.output_limit) {
    // The streamed output may have been cut in the middle of a line, hence the line feed in front.
    if (result.output_limit) run.Write("\n" + RunEndLine(c.tag, c.program, end));
    run.Write(FailureLine(c.tag, o.catalog));
  }
  // The appending descriptor is closed before the banner step reads and rewrites the same file by
  // its path.
  reply.Reset();
  if (opencode && !json_result) RewriteWithoutBanner(o.out);
  // Cancelling comes before the timeout, so a run marked as both returns 130. The two codes follow
  // shell custom: 128 plus SIGINT, and the status of the timeout command.
  if (result.cancelled) return 130;
  if (result.timed_out) return 124;
  return result.exit_code;
}

// Drops each banner line wherever it stands, and the very first line if it is blank. Kept lines
// all end in a plain line feed, whatever ending they had. A blank line, then a banner line, then
// "hi" gives "hi".
std::string StripBuildBanner(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(i, end - i);
    // CR LF counts as one line end; taken as two, it would add a blank line after each line. A
    // lone CR ends a line as well.
    const bool crlf = end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n';
    i = end + (crlf ? 2 : 1);
    // Skips blanks and control bytes for the comparison only; a kept line is copied with them. The
    // cast to unsigned keeps UTF-8 bytes from counting as negative and being skipped.
    size_t lead = 0;
    while (lead < line.size() && static_cast<unsigned char>(line[lead]) < 0x21) ++lead;
    const std::string_view rest = line.substr(lead);
    const bool banner = rest.substr(0, sizeof kBannerPrefix - 1) == kBannerPrefix;
    const bool blank_first = first && rest.empty();
    first = false;
    if (banner || blank_first) continue;
    out.append(line);
    out += '\n';
  }
  // The loop ends each kept line with a line feed, so the last one is taken back when the input
  // did not end with one.
  if (text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

// Cuts the next value out of a run of JSON values without checking it; that is left to the parser.
// Brackets are only counted, and those inside strings are ignored, so {"a":"}"} 12 yields
// {"a":"}"} and then 12. False means the end of the text or a value that is never closed. Each
// true return moves `pos` forward, so a caller's loop ends.
bool NextJsonValue(std::string_view text, size_t& pos, std::string& value) {
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (pos < text.size() && is_sep(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  const size_t start = pos;
  const char first = text[pos];
  if (first == '[' || first == '{' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the escaped character, so \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
        // Only for a value that is itself a string; one inside an object or array just goes on
        // with the scan.
        if (!in_string && first == '"') {
          value.assign(text.substr(start, i + 1 - start));
          pos = i + 1;
          return true;
        }
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && --depth == 0) {
        value.assign(text.substr(start, i + 1 - start));
        pos = i + 1;
        return true;
      }
    }
    return false;
  }
  while (pos < text.size() && !is_sep(text[pos])) ++pos;
  value.assign(text.substr(start, pos - start));
  return true;
}

std::string RunEndLine(const std::string& tag, const std::string& program, const TToolEnd& end) {
  const std::string head = "[" + tag + " ERROR] " + program;
  // The three ways of being stopped are tested before the exit code, since stopping a tool usually
  // leaves the code of a killed process and would hide the real cause.
  if (end.output_limit) {
    return head + " wrote more than " + std::to_string(kMaxToolOutputBytes >> 20) + " MiB; it was stopped\n";
  }
  if (end.timed_out) return head + " gave no answer within " + std::to_string(end.timeout_s) + " s; it was stopped\n";
  if (end.cancelled) return head + " was stopped before it finished\n";
  if (end.exit_code == 0) return {};
  // A code above 128 is read as 128 plus a signal number: 137 gives 9 and the text "killed by
  // signal 9 (SIGKILL)". A number outside the signal range is reported as a plain status.
  const int sig = end.exit_code - 128;
  if (sig > 0 && sig < NSIG) {
    const char* name = ::sigabbrev_np(sig);
    return head + " was killed by signal " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "") +
           "\n";
  }
  return head + " exited with status " + std::to_string(end.exit_code) + "\n";
}

// Joins the answers of all objects in the output, each with a line feed, preferring "result" to an
// "error" object. Values that are no objects are skipped. The first value that does not parse ends
// the loop, but what was gathered before it is kept. An empty return makes RunLegacy use stderr.
std::string ClaudeJsonResult(std::string_view raw_text) {
  const std::string stdout_text = RepairUtf8(raw_text);
  std::string result, value_text;
  size_t pos = 0;
  while (NextJsonValue(stdout_text, pos, value_text)) {
    Json value;
    if (!TryParseJson(value_text, value)) break;
    if (!value.is_object()) continue;
    const Json* answer = JsonMember(value, "result");
    const Json* err = JsonMember(value, "error");
    if (IsJsonSet(answer)) {
      result += JsonValueText(*answer) + "\n";
    } else if (err && err->is_object()) {
      const Json* message = JsonMember(*err, "message");
      result += JsonValueText(IsJsonSet(message) ? *message : *err) + "\n";
    }
  }
  return result;
}

// Adds the model to the user's opencode settings under the ollama provider. True means the file
// was replaced; false covers both a failure and a case with nothing to add.
bool WriteOpencodeConfig(const std::string& home, const std::string& model, const std::string& local_base) {
  if (model.empty() || model == "auto" || home.empty()) return false;
  const std::string folder = home + (home.back() == '/' ? "" : "/") + ".config/opencode";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string file = folder + "/opencode.json";
  if (ReadFileIfPresent(file).empty()) {
    WriteFileText(file, "{\"$schema\":\"" + std::string(kOpencodeSchema) + "\"}\n");
  }
  const std::string text = ReadFileIfPresent(file);
  Json root;
  if (TrimControls(text).empty()) root = Json::object();
  else if (!TryParseJson(text, root)) return false;
  if (root.is_null()) root = Json::object();
  // Settings that do not parse or are no object are left as they are instead of being overwritten.
  if (!root.is_object()) return false;
  const Json* known = &root;
  for (const std::string& key : {std::string("provider"), std::string("ollama"), std::string("models"), model}) {
    // Walks down one level per key; once a key is missing the pointer stays null for the rest.
    known = known ? JsonMember(*known, key.c_str()) : nullptr;
  }
  // A model already listed leaves the file untouched, so a different local_base does not reach it
  // on this path.
  if (known && !known->is_null()) return false;
  Json* provider = EnsureJsonObject(root, "provider");
  Json* ollama = provider ? EnsureJsonObject(*provider, "ollama") : nullptr;
  if (!ollama) return false;
  (*ollama)["npm"] = "@ai-sdk/openai-compatible";
  // A name the user chose is kept, while npm and baseURL are set anew whenever a model is added.
  if (!IsJsonSet(JsonMember(*ollama, "name"))) (*ollama)["name"] = "Ollama (local)";
  Json* options = EnsureJsonObject(*ollama, "options");
  if (!options) return false;
  (*options)["baseURL"] = (local_base.empty() ? kDefaultOllamaBase : local_base) + "/v1";
  Json* models = EnsureJsonObject(*ollama, "models");
  if (!models) return false;
  (*models)[model] = Json{{"name", model}};
  // All changes so far were made in memory, so the earlier false returns leave the existing
  // settings unchanged. The mode 0600 keeps the new file to its owner.
  const TReplaceResult replaced = ReplaceFileAtomic(file, PrettyJson(root, 0) + "\n", 0600);
  return replaced.ok;
}

// Bad options return 2 before the signal handlers are installed, so until then a signal has its
// former effect. An exception from `run` passes to the caller unreported.
int RunSignalledMode(const char* prefix, const std::function<bool(std::string&)>& fill,
                     const std::function<int(std::string&)>& run) {
  std::string complaint;
  if (!fill(complaint)) {
    std::cerr << complaint + "\n";
    return 2;
  }
  InstallLegacySignals();
  std::string error;
  const int code = run(error);
  ReportMessage(prefix, error);
  return code;
}

int LegacyMode(const TModeContext& context) {
  // Shared by both callbacks through references: the first fills it and the second reads it, so it
  // has to live here until RunSignalledMode returns.
  TLegacyOptions options;
  return RunSignalledMode(
      "vlmengine legacy: ",
      [&](std::string& complaint) { return FillLegacyOptions(context.params, options, complaint); },
      [&](std::string& error) { return RunLegacy(options, error); });
}
