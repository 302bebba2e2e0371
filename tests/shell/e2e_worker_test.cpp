// Worker mode as a driving program sees it: command files written by the
// temporary-name contract, the events in events.ndjson, the alive file, and
// the offscreen window shown and hidden on command, with pages from the
// loopback stand-in.
#include "shell_session.hpp"
#include "support/other_user.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

const char* const kRedPage = "<style>html,body{background:#ff0000;margin:0}</style><p>worker</p>";

class WorkerDriver {
 public:
  explicit WorkerDriver(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  void Command(const Json& command) {
    const std::string name = "cmd." + std::to_string(next_++) + ".json";
    vt::WriteAll(File(name + ".tmp"), WriteJson(command), 0600);
    ASSERT_EQ(std::rename(File(name + ".tmp").c_str(), File(name).c_str()), 0);
  }
  std::vector<std::string> Lines() const { return vt::Lines(vt::ReadAll(File("events.ndjson"))); }
  // Each line is read and parsed once: a flood test's file holds megabytes,
  // which a wait would otherwise copy and parse again at every look.
  std::vector<Json> Events() const {
    vt::TFilePart part = vt::ReadFrom(File("events.ndjson"), static_cast<int64_t>(parsed_));
    if (!part.found) return events_;
    if (part.size < parsed_) {  // a new file: from its start again
      parsed_ = 0;
      events_.clear();
      part = vt::ReadFrom(File("events.ndjson"), 0);
    }
    const std::string& text = part.text;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      Json event;
      const std::string line = text.substr(start, end - start);
      if (!line.empty()) events_.push_back(TryParseJson(line, event) ? event : Json(line));
      start = end + 1;
    }
    parsed_ += start;
    return events_;
  }
  // The first event after `skip` events for which `match` holds.
  std::optional<Json> WaitEvent(const std::function<bool(const Json&)>& match, size_t skip = 0,
                                int timeout_ms = kShellWaitMs) const {
    std::optional<Json> found;
    vt::WaitFor(
        [&] {
          const std::vector<Json> events = Events();
          for (size_t i = skip; i < events.size(); ++i)
            if (match(events[i])) {
              found = events[i];
              return true;
            }
          return false;
        },
        timeout_ms);
    return found;
  }
  std::optional<Json> Status(const std::string& id) {
    const size_t skip = Events().size();
    Command(Json{{"cmd", "status"}, {"id", id}});
    return WaitEvent([&](const Json& e) { return JsonStr(e, "t") == "status" && JsonStr(e, "id") == id; }, skip);
  }

 private:
  std::string dir_;
  int next_ = 100;
  mutable uint64_t parsed_ = 0;
  mutable std::vector<Json> events_;
};

bool IsEvent(const Json& event, const char* type) { return JsonStr(event, "t") == type; }

using vt::ModeOf;

int64_t ModifiedNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

size_t WindowsOf(vt::GuiBench& bench, int pid) {
  size_t n = 0;
  for (const vt::TXWindow& w : bench.Windows())
    if (w.pid == pid) ++n;
  return n;
}

bool FoundFileNamed(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (entry == name || (e->d_type == DT_DIR && FoundFileNamed(dir + "/" + entry, name))) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(ShellWorker, StartsOffscreenAndShowsAndHidesOnCommand) {
  ShellSession session;
  session.Page("/", kRedPage, "red");
  WorkerDriver worker(session.Bench().Dir().File("drivers/one/worker"));
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
  ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return IsEvent(e, "loaded"); })) << app->Err();
  EXPECT_EQ(worker.Lines().front(), R"({"t":"ready"})");
  const std::optional<Json> loaded = worker.WaitEvent([](const Json& e) { return IsEvent(e, "loaded"); });
  EXPECT_EQ(WriteJson(*loaded), WriteJson(Json{{"t", "loaded"}, {"url", session.Url("/")}}));
  EXPECT_EQ(ModeOf(worker.Dir()), 0700);
  EXPECT_EQ(ModeOf(worker.File("events.ndjson")), 0600);
  EXPECT_EQ(ModeOf(worker.File("alive")), 0600);

  int refreshed = 0;
  int64_t last = ModifiedNs(worker.File("alive"));
  EXPECT_TRUE(vt::WaitFor(
      [&] {
        const int64_t now = ModifiedNs(worker.File("alive"));
        if (now != last) ++refreshed, last = now;
        return refreshed >= 3;
      },
      8000));
  EXPECT_EQ(WindowsOf(session.Bench(), app->Pid()), 0u);

  worker.Command(Json{{"cmd", "show"}});
  worker.Command(Json{{"cmd", "show"}});
  const std::string window = session.Bench().FindWindow("red \u2014 Velmora Browser", app->Pid());
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(window, 40, 40) == 0xff0000u; }, 60000));
  const std::optional<Json> shown = worker.Status("after-show");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["shown"], true);
  EXPECT_EQ((*shown)["title"], "red");
  EXPECT_EQ(WindowsOf(session.Bench(), app->Pid()), 1u);

  worker.Command(Json{{"cmd", "hide"}});
  EXPECT_TRUE(vt::WaitFor([&] { return WindowsOf(session.Bench(), app->Pid()) == 0; }, 10000));
  worker.Command(Json{{"cmd", "hide"}});
  const std::optional<Json> hidden = worker.Status("after-hide");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(WriteJson(*hidden),
            WriteJson(Json{
                {"t", "status"}, {"id", "after-hide"}, {"url", session.Url("/")}, {"title", "red"}, {"shown", false}}));
  EXPECT_TRUE(app->Running());
}

