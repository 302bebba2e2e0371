/*
 * Runs the vlmserver program as a separate process and checks what a user or a supervisor sees of
 * it: exit codes, the text on stdout and stderr, and the sockets it listens on. Commands that end
 * by themselves go through Vlm, which returns their whole output. A server that keeps running is
 * started in the background, must report that it is listening before it is probed, and is then
 * stopped with its exit code checked. Each test or table case builds its own site, so ports and
 * files are not shared between them.
 */
#include "e2e_server_harness.hpp"

#include <gtest/gtest.h>

namespace {

// Returns only after the program has ended, so a "run" passed here must be one that fails to
// start.
vt::RunResult Vlm(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vt::BinPath("vlmserver")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vt::Run(argv);
}

TEST(ServerCliTest, UsageVersionAndConfigErrors) {
  e2e::TSite site;
  // This file breaks three rules at once: port 0, level 10 and no mounts. The last case below
  // expects all three in one report, so checking does not stop at the first error.
  const std::string bad = site.dir.Write("bad.json", R"({"listen":{"port":0},"gzip":{"level":10}})");
  const std::string invalid = "configuration is invalid:\n";
  // The table also fixes the order of the checks. "serve" with a good config is an unknown command
  // with exit code 2, but with the bad config it exits with 1, so the configuration is judged
  // first. "version" succeeds even with a config path that does not exist. Options are read only
  // after the command: "--config FILE run" ends up with an empty file name, just like a --config
  // without a value.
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
  // The last entry names a config file that does not exist, so help has to be answered before the
  // file is loaded.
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
  // The word after --config is taken as its value whatever it looks like, so here the server looks
  // for a file named "--help".
  EXPECT_EQ(as_value.exit_code, 1);
  EXPECT_EQ(as_value.err, "configuration is invalid:\nconfig file not found: --help\n");
}

TEST(ServerCliTest, CheckListsTheConfiguration) {
  e2e::TSite site;
  std::filesystem::create_directories(site.dir.File("app"));
  // The host list holds a name with a space and an empty one, which the report must put in quotes
  // to keep them visible. The second root goes through "app/../app" and must be printed in its
  // resolved form.
  const std::string config = site.dir.Write("two.json", R"({"listen":{"host":"localhost","port":8123},
    "allowed_hosts":["localhost","a b",""],
    "mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www","index":["index.php","index.html"]},
              {"prefix":"/app","root":"${CONFIG_DIR}/app/../app"}],
    "php":{"extensions":[".php"],"fastcgi":"unix:/run/php.sock"},"gzip":{"enabled":true},
    "deny":[".*"]})");
  const vt::RunResult r = Vlm({"check", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The report prints resolved paths, so the expected text needs the resolved folder too; the
  // temporary folder may itself lie behind a symbolic link.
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
  // The file says 8123, so seeing 8200 proves that the option won.
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("  listen localhost:8200   "), std::string::npos) << other.out;
}

TEST(ServerCliTest, CheckWarnsAboutAnEmptyDenyListAndHostList) {
  e2e::TSite site;
  const std::string config = site.dir.Write("open.json", R"({"listen":{"host":"127.0.0.1","port":8124},
    "mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www"}]})");
  const vt::RunResult r = Vlm({"check", "--config", config});
  // Warnings go to stderr and leave the exit code at 0: the configuration is open but valid.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: deny is empty"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: allowed_hosts is empty"), std::string::npos) << r.err;
}

TEST(ServerCliTest, ListenFailureExitsOne) {
  e2e::TSite site;
  e2e::TServer first(site);
  // The first server must hold the port before the second one starts, or the second could win it
  // and keep running.
  ASSERT_TRUE(first.Ready()) << first.Stderr();
  const vt::RunResult r = Vlm({"run", "--config", site.config});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vlmserver: cannot listen on 127.0.0.1:" + std::to_string(site.port) + " (is it in use?)\n");
  // The first server must still be running and able to stop normally after the failed attempt.
  EXPECT_EQ(first.Stop(10000), 0);
}

