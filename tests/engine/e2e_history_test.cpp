// The history mode as the web app and the agent loop drive it: appends that
// jq and sqlite3 read back, refusals that leave the file alone, parallel
// appends, the needs decision and the rendered history.
#include "common/sha256.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include <set>

namespace {

// Runs vlmengine history with args appended and four environment variables removed, so that
// settings in the developer's own shell cannot change the outcome. opts is taken by value, so the
// names pushed onto unset stay inside this call. A test that needs HISTORY_CLI_NO_INDEX set has to
// call vt::Run itself, as IndexOffMissingChat does.
vt::RunResult HistoryEngine(const std::vector<std::string>& args, vt::RunOptions opts = {}) {
  std::vector<std::string> argv = {vt::BinPath("vlmengine"), "history"};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.unset.push_back("VLMENGINE_ADAPTERS");
  opts.unset.push_back("HISTORY_CLI_NO_INDEX");
  opts.unset.push_back("VELMORA_HISTORY");
  opts.unset.push_back("MAX_HISTORY");
  return vt::Run(argv, opts);
}

vt::RunResult Shell(const std::string& command, const std::string& cwd) {
  vt::RunOptions opts;
  opts.cwd = cwd;
  return vt::Run({"/bin/sh", "-c", command}, opts);
}

// GoogleTest builds a new fixture object per test, so each test starts with its own folder and no
// chat. The chat lies in D/p, and the tests look for its index one level up, at D/.chat_index.db.
class HistoryCli : public ::testing::Test {
 protected:
  // Has to stay declared before chat: members are initialised in declaration order, and chat is
  // computed from dir.
  vt::TempDir dir;
  std::string chat = dir.File("D/p/c.json");

  void SetUp() override {
    // The placeholder makes D/p exist while c.json does not, so the first Append has to create the
    // chat itself.
    dir.Write("D/p/.keep", "");
    // The two texts carry a tab, a line break, a backslash and double quotes, which JSON has to
    // escape. The index rows checked later show the tab as a space and the inner line break as a
    // backslash followed by n, with the final line break gone.
    dir.Write("u.txt", "Fix the\ttabs\nplease \\o/\n");
    dir.Write("a.txt", "Done: \"tabs\" fixed.\n");
  }

