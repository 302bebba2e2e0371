/*
 * Turns command lines into option records and compares the fields, defaults and complaint texts
 * that come out, next to two small checks on exit codes and mode lookup. A test builds its words
 * with Cmd, hands them to a filler and reads the result. Fillers with required options return
 * false and write a complaint, the others return the record by value. Options that name files get
 * real ones in a temporary directory, and a file that can't be read surfaces as an EFileError
 * rather than as a complaint.
 */
#include "core/vlm_main.hpp"
#include "core/vlm_modes.hpp"
#include "core/vlm_options.hpp"
#include "tools/vlm_history.hpp"

#include "common/file_util.hpp"
#include "loop/vlm_clean.hpp"
#include "loop/vlm_legacy.hpp"
#include "loop/vlm_prompt.hpp"
#include "loop/vlm_route.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_crud.hpp"

#include <gtest/gtest.h>

namespace {

// Element 0 is the program name, as in argv, so the mode word stands at index 1 and the first
// positional word at index 2.
TParams Cmd(std::initializer_list<std::string> args) {
  TParams p = {"vlmengine"};
  p.insert(p.end(), args.begin(), args.end());
  return p;
}

// A POSIX exit status keeps just the low eight bits, so an unclamped 256 would reach the shell as
// 0 and look like success, and 300 would show as 44.
TEST(MainBody, ExitCodesAboveByteRangeBecome255) {
  const std::pair<int, int> cases[] = {{0, 0}, {2, 2}, {217, 217}, {255, 255}, {256, 255}, {300, 255}};
  for (auto [given, exit_code] : cases) EXPECT_EQ(ClampExitCode(given), exit_code) << given;
}

// The lookup is exact: a capital letter or a trailing space is enough to miss. A miss is a null
// pointer, so callers have to test the result before using it.
TEST(MainBody, UnknownWordsHaveNoMode) {
  for (const char* word : {"bogus", "", "Version", "version "}) EXPECT_EQ(FindMode(word), nullptr);
}

TEST(Options, IntegerOptions) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  // The whole value must be a number that fits. "12x" gives the fallback 7 and not 12, and
  // 2147483648, one above the int32 maximum, gives 7 instead of wrapping or being cut to the
  // limit.
  const Case cases[] = {{"42", 42},       {"-5", -5}, {"12x", 7}, {"", 7}, {"abc", 7}, {"2147483647", 2147483647},
                        {"2147483648", 7}};
  for (const Case& tc : cases) {
    EXPECT_EQ(IntOption(Cmd({"m", "--n", tc.value}), "--n", 7), tc.expected) << tc.value;
  }
  // 9000000000 doesn't fit in 32 bits, so this passes only if the value stays 64-bit all the way.
  EXPECT_EQ(Int64Option(Cmd({"m", "--n", "9000000000"}), "--n", 0), 9000000000LL);
  EXPECT_EQ(IntOption(Cmd({"m", "--n"}), "--n", 7), 7);
}

TEST(Options, RunRequest) {
  vt::TempDir dir;
  // The carriage return and the final line feed are there to be removed: the expected prompt is
  // "from\nfile".
  const std::string prompt_file = dir.Write("p.txt", "from\r\nfile\n");
  const std::string messages_file = dir.Write("m.json", "[{\"role\":\"user\"}]\n");
  const TRunOptions run = FillRunOptions(Cmd({"run",
                                              "claude",
                                              "--prompt",
                                              "inline",
                                              "--prompt-file",
                                              prompt_file,
                                              "--env",
                                              "A=1",
                                              "--messages-file",
                                              messages_file,
                                              "--timeout",
                                              "30",
                                              "--max-output-kb",
                                              "x",
                                              "--env",
                                              "B=2",
                                              "--tier",
                                              "edit",
                                              "--replay",
                                              "rec.jsonl",
                                              "--model"}),
                                         false);
  EXPECT_EQ(run.adapter_id, "claude");
  // The file's text wins over the inline --prompt given earlier on the same command line.
  EXPECT_EQ(run.request.prompt, "from\nfile");
  EXPECT_EQ(run.request.messages, "[{\"role\":\"user\"}]");
  EXPECT_EQ(run.request.model, "");  // a value-less last option is absent
  EXPECT_EQ(run.request.tier, "edit");
  EXPECT_EQ(run.request.timeout_s, 30);
  // "x" is no number, so the limit falls back to 0.
  EXPECT_EQ(run.request.max_output_kb, 0);
  // A repeated --env collects its values in command-line order, even with other options in
  // between.
  EXPECT_EQ(run.env, (TEnvList{"A=1", "B=2"}));
  EXPECT_EQ(run.record_file, "");
  EXPECT_EQ(run.replay_file, "rec.jsonl");

  // With true as second argument, a missing --record is derived from the adapter id, "gem" to
  // "gem.jsonl". With false, as above, record_file stays empty.
  EXPECT_EQ(FillRunOptions(Cmd({"record", "gem"}), true).record_file, "gem.jsonl");
  EXPECT_EQ(FillRunOptions(Cmd({"record", "gem", "--record", "o.jsonl"}), true).record_file, "o.jsonl");
  EXPECT_EQ(FillRunOptions(Cmd({"run"}), false).adapter_id, "");
  EXPECT_THROW(FillRunOptions(Cmd({"run", "a", "--prompt-file", dir.File("none")}), false), EFileError);
}

