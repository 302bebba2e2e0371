// The adapter test harness behind the test mode. An adapter definition may
// carry a "tests" array; each test names a run request, a recorded agent
// output to replay through the adapter's parser (or a live run of the real
// agent) and an "expect" object. The harness collects the run's event lines,
// checks their structure and the expectations, prints one report line per
// test and a summary, and answers the number of failed tests, which the test
// mode makes its exit code.
//
// A fixture that cannot be read, or holds a line that is not JSON, is not
// caught here: the replay's exception ends the whole test command.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_adapter.hpp"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

struct TModeContext;

// Event sink of a test run: keeps every line unchanged.
class TCollector {
 public:
  void Add(const std::string& line) { lines_.push_back(line); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The string form of each element when `value` is an array, else nothing.
std::vector<std::string> StringsFromJsonArray(const Json& value);

// Structural checks (valid JSON objects, seq 1..n, start first, exactly one
// done and it last), then the expectations in their fixed order. `expect`
// may be null. `failure` is empty when everything passes.
void CheckEvents(std::string& failure, const TCollector& collector, const Json* expect, int64_t elapsed_ms);

// True for a pass (message empty) and for a skip (message begins with
// "skipped"); false for a failure, with the reason and the first collected
// event lines in `message`. Mode "replay" replays the test's fixture from
// `fixtures_dir`; any other mode runs the agent.
bool RunTest(const TAdapter& adapter, const Json& test, const std::string& mode, const std::string& fixtures_dir,
             std::string& message);

// Runs the tests of the adapter whose id is `which` (every adapter for
// "all"), writes the report to `out` and answers the failed count.
int32_t RunTests(const TAdapterList& adapters, const std::string& which, const std::string& mode,
                 const std::string& fixtures_dir, bool verbose, std::ostream& out = std::cout);

// Dispatch handler of the mode word "test". In live mode SIGINT and SIGTERM
// cancel the running agent and stop the remaining tests; the program then
// ends by that signal.
int TestMode(const TModeContext& context);
