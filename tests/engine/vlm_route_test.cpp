/*
 * Checks RouteCapabilities and the helpers under it, first as plain functions, then against real
 * folders, then against a loopback web server. The fixture builds a project, data and home folder
 * and passes their paths in one options struct; a test writes input files there, calls Route and
 * reads the return code, the three prompt strings and the error text. Most folder tests turn on
 * the lenient flag: strict runs answer 2 on input they can't use, while lenient runs skip it and
 * go on. The web fixture adds state files that switch auto-routing on and a stub that serves the
 * workers and tools lists.
 */
#include "loop/vlm_route.hpp"

#include "support/http_stub.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A project folder, a data folder and a home folder, with options for them.
class RouteTest : public ::testing::Test {
 protected:
  // The fixture writes no state files into the data folder, so auto-routing is not switched on for
  // p1 here. The base URL is a placeholder that RouteWebTest replaces with its stub's URL.
  RouteTest() {
    fs::create_directories(dir_.File("project/.velmora_caps"));
    fs::create_directories(dir_.File("data"));
    fs::create_directories(dir_.File("home"));
    options_.agent = "claude";
    options_.project = "p1";
    options_.project_dir = dir_.File("project");
    options_.data_dir = dir_.File("data");
    options_.base_url = "http://127.0.0.1:1";
    options_.home = dir_.File("home");
  }

  std::string Caps(const std::string& name) const { return dir_.File("project/.velmora_caps/" + name); }

  // The four strings are members, so a second call in the same test also shows whether results of
  // the first are cleared. The tests expect 0 for success and 2 for a refusal explained in error_.
  int Route(bool lenient) { return RouteCapabilities(options_, lenient, caps_, workers_, tools_, error_); }

  vt::TempDir dir_;
  TRouteOptions options_;
  std::string caps_, workers_, tools_, error_;
};

