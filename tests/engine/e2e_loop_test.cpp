// The agent loop as the web app drives it: chat requests dropped into the
// queue folder of a site, the real `vlmengine loop` with stand-in agent
// tools in $HOME/.local/bin, the reply and done files it writes, the chat
// file and its SQLite index, signals, the single-instance rule, and the
// bridge poll of the real vlmserver with a session made by the real php-fpm.
#include "support/open_hold.hpp"
#include "support/php_fpm.hpp"
#include "support/test_support.hpp"

#include "common/json_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

using vt::Exists;

// A web app's folders (www with queue and responses, projects, a data
// folder, a home with the stand-in tools) and the loop's command line.
struct LoopSite {
  vt::TempDir dir;
  std::string www = dir.File("www"), queue = www + "/queue", replies = www + "/responses", data = dir.File("data"),
              home = dir.File("home"), projects = dir.File("projects"), stub_log = dir.File("stub.log"),
              go = dir.File("go"), loop_log = dir.File("loop.log");

  LoopSite() {
    for (const std::string& folder : {queue, replies, data, projects, dir.File("adapters")}) {
      std::filesystem::create_directories(folder);
    }
    dir.Write("www/paths.json", "{\"projects_root\": \"" + projects + "\"}\n");
    for (const char* tool : {"claude", "chunky"}) {
      dir.Write(std::string("home/.local/bin/") + tool, vt::ReadAll(vt::FixturePath(std::string("loop/") + tool)),
                0755);
    }
  }

  std::vector<std::string> LoopArgv(const std::string& agent) const {
    return {"/usr/bin/env",
            "HOME=" + home,
            "VELMORA_QUEUE_DIR=" + queue,
            "VELMORA_RESPONSE_DIR=" + replies,
            "VELMORA_DATA_DIR=" + data,
            "VLMENGINE_ADAPTERS=" + dir.File("adapters"),
            "STUB_LOG=" + stub_log,
            "STUB_GO=" + go,
            vt::BinPath("vlmengine"),
            "loop",
            agent};
  }

  // The claude agent answered by the catalog tool "chunky".
  void UseChunky() const {
    dir.Write("data/supplier_slots.json", "{\"primary\": \"chunky\"}\n");
    dir.Write("data/cli_catalog.json", "{\"chunky\": {\"binary\": \"chunky\"}}\n");
  }

  // The web app's way: meta first, the prompt file last, each renamed into place.
  void Queue(const std::string& token, const std::string& prompt, const std::string& meta = "") const {
    if (!meta.empty()) {
      dir.Write("www/.meta.tmp", meta);
      std::filesystem::rename(dir.File("www/.meta.tmp"), queue + "/" + token + "_meta.json");
    }
    dir.Write("www/.prompt.tmp", prompt);
    std::filesystem::rename(dir.File("www/.prompt.tmp"), queue + "/claude_prompt_" + token + ".txt");
  }

  std::string Meta(const std::string& project, const std::string& chat) const {
    return "{\n  \"project\": \"" + project + "\",\n  \"chat\": \"" + chat +
           "\",\n  \"claude_model\": \"opus\",\n  \"velmora_data\": \"" + data + "/users/alice\"\n}\n";
  }

  std::string Reply(const std::string& token) const { return vt::ReadAll(replies + "/" + token + ".out"); }
  bool Done(const std::string& token) const { return Exists(replies + "/" + token + ".done"); }
  std::string Log() const { return vt::ReadAll(loop_log); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool Watching() const { return LogHas("[CLAUDE] Watching: " + queue + "\n"); }
};

// Positions of the lines in the log, in the order given; false when one is
// missing or out of order.
bool InOrder(const std::string& log, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = log.find(part, at);
    if (found == std::string::npos) return false;
    at = found + part.size();
  }
  return true;
}

int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

