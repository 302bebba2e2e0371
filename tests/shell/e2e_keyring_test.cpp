// The keyring commands as the page sees them, against a real keyring
// service unlocked on the bench's own session bus and cross-checked with
// secret-tool, and against a service that refuses every call. (WebKitGTK
// itself links libsecret, so a shell without it does not start at all.)
#include "shell_session.hpp"

#include <gtest/gtest.h>

namespace {

// Sends keyring commands from a page script and compares the shell's replies as exact text, one
// JSON line each in order of arrival, so field order counts as well. The joined text holds only
// what has arrived so far, which is why each test first waits for as many replies as it sent
// messages. The keyring service is started on the bench's session bus before the shell, and its
// handle is kept until the test ends. Both tests also check that a stored value does not turn up
// in the shell's log.
std::string Replies(ShellSession& session) {
  std::string out;
  for (const Json& r : session.Replies()) out += WriteJson(r) + "\n";
  return out;
}

TEST(ShellKeyring, StoresFindsAndDeletesInTheKeyring) {
  ShellSession session;
  auto daemon = StartKeyring(session);
  // The two sides of the key length limit: 64 characters are stored, 65 get "key required", the
  // same answer as the number 7 sent as a key.
  const std::string k64(64, 'k'), k65(65, 'k');
  session.Page("/", R"(<script>
    send({cmd: 'kr_set', id: 's', key: 'api/token', value: 's3cret-VALUE'});
    send({cmd: 'kr_get', id: 'g', key: 'api/token'});
    send({cmd: 'kr_get', id: 'm', key: 'never-stored'});
    send({cmd: 'kr_set', id: 'long', key: ')" +
                        k65 + R"(', value: 'v65'});
    send({cmd: 'kr_set', id: 'max', key: ')" +
                        k64 + R"(', value: 'v64'});
    send({cmd: 'kr_set', id: 's2', key: 'gone', value: 'x'});
    send({cmd: 'kr_del', id: 'd', key: 'gone'});
    send({cmd: 'kr_get', id: 'g2', key: 'gone'});
    send({cmd: 'kr_del', id: 'd2', key: 'never-stored'});
    send({cmd: 'kr_get', id: 'e', key: 7});
    send({cmd: 'kr_list', id: 'u', key: 'x'});
  </script>)");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(11)) << app->Err() << Replies(session);
  // The page sends all eleven without waiting, so this also checks that they are carried out in
  // order: g2 finds nothing because d has already deleted the key. A missing key is no error,
  // neither for a get, which answers ok with found false, nor for a delete.
  EXPECT_EQ(Replies(session),
            "{\"id\":\"s\",\"ok\":true,\"available\":true}\n"
            "{\"id\":\"g\",\"ok\":true,\"available\":true,\"found\":true,\"value\":\"s3cret-VALUE\"}\n"
            "{\"id\":\"m\",\"ok\":true,\"available\":true,\"found\":false,\"value\":\"\"}\n"
            "{\"id\":\"long\",\"ok\":false,\"error\":\"key required\"}\n"
            "{\"id\":\"max\",\"ok\":true,\"available\":true}\n"
            "{\"id\":\"s2\",\"ok\":true,\"available\":true}\n"
            "{\"id\":\"d\",\"ok\":true,\"available\":true}\n"
            "{\"id\":\"g2\",\"ok\":true,\"available\":true,\"found\":false,\"value\":\"\"}\n"
            "{\"id\":\"d2\",\"ok\":true,\"available\":true}\n"
            "{\"id\":\"e\",\"ok\":false,\"error\":\"key required\"}\n"
            "{\"id\":\"u\",\"ok\":false,\"error\":\"unknown command kr_list\"}\n");

  const vt::RunResult lookup = session.Bench().Tool({"/usr/bin/secret-tool", "lookup", "key", "api/token"});
  EXPECT_EQ(lookup.out, "s3cret-VALUE");
  // Finding the value under the full 64 characters shows that the key was not cut short.
  EXPECT_EQ(session.Bench().Tool({"/usr/bin/secret-tool", "lookup", "key", k64}).out, "v64");
  // secret-tool exits with a nonzero code when nothing matches, which confirms the delete from
  // outside the shell.
  EXPECT_NE(session.Bench().Tool({"/usr/bin/secret-tool", "lookup", "key", "gone"}).exit_code, 0);
  const vt::RunResult search = session.Bench().Tool({"/usr/bin/secret-tool", "search", "key", "api/token"});
  // The two streams are joined so that the checks do not depend on which of them secret-tool
  // prints a line to.
  const std::string found = search.out + search.err;
  EXPECT_NE(found.find("label = AI Velmora \xe2\x80\x94 api/token\n"), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.key = api/token"), std::string::npos) << found;

  // The log names the command and the key, but the value must stay out of it.
  EXPECT_NE(app->Err().find("keyring: kr_set api/token"), std::string::npos) << app->Err();
  EXPECT_EQ(app->Err().find("s3cret-VALUE"), std::string::npos) << app->Err();
}

// A service that owns the keyring's bus name but answers every call with an
// error: nothing is "not found" or "deleted".
TEST(ShellKeyring, ServiceErrorsAreFailures) {
  ShellSession session;
  auto service = session.Bench().Start({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.secrets",
                                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service"});
  // Without this wait the shell could make its calls before the name has an owner, which is a
  // different case from a service that answers with errors.
  ASSERT_TRUE(WaitBusName(session, "org.freedesktop.secrets")) << service->Err();
  session.Page("/", R"(<script>
    send({cmd: 'kr_set', id: 's', key: 'k', value: 'hidden-VALUE'});
    send({cmd: 'kr_get', id: 'g', key: 'k'});
    send({cmd: 'kr_del', id: 'd', key: 'k'});
  </script>)");
  auto app = session.Start({"--url", session.Url("/")});
  ASSERT_TRUE(session.WaitReplies(3, 60000)) << app->Err();
  // `available` stays true because the service is there and only the call failed. The failed get
  // carries neither found nor value, so a page can tell it from a key that was not stored.
  EXPECT_EQ(Replies(session),
            "{\"id\":\"s\",\"ok\":false,\"available\":true,\"error\":\"keyring store failed\"}\n"
            "{\"id\":\"g\",\"ok\":false,\"available\":true,\"error\":\"keyring lookup failed\"}\n"
            "{\"id\":\"d\",\"ok\":false,\"available\":true,\"error\":\"keyring delete failed\"}\n");
  // The failure path must keep the value out of the log too.
  EXPECT_EQ(app->Err().find("hidden-VALUE"), std::string::npos) << app->Err();
}

}  // namespace
