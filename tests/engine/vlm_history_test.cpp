/*
 * Checks the history tool end to end: the Unicode category lookup, the word count built on such
 * categories, and RunHistory, which takes a subcommand, its arguments and a prompt and answers an
 * exit code plus the text for standard output and error. The build, sync and add tests work on a
 * chat JSON file in a temporary directory and on the index of rows kept for it. Behaviour also
 * depends on environment variables, so tests that rely on one pin it with ScopedEnv for their own
 * scope.
 */
#include "tools/vlm_history.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_chatindex.hpp"
#include "tools/vlm_unicat.hpp"

#include <gtest/gtest.h>

namespace {

// The expectations are fixed to Unicode 9.0, so a newer table would break them: U+1F6F4 is
// assigned there, while U+1F6F7 and U+1F929 are not and must give Cn. Noncharacters such as U+FDD0
// and values past the last code point, such as 0x110000, give Cn as well.
TEST(UnicodeCategory9, Lookups) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x41, "Lu"},     {0x1F, "Cc"},     {0x2028, "Zl"}, {0x2029, "Zp"},  {0x00A0, "Zs"},  {0x1F600, "So"},
      {0x1F929, "Cn"},  {0x1F92F, "Cn"},  {0x0378, "Cn"}, {0xFDD0, "Cn"},  {0xE000, "Co"},  {0x10FFFD, "Co"},
      {0x10FFFF, "Cn"}, {0x110000, "Cn"}, {0x180E, "Cf"}, {0x1F6F4, "So"}, {0x1F6F7, "Cn"},
  };
  for (const auto& [cp, want] : cases) EXPECT_EQ(UnicodeCategory9(cp), want) << std::hex << static_cast<uint32_t>(cp);
}

TEST(CountWords, Counts) {
  // Literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xA8" joined to "b" would be read as one escape.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"ok go ahead", 3},
      {"  two\twords\n", 2},
      {"a\xE2\x80\xA8"
       "b",
       1},  // U+2028 is passed over
      {"a\xE1\xA0\x8E"
       "b",
       1},  // U+180E too
      {"a\x01"
       "b\x7F"
       "c",
       1},  // controls neither end nor start a word
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       3},  // no-break and ideographic spaces
      {"\xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD", 2},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CountWords(text), want) << text;
  // These bytes are U+1F929, which the category test expects as Cn: text with an unassigned code
  // point is refused, not counted. The next line does the same for bytes that are not valid UTF-8.
  EXPECT_THROW(CountWords("wow \xF0\x9F\xA4\xA9"), EHistRefuse);
  EXPECT_THROW(CountWords("bad \xC0\xAF"), EHistRefuse);
}

THistoryResult Needs(const std::string& prompt) { return RunHistory("needs", {}, prompt); }

TEST(HistoryNeeds, Decisions) {
  // The variable is removed so that the prompt alone decides; a value such as "always" in the
  // caller's environment would override every row.
  vt::ScopedEnv mode("VELMORA_HISTORY", std::nullopt);
  const struct {
    std::string prompt;
    int code;
    std::string line;
  } cases[] = {
      {"ok go ahead", 0, "[AGENT] history: included (short prompt, 3 words)"},
      {"Make one new page for the docs site please\n\tand then style it", 0,
       "[AGENT] history: included (continuation opener)"},
      {"Andrew wants one new page for the docs site today", 1,
       "[AGENT] history: skipped (self-contained prompt, 10 words)"},
      {"Please fix the failing test in module x today", 1, "[AGENT] history: skipped (self-contained prompt, 9 words)"},
      {"Please fix the test that fails in module x today", 0, "[AGENT] history: included (back-reference)"},
      {"Please prewrite one new page for the docs site", 1,
       "[AGENT] history: skipped (self-contained prompt, 9 words)"},
      {"Give me one short overview of it all, a summary.", 0, "[AGENT] history: included (back-reference)"},
      {"[PLAN MODE] one two three four five six seven eight\nok", 0,
       "[AGENT] history: included (short prompt, 1 words)"},
      {"So make one new page for the docs site, as we said", 0, "[AGENT] history: included (continuation opener)"},
      {"Write a new page for the docs site (Now: 2025-01-31 10:00)", 1,
       "[AGENT] history: skipped (self-contained prompt, 8 words)"},
  };
  // Code 0 means history is included and 1 that it is skipped. The count in the message leaves
  // some text out: the line opened by [PLAN MODE] is not counted, which leaves one word, "ok", and
  // the trailing "(Now: ...)" is not counted either, which leaves 8.
  for (const auto& c : cases) {
    const THistoryResult r = Needs(c.prompt);
    EXPECT_EQ(r.code, c.code) << c.prompt;
    EXPECT_EQ(r.out, c.line + "\n") << c.prompt;
  }
}

