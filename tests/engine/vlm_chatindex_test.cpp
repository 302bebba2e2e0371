/*
 * Exercises a full-text index of chat turns, held in a SQLite file one folder above the folder of
 * the chat JSON. The fixture tests write a chat with ChatText or add rows singly, then look at row
 * counts, rows fetched by id, or the ids selected for a prompt. A sync comes before each selection
 * that expects hits, because a new JSON file has no rows yet. Library names and availability
 * outlive a single call, so the test that changes them ends on a list that loads. The plain TESTs
 * need no database: they check how a prompt is stripped and turned into a query.
 */
#include "tools/vlm_chatindex.hpp"

#include "support/history_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// A chat file of `turns` turns (odd ids user, even ids agent) with the given
// texts by id, "filler words here" elsewhere.
std::string ChatText(int turns, const std::map<int, std::string>& texts = {}) {
  // Texts go in without JSON escaping, so a quote or backslash in one would break the file. With 0
  // turns the array is empty.
  std::string out = "{\"exchanges\":[";
  for (int id = 1; id <= turns; ++id) {
    const auto it = texts.find(id);
    out += (id > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(id) + ",\"role\":\"" +
           (id % 2 ? "user" : "agent") + "\",\"agent\":\"" + (id % 2 ? "" : "claude") + "\",\"text\":\"" +
           (it == texts.end() ? "filler words here" : it->second) + "\"}";
  }
  return out + "]}";
}

using ChatIndex = vt::IndexedChatTest;

TEST_F(ChatIndex, SyncRebuildsOnlyWhenCountsDiffer) {
  dir.Write("D/p/c.json", ChatText(10));
  EXPECT_EQ(SyncChatIndex(chat, "CLAUDE"), "[CLAUDE] chat index: rebuilt c.json (0 -> 10 rows, json has 10)\n");
  EXPECT_EQ(SyncChatIndex(chat, "CLAUDE"), "");
  // Only the counts are compared: 10 rows against 10 exchanges means no rebuild, so an edited text
  // stays out of the index until the number of turns changes.
  dir.Write("D/p/c.json", ChatText(10, {{3, "changed"}}));
  EXPECT_EQ(SyncChatIndex(chat, "CLAUDE"), "");
  dir.Write("D/p/c.json", ChatText(12));
  EXPECT_EQ(SyncChatIndex(chat, "CLAUDE"), "[CLAUDE] chat index: rebuilt c.json (10 -> 12 rows, json has 12)\n");
  EXPECT_EQ(IndexRowCount(chat), 12);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("D/.chat_index.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // An exchange that is an array instead of an object makes the sync throw rather than index part
  // of the file.
  dir.Write("D/p/c.json", "{\"exchanges\":[[]]}");
  EXPECT_THROW(SyncChatIndex(chat, "X"), EHistRefuse);
}

TEST_F(ChatIndex, AddRowBodiesAndChatDoubleUnderscore) {
  AddIndexRow(chat, 1, "user", "", "T", "a\tb\nc\n");
  AddIndexRow(chat, 2, "agent", "x", "T", "line\x1F");
  // Rows come back in id order, not in the order asked for. A tab is stored as a space, an inner
  // line feed as a backslash and an n, and the final line feed is dropped.
  const TRows rows = FetchRows(chat, {2, 1});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "a b\\nc");
  EXPECT_EQ(rows[0].ts, "");
  EXPECT_EQ(rows[1].text, "line\x1F");
  EXPECT_EQ(rows[1].agent, "x");

  // For a name with "chat__" the single add stores nothing, yet a full sync still fills in both
  // turns.
  const std::string special = dir.File("D/p/chat__x.json");
  AddIndexRow(special, 1, "user", "", "T", "t");
  EXPECT_EQ(IndexRowCount(special), 0);
  dir.Write("D/p/chat__x.json", ChatText(2));
  EXPECT_NE(SyncChatIndex(special, "A"), "");
  EXPECT_EQ(IndexRowCount(special), 2);
}

TEST_F(ChatIndex, PathsAreBoundNotSpliced) {
  // The quotes and the "--" would end or cut a statement built by joining strings. Both chats use
  // id 1, so a lost path filter would show up as a second row.
  const std::string odd = dir.File("D/p/it's \"x\" OR 1=1; --.json");
  AddIndexRow(odd, 1, "user", "", "T", "quoted path");
  AddIndexRow(chat, 1, "user", "", "T", "other chat");
  const TRows rows = FetchRows(odd, {1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "quoted path");
  EXPECT_EQ(IndexRowCount(odd), 1);
}

TEST_F(ChatIndex, SelectPairsHitsAndRecent) {
  dir.Write("D/p/c.json", ChatText(12, {{5, "deploy staging"}, {8, "deploy staging"}}));
  SyncChatIndex(chat, "A");
  // Hit 5 brings its answer 6, hit 8 its question 7, and the newest two pairs add 9 to 12. With a
  // limit of 1 only the newest pair fits, so recent turns take their place before hits do.
  EXPECT_EQ(SelectIds(chat, "deploy", 6), (TIdArr{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(SelectIds(chat, "nothing matches", 6), (TIdArr{9, 10, 11, 12}));
  EXPECT_EQ(SelectIds(chat, "deploy", 1), (TIdArr{11, 12}));
  EXPECT_TRUE(SelectIds(dir.File("D/p/none.json"), "deploy", 6).empty());
}

TEST_F(ChatIndex, SelectKeepsFourBestHitPairs) {
  std::map<int, std::string> texts;
  for (int id : {3, 9, 15, 21, 27}) texts[id] = "kumquat";
  dir.Write("D/p/c.json", ChatText(40, texts));
  SyncChatIndex(chat, "A");
  // The hits lie far from the end, so no pair overlaps the recent turns: 4 hit pairs and 2 recent
  // pairs make 12 ids.
  const TIdArr ids = SelectIds(chat, "kumquat", 20);
  // Four of the five hits keep their pairs; the recent four are added.
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(std::vector<int64_t>(ids.end() - 4, ids.end()), (TIdArr{37, 38, 39, 40}));
  EXPECT_EQ(SelectIds(chat, "kumquat", 2), (TIdArr{37, 38, 39, 40}));
}

TEST_F(ChatIndex, SwitchedOffOrMissing) {
  dir.Write("D/p/c.json", ChatText(2));
  const std::pair<std::optional<std::string>, bool> env_cases[] = {
      {"1", false}, {"yes", false}, {"0", true}, {"", true}, {std::nullopt, true}};
  for (const auto& [value, want] : env_cases) {
    vt::ScopedEnv env("HISTORY_CLI_NO_INDEX", value);
    ResetIndexState();
    EXPECT_EQ(IndexAvailable(), want) << value.value_or("(unset)");
  }
  const std::vector<std::string> libraries[] = {{"libno-such-sqlite.so.0"}, {VELMORA_SQLITE_NO_FTS5}};
  for (const auto& names : libraries) {
    SetSqliteLibraryNames(names);
    // Without a usable library each call turns into a quiet no-op: empty text, no ids, no
    // exception.
    EXPECT_FALSE(IndexAvailable()) << names[0];
    EXPECT_EQ(SyncChatIndex(chat, "A"), "");
    EXPECT_TRUE(SelectIds(chat, "x", 6).empty());
    AddIndexRow(chat, 1, "user", "", "T", "x");
  }
  // Names are tried in order, so the missing first one is passed over. The count of 0 then shows
  // that the earlier adds were not kept for later.
  SetSqliteLibraryNames({"libno-such-sqlite.so.0", "libsqlite3.so.0"});
  EXPECT_TRUE(IndexAvailable());
  EXPECT_EQ(IndexRowCount(chat), 0);
}

TEST_F(ChatIndex, NoDatabaseAtTheRoot) {
  EXPECT_EQ(IndexPath("/p/c.json"), "/.chat_index.db");
  EXPECT_EQ(IndexPath("D/p/c.json"), "D/.chat_index.db");
  // The index of this chat would land directly in the root folder, and the add must not create it
  // there.
  AddIndexRow("/velmora-test-no-parent/c.json", 1, "user", "", "T", "x");
  struct stat st {};
  EXPECT_NE(::stat("/.chat_index.db", &st), 0);
}

TEST(NormalisePrompt, HeadersAndNotes) {
  // A header counts only at the very start, in capitals, with a word before MODE and a space after
  // the bracket; its whole line goes. A note needs a digit after "(Now: " and a closing bracket,
  // and is cut up to the first one, so the nested case leaves just " end".
  const std::pair<std::string, std::string> cases[] = {
      {"[PLAN MODE] do it\nnext", "next"},
      {"[plan MODE] do it", "[plan MODE] do it"},
      {"[X MODE]text", "[X MODE]text"},
      {"[X MODE] text", ""},
      {"[MODE] text", "[MODE] text"},
      {"a\n[PLAN MODE] x", "a\n[PLAN MODE] x"},
      {"fix it (Now: 2025-01-31 10:00) please", "fix it  please"},
      {"(Now: soon) x", "(Now: soon) x"},
      {"(Now: 2025-01-31", "(Now: 2025-01-31"},
      {"(Now: 2025-01-31 open (Now: 2024-01-01 z) end", " end"},
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(NormalisePrompt(prompt), want) << prompt;
}

TEST(BuildIndexQuery, Keywords) {
  // Common words, numbers and short pieces drop out, repeats count once, and 12 terms are the
  // limit, so "mmmm" is lost. Each term is quoted, which keeps a typed OR from acting as an
  // operator.
  const std::pair<std::string, std::string> cases[] = {
      {"The deploy script fails with exit code 137 on staging staging",
       "\"deploy\" OR \"script\" OR \"fails\" OR \"exit\" OR \"code\" OR \"staging\""},
      {"what about this?", ""},
      {"Caf\xC3\xA9s 9lives x\"y OR \"drop\"", "\"drop\""},
      {"[PLAN MODE] header words\nbody", "\"body\""},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm",
       "\"aaaa\" OR \"bbbb\" OR \"cccc\" OR \"dddd\" OR \"eeee\" OR \"ffff\" OR \"gggg\" OR "
       "\"hhhh\" OR \"iiii\" OR \"jjjj\" OR \"kkkk\" OR \"llll\""},
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(BuildIndexQuery(prompt), want) << prompt;
}

}  // namespace
