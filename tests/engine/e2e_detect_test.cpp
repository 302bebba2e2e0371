// `vlmengine detect` as a user runs it: an adapter folder, a search path, a
// loopback model server that is up or down.
#include "common/json_io.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The titles sit over columns of 16, 10 and 6 characters, each followed by a space, the same
// widths the expected rows below are padded to.
const char kHeader[] = "adapter          kind       ready  detail";

// Runs the built engine with just these two variables set through the options. PATH decides which
// adapter commands count as installed, so each test passes its own.
vt::RunResult Detect(const std::string& adapters, const std::string& path) {
  vt::RunOptions opts;
  opts.env["VLMENGINE_ADAPTERS"] = adapters;
  opts.env["PATH"] = path;
  return vt::Run({vt::BinPath("vlmengine"), "detect"}, opts);
}

TEST(EngineDetect, OneRowPerAdapter) {
  vt::HttpStub stub([](const vt::HttpStubRequest& request) {
    // Every other target gets 404, so a row reading HTTP 200 proves that detect_url was asked and
    // not the chat url.
    return request.target == "/api/tags" ? vt::HttpStubReply::Status(200, "{\"models\":[]}")
                                         : vt::HttpStubReply::Status(404);
  });
  // Nothing is started on this port, so the request gets no HTTP status at all and the row reads
  // HTTP 0.
  const std::string down = "http://127.0.0.1:" + std::to_string(vt::FreePort());
  vt::TempDir dir;
  dir.Write("fake.json", R"({"id": "fake", "kind": "cli", "command": "vlm-fake-agent",
                            "detect": {"version_args": ["--version"]}})");
  // This adapter and the "down" one name no kind, and both are expected to be listed as agent.
  dir.Write("gone.json", R"({"id": "gone", "command": "vlm-not-installed"})");
  dir.Write("up.json", WriteJson(Json{{"id", "local-model-with-a-long-id"},
                                      {"kind", "model"},
                                      {"transport", "http"},
                                      {"url", stub.Url("/api/chat")},
                                      {"detect_url", stub.Url("/api/tags")}}));
  dir.Write("down.json", WriteJson(Json{{"id", "down"}, {"transport", "http"}, {"url", down + "/api/chat"}}));
  // Must be passed over: a row for it would make six lines where five are expected, the header and
  // four adapters.
  dir.Write("notes.txt", "not an adapter");

  const std::string bin = vt::FixturePath("harness/bin");
  const vt::RunResult r = Detect(dir.path(), bin + ":/usr/bin:/bin");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = vt::Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], kHeader);
  // Rows follow the folder's listing order, which is not sorted.
  std::vector<std::string> rows(lines.begin() + 1, lines.end());
  std::sort(rows.begin(), rows.end());
  // Written in sorted order to match the sorted rows. The 26-character id overflows its
  // 16-character column and is printed whole, pushing the rest of the row to the right.
  const std::vector<std::string> want = {
      "down             agent      no     HTTP 0",
      "fake             cli        yes    fake-agent 2.5.1  " + bin + "/vlm-fake-agent",
      "gone             agent      no     not found: vlm-not-installed",
      "local-model-with-a-long-id model      yes    HTTP 200",
  };
  EXPECT_EQ(rows, want);
  // The one request is the probe of detect_url, so detection neither retries nor touches the chat
  // url.
  EXPECT_EQ(stub.RequestCount(), 1u);
}

// The build's own adapter folder, from a folder that is not the repository.
TEST(EngineDetect, ShippedExampleWorksFromAnyFolder) {
  vt::TempDir elsewhere;
  vt::RunOptions opts;
  opts.cwd = elsewhere.path();
  // A value inherited from the tester's shell would hide the fallback to the engine's own adapter
  // folder.
  opts.unset = {"VLMENGINE_ADAPTERS"};
  const vt::RunResult detect = vt::Run({vt::BinPath("vlmengine"), "detect"}, opts);
  EXPECT_EQ(detect.exit_code, 0);
  const std::vector<std::string> lines = vt::Lines(detect.out);
  // The space after the name keeps out longer ids that merely begin with "example", and rfind from
  // position 0 matches only at the start of a line.
  const auto row =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("example ", 0) == 0; });
  ASSERT_NE(row, lines.end()) << detect.out;
  EXPECT_EQ(*row, "example          agent      yes    echo_agent 1.0  " + vt::SourcePath("examples/echo_agent.sh"));

  const vt::RunResult run = vt::Run({vt::BinPath("vlmengine"), "run", "example", "--prompt", "hi"}, opts);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The reply's newline is looked for in its JSON-escaped form, a backslash and an n, because the
  // output is compared as raw text.
  EXPECT_NE(run.out.find("\"delta\":\"You said: hi\\n\""), std::string::npos) << run.out;
}

TEST(EngineDetect, EmptyFolderPrintsTheHeaderOnly) {
  vt::TempDir dir;
  const vt::RunResult r = Detect(dir.path(), "/usr/bin:/bin");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kHeader) + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