  // Adds one turn, which is a user exchange and an agent exchange, so the ids grow by two per
  // call. CHAT_CLI_NOW fixes the time written to the file; without it the comparison with the
  // stored golden file could not be byte for byte.
  vt::RunResult Append(const std::string& now = "2024-05-01T14:03:09Z") {
    vt::RunOptions opts;
    opts.env["CHAT_CLI_NOW"] = now;
    return HistoryEngine({"append",
                          "--chat",
                          chat,
                          "--user-file",
                          dir.File("u.txt"),
                          "--agent-file",
                          dir.File("a.txt"),
                          "--agent",
                          "claude",
                          "--agent-uc",
                          "CLAUDE",
                          "--project",
                          "proj \"one\"",
                          "--chat-name",
                          "c",
                          "--supplier",
                          "anthropic",
                          "--model",
                          "",
                          "--duration",
                          "12.5",
                          "--style",
                          "plain",
                          "--mode",
                          "chat"},
                         opts);
  }
};

TEST_F(HistoryCli, AppendGoldenJqAndSqlite) {
  const vt::RunResult first = Append();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(vt::ReadAll(chat), vt::ReadAll(vt::FixturePath("history/first_append.json")));
  struct stat st {};
  ASSERT_EQ(::stat(chat.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // With -e, jq exits non-zero when the result is false or null, so the exit code alone carries
  // the check.
  EXPECT_EQ(Shell("jq -e '.exchanges | length == 2' D/p/c.json", dir.path()).exit_code, 0);

  ASSERT_EQ(Append("2024-05-02T08:00:00Z").exit_code, 0);
  const std::string second = vt::ReadAll(chat);
  const std::string golden = vt::ReadAll(vt::FixturePath("history/first_append.json"));
  // Everything before the closing bracket stays, apart from `updated`.
  const std::string head = golden.substr(0, golden.rfind("  ]"));
  std::string expected_head = head;
  // 33 is the length of the quoted key, the colon and space, and the quoted time: 9 + 2 + 22. The
  // new text is equally long, and find takes only the first match, so later times in the file are
  // not touched.
  expected_head.replace(expected_head.find("\"updated\": \"2024-05-01T14:03:09Z\""), 33,
                        "\"updated\": \"2024-05-02T08:00:00Z\"");
  EXPECT_EQ(second.substr(0, expected_head.size()), expected_head);
  // 21 bytes cover the comma, the opening of the next object and its id, so the third exchange has
  // to start exactly where the old content ends.
  EXPECT_EQ(second.substr(expected_head.size(), 21), ",\n    {\n      \"id\": 3");
  const vt::RunResult ids = Shell("jq -c '[.exchanges[].id]' D/p/c.json", dir.path());
  EXPECT_EQ(ids.out, "[1,2,3,4]\n");
  // sqlite3 separates columns with a vertical bar by default, which gives the id|role|body rows
  // expected below.
  const vt::RunResult rows = Shell("sqlite3 D/.chat_index.db 'select id,role,body from ex order by id'", dir.path());
  EXPECT_EQ(rows.out,
            "1|user|Fix the tabs\\nplease \\o/\n2|agent|Done: \"tabs\" fixed.\n"
            "3|user|Fix the tabs\\nplease \\o/\n4|agent|Done: \"tabs\" fixed.\n");
}

TEST_F(HistoryCli, UnusualIdRefusedFileUnchanged) {
  // The id is the string 07 instead of a number. The append must refuse it with code 9 rather than
  // guess the next id from it.
  dir.Write("D/p/c.json", "{\"exchanges\":[{\"id\":\"07\",\"role\":\"user\",\"text\":\"hi\"}]}\n");
  std::string before, after;
  // The result of the hash call is asserted as well, because two failed hashes could otherwise
  // compare equal and hide a changed file.
  ASSERT_TRUE(FileSHA256(chat, before));
  const vt::RunResult r = Append();
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "an id of an unusual kind\n");
  ASSERT_TRUE(FileSHA256(chat, after));
  EXPECT_EQ(after, before);
}

TEST_F(HistoryCli, ParallelAppendsKeepEveryTurn) {
  std::vector<std::unique_ptr<vt::Background>> runs;
  // The parts are joined into shell text without quoting, so the temporary paths must not contain
  // spaces.
  const std::string cmd = vt::BinPath("vlmengine") + " history append --chat " + chat + " --user-file " +
                          dir.File("u.txt") + " --agent-file " + dir.File("a.txt") + " --agent claude";
  // The runs are all started before the first Wait, so they overlap on the same chat. The shell
  // clears HISTORY_CLI_NO_INDEX for the engine, and exec puts the engine in the shell's place, so
  // the process waited for is the engine.
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<vt::Background>(
        std::vector<std::string>{"/bin/sh", "-c", "unset HISTORY_CLI_NO_INDEX; exec " + cmd},
        dir.File("out" + std::to_string(i))));
  }
  for (auto& run : runs) EXPECT_EQ(run->Wait(30000), std::optional<int>(0));
  const vt::RunResult ids = Shell("jq -c '[.exchanges[].id]' D/p/c.json", dir.path());
  ASSERT_EQ(ids.exit_code, 0) << vt::ReadAll(chat);
  std::string want = "[";
  // 20 runs with two exchanges each give the ids 1 to 40, in file order. A lost append would
  // shorten the list, and two runs that took the same id would repeat it.
  for (int id = 1; id <= 40; ++id) want += (id > 1 ? "," : "") + std::to_string(id);
  EXPECT_EQ(ids.out, want + "]\n");
  // The index has to keep pace with the file: counting distinct ids would give less than 40 if a
  // run had skipped its rows or reused an id.
  const vt::RunResult count = Shell("sqlite3 D/.chat_index.db 'select count(distinct id) from ex'", dir.path());
  EXPECT_EQ(count.out, "40\n");
}

// What an append killed while it wrote its temporary file leaves behind: the
// next append, or the next build, under the chat lock, clears it; files of
// other names stay.
TEST_F(HistoryCli, StaleTemporariesOfAKilledAppendAreRemoved) {
  ASSERT_EQ(Append().exit_code, 0);
  // The name to be cleared is the chat's own path, then .tmp, then digits only. The others each
  // miss that in one way: no digits, a letter after the digits, another chat's name, or no such
  // suffix at all.
  const std::string stale = chat + ".tmp4242";
  const std::vector<std::string> others = {chat + ".tmp", chat + ".tmp12x", dir.File("D/p/d.json.tmp77"),
                                           dir.File("D/p/notes.txt")};
  for (const std::string& other : others) vt::WriteAll(other, "other");
  // Writes 4 MiB of unfinished JSON and sets both file times back by an hour, so the file looks
  // abandoned and not like one still being written. An ASSERT inside the lambda leaves only the
  // lambda, not the test.
  const auto leave_stale = [&] {
    vt::WriteAll(stale, std::string(4 << 20, '{'));
    const struct timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), an_hour_ago, 0), 0);
  };
  leave_stale();
  ASSERT_EQ(Append().exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The append above has already removed the file, so it is laid down again to show that build
  // clears it too.
  leave_stale();
  vt::RunOptions prompt;
  prompt.stdin_text = "the tabs again";
  EXPECT_EQ(HistoryEngine({"build", "--chat", chat}, prompt).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const std::string& other : others) EXPECT_EQ(vt::ReadAll(other), "other") << other;
}

