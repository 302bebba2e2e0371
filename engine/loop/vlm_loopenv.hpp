// State and configuration of one agent loop process: the loop state record,
// the environment table (SetEnvValue / UnsetEnvValue change the real process
// environment, so in-process lookups and every later child see them), the
// start-up settings, the supplier and local slots, the private claude
// configuration folder, the internal key and per-request identity, and the
// small services the loop's steps share (log lines, captured child runs,
// JSON file reading, lenient base64, private temporary files, UTC stamps).
// Callers: the agent loop, its runners and the chat-history integration.
// Single-threaded: the state and the environment are process-wide and not
// locked.
#pragma once

#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "loop/vlm_intake.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TLoopState {
  // start-up
  std::string agent, agent_uc, queue_dir, reply_dir, data_dir, home, scripts_dir, projects_root;
  // LoadSupplierSlot
  std::string slot_supplier, catalog_path, slot_prompt_style = "plain", slot_relay, slot_executable;
  // LoadLocalSlot
  std::string local_provider = "ollama", local_base_url = "http://127.0.0.1:11434", local_flavour = "ollama";
  // request values, from the intake (req_data is the request data folder,
  // req_web the request web root, project_dir and chat_file as resolved)
  TIntakeResult request;
  // request texts
  std::string prompt_text, history_text, workers_prompt, tools_prompt, caps_prompt, chat_model, elapsed_text,
      prompt_file, system_file;
  int64_t prompt_size = 0;
};

// The process's one loop state.
TLoopState& LoopState();

// ---- Environment table
void SetEnvValue(const std::string& name, const std::string& value);
void UnsetEnvValue(const std::string& name);
// The variable's value, or `def` when it is unset or empty.
std::string GetEnvDefault(const std::string& name, const std::string& def);

// ---- Start-up: agent, folders, PATH, local-model settings, API keys
// (start-up steps up to the signal handler). The caller then installs its
// handler and calls LoadSupplierSlot and LoadLocalSlot with the data folder.
void ConfigureLoopStart(const std::string& agent);

// ---- Log lines: the text and a line feed, flushed (stdout / stderr).
void LogLine(std::string_view text);
void LogError(std::string_view text);

// ---- Programs
// FindProgram over the current PATH; "" when not found.
std::string FindOnPath(const std::string& name);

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

// ---- Slots
// A data folder that RequestDataFolderAllowed refuses is replaced by the
// loop's own (logged).
void LoadSupplierSlot(const std::string& data_folder);
void LoadLocalSlot(const std::string& data_folder);

// ---- Per request
// The request's data folder is empty or lies inside the loop's data folder
// (a non-empty one); otherwise false with the reason.
bool RequestDataFolderAllowed(const std::string& request_data, std::string& error);
// The private claude configuration folder for the current request; sets or
// unsets CLAUDE_CONFIG_DIR. Throws EFileError when ".claude.json" cannot be
// written.
void PrepareClaudeConfig();
// Makes sure the internal key exists; exports VELMORA_BASE_URL and, for a
// valid user, VELMORA_INTERNAL_KEY and VELMORA_INTERNAL_USER.
void PrepareInternalKey();
