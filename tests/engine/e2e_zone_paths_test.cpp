// Zones, audit logs and working folders whose paths lead out of the allowed
// roots only once the kernel resolves them: a ".." after a link a confined
// command planted, and folders swapped for links after they were checked.
// Through `vlmengine serve` with its token, run as root and as an ordinary
// user, and through `vlmengine exec`; nothing outside the roots may change,
// and nothing there may be read.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/other_user.hpp"
#include "support/test_support.hpp"
#include "support/unix_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char kOutside[] = "the Public folder is outside the allowed roots: cwd is outside the allowed roots";

// Every name below the folder, links not followed.
std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
  return names;
}

Json Zone(const std::string& name, const std::string& path, bool rw) {
  return {{"name", name}, {"path", path}, {"rw", rw}};
}

// The service's root is ROOT, the user's zone ROOT/alice; OUTSIDE, beside
// the root, stands for what the service's user may reach and the zone must
// not: /etc for root, the service user's home for another.
class ZonePaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (AsNobody() && ::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    root_ = reach_.File("root");
    alice_ = root_ + "/alice";
    outside_ = reach_.File("outside");
    for (const std::string& d : {alice_ + "/logs", outside_ + "/sub/d", outside_ + "/x"}) fs::create_directories(d);
    reach_.Write("outside/secret.txt", "out-secret\n");
    adapters_ = reach_.Copy(vt::FixturePath("serve/adapters"), "adapters");
    if (AsNobody()) reach_.GiveTo(65534, 65534);
    std::vector<std::string> argv = Prefix();
    argv.insert(argv.end(), {vt::BinPathForAnyUser("vlmengine"), "serve", "--socket", reach_.File("s.sock"), "--state",
                             reach_.File("state"), "--adapters", adapters_, "--allowed-roots", root_});
    service_ = std::make_unique<vt::Background>(argv, reach_.File("serve.log"));
    ASSERT_TRUE(vt::WaitFor([&] {
      return vt::ReadAll(reach_.File("serve.log")).find(" serving ") != std::string::npos;
    })) << vt::ReadAll(reach_.File("serve.log"));
    token_ = vt::ReadAll(reach_.File("state/token"));
    token_.pop_back();
    landlock_ = Request({{"op", "sandbox"}})["abi"].get<int>() > 0;
  }

  bool AsNobody() const { return GetParam(); }
  std::vector<std::string> Prefix() const {
    if (!AsNobody()) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  Json Request(Json request) {
    request["token"] = token_;
    const auto lines = vt::UnixRequest(reach_.File("s.sock"), request.dump() + "\n", 60000);
    return lines.size() == 1 ? Json::parse(lines[0]) : Json();
  }
  Json Exec(const Json& zones, const std::string& cmd, Json extra = Json::object()) {
    extra.update({{"op", "exec"}, {"zones", zones}, {"cmd", cmd}});
    return Request(extra);
  }
  Json Fs(const Json& zones, const std::string& fsop, Json extra = Json::object()) {
    extra.update({{"op", "fs"}, {"fsop", fsop}, {"zones", zones}});
    return Request(extra);
  }
  Json Public() const { return Json::array({Zone("public", alice_, true)}); }

  // Links in the zone, made by a confined command where the kernel confines.
  void Plant(const std::string& commands) {
    if (!landlock_) {
      ASSERT_EQ(std::system(("cd " + alice_ + " && " + commands).c_str()), 0);
      if (AsNobody()) reach_.GiveTo(65534, 65534);
      return;
    }
    Json planted = Exec(Public(), commands);
    ASSERT_EQ(planted["ok"], true) << planted;
    ASSERT_EQ(planted["exit"], 0) << planted;
  }

  vt::TReachableDir reach_;
  std::string root_, alice_, outside_, adapters_, token_;
  std::unique_ptr<vt::Background> service_;
  bool landlock_ = false;
};