// Only the exact lower-case values force a decision. "ALWAYS" and the empty value fall through to
// judging the prompt, whose 10 words make it self-contained.
TEST(HistoryNeeds, ModesTagAndRefusal) {
  const std::string long_prompt = "Write a new page for the docs site right now";
  const struct {
    std::optional<std::string> mode;
    int code;
    std::string line;
  } cases[] = {
      {"always", 0, "[CLAUDE] history: included (VELMORA_HISTORY=always)\n"},
      {"never", 1, "[CLAUDE] history: skipped (VELMORA_HISTORY=never)\n"},
      {"ALWAYS", 1, "[CLAUDE] history: skipped (self-contained prompt, 10 words)\n"},
      {"", 1, "[CLAUDE] history: skipped (self-contained prompt, 10 words)\n"},
  };
  for (const auto& c : cases) {
    vt::ScopedEnv mode("VELMORA_HISTORY", c.mode);
    const THistoryResult r = RunHistory("needs", {"--agent", "CLAUDE"}, long_prompt);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.line);
  }
  // The text that makes CountWords throw comes back from RunHistory as code 9, with the reason in
  // err and nothing in out, so a caller can tell a refusal from a plain "skipped".
  const THistoryResult refused = Needs("wow \xF0\x9F\xA4\xA9");
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Unicode 9.0"), std::string::npos);
}

TEST(RunHistory, UsageComplaints) {
  const std::pair<std::string, std::string> cases[] = {
      {"build", "build needs --chat\n"},
      {"sync", "sync needs --chat\n"},
      {"add", "add needs --chat and --text-file\n"},
      {"Append", "usage: history_cli.php needs|build|sync|add ...\n"},
      {"", "usage: history_cli.php needs|build|sync|add ...\n"},
  };
  for (const auto& [sub, err] : cases) {
    // The option is passed without a value, which counts as not given. An unknown or empty
    // subcommand gets the general usage line instead, also with code 2.
    const THistoryResult r = RunHistory(sub, {"--chat"}, "");
    EXPECT_EQ(r.code, 2) << sub;
    EXPECT_EQ(r.err, err) << sub;
    EXPECT_EQ(r.out, "");
  }
}

// Each test gets its own directory, and the chat file does not exist until the test writes it.
class HistoryBuild : public ::testing::Test {
 protected:
  vt::TempDir dir;
  std::string chat = dir.File("D/p/c.json");
  void SetUp() override { dir.Write("D/p/.keep", ""); }
  // Puts --chat first and appends the extra arguments. The default prompt is one short word, so
  // tests that are not about the prompt can leave it out.
  THistoryResult Build(std::vector<std::string> extra, const std::string& prompt = "x") {
    std::vector<std::string> args = {"--chat", chat};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunHistory("build", args, prompt);
  }
};

