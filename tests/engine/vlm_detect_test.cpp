/*
 * Checks adapter detection at three levels: the collector that keeps one line of probe output, the
 * formatter that pads a row, and DetectCommand, which prints a header and a row per adapter.
 * DetectOne carries most end-to-end cases: it turns a JSON definition into a one-entry list, runs
 * the command into a string stream and returns the text after the header. Process cases start a
 * fixture program, while HTTP cases ask a local stub that picks its reply by path. Rows are
 * compared as exact text, so column widths and spacing matter throughout.
 */
#include "core/vlm_detect.hpp"

#include "common/clock.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

const std::string kFakeAgent = vt::FixturePath("harness/bin/vlm-fake-agent");
// Columns are 16, 10 and 6 wide with one space between them. DetectOne strips exactly this text,
// so a changed header breaks the cases that go through it.
const std::string kHeader = "adapter          kind       ready  detail\n";

// First means first to arrive: the stderr line wins in the last case because it came earlier.
// Blank lines are passed over, "\r" and tabs count as blank, and a leading \x01 goes while a
// trailing \x7f stays.
TEST(DetectFirstLine, KeepsTheFirstNonBlankTrimmedLine) {
  struct Case {
    std::vector<std::pair<std::string, bool>> lines;
    std::string kept;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"", false}, {" \t ", true}, {"\r", false}}, ""},
      {{{"  tool 1.0 \t", false}, {"second", false}}, "tool 1.0"},
      {{{"", false}, {"\x01v2\x7f", true}, {"later", false}}, "v2\x7f"},
      {{{"from stderr", true}, {"from stdout", false}}, "from stderr"},
  };
  for (const Case& tc : cases) {
    TFirstLine first;
    for (const auto& [line, is_stderr] : tc.lines) first.KeepFirst(line, is_stderr);
    EXPECT_EQ(first.Line(), tc.kept);
  }
}

// An overlong value pushes the later columns right instead of losing bytes: the 25-byte id is
// followed by just one space. The detail column is not padded, so an empty one leaves the
// separating space before the newline.
TEST(DetectRowFormat, PadsButNeverCuts) {
  struct Case {
    std::string id, kind, ready, detail, row;
  };
  const Case cases[] = {
      {"adapter", "kind", "ready", "detail", kHeader},
      {"", "", "", "", std::string(16, ' ') + " " + std::string(10, ' ') + " " + std::string(6, ' ') + " \n"},
      {"an-adapter-id-of-25-bytes", "agent", "no", "", "an-adapter-id-of-25-bytes agent      no     \n"},
      {"x", "a-long-kind-name", "maybe!!", "d", "x                a-long-kind-name maybe!! d\n"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DetectRow(tc.id, tc.kind, tc.ready, tc.detail), tc.row) << tc.id;
  }
}

// The command must return 0 even when the adapter turns out not to be ready.
std::string DetectOne(const std::string& definition) {
  TAdapterList adapters;
  adapters.Add(std::make_unique<TAdapter>(ParseJson(definition)));
  std::ostringstream out;
  EXPECT_EQ(DetectCommand(adapters, out), 0);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
  // The min keeps substr from throwing when the output is shorter than the header, so the failed
  // check above is what gets reported.
  return text.substr(std::min(text.size(), kHeader.size()));
}

// Makes the path a JSON string literal, so a quote or backslash in it cannot break the definition
// it is pasted into.
std::string Quoted(const std::string& text) { return WriteJsonString(text); }

