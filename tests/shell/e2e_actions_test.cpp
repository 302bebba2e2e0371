// The page's desktop actions through the bridge: openers and file managers
// as stand-ins on the shell's PATH, the real xterm and tmux (a private
// server socket), the power files and the installed desktop files.
#include "shell_session.hpp"

#include "common/file_util.hpp"
#include "support/proc_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Writes one send call per message, in order, so the page posts them in the sequence of the
// vector. The send function is not defined in this script.
std::string PageSending(const std::vector<Json>& messages) {
  std::string script = "<script>";
  for (const Json& m : messages) script += "send(" + WriteJson(m) + ");\n";
  return script + "</script>";
}

// Serves the page first and starts the shell after it, since the shell loads the page at once. Too
// few replies are only recorded as a failure and whatever came is returned, so callers must assert
// the size before they index.
std::vector<Json> Exchange(ShellSession& session, const std::vector<Json>& messages, vt::GuiAppOptions opts = {}) {
  session.Page("/", PageSending(messages));
  auto app = session.Start({"--url", session.Url("/")}, opts);
  EXPECT_TRUE(session.WaitReplies(messages.size())) << app->Err();
  return session.Replies();
}

Json Error(const std::string& id, const std::string& text) { return Json{{"id", id}, {"ok", false}, {"error", text}}; }
// Replies are compared as whole objects, so an extra field fails the comparison as well.
Json Ok(const std::string& id) { return Json{{"id", id}, {"ok", true}}; }

std::string ProcLink(int pid, const char* what) { return ResolveRealPath("/proc/" + std::to_string(pid) + "/" + what); }

// The pids of `exe` whose environment holds `line`: the programs that this
// session's shell started, told apart from any other of the machine.
std::vector<int> StartedPrograms(const std::string& exe, const std::string& line) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    // Entries that are not processes, such as self or meminfo, turn into 0 here and are skipped.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0 || ProcLink(pid, "exe") != exe) continue;
    // On Linux this file holds NAME=value entries that each end in a NUL byte, so the line to look
    // for has to be one whole entry.
    const std::string env = vt::ReadAll("/proc/" + std::to_string(pid) + "/environ");
    if (("\0" + env).find(std::string("\0", 1) + line + std::string("\0", 1)) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// Ends the terminals a test had the shell start, also when it fails early.
struct TerminalReaper {
  // The environment entry, name and value, that marks the programs of one session.
  std::string line;
  // The terminals themselves: xterm forks for its pty, and its child is an
  // xterm too until it starts the shell inside.
  std::vector<int> Wait() {
    std::vector<int> pids;
    // The result of the wait is not used: after a timeout the list is empty and the caller's check
    // of its size fails.
    vt::WaitFor(
        [&] {
          const std::vector<int> all = StartedPrograms("/usr/bin/xterm", line);
          pids.clear();
          // Keeps an xterm only if its parent is not in the list too. With 100 and its fork 101
          // both found, 101 is dropped and 100 stays.
          for (int pid : all)
            if (std::find(all.begin(), all.end(), vt::ParentOf(pid)) == all.end()) pids.push_back(pid);
          return !pids.empty();
        },
        15000);
    return pids;
  }
  // Unlike Wait, this takes the forked children as well. Being a destructor, it also runs when an
  // ASSERT leaves the test early.
  ~TerminalReaper() {
    for (int pid : StartedPrograms("/usr/bin/xterm", line)) ::kill(pid, SIGKILL);
  }
};

// The mere presence of another terminal rules the machine out, even if it is not executable,
// because the shell might start that one and the tests look for xterm alone.
bool OnlyXtermInstalled() {
  for (const char* name :
       {"gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal", "tilix", "kitty", "alacritty"})
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
      if (::access((std::string(dir) + name).c_str(), F_OK) == 0) return false;
  return ::access("/usr/bin/xterm", X_OK) == 0;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type, and -1, which no mode can equal, stands for a missing file.
int Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(ShellDesktopActions, OpenAndRevealUseCanonicalPaths) {
  ShellSession session;
  const vt::TempDir& dir = session.Bench().Dir();
  // The space and the apostrophe would split or break the path if it passed through a shell
  // unquoted.
  const std::string file = dir.Write("docs/it's a file.txt", "x");
  const std::string folder = ResolveRealPath(dir.File("docs"));
  const std::string canonical = ResolveRealPath(file);
  ::mkdir(dir.File("docs/sub").c_str(), 0755);
  // The link lies outside docs but points into it, so revealing it must open docs; the link's own
  // folder would mean that the parent was taken before the link was resolved.
  ASSERT_EQ(::symlink(file.c_str(), dir.File("-link").c_str()), 0);
  const std::vector<Json> replies =
      Exchange(session, {{{"cmd", "open_path"}, {"id", "1"}, {"path", dir.File("docs/sub/../it's a file.txt")}},
                         {{"cmd", "reveal_path"}, {"id", "2"}, {"path", dir.File("-link")}},
                         {{"cmd", "open_path"}, {"id", "3"}, {"path", ""}},
                         {{"cmd", "reveal_path"}, {"id", "4"}},
                         {{"cmd", "open_terminal"}, {"id", "5"}, {"path", dir.File("gone")}},
                         {{"cmd", "open_x"}, {"id", "6"}},
                         {{"cmd", "set_dark"}, {"id", "7"}, {"on", false}}});
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0], Ok("1"));
  EXPECT_EQ(replies[1], Ok("2"));
  EXPECT_EQ(replies[2], Error("3", "path not found"));
  EXPECT_EQ(replies[3], Error("4", "path not found"));
  EXPECT_EQ(replies[4], Error("5", "path not found"));
  EXPECT_EQ(replies[5], Error("6", "unknown command open_x"));
  EXPECT_EQ(replies[6], Ok("7"));
  // A reply does not prove that the opener has already written its log, so wait for both entries.
  ASSERT_TRUE(vt::WaitFor([&] { return session.Opened().size() >= 2; }, 10000));
  std::vector<std::string> opened = session.Opened();
  // The two openers run independently and may log in either order. Sorted, the file comes before
  // its folder, because a slash sorts before a closing bracket.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"argc=1 [" + canonical + "]", "argc=1 [" + folder + "]"}));
}

