#include "core/vlm_modes.hpp"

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

#include <algorithm>
#include <initializer_list>

const char kUsageLine[] =
    "usage: vlmengine detect | run ADAPTER --prompt TEXT | test ADAPTER|all [--replay|--live] "
    "| record ADAPTER ...";
const char kUsageMoreLines[] =
    "       vlmengine serve --socket PATH [--state DIR] [--token-file FILE] [--max-runs N] ...\n"
    "       vlmengine loop AGENT\n"
    "       vlmengine fs|exec --request-file FILE\n"
    "       vlmengine legacy | localchat | gemini | prompt | clean | intake | route ... (steps of the agent loop)\n"
    "       vlmengine history SUBCOMMAND ... | relay PROVIDER MODEL PROMPT_FILE "
    "| crud PROJECT_DIR REPLY_FILE AGENT PROJECT\n"
    "       vlmengine signin-hint --agent NAME --out-file FILE\n"
    "       vlmengine version | --help";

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

// The others start without reading the adapter folder: the web app starts fs
// and exec for each of its requests.
const std::initializer_list<std::string_view> kAdapterModes = {"detect", "test", "serve", "run", "record"};

}  // namespace

const TModeEntry* FindMode(std::string_view word) {
  for (const TModeEntry& entry : kModes) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

bool NeedsAdapters(std::string_view word) {
  return std::find(kAdapterModes.begin(), kAdapterModes.end(), word) != kAdapterModes.end();
}
