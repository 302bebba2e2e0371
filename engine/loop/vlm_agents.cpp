/*
 * Carries one prepared request to whatever answers it and leaves text in the reply file.
 * RunClaudeAgent and RunGeminiAgent look at the slot fields of the request run and either answer
 * by their own route or pass the work to RunCatalogAgent or the worker relay. RunOllamaAgent asks
 * the local chat, reads the reply back and swaps an unusable one for a notice. The request run is
 * the shared state: prompt file, reply path and slot choice must be filled in before a runner is
 * called. The name maps, routes and notices are plain functions of their arguments, so they can be
 * checked without running an agent.
 */
#include "loop/vlm_agents.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "core/vlm_proc.hpp"
#include "loop/vlm_clean.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_loopenv.hpp"
#include "loop/vlm_loophist.hpp"
#include "loop/vlm_regex.hpp"
#include "loop/vlm_route.hpp"  // FileSizeByStat
#include "tools/vlm_text.hpp"
#include "tools/vlm_workers.hpp"

#include <unistd.h>

#include <csignal>

#include <array>
#include <filesystem>

namespace {

// Given as byte escapes, so the notices built with it do not depend on the encoding of the source
// file.
const char kDash[] = "\xE2\x80\x94";
const char kInstalledRelayScript[] = "/var/www/html/velmora/worker_relay.php";
// The apostrophes are optional, so "can't assist" and "cant assist" both match.
const char kCoderRefusalPattern[] =
    "can'?t assist|cannot assist|can not assist|i'?m sorry, but|unable to (help|assist)|"
    "i (can'?t|cannot) (help|do that)";
// Looked for as plain, case-sensitive text. The size is spelled out: raising it without adding an
// entry would leave a null pointer, from which Contains would build a string_view.
const std::array<const char*, 5> kChatMarkers = {"[CHAT MODE]", "[ANALYZE MODE]", "[REPORT MODE]", "[RESEARCH MODE]",
                                                 "[OUTLINE MODE]"};

// substr clamps to the length of the text, so a text shorter than the head compares unequal
// instead of being read past its end.
bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A failed run reaches the log through its error text; the return value of RunLegacy is dropped
// and this function adds nothing to the reply.
void RunLegacyLogged(const TLegacyOptions& options) {
  std::string error;
  RunLegacy(options, error);
  if (!error.empty()) LogError("vlmengine legacy: " + error);
}

// Tries the relay inside the engine first and, on a non-zero code, the web app's PHP script with
// the same provider, model and prompt. The answer of a failed first try is thrown away, so the two
// outputs are not mixed in one reply.
void RunRelayAnswer(const TRequestRun& s, const TRelayChoice& relay) {
  const std::string& reply = s.request.out_file;
  std::string answer;
  const int rc =
      RunRelay(relay.provider, relay.model, s.prompt_file, s.request.req_data, EnvText("VELMORA_WORKER_BASE"), answer);
  if (rc == 0) {
    AppendToFile(reply, answer);
    return;
  }
  std::string output;
  // With no php found, output stays empty and the append below adds nothing; RunRelayAnswer writes
  // no notice of its own for that case.
  const std::string php = FindOnPath("php");
  if (!php.empty()) {
    // Provider, model and prompt file travel as arguments, the request's data folder through the
    // environment. What the script printed is appended whatever became of the run.
    RunCaptured(php, {RelayScriptPath(s.request.req_web, s.queue_dir), relay.provider, relay.model, s.prompt_file},
                false, output, {"VELMORA_DATA_OVERRIDE=" + s.request.req_data});
  }
  AppendToFile(reply, output);
}

void RunGeminiRest(const TRequestRun& s) {
  // The key is merely tested here; it is not among the options filled in below.
  if (EnvText("GEMINI_API_KEY").empty()) {
    AppendToFile(s.request.out_file, kNoGeminiKeyNotice);
    return;
  }
  TGeminiOptions o;
  // Slashes at the end of the base are dropped one at a time, so a base ending in "/v1//" ends in
  // "/v1".
  o.base = EnvText("GEMINI_API_BASE", kGeminiDefaultBase);
  while (!o.base.empty() && o.base.back() == '/') o.base.pop_back();
  o.model = GeminiRestModel(s.request.gemini_model);
  o.prompt_file = s.prompt_file;
  o.out = s.request.out_file;
  o.ca_file = EnvText("GEMINI_CA_FILE");
  o.timeout = 180;
  std::string error;
  RunGemini(o, error);
  if (!error.empty()) LogError("vlmengine gemini: " + error);
}

// The local chat's history as JSON messages; the decision line of "needs"
// is echoed by NeedsHistory itself.
std::string LocalHistoryJson(const TRequestRun& run) {
  // A history that is not needed becomes an empty JSON array, not an empty file.
  return NeedsHistory(run, run.prompt_text) ? BuildHistory(run, run.prompt_text, "json") : std::string("[]");
}

// `ollama run` once, when the local chat refused its input; bounded in time
// and stopped by the loop's interrupt like the other runs.
std::string OllamaRunFallback(const std::string& model, const std::string& prompt) {
  // The name stands where `ollama run` still accepts options, so one with a leading dash would be
  // read as an option.
  if (StartsWith(model, "-")) {
    return "[OLLAMA ERROR] model names must not begin with \"-\": " + model + "\n";
  }
  // The prompt is passed as a single argument, and the system refuses to start a program whose
  // argument is too long; the notice tells the user why instead.
  if (prompt.size() > kMaxArgBytes) {
    return "[OLLAMA ERROR] the prompt is larger than one command-line argument may be (" +
           std::to_string(kMaxArgBytes) + " bytes)\n";
  }
  TProcRequest request;
  request.program = FindOnPath("ollama");
  // Empty text ends up in the reply file, where RunOllamaAgent finds it blank and puts the
  // empty-reply notice in its place.
  if (request.program.empty()) return {};
  request.args = {"run", "--nowordwrap", model, prompt};
  request.timeout_s = kOllamaRunTimeoutS;
  request.merge_stderr = true;
  request.cancel = [] { return AbortRequested.load(); };
  request.death_signal = SIGKILL;
  std::string output;
  // Chunks are added in the order they arrive, whichever stream they came from. The lambda holds a
  // reference, so output must outlive the RunProcess call.
  request.on_chunk = [&output](const std::string& data, bool) { output += data; };
  const TProcResult result = RunProcess(request);
  // Output that arrived before the time limit is kept, and the note goes after it.
  if (result.timed_out) {
    output += "\n[OLLAMA ERROR] ollama run gave no answer within " + std::to_string(kOllamaRunTimeoutS) + " s\n";
  }
  return output;
}

void RunLocalModel(TRequestRun& s) {
  // Both temporary files go when this function returns, so the chat must be finished with them by
  // then; it runs to its end inside this scope.
  TLoopTemp history_file("velmora_lh_");
  TLoopTemp user_file("velmora_lu_");
  WriteFileText(history_file.Path(), LocalHistoryJson(s));
  WriteFileText(user_file.Path(), s.prompt_text);
  TLocalChatOptions o;
  o.base = s.local_base_url;
  o.flavour = s.local_flavour;
  o.model = s.request.model;
  o.system_file = s.system_file;
  o.history_file = history_file.Path();
  o.user_file = user_file.Path();
  o.out = s.request.out_file;
  o.agent_tag = s.agent_uc;
  o.timeout = 300;
  std::string error;
  // Code 2 alone leads on to `ollama run`. With any other code the reply file stays as
  // RunLocalChat left it.
  if (RunLocalChat(o, error) != 2) return;
  std::string prompt;
  // The fallback takes one text, so it gets the assembled prompt file, not the separate system,
  // history and user files of the chat.
  TryReadFileText(s.prompt_file, prompt);
  WriteFileText(s.request.out_file, OllamaRunFallback(s.request.model, prompt));
}

// What every tool run of the loop shares: the loop's time limit, a death
// signal, and the group reported to the in-flight record.
void SetLoopRunLimits(const TRequestRun& s, TLegacyOptions& o) {
  o.timeout = kLoopRunTimeoutS;
  o.death_signal = SIGKILL;
  o.on_start = s.on_agent_start;
}

}  // namespace

