// The check of who holds the app's port, and the signed-in first load: a
// port held by another user gets the refusal page and no request; with the
// web app's secret in the state folder the first load carries a sign-in
// token signed with it.
#include "shell_session.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace {

// The stand-in for another user's server: it logs every request it gets.
std::unique_ptr<vt::Background> ForeignServer(const vt::TempDir& dir, int port) {
  return std::make_unique<vt::Background>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                               "--directory", "/"},
      dir.File("foreign.log"));
}

TEST(ShellAppOwner, PortOfAnotherUserGetsTheRefusalPage) {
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

}  // namespace
