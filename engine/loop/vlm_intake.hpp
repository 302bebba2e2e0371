// Queue intake: turns one chat request that the web app dropped into the
// queue folder (agent_prompt_TOKEN.txt, TOKEN_meta.json, TOKEN_model.txt)
// into the request values of the agent loop (the final prompt text among
// them; the `intake` mode also writes it to the file it is given) and
// deletes the queue files. The agent loop calls
// IntakeRequest lenient for every request; the `intake` mode calls it strict
// through IntakeCommand and prints shell assignments for agent_loop.sh.
//
// The queue files are opened without following links and must be regular
// files; a request with any other kind of file is refused. Every refusal
// happens before a file is changed, with one exception: a
// lenient request whose project or chat name could place files outside the
// projects root, whose meta file cannot be read whole or whose prompt is
// larger than an agent is given is answered with an error reply (reply and
// done file) and its queue files are deleted, so it is never run and never
// chosen again; the call still returns 2. Failing to write the prompt-out
// or reply file throws EFileError to the caller with the queue files left in
// place.
//
// The web app withdraws a request by unlinking its prompt file, so the
// intake's own unlink of that file is its claim: when the file is already
// gone there, the request is refused with kWithdrawnError, and what is left
// of its queue files, the prompt-out file and an error reply written for it
// are deleted.
#pragma once

#include "common/cmdline.hpp"
#include "core/vlm_options.hpp"
#include "loop/vlm_legacy.hpp"  // kMaxArgBytes
#include "tools/vlm_text.hpp"   // ShellSingleQuote

#include <string>
#include <string_view>

// The longest prompt file a request may have: what one command-line
// argument can carry to an agent tool.
constexpr size_t kMaxRequestPromptBytes = kMaxArgBytes;
// The error reply of a request whose prompt is longer.
std::string PromptTooLargeReply();

// The error of a request that was withdrawn while the intake read it.
extern const char kWithdrawnError[];

struct TIntakeOptions {
  std::string agent, queue_dir, reply_dir, prompt_file, root, prompt_out;
};
TIntakeOptions FillIntakeOptions(const TParams& params);

struct TIntakeResult {
  std::string token, out_file, done_file, meta_file;
  bool meta_found = false;
  std::string project, chat, claude_model, gemini_model;
  std::string claude_effort, gemini_effort, claude_args, gemini_args;  // base64, as stored
  std::string req_root, req_data, req_web;
  std::string rag, style, mode, images;  // as stored
  std::string model, extra_cli_args, project_dir, chat_file;
  std::string prompt;  // the final prompt text, NULs and trailing line feeds removed
};

// 0 on success; 2 with `error` set on a refusal (the result is then empty).
// The prompt-out file is written only when options.prompt_out is set.
int IntakeRequest(const TIntakeOptions& options, bool lenient, TIntakeResult& result, std::string& error);

// IntakeRequest strict (a prompt-out file required); on 0 `text` holds the
// shell assignments.
int IntakeCommand(const TIntakeOptions& options, std::string& text, std::string& error);

// The `intake` mode of the main body.
int IntakeMode(const TModeContext& context);

// The string value of `key` on the first line of `text` where "key": "..."
// stands; only "\/" is unescaped. Empty when no line has one.
std::string MetaValue(std::string_view text, std::string_view key);

// Standard base64 without white space; at most two trailing "=". Left-over
// bits are dropped unchecked.
bool DecodeBase64Strict(std::string_view text, std::string& bytes);

// True when the text is not empty and every non-empty line holds only
// spaces, letters, digits and - . / : = _.
bool HasCleanArgsLine(std::string_view text);

// NUL bytes removed, then the line feeds at the end.
std::string StripNulsTrimLf(std::string_view text);

// Adds the line NAME='value' to `text`.
void AppendAssignment(std::string& text, const std::string& name, const std::string& value);

// A project or chat name that cannot leave its folder: no "/", "\", "..",
// NUL or other control byte.
bool IsSafeName(std::string_view name);
