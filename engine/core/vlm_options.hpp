// The engine's command-line options: what a mode's handler is given, the
// option look-ups every mode shares, and the option records of the modes of
// this folder (serve, run and record, test, and the request file of fs and
// exec), each zero-filled and then filled from the command line.
//
// Included by every mode's unit; it includes no mode and nothing of the main
// body (vlm_main) or the mode table (vlm_modes). Single-threaded use at
// start-up. Failures: the Fill* routines with a complaint answer false with
// the mode's fixed complaint (exit code 2); reading a named file may throw
// EFileError.
#pragma once

#include "common/cmdline.hpp"
#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "core/vlm_adapter.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a mode handler gets: the command line (index 1 is the mode word) and
// the adapter list, loaded before dispatch for detect, test, serve, run and
// record and left empty for the other modes.
struct TModeContext {
  const TParams& params;
  TAdapterList& adapters;
};

// Writes prefix, message and a line feed to stderr when the message is not
// empty.
void ReportMessage(std::string_view prefix, const std::string& message);

// Parameter `index` (2 is the first after the mode word), or "" when absent.
std::string Param(const TParams& params, size_t index);

// Decimal integer options: absent, empty or not a number (or out of range)
// gives the default.
int32_t IntOption(const TParams& params, const std::string& name, int32_t def);
int64_t Int64Option(const TParams& params, const std::string& name, int64_t def);

struct TServiceOptions {
  std::string socket, state, token_file, adapters_dir;
  int32_t socket_mode = 0;
  std::string group;
  std::vector<std::string> allowed_roots;
  int32_t max_runs = 0;
  int32_t max_request_bytes = 0;
  int32_t read_timeout_ms = 0;
  // The most output in KiB any run may take, whatever its request or its
  // adapter asks (--max-output-kb, default 65536).
  int32_t max_output_kb = 0;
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

// The parameters after the adapter id of run and record: only their options,
// each with a value, and whole numbers where a number belongs (an absent
// option still takes its default). False with the complaint for the user.
bool CheckRunParams(const TParams& params, std::string& complaint);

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