TEST(Options, RequiredOptionComplaints) {
  std::string complaint;
  TLegacyOptions legacy;
  // An empty value counts as missing, which is why --out "" fails although the option is present.
  EXPECT_FALSE(FillLegacyOptions(Cmd({"legacy", "--prompt-file", "p", "--out", ""}), legacy, complaint));
  EXPECT_EQ(complaint, "legacy needs --prompt-file and --out");
  TLocalChatOptions chat;
  // Just --model is absent here, yet the complaint lists the full set of required options.
  EXPECT_FALSE(FillLocalChatOptions(Cmd({"localchat", "--system-file", "s", "--user-file", "u", "--out", "o"}), chat,
                                    complaint));
  EXPECT_EQ(complaint, "localchat needs --model --system-file --user-file --out");
  TGeminiOptions gemini;
  EXPECT_FALSE(FillGeminiOptions(Cmd({"gemini", "--model", "m"}), gemini, complaint));
  EXPECT_EQ(complaint, "gemini needs --model --prompt-file --out");
  TPromptOptions prompt;
  TPromptFiles prompt_files;
  EXPECT_FALSE(FillPromptOptions(Cmd({"prompt", "--agent", "a"}), prompt, prompt_files, complaint));
  EXPECT_EQ(complaint, "prompt needs --agent --project-dir --data-dir --user-file --out");
  TSigninHintArgs hint;
  EXPECT_FALSE(FillSigninHintArgs(Cmd({"signin-hint", "--agent", "claude"}), hint, complaint));
  EXPECT_EQ(complaint, "signin-hint needs --agent --agent-uc --out-file");
  TServiceOptions service;
  EXPECT_FALSE(FillServiceOptions(Cmd({"serve"}), service, complaint));
  EXPECT_EQ(complaint, "serve needs --socket PATH");
}

