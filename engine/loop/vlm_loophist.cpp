/*
 * Decides how a request sees earlier turns and records its exchange in the chat file. Calls go
 * through CallHistory, which tries the in-process command first, then the PHP script, and turns
 * "neither ran" into a code its callers can act on. NeedsHistory and BuildHistory read a chat;
 * AppendToChat writes one and hands over to LoopAppendChat on code 3. No state is kept here
 * between calls, as the request run supplies the paths, names and texts.
 */
#include "loop/vlm_loophist.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "core/vlm_proc.hpp"
#include "loop/vlm_intake.hpp"
#include "loop/vlm_loopenv.hpp"
#include "loop/vlm_looputil.hpp"
#include "loop/vlm_route.hpp"
#include "tools/vlm_chatfile.hpp"
#include "tools/vlm_history.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>

namespace {

constexpr int kRefused = 9;
// A script that itself exits with 127 is treated the same way as one that could not be started.
constexpr int kNotStarted = 127;

// history_cli.php of the web app for a sub-command the engine refused.
int RunHistoryScript(const TRequestRun& run, const std::string& sub, const std::vector<std::string>& args,
                     const std::string& stdin_text, std::string& output) {
  const std::string script = run.scripts_dir + "/history_cli.php";
  const std::string php = FindOnPath("php");
  if (!IsNonFolder(script) || php.empty()) return kNotStarted;
  TCapture capture;
  TProcRequest request;
  request.program = php;
  request.args = {script, sub};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stdin_text = stdin_text;
  request.death_signal = SIGKILL;
  request.on_chunk = [&capture](const std::string& data, bool is_stderr) { capture.OnChunk(data, is_stderr); };
  const TProcResult result = RunProcess(request);
  output = std::move(capture.text);
  return result.started ? result.exit_code : kNotStarted;
}

void Echo(const std::string& output) {
  if (output.empty()) return;
  std::cout << output << std::flush;
}

Json NewChat(const TIntakeResult& r, const std::string& stamp) {
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["project"] = r.project;
  doc["chat"] = r.chat;
  doc["created"] = stamp;
  doc["updated"] = stamp;
  doc["exchanges"] = Json::array();
  return doc;
}

// The chat as it stands, or nullopt (logged) when it must not be replaced.
std::optional<Json> LoadChat(const TRequestRun& run, const std::string& path, const std::string& stamp) {
  // An empty file would fail to parse and be refused below, so size 0 begins a new document
  // instead.
  if (FileSizeByStat(path) == 0) return NewChat(run.request, stamp);
  std::string text;
  Json doc;
  if (TryReadFileText(path, text) && TryParseJson(text, doc) && doc.is_object()) return doc;
  LogError("[" + run.agent_uc + "] append_to_chat: " + path +
           " is not a chat it can read; the exchange is not recorded");
  return std::nullopt;
}

Json DurationNumber(const std::string& elapsed) {
  Json value;
  // Text that does not parse as a JSON number is recorded as null, which `nullptr` becomes here.
  if (!TryParseJson(DurationValue(elapsed), value) || !value.is_number()) return nullptr;
  return value;
}

void AddExchanges(const TRequestRun& s, Json& doc, const std::string& stamp, const std::string& user_text,
                  const std::string& agent_text) {
  auto list = doc.find("exchanges");
  if (list == doc.end() || !list->is_array()) {
    doc.erase("exchanges");
    doc["exchanges"] = Json::array();
  }
  Json& exchanges = doc["exchanges"];
  // Ids follow the array's length, not the ids stored in it: with 4 entries the user gets 5 and
  // the agent 6, and an empty list starts at 1 and 2.
  const int64_t n = static_cast<int64_t>(exchanges.size()) + 1;
  Json user = Json::object();
  user["id"] = n;
  user["timestamp"] = stamp;
  user["role"] = "user";
  user["text"] = user_text;
  Json agent = Json::object();
  agent["id"] = n + 1;
  agent["timestamp"] = stamp;
  agent["role"] = "agent";
  agent["agent"] = s.agent;
  agent["supplier"] = ExchangeSupplier(s);
  agent["model"] = s.chat_model.empty() ? Json(nullptr) : Json(s.chat_model);
  agent["duration_s"] = DurationNumber(s.elapsed_text);
  agent["style"] = s.request.style;
  agent["mode"] = s.request.mode;
  agent["text"] = agent_text;
  exchanges.push_back(std::move(user));
  exchanges.push_back(std::move(agent));
  // Erasing first makes the key come last again after the assignment. It has to follow the last
  // use of `exchanges`, because removing a member may move the others and leave that reference
  // dangling.
  doc.erase("updated");
  doc["updated"] = stamp;
}

}  // namespace