// Without a kind the row says agent. A version_args that is a plain string rather than an array
// gives the same row as a probe with no version text. A missing program still produces a row, with
// the command as it was written.
TEST(DetectCommand, ProcessAdapters) {
  const std::string agent = Quoted(kFakeAgent);
  struct Case {
    std::string definition, row;
  };
  const Case cases[] = {
      {R"({"id": "a", "command": )" + agent + R"(, "detect": {"version_args": ["--version"]}})",
       "a                agent      yes    fake-agent 2.5.1  " + kFakeAgent + "\n"},
      // The probe runs without arguments too; a silent one leaves the path only.
      {R"({"id": "b", "kind": "cli", "command": )" + agent + "}",
       "b                cli        yes    " + kFakeAgent + "\n"},
      {R"({"id": "c", "command": )" + agent + R"(, "detect": {"version_args": "--version"}})",
       "c                agent      yes    " + kFakeAgent + "\n"},
      {R"({"id": "d", "command": )" + agent + R"(, "detect": {"version_args": ["--long-version"]}})",
       "d                agent      yes    fake-agent 01234567890123456789012345678901234567890123456"
       "78  " +
           kFakeAgent + "\n"},
      // Standard input is closed at once: a program reading it does not hang.
      {R"({"id": "s", "command": )" + agent + R"(, "detect": {"version_args": ["echo-stdin"]}})",
       "s                agent      yes    " + kFakeAgent + "\n"},
      {R"({"id": "e", "command": "/nonexistent/vlm-agent", "detect": {"version_args": ["-v"]}})",
       "e                agent      no     not found: /nonexistent/vlm-agent\n"},
      {R"({"id": "f", "command": "vlm-no-such-program-anywhere"})",
       "f                agent      no     not found: vlm-no-such-program-anywhere\n"},
      {R"({"id": "g"})", "g                agent      no     no command in the definition\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(DetectOne(tc.definition), tc.row) << tc.definition;
}

// The line printed before the hang is kept and the adapter still counts as ready, so a slow
// version probe costs time but not readiness.
TEST(DetectCommand, AHangingVersionProbeIsCutOff) {
  const int64_t t0 = MonotonicMs();
  EXPECT_EQ(
      DetectOne(R"({"id": "a", "command": )" + Quoted(kFakeAgent) + R"(, "detect": {"version_args": ["--hang"]}})"),
      "a                agent      yes    fake-agent 9  " + kFakeAgent + "\n");
  const int64_t ms = MonotonicMs() - t0;
  // The lower bound shows that the probe was really given its time, about 3 s; the upper one
  // leaves room for a loaded machine.
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 15000);  // the probe would hang 30 s
}

// A redirect is not followed: /moved points at /ok, yet its row says 302. When detect_url is
// present it decides alone, in both directions, and HTTP 0 stands for getting no status at all.
TEST(DetectCommand, HttpAdaptersAreReadyOnlyOn200) {
  HttpStub stub([](const HttpStubRequest& request) {
    if (request.target == "/ok") return HttpStubReply::Status(200, "{\"models\":[]}");
    if (request.target == "/moved") return HttpStubReply::Status(302, "", "Location: /ok\r\n");
    if (request.target == "/silent") return HttpStubReply::Head(200).Stall();
    return HttpStubReply::Status(503, "busy");
  });
  const std::string down = "http://127.0.0.1:" + std::to_string(vt::FreePort()) + "/";
  struct Case {
    std::string url, detect_url, row;
  };
  const Case cases[] = {
      {stub.Url("/ok"), "", "h                model      yes    HTTP 200\n"},
      {stub.Url("/busy"), "", "h                model      no     HTTP 503\n"},
      {stub.Url("/moved"), "", "h                model      no     HTTP 302\n"},
      {down, "", "h                model      no     HTTP 0\n"},
      {down, stub.Url("/ok"), "h                model      yes    HTTP 200\n"},
      {stub.Url("/ok"), down, "h                model      no     HTTP 0\n"},
      {"https://127.0.0.1/", "", "h                model      no     HTTP 0\n"},
      {"", "", "h                model      no     HTTP 0\n"},
  };
  for (const Case& tc : cases) {
    Json definition = {{"id", "h"}, {"kind", "model"}, {"transport", "http"}, {"url", tc.url}};
    // Set only when given, so the other cases test a missing key rather than an empty value.
    if (!tc.detect_url.empty()) definition["detect_url"] = tc.detect_url;
    EXPECT_EQ(DetectOne(WriteJson(definition)), tc.row) << tc.url << " " << tc.detect_url;
  }
  // A status line without a body yet is an answer.
  Json silent = {{"id", "h"}, {"kind", "model"}, {"transport", "http"}, {"url", stub.Url("/silent")}};
  EXPECT_EQ(DetectOne(WriteJson(silent)), "h                model      yes    HTTP 200\n");
  // Comes after the comparison, so the reply was still stalled while detection ran.
  stub.Release();
}

// DetectOne cannot be used here because it adds an adapter itself.
TEST(DetectCommand, EmptyListPrintsTheHeaderOnly) {
  TAdapterList adapters;
  std::ostringstream out;
  EXPECT_EQ(DetectCommand(adapters, out), 0);
  EXPECT_EQ(out.str(), kHeader);
}

}  // namespace
