// Prompt assembler: turns one chat request into the text an agent receives —
// a system part (style guide or File Operation Protocol text, identity line,
// standing directives, profile, project and chat facts, the project's
// VELMORA.md, routing texts) followed by earlier turns, retrieved context and
// the user's message. For `claude` it writes one prompt file; for every other
// agent the system part to its own file first, then the whole prompt.
// Callers: the agent loop before each run and the `prompt` mode. Nothing is
// written before every check has passed; a file that cannot be written throws
// EFileError. Files of the project and data folders are read without
// blocking and optional ones degrade to empty texts.
#pragma once

#include "common/cmdline.hpp"
#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <string>
#include <string_view>

struct TPromptOptions {
  std::string agent, project, project_dir, chat_name, data_dir, cli_supplier, claude_model, gemini_model, model,
      prompt_style, user_file, history_file, rag_file, workers_file, tools_file, caps_file, crud_file, style_file, out,
      sys_out;
};
// False with the mode's usage complaint when a required option is missing.
bool FillPromptOptions(const TParams& params, TPromptOptions& options, std::string& complaint);

// 0, or 2 with `error` set.
int AssemblePrompt(const TPromptOptions& options, std::string& error);

int PromptMode(const TModeContext& context);

// The member as text (strings UTF-8-repaired, other values indented JSON),
// cut to `cap` bytes, NULs and trailing line feeds removed; "" when the
// object is absent or the member not set.
std::string JsonFieldText(const Json* object, const std::string& key, size_t cap);
// Lower-case ASCII letters, spaces as "_".
std::string ChatSlug(std::string_view name);
// "*part*" matches names holding part; any other pattern must equal the name.
bool SupplierMatches(std::string_view pattern, std::string_view name);
// "<name>\n" or "</name>\n" for the xml style, "" otherwise.
std::string StyleTag(const std::string& style, const std::string& name, bool closing = false);
// Appends "\n" + block + "\n" when the block is not empty.
void AddBlock(std::string& text, const std::string& block);
