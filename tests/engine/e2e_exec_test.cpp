// `vlmengine exec` as the web app meets it: a request file in, one compact
// JSON line out, under the real kernel's Landlock.
#include "common/json_io.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class ExecCli : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = dir_.path() + "/pub";
    ::mkdir(pub_.c_str(), 0755);
  }

  vt::RunResult Exec(const Json& extra, const std::string& request_text = "") {
    Json request = {{"zones", Json::array({{{"name", "public"}, {"path", pub_}, {"rw", true}}})}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    const std::string file = dir_.Write("req.json", request_text.empty() ? request.dump() : request_text);
    vt::RunOptions opts;
    opts.env["VLMENGINE_ADAPTERS"] = dir_.path();
    return vt::Run({vt::BinPath("vlmengine"), "exec", "--request-file", file}, opts);
  }

  static Json Reply(const vt::RunResult& r) {
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    return ParseJson(r.out);
  }

  vt::TempDir dir_;
  std::string pub_;
};

TEST_F(ExecCli, RunsConfined) {
  vt::RunResult probe = vt::Run({vt::BinPath("vlmengine"), "version"});
  ASSERT_EQ(probe.exit_code, 0);
  vt::RunResult r = Exec({{"cmd", "echo hi > here; touch /tmp/velmora-e2e-x && echo wrote"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json reply = Reply(r);
  if (reply.contains("sandbox")) {
    GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL: " << r.out << " ***";
  }
  EXPECT_EQ(reply["ok"], true);
  EXPECT_NE(reply["exit"], 0);
  EXPECT_EQ(reply["output"].get<std::string>().find("wrote"), std::string::npos);
  EXPECT_NE(::access("/tmp/velmora-e2e-x", F_OK), 0);
  EXPECT_EQ(vt::ReadAll(pub_ + "/here"), "hi\n");
  EXPECT_EQ(r.out.rfind("{\"ok\":true,\"exit\":1,\"output\":\"touch: ", 0), 0u) << r.out;
}

TEST_F(ExecCli, UsageAndBrokenRequests) {
  vt::RunOptions opts;
  opts.env["VLMENGINE_ADAPTERS"] = dir_.path();
  vt::RunResult r = vt::Run({vt::BinPath("vlmengine"), "exec"}, opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  r = Exec({}, "{not json");
  EXPECT_EQ(r.exit_code, 217);
  r = Exec({}, R"({"cmd":"true"})");
  EXPECT_EQ(r.exit_code, 217) << "zones missing";
  r = Exec({{"cmd", "  "}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"type a command\"}\n");
}

}  // namespace
