// Agent runners of the agent loop: for the request run they are given they
// decide what answers (the claude tool, a CLI catalog tool, the free-REST
// worker relay, the Gemini REST API, a local model or the `ollama run`
// fallback), map the web app's model names to the names the tool or
// service expects, and leave an answer or a readable notice in the reply
// file. Caller: the agent loop, after the empty reply file exists and the
// assembled prompt file is named in the loop state. The runners return
// nothing; the exit codes of the runs below them are not passed on. Errors
// that escape (a reply file that cannot be written) end the request.
#pragma once

#include "loop/vlm_loopenv.hpp"

#include <string>
#include <string_view>

// ---- Model maps

// "claude-..." unchanged; opus, haiku, opusplan to their full names; every
// other name to the sonnet model.
std::string MapClaudeModel(std::string_view requested);

// The free-REST relay of a gemini slot supplier; empty provider when the
// supplier names none. A request gemini model that is set, not "auto", not a
// gemini model and not a flash model replaces the table's model.
struct TRelayChoice {
  std::string provider, model;
};
TRelayChoice RelayChoice(std::string_view supplier, std::string_view gemini_model);

// "gemini-2.0-flash-lite" when asked for exactly; else "gemini-2.5-flash".
std::string GeminiRestModel(std::string_view requested);

// The model, or "llama3.2:3b" when it is empty and the flavour is "ollama".
std::string LocalModelOrDefault(const std::string& model, std::string_view flavour);

// ---- Who answers

// The claude agent runs the claude tool itself for these suppliers.
bool ClaudeRunsOwnTool(std::string_view supplier);

enum class EGeminiRoute { grCatalog, grRelay, grRest };
EGeminiRoute GeminiRoute(std::string_view supplier, std::string_view relay, std::string_view executable);

// ---- Notices written into the reply file

std::string NoCatalogNotice(std::string_view supplier);
std::string UnsupportedRelayNotice(std::string_view supplier);
extern const char kNoGeminiKeyNotice[];
std::string EmptyLocalNotice(std::string_view model);
std::string CoderModelNotice(std::string_view model);

// Nothing but space, tab, LF, VT, FF and CR (the empty text included).
bool IsBlankReply(std::string_view reply);

// A coder model (name holds "coder" in any case) that refused, in `reply`,
// a prompt that carries one of the chat-like mode markers.
bool IsCoderChatRefusal(std::string_view model, std::string_view reply, std::string_view prompt_text);

// The web app's relay script: request web root + "/worker_relay.php" (the
// installed web root when the request names none); when that is missing,
// the queue folder's web root + "/worker_relay.php".
std::string RelayScriptPath(const std::string& request_web, const std::string& queue_dir);

// The queue folder with a final "/queue" removed (only from a path of at
// least six characters).
std::string WebRootOf(const std::string& queue_dir);

// ---- A temporary file or folder of one request (LoopTempName,
// LoopTempFolder), removed when the owner goes, however the request ends.

class TLoopTemp {
 public:
  TLoopTemp() = default;
  explicit TLoopTemp(const std::string& prefix) { Make(prefix); }
  ~TLoopTemp() { Remove(); }
  TLoopTemp(const TLoopTemp&) = delete;
  TLoopTemp& operator=(const TLoopTemp&) = delete;
  const std::string& Make(const std::string& prefix);
  const std::string& MakeFolder(const std::string& prefix);
  const std::string& Path() const { return path_; }
  void Remove();

 private:
  std::string path_;
  bool folder_ = false;
};

// ---- Runners over one request run

void RunClaudeAgent(TRequestRun& run);
void RunGeminiAgent(TRequestRun& run);
void RunOllamaAgent(TRequestRun& run);
void RunCatalogAgent(TRequestRun& run, const std::string& model);

// Time limit of the `ollama run` fallback, in seconds.
constexpr int kOllamaRunTimeoutS = 300;
// Time limit of one agent tool run of the loop, in seconds: the local
// model's.
constexpr int kLoopRunTimeoutS = kOllamaRunTimeoutS;
