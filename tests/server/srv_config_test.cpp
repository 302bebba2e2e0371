/*
 * Exercises loading a server configuration from JSON, expanding placeholders in paths, and
 * choosing a mount for a request path. The fixture builds a temporary folder, and its helpers
 * write a JSON text there, load it, and hand back either the error text or the parsed
 * configuration. A load that fails gives a null pointer plus newline-ended error lines, so the
 * tests compare that text as well as the pointer. Mount lookup is tested on configurations
 * assembled in memory, without the loader or the fixture.
 */
#include "srv_config.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// A folder with a configuration file beside a "www" folder and a plain file.
class ConfigTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test on a new fixture object. The www folder is a valid mount
  // root, while file.txt exists but is no directory, which lets a case show that such a root is
  // refused.
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("www/sub"));
    dir_.Write("file.txt", "x");
  }
  // Each call writes to the same name, srv.json, so the folder of that file is what ${CONFIG_DIR}
  // stands for in the JSON.
  std::unique_ptr<TServerConfig> Load(const std::string& json, std::string& error) {
    return LoadServerConfig(dir_.Write("srv.json", json), error);
  }
  // The null check does not stop the test, so a configuration accepted by mistake is reported with
  // its JSON and the remaining cases still run.
  std::string Errors(const std::string& json) {
    std::string error;
    auto cfg = Load(json, error);
    EXPECT_EQ(cfg, nullptr) << json;
    return error;
  }
  // The members text is pasted straight after the mounts array, so it must be empty or begin with
  // a comma. The result is null when loading fails, so callers need to assert on it before reading
  // fields.
  std::unique_ptr<TServerConfig> Good(const std::string& members) {
    std::string error;
    auto cfg = Load(R"({"mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www"}])" + members + "}", error);
    EXPECT_NE(cfg, nullptr) << error;
    return cfg;
  }
  vt::TempDir dir_;
};

// One member without the outer braces, so that cases can add more members after it. The
// placeholder stays literal here and is expanded by the loader.
constexpr char kMount[] = R"("mounts":[{"prefix":"/","root":"${CONFIG_DIR}/www"}])";