TEST_P(ZonePaths, ADotDotAfterAPlantedLinkLeadsNowhere) {
  Plant("ln -s " + outside_ + "/sub link && ln -s " + outside_ + "/sub/d a");
  const std::set<std::string> before = Tree(outside_);
  // Each leads out of the root once the kernel takes ".." after the link:
  // OUTSIDE, OUTSIDE/x, OUTSIDE/x again, and OUTSIDE/new, not there yet (as
  // a read-only zone or the audit's folder that one is simply dropped).
  const struct {
    std::string path;
    bool exists;
  } cases[] = {{alice_ + "/link/..", true},
               {alice_ + "/link/../x", true},
               {alice_ + "/a/../../x", true},
               {alice_ + "/link/../new", false}};
  int n = 0;
  for (const auto& [path, exists] : cases) {
    const std::string name = "made-" + std::to_string(++n);
    const Json rw = Json::array({Zone("public", path, true)});
    const Json ro = Json::array({Zone("public", alice_, true), Zone("r", path, false)});
    EXPECT_EQ(Fs(rw, "newfile", {{"path", "public:" + name}})["error"], kOutside) << path;
    if (landlock_) {
      EXPECT_EQ(Exec(rw, "touch " + name)["error"], kOutside) << path;
    }
    if (!exists) continue;
    EXPECT_EQ(Fs(ro, "list", {{"path", "r:"}})["error"], kOutside) << path;
    EXPECT_EQ(Fs(Public(), "mkdir", {{"path", "public:" + name}, {"audit", path + "/audit.log"}})["error"], kOutside)
        << path;
    if (!landlock_) continue;
    Json read = Exec(ro, "cat " + outside_ + "/secret.txt; ls " + path);
    EXPECT_EQ(read["error"], kOutside) << path << read;
    EXPECT_EQ(Exec(Public(), "true", {{"audit", path + "/audit.log"}})["error"], kOutside) << path;
  }
  EXPECT_EQ(Tree(outside_), before);
  // Taken as the kernel takes it, a ".." after the link may as well lead
  // back into the root: OUTSIDE/.. holds root/alice.
  const Json back =
      Fs(Json::array({Zone("public", alice_ + "/link/../../root/alice", true)}), "list", {{"path", "public:"}});
  EXPECT_EQ(back["ok"], true) << back;
  EXPECT_FALSE(vt::Exists(root_ + "/root")) << "no folder made where the text alone leads";
}

// The command moves the audit log's folder away and leaves a link in its
// place: the log line still goes where the request's check found the folder.
TEST_P(ZonePaths, AnAuditFolderSwappedByTheCommandKeepsItsLine) {
  if (!landlock_) GTEST_SKIP() << "no Landlock in this kernel: no command runs";
  const std::string swap = "mv logs logs.old && ln -s " + outside_ + " logs";
  Json ran = Exec(Public(), swap, {{"audit", alice_ + "/logs/audit.log"}});
  EXPECT_EQ(ran["ok"], true) << ran;
  EXPECT_FALSE(vt::Exists(outside_ + "/audit.log"));
  EXPECT_NE(vt::ReadAll(alice_ + "/logs.old/audit.log").find("\"op\":\"exec\""), std::string::npos);

  // The same through `vlmengine exec`, which has no allowed roots to keep.
  fs::remove(alice_ + "/logs");
  fs::rename(alice_ + "/logs.old", alice_ + "/logs");
  const Json request{{"cmd", swap}, {"zones", Public()}, {"audit", alice_ + "/logs/audit.log"}};
  const std::string file = reach_.Write("req.json", request.dump());
  std::vector<std::string> argv = Prefix();
  argv.insert(argv.end(), {vt::BinPathForAnyUser("vlmengine"), "exec", "--request-file", file});
  vt::RunOptions opts;
  opts.env["VLMENGINE_ADAPTERS"] = adapters_;
  const vt::RunResult r = vt::Run(argv, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(vt::Exists(outside_ + "/audit.log"));
  EXPECT_EQ(vt::Lines(vt::ReadAll(alice_ + "/logs.old/audit.log")).size(), 2u);
}

// A zone folder that turns into a link to OUTSIDE and back, over and over,
// while requests name it: whichever it was when checked, every request
// works where the check looked.
TEST_P(ZonePaths, AZoneSwappedForALinkAfterItsCheck) {
  const std::string flip = alice_ + "/flip", link = alice_ + "/flip.link";
  fs::create_directory(flip);
  fs::create_directory_symlink(outside_, link);
  if (AsNobody()) reach_.GiveTo(65534, 65534);
  const std::set<std::string> before = Tree(outside_);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  const Json zones = Json::array({Zone("public", flip, true), Zone("r", flip, false)});
  int listed_outside = 0;
  for (int i = 0; i < 40; ++i) {
    Fs(zones, "newfile", {{"path", "public:f" + std::to_string(i)}});
    Json listed = Fs(zones, "list", {{"path", "r:"}});
    listed_outside += listed.dump().find("secret.txt") != std::string::npos;
    if (landlock_ && i % 4 == 0) Exec(zones, "touch e" + std::to_string(i));
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(Tree(outside_), before);
  EXPECT_EQ(listed_outside, 0);
}

INSTANTIATE_TEST_SUITE_P(Users, ZonePaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nobody" : "Self"; });

}  // namespace
