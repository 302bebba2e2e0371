// The vault commands as the page sees them: a stand-in vault tool in the
// user's ~/.local/bin and a stand-in terminal in which the test "types" the
// master password, on a real shell window.
#include "shell_steps.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Start passes this to the shell in its environment. The tests then search for exactly this text
// in the tool's log, the shell's error output, command lines and files, so it must not occur there
// by chance.
const char* const kToken = "SeSsIoN-7f3a9c-tok";

class Vault {
 public:
  Vault() {
    const std::string home = session.Bench().Home();
    const std::string data = home + "/bwdata";
    std::filesystem::create_directories(data);
    vt::WriteAll(data + "/master", "open sesame\n");
    // One item for each case of a search: a login with a user name, an item that is no login and
    // must be left out, and a login without a user name, which is answered with an empty one.
    vt::WriteAll(data + "/items.json", R"([
      {"id": "id-mail", "name": "Mail", "type": 1, "login": {"username": "me", "password": "pw-of-mail"}},
      {"id": "id-note", "name": "Note", "type": 2, "notes": "n"},
      {"id": "id-bare", "name": "Bare", "type": 1, "login": {"password": "x"}}
    ])");
    // Items fetched by id have files of their own. The tests ask for id-gone, which has none, to
    // get the tool's own failure.
    vt::WriteAll(
        data + "/item_id-mail.json",
        R"({"id": "id-mail", "name": "Mail", "type": 1, "login": {"username": "me", "password": "pw-of-mail"}})");
    vt::WriteAll(data + "/item_id-note.json", R"({"id": "id-note", "name": "Note", "type": 2})");
    ::mkdir(session.Standin("term").c_str(), 0755);
    session.Page("/", vt::kStepScript);
  }

  void InstallTool() {
    const std::string bin = session.Bench().Home() + "/.local/bin";
    std::filesystem::create_directories(bin);
    ASSERT_EQ(::symlink(vt::FixturePath("shell/bw").c_str(), (bin + "/bw").c_str()), 0);
  }
  // May also come after Start: the second test adds the terminal to a running shell and expects
  // the next unlock to use it.
  void InstallTerminal() {
    ASSERT_EQ(::symlink(vt::FixturePath("shell/terminal").c_str(), session.Standin("term/xterm").c_str()), 0);
  }
  // The text is written under another name and then renamed. A rename within one folder is atomic,
  // so a reader waiting for the file never sees half a password. It may be called before the
  // terminal opens; the text then lies ready.
  void Type(const std::string& text) {
    vt::WriteAll(session.Standin("term/typed.part"), text);
    ASSERT_EQ(::rename(session.Standin("term/typed.part").c_str(), session.Standin("term/typed").c_str()), 0);
  }

  // A failed ASSERT in a helper only leaves the helper, so callers wrap this one, Post and Type in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. The wait for the first report keeps Post from
  // pressing a key before the page's script runs.
  void Start() {
    vt::GuiAppOptions opts;
    opts.env["VELMORA_SHELL_TERMINAL_DIR"] = session.Standin("term");
    opts.env["BW_STANDIN_TOKEN"] = kToken;
    app = session.Start({"--url", session.Url("/")}, opts);
    window = session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();
    ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  }

  // Posts the message from the page; the caller waits for its effect.
  void Post(const Json& message) {
    // Counted before the key press, so that only a fetch made after it ends the wait below. The
    // message must be in place at /step before the key is sent, because the key makes the page
    // fetch it.
    const size_t before = session.Gets("/step");
    session.Page("/step", "", WriteJson(message));
    ASSERT_TRUE(session.Bench().Key(window, "space"));
    ASSERT_TRUE(vt::WaitFor([&] { return session.Gets("/step") > before; }, 15000)) << app->Err();
  }
  Json Ask(const Json& message) {
    // The reply wanted is the next to arrive, at index `before`. This holds only while no earlier
    // request is still unanswered, since that one's reply would take the place. On a timeout a
    // null Json comes back, which no expected reply equals.
    const size_t before = session.Replies().size();
    Post(message);
    if (!session.WaitReplies(before + 1, kShellWaitMs)) return Json();
    return session.Replies()[before];
  }

  // The unlock folders in the runtime folder.
  std::vector<std::string> UnlockFolders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(session.Bench().Environment().at("XDG_RUNTIME_DIR")))
      if (e.path().filename().string().rfind("velmora_bw_", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::string ToolLog() { return vt::ReadAll(session.Bench().Home() + "/bwdata/bw.log"); }

  ShellSession session;
  std::unique_ptr<vt::GuiApp> app;
  std::string window;
};

// Regular files below `root` whose content holds `text`.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // The shell may create and remove files during the walk, so errors go to `ec` instead of being
  // thrown.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Files of 8 MiB (8,388,608 bytes) or more are skipped. A file that vanishes before its size
    // is read is skipped too: file_size then returns the largest possible value.
    if (it->is_regular_file(ec) && it->file_size(ec) < (8u << 20) &&
        vt::ReadAll(it->path()).find(text) != std::string::npos)
      out.push_back(it->path());
  }
  return out;
}

