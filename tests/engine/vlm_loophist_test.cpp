/*
 * Checks how the loop picks a history mode, asks the history command for help and appends a
 * finished turn to a chat file. A history call is tried in the engine first and goes to a php
 * script when the engine refuses it; if that cannot run either, a default answer is used.
 * Appending has a fallback of its own, a writer in the loop that creates or extends the JSON
 * document. The fixture puts a fake php first in the search path when a test asks for it, and the
 * tests read the chat file back to see the result.
 */
#include "loop/vlm_loophist.hpp"

#include "common/json_io.hpp"
#include "loop/vlm_loopenv.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A stand-in for php: records its arguments and standard input, prints a
// line and exits with STANDIN_RC (0 when unset).
const char kPhpStandIn[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$STANDIN_LOG\"\n"
    "cat > \"$STANDIN_LOG.in\"\n"
    "echo \"php answered $2\"\n"
    "echo 'php complains' >&2\n"
    "exit ${STANDIN_RC:-0}\n";

// A run that is ready to append a turn for the local agent. Nothing is installed or written at
// first, so a test without InstallPhp sees a machine on which the script is missing.
class LoopHistTest : public ::testing::Test {
 protected:
  // A variable given as nullopt is removed, so settings of the developer's own shell cannot change
  // the defaults under test.
  void SetUp() override {
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, std::optional<std::string>>>{{"PATH", dir_.path() + "/bin:/usr/bin:/bin"},
                                                                         {"HISTORY_CLI_NO_INDEX", "1"},
                                                                         {"VELMORA_HISTORY", std::nullopt},
                                                                         {"VELMORA_HISTORY_MODE", std::nullopt},
                                                                         {"STANDIN_RC", std::nullopt},
                                                                         {"STANDIN_LOG", dir_.File("php.log")}}) {
      saved_.push_back(std::make_unique<vt::ScopedEnv>(name, value));
    }
    run_ = TRequestRun{};
    TRequestRun& s = run_;
    s.agent = "ollama";
    s.agent_uc = "OLLAMA";
    s.local_provider = "ollama";
    s.scripts_dir = dir_.path() + "/scripts";
    s.request.project = "proj";
    s.request.chat = "talk";
    // The folders of this path are not created here. AppendFallsBackToOwnWriter depends on that;
    // tests that write the file themselves create them first.
    s.request.chat_file = dir_.path() + "/chats/proj/talk.json";
    s.request.style = "plain";
    s.request.mode = "chat";
    s.chat_model = "llama3.2:3b";
    s.elapsed_text = "12.3";
  }

  // Both parts are needed: the program found through PATH and the script that it is told to run.
  void InstallPhp() {
    dir_.Write("bin/php", kPhpStandIn, 0755);
    dir_.Write("scripts/history_cli.php", "<?php\n");
  }

  Json Chat() { return ParseJson(vt::ReadAll(run_.request.chat_file)); }

  vt::TempDir dir_;
  TRequestRun run_;

 private:
  // Destroyed before dir_, so PATH stops pointing into the temporary folder before that folder is
  // removed.
  std::vector<std::unique_ptr<vt::ScopedEnv>> saved_;
};

TEST_F(LoopHistTest, HistoryModeChoice) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* agent;
    const char* supplier;
    const char* mode;
  };
  // A value of exactly "inline" or "pointer" decides for every agent; "INLINE" is not recognised
  // and leaves the default. The default is "pointer" for claude with its own supplier or none, and
  // "inline" for the other pairs here.
  const Case cases[] = {
      {nullptr, "claude", "claude", "pointer"},  {nullptr, "claude", "", "pointer"},
      {nullptr, "claude", "opencode", "inline"}, {nullptr, "gemini", "gemini", "inline"},
      {nullptr, "ollama", "", "inline"},         {"INLINE", "claude", "claude", "pointer"},
      {"inline", "claude", "claude", "inline"},  {"pointer", "ollama", "", "pointer"},
  };
  for (const Case& c : cases) {
    vt::ScopedEnv env("VELMORA_HISTORY_MODE", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    run_.agent = c.agent;
    run_.slot_supplier = c.supplier;
    EXPECT_EQ(HistoryMode(run_), c.mode) << (c.env ? c.env : "-") << " " << c.agent;
  }
}

