#include "core/vlm_main.hpp"

#include "common/file_util.hpp"
#include "common/json_file.hpp"
#include "common/text_util.hpp"
#include "core/vlm_detect.hpp"
#include "core/vlm_run.hpp"
#include "core/vlm_service.hpp"
#include "core/vlm_test.hpp"
#include "loop/vlm_clean.hpp"
#include "loop/vlm_intake.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_loop.hpp"
#include "loop/vlm_prompt.hpp"
#include "loop/vlm_route.hpp"
#include "tools/vlm_crud.hpp"
#include "tools/vlm_exec.hpp"
#include "tools/vlm_fs.hpp"
#include "tools/vlm_history.hpp"
#include "tools/vlm_workers.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <typeinfo>

#define VLM_ENGINE_VERSION "1.4.0"

const char kEngineVersion[] = VLM_ENGINE_VERSION;
const char kUsageText[] =
    "usage: vlmengine detect | run ADAPTER --prompt TEXT | test ADAPTER|all [--replay|--live] "
    "| record ADAPTER ...";
const char kVersionText[] =
    "vlmengine " VLM_ENGINE_VERSION
    " (legacy mode for agent_loop.sh, localchat, gemini, prompt, clean, "
    "signin-hint, intake, route, loop, fs, exec, history, crud, relay, run, serve, detect, test)";

namespace {

// Tested in this order; the first match runs. Modes join with one line each,
// keeping this order: detect, test, legacy, localchat, gemini, prompt, clean,
// intake, route, loop, fs, exec, history, relay, crud, signin-hint, serve,
// run, record.
const std::initializer_list<TModeEntry> kModes = {
    {"detect", DetectMode},   {"test", TestMode},     {"legacy", LegacyMode}, {"localchat", LocalChatMode},
    {"gemini", GeminiMode},   {"prompt", PromptMode}, {"clean", CleanMode},   {"intake", IntakeMode},
    {"route", RouteMode},     {"loop", LoopMode},     {"fs", FsMode},         {"exec", ExecMode},
    {"history", HistoryMode}, {"relay", RelayMode},   {"crud", CrudMode},     {"signin-hint", SigninHintMode},
    {"serve", ServeMode},     {"run", RunMode},       {"record", RecordMode},
};

// The modes that run or list adapters. The others start without reading the
// adapter folder: the web app starts fs and exec for each of its requests.
const std::initializer_list<std::string_view> kAdapterModes = {"detect", "test", "serve", "run", "record"};

const int kUnhandledErrorCode = 217;

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

void ReportUnhandled(const std::string& kind, const std::string& message) {
  std::cout.flush();
  std::cerr << "vlmengine: unhandled error " + kind + ": " + message + "\n";
}

int RunEngine(const TParams& params) {
  if (params.size() < 2) {
    std::cout << kUsageText << '\n';
    return 2;
  }
  const std::string& word = params[1];
  if (word == "version" || word == "--version") {
    std::cout << kVersionText << '\n';
    return 0;
  }
  const TModeEntry* mode = FindMode(word);
  TAdapterList adapters;
  // An unknown word still reads the folder, so its faults are reported.
  if (!mode || std::find(kAdapterModes.begin(), kAdapterModes.end(), word) != kAdapterModes.end()) {
    std::string error;
    if (!adapters.LoadDirectory(AdapterDirectory(params), error)) throw EFileError(error);
  }
  if (mode) return mode->handler({params, adapters});
  std::cerr << "unknown command: " + word + "\n";
  return 2;
}

// An option given with an empty value counts as absent.
std::string Opt(const TParams& params, const char* name, const std::string& def = "") {
  std::string value = GetOption(params, name, "");
  return value.empty() ? def : value;
}

std::string BesideProgram(const char* rel) {
  return std::filesystem::path(ProgramDir() + "/" + rel).lexically_normal().string();
}

int32_t OctalOption(const TParams& params, const char* name, int32_t def) {
  const std::string text = Opt(params, name, "600");
  if (text.empty() || text.size() > 10) return def;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return def;
    value = value * 8 + (c - '0');
  }
  return value;
}

std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string::npos ? colon : colon - from));
    if (colon == std::string::npos) return parts;
    from = colon + 1;
  }
}

// Every `name VALUE` pair among parameters 2 .. last, in order.
std::vector<std::string> AllOptionValues(const TParams& params, const std::string& name) {
  std::vector<std::string> values;
  for (size_t i = 2; i + 1 < params.size(); ++i) {
    if (params[i] == name) values.push_back(params[++i]);
  }
  return values;
}