TEST_F(ConfigTest, RejectsWithEveryErrorLineInOrder) {
  // A std::string copy is needed because "{" + kMount would try to add two pointers, which does
  // not compile.
  const std::string m = kMount;
  // Each JSON text is paired with its complete error text, so a missing, extra or reordered line
  // fails the case. Mounts are numbered from 1 until a prefix with a leading slash can name them:
  // "static" as the second entry gives "mount #2". An entry that is not an object does not count
  // as a mount, so [7] also yields the "no mounts" line.
  const struct {
    std::string json;
    std::string errors;
  } cases[] = {
      {"{}", "no mounts: nothing to serve\n"},
      {"[1]", "config must be a JSON object\n"},
      {"  \n", "config must be a JSON object\n"},
      {R"({"mounts":[{"prefix":"/static/","root":"${CONFIG_DIR}/www"},{"prefix":"static","root":"${CONFIG_DIR}/www"}]})",
       "mount \"/static/\": prefix must not end with /\nmount #2: prefix must start with /\n"},
      {R"({"mounts":[{"prefix":"/f","root":"${CONFIG_DIR}/file.txt"}]})",
       "mount \"/f\": root does not exist: " + dir_.path() + "/file.txt\n"},
      {R"({"mounts":[{"prefix":"/f"}]})", "mount \"/f\": root does not exist: \n"},
      {R"({"mounts":[7]})", "mount #1: must be an object\nno mounts: nothing to serve\n"},
      {"{" + m + R"(,"listen":{"port":0}})", "listen.port must be 1-65535\n"},
      {"{" + m + R"(,"listen":{"port":65536}})", "listen.port must be 1-65535\n"},
      {"{" + m + R"(,"listen":{"host":"example.org"}})", "listen.host must be an IPv4 address or localhost\n"},
      {"{" + m + R"(,"gzip":{"level":0}})", "gzip.level must be 1-9\n"},
      {"{" + m + R"(,"gzip":{"level":10}})", "gzip.level must be 1-9\n"},
      {"{" + m + R"(,"limits":{"max_line":255}})", "limits.max_line is too small\n"},
      {"{" + m + R"(,"php":{"extensions":[".PHP"]}})", "php extensions are set but php.fastcgi is empty\n"},
      {"{" + m + R"(,"listen":{"tls":{"cert":"c.pem"}}})", "listen.tls needs both cert and key\n"},
      {"{" + m + R"(,"native":{"bridge_poll":true,"session_dir":"/s"}})",
       "native.bridge_poll needs native.session_dir and native.supervisor_dir\n"},
      // Time-outs, counts and limits below 1 would mean endless waits or no service.
      {"{" + m + R"(,"limits":{"keepalive_s":0,"write_timeout_s":-5,"body_idle_s":86401,"header_timeout_s":0.5}})",
       "limits.header_timeout_s must be 1-86400\nlimits.body_idle_s must be 1-86400\n"
       "limits.keepalive_s must be 1-86400\nlimits.write_timeout_s must be 1-86400\n"},
      {"{" + m + R"(,"limits":{"max_headers":0,"max_connections":0,"max_requests_per_connection":-1}})",
       "limits.max_headers must be 1-2147483647\nlimits.max_connections must be 1-2147483647\n"
       "limits.max_requests_per_connection must be 1-2147483647\n"},
      {"{" + m + R"(,"limits":{"max_header_kb":0,"max_body_mb":0}})",
       "limits.max_header_kb must be 1-1048576\nlimits.max_body_mb must be 1-2147483647\n"},
      {"{" + m + R"(,"limits":{"max_header_kb":4294967296}})", "limits.max_header_kb must be 1-1048576\n"},
      {"{" + m + R"(,"php":{"fastcgi":"x:1","connect_timeout_s":0,"idle_timeout_s":100000,"time_limit_s":-1}})",
       "php.connect_timeout_s must be 1-86400\nphp.idle_timeout_s must be 1-86400\nphp.time_limit_s must be 0-86400\n"},
      {"{" + m + R"(,"headers":{"X Bad":"v","X-Ctl":"a\u0001b","X-Obj":{},"X-Tab":"a\tb"}})",
       "header \"X Bad\": name must be an HTTP token\nheader \"X-Ctl\": value holds a control character\n"
       "header \"X-Obj\": value must be a string\n"},
      // Every rotation renames each kept file while the other children wait.
      {"{" + m + R"(,"access_log_keep":2000000000,"access_log_max_kb":1})", "access_log_keep must be 0-1000\n"},
      {"{" + m + R"(,"access_log_keep":-1})", "access_log_keep must be 0-1000\n"},
      {"{" + m + R"(,"deny":["ok",null],"cache_rules":[5]})",
       "deny #2: must be a string\ncache_rules #1: must be an object\n"},
      // Every check runs; the lines follow the order of the checks.
      {R"({"listen":{"port":0,"tls":{"key":"k"}},"mounts":[{"prefix":"x/"}],"php":{"extensions":[".php"]},)"
       R"("native":{"bridge_poll":true},"gzip":{"level":0},"limits":{"max_line":1}})",
       "listen.tls needs both cert and key\nmount #1: prefix must start with /\n"
       "mount \"x/\": prefix must not end with /\nmount \"x/\": root does not exist: \n"
       "php extensions are set but php.fastcgi is empty\n"
       "native.bridge_poll needs native.session_dir and native.supervisor_dir\n"
       "gzip.level must be 1-9\nlisten.port must be 1-65535\nlimits.max_line is too small\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Errors(c.json), c.errors) << c.json;
}

// One error string serves all the calls, and the exact comparisons hold only if each load replaces
// the earlier text instead of appending to it.
TEST_F(ConfigTest, FileProblems) {
  std::string error;
  EXPECT_EQ(LoadServerConfig("", error), nullptr);
  EXPECT_EQ(error, "config file not found: \n");
  EXPECT_EQ(LoadServerConfig(dir_.File("nope.json"), error), nullptr);
  EXPECT_EQ(error, "config file not found: " + dir_.File("nope.json") + "\n");
  // A directory does exist, so it gets its own message and not the "not found" one.
  EXPECT_EQ(LoadServerConfig(dir_.File("www"), error), nullptr);
  EXPECT_EQ(error, "config is not valid JSON: " + dir_.File("www") + " is a directory\n");
  EXPECT_EQ(Load("{\"mounts\": [", error), nullptr);
  // Only the start and the final newline are checked, because the middle carries the parser's own
  // wording. Searching backwards from position 0 can match only at the start, so a result of 0
  // means the text begins with this prefix.
  EXPECT_EQ(error.rfind("config is not valid JSON: ", 0), 0u) << error;
  EXPECT_EQ(error.back(), '\n');
}

TEST_F(ConfigTest, DefaultsWithOneMount) {
  auto cfg = Good("");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->ListenHost, "127.0.0.1");
  EXPECT_EQ(cfg->ListenPort, 8081);
  EXPECT_EQ(cfg->ServerName, "vlmserver");
  EXPECT_EQ(cfg->Limits.MaxLine, 8192);
  // Limits are held in bytes and milliseconds although the JSON keys use kilobytes, megabytes and
  // seconds: 32768 is 32 KB and the 67108864 below is 64 MB.
  EXPECT_EQ(cfg->Limits.MaxHeaderBytes, 32768);
  EXPECT_EQ(cfg->Limits.MaxHeaders, 100);
  EXPECT_EQ(cfg->Limits.MaxBody, 67108864);
  EXPECT_EQ(cfg->Limits.HeaderTimeoutMs, 10000);
  EXPECT_EQ(cfg->Limits.BodyIdleMs, 30000);
  EXPECT_EQ(cfg->Limits.KeepAliveMs, 5000);
  EXPECT_EQ(cfg->Limits.WriteTimeoutMs, 30000);
  EXPECT_EQ(cfg->MaxConnections, 64);
  EXPECT_EQ(cfg->MaxRequestsPerConnection, 1000);
  EXPECT_EQ(cfg->GzipLevel, 6);
  EXPECT_EQ(cfg->GzipMinBytes, 1024);
  EXPECT_EQ(cfg->AccessLogMaxKb, 5120);
  EXPECT_EQ(cfg->AccessLogKeep, 3);
  EXPECT_EQ(cfg->SessionDays, 0);
  EXPECT_EQ(cfg->ConfigDir, dir_.path());
  ASSERT_EQ(cfg->Mounts.size(), 1u);
  EXPECT_EQ(cfg->Mounts[0].Root, dir_.path() + "/www");
  // RootReal has symbolic links resolved, so it can differ from Root when the temporary folder is
  // reached through a link.
  EXPECT_EQ(cfg->Mounts[0].RootReal, std::filesystem::canonical(dir_.File("www")).string());
  // Both ends of the allowed range must load; the rejection cases cover -1 and a value far above
  // 1000.
  for (const int keep : {0, 1000}) {
    const auto kept = Good(",\"access_log_keep\":" + std::to_string(keep));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->AccessLogKeep, keep);
  }
}