// Processes whose command line holds `text`.
std::vector<std::string> CommandLinesHolding(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // Only names made of digits are processes: "4242" is read, "self" and "meminfo" are passed
    // over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = vt::ReadAll(e.path() / "cmdline");
    if (line.find(text) != std::string::npos) out.push_back(pid + ": " + line);
  }
  return out;
}

TEST(ShellVault, WithoutTheToolNothingRuns) {
  ShellSession session;
  // The messages go out as the page loads, without any key step, and the replies are expected in
  // the order sent. A status request succeeds without the tool, while a search is an error.
  session.Page("/", R"(<script>
    send({cmd: 'bw_status', id: 'a'});
    send({cmd: 'bw_search', id: 'b'});
    send({cmd: 'bw_nope', id: 'c'});
  </script>)");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(3)) << app->Err();
  const std::vector<Json> replies = session.Replies();
  EXPECT_EQ(WriteJson(replies[0]), R"({"id":"a","ok":true,"installed":false,"unlocked":false})");
  EXPECT_EQ(WriteJson(replies[1]), R"({"id":"b","ok":false,"error":"Bitwarden CLI (bw) is not installed"})");
  EXPECT_EQ(WriteJson(replies[2]), R"({"id":"c","ok":false,"error":"unknown command bw_nope"})");
}

