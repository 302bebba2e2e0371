// The agent loop's side of chat histories: the history mode, one call path
// that runs a history sub-command in process and falls back to the web app's
// history_cli.php when the command refuses (exit 9), the "needs", "build"
// and "append" calls, and the loop's own chat writer for when the append
// answers 3. Everything reads the loop state (vlm_loopenv); callers fill its
// request values first. Single-threaded.
#pragma once

#include <string>
#include <vector>

// "inline" or "pointer".
std::string HistoryMode();

// One history sub-command with its options and standard input; the exit
// code, with the collected standard output in `output`.
int CallHistory(const std::string& sub, const std::vector<std::string>& args, const std::string& stdin_text,
                std::string& output);

// The prompt needs earlier turns (the decision line is echoed on stdout).
bool NeedsHistory(const std::string& prompt_text);

// The earlier turns in the format "text" or "json"; NULs removed, trailing
// line feeds cut.
std::string BuildHistory(const std::string& prompt_text, const std::string& format);

// Supplier recorded with an exchange: slot supplier, else local provider,
// else the agent.
std::string ExchangeSupplier();

// Appends the request's exchange to its chat file; `user_file` holds the
// user's prompt text. Throws what LoopAppendChat throws.
void AppendToChat(const std::string& user_file);

// The loop's own append of one user and one agent exchange, under the chat
// lock, written through a temporary file renamed over the chat. An existing
// chat that cannot be read or is not a JSON object is left as it is (logged).
// Throws EFileError when the chat cannot be written.
void LoopAppendChat(const std::string& user_text, const std::string& agent_text);
