// The `route` mode as the web app's shell loop uses it: a project's caps
// folder and auto-route state files in, shell assignments out, with a
// stand-in web app answering the worker and tool lists.
#include "support/http_stub.hpp"
#include "support/test_support.hpp"
#include "tests/engine/engine_cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Both variables are unset so that a developer's shell cannot supply them; the Ollama test checks
// that the internal header is then empty.
vt::RunResult RouteEngine(const std::vector<std::string>& args) {
  vt::RunOptions opts;
  opts.unset = {"VELMORA_INTERNAL_KEY", "VELMORA_INTERNAL_USER"};
  return vt::RunEngineWithoutAdapters(args, opts);
}

struct Project {
  vt::TempDir dir;
  // Members are initialised in the order of declaration, so dir must stay first and project must
  // stay ahead of caps, which is built from it.
  std::string project = dir.path() + "/project", data = dir.path() + "/data", home = dir.path() + "/home",
              caps = project + "/.velmora_caps";
  Project() {
    // Creating caps creates the project folder above it as well.
    fs::create_directories(caps);
    fs::create_directories(data);
    fs::create_directories(home);
  }
  // The project id is always p1, so a test switches a feature on by listing p1 in that feature's
  // state file.
  vt::RunResult Route(const std::string& agent, const std::string& base_url) const {
    return RouteEngine({"route", "--agent", agent, "--project", "p1", "--project-dir", project, "--data-dir", data,
                        "--base-url", base_url, "--home", home});
  }
};

// Every file below the folder with its content ("->" and the target for links).
std::string Snapshot(const std::string& root) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    text += entry.path().string();
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded as the file's content, and replacing one by the other would go
    // unnoticed.
    if (entry.is_symlink()) {
      text += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      text += ": " + vt::ReadAll(entry.path().string());
    }
    // A folder adds a line with just its path, so even a new empty folder changes the text.
    text += "\n";
  }
  return text;
}

TEST(E2eRoute, OllamaPromptsFromCapsAndWebApp) {
  Project p;
  fs::copy_file(vt::FixturePath("route/ollama_system_prompt.txt"), p.caps + "/ollama_system_prompt.txt");
  // p1 stands second, so matching only the first entry would not pass. No tools state is written,
  // which is why the tools prompt below stays empty.
  vt::WriteAll(p.data + "/workers_state.json", R"({"auto_route_projects":["p0","p1"]})");
  const std::string models = vt::ReadAll(vt::FixturePath("route/workers_models.json"));
  vt::HttpStub web([&](const vt::HttpStubRequest& request) {
    // The base address given below ends in a slash, and this exact comparison holds only if the
    // engine joins it with a single one.
    if (request.target == "/velmora/workers.php?action=models") {
      return vt::HttpStubReply::Status(200, models, "Content-Type: application/json\r\n");
    }
    return vt::HttpStubReply::Status(404, "<html>not found</html>");
  });

  const vt::RunResult r = p.Route("ollama", web.Url("/velmora/"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The values are single-quoted for the shell, where a quote inside is written by closing the
  // string, adding an escaped quote and opening it again: Don't becomes Don'\''t. Line feeds stay
  // as they are inside the quotes.
  EXPECT_EQ(r.out,
            "OLLAMA_CAPS_PROMPT='You are the local model. Don'\\''t ramble.'\n"
            "WORKERS_AUTO_PROMPT='\n"
            "[SYSTEM: Workers Auto-Route Available]\n"
            "For tasks outside your specialty (image generation, audio, niche translations,\n"
            "or when you'\\''ve hit token limits), you can dispatch to online specialty workers\n"
            "by emitting a marker like:\n"
            "    %%WORKER:provider:task:prompt%%\n"
            "\n"
            "Available providers: cloudflare, groq\n"
            "Tasks: text, translate, summary, image, image-gen, audio, code\n"
            "\n"
            "The result will be returned to you in the next turn as %%WORKER_RESULT:...%%.\n"
            "Use sparingly \u2014 only when your own capabilities don'\\''t suffice.\n"
            "'\n"
            "TOOLS_AUTO_PROMPT=''\n");
  // One request in all: the worker list was fetched once, and the tool list was not asked for.
  ASSERT_EQ(web.RequestCount(), 1u);
  EXPECT_EQ(web.Requests()[0].Header("X-Velmora-Internal"), "");
}

TEST(E2eRoute, GeminiMcpRefusedWithoutChange) {
  Project p;
  vt::WriteAll(p.caps + "/gemini_mcp.json", R"({"mcpServers":{"x":{"command":"y"}}})");
  vt::WriteAll(p.data + "/tools_state.json", R"({"auto_route_projects":["p1"]})");
  // Taken after the input files are written and before the run, over the whole temp folder, so a
  // change in the project, data or home folder would show.
  const std::string before = Snapshot(p.dir.path());
  const vt::RunResult r = p.Route("gemini", "http://127.0.0.1:1/velmora");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlmengine route: gemini MCP settings merge is done by the Bash\n");
  EXPECT_EQ(Snapshot(p.dir.path()), before);
}

TEST(E2eRoute, ClaudeSkillsLinkedRealFolderKept) {
  Project p;
  const std::string a = p.dir.Write("skills/a.md", "# a\n");
  const std::string b = p.dir.Write("skills/b.md", "# b\n");
  // The raw string is closed and reopened around each path, which gives an object that maps the
  // skill names to the absolute paths of a and b.
  vt::WriteAll(p.caps + "/claude_skills.json", R"({"skills": {"a": ")" + a + R"(", "b": ")" + b + R"("}})");
  vt::WriteAll(p.caps + "/claude_mcp.json", "{\"mcpServers\": {}}\n");
  const std::string links = p.home + "/.claude/skills";
  // A real folder with a user's file already holds the name that the second skill's link would
  // take.
  fs::create_directories(links + "/b.md");
  vt::WriteAll(links + "/b.md/keep.txt", "mine");

  const vt::RunResult r = p.Route("claude", "http://127.0.0.1:1/velmora");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No prompt file and no state files exist, yet all three variables are still assigned, so the
  // shell that reads them gets empty values and not stale ones.
  EXPECT_EQ(r.out, "OLLAMA_CAPS_PROMPT=''\nWORKERS_AUTO_PROMPT=''\nTOOLS_AUTO_PROMPT=''\n");
  EXPECT_EQ(fs::read_symlink(links + "/a.md"), a);
  EXPECT_FALSE(fs::is_symlink(links + "/b.md"));
  EXPECT_EQ(vt::ReadAll(links + "/b.md/keep.txt"), "mine");
  // The MCP settings arrive in the project byte for byte, including the final line feed.
  EXPECT_EQ(vt::ReadAll(p.project + "/.mcp.json"), "{\"mcpServers\": {}}\n");
}

TEST(E2eRoute, MissingOptions) {
  // Only the agent is named, so the run ends before any assignment is printed.
  const vt::RunResult r = RouteEngine({"route", "--agent", "claude"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlmengine route: missing option\n");
}

}  // namespace
