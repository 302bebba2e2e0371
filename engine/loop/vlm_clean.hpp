// Reply clean-up, usage log and sign-in hint: after an agent has written its
// reply file, CleanReply strips terminal noise from the replies of the
// `ollama` and `gemini` tools, works out the elapsed time as a short decimal
// text and appends one usage line for `ollama`; AppendSigninHint adds a note
// on how to sign in when a short reply holds a typical not-signed-in message.
// Callers: the agent loop after each run, and the `clean` and `signin-hint`
// modes. No state. A reply file that exists but cannot be read or rewritten
// throws EFileError to the caller.
#pragma once

#include "common/cmdline.hpp"
#include "core/vlm_options.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TCleanOptions {
  std::string agent, out_file, usage_log, model, project, chat;
  int64_t start_ns = 0, end_ns = 0, prompt_chars = 0;  // end_ns <= 0: now
  std::string ts;                                      // empty: the current UTC time
};
TCleanOptions FillCleanOptions(const TParams& params);

struct TSigninHintArgs {
  std::string agent, agent_tag, out_file;
};
// False with the mode's usage complaint when --agent or --out-file is missing.
bool FillSigninHintArgs(const TParams& params, TSigninHintArgs& args, std::string& complaint);

// 0 when done, 2 with `error` when the reply file is missing or there is no
// start time; `elapsed` is "0" unless it was computed.
int CleanReply(const TCleanOptions& options, std::string& elapsed, std::string& error);

// Always 0 with `error` empty; appends the hint to replies under 800 bytes
// that hold a sign-in complaint.
int AppendSigninHint(const std::string& agent, const std::string& agent_upper, const std::string& out_file,
                     std::string& error);

int CleanMode(const TModeContext& context);
int SigninHintMode(const TModeContext& context);

std::string CleanAgentText(const std::string& agent, std::string_view text);
// Lines end at line feeds; a last part without one is a line when not empty.
void SplitTextLines(std::string_view text, std::vector<std::string>& lines);
std::string StripCarriageReturns(std::string_view text);
// Removes ESC [ digits/semicolons and a final "m" or "A"-"Z"; other escapes stay.
std::string StripCsiSequences(std::string_view text);
bool IsGeminiNoiseLine(std::string_view line);
// Digits, then "h" or "s", then a space: "12s elapsed", "3h ".
bool IsDurationLine(std::string_view line);
// Tenths of a second as a one-decimal calculator prints them: 12.3, .5, 0, -1.5.
std::string ElapsedText(int64_t ns);
int64_t NowNs();
std::string UsageStampNow();  // UTC, YYYY-MM-DDTHH:MM:SS
// JSON string escaping without the quotes: \b \t \n \f \r \" \\ and \u00xx
// (lower-case hex) for other bytes below 32; everything else unchanged.
std::string JsonEscapeText(std::string_view text);
// Replaces the contents of an existing file through a temporary file renamed
// over it, keeping its mode, so a concurrent reader sees the old or the new
// text, never a cut one. Throws EFileError; a missing file is not created.
void RewriteFileText(const std::string& path, std::string_view text);
// Appends in one write, creating the file (0666 less the umask) when missing.
// Throws EFileError.
void AppendToFile(const std::string& path, std::string_view text);