TEST(Options, DefaultsAndConversions) {
  std::string complaint;
  TLocalChatOptions chat;
  ASSERT_TRUE(FillLocalChatOptions(Cmd({"localchat", "--model", "m", "--system-file", "s", "--user-file", "u", "--out",
                                        "o", "--base", "http://h:1///"}),
                                   chat, complaint));
  // All trailing slashes go, not just one.
  EXPECT_EQ(chat.base, "http://h:1");
  EXPECT_EQ(chat.flavour, "ollama");
  EXPECT_EQ(chat.agent_tag, "AGENT");
  EXPECT_EQ(chat.timeout, 300);

  TGeminiOptions gemini;
  ASSERT_TRUE(
      FillGeminiOptions(Cmd({"gemini", "--model", "m", "--prompt-file", "p", "--out", "o"}), gemini, complaint));
  EXPECT_EQ(gemini.base, kGeminiDefaultBase);
  EXPECT_EQ(gemini.timeout, 180);

  TPromptOptions prompt;
  TPromptFiles prompt_files;
  ASSERT_TRUE(FillPromptOptions(
      Cmd({"prompt", "--agent", "a", "--project-dir", "d", "--data-dir", "e", "--user-file", "u", "--out", "o"}),
      prompt, prompt_files, complaint));
  EXPECT_EQ(prompt.chat_name, "default");
  EXPECT_EQ(prompt.prompt_style, "plain");

  TSigninHintArgs hint;
  ASSERT_TRUE(FillSigninHintArgs(Cmd({"signin-hint", "--agent", "claude-2", "--out-file", "f"}), hint, complaint));
  // Without --agent-uc the tag is the agent name in upper case; digits and the hyphen stay as they
  // are.
  EXPECT_EQ(hint.agent_tag, "CLAUDE-2");

  const TCleanOptions clean =
      FillCleanOptions(Cmd({"clean", "--start-ns", "1700000000000000000", "--prompt-chars", "n/a"}));
  // Nanosecond times need the 64-bit reader; 1700000000000000000 is far above the int32 range.
  EXPECT_EQ(clean.start_ns, 1700000000000000000LL);
  EXPECT_EQ(clean.prompt_chars, 0);

  // An empty --base-url is treated like an absent one and gets the default.
  const TRouteOptions route = FillRouteOptions(Cmd({"route", "--base-url", ""}));
  EXPECT_EQ(route.project, "default");
  EXPECT_EQ(route.base_url, "http://localhost/velmora");

  // An empty target word means "all", and the flag after it is still recognised.
  const TTestOptions all = FillTestOptions(Cmd({"test", "", "-v"}));
  EXPECT_EQ(all.target, "all");
  EXPECT_EQ(all.word, "replay");
  EXPECT_TRUE(all.verbose);
  EXPECT_EQ(FillTestOptions(Cmd({"test", "a", "--live"})).word, "live");

  const THistoryArgs history = FillHistoryArgs(Cmd({"history", "list", "x", "y"}));
  EXPECT_EQ(history.sub_command, "list");
  EXPECT_EQ(history.args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(history.input, "");

  const TCrudArgs crud = FillCrudArgs(Cmd({"crud", "d", "r"}));
  EXPECT_EQ(crud.reply_file, "r");
  EXPECT_EQ(crud.agent, "");
}

TEST(Options, ServiceRecord) {
  struct Case {
    std::vector<std::string> extra;
    int32_t mode;
    int32_t request_bytes;
    std::vector<std::string> roots;
  };
  // Modes are read as octal with or without the leading zero, and "9", not an octal digit, falls
  // back to 0600. Megabytes become bytes: 2 * 1048576 = 2097152, while 4096 MB would be 4294967296
  // and is capped at the int32 maximum. Splitting "/a::/b" at the colons keeps the empty middle
  // part.
  const Case cases[] = {
      {{}, 0600, 33554432, {}},
      {{"--socket-mode", "0644", "--max-request-mb", "2"}, 0644, 2097152, {}},
      {{"--socket-mode", "660", "--allowed-roots", "/a::/b"}, 0660, 33554432, {"/a", "", "/b"}},
      {{"--socket-mode", "9", "--max-request-mb", "4096"}, 0600, 2147483647, {}},
  };
  for (const Case& tc : cases) {
    TParams p = Cmd({"serve", "--socket", "/tmp/s"});
    p.insert(p.end(), tc.extra.begin(), tc.extra.end());
    TServiceOptions o;
    std::string complaint;
    ASSERT_TRUE(FillServiceOptions(p, o, complaint));
    EXPECT_EQ(o.socket_mode, tc.mode);
    EXPECT_EQ(o.max_request_bytes, tc.request_bytes);
    EXPECT_EQ(o.allowed_roots, tc.roots);
    EXPECT_EQ(o.max_runs, 16);
    EXPECT_EQ(o.read_timeout_ms, 5000);
    // Only the tail is compared. The path must have at least six characters, or substr throws.
    EXPECT_EQ(o.state.substr(o.state.size() - 6), "/state");
  }
}

// Three outcomes are kept apart: false when the option is absent, true with the parsed object, and
// an exception when the file is missing or isn't valid JSON.
TEST(Options, RequestFile) {
  vt::TempDir dir;
  Json request;
  EXPECT_FALSE(ReadRequestFile(Cmd({"fs"}), request));
  ASSERT_TRUE(ReadRequestFile(Cmd({"fs", "--request-file", dir.Write("r.json", "{\"op\":\"ls\"}")}), request));
  EXPECT_EQ(request["op"], "ls");
  EXPECT_THROW(ReadRequestFile(Cmd({"fs", "--request-file", dir.Write("bad.json", "{")}), request), std::exception);
  EXPECT_THROW(ReadRequestFile(Cmd({"fs", "--request-file", dir.File("none.json")}), request), EFileError);
}

}  // namespace