// Files already in the folder are all seen by the first tick.
TEST(ShellWorker, RunsCommandFilesInNumericOrderAndDropsBadOnes) {
  ShellSession session;
  session.Page("/", "<p>x</p>");
  WorkerDriver worker(session.Bench().Dir().File("worker"));
  ::mkdir(worker.Dir().c_str(), 0700);
  const std::pair<const char*, std::string> files[] = {
      {"cmd.10.json", R"({"cmd":"status","id":"ten"})"},
      {"cmd.2.json", R"({"cmd":"status"})"},
      {"cmd.3.json", "not json"},
      {"cmd.4.json", "[1,2]"},
      {"cmd.5.json", ""},
      {"cmd.6.json", R"({"cmd":"nothing"})"},
      {"cmd.7.json", R"({"cmd":"status","id":"big"})" + std::string(1024 * 1024, ' ')},
      {"cmd.9.json.tmp", R"({"cmd":"status","id":"tmp"})"},
  };
  for (const auto& [name, text] : files) vt::WriteAll(worker.File(name), text, 0600);
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
  ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return JsonStr(e, "id") == "ten"; })) << app->Err();

  std::vector<Json> statuses;
  for (const Json& e : worker.Events())
    if (IsEvent(e, "status") || IsEvent(e, "refused")) statuses.push_back(e);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0]["id"], "");
  EXPECT_EQ(statuses[0]["shown"], false);
  EXPECT_EQ(WriteJson(statuses[1]), R"({"t":"refused","file":"cmd.7.json","error":"command file over 1 MiB"})");
  EXPECT_EQ(statuses[2]["id"], "ten");
  for (const char* gone :
       {"cmd.2.json", "cmd.3.json", "cmd.4.json", "cmd.5.json", "cmd.6.json", "cmd.7.json", "cmd.10.json"})
    EXPECT_EQ(ModeOf(worker.File(gone)), -1) << gone;
  EXPECT_NE(ModeOf(worker.File("cmd.9.json.tmp")), -1);

  // A link put in while the shell runs is passed over (one there at start
  // refuses the folder). The load's file sorts after it: once the load is
  // seen, the tick that met the link has ended.
  vt::WriteAll(worker.File("target"), R"({"cmd":"status","id":"link"})", 0600);
  ASSERT_EQ(::symlink(worker.File("target").c_str(), worker.File("cmd.8.json").c_str()), 0);
  // The first page may still be loading; its own end (or cancel) is not the one awaited.
  const size_t before = worker.Events().size();
  worker.Command(Json{{"cmd", "load"}});
  const std::optional<Json> blank = worker.WaitEvent(
      [](const Json& e) { return IsEvent(e, "loaded") && JsonStr(e, "url") == "about:blank"; }, before);
  ASSERT_TRUE(blank) << app->Err();
  EXPECT_FALSE(worker.WaitEvent([](const Json& e) { return JsonStr(e, "id") == "link"; }, 0, 300));
  EXPECT_NE(ModeOf(worker.File("cmd.8.json")), -1);
  EXPECT_TRUE(app->Running());
}

