// Browser-mode shells that know each other through the window list, and the
// extra windows a page opens on the app's own pages.
#include "shell_steps.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The folder name carries the user's id, so for uid 1000 it ends in velmora-windows-1000. It has
// to match the name the shell builds for itself.
std::string ListDir(ShellSession& session) {
  return session.Bench().Dir().File("run") + "/velmora-windows-" + std::to_string(::getuid());
}

// Reads one shell's entry afresh on each call, which lets the tests poll for changes; text that
// does not parse gives a null Json.
Json Entry(const std::string& path) {
  Json entry;
  return TryParseJson(vt::ReadAll(path), entry) ? entry : Json();
}

std::unique_ptr<vt::GuiApp> StartBrowser(ShellSession& session, const std::string& title) {
  return session.Start({"--url", session.Url("/"), "--browser", "--title", title});
}

// The child exits at once and is reaped here. Without the waitpid it would stay a zombie, whose
// pid still counts as an existing process.
int DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ShellWindowList, MinimisedShellsListedAndCommanded) {
  ShellSession session;
  session.Page("/", vt::kStepScript, "list page");
  auto a = StartBrowser(session, "Shell A");
  auto b = StartBrowser(session, "Shell B");
  const std::string wa = session.Window(*a, "Shell A"), wb = session.Window(*b, "Shell B");
  ASSERT_FALSE(wa.empty()) << a->Err();
  ASSERT_FALSE(wb.empty()) << b->Err();
  ASSERT_TRUE(session.WaitReports(2));
  const std::string dir = ListDir(session);
  const std::string entry_a = dir + "/" + std::to_string(a->Pid()) + ".json";
  const std::string entry_b = dir + "/" + std::to_string(b->Pid()) + ".json";
  // The window was found by its --title, but the entry must take over the page's own title. The
  // wait allows for the time between the two.
  ASSERT_TRUE(vt::WaitFor([&] { return Entry(entry_b).value("title", "") == "list page"; }, 5000));
  EXPECT_EQ(Entry(entry_b)["url"], session.Url("/"));
  struct stat st {};
  ASSERT_EQ(::stat(entry_b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The window is minimised from outside the shell, so the entry can change only if the shell
  // notices its window's state.
  ASSERT_EQ(session.Bench().Tool({"/usr/bin/xdotool", "windowminimize", wb}).exit_code, 0);
  ASSERT_TRUE(vt::WaitFor([&] { return Entry(entry_b).value("min", false); }, 5000)) << vt::ReadAll(entry_b);
  EXPECT_EQ(Entry(entry_a)["min"], false);

  // Stale entries go with their command files; a running process of another user stays.
  vt::Background foreign({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "60"},
                         session.Bench().Dir().File("foreign.log"));
  // Kept as exact text, because the listing is later compared with it as a string, key order
  // included.
  const std::string foreign_entry =
      R"({"pid":)" + std::to_string(foreign.Pid()) + R"(,"title":"f","url":"","min":true})";
  // The cases are pid 0, a string, no pid, an ended process, a number beyond 32 bits (99999999999
  // against a limit of 2147483647) and a live process. The names from 100000001 on are higher than
  // any pid Linux gives out.
  const std::pair<std::string, std::string> planted[] = {
      {"100000001", R"({"pid":0,"min":true})"},
      {"100000002", R"({"pid":"x","min":true})"},
      {"100000003", R"({"min":true})"},
      {"100000004", R"({"pid":)" + std::to_string(DeadPid()) + R"(,"min":true})"},
      {"100000005", R"({"pid":99999999999,"min":true})"},
      {std::to_string(foreign.Pid()), foreign_entry},
  };
  for (const auto& [name, text] : planted) {
    vt::WriteAll(dir + "/" + name + ".json", text + "\n", 0600);
    vt::WriteAll(dir + "/" + name + ".cmd", "close\n", 0600);
  }
  // A file that is not JSON must be left out of the listing but stay on disk, unlike the stale
  // entries.
  vt::WriteAll(dir + "/broken.json", "{not json", 0600);
  // Asking for the list is also what clears the stale entries, so the file checks must come after
  // this step.
  const Json listed = vt::SendStep(session, wa, Json{{"cmd", "win_list"}, {"id", "l"}});
  ASSERT_TRUE(listed["wins"].is_array()) << listed;
  std::vector<std::string> wins;
  for (const Json& w : listed["wins"]) wins.push_back(WriteJson(w));
  std::sort(wins.begin(), wins.end());
  // Shell B is listed since it is minimised. Shell A, which asks and is not minimised, must be
  // absent. Both sides are sorted because the order of the listing does not matter.
  std::vector<std::string> want{WriteJson(Entry(entry_b)), foreign_entry};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(wins, want);
  for (const auto& [name, text] : planted) {
    const bool kept = name == std::to_string(foreign.Pid());
    EXPECT_EQ(::access((dir + "/" + name + ".json").c_str(), F_OK) == 0, kept) << name;
    EXPECT_EQ(::access((dir + "/" + name + ".cmd").c_str(), F_OK) == 0, kept) << name;
  }
  EXPECT_EQ(::access((dir + "/broken.json").c_str(), F_OK), 0);

  // The pid is passed as Json so that a test can send a string in place of a number.
  const auto command = [&](const Json& pid, const std::string& action) {
    return WriteJson(
        vt::SendStep(session, wa, Json{{"cmd", "win_cmd"}, {"pid", pid}, {"action", action}, {"id", "c"}}));
  };
  const std::string none = R"({"id":"c","ok":false,"error":"no such window"})";
  // Four refusals with the same answer: an action that is not offered although B is running, pid
  // 0, a pid whose entry was cleared above, and B's pid sent as a string.
  EXPECT_EQ(command(b->Pid(), "minimize"), none);
  EXPECT_EQ(command(0, "restore"), none);
  EXPECT_EQ(command(100000001, "restore"), none);
  EXPECT_EQ(command(std::to_string(b->Pid()), "restore"), none);
  EXPECT_EQ(command(b->Pid(), "restore"), R"({"id":"c","ok":true})");
  // The default of true makes an entry without "min" count as still minimised.
  EXPECT_TRUE(vt::WaitFor([&] { return !Entry(entry_b).value("min", true); }, 5000));
  // B removes the command file once it has taken it; left in place, it could be carried out again.
  EXPECT_TRUE(
      vt::WaitFor([&] { return ::access((dir + "/" + std::to_string(b->Pid()) + ".cmd").c_str(), F_OK) != 0; }));
  EXPECT_TRUE(ShellSession::WaitLog(*b, "window list: restored", 5000));
  EXPECT_EQ(command(b->Pid(), "close"), R"({"id":"c","ok":true})");
  ASSERT_EQ(b->Wait(10000), 0) << b->Err();
  EXPECT_NE(b->Err().find("window list: closed"), std::string::npos);
  // A shell that was closed takes its entry with it, while the one that sent the command keeps
  // running.
  EXPECT_NE(::access(entry_b.c_str(), F_OK), 0);
  EXPECT_TRUE(a->Running());
}

TEST(ShellWindowList, ForeignOrLinkedFolderTurnsTheListOff) {
  ShellSession session;
  session.Page("/", vt::kStepScript);
  const std::string elsewhere = session.Bench().Dir().File("elsewhere");
  ::mkdir(elsewhere.c_str(), 0700);
  // The target is a private folder of the same user, so the link itself is what must turn the list
  // off.
  ASSERT_EQ(::symlink(elsewhere.c_str(), ListDir(session).c_str()), 0);
  // Process 1 exists and the entry says minimised, so it would be a candidate for the list if the
  // link were followed.
  vt::WriteAll(elsewhere + "/1.json",
               R"({"pid":1,"min":true})"
               "\n",
               0600);
  auto app = StartBrowser(session, "Shell A");
  const std::string window = session.Window(*app, "Shell A");
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(session.WaitReports(1));
  // With the list off the request still succeeds and returns an empty array, so a page needs no
  // special case for it.
  EXPECT_EQ(WriteJson(vt::SendStep(session, window, Json{{"cmd", "win_list"}, {"id", "l"}})),
            R"({"id":"l","ok":true,"wins":[]})");
  EXPECT_EQ(
      WriteJson(vt::SendStep(session, window, Json{{"cmd", "win_cmd"}, {"pid", 1}, {"action", "close"}, {"id", "c"}})),
      R"({"id":"c","ok":false,"error":"no such window"})");
  // Nothing may be written through the link either: neither the shell's own entry nor a command
  // file for process 1.
  EXPECT_NE(::access((elsewhere + "/" + std::to_string(app->Pid()) + ".json").c_str(), F_OK), 0);
  EXPECT_NE(::access((elsewhere + "/1.cmd").c_str(), F_OK), 0);
}

// Root may signal every process, so only a shell of an ordinary user meets
// processes it may not signal: it runs as kShellUid, beside a process of
// nobody and the test's own (root) process.
const uid_t kShellUid = 65533;

// HOME and the runtime folder of the shell's user, below a folder it can pass.
struct UserHome {
  // Must stay the first member, since home and run are built from it and members are initialised
  // in the order of declaration.
  vt::TReachableDir top;
  std::string home = top.File("home");
  std::string run = top.File("home/run");
  // Mode 0711 lets the other user pass through the top folder without listing it. The loop makes
  // home before the folders inside it, and handing them over with chown needs root.
  UserHome() {
    ::chmod(top.path().c_str(), 0711);
    for (const std::string& dir : {home, run, home + "/.config", home + "/data"}) {
      ::mkdir(dir.c_str(), 0700);
      ::chown(dir.c_str(), kShellUid, kShellUid);
    }
  }
  // The file is handed to the shell's user, so that it looks like one a shell of that user wrote.
  void Plant(const std::string& path, const std::string& text) {
    vt::WriteAll(path, text, 0600);
    ::chown(path.c_str(), kShellUid, kShellUid);
  }
};

TEST(ShellWindowList, EntriesOfOtherUsersProcessesKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the shell as another user";
  ShellSession session;
  session.Page("/", vt::kStepScript, "list page");
  UserHome user;
  vt::GuiAppOptions opts;
  // The shell must not inherit the folders of the root test process, which it could not write to
  // as another user.
  opts.env = {{"HOME", user.home},
              {"XDG_CONFIG_HOME", user.home + "/.config"},
              {"XDG_DATA_HOME", user.home + "/data"},
              {"XDG_RUNTIME_DIR", user.run}};
  const std::string uid = std::to_string(kShellUid);
  auto app = session.StartUnder({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"},
                                {"--url", session.Url("/"), "--browser", "--title", "Shell U"}, opts);
  const std::string window = session.Window(*app, "Shell U");
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  const std::string dir = user.run + "/velmora-windows-" + uid;
  // The list folder is made by the shell, so planting has to wait until its first entry is there.
  ASSERT_TRUE(vt::WaitFor([&] {
    return ::access((dir + "/" + std::to_string(app->Pid()) + ".json").c_str(), F_OK) == 0;
  })) << app->Err();

  vt::Background nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "60"},
                        session.Bench().Dir().File("nobody.log"));
  const auto entry = [](int pid) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"title":"f","url":"","min":true})";
  };
  // For the last two the shell may not send a signal, and the kernel answers with a permission
  // error. That still proves the process exists, unlike the error for a missing one, so both
  // entries are kept.
  const struct {
    std::string name, text;
    bool kept;
  } planted[] = {
      {"100000001", R"({"pid":0,"min":true})", false},
      {"100000002", R"({"pid":"x","min":true})", false},
      {"100000003", entry(DeadPid()), false},
      {std::to_string(nobody.Pid()), entry(nobody.Pid()), true},
      {std::to_string(::getpid()), entry(::getpid()), true},
  };
  for (const auto& p : planted) {
    user.Plant(dir + "/" + p.name + ".json", p.text + "\n");
    user.Plant(dir + "/" + p.name + ".cmd", "close\n");
  }
  const Json listed = vt::SendStep(session, window, Json{{"cmd", "win_list"}, {"id", "l"}});
  ASSERT_TRUE(listed["wins"].is_array()) << listed << app->Err();
  std::vector<std::string> wins, want;
  for (const Json& w : listed["wins"]) wins.push_back(WriteJson(w));
  for (const auto& p : planted) {
    if (p.kept) want.push_back(p.text);
    EXPECT_EQ(::access((dir + "/" + p.name + ".json").c_str(), F_OK) == 0, p.kept) << p.text;
    EXPECT_EQ(::access((dir + "/" + p.name + ".cmd").c_str(), F_OK) == 0, p.kept) << p.text;
  }
  std::sort(wins.begin(), wins.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(wins, want);
}