TEST(RouteUnits, CollectMemberTexts) {
  struct Case {
    const char* json;
    bool ok;
    bool bad;
    std::vector<std::string> names;
  };
  // A null element, an object without the member and a null member each give an empty name. A
  // missing, null or false list is valid and empty, while true or a string fails. `bad` marks a
  // member that is present but unusable, such as 7 or text holding a NUL; an element like 5 fails
  // without it. Names read before a failure stay in the list.
  const Case cases[] = {
      {R"({"models":[{"provider":"a"},null,{"x":1},{"provider":null}]})", true, false, {"a", "", "", ""}},
      {R"({"models":{"k":{"provider":"a"},"l":{"provider":"b"}}})", true, false, {"a", "b"}},
      {R"({"models":null})", true, false, {}},
      {R"({"models":false})", true, false, {}},
      {R"({})", true, false, {}},
      {R"({"models":true})", false, false, {}},
      {R"({"models":"x"})", false, false, {}},
      {R"({"models":[{"provider":"a"},5,{"provider":"b"}]})", false, false, {"a"}},
      {R"({"models":[{"provider":"a"},{"provider":7}]})", false, true, {"a"}},
      {R"({"models":[{"provider":"a\u0000b"}]})", false, true, {}},
      {R"([1])", false, false, {}},
      {"<html>404</html>", false, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    // Starts as true so that the rows expecting false prove the function clears it.
    bool bad = true;
    EXPECT_EQ(CollectMemberTexts(c.json, "models", "provider", names, bad), c.ok) << c.json;
    EXPECT_EQ(bad, c.bad) << c.json;
    EXPECT_EQ(names, c.names) << c.json;
  }
}

TEST(RouteUnits, OrderJoinAndItems) {
  EXPECT_LT(CompareBytewise("", "a"), 0);
  EXPECT_LT(CompareBytewise("ab", "abc"), 0);
  // The first byte is 0xC3, 195 unsigned against 122 for 'z'. Compared as signed char it would be
  // -61 and sort first.
  EXPECT_GT(CompareBytewise("\xc3\xa9", "z"), 0);  // unsigned bytes
  EXPECT_EQ(CompareBytewise("groq", "groq"), 0);
  // An empty item still gets its separator, so a model without a provider shows up as a leading
  // comma in the workers prompt.
  EXPECT_EQ(JoinListText({"", "cloudflare", "groq"}), ", cloudflare, groq");
  EXPECT_EQ(JoinListText({}), "");
  const Json object = ParseJson(R"({"a":1,"b":2})");
  // Objects are indexed by position as well: index 1 is the value of "b". An index past the end,
  // or a value that is no container, gives a null pointer.
  ASSERT_NE(JsonItemAt(object, 1), nullptr);
  EXPECT_EQ(*JsonItemAt(object, 1), 2);
  EXPECT_EQ(JsonItemAt(object, 2), nullptr);
  EXPECT_EQ(JsonItemAt(ParseJson("3"), 0), nullptr);
  EXPECT_TRUE(HasControlChar("a\tb"));
  EXPECT_FALSE(HasControlChar("a b"));
  // Broken text gives no value, while the valid text null gives a value that is null; callers can
  // tell the two apart.
  EXPECT_FALSE(ParseJsonOrNil("{").has_value());
  EXPECT_TRUE(ParseJsonOrNil("null").has_value());
}

TEST(RouteUnits, MergeJsonObjects) {
  Json target = ParseJson(R"({"a":{"x":1},"b":[1,2],"d":4})");
  // Objects merge key by key at every depth shown, so "a" keeps x and gains y. Arrays and scalars
  // are replaced whole: [1,2] becomes [3] and 4 becomes an object. Existing keys keep their place,
  // which puts the new "c" last.
  MergeJsonObjects(target, ParseJson(R"({"a":{"y":2},"b":[3],"c":true,"d":{"z":0}})"));
  EXPECT_EQ(WriteJson(target), R"({"a":{"x":1,"y":2},"b":[3],"d":{"z":0},"c":true})");
}

TEST_F(RouteTest, AutoRouteStateFiles) {
  const std::string file = dir_.File("data/workers_state.json");
  // The project must occur exactly once, compared with case, among the values of an array or
  // object. Listing p1 twice therefore switches routing off, and a bare string equal to the id
  // doesn't count.
  const std::pair<const char*, bool> cases[] = {
      {R"({"auto_route_projects":["p1"]})", true},
      {R"({"auto_route_projects":{"x":"p1","y":"p2"}})", true},
      {R"({"auto_route_projects":["p1","p1"]})", false},
      {R"({"auto_route_projects":["P1"]})", false},
      {R"({"auto_route_projects":"p1"})", false},
      {R"({"auto_route_projects":true})", false},
      {R"({"auto_route_projects":null})", false},
      {R"(["p1"])", false},
      {"not json", false},
  };
  for (const auto& [text, on] : cases) {
    vt::WriteAll(file, text);
    EXPECT_EQ(IsAutoRouteProject(file, "p1"), on) << text;
  }
  EXPECT_FALSE(IsAutoRouteProject(dir_.File("data/missing.json"), "p1"));
}

TEST_F(RouteTest, StrictSkillRefusalsChangeNothing) {
  // The row with "one" and "two" has a usable entry before the faulty one, so it shows that
  // entries are checked before a link is made.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "skills file is not an object"},
      {R"({"skills":[1]})", "skills is not an object"},
      {R"({"skills":null})", "skills missing: jq errors on null"},
      {R"({"other":1})", "skills missing: jq errors on null"},
      {R"({"skills":{"one":"/etc/hostname","two":5}})", "a skill path is not a string"},
      {R"({"skills":{"a/b":"/etc/hostname"}})", "an unusable skill entry"},
      {R"({"skills":{"a\nb":"/etc/hostname"}})", "an unusable skill entry"},
      {R"({"skills":{"":"/etc/hostname"}})", "an unusable skill entry"},
  };
  // With a usable MCP file in place, a missing .mcp.json proves that refused skills also hold back
  // the MCP copy.
  vt::WriteAll(Caps("claude_mcp.json"), "{\"mcpServers\":{}}");
  for (const auto& [text, message] : cases) {
    vt::WriteAll(Caps("claude_skills.json"), text);
    EXPECT_EQ(Route(false), 2) << text;
    EXPECT_EQ(error_, message) << text;
    EXPECT_FALSE(fs::exists(dir_.File("home/.claude"))) << text;
    EXPECT_FALSE(fs::exists(dir_.File("project/.mcp.json"))) << text;
  }
}