TEST(ShellWorker, QuitLetsTheRestOfItsTickRun) {
  ShellSession session;
  session.Page("/", "<p>x</p>");
  WorkerDriver worker(session.Bench().Dir().File("worker"));
  ::mkdir(worker.Dir().c_str(), 0700);
  vt::WriteAll(worker.File("cmd.1.json"), R"({"cmd":"quit"})", 0600);
  vt::WriteAll(worker.File("cmd.2.json"), R"({"cmd":"status","id":"after"})", 0600);
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
  EXPECT_EQ(app->Wait(kShellWaitMs), 0) << app->Err();
  EXPECT_TRUE(worker.WaitEvent([](const Json& e) { return JsonStr(e, "id") == "after"; }, 0, 100));
  EXPECT_EQ(ModeOf(worker.File("alive")), -1);
  EXPECT_FALSE(FoundFileNamed(session.Bench().Dir().path(), "window.json"));
}

// A folder another user prepared (or one that others may reach into) would
// hand them the session's cookies and events: the shell names what is wrong
// and ends before it writes anything there.
TEST(ShellWorker, RefusesAFolderOthersCanReachInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder as nobody";
  const uid_t nobody = 65534;
  const auto as_nobody = [](const std::string& script) {
    const vt::RunResult r =
        vt::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  struct {
    const char* name;
    std::function<void(const std::string& shared, const std::string& dir)> prepare;
    std::string problem;  // after the folder's path
  } cases[] = {
      {"prepared by nobody, as the attack did",
       [&](const std::string&, const std::string& dir) {
         as_nobody("umask 0 && mkdir -m 0777 '" + dir + "' '" + dir + "/profile' && : > '" + dir +
                   "/profile/cookies.sqlite' && : > '" + dir + "/events.ndjson'");
       },
       " belongs to another user (uid 65534)"},
      {"own folder anyone may write",
       [](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0777);
       },
       " can be written by group or others (mode 0777)"},
      {"own folder its group may write",
       [](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0770);
       },
       " can be written by group or others (mode 0770)"},
      {"event file others may read",
       [](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         vt::WriteAll(dir + "/events.ndjson", "", 0644);
       },
       "/events.ndjson is open to group or others (mode 0644)"},
      {"profile of another user",
       [&](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::mkdir((dir + "/profile").c_str(), 0700);
         ASSERT_EQ(::chown((dir + "/profile").c_str(), nobody, nobody), 0);
       },
       "/profile belongs to another user (uid 65534)"},
      {"cookie store others may write",
       [](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::mkdir((dir + "/profile").c_str(), 0700);
         vt::WriteAll(dir + "/profile/cookies.sqlite", "", 0600);
         ::chmod((dir + "/profile/cookies.sqlite").c_str(), 0602);
       },
       "/profile/cookies.sqlite is open to group or others (mode 0602)"},
      {"event file as a link to nobody's file",
       [&](const std::string& shared, const std::string& dir) {
         as_nobody("umask 0 && : > '" + shared + "/nobody.ndjson'");
         ::mkdir(dir.c_str(), 0700);
         ASSERT_EQ(::symlink((shared + "/nobody.ndjson").c_str(), (dir + "/events.ndjson").c_str()), 0);
       },
       "/events.ndjson is not a regular file or folder"},
      {"alive file as a FIFO",
       [](const std::string&, const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::mkfifo((dir + "/alive").c_str(), 0600);
       },
       "/alive is not a regular file or folder"},
  };
  for (const auto& c : cases) {
    ShellSession session;
    session.Page("/", "<p>x</p>");
    // A folder where every user may make their own entries, as /tmp.
    vt::TempDir top;
    const std::string shared = top.File("shared");
    ASSERT_EQ(::chmod(top.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string dir = shared + "/worker";
    c.prepare(shared, dir);
    auto app = session.Start({"--url", session.Url("/"), "--worker", dir});
    EXPECT_EQ(app->Wait(kShellWaitMs), 1) << c.name << ": " << app->Err();
    EXPECT_EQ(app->Err(), "velmora_shell: worker folder refused: " + dir + c.problem + "\n") << c.name;
    EXPECT_EQ(vt::ReadAll(dir + "/events.ndjson").size(), 0u) << c.name;
    EXPECT_EQ(vt::ReadAll(dir + "/profile/cookies.sqlite").size(), 0u) << c.name;
    EXPECT_EQ(session.Gets("/"), 0u) << c.name;
  }
}

// A folder on the way to the worker folder that another user may change:
// one of that user's, who renames the worker folder and puts a link to a
// folder of its own in its place once the shell has made its profile there
// (WebKit is handed the folder's path), and one anyone may write without the
// sticky bit. The shell refuses at the start and writes nothing.
TEST(ShellWorker, RefusesAFolderWhosePathAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to nobody";
  struct Case {
    const char* parent;
    bool nobodys;
    std::string problem;  // after the parent's path
  } cases[] = {
      {"bp", true, " belongs to another user (uid 65534)"},
      {"open", false, " can be written by group or others (mode 0777) and is not sticky"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    ShellSession session;
    session.Page("/", "<p>x</p>");
    session.Headers("/", "Set-Cookie: session=1; Max-Age=600\r\n");
    const vt::TReachableDir top;
    const std::string parent = top.File(c.parent), dir = parent + "/w", theirs = top.File("theirs");
    top.Write("theirs/w/profile/cookies.sqlite", "", 0666);
    ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::unique_ptr<vt::Background> swap;
    if (c.nobodys) {
      ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
      for (const std::string& p : {parent, theirs, theirs + "/w", theirs + "/w/profile"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      // The other user's side of the attack, bounded to a minute.
      swap = std::make_unique<vt::Background>(
          std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                   "-c",
                                   "cd '" + parent +
                                       "' && for i in $(seq 600); do if [ -d w/profile ]; then "
                                       "mv w w.old && ln -s '" +
                                       theirs + "/w' w && exit 0; fi; sleep 0.1; done"},
          top.File("swap.log"));
    }
    auto app = session.Start({"--url", session.Url("/"), "--worker", dir});
    EXPECT_EQ(app->Wait(kShellWaitMs), 1) << app->Err();
    EXPECT_EQ(app->Err(), "velmora_shell: worker folder refused: the folder " + parent + c.problem + "\n");
    EXPECT_EQ(vt::ReadAll(theirs + "/w/profile/cookies.sqlite").size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/events.ndjson"));
    EXPECT_EQ(session.Gets("/"), 0u);
  }
}

// Whatever the shell and WebKit write into the worker folder is the user's
// alone, so a second run on it is accepted.
TEST(ShellWorker, KeepsItsFilesToItselfAcrossRuns) {
  ShellSession session;
  session.Page("/", R"(<script>
    document.cookie = 'session=secret; max-age=3600';
    localStorage.setItem('k', 'v');
    send('{"stored":true}');
  </script>)");
  WorkerDriver worker(session.Bench().Dir().File("worker"));
  for (int run = 0; run < 2; ++run) {
    const size_t skip = worker.Events().size();
    auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
    ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return e.is_object() && e.contains("stored"); }, skip))
        << run << ": " << app->Err();
    ASSERT_TRUE(worker.Status("run" + std::to_string(run))) << app->Err();
    worker.Command(Json{{"cmd", "quit"}});
    EXPECT_EQ(app->Wait(kShellWaitMs), 0) << app->Err();
    size_t entries = 0;
    std::string open;  // entries others may reach, one a line
    for (const auto& entry : std::filesystem::recursive_directory_iterator(worker.Dir())) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      ++entries;
      const bool own = (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid();
      if (!own || (st.st_mode & 077) != 0) open += entry.path().string() + " " + std::to_string(st.st_mode) + "\n";
    }
    EXPECT_GT(entries, 3u);
    EXPECT_EQ(open, "") << "run " << run;
  }
}

// A page's messages keep their form, but none may pass for one of the
// shell's own events, however it spells its "t".
TEST(ShellWorker, PageCannotForgeTheShellsEvents) {
  ShellSession session;
  session.Page("/", R"(<script>
    var h = window.webkit.messageHandlers.velmora;
    h.postMessage('{"t":"status","id":"q1","url":"https://bank.example/"}');
    ['ready', 'loaded', 'refused', 'dropped', 'overflow'].forEach(function (t) {
      h.postMessage(JSON.stringify({t: t, url: 'https://bank.example/'}));
    });
    h.postMessage('{"t":"page","t":"status","id":"q1","url":"https://bank.example/"}');
    h.postMessage('{"\\u0074":"status","id":"q1","url":"https://bank.example/"}');
    h.postMessage('{"t":"page","id":"q1","inner":{"t":"status"}}');
  </script>)");
  WorkerDriver worker(session.Bench().Dir().File("worker"));
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
  ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return JsonStr(e, "t") == "page"; })) << app->Err();
  const std::optional<Json> status = worker.Status("q1");
  ASSERT_TRUE(status) << app->Err();
  EXPECT_EQ(JsonStr(*status, "url"), session.Url("/"));
  for (const std::string& line : worker.Lines()) EXPECT_EQ(line.find("bank.example"), std::string::npos) << line;
  size_t statuses = 0;
  for (const Json& e : worker.Events()) statuses += IsEvent(e, "status");
  EXPECT_EQ(statuses, 1u);
  EXPECT_NE(app->Err().find("worker: page message dropped: it claims the shell's own event type status\n"),
            std::string::npos)
      << app->Err();
  // Each of the eight is in the log: named, or counted with those of its second.
  const auto logged = [&] {
    size_t n = 0;
    for (const std::string& line : vt::Lines(app->Err())) {
      if (line.find("worker: page message dropped: it ") != std::string::npos) ++n;
      const size_t more = line.find(" more page message(s) dropped");
      if (more != std::string::npos) n += std::stoul(line.substr(line.rfind(' ', more - 1) + 1));
    }
    return n;
  };
  EXPECT_TRUE(vt::WaitFor([&] { return logged() == 8; }, kShellWaitMs)) << app->Err();
  worker.Command(Json{{"cmd", "quit"}});
  EXPECT_EQ(app->Wait(kShellWaitMs), 0);
}