TEST(ShellDesktopActions, TerminalStartsInTheFolderOfAFile) {
  if (!OnlyXtermInstalled()) GTEST_SKIP() << "needs xterm as the only terminal";
  ShellSession session;
  TerminalReaper reaper{"STANDIN_DIR=" + session.Standin("")};
  const std::string file = session.Bench().Dir().Write("work dir/notes.txt", "x");
  const std::vector<Json> replies = Exchange(session, {{{"cmd", "open_terminal"}, {"id", "t"}, {"path", file}}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Ok("t"));
  const std::vector<int> pids = reaper.Wait();
  ASSERT_EQ(pids.size(), 1u);
  // The working directory is read from the running process, so this has to happen before the
  // reaper ends it.
  EXPECT_EQ(ProcLink(pids[0], "cwd"), ResolveRealPath(session.Bench().Dir().File("work dir")));
}

TEST(ShellDesktopActions, TmuxAttachesAClientToTheSession) {
  if (::access("/usr/bin/tmux", X_OK) != 0 || ::access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "no tmux/xterm";
  ShellSession session;
  vt::GuiBench& bench = session.Bench();
  TerminalReaper reaper{"STANDIN_DIR=" + session.Standin("")};
  const std::string socket = bench.Dir().File("tmux.sock");
  // Every call goes to the server on the test's own socket, and /dev/null as configuration keeps
  // the user's tmux settings out. The arguments are taken by value because the common prefix is
  // inserted in front of them.
  const auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "TERM=xterm", "/usr/bin/tmux", "-S", socket, "-f", "/dev/null"});
    return bench.Tool(args);
  };
  // The session must exist before the shell is asked to attach. Message a names only the socket,
  // so the shell has to pick this session name by itself.
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "velmora_tools"}).exit_code, 0);
  // Stops the server on every way out of the test. It is declared after the reaper, so the server
  // goes first and remaining terminals are killed afterwards.
  struct TServerStop {
    std::function<void()> stop;
    ~TServerStop() { stop(); }
  } server{[&] { tmux({"kill-server"}); }};
  // The second message has a session name that tmux could read as an option; it must be refused.
  const std::vector<Json> replies = Exchange(session, {{{"cmd", "open_tmux"}, {"id", "a"}, {"socket", socket}},
                                                       {{"cmd", "open_tmux"}, {"id", "b"}, {"session", "-t"}}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], Ok("a"));
  EXPECT_EQ(replies[1], Error("b", "bad session name"));
  // There is one output line per attached client, so equality also rules out a second client.
  EXPECT_TRUE(vt::WaitFor(
      [&] {
        return tmux({"list-clients", "-F", "#{session_name}"}).out == "velmora_tools\n";
      },
      kShellWaitMs));
  // One terminal in total: the refused request started none.
  EXPECT_EQ(reaper.Wait().size(), 1u);
}

