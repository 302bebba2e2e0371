// The agent loop's queue scan, single-instance test (pid file and lock) and
// its fixed prompt texts.
#include "loop/vlm_loop.hpp"

#include "loop/vlm_loopenv.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

// A loop configuration with an agent and a queue folder.
class LoopScan : public ::testing::Test {
 protected:
  // Writing .keep makes the queue folder exist. Its name is not a prompt name, so a scan still
  // finds nothing to do.
  void SetUp() override {
    config_.agent = "claude";
    config_.queue_dir = dir_.File("queue");
    dir_.Write("queue/.keep", "");
  }
  std::string Queue(const std::string& name) { return dir_.Write("queue/" + name, "x"); }

  vt::TempDir dir_;
  TLoopConfig config_;
};

// The name must match from its first to its last character, with case respected. The part between
// "_prompt_" and ".txt" may be empty, but the second underscore and the dot are required, as the
// last two rows show.
TEST(LoopNames, PromptFileNames) {
  const std::pair<const char*, bool> cases[] = {
      {"claude_prompt_t1.txt", true},  {"claude_prompt_.txt", true},    {"claude_prompt_t1.txt.bak", false},
      {"gemini_prompt_t1.txt", false}, {"claude_prompt_t1.TXT", false}, {"xclaude_prompt_t1.txt", false},
      {"claude_prompt.txt", false},    {"claude_prompt_txt", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsQueuedPromptName(name, "claude"), ok) << name;
}

// The scan is repeated while files come and go, so each answer must come from the folder as it is
// now. Prompts of another agent and other files never win, even when their names sort first.
TEST_F(LoopScan, SmallestNameByBytesWins) {
  EXPECT_EQ(NextQueuedPrompt(config_), "");
  Queue("claude_prompt_b.txt");
  Queue("gemini_prompt_0.txt");
  Queue("claude_prompt_9.txt");
  Queue("claude_prompt_10.txt");
  Queue("0_meta.json");
  // Names are compared as text and not as numbers: "1" sorts before "9", so 10 is served before 9.
  // Whoever names the files must pad numbers to get them served by value.
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_10.txt"));
  ::unlink(dir_.File("queue/claude_prompt_10.txt").c_str());
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_9.txt"));
  Queue("claude_prompt_a.txt");
  Queue("claude_prompt_B.txt");
  ::unlink(dir_.File("queue/claude_prompt_9.txt").c_str());
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_B.txt"));  // "B" < "a"
  ::unlink(dir_.File("queue/claude_prompt_B.txt").c_str());
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_a.txt"));
  // Byte order, not the locale's: 0xC3 sorts after every ASCII letter.
  Queue("claude_prompt_\xC3\xA9.txt");
  // The names differ first at "." (0x2E) against "b" (0x62), so the shorter stem sorts first.
  Queue("claude_prompt_ab.txt");
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_a.txt"));  // a prefix first
  // A missing queue folder gives the same answer as an empty one, not an error.
  config_.queue_dir = dir_.File("missing");
  EXPECT_EQ(NextQueuedPrompt(config_), "");
}

// The scan goes by name and does not look at the kind of entry, so a caller can be handed the path
// of a folder.
TEST_F(LoopScan, FoldersMatchToo) {
  ASSERT_EQ(::mkdir(dir_.File("queue/claude_prompt_0.txt").c_str(), 0755), 0);
  Queue("claude_prompt_1.txt");
  EXPECT_EQ(NextQueuedPrompt(config_), dir_.File("queue/claude_prompt_0.txt"));
}

// The text has a space after each argument, the last one too, where /proc has a NUL. The program's
// name does not matter, but "loop" and the agent must be separate words, which rules out
// "loopgemini".
TEST(LoopNames, CommandLinesOfALoop) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/vlmengine loop gemini ", true},
      {"bash /home/u/scripts/agent_loop.sh gemini ", true},
      {"/opt/x loop gemini ", true},
      {"/usr/bin/vlmengine loop claude ", false},
      {"vim loopgemini ", false},
      {"", false},
  };
  for (const auto& [cmdline, serves] : cases) EXPECT_EQ(CmdlineServesAgent(cmdline, "gemini"), serves) << cmdline;
}

// Files in /proc report a size of 0, so the reader has to read until the end and cannot trust the
// size. The NUL bytes between arguments must survive; a file that cannot be opened gives an empty
// string.
TEST(LoopProcFiles, ReadsFilesWithoutSize) {
  const std::string self = ReadProcFile("/proc/self/cmdline");
  EXPECT_FALSE(self.empty());
  EXPECT_NE(self.find('\0'), std::string::npos);
  EXPECT_EQ(ReadProcFile("/proc/self/nonexistent"), "");
  // Longer than one 4 KiB read: every mapping has some twenty lines there.
  const std::string smaps = ReadProcFile("/proc/self/smaps");
  EXPECT_GT(smaps.size(), 4096u);
  EXPECT_NE(smaps.find("VmFlags:"), std::string::npos);
}