TEST(ServerCliTest, BannerAndStopLine) {
  e2e::TSite site;
  e2e::TServer server(site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // Stopping comes before the comparison because the shutdown line is written only then. The whole
  // of stderr is compared, so an extra message fails the test as well.
  EXPECT_EQ(server.Stop(10000), 0);
  EXPECT_EQ(server.Stderr(), "vlmserver 0.1.0 listening on 127.0.0.1:" + std::to_string(site.port) +
                                 "  (1 mounts, php=)\nvlmserver: shutting down (0 connections open)\n");
}

// `family` "-4" or "-6" picks the address a name leads to.
std::string HttpCode(const std::string& url, int max_s = 10, const std::string& family = "-4") {
  // curl prints 000 when no HTTP answer came, so a refused or timed-out connection compares as
  // different from "200" without separate error handling.
  return vt::Run({vt::kCurl, family, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                  std::to_string(max_s), url})
      .out;
}

// `vlmserver run` started the way a supervisor starts it: a listening socket
// as descriptor 3, LISTEN_FDS and LISTEN_PID in the environment. It serves
// on that socket only when LISTEN_PID names it and the descriptor listens;
// otherwise it binds the configured port itself.
TEST(ServerCliTest, RunServesOnTheSocketHandedToItWhenTheVariablesNameIt) {
  // The launcher opens the socket on port A, then becomes vlmserver.
  constexpr char kLauncher[] = R"(import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
if sys.argv[2] != "bound": s.listen(16)
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid() + (1 if sys.argv[2] == "other" else 0))
os.execv(sys.argv[3], sys.argv[3:]))";
  // The launcher sets LISTEN_PID before execv, which keeps the process id, so in the "own" case
  // the number still fits once vlmserver runs. "other" adds one to it, and "bound" skips listen().
  // Descriptor 3 has to be marked inheritable, because sockets opened by Python are otherwise
  // closed by the exec.
  const struct {
    const char* name;
    const char* handed;  // "own": LISTEN_PID names it; "other": another pid; "bound": not listening
    bool on_handed;
    const char* message;
  } cases[] = {
      {"its own pid", "own", true, "vlmserver: serving on the sockets handed over: 127.0.0.1:"},
      {"another pid", "other", false, ""},
      {"a socket that does not listen", "bound", false,
       "vlmserver: descriptor 3 of LISTEN_FDS is not a listening TCP socket: not used"},
  };
  for (const auto& c : cases) {
    e2e::TSite site(R"(, "allowed_hosts": ["127.0.0.1"])");
    site.dir.Write("www/x.txt", "x\n");
    // A second port, apart from the configured one, lets the requests below show which socket is
    // being served.
    const int handed = vt::FreePort();
    const std::string err = site.dir.File("stderr.txt");
    vt::Background server({"/usr/bin/python3", "-c", kLauncher, std::to_string(handed), c.handed,
                           vt::BinPath("vlmserver"), "run", "--config", site.config},
                          "/dev/null", {.stderr_path = err});
    ASSERT_TRUE(vt::WaitFor([&] { return vt::ReadAll(err).find(" listening on ") != std::string::npos; }, 10000))
        << c.name << ": " << vt::ReadAll(err);
    const std::string served = "http://127.0.0.1:" + std::to_string(c.on_handed ? handed : site.port) + "/x.txt";
    const std::string other = "http://127.0.0.1:" + std::to_string(c.on_handed ? site.port : handed) + "/x.txt";
    EXPECT_EQ(HttpCode(served), "200") << c.name;
    // An unused socket that still listens can accept the connection in the kernel and never
    // answer, so this request is cut off after one second instead of ten.
    EXPECT_NE(HttpCode(other, 1), "200") << c.name;
    const std::string text = vt::ReadAll(err);
    if (*c.message != '\0') {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    }
    // The takeover message must appear when the socket is used and be absent otherwise, which also
    // covers the case that has no message of its own.
    EXPECT_EQ(text.find("handed over") != std::string::npos, c.on_handed) << c.name << ": " << text;
    EXPECT_EQ(server.Stop(10000), 0) << c.name;
  }
}

// The queue of a listening socket is the system's limit unless
// limits.listen_backlog sets it; a loopback server for which localhost is an
// allowed host listens on the same port of ::1 too, where browsers look first.
TEST(ServerCliTest, ListeningSocketsOfTheLoopbackPairAndTheirQueue) {
  const int limit = vt::SystemListenQueue();
  // A loopback6 of true means a second socket on ::1 with the same queue length. The first row
  // allows every host, which includes localhost; the last leaves localhost out and so gets no ::1
  // socket.
  const struct {
    const char* name;
    const char* members;
    int queue;
    bool loopback6;
  } cases[] = {
      {"defaults (every host allowed)", "", limit, true},
      {"localhost allowed, a queue of 77",
       R"(, "allowed_hosts": ["localhost", "127.0.0.1"], "limits": {"listen_backlog": 77})", 77, true},
      {"only 127.0.0.1 allowed", R"(, "allowed_hosts": ["127.0.0.1"])", limit, false},
  };
  for (const auto& c : cases) {
    e2e::TSite site(c.members);
    site.dir.Write("www/x.txt", "x\n");
    e2e::TServer server(site);
    ASSERT_TRUE(server.Ready()) << c.name << ": " << server.Stderr();
    const std::string p = std::to_string(site.port);
    EXPECT_EQ(vt::ListenQueue("127.0.0.1:" + p), c.queue) << c.name;
    // ListenQueue is expected to give -1 where nothing listens on the address.
    EXPECT_EQ(vt::ListenQueue("[::1]:" + p), c.loopback6 ? c.queue : -1) << c.name;
    if (c.loopback6) {
      // Forcing each address family in turn shows that the name localhost is served on both
      // sockets, not merely that both are open.
      EXPECT_EQ(HttpCode("http://localhost:" + p + "/x.txt", 10, "-6"), "200") << c.name;
      EXPECT_EQ(HttpCode("http://localhost:" + p + "/x.txt"), "200") << c.name;
    }
    EXPECT_EQ(server.Stop(10000), 0) << c.name;
  }
}

}  // namespace
