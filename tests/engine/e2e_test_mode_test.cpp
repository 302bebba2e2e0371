// `vlmengine test` as a user runs it: adapter folders with tests arrays,
// recorded agent output in a fixtures folder, a stand-in agent for live runs.
#include "common/json_io.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string kAdapters = vt::FixturePath("harness/adapters");
const std::string kRecordings = vt::FixturePath("harness/recordings");
const std::string kBin = vt::FixturePath("harness/bin");

vt::RunResult TestModeEngine(std::vector<std::string> args, const std::string& adapters = kAdapters) {
  args.insert(args.begin(), {vt::BinPath("vlmengine"), "test"});
  vt::RunOptions opts;
  opts.env["VLMENGINE_ADAPTERS"] = adapters;
  opts.env["PATH"] = kBin + ":/usr/bin:/bin";
  return vt::Run(args, opts);
}

// Report lines without the event lines that follow a failure.
std::vector<std::string> ReportLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : vt::Lines(out)) {
    if (line.rfind("      | ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The closing two lines, and whether the report holds exactly `rows` besides.
void ExpectReport(const vt::RunResult& r, const std::vector<std::string>& rows, const std::string& summary) {
  const std::vector<std::string> lines = ReportLines(r.out);
  ASSERT_EQ(lines.size(), rows.size() + 2) << r.out;
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary);
  for (const std::string& row : rows) EXPECT_TRUE(Has(lines, row)) << row << "\n" << r.out;
}

const char kDash[] = "  \xE2\x80\x94 ";

TEST(EngineTestMode, ReplayAll) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"all"}, {"all", "--replay"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--fixtures", kRecordings});
    const vt::RunResult r = TestModeEngine(full);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectReport(r,
                 {"  PASS  plain / hello",
                  "  FAIL  plain / wants goodbye" + std::string(kDash) + "text does not contain \"goodbye\"",
                  "  PASS  plain / exit two", "  PASS  claude-like / answer",
                  "  FAIL  claude-like / wrong session" + std::string(kDash) + "done.session_id is \"sess-42\""},
                 "replay: 3 passed, 2 failed, 1 skipped");
    EXPECT_NE(r.out.find("\n      | {\"type\":\"start\",\"run_id\":\"test\",\"seq\":1,"), std::string::npos);
  }
}

TEST(EngineTestMode, OneAdapterVerbose) {
  const vt::RunResult r = TestModeEngine({"plain", "-v", "--fixtures", kRecordings + "/"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectReport(r,
               {"  PASS  plain / hello",
                "  FAIL  plain / wants goodbye" + std::string(kDash) + "text does not contain \"goodbye\"",
                "  PASS  plain / exit two", "  skip  plain / live echo  skipped (no replay fixture)"},
               "replay: 2 passed, 1 failed, 1 skipped");
}

TEST(EngineTestMode, Live) {
  const vt::RunResult r = TestModeEngine({"plain", "--live"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  ExpectReport(r,
               {"  FAIL  plain / wants goodbye" + std::string(kDash) + "text does not contain \"goodbye\"",
                "  PASS  plain / live echo"},
               "live: 1 passed, 1 failed, 2 skipped");
}

// An adapter that does not exist is a usage error (EngineCli covers it), not
// an empty report.
TEST(EngineTestMode, NothingToRun) {
  vt::TempDir empty;
  for (const vt::RunResult& r : {TestModeEngine({}, empty.path()), TestModeEngine({"all"}, empty.path()),
                                 TestModeEngine({"untested", "--live"})}) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == "\nreplay: 0 passed, 0 failed, 0 skipped\n" ||
                r.out == "\nlive: 0 passed, 0 failed, 0 skipped\n")
        << r.out;
  }
}

TEST(EngineTestMode, FailedCountIsClampedTo255) {
  vt::TempDir dir;
  Json tests = Json::array();
  for (int i = 0; i < 300; ++i) {
    tests.push_back({{"name", "t" + std::to_string(i)}, {"replay", "plain_exit2.jsonl"}, {"expect", {{"exit", 0}}}});
  }
  dir.Write("many.json", WriteJson(Json{{"id", "many"}, {"tests", tests}}));
  const vt::RunResult r = TestModeEngine({"all", "--fixtures", kRecordings}, dir.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(vt::Lines(r.out).back(), "replay: 0 passed, 300 failed, 0 skipped");
}

TEST(EngineTestMode, BrokenFixtureEndsTheCommand) {
  vt::TempDir dir;
  dir.Write("fixtures/bad.jsonl", "{ \"s\" : 0, \"l\" : \"ok\" }\n{ broken\n");
  dir.Write("adapters/a.json", R"({"id": "a", "tests": [{"name": "bad", "replay": "bad.jsonl"},
                                                         {"name": "gone", "replay": "gone.jsonl"}]})");
  const vt::RunResult r = TestModeEngine({"a", "--fixtures", dir.File("fixtures")}, dir.File("adapters"));
  EXPECT_EQ(r.exit_code, 217);
  EXPECT_NE(r.err.find("bad.jsonl"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("replay:"), std::string::npos) << r.out;
}

// A signal during a live test ends the agent's whole group and then the
// engine itself, without a summary.
TEST(EngineTestMode, TermDuringALiveTestStopsTheAgent) {
  vt::TempDir dir;
  dir.Write("adapters/slow.json", WriteJson(Json{{"id", "slow"},
                                                 {"command", "vlm-fake-agent"},
                                                 {"args", {"pid-sleep", dir.File("agent.pid")}},
                                                 {"tiers", {{"read_only", Json::array()}}},
                                                 {"tests", {{{"name", "first"}}, {{"name", "second"}}}}}));
  const std::string script = R"sh(
    "$ENGINE" test slow --live > "$DIR/out" & engine=$!
    while [ ! -s "$DIR/agent.pid" ]; do sleep 0.01; done
    kill -TERM $engine
    wait $engine; echo "status $?"
    if kill -0 "$(cat "$DIR/agent.pid")" 2>/dev/null; then echo "agent alive"; else echo "agent gone"; fi
    cat "$DIR/out"
  )sh";
  vt::RunOptions opts;
  opts.env["ENGINE"] = vt::BinPath("vlmengine");
  opts.env["DIR"] = dir.path();
  opts.env["VLMENGINE_ADAPTERS"] = dir.File("adapters");
  opts.env["PATH"] = kBin + ":/usr/bin:/bin";
  opts.timeout_ms = 20000;
  const vt::RunResult r = vt::Run({"/bin/sh", "-c", script}, opts);
  EXPECT_EQ(r.out, "status 143\nagent gone\n") << r.err;
}

// The shipped example adapter brings tests of its own: from the build, with
// the default adapter and fixtures folders, its recorded runs replay and the
// stand-in agent runs live, and every test passes.
TEST(EngineTestMode, ShippedExampleAdapterPassesItsOwnTests) {
  for (const std::string mode : {"replay", "live"}) {
    std::vector<std::string> argv{vt::BinPath("vlmengine"), "test", "example"};
    if (mode == "live") argv.push_back("--live");
    vt::RunOptions opts;
    opts.unset = {"VLMENGINE_ADAPTERS"};
    const vt::RunResult r = vt::Run(argv, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> lines = ReportLines(r.out);
    ASSERT_GE(lines.size(), 3u) << mode << ": no test ran\n" << r.out;
    for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  PASS  example / ", 0), 0u) << lines[i];
    const std::string passed = std::to_string(lines.size() - 2);
    EXPECT_EQ(lines.back(), mode + ": " + passed + " passed, 0 failed, 0 skipped") << r.out;
  }
}

}  // namespace