// An object owns one path at a time, so the former one is removed first. Since Remove empties
// path_, a throw while the new name is made leaves the destructor nothing to delete. The returned
// reference is to path_ itself and changes with the next Make, MakeFolder or Remove.
const std::string& TLoopTemp::Make(const std::string& prefix) {
  Remove();
  folder_ = false;
  return path_ = LoopTempName(prefix);
}

const std::string& TLoopTemp::MakeFolder(const std::string& prefix) {
  Remove();
  folder_ = true;
  return path_ = LoopTempFolder(prefix);
}

void TLoopTemp::Remove() {
  if (path_.empty()) return;
  if (folder_) {
    // The destructor calls this, so filesystem errors go into the error code, which is ignored,
    // instead of being thrown.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  } else {
    ::unlink(path_.c_str());
  }
  // Makes a second call, such as the destructor's after an explicit Remove, do nothing.
  path_.clear();
}

const char kNoGeminiKeyNotice[] =
    "[GEMINI ERROR] No API key. Put a free AI Studio key in velmora_data/gemini_api_key.txt and "
    "restart agents.\n";

std::string MapClaudeModel(std::string_view requested) {
  if (StartsWith(requested, "claude-")) return std::string(requested);
  if (requested == "opus" || requested == "opusplan") return "claude-opus-4-8";
  if (requested == "haiku") return "claude-haiku-4-5-20251001";
  // Reached by the empty name too, and the comparisons above are case-sensitive: "sonnet", "" and
  // "Opus" all end here.
  return "claude-sonnet-4-6";
}