TEST(LoopE2E, ChatRequestRunsTheAgentAndWritesTheReplyFilesLast) {
  LoopSite site;
  site.Queue("tok1", "Write a note\n", site.Meta("p1", "c1"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);

  ASSERT_TRUE(vt::WaitFor([&] { return Exists(site.stub_log + ".started"); }, 10000)) << site.Log();
  EXPECT_FALSE(Exists(site.queue + "/claude_prompt_tok1.txt"));
  EXPECT_FALSE(Exists(site.queue + "/tok1_meta.json"));
  struct stat st {};
  ASSERT_EQ(::stat((site.replies + "/tok1.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_FALSE(site.Done("tok1"));

  site.dir.Write("go", "");
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("tok1"); }, 10000)) << site.Log();
  EXPECT_EQ(vt::ReadAll(site.replies + "/tok1.done"), "tok1\n");
  EXPECT_EQ(site.Reply("tok1"),
            "Wrote the note.\n%%CREATE:notes/a.txt%%\nabc\n%%END%%\n"
            "\n\n---\n[File Operations]\n[CRUD:OK] CREATE notes/a.txt (4 bytes)\n");
  const std::string project = site.projects + "/p1";
  EXPECT_EQ(vt::ReadAll(project + "/notes/a.txt"), "abc\n");

  const std::vector<std::string> stub = vt::Lines(vt::ReadAll(site.stub_log));
  const auto has = [&](const std::string& line) { return std::find(stub.begin(), stub.end(), line) != stub.end(); };
  EXPECT_TRUE(has("arg:--model") && has("arg:claude-opus-4-8"));
  EXPECT_TRUE(has("arg:-p"));
  EXPECT_TRUE(has("arg:[Style guide for this conversation]"));  // the assembled prompt's first line
  EXPECT_TRUE(has("Write a note"));
  EXPECT_TRUE(has("cwd:" + project));
  EXPECT_TRUE(has("env:CLAUDE_CONFIG_DIR=" + site.data + "/users/alice/cli_config/claude"));
  EXPECT_TRUE(has("env:VELMORA_INTERNAL_USER=alice"));

  Json chat;
  ASSERT_TRUE(TryParseJson(vt::ReadAll(project + "/chat_c1.json"), chat));
  const Json& exchanges = chat["exchanges"];
  ASSERT_EQ(exchanges.size(), 2u) << chat.dump();
  EXPECT_EQ(exchanges[0]["id"], 1);
  EXPECT_EQ(exchanges[0]["role"], "user");
  EXPECT_EQ(exchanges[0]["text"], "Write a note");
  EXPECT_EQ(exchanges[1]["id"], 2);
  EXPECT_EQ(exchanges[1]["role"], "agent");
  EXPECT_EQ(exchanges[1]["model"], "opus");
  EXPECT_NE(exchanges[1]["text"].get<std::string>().find("[File Operations]"), std::string::npos);
  EXPECT_GE(MtimeNs(site.replies + "/tok1.done"), MtimeNs(project + "/chat_c1.json"));

  const vt::RunResult rows =
      vt::Run({"/usr/bin/sqlite3", site.projects + "/.chat_index.db", "SELECT role FROM ex ORDER BY id;"});
  EXPECT_EQ(rows.out, "user\nagent\n") << rows.err;

  // The loop logs "Done" just after it writes the done file.
  ASSERT_TRUE(vt::WaitFor([&] { return site.LogHas("[CLAUDE] Done: tok1 ("); }, 10000)) << site.Log();
  EXPECT_TRUE(InOrder(
      site.Log(), {"[CLAUDE] Agent loop v3 started (supplier: claude; re-read per request from "
                   "the user's slots). CRUD enabled. No Python.\n",
                   "[CLAUDE] Watching: " + site.queue + "\n", "[CLAUDE] Processing: tok1 | Project: p1 | Chat: c1\n",
                   "[CLAUDE] CRUD operations executed\n", "[CLAUDE] Done: tok1 ("}))
      << site.Log();
  EXPECT_FALSE(site.LogHas("request failed")) << site.Log();
}

TEST(LoopE2E, QueueOrderInterruptAndServingOn) {
  LoopSite site;
  site.UseChunky();
  site.Queue("b", "request b\n", site.Meta("p1", "c1"));
  site.Queue("a", "request a\n", site.Meta("p1", "c1"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);

  ASSERT_TRUE(vt::WaitFor([&] { return site.Reply("a") == "a\n"; }, 10000)) << site.Log();
  EXPECT_TRUE(Exists(site.queue + "/claude_prompt_b.txt"));
  loop.Signal(SIGINT);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("a"); }, 5000)) << site.Log();
  EXPECT_EQ(site.Reply("a").substr(0, 2), "a\n");
  EXPECT_NE(site.Reply("a").find("[CHUNKY ERROR]"), std::string::npos) << site.Reply("a");

  ASSERT_TRUE(vt::WaitFor([&] { return site.Reply("b") == "a\n"; }, 10000)) << site.Log();
  site.dir.Write("go", "");
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("b"); }, 10000)) << site.Log();
  EXPECT_EQ(site.Reply("b"), "a\nb\n");
  ASSERT_TRUE(vt::WaitFor([&] { return site.LogHas("Done: b ("); }, 10000)) << site.Log();
  EXPECT_TRUE(
      InOrder(site.Log(), {"Processing: a |", "Done: a (", "[agent] interrupted (Stop pressed) -- still serving\n",
                           "Processing: b |", "Done: b ("}))
      << site.Log();
  EXPECT_FALSE(site.LogHas("CRUD operations executed"));  // no file commands, no report
}

