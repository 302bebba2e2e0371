// The engine's main body: start-up, the usage and version answers, loading
// the adapter folder (for the modes that run or list adapters), and dispatch
// on the mode word through one table of {word, handler}. Each mode's handler fills its option record with the
// Fill* routines below, calls the mode's entry and returns the exit code.
// Failures a mode lets through as exceptions (an unreadable file named on the
// command line, request text that is not JSON) end the program with a report
// on stderr and exit code 217.
#pragma once

#include "common/cmdline.hpp"
#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "core/vlm_adapter.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern const char kEngineVersion[];
extern const char kUsageText[];    // without the line feed
extern const char kVersionText[];  // without the line feed

// The whole program; main only forwards to it.
int EngineMain(int argc, char** argv);

// What a mode handler gets: the command line (index 1 is the mode word) and
// the adapter list, loaded before dispatch for detect, test, serve, run and
// record and left empty for the other modes.
struct TModeContext {
  const TParams& params;
  TAdapterList& adapters;
};

// A mode joins the dispatch with one {word, handler} line in the table of
// vlm_main.cpp, at its place in the order given there; the handler lives in
// the mode's own unit and returns the exit code (exceptions it lets through
// end the program with 217).
using TModeHandler = int (*)(const TModeContext& context);

struct TModeEntry {
  std::string_view word;
  TModeHandler handler;
};

// First table entry whose word equals the mode word, or nullptr.
const TModeEntry* FindMode(std::string_view word);

// Exit codes above 255 become 255.
int ClampExitCode(int code);

// Writes prefix, message and a line feed to stderr when the message is not
// empty.
void ReportMessage(std::string_view prefix, const std::string& message);

// Parameter `index` (2 is the first after the mode word), or "" when absent.
std::string Param(const TParams& params, size_t index);

// Decimal integer options: absent, empty or not a number (or out of range)
// gives the default.
int32_t IntOption(const TParams& params, const std::string& name, int32_t def);
int64_t Int64Option(const TParams& params, const std::string& name, int64_t def);

// ---- Option records, each zero-filled and then filled from the command line.
// The Fill* routines with a complaint answer false with the mode's fixed
// usage complaint when a required option is missing or empty (exit code 2).

struct TServiceOptions {
  std::string socket, state, token_file, adapters_dir;
  int32_t socket_mode = 0;
  std::string group;
  std::vector<std::string> allowed_roots;
  int32_t max_runs = 0;
  int32_t max_request_bytes = 0;
  int32_t read_timeout_ms = 0;
};
bool FillServiceOptions(const TParams& params, TServiceOptions& options, std::string& complaint);

// run and record. Reads --prompt-file and --messages-file with ReadTextFile,
// which throws EFileError when they cannot be read.
struct TRunOptions {
  std::string adapter_id;  // parameter 2
  TRunRequest request;
  TEnvList env;             // every --env value, in command-line order
  std::string record_file;  // empty: no recording
  std::string replay_file;  // empty: a live run
};
TRunOptions FillRunOptions(const TParams& params, bool record_mode);

struct TTestOptions {
  std::string target;    // adapter id or "all"
  std::string word;      // "live" or "replay"
  std::string fixtures;  // fixture folder
  bool verbose = false;
};
TTestOptions FillTestOptions(const TParams& params);

// fs and exec: false when --request-file is absent; throws when the file
// cannot be read (EFileError) or is not JSON.
bool ReadRequestFile(const TParams& params, Json& request);
