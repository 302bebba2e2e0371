// The history command: append a turn pair to a chat file, decide whether a
// new prompt needs earlier turns (needs), render those turns (build), and keep
// the chat index (sync, add). RunHistory serves the command line and the
// agent loop alike; it hands back the exit code and the two texts instead of
// printing, and answers 9 for whatever it refuses (the caller then runs the
// web app's history script).
#pragma once

#include "core/vlm_options.hpp"

#include <string>
#include <string_view>
#include <vector>

struct THistoryResult {
  int code = 0;
  std::string out, err;
};

THistoryResult RunHistory(const std::string& sub_command, const std::vector<std::string>& args,
                          const std::string& input);

// Words of the text over Unicode 9.0 categories; raises EHistRefuse for
// invalid UTF-8 and for code points that 9.0 does not assign.
size_t CountWords(std::string_view text);

// history: standard input is read to its end only for "needs" and "build".
struct THistoryArgs {
  std::string sub_command;
  std::vector<std::string> args;
  std::string input;
};
THistoryArgs FillHistoryArgs(const TParams& params);

// The "history" mode of the command line.
int HistoryMode(const TModeContext& context);