TEST(LoopE2E, OneLoopPerAgentAndOnlyTheThreeAgents) {
  LoopSite site;
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Watching() && Exists(site.queue + "/.loop_claude.pid"); }, 10000))
      << site.Log();
  EXPECT_EQ(vt::ReadAll(site.queue + "/.loop_claude.pid"), std::to_string(loop.Pid()) + "\n");

  std::vector<std::string> argv = site.LoopArgv("claude");
  vt::RunResult second = vt::Run(argv);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("[CLAUDE] Another agent loop (pid " + std::to_string(loop.Pid()) + ") already serves " +
                            site.queue + "; this one is not needed and exits.\n"),
            std::string::npos)
      << second.out;
  // The lock holds even when the pid file says nothing.
  vt::WriteAll(site.queue + "/.loop_claude.pid", "");
  second = vt::Run(argv);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("Another agent loop (pid 0)"), std::string::npos) << second.out;

  // Another agent is served beside it.
  vt::Background gemini(site.LoopArgv("gemini"), site.dir.File("gemini.log"));
  EXPECT_TRUE(vt::WaitFor([&] { return Exists(site.queue + "/.loop_gemini.pid"); }, 10000))
      << vt::ReadAll(site.dir.File("gemini.log"));

  for (const char* agent : {"Claude", "", "codex"}) {
    argv.back() = agent;
    const vt::RunResult bad = vt::Run(argv);
    EXPECT_EQ(bad.exit_code, 2) << agent;
    EXPECT_EQ(bad.err, "vlmengine loop: the agent must be claude, gemini or ollama\n") << agent;
  }
  argv.pop_back();
  EXPECT_EQ(vt::Run(argv).exit_code, 2);
}

TEST(LoopE2E, TermCancelsTheAgentAndEndsWith143) {
  LoopSite site;
  site.UseChunky();
  site.Queue("t", "slow\n", site.Meta("p1", "c1"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Reply("t") == "a\n"; }, 10000)) << site.Log();
  loop.Signal(SIGTERM);
  const std::optional<int> code = loop.Wait(3000);
  ASSERT_TRUE(code.has_value()) << site.Log();
  EXPECT_EQ(*code, 143);
  EXPECT_TRUE(site.Done("t"));
  EXPECT_EQ(site.Reply("t").find("b\n"), std::string::npos);
}

TEST(LoopE2E, RequestThatCannotBeTakenIsMovedAsideAndAnswered) {
  LoopSite site;
  site.UseChunky();
  site.dir.Write("go", "");
  std::filesystem::create_directories(site.queue + "/claude_prompt_0bad.txt");
  site.Queue("1next", "next\n");  // no meta file: the shared root and default project
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("1next"); }, 10000)) << site.Log();
  EXPECT_TRUE(site.Done("0bad"));
  EXPECT_EQ(site.Reply("0bad").rfind("[VELMORA ERROR] request failed: intake failed: ", 0), 0u) << site.Reply("0bad");
  EXPECT_TRUE(std::filesystem::is_directory(site.queue + "/.failed/claude_prompt_0bad.txt"));
  EXPECT_FALSE(Exists(site.queue + "/claude_prompt_0bad.txt"));
  EXPECT_EQ(site.Reply("1next"), "a\nb\n");
  EXPECT_TRUE(site.LogHas("[CLAUDE] WARNING: no metadata for 1next \xE2\x80\x94 falling back to the shared root"))
      << site.Log();
  EXPECT_TRUE(Exists(site.projects + "/default/chat_default.json"));
}