TEST(ShellDesktopActions, PowerSyncStoresWhatItWasGiven) {
  ShellSession session;
  const std::string config = session.Bench().ConfigHome() + "/ai-velmora";
  ::mkdir(config.c_str(), 0700);
  // An earlier hotkeys file, so the test also covers replacing existing content.
  vt::WriteAll(config + "/power_hotkeys.json", "[\"old\"]\n");
  // The second item is a bare number; the menu is stored as given, not filtered.
  const Json menu = Json::parse(R"([{"name":"Backup","cmd":"echo 'a'"},7])");
  const Json hotkeys = Json::parse(R"([{"key":"ctrl+alt+b","cmd":"backup"}])");
  vt::GuiAppOptions opts;
  opts.env["WAYLAND_DISPLAY"] = "wayland-test";
  const std::vector<Json> replies =
      Exchange(session,
               {{{"cmd", "open_power_sync"}, {"id", "m"}, {"menu", menu}},
                {{"cmd", "open_power_sync"}, {"id", "h"}, {"hotkeys", hotkeys}, {"menu", "none"}},
                {{"cmd", "open_power_sync"}, {"id", "n"}, {"hotkeys", Json::object()}}},
               opts);
  ASSERT_EQ(replies.size(), 3u);
  // Comparing the written text also fixes the order of the fields. The grabbed value is -1 for the
  // message with a hotkeys array and -2 for the two without one.
  EXPECT_EQ(WriteJson(replies[0]), R"({"id":"m","ok":true,"grabbed":-2,"wayland":true})");
  EXPECT_EQ(WriteJson(replies[1]), R"({"id":"h","ok":true,"grabbed":-1,"wayland":true})");
  EXPECT_EQ(WriteJson(replies[2]), R"({"id":"n","ok":true,"grabbed":-2,"wayland":true})");
  // The later messages must not disturb what is stored: the text given as menu in h and the object
  // given as hotkeys in n are not arrays and are not written.
  EXPECT_EQ(vt::ReadAll(config + "/power_menu.json"), WriteJson(menu) + "\n");
  EXPECT_EQ(vt::ReadAll(config + "/power_hotkeys.json"), WriteJson(hotkeys) + "\n");
  EXPECT_EQ(Mode(config + "/power_menu.json"), 0600);
  EXPECT_EQ(Mode(config + "/power_hotkeys.json"), 0600);
}

