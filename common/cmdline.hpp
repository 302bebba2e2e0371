// Command-line option lookup with the engine's historical positions: the
// parameter list is argv as given (index 0 the program, 1 the mode word).
#pragma once

#include <string>
#include <vector>

using TParams = std::vector<std::string>;

// Stores argv for the forms without an explicit list. Call once from main.
void SetCommandLine(int argc, char** argv);
const TParams& CommandLine();

// Looks at parameters 2 .. second-to-last; first match wins; its value is the
// next parameter. Otherwise the default.
std::string GetOption(const TParams& params, const std::string& name, const std::string& def);
std::string GetOption(const std::string& name, const std::string& def = "");

// True when any parameter from index 2 to the last equals the flag.
bool HasFlag(const TParams& params, const std::string& flag);
bool HasFlag(const std::string& flag);

// Decimal integer option; text that is not a number gives the default.
long long GetIntOption(const std::string& name, long long def);

// Folder of the running program (from /proc/self/exe), no trailing slash.
std::string ProgramDir();