// The queue folder is written by the web app's user: a request file there
// that is a link (to a file only the loop's user may read) or no regular
// file is never read; the request goes to .failed with an error reply and
// a log line, and the loop serves the next one.
TEST(LoopE2E, RequestFilesThatAreNoRegularFilesAreMovedAside) {
  LoopSite site;
  site.UseChunky();
  site.dir.Write("go", "");
  const std::string secret = site.dir.Write("secret.txt", "TOP SECRET TEXT\n", 0600);
  const std::string secret_meta = site.dir.Write("secret.json", "{\"project\": \"stolen\"}\n", 0600);
  const auto queued = [&](const std::string& name) { return site.queue + "/" + name; };
  struct Case {
    std::string token, error;
    std::function<void(const std::string&)> plant;  // given the token
    std::vector<std::string> files;                 // what goes to .failed
  } cases[] = {
      {"0prompt_link",
       "cannot read the prompt file",
       [&](const std::string& t) {
         ASSERT_EQ(::symlink(secret.c_str(), queued("claude_prompt_" + t + ".txt").c_str()), 0);
       },
       {"claude_prompt_0prompt_link.txt"}},
      {"1meta_link",
       "the meta file is not a regular file",
       [&](const std::string& t) { ASSERT_EQ(::symlink(secret_meta.c_str(), queued(t + "_meta.json").c_str()), 0); },
       {"claude_prompt_1meta_link.txt", "1meta_link_meta.json"}},
      {"2meta_fifo",
       "the meta file is not a regular file",
       [&](const std::string& t) { ASSERT_EQ(::mkfifo(queued(t + "_meta.json").c_str(), 0644), 0); },
       {"claude_prompt_2meta_fifo.txt", "2meta_fifo_meta.json"}},
      {"3model_link",
       "the model file is not a regular file",
       [&](const std::string& t) { ASSERT_EQ(::symlink(secret.c_str(), queued(t + "_model.txt").c_str()), 0); },
       {"claude_prompt_3model_link.txt", "3model_link_model.txt"}},
      {"4model_folder",
       "the model file is not a regular file",
       [&](const std::string& t) { std::filesystem::create_directories(queued(t + "_model.txt")); },
       {"claude_prompt_4model_folder.txt", "4model_folder_model.txt"}},
  };
  for (const Case& c : cases) {
    c.plant(c.token);
    if (!Exists(queued("claude_prompt_" + c.token + ".txt"))) site.Queue(c.token, "hi\n");
  }
  site.Queue("5next", "next\n");
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("5next"); }, 20000)) << site.Log();
  EXPECT_EQ(site.Reply("5next"), "a\nb\n");
  for (const Case& c : cases) {
    EXPECT_TRUE(site.Done(c.token)) << c.token;
    EXPECT_EQ(site.Reply(c.token), "[VELMORA ERROR] request failed: intake failed: " + c.error + "\n") << c.token;
    EXPECT_TRUE(site.LogHas("[CLAUDE] intake failed: " + c.error + "\n")) << c.token;
    EXPECT_TRUE(site.LogHas("[CLAUDE] moved claude_prompt_" + c.token + ".txt to " + site.queue + "/.failed\n"))
        << c.token;
    for (const std::string& name : c.files) {
      EXPECT_TRUE(Exists(site.queue + "/.failed/" + name)) << name;
      EXPECT_FALSE(Exists(queued(name))) << name;
    }
  }
  EXPECT_FALSE(Exists(site.projects + "/stolen"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site.projects)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(vt::ReadAll(entry.path().string()).find("TOP SECRET"), std::string::npos) << entry.path();
    }
  }
}

