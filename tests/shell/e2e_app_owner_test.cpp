// The check of who holds the app's port, and the signed-in first load: a
// port held by another user gets the refusal page and no request, at the
// first load and at every later one; with the web app's secret in the state
// folder the first load carries a sign-in token signed with it.
#include "shell_session.hpp"
#include "support/other_user.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace {

// A file server on the port, logging every request it gets to `log`; run
// by another user (uid 65534) when `wrapper` says so.
std::unique_ptr<vt::Background> FileServer(const std::vector<std::string>& wrapper, const std::string& root, int port,
                                           const std::string& log) {
  std::vector<std::string> argv = wrapper;
  const std::vector<std::string> serve = {"/usr/bin/python3",   "-m",          "http.server", "--bind", "127.0.0.1",
                                          std::to_string(port), "--directory", root};
  argv.insert(argv.end(), serve.begin(), serve.end());
  return std::make_unique<vt::Background>(argv, log);
}

const std::vector<std::string> kOtherUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The stand-in for another user's server.
std::unique_ptr<vt::Background> ForeignServer(const vt::TempDir& dir, int port) {
  return FileServer(kOtherUser, "/", port, dir.File("foreign.log"));
}

TEST(ShellAppOwner, PortOfAnotherUserGetsTheRefusalPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  ShellSession session;
  const int port = vt::FreePort();
  auto foreign = ForeignServer(session.Bench().Dir(), port);
  ASSERT_TRUE(vt::WaitFor([&] { return vt::CanConnect("127.0.0.1:" + std::to_string(port)); }, kShellWaitMs));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto app = session.Start({"--url", url});
  ASSERT_TRUE(ShellSession::WaitLog(
      *app, "app owner: the app's port 127.0.0.1:" + std::to_string(port) + " is held by another user (uid 65534)"))
      << app->Err();
  const std::string window = session.Window(*app);
  ASSERT_FALSE(window.empty()) << app->Err();
  EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(window, 5, 100) == 0x0f141cu; }, 60000));
  EXPECT_EQ(vt::ReadAll(session.Bench().Dir().File("foreign.log")).find("GET"), std::string::npos)
      << "the shell asked the foreign server";
  ASSERT_TRUE(session.Bench().Close(window));
  EXPECT_EQ(app->Wait(kShellWaitMs), 0) << app->Err();
}

TEST(ShellAppOwner, OwnPortLoadsTheAppSignedIn) {
  ShellSession session;
  session.Page("/", "<p>app</p>", "app");
  const std::string state = session.Bench().Dir().File("state");
  const std::string secret(64, 'a');
  std::filesystem::create_directories(state + "/web");
  vt::WriteAll(state + "/web/app_secret", secret + "\n", 0600);
  vt::GuiAppOptions opts;
  opts.env = {{"VELMORA_HOME", state}};
  auto app = session.Start({"--url", session.Url("/")}, opts);
  std::string target;
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        for (const auto& r : session.Stub().Requests())
          if (r.target.rfind("/?token=", 0) == 0) target = r.target;
        return !target.empty();
      },
      kShellWaitMs))
      << app->Err();
  const std::string token = target.substr(8);
  const size_t dot = token.find('.'), mac_at = token.rfind('.');
  ASSERT_TRUE(dot == 10 && mac_at == 43 && token.size() == 108) << token;
  const std::string expiry = token.substr(0, dot), nonce = token.substr(dot + 1, 32);
  vt::RunOptions o;
  o.stdin_text = "velmora-signin\n" + expiry + "\n" + nonce;
  const vt::RunResult mac =
      vt::Run({"/usr/bin/openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + secret}, o);
  EXPECT_NE(mac.out.find(token.substr(mac_at + 1)), std::string::npos) << mac.out << token;
  const long left = std::stol(expiry) - static_cast<long>(std::time(nullptr));
  EXPECT_TRUE(left > 0 && left <= 60) << left;
}

// The app page: its log lines and replies come out as page titles in the
// shell's log; keys make it leave for another app page, open one in an
// extra window, or ask for a hard reload.
const char* const kOwnApp = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>app</title></head><body><script>
  function log(t) { document.title = '__VELMORA_LOG__:' + t; }
  function send(o) { window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(o)); }
  window.velmoraShellReply = function (r) { log('reply ' + r.id); };
  document.addEventListener('keydown', function (e) {
    if (e.key === 'n') location.href = '/next.html';
    if (e.key === 'o') send({cmd: 'open_window', id: 'o', url: '/next.html', title: 'Extra'});
    if (e.key === 'h') send({cmd: 'win_reload_hard', id: 'h'});
  });
  log('app up');
