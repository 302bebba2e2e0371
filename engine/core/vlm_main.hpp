// The engine's main body: start-up, the usage, help and version answers,
// loading the adapter folder (for the modes that run or list adapters), and
// dispatch on the mode word through the mode table (vlm_modes). Failures a
// mode lets through as exceptions (an unreadable file named on the command
// line, request text that is not JSON) end the program with a report on
// stderr and exit code 217. Only the program's main includes this header.
#pragma once

#include <string>

extern const std::string kVersionText;  // without the line feed

// The whole program; main only forwards to it.
int EngineMain(int argc, char** argv);

// Exit codes above 255 become 255.
int ClampExitCode(int code);