// Groq is matched by its whole name, huggingface and cloudflare anywhere in the supplier, so
// "my_cloudflare" picks cloudflare.
TRelayChoice RelayChoice(std::string_view supplier, std::string_view gemini_model) {
  TRelayChoice choice;
  if (supplier == "groq_build" || supplier == "groq") {
    choice = {"groq", "openai/gpt-oss-120b"};
  } else if (Contains(supplier, "huggingface") || supplier == "hf") {
    choice = {"huggingface", "meta-llama/Llama-3.1-8B-Instruct"};
  } else if (Contains(supplier, "cloudflare")) {
    choice = {"cloudflare", "@cf/meta/llama-3.1-8b-instruct"};
  } else {
    // Both fields are still empty; RunGeminiAgent takes the empty provider as the sign to write
    // the unsupported notice.
    return choice;
  }
  // With supplier "groq", a request for "gemini-2.5-pro" or "auto" keeps "openai/gpt-oss-120b",
  // while "some-model" replaces it.
  if (!gemini_model.empty() && gemini_model != "auto" && !StartsWith(gemini_model, "gemini-") &&
      !Contains(gemini_model, "Flash") && !Contains(gemini_model, "flash")) {
    choice.model = std::string(gemini_model);
  }
  return choice;
}

std::string GeminiRestModel(std::string_view requested) {
  return requested == "gemini-2.0-flash-lite" ? "gemini-2.0-flash-lite" : "gemini-2.5-flash";
}

std::string LocalModelOrDefault(const std::string& model, std::string_view flavour) {
  return model.empty() && flavour == "ollama" ? "llama3.2:3b" : model;
}

bool ClaudeRunsOwnTool(std::string_view supplier) { return supplier.empty() || supplier == "claude"; }

// The order of the tests matters: gemini's own supplier goes to REST even if a relay or an
// executable is set. A foreign supplier needs an executable and no relay for the catalog; one with
// neither still goes to the relay route, where RelayChoice may turn it down.
EGeminiRoute GeminiRoute(std::string_view supplier, std::string_view relay, std::string_view executable) {
  if (supplier.empty() || supplier == "gemini") return EGeminiRoute::grRest;
  if (relay.empty() && !executable.empty()) return EGeminiRoute::grCatalog;
  return EGeminiRoute::grRelay;
}

std::string NoCatalogNotice(std::string_view supplier) {
  return "[" + AsciiUpperCase(supplier) + " ERROR] CLI failed or not installed " + kDash +
         " check ~/scripts/velmora_data/cli_catalog.json.\n";
}

std::string UnsupportedRelayNotice(std::string_view supplier) {
  return "[FALLBACK ERROR] unsupported free-REST provider: " + std::string(supplier) + "\n";
}

std::string EmptyLocalNotice(std::string_view model) {
  return "[" + std::string(model) + " returned nothing " + kDash +
         " try another local model (Card 3), or a smaller prompt]";
}

std::string CoderModelNotice(std::string_view model) {
  return "[Coder model \"" + std::string(model) + "\" " + kDash +
         " not suited for chat. Switch Card 3 to a chat model (e.g. llama3.2:3b), or use the "
         "Build/Debug style.]";
}

