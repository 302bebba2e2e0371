// Runs the built vlmengine the way the web app's scripts do, with an empty
// adapter folder so no shipped adapter changes what a mode answers. For the
// e2e tests of the loop's command-line modes.
#pragma once

#include "support/test_support.hpp"

#include <string>
#include <vector>

namespace vt {

inline RunResult RunEngineWithoutAdapters(const std::vector<std::string>& args, RunOptions opts = {}) {
  std::vector<std::string> argv = {BinPath("vlmengine")};
  argv.insert(argv.end(), args.begin(), args.end());
  TempDir no_adapters;
  opts.env["VLMENGINE_ADAPTERS"] = no_adapters.path();
  return Run(argv, opts);
}

}  // namespace vt