std::string HistoryMode(const TRequestRun& s) {
  const std::string mode = EnvText("VELMORA_HISTORY_MODE", "auto");
  if (mode == "inline" || mode == "pointer") return mode;
  // Other settings, "auto" included, end here: claude with no slot supplier, or with "claude" as
  // its slot supplier, gets "pointer"; the rest get "inline".
  const bool claude_itself = s.agent == "claude" && (s.slot_supplier == "claude" || s.slot_supplier.empty());
  return claude_itself ? "pointer" : "inline";
}

int CallHistory(const TRequestRun& run, const std::string& sub, const std::vector<std::string>& args,
                const std::string& stdin_text, std::string& output) {
  output.clear();
  THistoryResult history = RunHistory(sub, args, stdin_text);
  // Only the refusal code moves on to the script; other codes are final, failures too. What a
  // refused attempt wrote is dropped.
  if (history.code != kRefused) {
    output = std::move(history.out);
    if (!history.err.empty()) std::cerr << history.err << std::flush;
    return history.code;
  }
  int rc = RunHistoryScript(run, sub, args, stdin_text, output);
  if (rc == kNotStarted) {
    output.clear();
    // With neither route available, "append" reports 3 so that AppendToChat turns to the loop's
    // own writer. Other sub-commands report 0 with no output, which NeedsHistory reads as yes and
    // BuildHistory turns into an empty history.
    rc = sub == "append" ? 3 : 0;
  }
  return rc;
}

bool NeedsHistory(const TRequestRun& run, const std::string& prompt_text) {
  std::string output;
  const int rc = CallHistory(run, "needs", {"--agent", run.agent_uc}, prompt_text, output);
  Echo(output);
  return rc == 0;
}

std::string BuildHistory(const TRequestRun& s, const std::string& prompt_text, const std::string& format) {
  std::string output;
  CallHistory(s, "build",
              {"--chat", s.request.chat_file, "--format", format, "--mode", HistoryMode(s), "--agent", s.agent_uc},
              prompt_text, output);
  return StripNulsTrimLf(output);
}

std::string ExchangeSupplier(const TRequestRun& s) {
  if (!s.slot_supplier.empty()) return s.slot_supplier;
  // `local_provider` starts as "ollama" in a new run, so the agent's name is reached only after
  // something has emptied it.
  if (!s.local_provider.empty()) return s.local_provider;
  return s.agent;
}

void AppendToChat(const TRequestRun& s, const std::string& user_file, const std::string& agent_file) {
  const TIntakeResult& r = s.request;
  std::string output;
  const int rc = CallHistory(s, "append", {"--chat",       r.chat_file,
                                           "--project",    r.project,
                                           "--chat-name",  r.chat,
                                           "--user-file",  user_file,
                                           "--agent-file", agent_file,
                                           "--model",      s.chat_model,
                                           "--duration",   s.elapsed_text,
                                           "--style",      r.style,
                                           "--mode",       r.mode,
                                           "--agent",      s.agent,
                                           "--supplier",   ExchangeSupplier(s),
                                           "--agent-uc",   s.agent_uc},
                             "", output);
  Echo(output);
  if (rc == 0) return;
  // Code 3 is the one failure after which the loop writes the exchange itself. On other codes the
  // helper may already have written, and a second append would record the exchange twice.
  if (rc == 3) {
    LoopAppendChat(s, StripNulsTrimLf(ReadFileOrEmpty(user_file)), StripNulsTrimLf(ReadFileOrEmpty(agent_file)));
    return;
  }
  LogLine("[" + s.agent_uc + "] append_to_chat: the history helper exited " + std::to_string(rc) +
          " after it may have written; NOT retrying");
}

void LoopAppendChat(const TRequestRun& run, const std::string& user_text, const std::string& agent_text) {
  const std::string& path = run.request.chat_file;
  if (path.empty()) throw EFileError("the request has no chat file");
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) throw EFileError("cannot create " + folder.string() + ": " + ec.message());
  TChatLock lock;
  // Taken before the chat is read, since the append reads, changes and rewrites the whole file,
  // and two writers starting from the same content would lose one exchange.
  if (!lock.Acquire(path)) {
    LogError("[" + run.agent_uc + "] append_to_chat: " + path + ".lock could not be taken; writing without it");
  }
  const std::string stamp = UtcStampNow();
  std::optional<Json> doc = LoadChat(run, path, stamp);
  // No exception is thrown here, so the line logged by LoadChat is the sole sign that the exchange
  // was not recorded.
  if (!doc) return;
  AddExchanges(run, *doc, stamp, user_text, agent_text);
  const TReplaceResult replaced = ReplaceFileAtomic(path, PrettyJson(*doc) + "\n", 0664);
  if (!replaced.ok) throw EFileError(replaced.error);
}