bool Complain(std::string& complaint, const char* text) {
  complaint = text;
  return false;
}

}  // namespace

const TModeEntry* FindMode(std::string_view word) {
  for (const TModeEntry& entry : kModes) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

int ClampExitCode(int code) { return code > 255 ? 255 : code; }

void ReportMessage(std::string_view prefix, const std::string& message) {
  if (message.empty()) return;
  std::cerr << std::string(prefix) + message + "\n";
}

std::string Param(const TParams& params, size_t index) { return index < params.size() ? params[index] : std::string(); }

int64_t Int64Option(const TParams& params, const std::string& name, int64_t def) {
  int64_t value;
  return ParseDecimalTo(GetOption(params, name, ""), value) ? value : def;
}

int32_t IntOption(const TParams& params, const std::string& name, int32_t def) {
  int64_t value;
  if (!ParseDecimalTo(GetOption(params, name, ""), value)) return def;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return def;
  }
  return static_cast<int32_t>(value);
}

int EngineMain(int argc, char** argv) {
  SetCommandLine(argc, argv);
  srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  std::signal(SIGPIPE, SIG_IGN);
  int code;
  try {
    code = RunEngine(CommandLine());
  } catch (const std::exception& e) {
    ReportUnhandled(TypeName(typeid(e)), e.what());
    code = kUnhandledErrorCode;
  } catch (...) {
    ReportUnhandled("unknown", "an exception of unknown type");
    code = kUnhandledErrorCode;
  }
  std::cout.flush();
  std::fflush(stdout);
  return ClampExitCode(code);
}

bool FillServiceOptions(const TParams& p, TServiceOptions& o, std::string& complaint) {
  o = TServiceOptions{};
  o.socket = Opt(p, "--socket");
  o.state = Opt(p, "--state", BesideProgram("../state"));
  o.token_file = Opt(p, "--token-file");
  o.adapters_dir = AdapterDirectory(p);
  o.socket_mode = OctalOption(p, "--socket-mode", 0600);
  o.group = Opt(p, "--socket-group");
  const std::string roots = Opt(p, "--allowed-roots");
  if (!roots.empty()) o.allowed_roots = SplitAtColons(roots);
  o.max_runs = IntOption(p, "--max-runs", 16);
  const int64_t bytes = int64_t{IntOption(p, "--max-request-mb", 32)} * 1048576;
  o.max_request_bytes = static_cast<int32_t>(
      std::clamp<int64_t>(bytes, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  o.read_timeout_ms = IntOption(p, "--read-timeout-ms", 5000);
  if (o.socket.empty()) return Complain(complaint, "serve needs --socket PATH");
  return true;
}

TRunOptions FillRunOptions(const TParams& p, bool record_mode) {
  TRunOptions o;
  o.adapter_id = Param(p, 2);
  TRunRequest& r = o.request;
  r.prompt = Opt(p, "--prompt");
  const std::string prompt_file = Opt(p, "--prompt-file");
  if (!prompt_file.empty()) r.prompt = ReadTextFile(prompt_file);
  r.system = Opt(p, "--system");
  const std::string messages_file = Opt(p, "--messages-file");
  if (!messages_file.empty()) r.messages = ReadTextFile(messages_file);
  r.model = Opt(p, "--model");
  r.session = Opt(p, "--session");
  r.cwd = Opt(p, "--cwd");
  r.tier = Opt(p, "--tier");
  r.timeout_s = IntOption(p, "--timeout", 0);
  r.max_output_kb = IntOption(p, "--max-output-kb", 0);
  o.env = AllOptionValues(p, "--env");
  o.record_file = Opt(p, "--record", record_mode ? o.adapter_id + ".jsonl" : "");
  o.replay_file = Opt(p, "--replay");
  return o;
}

TTestOptions FillTestOptions(const TParams& p) {
  TTestOptions o;
  o.target = Param(p, 2);
  if (o.target.empty()) o.target = "all";
  o.word = HasFlag(p, "--live") ? "live" : "replay";
  o.verbose = HasFlag(p, "-v");
  o.fixtures = Opt(p, "--fixtures", BesideProgram("../tests"));
  return o;
}

bool ReadRequestFile(const TParams& p, Json& request) {
  const std::string path = Opt(p, "--request-file");
  if (path.empty()) return false;
  request = ParseJsonFile(path);
  return true;
}