// The page reports through the worker's handler: only single-line JSON
// objects become events, the trimmed text unchanged.
TEST(ShellWorker, PageSeesItsOwnAgentSizeAndStorage) {
  ShellSession session;
  session.Page("/", R"(<script>
    localStorage.setItem('k', 'worker');
    var h = window.webkit.messageHandlers.velmora;
    h.postMessage('{"two":\n"lines"}');
    h.postMessage('[1]');
    h.postMessage('{not json}');
    h.postMessage('  {"a": 1}  ');
    h.postMessage(JSON.stringify({ua: navigator.userAgent, w: window.innerWidth, h: window.innerHeight}));
  </script>)");
  session.Page("/user", R"(<script>report({k: localStorage.getItem('k'), ua: navigator.userAgent});</script>)");
  WorkerDriver worker(session.Bench().Dir().File("worker"));
  {
    auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
    const std::optional<Json> probe = worker.WaitEvent([](const Json& e) { return e.contains("ua"); });
    ASSERT_TRUE(probe) << app->Err();
    EXPECT_EQ(JsonStr(*probe, "ua").find("AIVelmoraShell"), std::string::npos) << *probe;
    EXPECT_EQ((*probe)["w"], 1100);
    EXPECT_EQ((*probe)["h"], 800);
    std::vector<std::string> messages;
    for (const std::string& line : worker.Lines())
      if (line.find("\"t\"") == std::string::npos) messages.push_back(line);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], R"({"a": 1})");
    worker.Command(Json{{"cmd", "quit"}});
    EXPECT_EQ(app->Wait(kShellWaitMs), 0);
  }
  auto user = session.Start({"--url", session.Url("/user")});
  ASSERT_TRUE(session.WaitReports(1)) << user->Err();
  const Json seen = session.Reports().front();
  EXPECT_TRUE(seen["k"].is_null()) << seen;
  EXPECT_NE(JsonStr(seen, "ua").find("AIVelmoraShell"), std::string::npos) << seen;
}

}  // namespace