TEST(ShellDesktopActions, InstallsFilesWithLineFeedsAndModes) {
  ShellSession session;
  vt::GuiBench& bench = session.Bench();
  const std::string home = bench.Home();
  const std::string desk = bench.Dir().File("My Desk");
  // Answers for DESKTOP only and adds two spaces after the path, which the shell has to trim to
  // reach the right folder.
  vt::WriteAll(session.Standin("bin/xdg-user-dir"), "#!/bin/sh\n[ \"$1\" = DESKTOP ] && echo '" + desk + "  '\n", 0755);
  // Logs each argument in brackets, so the test can see where one ends and the next begins.
  vt::WriteAll(session.Standin("bin/gio"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$STANDIN_DIR/gio.log\"\n", 0755);
  // A link where the service menu goes is replaced, never written through.
  const std::string victim = bench.Dir().Write("victim", "keep\n");
  const std::string menus = home + "/.local/share/kio/servicemenus";
  ASSERT_EQ(vt::Run({"/bin/mkdir", "-p", menus}).exit_code, 0);
  ASSERT_EQ(::symlink(victim.c_str(), (menus + "/velmora-power.desktop").c_str()), 0);
  // A folder where a launcher goes stays; the install fails.
  const std::string taken = home + "/.local/share/applications/velmora-power-z.desktop";
  ASSERT_EQ(vt::Run({"/bin/mkdir", "-p", taken + "/inside"}).exit_code, 0);
  // The configuration folder cannot be made below a plain file.
  const std::string blocker = bench.Dir().Write("blocker", "");
  vt::GuiAppOptions opts;
  // Creating a folder below a plain file fails with ENOTDIR even for root, unlike a folder that is
  // merely write-protected.
  opts.env["XDG_CONFIG_HOME"] = blocker + "/config";
  const auto install = [](const std::string& id, const std::string& kind, const std::string& name,
                          const std::string& content) {
    return Json{{"cmd", "open_install_file"}, {"id", id}, {"kind", kind}, {"name", name}, {"content", content}};
  };
  const std::vector<Json> replies =
      Exchange(session,
               {install("l", "launcher", "velmora-power-a.desktop", "[Desktop Entry]\r\nName=A\rExec=a"),
                install("d", "desktop_icon", "velmora-power-b.desktop", "[Desktop Entry]\n"),
                install("s", "nautilus", "Velmora - Backup (daily).sh", "#!/bin/sh\necho hi"),
                install("k", "dolphin", "velmora-power.desktop", "[Desktop Entry]\n"),
                install("c", "cli", "velmora-run", "#!/bin/sh\n"),
                install("x", "launcher", "velmora-power-A.desktop", "x"),
                install("z", "launcher", "bad", std::string(20001, 'x')),
                {{"cmd", "open_power_sync"}, {"id", "p"}, {"menu", Json::array()}},
                install("w", "launcher", "velmora-power-z.desktop", "x")},
               opts);
  ASSERT_EQ(replies.size(), 9u);
  // In the same order as the first five messages, so the index pairs each file with its reply.
  // Line ends are unified and a missing last one is added: CR LF and a lone CR both become LF in
  // the first entry.
  const std::vector<std::pair<std::string, std::string>> written{
      {home + "/.local/share/applications/velmora-power-a.desktop", "[Desktop Entry]\nName=A\nExec=a\n"},
      {desk + "/velmora-power-b.desktop", "[Desktop Entry]\n"},
      {home + "/.local/share/nautilus/scripts/Velmora - Backup (daily).sh", "#!/bin/sh\necho hi\n"},
      {menus + "/velmora-power.desktop", "[Desktop Entry]\n"},
      {home + "/.local/bin/velmora-run", "#!/bin/sh\n"},
  };
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& [path, content] = written[i];
    // The id is copied from the reply itself, so this compares the remaining fields, ok and path.
    EXPECT_EQ(WriteJson(replies[i]), WriteJson(Json{{"id", replies[i]["id"]}, {"ok", true}, {"path", path}}));
    EXPECT_EQ(vt::ReadAll(path), content) << path;
    // Mode does not follow links, so for the service menu this also shows that a regular file took
    // the link's place.
    EXPECT_EQ(Mode(path), 0755) << path;
  }
  EXPECT_EQ(vt::ReadAll(victim), "keep\n");
  // Equality with a single call shows that, of all the kinds installed, only the desktop icon goes
  // through gio.
  EXPECT_EQ(vt::ReadAll(session.Standin("gio.log")),
            "[set][" + desk + "/velmora-power-b.desktop][metadata::trusted][true]");
  EXPECT_EQ(replies[5], Error("x", "bad launcher name"));
  // The name of this one is bad too, yet the size is what gets reported, so the content is checked
  // first.
  EXPECT_EQ(replies[6], Error("z", "the file is empty or too big"));
  EXPECT_EQ(::access((home + "/.local/share/applications/velmora-power-A.desktop").c_str(), F_OK), -1);
  EXPECT_EQ(replies[7], Error("p", "could not save: cannot create " + blocker + "/config/ai-velmora: Not a directory"));
  // A starts-with test: rfind from position 0 can match only at the beginning. The rest of the
  // message is left open.
  EXPECT_EQ(replies[8]["error"].get<std::string>().rfind("could not write: cannot rename ", 0), 0u) << replies[8];
  // The failed install must not have removed the folder or what it holds.
  EXPECT_EQ(::access((taken + "/inside").c_str(), F_OK), 0);
}

}  // namespace