TEST(ShellExtraWindows, OpenOnTheAppsPagesAtMostSix) {
  ShellSession session;
  session.Page("/app/", vt::kStepScript);
  session.Page("/notes", "<p>notes</p>", "notes");
  const std::string app_url = "http://127.0.0.1:" + std::to_string(session.Stub().Port()) + "/app/";
  auto app = session.Start({"--url", app_url});
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  ASSERT_TRUE(session.WaitReports(1)) << app->Err();
  // The size asked for, 100 x 20000, is out of range on purpose; the first window's geometry is
  // checked against it below.
  const auto open = [&](const std::string& url, const std::string& title = "Extra") {
    return WriteJson(vt::SendStep(
        session, window,
        Json{{"cmd", "open_window"}, {"url", url}, {"title", title}, {"w", 100}, {"h", 20000}, {"id", "o"}}));
  };
  const std::string ok = R"({"id":"o","ok":true})";
  const std::string refused = R"({"id":"o","ok":false,"error":"only the app's own pages can be opened"})";
  const std::string other_port = "http://127.0.0.1:" + std::to_string(session.Stub().Port() + 1) + "/notes";
  // One address differs from the app's in the port alone, the next in the scheme alone; either is
  // enough to be refused.
  EXPECT_EQ(open(other_port), refused);
  EXPECT_EQ(open("https://127.0.0.1:" + std::to_string(session.Stub().Port()) + "/notes"), refused);
  // The app's page is at /app/, yet "notes" must load /notes: a relative address is taken from the
  // root of the origin.
  EXPECT_EQ(open("notes", "First"), ok);
  const std::string first = session.Window(*app, "First");
  ASSERT_FALSE(first.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Gets("/notes") == 1; }, 10000));
  const auto g = session.Bench().Geometry(first);
  ASSERT_TRUE(g);
  // Neither requested number is used: the window gets 900 x 700 instead of 100 x 20000.
  EXPECT_EQ(g->width, 900);
  EXPECT_EQ(g->height, 700);
  // With the window called First these five make six, so the next request is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open("/notes"), ok) << i;
  EXPECT_EQ(open("/notes"), R"({"id":"o","ok":false,"error":"too many windows open"})");
  ASSERT_TRUE(session.Bench().Key(first, "Escape"));
  // Escape closes the first window, which frees a place. The request is repeated until the shell
  // has noticed, and the first success ends the loop.
  EXPECT_TRUE(vt::WaitFor([&] { return open("/notes") == ok; }, 10000));
  EXPECT_TRUE(app->Running());
}

}  // namespace