namespace {

// A page posting 1000 small messages and 20 of 1 MB at once adds one
// second's worth (100 messages, 4 MiB) and a count of the rest; once the file
// holds 64 MiB its messages stop with one overflow event. The small ones pass
// the rate even where a slow (sanitized) build takes the big ones slowly.
TEST(ShellWorker, PageMessagesAreBoundedInRateAndFileSize) {
  ShellSession session;
  session.Page("/", R"(<script>
    var big = JSON.stringify({t: 'page', data: 'x'.repeat(1000000)});
    for (var i = 0; i < 1000; i++) window.webkit.messageHandlers.velmora.postMessage('{"t":"page","n":' + i + '}');
    for (var i = 0; i < 20; i++) window.webkit.messageHandlers.velmora.postMessage(big);
    setInterval(function () { window.webkit.messageHandlers.velmora.postMessage('{"t":"page","last":true}'); }, 300);
  </script>)");
  WorkerDriver worker(session.Bench().Dir().File("drivers/flood/worker"));
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()});
  ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return e.is_object() && e.value("last", false); }, 0, 120000))
      << app->Err();
  // However fast the page posts, what it adds is held back (a rate, then the size limit).
  const std::optional<Json> held =
      worker.WaitEvent([](const Json& e) { return IsEvent(e, "dropped") || IsEvent(e, "overflow"); }, 0, kShellWaitMs);
  EXPECT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(worker.File("events.ndjson").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 64 * 1024 * 1024);
  worker.Command(Json{{"cmd", "quit"}});
  EXPECT_EQ(app->Wait(kShellWaitMs), 0);

  // A file already at its limit (sparse, so nothing is written for it).
  WorkerDriver full(session.Bench().Dir().File("drivers/full/worker"));
  ASSERT_EQ(::mkdir(session.Bench().Dir().File("drivers/full").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(full.Dir().c_str(), 0700), 0);
  vt::WriteAll(full.File("events.ndjson"), "", 0600);
  ASSERT_EQ(::truncate(full.File("events.ndjson").c_str(), 64 * 1024 * 1024), 0);
  session.Page("/full", R"(<script>
    for (var i = 0; i < 5; i++) window.webkit.messageHandlers.velmora.postMessage('{"t":"page","n":' + i + '}');
  </script>)");
  auto second = session.Start({"--url", session.Url("/full"), "--worker", full.Dir()});
  // The last 4 KiB: the file is 64 MiB, too much to read at every look.
  auto tail = [&] { return vt::ReadFrom(full.File("events.ndjson"), -4096).text; };
  ASSERT_TRUE(vt::WaitFor([&] { return tail().find("\"t\":\"overflow\"") != std::string::npos; }, kShellWaitMs))
      << second->Err();
  full.Command(Json{{"cmd", "status"}, {"id", "after"}});
  ASSERT_TRUE(vt::WaitFor([&] { return tail().find("\"id\":\"after\"") != std::string::npos; }, kShellWaitMs));
  const std::string end = tail();
  EXPECT_EQ(end.find("\"t\":\"page\""), std::string::npos) << end;
  size_t overflows = 0;
  for (size_t at = end.find("overflow\""); at != std::string::npos; at = end.find("overflow\"", at + 1)) ++overflows;
  EXPECT_EQ(overflows, 1u);
  full.Command(Json{{"cmd", "quit"}});
  EXPECT_EQ(second->Wait(kShellWaitMs), 0);
}