// The web app withdraws a queued prompt by unlinking its file and tells the
// user it was not sent when that succeeds. A withdrawal that lands after the
// loop read the prompt (held at the open of the meta file, which comes
// between the read and the loop's own unlink) must not run either, nor be
// answered when the loop refuses it: no agent, no reply, no files of it
// left, and the next request is served.
TEST(LoopE2E, PromptWithdrawnWhileTheLoopTakesItIsNotRun) {
  LoopSite site;
  site.dir.Write("home/.local/bin/claude",
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$STUB_LOG.runs\"\n"
                 "printf '%s\\n' '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"served\"}'\n",
                 0755);
  struct Case {
    std::string token, meta;
  } cases[] = {
      {"0gone", site.Meta("p1", "c1")},
      {"0refused", site.Meta("..", "c1")},  // answered with an error reply when not withdrawn
  };
  std::atomic<int> withdrawn{0};  // what chat.php answers the page
  std::vector<std::unique_ptr<vt::OpenHold>> holds;
  for (const Case& c : cases) {
    site.Queue(c.token, "withdraw me\n", c.meta);
    site.dir.Write("www/queue/" + c.token + "_model.txt", "opus\n");
    const std::string prompt = site.queue + "/claude_prompt_" + c.token + ".txt",
                      meta = site.queue + "/" + c.token + "_meta.json";
    holds.push_back(std::make_unique<vt::OpenHold>(meta, [prompt, meta, &withdrawn] {
      if (::unlink(prompt.c_str()) == 0) ++withdrawn;
      ::unlink(meta.c_str());
    }));
    if (!holds.back()->Watching()) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
  }
  site.Queue("1next", "next request\n", site.Meta("p1", "c1"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("1next"); }, 20000)) << site.Log();
  EXPECT_EQ(site.Reply("1next"), "served\n");
  const std::string runs = vt::ReadAll(site.stub_log + ".runs");
  EXPECT_NE(runs.find("next request"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("withdraw me"), std::string::npos) << runs;
  EXPECT_EQ(withdrawn.load(), 2);
  for (const Case& c : cases) {
    EXPECT_FALSE(Exists(site.replies + "/" + c.token + ".out")) << c.token;
    EXPECT_FALSE(site.Done(c.token)) << c.token;
    for (const std::string& name :
         {"claude_prompt_" + c.token + ".txt", c.token + "_meta.json", c.token + "_model.txt"}) {
      EXPECT_FALSE(Exists(site.queue + "/" + name)) << name;
      EXPECT_FALSE(Exists(site.queue + "/.failed/" + name)) << name;
    }
    EXPECT_FALSE(Exists(site.queue + "/.inflight/claude_" + c.token)) << c.token;
    EXPECT_TRUE(
        InOrder(site.Log(), {"[CLAUDE] " + c.token + " was withdrawn before it ran\n", "[CLAUDE] Processing: 1next |"}))
        << site.Log();
    EXPECT_FALSE(site.LogHas(c.token + " |")) << site.Log();
  }
  EXPECT_FALSE(site.LogHas("failed")) << site.Log();
}

bool ProcessGone(int64_t pid) {
  const std::string stat = vt::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;  // gone or a zombie
}

int64_t PidIn(const std::string& path) {
  const std::string text = vt::ReadAll(path);
  return text.empty() ? 0 : std::stoll(text);
}

std::vector<std::string> LoopTempFolders(const std::string& tmp) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    if (entry.path().filename().string().rfind("velmora_loop_", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

// A killed loop loses no request: the next loop ends the agent's processes,
// answers the request with an error line and its done file, and removes the
// killed loop's temporary folder; the stale done file of the reused token
// was gone while the agent ran.
TEST(LoopE2E, KilledLoopLeavesNoRequestUnansweredAndNoAgentRunning) {
  LoopSite site;
  site.UseChunky();
  const std::string tmp = site.dir.File("tmp");
  std::filesystem::create_directories(tmp);
  // The tool leaves a background child in its group and waits for good.
  site.dir.Write("home/.local/bin/chunky",
                 "#!/bin/sh\necho $$ > \"$STUB_LOG.tool\"\nsleep 600 &\necho $! > \"$STUB_LOG.child\"\necho a\n"
                 "while :; do sleep 1; done\n",
                 0755);
  site.dir.Write("www/responses/k.done", "k\n");
  site.Queue("k", "long job\n", site.Meta("p1", "c1"));
  std::vector<std::string> argv = site.LoopArgv("claude");
  argv.insert(argv.begin() + 1, "TMPDIR=" + tmp);
  auto loop = std::make_unique<vt::Background>(argv, site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Reply("k") == "a\n" && PidIn(site.stub_log + ".child") > 0; }, 20000))
      << site.Log();
  EXPECT_FALSE(site.Done("k"));
  const int64_t tool = PidIn(site.stub_log + ".tool"), child = PidIn(site.stub_log + ".child");
  const std::vector<std::string> left = LoopTempFolders(tmp);
  EXPECT_FALSE(left.empty());

  loop->Kill();
  loop->Wait(10000);
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(tool); }, 20000));  // the death signal
  EXPECT_FALSE(ProcessGone(child));                                    // left for the next loop
  EXPECT_FALSE(site.Done("k"));

  loop = std::make_unique<vt::Background>(argv, site.dir.File("loop2.log"));
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("k"); }, 20000)) << vt::ReadAll(site.dir.File("loop2.log"));
  EXPECT_EQ(site.Reply("k"),
            "a\n[VELMORA ERROR] request failed: the agent loop stopped while this request ran; it was not "
            "finished and is not run again\n");
  EXPECT_TRUE(vt::WaitFor([&] { return ProcessGone(child); }, 20000));
  for (const std::string& folder : left) EXPECT_FALSE(Exists(folder)) << folder;
  EXPECT_TRUE(std::filesystem::is_empty(site.queue + "/.inflight"));
}