TEST_F(ConfigTest, ReadsValues) {
  auto cfg = Good(R"(,"listen":{"port":"9000","host":"localhost"},
    "limits":{"max_header_kb":8,"header_timeout_s":2,"max_body_mb":3,"max_connections":5},
    "php":{"extensions":[".PHP",".Phtml"],"fastcgi":"unix:/run/php.sock"},
    "headers":{"X-Frame-Options":"DENY","X-Num":5},
    "native":{"session_dir":"/s"},
    "allowed_hosts":["localhost",127],
    "access_log":"${CONFIG_DIR}/logs/a.log","server_name":"")");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->ListenPort, 8081);  // a port written as text counts as absent
  EXPECT_EQ(cfg->ListenHost, "localhost");
  // 8 KB times 1024 gives 8192, and likewise 2 seconds become 2000 ms.
  EXPECT_EQ(cfg->Limits.MaxHeaderBytes, 8192);
  EXPECT_EQ(cfg->Limits.HeaderTimeoutMs, 2000);
  EXPECT_EQ(cfg->Limits.MaxBody, 3 * 1048576);
  EXPECT_EQ(cfg->MaxConnections, 5);
  // Extensions are stored in lower case, whatever case the file uses.
  EXPECT_EQ(cfg->PhpExtensions, (std::vector<std::string>{".php", ".phtml"}));
  // Each header becomes one "Name: value" line, and the number 5 is accepted as text, whereas an
  // object as value is an error.
  EXPECT_EQ(cfg->ExtraHeaders, (std::vector<std::string>{"X-Frame-Options: DENY", "X-Num: 5"}));
  // Setting session_dir without a number of days raises the default from 0 to 90.
  EXPECT_EQ(cfg->SessionDays, 90);
  EXPECT_EQ(cfg->AllowedHosts, (std::vector<std::string>{"localhost", "127"}));
  EXPECT_EQ(cfg->AccessLog, dir_.path() + "/logs/a.log");
  EXPECT_EQ(cfg->ServerName, "");
}

