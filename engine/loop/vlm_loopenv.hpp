// Configuration and request values of one agent loop process: the loop's
// configuration (settled at start-up), the request run that each request
// builds afresh and hands down its steps, the environment table (SetEnvValue / UnsetEnvValue change the real process
// environment, so in-process lookups and every later child see them), the
// start-up settings, the supplier and local slots, the private claude
// configuration folder, the internal key and per-request identity, and the
// small services the loop's steps share (log lines, captured child runs,
// JSON file reading, lenient base64, private temporary files, UTC stamps).
// Callers: the agent loop, its runners and the chat-history integration.
// Single-threaded: the environment is process-wide and not locked.
#pragma once

#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "loop/vlm_intake.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What start-up settles once for the loop's life.
struct TLoopConfig {
  std::string agent, agent_uc, queue_dir, reply_dir, data_dir, home, scripts_dir, projects_root;
};

// One request from intake to record: the loop's configuration, the
// request's own settings (each starting from the defaults) and its texts.
// The agent loop makes a new one for every request, so nothing one user's
// request chose reaches the next.
struct TRequestRun : TLoopConfig {
  TRequestRun() = default;
  explicit TRequestRun(const TLoopConfig& config) : TLoopConfig(config) {}
  // LoadSupplierSlot
  std::string slot_supplier, catalog_path, slot_prompt_style = "plain", slot_relay, slot_executable;
  // LoadLocalSlot
  std::string local_provider = "ollama", local_base_url = "http://127.0.0.1:11434", local_flavour = "ollama";
  // request values, from the intake (req_data is the request data folder,
  // req_web the request web root, project_dir and chat_file as resolved)
  TIntakeResult request;
  // identity and tool configuration handed to the agent (RequestEnvironment)
  std::string base_url, internal_key, internal_user, claude_config_dir;
  // request texts
  std::string prompt_text, history_text, workers_prompt, tools_prompt, caps_prompt, chat_model, elapsed_text,
      prompt_file, system_file;
  int64_t prompt_size = 0;
  // The agent's process group once it runs (0 before); told to the loop's
  // in-flight record.
  std::function<void(int32_t)> on_agent_start;
};

// ---- Environment table
void SetEnvValue(const std::string& name, const std::string& value);
void UnsetEnvValue(const std::string& name);

// ---- Start-up: agent, folders, PATH, local-model settings, API keys
// (start-up steps up to the signal handler); the folders are returned as
// they are set, the caller makes them absolute.
TLoopConfig ConfigureLoopStart(const std::string& agent);

// ---- Log lines: the text and a line feed, flushed (stdout / stderr).
void LogLine(std::string_view text);
void LogError(std::string_view text);

// Standard output of one child collected; standard error copied at once to
// the engine's standard error.
class TCapture {
 public:
  std::string text;
  void OnChunk(const std::string& data, bool is_stderr);
};

// Runs the program (no working folder, input, limits or cancel test) with
// the extra NAME=value entries added to its environment. The child's exit
// code, or -1 when it cannot be started (output then "").
int RunCaptured(const std::string& program, const std::vector<std::string>& args, bool merge_stderr,
                std::string& output, const TEnvList& extra_env = {});

// ---- JSON and text
// The parsed file; nullopt when missing, unreadable or not JSON.
std::optional<Json> ReadJsonFile(const std::string& path);
// The member when `value` is an object that has it, else nullptr.
const Json* JsonMember(const Json* value, const std::string& name);
// nullptr, null and false: `def`; true: "true"; a string: its text; other
// values: their JSON text.
std::string JsonTextDefault(const Json* value, const std::string& def);
// Standard base64 decoded up to the first "=" or character outside the
// alphabet; never fails.
std::string DecodeBase64Lenient(std::string_view text);
// yyyy-mm-ddThh:nn:ssZ, UTC.
std::string UtcStampNow();

// ---- Temporary files: created with mkstemp (mode 0600) inside one private
// 0700 folder of this process; the name begins with the prefix. Throws
// EFileError when neither can be made. The caller deletes what it no
// longer needs.
std::string LoopTempName(const std::string& prefix);
// The same for a folder (mode 0700).
std::string LoopTempFolder(const std::string& prefix);

// ---- Slots: the request's supplier and local slots from the data folder's
// supplier_slots.json. A data folder that RequestDataFolderAllowed refuses
// is replaced by the loop's own (logged).
void LoadSupplierSlot(TRequestRun& run, const std::string& data_folder);
void LoadLocalSlot(TRequestRun& run, const std::string& data_folder);

// ---- Per request
// The path lies in the folder or is the folder, both placed by their real
// heads (a folder that does not exist yet can still be placed).
bool PathInsideFolder(const std::string& path, const std::string& folder);
// The request's data folder is empty or lies inside the loop's data folder
// (a non-empty one); otherwise false with the reason.
bool RequestDataFolderAllowed(const TLoopConfig& config, const std::string& request_data, std::string& error);
// The private claude configuration folder for the request into
// run.claude_config_dir (empty: none, or the user's own configuration).
// Throws EFileError when ".claude.json" cannot be written.
void PrepareClaudeConfig(TRequestRun& run);
// Makes sure the internal key exists; sets the run's base URL and, for a
// valid user, its internal key and user.
void PrepareInternalKey(TRequestRun& run);
// The variables that carry a request's identity and tool configuration to
// its agent and helpers, each with the run's value ("" means unset). Every
// request sets them all, so none is left from an earlier request.
TEnvList RequestEnvironment(const TRequestRun& run);
// Sets (or, for an empty value, unsets) each entry in the process
// environment, which every later child inherits.
void ApplyRequestEnvironment(const TEnvList& env);

// ---- Temporary folders of loops that ended without removing them
// (their owner's lock is free); every other folder is left alone.
void RemoveDeadLoopTempFolders();