TEST(ShellVault, LockedVaultIsOpenedInATerminalAndTheLastRequestAnswered) {
  Vault v;
  v.InstallTool();
  v.InstallTerminal();
  ASSERT_NO_FATAL_FAILURE(v.Start());
  const std::string args_file = v.session.Standin("term/terminal.args");

  // Post and not Ask, because no reply can come before the password is typed. The arguments file
  // shows that the terminal was started.
  ASSERT_NO_FATAL_FAILURE(v.Post({{"cmd", "bw_get"}, {"id", "g1"}, {"item", "id-mail"}}));
  ASSERT_TRUE(vt::WaitFor([&] { return !vt::ReadAll(args_file).empty(); }, 15000)) << v.app->Err();
  ASSERT_EQ(v.UnlockFolders().size(), 1u);
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode is that of the entry itself: open to its
  // owner only.
  ASSERT_EQ(::lstat(v.UnlockFolders()[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::vector<std::string> args = vt::Lines(vt::ReadAll(args_file));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "-e");
  EXPECT_EQ(args[1], "bash");
  EXPECT_EQ(args[2], "-c");
  // Searched in the whole file and not in args[3], as the script may span several lines. The
  // closing quote after the path is part of the check.
  EXPECT_NE(vt::ReadAll(args_file).find(v.session.Bench().Home() + "/.local/bin/bw' unlock --raw"), std::string::npos);

  // A second request during the unlock takes the place of the first, which is answered at once
  // with an error. Only g2 gets the item after the password.
  ASSERT_NO_FATAL_FAILURE(v.Post({{"cmd", "bw_get"}, {"id", "g2"}, {"item", "id-mail"}}));
  ASSERT_TRUE(v.session.WaitReplies(1)) << v.app->Err();
  EXPECT_EQ(WriteJson(v.session.Replies()[0]),
            R"({"id":"g1","ok":false,"error":"Bitwarden request replaced by a newer one"})");

  ASSERT_NO_FATAL_FAILURE(v.Type("open sesame\n"));
  ASSERT_TRUE(v.session.WaitReplies(2)) << v.app->Err();
  EXPECT_EQ(WriteJson(v.session.Replies()[1]),
            R"({"id":"g2","ok":true,"name":"Mail","username":"me","password":"pw-of-mail"})");
  EXPECT_TRUE(ShellSession::WaitLog(*v.app, "bitwarden: unlocked", 1000));
  // Checked without waiting: the folder must already be gone when the reply arrives.
  EXPECT_TRUE(v.UnlockFolders().empty());

  // Nothing more is typed from here on, so these requests must be served by the unlock already
  // made.
  EXPECT_EQ(WriteJson(v.Ask({{"cmd", "bw_search"}, {"id", "s1"}})),
            R"({"id":"s1","ok":true,"items":[{"id":"id-mail","name":"Mail","username":"me"},)"
            R"({"id":"id-bare","name":"Bare","username":""}]})");
  EXPECT_EQ(WriteJson(v.Ask({{"cmd", "bw_status"}, {"id", "st"}})),
            R"({"id":"st","ok":true,"installed":true,"unlocked":true})");
  const struct {
    const char* item;
    const char* error;
  } refused[] = {
      {"", "item required"},
      {"--session=x", "item id must not begin with -"},
      {"id-note", "not a login item"},
      {"id-gone", "bw get failed: Not found.\n"},
  };
  // The last of these errors carries the tool's own message, line break included.
  for (const auto& r : refused) {
    const Json reply = v.Ask({{"cmd", "bw_get"}, {"id", "r"}, {"item", r.item}});
    EXPECT_EQ(reply, (Json{{"id", "r"}, {"ok", false}, {"error", r.error}})) << r.item;
  }

  const std::string log = v.ToolLog();
  // The request s1 had no "q", so this is the search text the shell uses by default.
  EXPECT_NE(log.find("argv:[list][items][--search=AI Velmora][--nointeraction]"), std::string::npos) << log;
  EXPECT_NE(log.find("session: token"), std::string::npos) << log;
  // The log records the tool's arguments, so a token passed as an argument would show up here.
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(v.app->Err().find(kToken), std::string::npos);
  EXPECT_EQ(CommandLinesHolding(kToken), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(v.session.Bench().Dir().path(), kToken), std::vector<std::string>{});
}

TEST(ShellVault, UnlockWithoutTerminalWithAWrongPasswordOrCutShortFails) {
  Vault v;
  v.InstallTool();
  ASSERT_NO_FATAL_FAILURE(v.Start());
  EXPECT_EQ(WriteJson(v.Ask({{"cmd", "bw_search"}, {"id", "n1"}, {"q", "x"}})),
            R"({"id":"n1","ok":false,"error":"No terminal emulator found for the Bitwarden unlock"})");
  EXPECT_TRUE(v.UnlockFolders().empty());
  v.InstallTerminal();
  // Typed before the request, so the wrong password is already there when the terminal opens.
  ASSERT_NO_FATAL_FAILURE(v.Type("wrong\n"));
  EXPECT_EQ(WriteJson(v.Ask({{"cmd", "bw_search"}, {"id", "n2"}})),
            R"({"id":"n2","ok":false,"error":"Bitwarden unlock failed"})");
  EXPECT_TRUE(v.UnlockFolders().empty());
  // While the vault stays locked, no search may reach the tool.
  EXPECT_EQ(v.ToolLog().find("argv:[list]"), std::string::npos);

  // An unlock still waiting for the password when the shell quits leaves no folder.
  ASSERT_EQ(::unlink(v.session.Standin("term/typed").c_str()), 0);
  ASSERT_EQ(::unlink(v.session.Standin("term/terminal.args").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(v.Post({{"cmd", "bw_search"}, {"id", "n3"}}));
  // The folder shows that the unlock has begun; a quit sent earlier would not test its removal.
  ASSERT_TRUE(vt::WaitFor([&] { return !v.UnlockFolders().empty(); }, 15000)) << v.app->Err();
  ASSERT_NO_FATAL_FAILURE(v.Post({{"cmd", "quit"}}));
  EXPECT_EQ(v.app->Wait(kShellWaitMs), 0) << v.app->Err();
  EXPECT_TRUE(v.UnlockFolders().empty());
  // Gives the terminal, which can outlive the shell, the input it still waits for.
  ASSERT_NO_FATAL_FAILURE(v.Type("wrong\n"));
}

// Logout (SIGTERM) or Ctrl+C (SIGINT) during an unlock: the shell ends as a
// quit does and its folder goes; the password typed afterwards leaves no
// token anywhere. (A SIGKILL leaves the folder: the unlock script then drops
// what it got, ShellBw.UnlockScriptWritesTheTokenOnlyOnSuccess, and the next
// shell removes it, below.)
TEST(ShellVault, UnlockFolderGoesWhenTheShellIsStoppedOrKilled) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Vault v;
    v.InstallTool();
    v.InstallTerminal();
    ASSERT_NO_FATAL_FAILURE(v.Start());
    ASSERT_NO_FATAL_FAILURE(v.Post({{"cmd", "bw_get"}, {"id", "g"}, {"item", "id-mail"}}));
    ASSERT_TRUE(vt::WaitFor([&] { return !v.UnlockFolders().empty(); }, 15000)) << v.app->Err();
    ASSERT_EQ(::kill(v.app->Pid(), sig), 0);
    const std::optional<int> code = v.app->Wait(kShellWaitMs);
    ASSERT_TRUE(code);
    if (sig == SIGKILL) {
      EXPECT_EQ(v.UnlockFolders().size(), 1u);
    } else {
      EXPECT_EQ(*code, 0) << v.app->Err();
      EXPECT_TRUE(ShellSession::WaitLog(*v.app, sig == SIGTERM ? "SIGTERM: quitting" : "SIGINT: quitting", 1000));
      EXPECT_TRUE(v.UnlockFolders().empty());
    }
    // The right password, so the tool could now hand out a token. Waiting for "dropped" ensures
    // that the script has dealt with it before the files are searched; an earlier search would
    // prove nothing.
    ASSERT_NO_FATAL_FAILURE(v.Type("open sesame\n"));
    ASSERT_TRUE(vt::WaitFor(
        [&] { return vt::ReadAll(v.session.Standin("term/terminal.out")).find("dropped") != std::string::npos; },
        kShellWaitMs))
        << vt::ReadAll(v.session.Standin("term/terminal.out"));
    EXPECT_TRUE(v.UnlockFolders().empty());
    EXPECT_EQ(FilesHolding(v.session.Bench().Dir().path(), kToken), std::vector<std::string>{});
  }
}

TEST(ShellVault, NextStartRemovesTheFoldersOfEndedShells) {
  Vault v;
  const std::string runtime = v.session.Bench().Environment().at("XDG_RUNTIME_DIR");
  // A child that has ended and been waited for leaves a process id with no process behind it.
  // Without waitpid it would stay a zombie, whose id still counts as taken. _exit keeps the child
  // from running the test program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Only the first folder may go. The second carries the id of this running test, and the third
  // has the dead id but a suffix of seven characters instead of six.
  const std::string dead = runtime + "/velmora_bw_" + std::to_string(child) + "_Ab12Cd";
  const std::string live = runtime + "/velmora_bw_" + std::to_string(::getpid()) + "_Ab12Cd";
  const std::string other = runtime + "/velmora_bw_" + std::to_string(child) + "_notours";
  for (const std::string& folder : {dead, live, other}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // With a file inside, the stale folder cannot be removed by a plain rmdir.
    vt::WriteAll(folder + "/token", kToken, 0600);
  }
  // No tool was installed, so the clean-up must not depend on one.
  ASSERT_NO_FATAL_FAILURE(v.Start());
  ASSERT_TRUE(ShellSession::WaitLog(*v.app, "bitwarden: removed a stale unlock folder", kShellWaitMs)) << v.app->Err();
  struct stat st {};
  EXPECT_NE(::lstat(dead.c_str(), &st), 0);
  EXPECT_EQ(::lstat((live + "/token").c_str(), &st), 0);
  EXPECT_EQ(::lstat((other + "/token").c_str(), &st), 0);
}

}  // namespace