TEST_F(LoopHistTest, RefusedCommandFallsBackToPhp) {
  InstallPhp();
  const std::string prompt = "\xff what about it";  // not UTF-8: the engine refuses
  std::string output;
  EXPECT_EQ(CallHistory(run_, "needs", {"--agent", "OLLAMA"}, prompt, output), 0);
  // The line that the fake php writes to standard error is absent, so only standard output is
  // returned.
  EXPECT_EQ(output, "php answered needs\n");
  // The script's path comes first, then the command and its arguments, one on each line. The
  // prompt goes through standard input instead, where the odd byte arrives unchanged.
  EXPECT_EQ(vt::ReadAll(dir_.File("php.log")), dir_.path() + "/scripts/history_cli.php\nneeds\n--agent\nOLLAMA\n");
  EXPECT_EQ(vt::ReadAll(dir_.File("php.log.in")), prompt);

  vt::ScopedEnv rc("STANDIN_RC", "1");
  // Exit code 1 is the answer "no history needed", not a failure.
  EXPECT_FALSE(NeedsHistory(run_, prompt));
}

TEST_F(LoopHistTest, MissingPhpGivesTheDefaults) {
  std::string output = "stale";
  // The default is success with empty output, so the caller goes on and the old text is cleared.
  // NeedsHistory reads this as yes: when in doubt, the history is sent.
  EXPECT_EQ(CallHistory(run_, "needs", {"--agent", "OLLAMA"}, "\xff", output), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(NeedsHistory(run_, "\xff"));
  // A php that cannot run the script counts as missing.
  InstallPhp();
  // 127 is the shell's code for a command that was not found. The fake php has printed a line by
  // then, and that line must be discarded.
  vt::ScopedEnv rc("STANDIN_RC", "127");
  EXPECT_EQ(CallHistory(run_, "needs", {"--agent", "OLLAMA"}, "\xff", output), 0);
  EXPECT_EQ(output, "");
}

TEST_F(LoopHistTest, AppendFallsBackToOwnWriter) {
  // The chat folder does not exist: the history append answers 3.
  const std::string user = dir_.Write("user.txt", "hello\n");
  // Six letters, a NUL and three line feeds make the ten bytes. The stored text is "answer", as
  // the NUL and the line feeds at the end are dropped.
  run_.request.out_file = dir_.Write("reply.out", std::string("answer\0\n\n\n", 10));
  AppendToChat(run_, user, run_.request.out_file);
  const Json chat = Chat();
  ASSERT_EQ(chat["exchanges"].size(), 2u);
  EXPECT_EQ(chat["exchanges"][0]["text"], "hello");
  EXPECT_EQ(chat["exchanges"][1]["text"], "answer");
  EXPECT_EQ(chat["exchanges"][1]["supplier"], "ollama");
}

TEST_F(LoopHistTest, OwnWriterAfterFourExchanges) {
  const std::string path = run_.request.chat_file;
  fs::create_directories(fs::path(path).parent_path());
  vt::WriteAll(path, R"({"schema_version":1,"updated":"old","project":"proj","exchanges":[
    {"id":1},{"id":2},{"id":3},{"id":10}],"extra":true})");
  LoopAppendChat(run_, "question", "reply");
  const Json chat = Chat();
  const Json& list = chat["exchanges"];
  ASSERT_EQ(list.size(), 6u);
  // New ids continue from the number of entries, not from the largest id: four entries give 5 and
  // 6 although an id of 10 exists.
  EXPECT_EQ(list[4]["id"], 5);
  EXPECT_EQ(list[5]["id"], 6);
  EXPECT_EQ(list[4]["role"], "user");
  EXPECT_EQ(list[5]["role"], "agent");
  EXPECT_EQ(list[5]["model"], "llama3.2:3b");
  // The elapsed time arrives as text and is stored as a number.
  EXPECT_DOUBLE_EQ(list[5]["duration_s"].get<double>(), 12.3);
  EXPECT_EQ(list[5]["style"], "plain");
  EXPECT_EQ(list[5]["mode"], "chat");
  // "updated" stood second in the old file and has to move to the end, while unknown members such
  // as "extra" are kept.
  EXPECT_EQ((--chat.end()).key(), "updated");
  EXPECT_NE(chat["updated"], "old");
  EXPECT_EQ(chat["extra"], true);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The group may write too, so another account in the same group can append to the chat.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // The lock is a file next to the chat and stays there after the write.
  EXPECT_TRUE(fs::exists(path + ".lock"));
}

