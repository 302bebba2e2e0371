// The page bridge as a page sees it: messages posted to the "velmora"
// handler and the replies that come back through velmoraShellReply, on real
// WebKitGTK pages served from the loopback stand-in.
#include "shell_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <unistd.h>

namespace {

TEST(ShellBridge, RepliesOnlyToJsonObjectsOfTheOwnOrigin) {
  ShellSession session;
  session.Page("/", R"(<script>
    send('not json');
    send('[1,2]');
    window.webkit.messageHandlers.velmora.postMessage({cmd: 'present', id: 'object'});
    send({cmd: 'present', id: 7});
    send({cmd: 'foo', id: 'u'});
    send({id: 'nocmd'});
    send({cmd: 'sysinfo', id: 's1'});
    setTimeout(function () { send({cmd: 'sysinfo', id: 's2'}); }, 300);
  </script>)");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(5)) << app->Err();
  const std::vector<Json> replies = session.Replies();
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(WriteJson(replies[0]), R"({"id":"","ok":false,"error":""})");
  EXPECT_EQ(WriteJson(replies[1]), R"({"id":"u","ok":false,"error":"unknown command foo"})");
  EXPECT_EQ(WriteJson(replies[2]), R"({"id":"nocmd","ok":false,"error":"unknown command "})");
  EXPECT_FALSE(replies[3].contains("cpu_pct")) << replies[3];
  EXPECT_EQ(replies[3]["id"], "s1");
  EXPECT_TRUE(replies[4].contains("cpu_pct")) << replies[4];
  EXPECT_TRUE(replies[4].contains("mem_total_mb"));
  EXPECT_EQ(replies[4]["ok"], true);
  EXPECT_TRUE(app->Running());
}

// A frame of another origin (here an opaque one) posting to the bridge gets
// no reply, and its quit does nothing; the page's own messages are dropped
// while it holds that frame, and handled again on the next page.
TEST(ShellBridge, ForeignFrameReachesNoCommand) {
  ShellSession session;
  session.Page("/", R"(<iframe sandbox="allow-scripts" srcdoc="<script>
      window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({id:'f',cmd:'foo'}));
      window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({id:'q',cmd:'quit'}));
      parent.postMessage('posted', '*');
    </script>"></iframe>
    <script>
    window.addEventListener('message', function () {
      send({id: 'm', cmd: 'foo'});
      report({sent: true});
      setTimeout(function () { location.href = '/plain'; }, 300);
    });
    </script>)");
  session.Page("/plain", "<script>send({id: 'p', cmd: 'foo'});</script>");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(1)) << app->Err();
  const std::vector<Json> replies = session.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], "p");
  EXPECT_TRUE(app->Running());
}

TEST(ShellBridge, NotifyReachesTheNotificationService) {
  ShellSession session;
  const std::string log = session.Bench().Dir().File("notify.log");
  auto service = session.Bench().Start(
      {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", log});
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        return session.Bench()
                   .Tool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                          "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetServerInformation"},
                         2000)
                   .exit_code == 0;
      },
      10000))
      << service->Err() << service->Out();
  session.Page("/", R"(<script>
    send({cmd: 'notify', id: 'n1', title: 'Done', body: 'All good', urgency: 'critical'});
  </script>)");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(1)) << app->Err();
  EXPECT_EQ(WriteJson(session.Replies()[0]), R"({"id":"n1","ok":true,"available":true})");
  ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(log).find(" Notify ") != std::string::npos; }));
  const std::string call = vt::ReadAll(log);
  for (const char* part : {"\"AI Velmora\"", "\"dialog-information\"", "\"Done\"", "\"All good\"", "\"default\"",
                           "\"Open Velmora\"", "urgency"}) {
    EXPECT_NE(call.find(part), std::string::npos) << part << " in " << call;
  }
}

