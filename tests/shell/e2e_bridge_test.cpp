// The page bridge as a page sees it: messages posted to the "velmora"
// handler and the replies that come back through velmoraShellReply, on real
// WebKitGTK pages served from the loopback stand-in.
#include "shell_session.hpp"

#include <gtest/gtest.h>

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
