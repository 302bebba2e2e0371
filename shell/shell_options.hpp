// The command line of velmora_shell. Pure: no output, no environment; the
// main body prints the outcome's texts and ends with its code when told to.
#pragma once

#include <string>
#include <vector>

struct TShellOptions {
  std::string Url;
  std::string WorkerDir;
  std::string Title = "AI Velmora";
  std::string Icon;
  std::string Splash;
  std::string Ready;
  int Width = 1600;
  int Height = 1000;
  bool Devtools = false;
  bool Check = false;
  std::string Eval;
  bool Kiosk = false;
  bool Browser = false;
  bool Frameless = false;
  std::string Hotkey;
  std::string Start;
  int StartTimeout = 90;
  std::string VerifyDir;
};

struct TShellParseOutcome {
  bool Run = true;  // false: end at once with ExitCode
  int ExitCode = 0;
  std::string Out;  // for standard output
  std::string Err;  // for standard error
};

extern const char* const kShellUsage;
extern const char* const kShellVersion;

// Arguments without the program name, each compared whole with the option
// names; anything else is passed over. A value option at the end gets "".
TShellParseOutcome ParseShellOptions(const std::vector<std::string>& args, TShellOptions& opts);