TEST_F(HistoryBuild, WithoutIndex) {
  vt::ScopedEnv off("HISTORY_CLI_NO_INDEX", "1");
  // With neither index nor chat file, JSON output is still a valid empty array with code 0, while
  // the text form below prints nothing and answers 1.
  const THistoryResult json = Build({"--format", "json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "[AGENT] history: whole tail (no index)\n");
  const THistoryResult text = Build({"--agent", "GEM"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "[GEM] history: whole tail (no index)\n");
}

TEST_F(HistoryBuild, WithIndex) {
  vt::ScopedEnv on("HISTORY_CLI_NO_INDEX", std::nullopt);
  // A limit that is not a number must not fail the build or cut rows: both exchanges still come
  // out below.
  vt::ScopedEnv size("MAX_HISTORY", "abc");
  dir.Write("D/p/c.json",
            "{\"exchanges\":[{\"role\":\"user\",\"text\":\"kumquat jam\"},"
            "{\"role\":\"agent\",\"agent\":\"claude\",\"text\":\"sweet\"}]}");
  // The exchanges carry no ids and are numbered 1 and 2 by position. The role "agent" becomes
  // "assistant" in JSON, and asking for pointer mode still gives the content inline.
  const THistoryResult json = Build({"--format", "json", "--mode", "pointer", "--agent", "C"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "[{\"role\":\"user\",\"content\":\"kumquat jam\"},"
            "{\"role\":\"assistant\",\"content\":\"sweet\"}]\n");
  EXPECT_EQ(json.err,
            "[C] chat index: rebuilt c.json (0 -> 2 rows, json has 2)\n"
            "[C] history: inline-json ids=1,2\n");
  // The file has not changed since the last build, so err must hold no second "rebuilt" line.
  const THistoryResult text = Build({});
  EXPECT_EQ(text.err, "[AGENT] history: inline ids=1,2\n");
  EXPECT_NE(text.out.find("#2 Claude: sweet\n\n"), std::string::npos);

  // A fractional id cannot name a row, so the whole build is refused with code 9 and prints no
  // part of the history.
  dir.Write("D/p/c.json", "{\"exchanges\":[{\"id\":1.5}]}");
  const THistoryResult refused = Build({});
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "an id of an unusual kind\n");
}

// The index can be used here but has no rows, so the message must say "index empty" and not "no
// index".
TEST_F(HistoryBuild, EmptyChatFallsBackToTheFile) {
  vt::ScopedEnv on("HISTORY_CLI_NO_INDEX", std::nullopt);
  dir.Write("D/p/c.json", "{\n  \"exchanges\": [\n  ]\n}\n");
  const THistoryResult r = Build({"--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "[AGENT] history: whole tail (index empty)\n");
}

TEST(HistoryAdd, IdsAndMissingText) {
  vt::ScopedEnv on("HISTORY_CLI_NO_INDEX", std::nullopt);
  vt::TempDir dir;
  const std::string chat = dir.File("D/p/c.json");
  dir.Write("D/p/.keep", "");
  const std::string text = dir.Write("t.txt", "added text");
  // "12x" is not read as 12: the row is stored under id 0, where FetchRows finds it below.
  EXPECT_EQ(RunHistory("add", {"--chat", chat, "--text-file", text, "--id", "12x"}, "").code, 0);
  EXPECT_EQ(
      RunHistory("add",
                 {"--chat", chat, "--text-file", dir.File("none"), "--id", "7", "--role", "agent", "--agent", "a"}, "")
          .code,
      0);
  ResetIndexState();
  // Asks for both ids at once; the second row shows that an unreadable text file still adds a row,
  // with empty text and its agent kept.
  const TRows rows = FetchRows(chat, {0, 7});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "added text");
  EXPECT_EQ(rows[0].agent, "");
  EXPECT_EQ(rows[1].text, "");
  EXPECT_EQ(rows[1].agent, "a");
  // Sync makes the index follow the file: the two added rows give way to the single exchange,
  // hence "2 -> 1".
  dir.Write("D/p/c.json", "{\"exchanges\":[{\"text\":\"only\"}]}");
  const THistoryResult sync = RunHistory("sync", {"--chat", chat, "--agent", "Z"}, "");
  EXPECT_EQ(sync.code, 0);
  EXPECT_EQ(sync.out, "[Z] chat index: rebuilt c.json (2 -> 1 rows, json has 1)\n");
}

}  // namespace