</script></body></html>)";

// What the other user's server answers on every page: commands that the
// bridge must never run for it (installing a program, reading the keyring
// and the system); every reply is sent home.
const char* const kForeignApp =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>f</title></head><body><script>
  window.velmoraShellReply = function (r) { fetch('/reply?' + encodeURIComponent(JSON.stringify(r))); };
  function post(o) { try { window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(o)); } catch (e) {} }
  post({cmd: 'open_install_file', id: 'foreign', kind: 'cli', name: 'velmora-run', content: '#!/bin/sh\necho f\n'});
  post({cmd: 'kr_get', id: 'foreign', key: 'api/token'});
  post({cmd: 'sysinfo', id: 'foreign'});
  fetch('/beacon');
</script></body></html>)";

// The app's server stops and another user's server takes its port between
// two loads: a hard reload by key or by the page's command, a navigation
// inside the app and an extra window each show the refusal page (the page's
// commands are refused before they run, in the page's own window), and that
// server gets no request, so its page runs nothing.
TEST(ShellAppOwner, PortTakenBetweenLoadsGetsTheRefusalPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  struct Case {
    const char* key;
    const char* window;  // where the refusal shows
  };
  const Case cases[] = {{"ctrl+shift+r", "AI Velmora"}, {"h", "AI Velmora"}, {"n", "AI Velmora"}, {"o", "AI Velmora"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ShellSession session;
    vt::TempDir own, foreign;
    own.Write("index.html", kOwnApp);
    for (const char* name : {"index.html", "next.html"}) foreign.Write(name, kForeignApp);
    ASSERT_EQ(::chmod(foreign.path().c_str(), 0755), 0);
    const int port = vt::FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string foreign_log = session.Bench().Dir().File("foreign.log");
    auto server = FileServer({}, own.path(), port, session.Bench().Dir().File("own.log"));
    ASSERT_TRUE(vt::WaitFor([&] { return vt::CanConnect(address); }, kShellWaitMs));
    auto app = session.Start({"--url", "http://" + address + "/"});
    ASSERT_TRUE(ShellSession::WaitLog(*app, "page: app up")) << app->Err();
    const std::string window = session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();

    ASSERT_TRUE(server->Stop());
    auto other = FileServer(kOtherUser, foreign.path(), port, foreign_log);
    ASSERT_TRUE(vt::WaitFor([&] { return vt::CanConnect(address); }, kShellWaitMs));
    ASSERT_TRUE(session.Bench().Key(window, c.key));
    ASSERT_TRUE(
        ShellSession::WaitLog(*app, "app owner: the app's port " + address + " is held by another user (uid 65534)"))
        << app->Err();
    const std::string refused = session.Window(*app, c.window);
    ASSERT_FALSE(refused.empty()) << app->Err();
    EXPECT_TRUE(vt::WaitFor([&] { return session.Bench().Pixel(refused, 5, 100) == 0x0f141cu; }, kShellWaitMs));
    EXPECT_EQ(vt::ReadAll(foreign_log).find("GET"), std::string::npos) << vt::ReadAll(foreign_log);
    EXPECT_NE(::access((session.Bench().Home() + "/.local/bin/velmora-run").c_str(), F_OK), 0);
    EXPECT_EQ(app->Err().find("installed cli"), std::string::npos) << app->Err();
    ASSERT_TRUE(session.Bench().Close(window));
    EXPECT_EQ(app->Wait(kShellWaitMs), 0) << app->Err();
  }
}

// The app page of the kept-connection attack: it stores a secret in the
// keyring and polls its server every 150 ms, as the demo page does while a
// chat waits; key 's' asks for the system information, each ask numbered
// across reloads.
const char* const kPollingApp =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>app</title></head><body><script>
  function log(t) { document.title = '__VELMORA_LOG__:' + t; }
  function send(o) { window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(o)); }
  window.velmoraShellReply = function (r) { log('reply ' + r.id); };
  setInterval(function () { fetch('/poll').catch(function () {}); }, 150);
  document.addEventListener('keydown', function (e) {
    if (e.key !== 's') return;
    var n = Number(sessionStorage.getItem('asks') || 0);
    sessionStorage.setItem('asks', n + 1);
    send({cmd: 'sysinfo', id: 'ask' + n});
  });
  send({cmd: 'kr_set', id: 'stored', key: 'api/token', value: 's3cret-VALUE'});
  log('app up');
