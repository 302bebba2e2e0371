#include "e2e_server_harness.hpp"

#include <gtest/gtest.h>

namespace {

vt::RunResult Vlm(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vt::BinPath("vlmserver")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vt::Run(argv);
}

TEST(ServerCliTest, UsageVersionAndConfigErrors) {
  e2e::TSite site;
  const std::string bad = site.dir.Write("bad.json", R"({"listen":{"port":0},"gzip":{"level":10}})");
  const std::string invalid = "configuration is invalid:\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "usage: vlmserver run|check --config FILE\n", ""},
      {{"--version"}, 0, "vlmserver 1.0.0 (run, check, version)\n", ""},
      {{"version", "--config", "/nope"}, 0, "vlmserver 1.0.0 (run, check, version)\n", ""},
      {{"run"}, 1, "", invalid + "config file not found: \n"},
      {{"--config", site.config, "run"}, 1, "", invalid + "config file not found: \n"},
      {{"run", "--config"}, 1, "", invalid + "config file not found: \n"},
      {{"check", "--config", "/nope.json"}, 1, "", invalid + "config file not found: /nope.json\n"},
      {{"serve", "--config", site.config}, 2, "", "unknown command: serve\n"},
      {{"check", "--config", site.config, "--port", "0"}, 1, "", invalid + "--port must be 1-65535\n"},
      {{"check", "--config", site.config, "--port", "80x"}, 1, "", invalid + "--port must be 1-65535\n"},
      {{"check", "--config", site.config, "--port"}, 1, "", invalid + "--port must be 1-65535\n"},
      {{"serve", "--config", bad},
       1,
       "",
       invalid + "no mounts: nothing to serve\ngzip.level must be 1-9\n"
                 "listen.port must be 1-65535\n"},
  };
  for (const auto& c : cases) {
    const vt::RunResult r = Vlm(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(ServerCliTest, HelpAnywhereBeforeTheConfigurationPrintsTheFullUsage) {
  e2e::TSite site;
  const std::vector<std::vector<std::string>> asks = {
      {"--help"},
      {"-h"},
      {"run", "--help"},
      {"check", "-h"},
      {"run", "--config", site.config, "--help"},
      {"run", "--config", "/nope.json", "--help"},
  };
  for (const auto& args : asks) {
    const vt::RunResult r = Vlm(args);
    const std::string label = args[0] + " .. " + args.back();
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out.rfind("usage: vlmserver run|check --config FILE [--port N]\n", 0), 0u) << label << r.out;
    for (const char* word : {"version", "--port N", "check ", "run "}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << label << " lacks " << word;
    }
  }
  // An option's value is not a request for help.
  const vt::RunResult as_value = Vlm({"check", "--config", "--help"});
  EXPECT_EQ(as_value.exit_code, 1);
  EXPECT_EQ(as_value.err, "configuration is invalid:\nconfig file not found: --help\n");
}

TEST(ServerCliTest, CheckListsTheConfiguration) {
  e2e::TSite site;
  std::filesystem::create_directories(site.dir.File("app"));
  const std::string config = site.dir.Write("two.json", R"({"listen":{"host":"localhost","port":8123},
    "allowed_hosts":["localhost","a b",""],
    "mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www","index":["index.php","index.html"]},
              {"prefix":"/app","root":"${CONFIG_DIR}/app/../app"}],
    "php":{"extensions":[".php"],"fastcgi":"unix:/run/php.sock"},"gzip":{"enabled":true},
    "deny":[".*"]})");
  const vt::RunResult r = Vlm({"check", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string real = std::filesystem::canonical(site.dir.path()).string();
  EXPECT_EQ(r.out,
            "configuration OK\n"
            "  listen localhost:8123   allowed hosts: localhost,\"a b\",\"\"\n"
            "  mount /  ->  " +
                real +
                "/www   index: index.php,index.html\n"
                "  mount /app  ->  " +
                real +
                "/app   index: \n"
                "  php: .php -> unix:/run/php.sock\n"
                "  gzip: TRUE\n");
  EXPECT_EQ(r.err, "");
  // --port stands for listen.port.
  const vt::RunResult other = Vlm({"check", "--config", config, "--port", "8200"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("  listen localhost:8200   "), std::string::npos) << other.out;
}

TEST(ServerCliTest, CheckWarnsAboutAnEmptyDenyListAndHostList) {
  e2e::TSite site;
  const std::string config = site.dir.Write("open.json", R"({"listen":{"host":"127.0.0.1","port":8124},
    "mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www"}]})");
  const vt::RunResult r = Vlm({"check", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: deny is empty"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: allowed_hosts is empty"), std::string::npos) << r.err;
}

TEST(ServerCliTest, ListenFailureExitsOne) {
  e2e::TSite site;
  e2e::TServer first(site);
  ASSERT_TRUE(first.Ready()) << first.Stderr();
  const vt::RunResult r = Vlm({"run", "--config", site.config});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vlmserver: cannot listen on 127.0.0.1:" + std::to_string(site.port) + " (is it in use?)\n");
  EXPECT_EQ(first.Stop(10000), 0);
}

TEST(ServerCliTest, BannerAndStopLine) {
  e2e::TSite site;
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  EXPECT_EQ(server.Stop(10000), 0);
  EXPECT_EQ(server.Stderr(), "vlmserver 0.1.0 listening on 127.0.0.1:" + std::to_string(site.port) +
                                 "  (1 mounts, php=)\nvlmserver: shutting down (0 connections open)\n");
}

}  // namespace
