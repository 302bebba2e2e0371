// The engine's mode table: every mode word with its handler, in the order
// the words are tested, which of them need the adapter folder, and the
// usage text that names them all. Used by the main body (vlm_main) only;
// its unit includes every mode's header, and no mode includes this one.
#pragma once

#include "core/vlm_options.hpp"

#include <string_view>

// A mode joins the dispatch with one {word, handler} line in the table of
// vlm_modes.cpp, at its place in the order given there; the handler lives in
// the mode's own unit and returns the exit code (exceptions it lets through
// end the program with 217).
using TModeHandler = int (*)(const TModeContext& context);

struct TModeEntry {
  std::string_view word;
  TModeHandler handler;
};

// First table entry whose word equals the mode word, or nullptr.
const TModeEntry* FindMode(std::string_view word);

// The modes that run or list adapters: they read the adapter folder first.
bool NeedsAdapters(std::string_view word);

// The usage: kUsageLine alone answers no parameter at all; --help adds the
// lines that name every other mode. Neither ends in a line feed.
extern const char kUsageLine[];
extern const char kUsageMoreLines[];