TEST_F(RouteTest, LenientSkillsAndMcpCopy) {
  const std::string skill = dir_.Write("skills/one.md", "# one\n");
  const std::string other = dir_.Write("skills/three.md", "# three\n");
  // Of five entries, two can be linked. The others hold a number, a path to a file that doesn't
  // exist and a name with a slash; lenient mode passes over each without failing the run.
  vt::WriteAll(Caps("claude_skills.json"), R"({"skills":{"one":")" + skill + R"(","two":5,"three":")" + other +
                                               R"(","gone":")" + dir_.File("skills/none.md") + R"(","x/y":")" + skill +
                                               R"("}})");
  vt::WriteAll(Caps("claude_mcp.json"), "{\"mcpServers\":{\"a\":1}}");
  vt::WriteAll(dir_.File("project/.mcp.json"), "old");
  // A regular file already sits where the link for "three" belongs, and the route has to replace
  // it.
  fs::create_directories(dir_.File("home/.claude/skills"));
  vt::WriteAll(dir_.File("home/.claude/skills/three.md"), "a file in the way");
  ASSERT_EQ(Route(true), 0) << error_;
  const std::string links = dir_.File("home/.claude/skills/");
  EXPECT_EQ(fs::read_symlink(links + "one.md"), skill);
  EXPECT_EQ(fs::read_symlink(links + "three.md"), other);
  // symlink_status looks at the link itself. A plain exists() follows links, so it would report a
  // dangling gone.md as absent even if the link had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(links + "two.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(links + "gone.md")));
  EXPECT_EQ(vt::ReadAll(dir_.File("project/.mcp.json")), "{\"mcpServers\":{\"a\":1}}");

  // An empty MCP file counts as absent; the copy stays.
  vt::WriteAll(Caps("claude_mcp.json"), "");
  ASSERT_EQ(Route(true), 0);
  EXPECT_EQ(vt::ReadAll(dir_.File("project/.mcp.json")), "{\"mcpServers\":{\"a\":1}}");
}

TEST_F(RouteTest, GeminiMergeLenientOnly) {
  options_.agent = "gemini";
  vt::WriteAll(Caps("gemini_mcp.json"), R"({"mcpServers":{"s":{"command":"x"}},"theme":"dark"})");
  ASSERT_EQ(Route(false), 2);
  EXPECT_EQ(error_, "gemini MCP settings merge is done by the Bash");
  // The refusal comes before the settings folder is created, so a strict run leaves the home
  // folder as it was.
  EXPECT_FALSE(fs::exists(dir_.File("home/.gemini")));

  fs::create_directories(dir_.File("home/.gemini"));
  vt::WriteAll(dir_.File("home/.gemini/settings.json"), R"({"theme":"light","mcpServers":{"t":1}})");
  ASSERT_EQ(Route(true), 0);
  const std::string text = vt::ReadAll(dir_.File("home/.gemini/settings.json"));
  // Parsing and writing again removes the layout, leaving values and key order to compare. "theme"
  // is overwritten in place, and mcpServers keeps t and gains s.
  EXPECT_EQ(WriteJson(ParseJson(text)), R"({"theme":"dark","mcpServers":{"t":1,"s":{"command":"x"}}})");
  EXPECT_EQ(text.back(), '\n');
  // Layout is checked on the raw text: two-space indent, plus the final newline above.
  EXPECT_NE(text.find("\n  \"theme\""), std::string::npos);

  // Settings that are not an object are left alone.
  vt::WriteAll(dir_.File("home/.gemini/settings.json"), "[]");
  ASSERT_EQ(Route(true), 0);
  EXPECT_EQ(vt::ReadAll(dir_.File("home/.gemini/settings.json")), "[]");
}

TEST_F(RouteTest, OllamaCapsPrompt) {
  options_.agent = "ollama";
  // The explicit length is needed because a constructor from a C string would stop at the NUL: 9
  // characters, one NUL and two newlines make 12. The prompt must come out without the NUL and the
  // trailing newlines.
  vt::WriteAll(Caps("ollama_system_prompt.txt"), std::string("Be brief.\0\n\n", 12));
  ASSERT_EQ(Route(false), 0);
  EXPECT_EQ(caps_, "Be brief.");
  fs::remove_all(dir_.File("project/.velmora_caps"));
  ASSERT_EQ(Route(false), 0);
  // A missing caps folder is no error, and the text from the previous call must be gone.
  EXPECT_EQ(caps_, "");
  options_.data_dir = "";
  EXPECT_EQ(Route(true), 2);
  EXPECT_EQ(error_, "missing option");
}