TEST_F(LoopHistTest, OwnWriterNewAndUnusableChats) {
  const std::string path = run_.request.chat_file;
  fs::create_directories(fs::path(path).parent_path());
  // A file that is not a JSON object is left as it is and the new turn is not stored, since
  // writing would destroy what is there.
  for (const char* kept : {"[1,2]", "not json", "{\"exchanges\": "}) {
    vt::WriteAll(path, kept);
    LoopAppendChat(run_, "q", "a");
    EXPECT_EQ(vt::ReadAll(path), kept);
  }

  // Empty file: a new document with only the new pair.
  vt::WriteAll(path, "");
  run_.chat_model = "";
  run_.elapsed_text = "0";
  LoopAppendChat(run_, "q", "a");
  const Json chat = Chat();
  std::vector<std::string> keys;
  for (const auto& item : chat.items()) keys.push_back(item.key());
  // The order matters, so the JSON type has to keep members in the order of insertion; sorted keys
  // would begin with "chat".
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "project", "chat", "created", "exchanges", "updated"}));
  EXPECT_EQ(chat["project"], "proj");
  EXPECT_EQ(chat["chat"], "talk");
  ASSERT_EQ(chat["exchanges"].size(), 2u);
  // An empty model name and an elapsed time of "0" both mean unknown and become null.
  EXPECT_TRUE(chat["exchanges"][1]["model"].is_null());
  EXPECT_TRUE(chat["exchanges"][1]["duration_s"].is_null());

  // "exchanges" that is not a list is replaced by one at the end.
  vt::WriteAll(path, R"({"exchanges":"x","chat":"talk"})");
  // Accepted without a digit before the point, a form that JSON itself does not allow.
  run_.elapsed_text = ".5";
  LoopAppendChat(run_, "q", "a");
  const Json fixed = Chat();
  ASSERT_EQ(fixed["exchanges"].size(), 2u);
  EXPECT_EQ(fixed["exchanges"][0]["id"], 1);
  EXPECT_DOUBLE_EQ(fixed["exchanges"][1]["duration_s"].get<double>(), 0.5);
}

TEST_F(LoopHistTest, OwnWriterThenHistoryAppendKeepsOneChat) {
  // The history command's line-based append must still find its way in a
  // chat the loop's writer wrote.
  const std::string path = run_.request.chat_file;
  LoopAppendChat(run_, "first", "one");
  const std::string user = dir_.Write("user.txt", "second");
  run_.request.out_file = dir_.Write("reply.out", "two");
  // The first append created the chat folder, so the reason for the answer 3 in
  // AppendFallsBackToOwnWriter no longer applies here.
  AppendToChat(run_, user, run_.request.out_file);
  const Json chat = Chat();
  ASSERT_EQ(chat["exchanges"].size(), 4u);
  EXPECT_EQ(chat["exchanges"][3]["text"], "two");
  // The ids run on across both appends: 1 and 2 from the first, 3 and 4 from the second.
  EXPECT_EQ(chat["exchanges"][3]["id"], 4);
}

}  // namespace