// True while the process is blocked writing to its standard output or error.
bool BlockedInLogWrite(pid_t pid) {
  const std::string call = vt::ReadAll("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0 ||
         call.rfind(std::to_string(SYS_write) + " 0x2 ", 0) == 0;
}

// The page's poll removes the reply files as soon as the done file is there,
// which may be before the loop has put the request away. The loop's log is a
// one-packet pipe, so it waits in every line it writes; it is held in the
// line after the done file while the poll's part is played. The next loop
// must not take the finished request for one that was left unfinished.
TEST(LoopE2E, ReplyCollectedAtOnceIsNotAnsweredAgainByTheNextLoop) {
  LoopSite site;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_DIRECT), 0);
  UniqueFd log(ends[0]), log_write(ends[1]);
  ASSERT_GT(::fcntl(log.Get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::write(log_write.Get(), "held", 4), 4);  // the one packet the pipe holds

  site.Queue("t1", "first\n", site.Meta("p1", "c1"));
  const std::vector<std::string> argv = site.LoopArgv("claude");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log_write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_write.Get(), 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  log_write.Reset();

  std::string seen;
  const auto read_packet = [&] {
    char packet[4096];
    const ssize_t n = ::read(log.Get(), packet, sizeof packet);
    if (n > 0) seen.append(packet, static_cast<size_t>(n));
  };
  site.dir.Write("go", "");
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        if (!BlockedInLogWrite(pid)) return false;
        if (site.Done("t1")) return true;
        read_packet();
        return false;
      },
      20000))
      << seen;
  ::unlink((site.replies + "/t1.done").c_str());
  ::unlink((site.replies + "/t1.out").c_str());
  ASSERT_EQ(::fcntl(log.Get(), F_SETFL, O_NONBLOCK), 0);
  const auto drain = [&] {
    for (size_t size = seen.size(); read_packet(), seen.size() > size; size = seen.size()) {
    }
  };

  // The next request is taken only after the loop has put the first away.
  site.Queue("t2", "second\n", site.Meta("p1", "c1"));
  ASSERT_TRUE(vt::WaitFor([&] { return drain(), site.Done("t2"); }, 20000)) << seen;
  EXPECT_NE(seen.find("[CLAUDE] Done: t1 ("), std::string::npos) << seen;
  EXPECT_FALSE(Exists(site.queue + "/.inflight/claude_t1"));
  ASSERT_TRUE(vt::WaitFor([&] { return drain(), seen.find("[CLAUDE] Done: t2 (") != std::string::npos; }, 10000));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(vt::WaitFor([&] { return drain(), ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10000));
  reaper.pid = -1;

  // Leftovers are answered before the queue is served.
  site.Queue("t3", "third\n", site.Meta("p1", "c1"));
  vt::Background next(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("t3"); }, 20000)) << site.Log();
  EXPECT_FALSE(Exists(site.replies + "/t1.out"));
  EXPECT_FALSE(Exists(site.replies + "/t1.done"));
  EXPECT_FALSE(site.LogHas("left unfinished")) << site.Log();
}