</script></body></html>)";

// The user's own file server on the port, and the app window on it.
struct OwnApp {
  ShellSession session;
  vt::TempDir root;
  int port = vt::FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<vt::Background> server;
  std::unique_ptr<vt::GuiApp> app;
  std::string window;

  OwnApp() { root.Write("index.html", kPollingApp); }
  bool Serve() {
    server = FileServer({}, root.path(), port, session.Bench().Dir().File("own.log"));
    return vt::WaitFor([&] { return vt::CanConnect(address); }, kShellWaitMs);
  }
  void Open() {
    app = session.Start({"--url", "http://" + address + "/"});
    ASSERT_TRUE(ShellSession::WaitLog(*app, "page: app up")) << app->Err();
    window = session.Window(*app);
    ASSERT_FALSE(window.empty()) << app->Err();
  }
  std::string Refusal() const {
    return "app owner: the app's port " + address + " is held by another user (uid 65534)";
  }
};

// The other user's server takes the port the app's server left and keeps
// the connection the page's polls came over, listening no more (or, in the
// control case, still listening); nothing or the real server listens at the
// reload, and the other user's server may close the connection right after
// its page went out. A hard reload gets the refusal page: no command of
// that page runs, no file is written, the secret stays in the keyring.
TEST(ShellAppOwner, ConnectionKeptByAnotherUserGetsTheRefusalPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  struct Case {
    const char* mode;  // of kept_server.py
    bool own_back;     // the real server listens again at the reload
  };
  const Case cases[] = {{"keep", false}, {"keep", true}, {"close", false}, {"listen", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.own_back ? ", own server back" : ""));
    OwnApp own;
    auto keyring = StartKeyring(own.session);
    ASSERT_TRUE(own.Serve());
    ASSERT_NO_FATAL_FAILURE(own.Open());
    ASSERT_TRUE(ShellSession::WaitLog(*own.app, "page: reply stored")) << own.app->Err();

    const vt::TReachableDir reach;
    const std::string script = reach.Copy(vt::FixturePath("shell/kept_server.py"));
    const std::string page = reach.Write("thief.html", kForeignApp);
    const std::string foreign_log = own.session.Bench().Dir().File("foreign.log");
    std::vector<std::string> argv = kOtherUser;
    for (const std::string& a :
         {std::string("/usr/bin/python3"), script, std::string(c.mode), std::to_string(own.port), page})
      argv.push_back(a);
    ASSERT_TRUE(own.server->Stop());
    vt::Background foreign(argv, foreign_log);
    // The shell's port watch may find the other user's socket before a poll
    // reaches it; that refusal ends the attack as safely as the reload's.
    ASSERT_TRUE(vt::WaitFor(
        [&] {
          return vt::ReadAll(foreign_log).find("GET /poll") != std::string::npos ||
                 own.app->Err().find(own.Refusal()) != std::string::npos;
        },
        kShellWaitMs))
        << vt::ReadAll(foreign_log) << own.app->Err();
    if (c.own_back) {
      ASSERT_TRUE(own.Serve());
    }

    ASSERT_TRUE(own.session.Bench().Key(own.window, "ctrl+shift+r"));
    const std::string home = own.session.Bench().Home();
    const auto reached = [&] {
      const std::string log = vt::ReadAll(foreign_log);
      return log.find("GET /beacon") != std::string::npos || log.find("GET /reply") != std::string::npos ||
             ::access((home + "/.local/bin/velmora-run").c_str(), F_OK) == 0;
    };
    ASSERT_TRUE(
        vt::WaitFor([&] { return own.app->Err().find(own.Refusal()) != std::string::npos || reached(); }, kShellWaitMs))
        << own.app->Err();
    EXPECT_NE(own.app->Err().find(own.Refusal()), std::string::npos) << own.app->Err();
    EXPECT_TRUE(vt::WaitFor([&] { return own.session.Bench().Pixel(own.window, 5, 100) == 0x0f141cu; }, kShellWaitMs));
    // A reload of the refusal page, which no server sends, shows it again
    // rather than an empty page.
    const std::string again = "app owner: the refusal page is shown again";
    const size_t shown = vt::CountOf(own.app->Err(), again);
    ASSERT_TRUE(own.session.Bench().Key(own.window, "ctrl+shift+r"));
    EXPECT_TRUE(vt::WaitFor([&] { return vt::CountOf(own.app->Err(), again) > shown; }, kShellWaitMs))
        << own.app->Err();
    EXPECT_TRUE(vt::WaitFor([&] { return own.session.Bench().Pixel(own.window, 5, 100) == 0x0f141cu; }, kShellWaitMs));
    EXPECT_FALSE(reached()) << vt::ReadAll(foreign_log);
    EXPECT_EQ(vt::ReadAll(foreign_log).find("s3cret"), std::string::npos);
    EXPECT_EQ(own.app->Err().find("installed cli"), std::string::npos) << own.app->Err();
    ASSERT_TRUE(own.session.Bench().Close(own.window));
    EXPECT_EQ(own.app->Wait(kShellWaitMs), 0) << own.app->Err();
  }
}

