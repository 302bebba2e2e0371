// The detect mode: one readiness row per loaded adapter. An http adapter is
// ready when its probe URL answers 200; a process adapter when its command is
// found on PATH, and its version probe's first line goes into the detail.
// Called by the main body's dispatch after the adapter folder was loaded;
// probes run one after another, each bounded by its own time limit, and
// nothing a probe meets is an error of the mode.
#pragma once

#include "core/vlm_adapter.hpp"

#include <cstdint>
#include <iostream>
#include <string>

struct TModeContext;

// Line hook of the version probe: keeps the first line that is not blank
// once the bytes up to and including the space are trimmed from both ends;
// standard output and standard error count alike.
class TFirstLine {
 public:
  void KeepFirst(const std::string& line, bool is_stderr);
  const std::string& Line() const { return first_line_; }

 private:
  std::string first_line_;
};

// id, kind and ready left-aligned in 16, 10 and 6 columns (never cut), the
// detail, a line feed.
std::string DetectRow(const std::string& id, const std::string& kind, const std::string& ready,
                      const std::string& detail);

// Writes the header row and one row per adapter to `out`; answers 0.
int32_t DetectCommand(const TAdapterList& adapters, std::ostream& out = std::cout);

// Dispatch handler of the mode word "detect".
int DetectMode(const TModeContext& context);