// Requests that may not run are answered with an error line and their done
// file before any agent starts, and nothing of them is stored.
TEST(LoopE2E, RefusedRequestsAreAnsweredBeforeTheAgentStarts) {
  LoopSite site;
  site.dir.Write("projects/taken", "a file where the project folder would be");
  const std::string elsewhere = site.dir.File("elsewhere");
  const auto meta = [&](const std::string& project, const std::string& extra) {
    return "{\n  \"project\": \"" + project + "\",\n  \"chat\": \"c\",\n  \"velmora_data\": \"" + site.data +
           "/users/alice\",\n" + extra + "  \"style\": \"plain\"\n}\n";
  };
  struct Case {
    std::string token, prompt, meta, reply;
  } cases[] = {
      {"big_meta", "hi\n", meta("p", "  \"rag\": \"" + std::string(1200000, 'A') + "\",\n"),
       "[VELMORA ERROR] This request was not run: its meta file could not be read whole"},
      {"root", "hi\n", meta("p", "  \"projects_root\": \"" + elsewhere + "\",\n"),
       "[VELMORA ERROR] request failed: the request's projects root " + elsewhere + " is not inside " + site.projects},
      {"data", "hi\n", "{\n  \"project\": \"p\",\n  \"chat\": \"c\",\n  \"velmora_data\": \"" + elsewhere + "\"\n}\n",
       "[VELMORA ERROR] request failed: the request's data folder " + elsewhere + " is not inside " + site.data},
      {"file", "hi\n", meta("taken", ""),
       "[VELMORA ERROR] request failed: the project folder " + site.projects + "/taken cannot be made"},
      {"long", "hi\n", meta(std::string(300, 'n'), ""), "[VELMORA ERROR] request failed: the project folder "},
      {"prompt", std::string(200000, 'x'), meta("p", ""),
       "[VELMORA ERROR] This request was not run: the prompt is larger than 131071 bytes"},
  };
  for (const Case& c : cases) site.Queue(c.token, c.prompt, c.meta);
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  for (const Case& c : cases) {
    ASSERT_TRUE(vt::WaitFor([&] { return site.Done(c.token); }, 20000)) << c.token << "\n" << site.Log();
    EXPECT_EQ(site.Reply(c.token).rfind(c.reply, 0), 0u) << c.token << ": " << site.Reply(c.token);
  }
  EXPECT_FALSE(Exists(site.stub_log + ".started"));
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_FALSE(Exists(site.projects + "/default"));
  EXPECT_FALSE(Exists(site.projects + "/p/chat_c.json"));
  EXPECT_FALSE(Exists(site.projects + "/.chat_index.db"));
}

// Each request starts from the loop's own settings: one user's slots,
// identity and data folder never reach the next request.
TEST(LoopE2E, NoSettingCarriesToTheNextRequest) {
  LoopSite site;
  site.dir.Write("go", "");
  site.dir.Write("data/cli_catalog.json", "{\"chunky\": {\"binary\": \"chunky\"}}\n");
  site.dir.Write("data/users/alice/supplier_slots.json", "{\"primary\": \"chunky\"}\n");
  std::filesystem::create_directories(site.data + "/users/bob");
  const auto meta = [&](const std::string& user) {
    return "{\n  \"project\": \"p\",\n  \"chat\": \"" + user + "\",\n  \"velmora_data\": \"" + site.data + "/users/" +
           user + "\"\n}\n";
  };
  site.Queue("1alice", "from alice\n", meta("alice"));
  site.Queue("2bob", "from bob\n", meta("bob"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("2bob"); }, 20000)) << site.Log();
  EXPECT_EQ(site.Reply("1alice"), "a\nb\n");  // alice's own tool
  std::string stub = vt::ReadAll(site.stub_log);
  EXPECT_NE(stub.find("from bob"), std::string::npos);  // bob's went to the claude tool
  EXPECT_NE(stub.find("env:VELMORA_INTERNAL_USER=bob\n"), std::string::npos) << stub;
  EXPECT_NE(stub.find("env:VELMORA_DATA_USER=" + site.data + "/users/bob\n"), std::string::npos) << stub;

  site.Queue("3none", "no meta\n");
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("3none"); }, 20000)) << site.Log();
  stub = vt::ReadAll(site.stub_log);
  EXPECT_NE(stub.find("no meta"), std::string::npos);
  for (const char* variable : {"VELMORA_INTERNAL_USER=", "VELMORA_INTERNAL_KEY=", "VELMORA_DATA_USER="}) {
    EXPECT_EQ(stub.find(std::string("env:") + variable), std::string::npos) << variable << "\n" << stub;
  }
  EXPECT_EQ(stub.find("users/bob"), std::string::npos) << stub;
}