// Exit code 0 means the history is included, 1 that it is skipped and 9 that the prompt is refused
// with no output. The second and third prompts differ only in "failing test" against "test that
// fails", which turns a skip at 9 words into an inclusion. Without --agent the label is AGENT.
TEST(HistoryNeedsCli, Decisions) {
  const struct {
    std::string prompt;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"ok go ahead", {"--agent", "CLAUDE"}, 0, "[CLAUDE] history: included (short prompt, 3 words)\n"},
      {"Please fix the failing test in module x today",
       {},
       1,
       "[AGENT] history: skipped (self-contained prompt, 9 words)\n"},
      {"Please fix the test that fails in module x today", {}, 0, "[AGENT] history: included (back-reference)\n"},
      {"look \xF0\x9F\xA4\xA9", {}, 9, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"needs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vt::RunOptions opts;
    opts.stdin_text = c.prompt;
    const vt::RunResult r = HistoryEngine(args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.prompt;
    EXPECT_EQ(r.out, c.out) << c.prompt;
  }
}

TEST_F(HistoryCli, BuildForms) {
  // Three turns give the exchanges 1 to 6, so the newest agent text is number 6.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append().exit_code, 0);
  vt::RunOptions prompt;
  prompt.stdin_text = "the tabs again";
  const vt::RunResult text = HistoryEngine({"build", "--chat", chat}, prompt);
  EXPECT_EQ(text.exit_code, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.out.rfind("[Transcript of THIS chat so far", 0), 0u);
  EXPECT_NE(text.out.find("#6 Claude: Done: \"tabs\" fixed.\n\n"), std::string::npos);

  const vt::RunResult json = HistoryEngine({"build", "--chat", chat, "--format", "json"}, prompt);
  EXPECT_EQ(json.exit_code, 0);
  // The stored texts contain neither of the two sequences searched for, so a hit would mean spaces
  // between JSON tokens.
  EXPECT_EQ(json.out.find("\": "), std::string::npos);  // compact
  EXPECT_EQ(json.out.find(", \""), std::string::npos);
  dir.Write("messages.json", json.out);
  EXPECT_EQ(Shell("jq -e 'length == 6 and .[0].role == \"user\"' messages.json", dir.path()).exit_code, 0);

  const vt::RunResult pointer = HistoryEngine({"build", "--chat", chat, "--mode", "pointer"}, prompt);
  EXPECT_EQ(pointer.exit_code, 0);
  const size_t jq_at = pointer.out.find("\n  jq ");
  ASSERT_NE(jq_at, std::string::npos) << pointer.out;
  // jq_at is the line break before the command, so + 3 skips it and the two spaces of indent. With
  // jq_at 100 and the next line break at 160, the cut starts at 103 and takes 57 characters, up to
  // 159.
  const std::string jq_line = pointer.out.substr(jq_at + 3, pointer.out.find('\n', jq_at + 1) - jq_at - 3);
  // Runs the printed command as a reader of the prompt would, which proves its quoting and its
  // path. It has to list exchanges 1 to 4 of the 6 and match the ids named in the text.
  const vt::RunResult listed = Shell(jq_line + " | jq -c .id", dir.path());
  EXPECT_EQ(listed.exit_code, 0) << jq_line;
  EXPECT_EQ(listed.out, "1\n2\n3\n4\n");
  EXPECT_NE(pointer.out.find("exchange ids 1,2,3,4."), std::string::npos);
}

TEST(HistoryBuildCli, IndexOffMissingChat) {
  vt::TempDir dir;
  vt::RunOptions opts;
  opts.env["HISTORY_CLI_NO_INDEX"] = "1";
  // Built by hand because HistoryEngine would unset the very variable this test sets.
  std::vector<std::string> argv = {vt::BinPath("vlmengine"), "history",  "build", "--chat",
                                   dir.File("p/none.json"),  "--format", "json"};
  const vt::RunResult json = vt::Run(argv, opts);
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "[]\n");
  // Cuts the vector from seven entries to five, dropping --format json. The same missing chat then
  // gives exit code 1, nothing on stdout and the reason on stderr, where the JSON form gave an
  // empty array and 0.
  argv.resize(5);
  const vt::RunResult text = vt::Run(argv, opts);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "[AGENT] history: whole tail (no index)\n");
}

}  // namespace
