// The agent loop's side of chat histories: the history mode, one call path
// that runs a history sub-command in process and falls back to the web app's
// history_cli.php when the command refuses (exit 9), the "needs", "build"
// and "append" calls, and the loop's own chat writer for when the append
// answers 3. Everything reads the request run that the caller passes in
// (vlm_loopenv). Single-threaded.
#pragma once

#include "loop/vlm_loopenv.hpp"

#include <string>
#include <vector>

// "inline" or "pointer".
std::string HistoryMode(const TRequestRun& run);

// One history sub-command with its options and standard input; the exit
// code, with the collected standard output in `output`.
int CallHistory(const TRequestRun& run, const std::string& sub, const std::vector<std::string>& args,
                const std::string& stdin_text, std::string& output);

// The prompt needs earlier turns (the decision line is echoed on stdout).
bool NeedsHistory(const TRequestRun& run, const std::string& prompt_text);

// The earlier turns in the format "text" or "json"; NULs removed, trailing
// line feeds cut.
std::string BuildHistory(const TRequestRun& run, const std::string& prompt_text, const std::string& format);

// Supplier recorded with an exchange: slot supplier, else local provider,
// else the agent.
std::string ExchangeSupplier(const TRequestRun& run);

// Appends the request's exchange to its chat file; `user_file` holds the
// user's prompt text, `agent_file` the agent's reply. Throws what
// LoopAppendChat throws.
void AppendToChat(const TRequestRun& run, const std::string& user_file, const std::string& agent_file);

// The loop's own append of one user and one agent exchange, under the chat
// lock, written through a temporary file renamed over the chat. An existing
// chat that cannot be read or is not a JSON object is left as it is (logged).
// Throws EFileError when the chat cannot be written.
void LoopAppendChat(const TRequestRun& run, const std::string& user_text, const std::string& agent_text);