bool IsBlankReply(std::string_view reply) { return reply.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

bool IsCoderChatRefusal(std::string_view model, std::string_view reply, std::string_view prompt_text) {
  // The name test comes first, so replies of other models are not searched at all.
  if (!Contains(AsciiLowerCase(model), "coder")) return false;
  // Built on the first call that gets here and kept for later ones.
  static const TRegex refusal(kCoderRefusalPattern, true);
  size_t begin = 0, end = 0;
  if (!refusal.Search(reply, begin, end)) return false;
  const std::string padded = " " + std::string(prompt_text) + " ";
  for (const char* marker : kChatMarkers) {
    if (Contains(padded, marker)) return true;
  }
  return false;
}

std::string WebRootOf(const std::string& queue_dir) {
  const std::string tail = "/queue";
  // The length test comes before the subtraction, which would wrap for a shorter path and make
  // compare throw. "/srv/app/queue" gives "/srv/app"; "/srv/app/queue/" does not end in the tail
  // and comes back unchanged.
  if (queue_dir.size() >= 6 && queue_dir.compare(queue_dir.size() - tail.size(), tail.size(), tail) == 0) {
    return queue_dir.substr(0, queue_dir.size() - tail.size());
  }
  return queue_dir;
}

std::string RelayScriptPath(const std::string& request_web, const std::string& queue_dir) {
  const std::string script =
      request_web.empty() ? std::string(kInstalledRelayScript) : request_web + "/worker_relay.php";
  // Tests that the file exists, not that it can be read. The second candidate is returned without
  // a test, so the caller may get a path that leads nowhere.
  if (::access(script.c_str(), F_OK) == 0) return script;
  return WebRootOf(queue_dir) + "/worker_relay.php";
}

// Serves foreign suppliers of the claude and gemini slots as well. The model name is passed on as
// given, without MapClaudeModel, since it belongs to the other supplier.
void RunCatalogAgent(TRequestRun& s, const std::string& model) {
  if (s.catalog_path.empty()) {
    AppendToFile(s.request.out_file, NoCatalogNotice(s.slot_supplier));
    return;
  }
  TLegacyOptions o;
  o.catalog = s.catalog_path;
  o.supplier = s.slot_supplier;
  o.model = model;
  o.prompt_file = s.prompt_file;
  o.out = s.request.out_file;
  o.images = s.request.images;
  o.extra_args = s.request.extra_cli_args;
  o.local_base = s.local_base_url;
  SetLoopRunLimits(s, o);
  RunLegacyLogged(o);
}

void RunClaudeAgent(TRequestRun& s) {
  if (!ClaudeRunsOwnTool(s.slot_supplier)) {
    RunCatalogAgent(s, s.request.claude_model);
    return;
  }
  // Catalog and supplier keep their defaults here; the model goes into claude_model instead of
  // model.
  TLegacyOptions o;
  o.claude_model = MapClaudeModel(s.request.claude_model);
  o.prompt_file = s.prompt_file;
  o.out = s.request.out_file;
  o.extra_args = s.request.extra_cli_args;
  SetLoopRunLimits(s, o);
  RunLegacyLogged(o);
}

void RunGeminiAgent(TRequestRun& s) {
  // There is no default branch, so a compiler can warn when a new route is left out.
  switch (GeminiRoute(s.slot_supplier, s.slot_relay, s.slot_executable)) {
    case EGeminiRoute::grCatalog:
      RunCatalogAgent(s, s.request.gemini_model);
      return;
    case EGeminiRoute::grRelay: {
      const TRelayChoice relay = RelayChoice(s.slot_supplier, s.request.gemini_model);
      if (relay.provider.empty()) {
        AppendToFile(s.request.out_file, UnsupportedRelayNotice(s.slot_supplier));
      } else {
        RunRelayAnswer(s, relay);
      }
      return;
    }
    case EGeminiRoute::grRest:
      RunGeminiRest(s);
      return;
  }
}

void RunOllamaAgent(TRequestRun& s) {
  // The default is stored back into the request, so the notices below name the model that was
  // really asked.
  s.request.model = LocalModelOrDefault(s.request.model, s.local_flavour);
  s.prompt_size = FileSizeByStat(s.prompt_file);
  RunLocalModel(s);
  std::string reply;
  // RunLocalModel returns nothing, so the outcome is judged from the file. A notice takes the
  // place of the reply and is not added to it.
  TryReadFileText(s.request.out_file, reply);
  if (IsBlankReply(reply)) {
    WriteFileText(s.request.out_file, EmptyLocalNotice(s.request.model));
  } else if (IsCoderChatRefusal(s.request.model, reply, s.prompt_text)) {
    WriteFileText(s.request.out_file, CoderModelNotice(s.request.model));
  }
}
