// What another local user can take from the server: its connections up to
// its share, so the server's own user is always served; request bodies
// kept at once up to the spool's bounds, refused before they are read;
// and a body's time, which its minimum rate bounds also after a burst.
#include "e2e_server_harness.hpp"
#include "support/peer_flood.hpp"
#include "support/php_fpm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>

namespace {

// The children the server has forked and not reaped yet.
int ChildrenOf(pid_t server) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = vt::ReadAll(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == server && stat[close + 2] != 'Z') ++count;
  }
  return count;
}

// A GET of the site's page by this process's user, answered whole.
int OwnersGet(int port) {
  e2e::TClient client(port);
  if (!client.Connected() || !client.Send("GET /page.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) return 0;
  return client.ReadAnswer(2000).status;
}

// Another user's slow heads hold its share of the connections and no more;
// the others together leave the server's own user its slots, so its
// requests are all answered while the attack goes on.
TEST(PeerShare, AnotherUsersSlowHeadsHoldItsShareAndTheServersUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  struct TCase {
    const char* name;
    std::vector<uid_t> attackers;
    int most_each;  // the most one attacker may hold
  } cases[] = {
      {"one other user", {65534}, 3},
      // 8 connections, 3 kept for the server's own user: two users get 5.
      {"two other users", {65534, 65533}, 3},
  };
  for (const TCase& c : cases) {
    e2e::TSite site(R"(,"limits":{"max_connections":8,"max_connections_per_user":3,"header_timeout_s":30})");
    site.dir.Write("www/page.html", "the owner's page\n");
    e2e::TServer server(site);
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    std::vector<std::unique_ptr<vt::TSlowHeadsAs>> floods;
    for (const uid_t uid : c.attackers) floods.push_back(std::make_unique<vt::TSlowHeadsAs>(uid, site.port, 20, 6));
    const int others_most = std::min<int>(static_cast<int>(c.attackers.size()) * c.most_each, 5);
    EXPECT_TRUE(vt::WaitFor([&] { return ChildrenOf(server.Pid()) >= others_most; }, 5000)) << c.name;
    for (int n = 0; n < 6; ++n) {
      // The owner's last child may still be ending (a sanitized one checks
      // for leaks first); the slots it holds meanwhile are the owner's own.
      EXPECT_TRUE(vt::WaitFor([&] { return ChildrenOf(server.Pid()) <= others_most; }, 10000)) << c.name;
      EXPECT_EQ(OwnersGet(site.port), 200) << c.name << ", request " << n;
    }
    EXPECT_LE(ChildrenOf(server.Pid()), others_most + 1) << c.name;
    int held = 0;
    for (auto& flood : floods) {
      const vt::TFloodReport report = flood->Finish();
      ASSERT_GE(report.most_held, 0) << c.name << ": the attacker could not take its uid";
      EXPECT_LE(report.most_held, c.most_each) << c.name;
      EXPECT_GT(report.cut, 0) << c.name << ": connections beyond the share are closed at once";
      held += report.most_held;
    }
    EXPECT_LE(held, others_most) << c.name;
  }
}

// A site whose PHP backend is the fake one, with the spool's bounds given.
struct TSpoolSite {
  explicit TSpoolSite(const std::string& limits)
      : fake([this](vt::FakeFcgiConn& conn) {
          std::map<std::string, std::string> params;
          std::string body;
          if (!conn.ReadParams(&params) || !conn.ReadStdin(&body)) return;
          uids.push_back(params.count("REMOTE_UID") != 0 ? params["REMOTE_UID"] : "-");
          conn.Stdout("\r\n" + std::to_string(body.size())) && conn.End();
        }),
        site(R"(,"php":{"extensions":[".php"],"fastcgi":")" + fake.Address() + R"("},"limits":)" + limits) {
    site.dir.Write("www/up.php", "<?php\n");
  }
  std::vector<std::string> uids;  // REMOTE_UID of each request the backend got
  vt::FakeFcgi fake;
  e2e::TSite site;
};

std::string PostHead(int64_t length) {
  return "POST /up.php HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body that would pass the spool's bounds is answered 503 with
// Retry-After at once, before any of it is sent; a body the bounds hold
// reaches PHP, which is told the uid of the peer.
TEST(BodySpool, BodyBeyondTheBoundsIsRefusedBeforeItIsRead) {
  TSpoolSite s(R"({"max_spool_mb":2,"max_body_mb":8})");
  e2e::TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  e2e::TClient big(s.site.port);
  ASSERT_TRUE(big.Send(PostHead(3 << 20)));
  const e2e::TAnswer refused = big.ReadAnswer(2000);
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_TRUE(refused.HasLine("Retry-After: 5")) << refused.head;

  // Two of 1.5 MiB at once: the second would pass the total.
  e2e::TClient first(s.site.port), second(s.site.port);
  ASSERT_TRUE(first.Send(PostHead(3 << 19) + std::string(1 << 19, 'a')));
  ASSERT_TRUE(vt::WaitFor([&] { return ChildrenOf(server.Pid()) >= 1; }, 2000));
  // The first has its bytes reserved once its part has been read.
  ASSERT_TRUE(vt::WaitFor(
      [&] {
        e2e::TClient probe(s.site.port);
        probe.Send(PostHead(3 << 19));
        return probe.ReadAnswer(300).status == 503;
      },
      10000));
  ASSERT_TRUE(first.Send(std::string(1 << 20, 'b')));
  EXPECT_EQ(first.ReadAnswer(5000).body, std::to_string(3 << 19));
  ASSERT_TRUE(second.Send(PostHead(3 << 19) + std::string(3 << 19, 'c')));
  EXPECT_EQ(second.ReadAnswer(5000).body, std::to_string(3 << 19)) << "the first's bytes are free again";
  ASSERT_EQ(s.uids.size(), 2u);
  EXPECT_EQ(s.uids[0], std::to_string(::geteuid()));
}

// Files of a spooled body lie in the configured folder, not in /tmp.
TEST(BodySpool, BodiesAreKeptInTheSpoolFolder) {
  TSpoolSite s(R"({"max_body_mb":8},"spool_dir":"${CONFIG_DIR}/state/spool")");
  const std::string spool = s.site.dir.File("state/spool");
  e2e::TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  e2e::TClient client(s.site.port);
  ASSERT_TRUE(client.Send(PostHead(4 << 20) + std::string(2 << 20, 'a')));
  std::string where;
  EXPECT_TRUE(vt::WaitFor(
      [&] {
        for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
          std::error_code ec;
          for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.rfind(spool + "/#", 0) == 0 || target.rfind("/tmp/#", 0) == 0 ||
                target.rfind("/tmp/vlmserver-body-", 0) == 0) {
              where = target;
            }
          }
        }
        return !where.empty();
      },
      20000));
  EXPECT_EQ(where.rfind(spool + "/", 0), 0u) << where;
  EXPECT_EQ(std::filesystem::status(spool).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(client.Send(std::string(2 << 20, 'b')));
  EXPECT_EQ(client.ReadAnswer(5000).body, std::to_string(4 << 20));
}

// The review's trickle, scaled down: most of a large body at once, then a
// byte now and then within the idle time-out. The burst buys no time: the
// body is cut within about one idle time-out of its last good rate.
TEST(BodySpool, TrickleAfterABurstIsCut) {
  TSpoolSite s(R"({"max_body_mb":8,"body_idle_s":2})");
  e2e::TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  e2e::TClient client(s.site.port);
  ASSERT_TRUE(client.Send(PostHead(4 << 20) + std::string((4 << 20) - 100, 'a')));
  const int64_t start = MonotonicMs();
  std::string got;
  while (got.empty() && MonotonicMs() - start < 10000) {
    if (!client.Send("x")) break;
    got = client.ReadToEnd(1500);
  }
  EXPECT_NE(got.find("HTTP/1.1 408 "), std::string::npos) << got;
  EXPECT_LT(MonotonicMs() - start, 5000);
  EXPECT_TRUE(s.uids.empty());
}

}  // namespace