TEST_F(ConfigTest, ExpandsPlaceholders) {
  const char* home = std::getenv("HOME");
  // getenv returns null when HOME is unset, and a std::string must not be built from null.
  const std::string h = home != nullptr ? home : "";
  EXPECT_EQ(ExpandConfigPath("${CONFIG_DIR}/a:${HOME}/b:${CONFIG_DIR}", "/etc/v"), "/etc/v/a:" + h + "/b:/etc/v");
  // Placeholder names are case-sensitive, and an unknown one is left in the text unchanged.
  EXPECT_EQ(ExpandConfigPath("${config_dir}", "/x"), "${config_dir}");
}

TEST(FindMountTest, LongestPrefixWins) {
  TServerConfig cfg;
  // "/app" appears twice to show that the earlier mount wins a tie.
  for (const char* prefix : {"/", "/app", "/app/api", "/app"}) {
    TMount m;
    m.Prefix = prefix;
    // Root holds the mount's index, taken before the push, so the duplicates are told apart as "1"
    // and "3".
    m.Root = std::to_string(cfg.Mounts.size());
    cfg.Mounts.push_back(m);
  }
  // A prefix matches only up to a path boundary: "/apple" starts with "/app" but continues with a
  // letter, so it falls to "/" and keeps its whole path. An exact match such as "/app" leaves "/"
  // as the remainder.
  const struct {
    const char* path;
    const char* root;
    const char* remainder;
  } cases[] = {
      {"/app/x", "1", "/x"},     {"/app", "1", "/"},          {"/apple", "0", "/apple"},
      {"/app/api/v", "2", "/v"}, {"/app/apix", "1", "/apix"}, {"/", "0", "/"},
  };
  for (const auto& c : cases) {
    std::string remainder;
    const TMount* m = FindMount(cfg, c.path, remainder);
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->Root, c.root) << c.path;
    EXPECT_EQ(remainder, c.remainder) << c.path;
  }
  // Removing the first mount takes away the "/" entry that catches every path, so "/other" has no
  // match. The junk text shows that a miss also overwrites the caller's remainder.
  cfg.Mounts.erase(cfg.Mounts.begin());
  std::string remainder = "junk";
  EXPECT_EQ(FindMount(cfg, "/other", remainder), nullptr);
  EXPECT_EQ(remainder, "");
}

}  // namespace