// A reply folder with no room left still gets the done file.
TEST(LoopE2E, FullReplyFolderStillGetsTheDoneFile) {
  LoopSite site;
  site.UseChunky();
  site.dir.Write("go", "");
  if (::mount("tmpfs", site.replies.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{site.replies};
  site.dir.Write("home/.local/bin/chunky", "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\n", 0755);
  site.Queue("full", "fill it\n", site.Meta("p1", "c1"));
  vt::Background loop(site.LoopArgv("claude"), site.loop_log);
  ASSERT_TRUE(vt::WaitFor([&] { return site.Done("full"); }, 20000)) << site.Log();
  EXPECT_TRUE(site.LogHas("No space left on device")) << site.Log();
}

// The page's poll through the web server while the loop writes the reply.
class LoopBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { php_ = std::make_unique<vt::PhpBackend>(); }
  static void TearDownTestSuite() { php_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(php_->Ready()) << php_->Log();
    for (const std::string name : {"login.php", "bridge.php"}) {
      vt::WriteAll(site_.www + "/" + name, vt::ReadAll(vt::FixturePath("bridge/" + name)));
    }
    const std::string config = site_.dir.Write(
        "srv.json", "{\"listen\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
                        "},\"mounts\":[{\"prefix\":\"/\",\"root\":\"" + site_.www +
                        "\"}],\"php\":{\"extensions\":[\".php\"],\"fastcgi\":\"" + php_->UnixAddress() +
                        "\"},\"native\":{\"bridge_poll\":true,\"session_dir\":\"" + site_.dir.File("sessions") +
                        "\",\"supervisor_dir\":\"" + site_.dir.File("sup") + "\"}}");
    server_ = std::make_unique<vt::Background>(
        std::vector<std::string>{vt::BinPath("vlmserver"), "run", "--config", config}, site_.dir.File("srv.log"));
    ASSERT_TRUE(vt::WaitFor(
        [&] { return vt::ReadAll(site_.dir.File("srv.log")).find(" listening on ") != std::string::npos; }, 10000))
        << vt::ReadAll(site_.dir.File("srv.log"));
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string Login() {
    const vt::RunResult r = vt::Run({"/usr/bin/curl", "-s", Url("/login.php")});
    Json login;
    EXPECT_TRUE(TryParseJson(r.out, login)) << r.out << r.err;
    std::filesystem::create_symlink(login["save_path"].get<std::string>(), site_.dir.File("sessions"));
    return "velmora_sid=" + login["sid"].get<std::string>();
  }

  Json Poll(const std::string& cookie, const std::string& token, int64_t offset) {
    vt::RunOptions opts;
    opts.stdin_text = "{\"mode\":\"poll\",\"token\":\"" + token + "\",\"offset\":" + std::to_string(offset) + "}";
    // The server answers the poll itself only for its own page's JSON posts.
    const vt::RunResult r = vt::Run({"/usr/bin/curl", "-s", "-b", cookie, "-H", "Content-Type: application/json", "-H",
                                     "Origin: " + Url(""), "--data-binary", "@-", Url("/bridge.php")},
                                    opts);
    last_answer_ = r.out;
    Json answer;  // stays null while the server leaves the poll to PHP (no reply file yet)
    TryParseJson(r.out, answer);
    return answer;
  }

  static std::unique_ptr<vt::PhpBackend> php_;
  LoopSite site_;
  int port_ = vt::FreePort();
  std::unique_ptr<vt::Background> server_;
  std::string last_answer_;
};

std::unique_ptr<vt::PhpBackend> LoopBridge::php_;

TEST_F(LoopBridge, PollDeliversTheReplyInPiecesAndEndsWithDone) {
  const std::string cookie = Login();
  site_.UseChunky();
  site_.Queue("tok2", "stream please\n", site_.Meta("p2", "c2"));
  vt::Background loop(site_.LoopArgv("claude"), site_.loop_log);

  std::string received;
  std::vector<std::string> pieces;
  bool done = false;
  const auto poll_once = [&] {
    const Json answer = Poll(cookie, "tok2", static_cast<int64_t>(received.size()));
    if (!answer.is_object() || !answer.value("ok", false)) return;
    const std::string chunk = answer.value("chunk", "");
    if (!chunk.empty()) pieces.push_back(chunk);
    received += chunk;
    done = answer.value("done", false);
  };
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        poll_once();
        return received == "a\n";
      },
      10000))
      << received << "\n"
      << last_answer_ << "\n"
      << site_.Log() << vt::ReadAll(site_.dir.File("srv.log"));
  EXPECT_FALSE(done);
  site_.dir.Write("go", "");
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        poll_once();
        return done;
      },
      10000))
      << received << site_.Log();
  EXPECT_EQ(received, "a\nb\n");
  EXPECT_GE(pieces.size(), 2u);
  EXPECT_TRUE(vt::WaitFor([&] { return !Exists(site_.replies + "/tok2.out") && !site_.Done("tok2"); }, 2000));
}

}  // namespace
