/*
 * Checks what happens to an agent's reply file once the agent has finished. CleanReply works out
 * the elapsed time, cleans the text by agent name, replaces the file only if the text changed and,
 * for ollama, appends a JSON line to a usage log. The string helpers behind these steps are tested
 * first, on tables of input and expected output. AppendSigninHint is separate: it adds advice to a
 * short reply that reads like a login error.
 */
#include "loop/vlm_clean.hpp"

#include "common/file_util.hpp"
#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// A single char, so an expression has to begin with std::string{kEsc}; kEsc + "[0m" would be
// pointer arithmetic.
const char kEsc = '\x1B';

TEST(CleanReply, CsiSequences) {
  // A sequence goes only if digits and semicolons lead to an m or a capital letter; a "?", another
  // small letter or a missing end leaves it whole. In the doubled escape the first one stays and
  // the second starts the sequence.
  const std::pair<std::string, std::string> cases[] = {
      {std::string{kEsc} + "[1;32mhello" + kEsc + "[0m", "hello"},
      {std::string{kEsc} + "[?25l", std::string{kEsc} + "[?25l"},
      {std::string{kEsc} + "[2K" + kEsc + "[Gx", "x"},
      {std::string{kEsc} + "[3h", std::string{kEsc} + "[3h"},  // lower-case final other than m
      {std::string{kEsc} + "[12", std::string{kEsc} + "[12"},  // cut at the end
      {std::string{kEsc} + kEsc + "[mA", std::string{kEsc} + "A"},
      {"plain [0m", "plain [0m"},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(StripCsiSequences(text), clean);
}

TEST(CleanReply, LineTests) {
  // The line must start with digits, then s or h, then a space. A bare "12s" fails for want of
  // that space, and "12m 3s" does not count either.
  const std::pair<std::string, bool> durations[] = {
      {"12s elapsed", true}, {"3h ", true},  {"12s", false},     {"12m 3s", false},
      {"s x", false},        {"7sx", false}, {"0s total", true}, {" 5s x", false},
  };
  for (const auto& [line, is] : durations) EXPECT_EQ(IsDurationLine(line), is) << line;

  // Order matters for paired words: "warning" before "color" is noise, the reverse is ordinary
  // text. Letter case does not matter there.
  const std::pair<std::string, bool> noise[] = {
      {"Ripgrep is not available. Falling back to GrepTool.", true},
      {"Warning: basic terminal detected", true},
      {"warning: no colour support, no COLOR either", true},
      {"The color is blue", false},
      {"color first, then warning: later", false},
      {"Using a terminal with TRUE COLOR", true},
      {"answer", false},
  };
  for (const auto& [line, is] : noise) EXPECT_EQ(IsGeminiNoiseLine(line), is) << line;
}

TEST(CleanReply, AgentTexts) {
  struct Case {
    std::string agent, text, clean;
  };
  const std::string green = std::string{kEsc} + "[32m";
  // The agent name is compared with case, so "Ollama" gets no cleaning. For ollama, escapes and
  // carriage returns go first, which lets a coloured "3s " be recognised, and only a duration on
  // the last line is dropped. Gemini loses its noise lines but keeps durations.
  const Case cases[] = {
      {"claude", green + "x\r\n", green + "x\r\n"},
      {"Ollama", green + "x", green + "x"},
      {"ollama", "", ""},
      {"ollama", "one", "one"},
      {"ollama", "one\n", "one\n"},
      {"ollama", "a\r\nb\r\n", "a\nb\n"},
      {"ollama", "answer\n" + green + "3s \n", "answer\n"},
      {"ollama", "answer\n3s total", "answer\n"},  // the kept line's line feed stays
      {"ollama", "3s mid\nanswer\n", "3s mid\nanswer\n"},
      {"ollama", "a\n\n\n", "a\n\n\n"},
      {"gemini",
       "Ripgrep is not available. Falling back to GrepTool.\nline 1\n"
       "Warning: basic terminal detected\nline 2",
       "line 1\nline 2"},
      {"gemini", "3s left\n", "3s left\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CleanAgentText(tc.agent, tc.text), tc.clean) << tc.text;
}

TEST(CleanReply, ElapsedText) {
  // Tenths are cut off, not rounded: 12345678901 ns holds 123 whole tenths, giving "12.3", and
  // 99999999 ns holds none, giving "0". Below one second there is no leading zero, and negative
  // spans are cut towards zero.
  const std::pair<int64_t, std::string> cases[] = {
      {12345678901LL, "12.3"}, {10000000000LL, "10.0"}, {500000000, ".5"}, {40000000, "0"},     {99999999, "0"},
      {100000000, ".1"},       {-1500000000LL, "-1.5"}, {-50000000, "0"},  {-500000000, "-.5"}, {0, "0"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(ElapsedText(ns), text) << ns;
}

TEST(CleanReply, JsonEscapeText) {
  // Slashes, 0x7F and UTF-8 bytes pass through unchanged. The control-byte case passes its length
  // because a literal that starts with a NUL would otherwise make an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\tc", "a\\\"b\\tc"},
      {"x/y\\z", "x/y\\\\z"},
      {std::string("\0\x0B\x1F\x7F", 4), "\\u0000\\u000b\\u001f\x7F"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(JsonEscapeText(text), escaped);
}

// One reply file in its own temporary folder, with options a test may alter before it calls Clean.
// The usage log is only named here, so its existence afterwards proves that a line was written.
struct Reply {
  vt::TempDir dir;
  TCleanOptions options;
  explicit Reply(const std::string& agent, const std::string& text) {
    options.agent = agent;
    options.out_file = dir.Write("t.out", text, 0640);
    options.usage_log = dir.File("ollama_usage.jsonl");
    // Must not be 0, which CleanReply refuses as a missing start time. The end lies 12345678901 ns
    // later, hence the "12.3" in the tests.
    options.start_ns = 1000000000;
    options.end_ns = options.start_ns + 12345678901LL;
  }
  int Clean(std::string& elapsed, std::string& error) { return CleanReply(options, elapsed, error); }
};

TEST(CleanReply, OllamaReplyIsRewrittenAndLogged) {
  Reply r("ollama", std::string{kEsc} + "[1mHello" + kEsc + "[0m there\r\n12s \n");
  r.options.model = "m\"1\t";
  r.options.project = "p\xC3\xA9";
  r.options.chat = "c";
  r.options.prompt_chars = 7;
  r.options.ts = "2026-01-02T03:04:05";
  std::string elapsed, error;
  ASSERT_EQ(r.Clean(elapsed, error), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(elapsed, "12.3");
  EXPECT_EQ(vt::ReadAll(r.options.out_file), "Hello there\n");
  struct stat st {};
  ASSERT_EQ(::stat(r.options.out_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);    // the rewrite keeps the reply's mode
  ASSERT_EQ(r.Clean(elapsed, error), 0);  // a second run appends a second line
  // Token counts are characters divided by 4, rounded down: 7 prompt characters give 1, and the 12
  // bytes of the cleaned "Hello there\n" give 3. The milliseconds come from the shortened "12.3",
  // so they read 12300 and not 12345.
  const std::string line =
      "{\"ts\":\"2026-01-02T03:04:05\",\"model\":\"m\\\"1\\t\",\"project\":\"p\xC3\xA9\","
      "\"chat\":\"c\",\"prompt_tokens\":1,\"output_tokens\":3,\"total_ms\":12300}\n";
  EXPECT_EQ(vt::ReadAll(r.options.usage_log), line + line);
  ASSERT_EQ(::stat(r.options.usage_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(CleanReply, AReaderOfTheOldReplyIsNeverCutShort) {
  const std::string text = std::string(70000, 'a') + "\n3s \n";
  Reply r("ollama", text);
  // Opened before the cleaning, so it stays on the old file while the path moves on to a new one.
  // Truncating in place would leave this reader with a shortened text.
  const UniqueFd reader(::open(r.options.out_file.c_str(), O_RDONLY));
  ASSERT_TRUE(reader.Valid());
  std::string elapsed, error;
  ASSERT_EQ(r.Clean(elapsed, error), 0);
  EXPECT_EQ(vt::ReadAll(r.options.out_file), std::string(70000, 'a') + "\n");
  // One spare byte, so that pread would also reveal a file that had grown.
  std::string seen(text.size() + 1, '\0');
  EXPECT_EQ(::pread(reader.Get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(text.size()));
  seen.resize(text.size());
  EXPECT_EQ(seen, text);
  // No temporary file is left beside the reply.
  for (const auto& entry : std::filesystem::directory_iterator(r.dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "t.out" || name == "ollama_usage.jsonl") << name;
  }
}

TEST(CleanReply, UnchangedReplyKeepsItsFile) {
  Reply r("ollama", "already clean\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(r.options.out_file.c_str(), &before), 0);
  std::string elapsed, error;
  ASSERT_EQ(r.Clean(elapsed, error), 0);
  ASSERT_EQ(::stat(r.options.out_file.c_str(), &after), 0);
  // The inode shows that the file was not replaced, the times that it was not written in place;
  // either check alone would miss the other case.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST(CleanReply, OtherAgentsAreNotLogged) {
  // Holds both an escape and a duration line, each of which would be removed for ollama.
  Reply r("claude", std::string{kEsc} + "[1mx\n3s \n");
  std::string elapsed, error;
  ASSERT_EQ(r.Clean(elapsed, error), 0);
  EXPECT_EQ(elapsed, "12.3");
  EXPECT_EQ(vt::ReadAll(r.options.out_file), std::string{kEsc} + "[1mx\n3s \n");
  EXPECT_FALSE(IsNonFolder(r.options.usage_log));
}

TEST(CleanReply, Refusals) {
  Reply r("ollama", "x\n3s \n");
  std::string elapsed = "stale", error;
  // The refusal comes before the file is touched, and the stale elapsed text is reset to "0". A
  // start of 1 below gets past this check, so the second refusal is due to the missing file.
  r.options.start_ns = 0;
  EXPECT_EQ(r.Clean(elapsed, error), 2);
  EXPECT_EQ(error, "no start time");
  EXPECT_EQ(elapsed, "0");
  EXPECT_EQ(vt::ReadAll(r.options.out_file), "x\n3s \n");
  r.options.start_ns = 1;
  r.options.out_file = r.dir.File("gone.out");
  EXPECT_EQ(r.Clean(elapsed, error), 2);
  EXPECT_EQ(error, "output file not found");
  EXPECT_FALSE(IsNonFolder(r.options.usage_log));
}

TEST(CleanReply, UnwritableUsageLogIsIgnored) {
  Reply r("ollama", "x\n");
  // The parent folders do not exist, so the log cannot be opened; the reply still counts as
  // cleaned, with no error text.
  r.options.usage_log = r.dir.File("no/such/dir/usage.jsonl");
  r.options.end_ns = 0;  // now
  std::string elapsed, error;
  EXPECT_EQ(r.Clean(elapsed, error), 0);
  EXPECT_EQ(error, "");
  EXPECT_NE(elapsed, "0");
}

TEST(SigninHint, ShortRepliesWithALoginError) {
  const std::string hint =
      "\n\n[VELMORA] claude is installed but not signed in. Sign in once: on the CLAUDE card "
      "click \"Open claude CLI in a new terminal\" and sign in when it asks (/login or /auth "
      "opens the browser). Ollama needs no sign-in.\n";
  // Brings a text to an exact byte length, to test both sides of the size limit.
  auto padded = [](std::string text, size_t size) {
    text.resize(size, 'x');
    return text;
  };
  struct Case {
    std::string reply;
    bool hinted;
  };
  // A reply of 799 bytes still gets the hint and one of 800 does not, so a long answer that merely
  // mentions /login is left alone. The phrases match in either case.
  const Case cases[] = {
      {padded("Please run /login\n", 799), true},
      {padded("Please run /login\n", 800), false},
      {"Error: NOT AUTHENTICATED", true},
      {"ok\nrun `claude auth`\n", true},
      {"try: run gemini login", true},
      {"set GEMINI_API_KEY first", true},
      {"gemini_api_key", true},
      {"all fine here", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    vt::TempDir dir;
    const std::string file = dir.Write("r.out", tc.reply);
    std::string error = "stale";
    EXPECT_EQ(AppendSigninHint("claude", "CLAUDE", file, error), 0);
    EXPECT_EQ(error, "");
    std::string expected = tc.reply;
    if (tc.hinted) expected.append(hint);
    EXPECT_EQ(vt::ReadAll(file), expected) << tc.reply;
  }
  std::string error;
  // A missing reply file is not an error here.
  EXPECT_EQ(AppendSigninHint("claude", "CLAUDE", "/nonexistent/r.out", error), 0);
}

}  // namespace