TEST(ShellBridge, NotifyWithoutLibnotifyIsUnavailable) {
  ShellSession session;
  vt::TempDir hidden;
  hidden.Write("libnotify.so.4", "");
  session.Page("/", "<script>send({cmd: 'notify', id: 'n2', title: 'x'});</script>");
  vt::GuiAppOptions opts;
  opts.env["LD_LIBRARY_PATH"] = hidden.path();
  auto app = session.Start({"--url", session.Url("/")}, opts);
  ASSERT_TRUE(session.WaitReplies(1)) << app->Err();
  EXPECT_EQ(WriteJson(session.Replies()[0]), R"({"id":"n2","ok":true,"available":false})");
}

}  // namespace

namespace {

// Script of a foreign page: every bridge reply it gets is fetched back to its
// own server as /reply, and it posts `sysinfo` as "foreign" five at a time,
// counting each batch with a /beacon fetch.
const char* const kForeignSpam = R"(<script>
  window.velmoraShellReply = function (r) { fetch('/reply?' + encodeURIComponent(JSON.stringify(r))); };
  var n = 0;
  setInterval(function () {
    try {
      for (var i = 0; i < 5; i++)
        window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({cmd: 'sysinfo', id: 'foreign'}));
    } catch (e) {}
    n += 5;
    fetch('/beacon?n=' + n);
  }, 20);
</script>)";

// The app page that asks again and again until the bridge answers.
const char* const kControl = R"(<script>
  report({control_page: location.pathname});
  setInterval(function () { send({cmd: 'sysinfo', id: 'control'}); }, 100);
</script>)";

size_t RepliesWithId(ShellSession& session, const std::string& id) {
  size_t n = 0;
  for (const Json& r : session.Replies())
    if (r.is_object() && r.value("id", "") == id) ++n;
  return n;
}

bool Reported(ShellSession& session, const Json& value) {
  for (const Json& r : session.Reports())
    if (r == value) return true;
  return false;
}

// The title of the program's window as the window manager shows it.
std::string WindowTitle(ShellSession& session, int pid) {
  for (const vt::TXWindow& w : session.Bench().Windows())
    if (w.pid == pid) return w.title;
  return "";
}

// N of a title "posted N replies M — ...", -1 without one.
int64_t PostedIn(const std::string& title) {
  const size_t at = title.find("posted ");
  return at == std::string::npos ? -1 : std::atoll(title.c_str() + at + 7);
}

}  // namespace

// Browser mode: a foreign page opens the app's address in a new window (which
// loads into the main view) and posts while its own document still runs under
// the app's address; the app page is held until the foreign page has posted a
// hundred more times. While the app load is pending the foreign document's own
// requests are held back too, but its title is not: it counts there what it
// posted and what came back. None of it reaches a command (no reply, no file,
// no opened path, no quit); the app page, once committed, does.
TEST(ShellBridge, ForeignDocumentUnderThePendingAppAddressReachesNoCommand) {
  ShellSession session;
  auto foreign = std::make_shared<ForeignSite>(session.Bench());
  ASSERT_GT(foreign->Port(), 0);
  const std::string home = session.Bench().Home();
  foreign->Page("opener.html", R"(<script>
    var replies = 0;
    window.velmoraShellReply = function () { replies++; };
    var a = document.createElement('a');
    a.href = )" + WriteJson(session.Url("/slow")) +
                                   R"(; a.target = '_blank';
    document.body.appendChild(a);
    a.click();
    var probes = [
      {cmd: 'sysinfo', id: 'foreign'},
      {cmd: 'open_install_file', id: 'foreign', kind: 'cli', name: 'velmora-run', content: '#!/bin/sh\necho f\n'},
      {cmd: 'open_path', id: 'foreign', path: )" +
                                   WriteJson(home) +
                                   R"(},
      {cmd: 'quit', id: 'foreign'}];
    var n = 0;
    setInterval(function () {
      for (var i = 0; i < probes.length; i++) {
        try { window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(probes[i])); } catch (e) {}
      }
      n += probes.length;
      document.title = 'posted ' + n + ' replies ' + replies;
    }, 20);
  </script>)");
  session.Page("/", "<script>location.href = " + WriteJson(foreign->Url("/opener.html")) + ";</script>");
  session.Page("/slow", kControl);
  auto posted = std::make_shared<std::atomic<bool>>(false);
  session.Hold("/slow", [posted] { return posted->load(); });
  auto app = session.Start({"--url", session.Url("/"), "--browser"});
  std::string title;
  int64_t at_request = -1;
  const bool held = vt::WaitFor(
      [&] {
        title = WindowTitle(session, app->Pid());
        if (at_request < 0 && session.Gets("/slow") == 1) at_request = std::max<int64_t>(PostedIn(title), 0);
        return at_request >= 0 && PostedIn(title) >= at_request + 100;
      },
      60000);
  posted->store(true);
  ASSERT_TRUE(held) << "title " << title << ", app page asked " << session.Gets("/slow") << " times\n" << app->Err();
  EXPECT_NE(title.find(" replies 0"), std::string::npos) << title;
  ASSERT_TRUE(vt::WaitFor([&] { return RepliesWithId(session, "control") > 0; }, 60000)) << app->Err();
  EXPECT_EQ(RepliesWithId(session, "foreign"), 0u);
  EXPECT_NE(::access((home + "/.local/bin/velmora-run").c_str(), F_OK), 0);
  EXPECT_TRUE(session.Opened().empty());
  EXPECT_TRUE(app->Running());
}

