/*
 * Judges who holds an app's port from hand-made socket rows, then checks which URLs are passed on
 * unchanged. Each case names the app's addresses, which are turned into ends on port 8081 and
 * compared with the rows, given the current user's id. The verdict depends on the owner, the state
 * and which end of a row is the app's.
 */
#include "shell_app_owner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A bad address fails the test here but still returns an end, so the caller's case goes on.
TTcpEnd End(const std::string& ip, int port) {
  TTcpEnd end;
  EXPECT_TRUE(TcpEndOf(ip, port, end)) << ip;
  return end;
}

// A socket as the kernel's tables show it: listening (10) or connected (1).
TTcpSocket Row(const std::string& local, const std::string& remote, int state, uid_t uid, uint64_t inode = 7) {
  TTcpSocket row;
  row.local = End(local, 8081);
  // A listener has no peer, hence port 0; a connected row gets 40000 as the peer's port.
  row.remote = End(remote, state == 10 ? 0 : 40000);
  row.state = state;
  row.uid = uid;
  row.inode = inode;
  return row;
}

TEST(JudgeAppPort, CountsEverySocketWithAnOwnerThatServesAtTheAppsEnd) {
  const uid_t user = 1000, other = 65534;
  const TTcpSocket own_listener = Row("127.0.0.1", "0.0.0.0", 10, user);
  TTcpSocket client_of_other = Row("127.0.0.1", "127.0.0.1", 1, other);
  // After the swap the row's local port is 40000 and its remote port 8081, so it describes the
  // client's side. Its foreign owner must not count against the app.
  std::swap(client_of_other.local, client_of_other.remote);  // its remote end is the app's
  struct Case {
    const char* name;
    std::vector<TTcpSocket> rows;
    std::vector<std::string> app;  // addresses
    EAppPort want;
  } cases[] = {
      {"nothing there", {}, {"127.0.0.1"}, EAppPort::kUnheld},
      {"own listener", {own_listener}, {"127.0.0.1"}, EAppPort::kTrusted},
      {"root's wildcard listener", {Row("0.0.0.0", "0.0.0.0", 10, 0)}, {"127.0.0.1"}, EAppPort::kTrusted},
      {"another user's listener", {Row("127.0.0.1", "0.0.0.0", 10, other)}, {"127.0.0.1"}, EAppPort::kForeign},
      {"another user's IPv6 wildcard takes IPv4", {Row("::", "::", 10, other)}, {"127.0.0.1"}, EAppPort::kForeign},
      {"an IPv4 wildcard does not take ::1",
       {Row("::1", "::", 10, user), Row("0.0.0.0", "0.0.0.0", 10, other)},
       {"::1"},
       EAppPort::kTrusted},
      {"a connection another user accepted, beside the own listener",
       {own_listener, Row("127.0.0.1", "127.0.0.1", 1, other)},
       {"127.0.0.1"},
       EAppPort::kForeign},
      {"that connection with nothing listening",
       {Row("127.0.0.1", "127.0.0.1", 1, other)},
       {"127.0.0.1"},
       EAppPort::kForeign},
      {"that connection on ::1 of a localhost app",
       {own_listener, Row("::1", "::1", 1, other)},
       {"127.0.0.1", "::1"},
       EAppPort::kForeign},
      {"a closed socket names no owner",
       {own_listener, Row("127.0.0.1", "127.0.0.1", 1, other, 0)},
       {"127.0.0.1"},
       EAppPort::kTrusted},
      {"another user's client of the app", {own_listener, client_of_other}, {"127.0.0.1"}, EAppPort::kTrusted},
      {"another loopback address",
       {own_listener, Row("127.0.0.2", "0.0.0.0", 10, other)},
       {"127.0.0.1"},
       EAppPort::kTrusted},
  };
  for (const Case& c : cases) {
    std::vector<TTcpEnd> app;
    // An app reached by name can have an IPv4 and an IPv6 end; a foreign socket on either one is
    // enough for kForeign.
    for (const std::string& ip : c.app) app.push_back(End(ip, 8081));
    const TAppPortCheck check = JudgeAppPort(c.rows, app, user);
    EXPECT_EQ(check.state, c.want) << c.name;
    // The uid is compared only for this verdict, where it has to name the other user, not the
    // owner of the good listener in the same table.
    if (c.want == EAppPort::kForeign) {
      EXPECT_EQ(check.uid, other) << c.name;
    }
  }
}

// VELMORA_HOME points to a folder that doesn't exist, so the loopback URL finds no secret to sign
// in with. The second URL has a host that isn't local.
TEST(SignedInAppUrl, LeavesTheUrlAloneWithoutASecretOrForARemoteHost) {
  ::setenv("VELMORA_HOME", "/nonexistent/velmora", 1);
  EXPECT_EQ(SignedInAppUrl("http://127.0.0.1:8081/"), "http://127.0.0.1:8081/");
  EXPECT_EQ(SignedInAppUrl("https://example.org/"), "https://example.org/");
  ::unsetenv("VELMORA_HOME");
}

}  // namespace