// A page that never stops posting fills the event file up to its limit (set
// low here) and no further: the overflow event, which fits, is the last line,
// and the file keeps its size while the page goes on; the driver's own
// commands are still answered.
TEST(ShellWorker, PageMessagesStopAtTheEventFileLimit) {
  const off_t limit = 64 * 1024;
  ShellSession session;
  session.Page("/", R"(<script>
    var line = JSON.stringify({t: 'page', data: 'x'.repeat(900)});
    var n = 0;
    setInterval(function () {
      for (var i = 0; i < 5; i++) send(line);
      n += 5;
      if (n % 100 === 0) report({posted: n});
    }, 20);
  </script>)");
  auto posted = [&] {
    int64_t most = 0;
    for (const Json& r : session.Reports())
      if (r.is_object() && r.contains("posted")) most = std::max(most, r["posted"].get<int64_t>());
    return most;
  };
  WorkerDriver worker(session.Bench().Dir().File("drivers/limit/worker"));
  vt::GuiAppOptions opts;
  opts.env["VELMORA_SHELL_WORKER_EVENT_LIMIT"] = std::to_string(limit);
  auto app = session.Start({"--url", session.Url("/"), "--worker", worker.Dir()}, opts);
  ASSERT_TRUE(worker.WaitEvent([](const Json& e) { return IsEvent(e, "overflow"); }, 0, 60000)) << app->Err();
  const int64_t at_stop = posted();
  ASSERT_TRUE(vt::WaitFor([&] { return posted() >= at_stop + 500; }, 60000));
  struct stat st {};
  ASSERT_EQ(::stat(worker.File("events.ndjson").c_str(), &st), 0);
  EXPECT_LE(st.st_size, limit);
  EXPECT_GT(st.st_size, limit / 2);
  const std::vector<Json> events = worker.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(IsEvent(events.back(), "overflow")) << events.back();
  EXPECT_NE(JsonStr(events.back(), "error").find(std::to_string(limit)), std::string::npos) << events.back();
  size_t overflows = 0, pages = 0;
  for (const Json& e : events) {
    overflows += IsEvent(e, "overflow");
    pages += IsEvent(e, "page");
  }
  EXPECT_EQ(overflows, 1u);
  EXPECT_GT(pages, 10u);
  const std::optional<Json> status = worker.Status("after");
  ASSERT_TRUE(status) << app->Err();
  worker.Command(Json{{"cmd", "quit"}});
  EXPECT_EQ(app->Wait(kShellWaitMs), 0);
}

}  // namespace