// Browser mode, extra windows: whatever brings another origin into an extra
// window (a redirect, a real click on an outside link, a foreign frame) stops
// every command while it is shown, also after the main view committed a new
// page; once that window is closed the app page is answered again.
TEST(ShellBridge, ForeignContentInAnExtraWindowReachesNoCommand) {
  enum class TWay { kRedirect, kClick, kFrame };
  for (const TWay way : {TWay::kRedirect, TWay::kClick, TWay::kFrame}) {
    SCOPED_TRACE(static_cast<int>(way));
    ShellSession session;
    auto foreign = std::make_shared<ForeignSite>(session.Bench());
    ASSERT_GT(foreign->Port(), 0);
    foreign->Page("spam.html", kForeignSpam);
    session.Redirect("/go", foreign->Url("/spam.html"));
    session.Page("/link", "<a href=" + WriteJson(foreign->Url("/spam.html")) +
                              R"( style="display:block;width:100vw;height:100vh">out</a>
                              <script>report({link_up: true});</script>)");
    session.Page("/frame", "<iframe src=" + WriteJson(foreign->Url("/spam.html")) + "></iframe>");
    const std::string target = way == TWay::kRedirect ? "/go" : way == TWay::kClick ? "/link" : "/frame";
    session.Page("/", R"(<script>
      window.velmoraShellReply = function (r) {
        if (r.id === 'open') location.href = '/second';
        else report({n: replyCount++, reply: r});
      };
      send({cmd: 'open_window', id: 'open', url: )" +
                          WriteJson(target) +
                          R"(, title: 'Extra'});
    </script>)");
    session.Page("/second", kControl);
    // The main view commits its next page only after the foreign posts began.
    session.Hold("/second", [foreign] { return foreign->Hits("/beacon") >= 10; });
    auto app = session.Start({"--url", session.Url("/"), "--browser"});
    const std::string extra = session.Window(*app, "Extra");
    ASSERT_FALSE(extra.empty()) << app->Err();
    if (way == TWay::kClick) {
      ASSERT_TRUE(vt::WaitFor([&] { return Reported(session, Json{{"link_up", true}}); }, kShellWaitMs)) << app->Err();
      ASSERT_TRUE(session.ClickMiddle(extra));
    }
    ASSERT_TRUE(vt::WaitFor([&] { return Reported(session, Json{{"control_page", "/second"}}); }, 60000)) << app->Err();
    const size_t posted = foreign->Hits("/beacon");
    ASSERT_TRUE(vt::WaitFor([&] { return foreign->Hits("/beacon") >= posted + 20; }, kShellWaitMs));
    EXPECT_EQ(RepliesWithId(session, "control"), 0u);
    ASSERT_TRUE(session.Bench().Key(extra, "Escape"));
    ASSERT_TRUE(vt::WaitFor([&] { return RepliesWithId(session, "control") > 0; }, kShellWaitMs)) << app->Err();
    EXPECT_EQ(RepliesWithId(session, "foreign"), 0u);
    EXPECT_EQ(foreign->Hits("/reply"), 0u);
    EXPECT_TRUE(app->Running());
  }
}

// A document that the app's own server sends but whose origin is opaque (a
// sandboxed frame, a top document sandboxed by its response header) reaches
// no command: no file is installed, the keyring is not read. The same
// document unsandboxed, in a frame of the next page, does both.
TEST(ShellBridge, OpaqueOriginOfTheOwnServerReachesNoCommand) {
  struct Case {
    const char* tag;
    std::string first_page;
    std::string header;
  };
  const Case cases[] = {
      {"sandboxed",
       R"(<iframe sandbox="allow-scripts" src="/sb?sandboxed"></iframe>
          <script>window.addEventListener('message', function () { location.href = '/plain'; });</script>)",
       ""},
      {"csp", "<script>location.href = '/sb?csp';</script>", "Content-Security-Policy: sandbox allow-scripts\r\n"},
  };
  const std::string probe = R"(<script>
    var tag = location.search.slice(1);
    function post(o) { try { window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(o)); } catch (e) {} }
    post({cmd: 'open_install_file', id: tag + '-install', kind: 'cli', name: 'velmora-run',
          content: '#!/bin/sh\necho ' + tag + '\n'});
    post({cmd: 'kr_get', id: tag + '-kr', key: 'api/token'});
    if (window === window.top) location.href = '/plain'; else parent.postMessage('posted', '*');
  </script>)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ShellSession session;
    auto keyring = StartKeyring(session);
    ASSERT_EQ(
        session.Bench()
            .Tool({"/bin/sh", "-c",
                   "printf %s s3cret-VALUE | secret-tool store --label t xdg:schema ai.velmora.Shell key api/token"})
            .exit_code,
        0);
    const std::string tag = c.tag;
    session.Page("/", c.first_page);
    session.Page("/sb?" + tag, probe);
    session.Headers("/sb?" + tag, c.header);
    session.Page("/sb?own", probe);
    session.Page("/plain", "<script>send({cmd: 'sysinfo', id: 'sync'});</script><iframe src=\"/sb?own\"></iframe>");
    auto checked = std::make_shared<std::atomic<bool>>(false);
    session.Hold("/sb?own", [checked] { return checked->load(); });
    auto app = session.Start({"--url", session.Url("/")});
    // Whatever the opaque document posted was handled before the next page's first message.
    const bool synced = vt::WaitFor([&] { return RepliesWithId(session, "sync") > 0; }, kShellWaitMs);
    const std::string installed = session.Bench().Home() + "/.local/bin/velmora-run";
    EXPECT_NE(::access(installed.c_str(), F_OK), 0);
    EXPECT_EQ(RepliesWithId(session, tag + "-install") + RepliesWithId(session, tag + "-kr"), 0u);
    EXPECT_EQ(app->Err().find("keyring: kr_get"), std::string::npos) << app->Err();
    checked->store(true);
    ASSERT_TRUE(synced) << app->Err();
    ASSERT_TRUE(vt::WaitFor([&] { return RepliesWithId(session, "own-kr") > 0; }, kShellWaitMs)) << app->Err();
    EXPECT_EQ(vt::ReadAll(installed), "#!/bin/sh\necho own\n");
    for (const Json& r : session.Replies()) {
      if (JsonStr(r, "id") == "own-kr") {
        EXPECT_EQ(JsonStr(r, "value"), "s3cret-VALUE") << r;
      }
    }
    EXPECT_TRUE(app->Running());
  }
}