TEST_F(LoopScan, PidFileOfAnotherLoop) {
  // A live process whose command line holds "loop gemini".
  vt::Background other({"/bin/sh", "-c", "sleep 30; :", "loop", "gemini"}, dir_.File("other.log"));
  // Until the child has replaced itself with the shell, /proc still shows the command line of the
  // test program, so the test waits for the argument to appear.
  ASSERT_TRUE(vt::WaitFor([&] {
    return ReadProcFile("/proc/" + std::to_string(other.Pid()) + "/cmdline").find("gemini") != std::string::npos;
  }));
  // The space before the number and the line feeds after it must not spoil the reading.
  const std::string pid_file = dir_.Write("queue/.loop_gemini.pid", " " + std::to_string(other.Pid()) + "\n\n");
  int64_t pid = -1;
  config_.agent = "gemini";
  EXPECT_TRUE(OtherLoopServes(config_, pid_file, pid));
  EXPECT_EQ(pid, other.Pid());
  // The process lives but serves another agent. The answer is false, yet pid still reports the
  // process, so a caller must use the return value and not pid to decide.
  config_.agent = "claude";
  EXPECT_FALSE(OtherLoopServes(config_, pid_file, pid));
  EXPECT_EQ(pid, other.Pid());

  config_.agent = "gemini";
  // A pid of 0 in a row means that the answer is false and that pid is set to 0, which also checks
  // that the value of the row before does not linger. The last row expects a NUL before the digits
  // to be ignored.
  struct Case {
    std::string text;
    int64_t pid;
  } cases[] = {
      {std::to_string(::getpid()) + "\n", 0},  // our own id: a restart that reused it
      {"abc\n", 0},
      {"", 0},
      {std::string("\0", 1) + std::to_string(other.Pid()), other.Pid()},
  };
  for (const Case& c : cases) {
    vt::WriteAll(pid_file, c.text);
    EXPECT_EQ(OtherLoopServes(config_, pid_file, pid), c.pid != 0) << c.text;
    EXPECT_EQ(pid, c.pid) << c.text;
  }
  EXPECT_FALSE(OtherLoopServes(config_, dir_.File("queue/none.pid"), pid));
  EXPECT_EQ(pid, 0);

  other.Kill();
  vt::WriteAll(pid_file, std::to_string(other.Pid()) + "\n");
  EXPECT_FALSE(OtherLoopServes(config_, pid_file, pid));  // gone
}

TEST(LoopLock, OneHolderAtATime) {
  vt::TempDir dir;
  const std::string path = dir.File(".loop_claude.lock");
  {
    // Both objects live in the same process, and the second is still refused, so the lock must
    // keep out other holders within a process too. Leaving the block releases it.
    TLoopLock first, second;
    EXPECT_EQ(first.Acquire(path), ELoopLock::llHeld);
    EXPECT_EQ(second.Acquire(path), ELoopLock::llBusy);
  }
  TLoopLock again;
  EXPECT_EQ(again.Acquire(path), ELoopLock::llHeld);  // released with its holder
  TLoopLock nowhere;
  // A lock file that cannot be opened is reported apart from a busy one, so the caller can tell
  // "another loop runs" from "cannot know".
  EXPECT_EQ(nowhere.Acquire(dir.File("missing/.lock")), ELoopLock::llUnavailable);
  // A link planted at the lock's name is not followed.
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link.lock").c_str()), 0);
  TLoopLock linked;
  EXPECT_EQ(linked.Acquire(dir.File("link.lock")), ELoopLock::llUnavailable);
  // Opening through the link would have created the target, so its absence shows that the link was
  // not followed.
  EXPECT_FALSE(std::filesystem::exists(dir.File("target")));
}

// The texts go into prompts word for word, so the test pins line counts, both ends and some lines
// in between. An edit to either text has to be matched here.
TEST(LoopTexts, ProtocolAndStyleGuide) {
  const std::string crud = kCrudProtocolText, style = kStyleGuideText;
  EXPECT_EQ(std::count(crud.begin(), crud.end(), '\n'), 40);  // 41 lines, no final line feed
  EXPECT_EQ(std::count(style.begin(), style.end(), '\n'), 17);
  EXPECT_EQ(crud.substr(0, 34), "[SYSTEM: File Operation Protocol]\n");
  EXPECT_EQ(crud.substr(crud.size() - 13), "\n[END SYSTEM]");
  EXPECT_NE(crud.find("\n- Paths are relative to project root. No \"../\" or absolute paths.\n"), std::string::npos);
  EXPECT_NE(crud.find("\n```python\nprint(\"hello\")\n```\n"), std::string::npos);
  EXPECT_EQ(style.substr(style.size() - 18), "\n[End style guide]");
  EXPECT_NE(style.find("Markdown blocks (```lang ... ```) \xE2\x80\x94 the velmora automatically queues every code\n"),
            std::string::npos);
}

}  // namespace
