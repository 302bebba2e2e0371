// Prompt assembler: turns one chat request into the text an agent receives —
// a system part (style guide or File Operation Protocol text, identity line,
// standing directives, profile, project and chat facts, the project's
// VELMORA.md, routing texts) followed by earlier turns, retrieved context and
// the user's message. For `claude` it gives one prompt text; for every other
// agent also the system part on its own. Callers: the agent loop before each
// run (texts in, texts out) and the `prompt` mode, which reads its input
// files and writes the results around the same function; nothing is written
// before every check has passed and a file that cannot be written throws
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
      prompt_style;
  // the texts that go in
  std::string user, history, rag, workers, tools, caps, crud, style;
};

struct TAssembledPrompt {
  std::string prompt, system;  // system: empty for claude
};

// 0, or 2 with `error` set (a style guide missing for claude, the CRUD
// protocol for the others).
int AssemblePrompt(const TPromptOptions& options, TAssembledPrompt& assembled, std::string& error);

// The `prompt` mode's files: the inputs, the prompt out and the system out.
struct TPromptFiles {
  std::string user, history, rag, workers, tools, caps, crud, style, out, sys_out;
};
// False with the mode's usage complaint when a required option is missing.
bool FillPromptOptions(const TParams& params, TPromptOptions& options, TPromptFiles& files, std::string& complaint);
// Reads the input files, assembles and writes the output files; 0, or 2
// with `error` set (a missing user file or output name among the reasons).
int AssemblePromptFiles(TPromptOptions options, const TPromptFiles& files, std::string& error);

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