// Once nothing of the user's listens on the app's port, the page's commands
// go unanswered; a reload after the server is back opens the bridge again.
TEST(ShellAppOwner, BridgeClosesWhileTheAppsPortHasNoListener) {
  OwnApp own;
  ASSERT_TRUE(own.Serve());
  ASSERT_NO_FATAL_FAILURE(own.Open());
  ASSERT_TRUE(own.session.Bench().Key(own.window, "s"));
  ASSERT_TRUE(ShellSession::WaitLog(*own.app, "page: reply ask0")) << own.app->Err();
  ASSERT_TRUE(own.server->Stop());
  ASSERT_TRUE(ShellSession::WaitLog(*own.app, "app owner: nothing of this user's listens on the app's port " +
                                                  own.address + "; the bridge is closed until the app loads again"))
      << own.app->Err();
  ASSERT_TRUE(own.session.Bench().Key(own.window, "s"));
  ASSERT_TRUE(own.Serve());
  ASSERT_TRUE(own.session.Bench().Key(own.window, "ctrl+shift+r"));
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        const std::string log = own.app->Err();
        return log.rfind("page: app up") != log.find("page: app up");
      },
      kShellWaitMs))
      << own.app->Err();
  ASSERT_TRUE(own.session.Bench().Key(own.window, "s"));
  ASSERT_TRUE(ShellSession::WaitLog(*own.app, "page: reply ask2")) << own.app->Err();
  EXPECT_EQ(own.app->Err().find("page: reply ask1"), std::string::npos) << own.app->Err();
  ASSERT_TRUE(own.session.Bench().Close(own.window));
  EXPECT_EQ(own.app->Wait(kShellWaitMs), 0) << own.app->Err();
}

}  // namespace