// The web app stand-in: answers the two list endpoints from a table.
class RouteWebTest : public RouteTest {
 protected:
  // The stub compares whole targets, so the two slashes ending the base URL must be reduced to one
  // before the endpoint name is added. The handler reads the members on each request, which lets a
  // test change an answer between two Route calls.
  RouteWebTest()
      : stub_([this](const vt::HttpStubRequest& request) {
          if (request.target == "/velmora/workers.php?action=models") {
            return vt::HttpStubReply::Status(workers_status_, workers_body_);
          }
          if (request.target == "/velmora/tools.php?action=presets") {
            return vt::HttpStubReply::Status(200, tools_body_);
          }
          return vt::HttpStubReply::Status(404, "<html>no</html>");
        }) {
    options_.base_url = stub_.Url("/velmora//");
    vt::WriteAll(dir_.File("data/workers_state.json"), R"({"auto_route_projects":["p1"]})");
    vt::WriteAll(dir_.File("data/tools_state.json"), R"({"auto_route_projects":["p1"]})");
  }

  int workers_status_ = 200;
  std::string workers_body_ =
      R"({"models":[{"provider":"groq"},{"provider":"cloudflare"},{"provider":"groq"},{"name":"m"}]})";
  std::string tools_body_ = R"({"presets":[{"value":"ffmpeg:mp3"},{"value":"pandoc:pdf"},{"value":"ffmpeg:mp3"}]})";
  // Declared last so that the status and body members its handler reads are built before it and
  // destroyed after it.
  vt::HttpStub stub_;
};

TEST_F(RouteWebTest, WorkersAndToolsPrompts) {
  ASSERT_EQ(Route(false), 0) << error_;
  // Providers are sorted and made unique: groq, cloudflare, groq and a model without one become
  // "", cloudflare, groq. The tool pairs below keep their order and their duplicate.
  EXPECT_NE(workers_.find("\nAvailable providers: , cloudflare, groq\nTasks: "), std::string::npos);
  EXPECT_EQ(workers_.rfind("\n[SYSTEM: Workers Auto-Route Available]\n", 0), 0u);
  EXPECT_NE(workers_.find("Use sparingly \u2014 only when"), std::string::npos);
  EXPECT_NE(tools_.find("pairs: ffmpeg:mp3, pandoc:pdf, ffmpeg:mp3\n\nThe output path"), std::string::npos);
  EXPECT_EQ(tools_.back(), '\n');
}

TEST_F(RouteWebTest, InternalHeadersOnlyWithKeyAndUser) {
  {
    vt::ScopedEnv key("VELMORA_INTERNAL_KEY", "k1");
    vt::ScopedEnv user("VELMORA_INTERNAL_USER", "ann");
    ASSERT_EQ(Route(true), 0);
  }
  {
    vt::ScopedEnv key("VELMORA_INTERNAL_KEY", "k1");
    vt::ScopedEnv user("VELMORA_INTERNAL_USER", std::nullopt);
    ASSERT_EQ(Route(true), 0);
  }
  const std::vector<vt::HttpStubRequest> requests = stub_.Requests();
  // Each Route call asks for workers and tools, so two calls make four requests, and indexes 0 and
  // 2 are the first of each call. A key without a user sends neither header.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("X-Velmora-Internal"), "k1");
  EXPECT_EQ(requests[0].Header("X-Velmora-User"), "ann");
  EXPECT_EQ(requests[2].Header("X-Velmora-Internal"), "");
  EXPECT_EQ(requests[2].Header("X-Velmora-User"), "");
}

TEST_F(RouteWebTest, UnusableAnswers) {
  workers_body_ = R"({"models":[{"provider":"null"}]})";
  tools_body_ = R"({"presets":[{"value":"a:b"},{"value":3}]})";
  ASSERT_EQ(Route(false), 2);
  EXPECT_EQ(error_, "a preset value is not a string");
  // The refusal concerns the tools list, yet the workers prompt is empty too.
  EXPECT_EQ(workers_ + tools_, "");
  ASSERT_EQ(Route(true), 0);
  EXPECT_EQ(workers_, "");  // the single provider named null
  // Lenient mode drops the preset 3 and keeps a:b, hence the newline right after it.
  EXPECT_NE(tools_.find("pairs: a:b\n"), std::string::npos);

  workers_status_ = 404;
  workers_body_ = "<html>not here</html>";
  tools_body_ = R"({"presets":[{"value":"a:b"}]})";
  // A 404 with an HTML body counts as no workers list, even in strict mode. A 200 answer with a
  // provider of the wrong type, as below, is refused.
  ASSERT_EQ(Route(false), 0);
  EXPECT_EQ(workers_, "");
  workers_status_ = 200;
  workers_body_ = R"({"models":[{"provider":{}}]})";
  ASSERT_EQ(Route(false), 2);
  EXPECT_EQ(error_, "a provider is not a string");
}

}  // namespace
