/*
 * Checks the chat file code in three layers: helpers that edit single lines and values, the strict
 * reader, and the append command. Append adds a user and an agent entry by working on the file's
 * text lines, so the layout of the file decides whether it can be extended. ReadChatStrict serves
 * both as a subject and as the means to verify what append stored. A file that cannot be read
 * strictly or extended must keep its exact bytes. The Append fixture fixes the clock through an
 * environment variable, which makes whole files comparable.
 */
#include "tools/vlm_chatfile.hpp"

#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_history.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Control characters other than tab, line feed and carriage return are dropped, while 0x7F stays
// because JSON allows it. Each undecodable byte gives one replacement character, so a three-byte
// sequence cut after two bytes gives two. "-n" and "-e" must come through as text, not as options.
TEST(EscapeJsonBody, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
      {std::string("n\0u\x01l\x1F\x7F", 7), "nul\x7F"},
      {"-n", "-n"},
      {"-e", "-e"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},
      {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
      {"surr\xED\xA0\x80", "surr\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(EscapeJsonBody(text), want) << text;
}

// JSON forbids ".5", "5." and "007", so they are rewritten to "0.5", "5.0" and "7" as text; digits
// after the point are kept, as in "0.50". Zero, a sign, a comma or a space gives null.
TEST(DurationValue, NumbersOrNull) {
  const std::pair<std::string, std::string> cases[] = {
      {"12.5", "12.5"}, {".5", "0.5"},     {"5.", "5.0"},   {"007", "7"},   {"00.50", "0.50"},
      {"0", "null"},    {"000", "null"},   {"0.0", "null"}, {"-3", "null"}, {"1,5", "null"},
      {"", "null"},     {"1.2.3", "null"}, {" 1", "null"},  {".", "null"},
  };
  for (const auto& [option, want] : cases) {
    EXPECT_EQ(DurationValue(option), want) << option;
    if (want != "null") {
      EXPECT_TRUE(ParseJson(DurationValue(option)).is_number());
    }
  }
}

// The empty list is opened only when it has the line to itself, and a comma after it survives. The
// stamp setter must step over escaped characters: in the last case the old value ends in an
// escaped backslash, and the quote after that pair is the closing one. A stamp that is not a
// string is left alone.
TEST(ChatLines, OpenCloseAndStamp) {
  EXPECT_EQ(OpenEmptyExchanges("  \"exchanges\": [] ,  "), "  \"exchanges\": [\n  ] ,");
  EXPECT_EQ(OpenEmptyExchanges("{\"exchanges\":[]}"), "{\"exchanges\":[]}");
  EXPECT_EQ(OpenEmptyExchanges("\"exchanges\": [1]"), "\"exchanges\": [1]");
  const std::pair<std::string, bool> brackets[] = {{"  ]", true},   {"]", true},      {"\t],  ", true},
                                                   {"  ]]", false}, {"  ] x", false}, {"", false}};
  for (const auto& [line, want] : brackets) EXPECT_EQ(IsCloseBracketLine(line), want) << line;
  EXPECT_EQ(SetUpdatedStamp("  \"updated\": \"old\",", "NEW"), "  \"updated\": \"NEW\",");
  EXPECT_EQ(SetUpdatedStamp("{\"updated\":\"a\",\"x\":1}", "N"), "{\"updated\": \"N\",\"x\":1}");
  EXPECT_EQ(SetUpdatedStamp("\"updated\": 5", "N"), "\"updated\": 5");
  EXPECT_EQ(SetUpdatedStamp("\"updated\": \"a\\\"b\\\\\",", "N"), "\"updated\": \"N\",");
}

// The scan looks at each position, not at pairs, so "--chat" can be the value of "--agent" and
// still be found as a name. The last element has no value after it, so asking for it gives the
// default.
TEST(HistOption, FirstMatchAndLastElementIsNoName) {
  THistoryRun run;
  run.options = {"--a", "1", "--a", "2", "--b"};
  EXPECT_EQ(HistOption(run, "--a"), "1");
  EXPECT_EQ(HistOption(run, "--b", "def"), "def");
  run.options = {"--agent", "--chat", "x"};
  EXPECT_EQ(HistOption(run, "--chat"), "x");
  EXPECT_EQ(HistOption(run, "--agent"), "--chat");
}

// A raw NUL byte in the file and an escaped one in a text are refused with different messages. The
// explicit length 17 covers the 16 characters of the JSON and the NUL, which a plain literal would
// lose.
TEST(ReadChatStrict, Refusals) {
  vt::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"exchanges\":[\"\xFF\"]}", "chat file is not valid UTF-8"},
      {std::string("{\"exchanges\":[]}\0", 17), "NUL in the chat file"},
      {"{\"exchanges\":[],}", "the chat file is not strict JSON (the lenient reader is the PHP helper)"},
      {"{} // note", "the chat file is not strict JSON (the lenient reader is the PHP helper)"},
      {"\"text\"", "unexpected JSON"},
      {"{\"exchanges\":{}}", "exchanges is not a list"},
      {"{\"exchanges\":[[]]}", "an exchange that is a list"},
      {"{\"exchanges\":[{\"role\":1}]}", "a field that is not a string: role"},
      {"{\"exchanges\":[{\"role\":\"user\",\"text\":[]}]}", "a field that is not a string: text"},
      {"{\"exchanges\":[{\"agent\":true,\"id\":\"x\"}]}", "a field that is not a string: agent"},
      {"{\"exchanges\":[{\"text\":\"a\\u0000b\"}]}", "NUL in a text"},
  };
  for (const auto& [text, message] : cases) {
    const std::string path = dir.Write("c.json", text);
    // The exception is caught by hand because its message is compared, which EXPECT_THROW cannot
    // do.
    try {
      ReadChatStrict(path);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EHistRefuse& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

// A string id must be in plain decimal form: no sign, space or leading zero, with 17 digits
// accepted and 18 refused. A number may be negative and reach the largest 64-bit value, but "3.0"
// and "1e2" are refused although they are whole. A null id takes the position in the list, counted
// from 1.
TEST(ReadChatStrict, Ids) {
  vt::TempDir dir;
  const std::pair<std::string, int64_t> accepted[] = {
      {"\"7\"", 7},
      {"7", 7},
      {"-4", -4},
      {"null", 1},
      {"9223372036854775807", INT64_MAX},
      {"\"12345678901234567\"", 12345678901234567},
  };
  for (const auto& [id, want] : accepted) {
    const TRows rows = ReadChatStrict(dir.Write("c.json", "{\"exchanges\":[{\"id\":" + id + "}]}"));
    ASSERT_EQ(rows.size(), 1u) << id;
    EXPECT_EQ(rows[0].id, want) << id;
  }
  for (const std::string id : {"\"07\"", "\"+7\"", "\"-7\"", "\" 7\"", "\"\"", "3.0", "1e2", "\"123456789012345678\"",
                               "9223372036854775808", "true", "{}"}) {
    const std::string path = dir.Write("c.json", "{\"exchanges\":[{\"id\":" + id + "}]}");
    EXPECT_THROW(ReadChatStrict(path), EHistRefuse) << id;
  }
}

// Elements that are not objects are skipped but still counted, so the first object is the fourth
// element and gets id 4. A timestamp of "0" counts as missing and gives way to ts, while "T2" wins
// over it. In the text, tab and 0x1F become spaces and a line feed becomes a backslash and "n",
// which keeps a row on one line.
TEST(ReadChatStrict, RowsOfAForeignFile) {
  vt::TempDir dir;
  const std::string path =
      dir.Write("c.json",
                "{\"exchanges\":[\"skip\",4,null,{\"role\":\"user\",\"timestamp\":\"0\",\"ts\":\"T1\","
                "\"text\":\"a\\tb\\nc\\u001fd\",\"extra\":[1]},{\"role\":\"agent\",\"agent\":\"x\","
                "\"timestamp\":\"T2\",\"ts\":\"T3\"}]}");
  const TRows rows = ReadChatStrict(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 4);
  EXPECT_EQ(rows[0].ts, "T1");
  EXPECT_EQ(rows[0].text, "a b\\nc d");
  EXPECT_EQ(rows[1].id, 5);
  EXPECT_EQ(rows[1].ts, "T2");
  EXPECT_EQ(rows[1].agent, "x");
  // A list at the top level, a null list, an empty file and a missing file all mean no rows, not a
  // refusal.
  EXPECT_TRUE(ReadChatStrict(dir.Write("a.json", "[1,2]")).empty());
  EXPECT_TRUE(ReadChatStrict(dir.Write("n.json", "{\"exchanges\":null}")).empty());
  EXPECT_TRUE(ReadChatStrict(dir.Write("e.json", "")).empty());
  EXPECT_TRUE(ReadChatStrict(dir.File("missing.json")).empty());
}

// ---- append

class Append : public ::testing::Test {
 protected:
  vt::TempDir dir;
  vt::ScopedEnv now{"CHAT_CLI_NOW", "2024-05-01T14:03:09Z"};
  // The path is a member so that a test can point Run at another file before calling it.
  std::string chat = dir.File("D/p/c.json");

  void SetUp() override {
    // Writing this file creates the chat's folder, which append does not do itself.
    dir.Write("D/p/.keep", "");
    // The explicit length keeps the NUL at the end, which would otherwise be lost from the
    // literal.
    dir.Write("u.txt", std::string("Fix the\ttabs\nplease \\o/\n\n\0", 26));
    dir.Write("a.txt", "Done: \"tabs\" fixed.\n");
  }

  // The defaults include values that need care: quotes in the project name must be escaped, and
  // the empty model is stored as null.
  THistoryResult Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--chat",      chat,     "--user-file", dir.File("u.txt"), "--agent-file", dir.File("a.txt"),
        "--agent",     "claude", "--agent-uc",  "CLAUDE",          "--project",    "proj \"one\"",
        "--chat-name", "c",      "--supplier",  "anthropic",       "--model",      "",
        "--duration",  "12.5",   "--style",     "plain",           "--mode",       "chat"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunHistory("append", args, "");
  }
};

TEST_F(Append, FirstAndSecondAppend) {
  ASSERT_EQ(Run().code, 0);
  EXPECT_EQ(vt::ReadAll(chat), vt::ReadAll(vt::FixturePath("history/first_append.json")));
  struct stat st {};
  ASSERT_EQ(::stat(chat.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  vt::ScopedEnv later("CHAT_CLI_NOW", "2024-05-02T08:00:00Z");
  ASSERT_EQ(Run().code, 0);
  const std::string text = vt::ReadAll(chat);
  // Each append adds two entries, so the second one starts at id 3. The separating comma stands on
  // its own line between the old and the new entries. The creation time stays while the update
  // time moves.
  EXPECT_NE(text.find("    }\n,\n    {\n      \"id\": 3,"), std::string::npos);
  EXPECT_NE(text.find("\"created\": \"2024-05-01T14:03:09Z\""), std::string::npos);
  EXPECT_NE(text.find("\"updated\": \"2024-05-02T08:00:00Z\""), std::string::npos);
  const TRows rows = ReadChatStrict(chat);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].id, 4);
  EXPECT_EQ(rows[3].ts, "2024-05-02T08:00:00Z");
}

TEST_F(Append, OneLineEmptyArrayIsOpened) {
  dir.Write("D/p/c.json", "{\n  \"updated\": \"x\",\n  \"exchanges\": [],\n  \"more\": 1\n}\n");
  ASSERT_EQ(Run().code, 0);
  const std::string text = vt::ReadAll(chat);
  EXPECT_NE(text.find("\"exchanges\": [\n    {"), std::string::npos);
  // The first entry of a freshly opened list must not be preceded by a separating comma, which
  // would break the JSON.
  EXPECT_EQ(text.find("\n,\n"), std::string::npos);
  EXPECT_EQ(ReadChatStrict(chat).size(), 2u);
  EXPECT_NE(text.find("\"updated\": \"2024-05-01T14:03:09Z\""), std::string::npos);
}

// Code 3 means the text layout cannot be extended, and code 9 means the strict reader refused. The
// last two rows use the same broken text: with the index on, the strict check comes first and
// gives 9; with it off, the result is 3.
TEST_F(Append, FilesItCannotExtendStayAsTheyWere) {
  const struct {
    std::string before;
    bool index;
    int code;
  } cases[] = {
      {"", true, 3},                                                             // zero bytes
      {"{\"schema_version\":1,\"updated\":\"x\",\"exchanges\":[]}\n", true, 3},  // one line
      {"{\n  \"a\": [\n  ],\n  \"exchanges\": [1]}\n", true, 3},                 // bracket line first
      {"{\n  \"exchanges\": [\n  ]\n", true, 9},                                 // not JSON: the strict check refuses
      {"{\n  \"exchanges\": [\n  ]\n", false, 3},                                // not JSON, no index: nothing written
  };
  for (const auto& c : cases) {
    vt::ScopedEnv index("HISTORY_CLI_NO_INDEX", c.index ? "0" : "1");
    dir.Write("D/p/c.json", c.before);
    EXPECT_EQ(Run().code, c.code) << c.before;
    EXPECT_EQ(vt::ReadAll(chat), c.before);
    struct stat st {};
    // The temporary file's name carries the process id, and RunHistory runs inside this process,
    // so getpid gives the matching name. No such file may remain after a failure.
    EXPECT_NE(::stat((chat + ".tmp" + std::to_string(::getpid())).c_str(), &st), 0);
  }
}

TEST_F(Append, MissingFolderAndUsage) {
  chat = dir.File("nowhere/c.json");
  EXPECT_EQ(Run().code, 3);
  EXPECT_FALSE(vt::WaitFor([&] { return ::access(chat.c_str(), F_OK) == 0; }, 1));
  // The missing option is reported before the named user file matters; "u" need not exist.
  const THistoryResult usage = RunHistory("append", {"--chat", chat, "--user-file", "u"}, "");
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "append needs --chat --user-file --agent-file\n");
}

// This file is also a single line, which alone would give code 3. The 9 shows that the strict
// reading comes before the attempt to extend the text.
TEST_F(Append, UnusualIdRefusesWithoutChange) {
  const std::string before = "{\"exchanges\":[{\"id\":\"07\",\"role\":\"user\",\"text\":\"x\"}]}\n";
  dir.Write("D/p/c.json", before);
  const THistoryResult r = Run();
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "an id of an unusual kind\n");
  EXPECT_EQ(vt::ReadAll(chat), before);
}

// Invalid bytes become replacement characters and the control byte disappears. The final line feed
// is removed from the text, but the carriage return before it stays.
TEST_F(Append, StoredTextsReadBack) {
  dir.Write("u.txt", "-n");
  dir.Write("a.txt", "bad \xC0\xAF bytes \xFF\x01 and \"quotes\"\r\n");
  ASSERT_EQ(Run({"--model", "m\x01"}).code, 0);
  const TRows rows = ReadChatStrict(chat);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "-n");
  EXPECT_EQ(rows[1].text, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD and \"quotes\"\r");
  EXPECT_NE(vt::ReadAll(chat).find("\"model\": null"), std::string::npos);
}

// The stamp comes from the environment. Without escaping, its first quote would end the string and
// the rest would be read as another member of the document.
TEST_F(Append, StampIsEscaped) {
  vt::ScopedEnv odd("CHAT_CLI_NOW", "x\", \"injected\": \"1");
  ASSERT_EQ(Run().code, 0);
  Json doc = ParseJson(vt::ReadAll(chat));
  EXPECT_FALSE(doc.contains("injected"));
  EXPECT_EQ(doc["created"], "x\", \"injected\": \"1");
}

}  // namespace
