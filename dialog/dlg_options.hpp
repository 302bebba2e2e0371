// The command line of vldialog: what the main body parses before any check
// or window. Pure: no output, no environment; the caller prints and exits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TDialogOptions {
  std::string Mode;  // "wizard", "progress", "askpass", "check", "info", ...
  std::string SpecPath;
  std::string Title;
  std::string Text;
  std::string Icon;
  std::string EntryText;
  bool HideText = false;
  int32_t Total = 0;
  bool AutoClose = false;
  std::string PhaseMarker = "\u25B6";
  std::string AnswersPath;
  std::string OutPath;
  int32_t DarkOverride = -1;  // -1 none, 1 --dark, 0 --light
};

struct TParseOutcome {
  bool Run = true;  // false: end at once with ExitCode
  int ExitCode = 0;
  std::string Out;  // for standard output
  std::string Err;  // for standard error
};

// Arguments without the program name, compared whole, first to last.
TParseOutcome ParseDialogArgs(const std::vector<std::string>& args, TDialogOptions& opts);

extern const char* const kNoModeMessage;
