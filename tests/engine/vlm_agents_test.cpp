// The agent runners' model maps, who-answers choices and reply notices, and
// the runners themselves over the loop state with stand-in tools and a
// loopback model server.
#include "loop/vlm_agents.hpp"

#include "loop/vlm_legacy.hpp"
#include "loop/vlm_loopenv.hpp"
#include "support/http_stub.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace {

// The UTF-8 bytes of an em dash, spelled out so that the comparison does not depend on how the
// source file is encoded.
const std::string kDash = "\xE2\x80\x94";

// A full claude- name passes unchanged, and short names match exactly in lower case, so "Opus"
// gets the sonnet default and not the opus model. "-x" gets it too, which keeps a leading dash
// from reaching a command line as an option.
TEST(AgentModelMaps, ClaudeModels) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-3-7-sonnet", "claude-3-7-sonnet"},
      {"opus", "claude-opus-4-8"},
      {"opusplan", "claude-opus-4-8"},
      {"haiku", "claude-haiku-4-5-20251001"},
      {"sonnet", "claude-sonnet-4-6"},
      {"Opus", "claude-sonnet-4-6"},
      {"", "claude-sonnet-4-6"},
      {"-x", "claude-sonnet-4-6"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MapClaudeModel(in), out) << in;
}

// A supplier matches with extra parts set off by underscores, as in "groq_build" or
// "my_huggingface_x", but "groqx" does not match groq. Names from another family, such as a gemini
// or flash model, are replaced by the provider's default, as are "auto" and an empty model.
// Without a provider the model comes back empty too, so "m1" is not passed on.
TEST(AgentModelMaps, RelayChoices) {
  struct Case {
    const char *supplier, *model, *provider, *out;
  } cases[] = {
      {"groq", "llama-3.3-70b", "groq", "llama-3.3-70b"},
      {"groq", "gemini-2.5-pro", "groq", "openai/gpt-oss-120b"},
      {"groq", "auto", "groq", "openai/gpt-oss-120b"},
      {"groq_build", "", "groq", "openai/gpt-oss-120b"},
      {"groq", "Flash-mini", "groq", "openai/gpt-oss-120b"},
      {"groq", "superflash", "groq", "openai/gpt-oss-120b"},
      {"hf", "auto", "huggingface", "meta-llama/Llama-3.1-8B-Instruct"},
      {"my_huggingface_x", "auto", "huggingface", "meta-llama/Llama-3.1-8B-Instruct"},
      {"cloudflare_ai", "m1", "cloudflare", "m1"},
      {"groqx", "m1", "", ""},
      {"opencode", "m1", "", ""},
  };
  for (const Case& c : cases) {
    const TRelayChoice choice = RelayChoice(c.supplier, c.model);
    EXPECT_EQ(choice.provider, c.provider) << c.supplier << " " << c.model;
    EXPECT_EQ(choice.model, c.out) << c.supplier << " " << c.model;
  }
}

// The one accepted Gemini name must match exactly; even a trailing space leads to the default. The
// local default applies to the ollama flavour, while another flavour keeps the empty name.
TEST(AgentModelMaps, GeminiAndLocalModels) {
  EXPECT_EQ(GeminiRestModel("gemini-2.0-flash-lite"), "gemini-2.0-flash-lite");
  for (const char* other : {"auto", "gemini-2.5-pro", "", "gemini-2.0-flash-lite "}) {
    EXPECT_EQ(GeminiRestModel(other), "gemini-2.5-flash") << other;
  }
  EXPECT_EQ(LocalModelOrDefault("", "ollama"), "llama3.2:3b");
  EXPECT_EQ(LocalModelOrDefault("", "openai"), "");
  EXPECT_EQ(LocalModelOrDefault("qwen", "ollama"), "qwen");
}

// An empty supplier and the agent's own name both mean the agent answers itself. For Gemini this
// holds even when an executable is given.
TEST(AgentChoice, WhoAnswers) {
  EXPECT_TRUE(ClaudeRunsOwnTool(""));
  EXPECT_TRUE(ClaudeRunsOwnTool("claude"));
  EXPECT_FALSE(ClaudeRunsOwnTool("opencode"));
  EXPECT_EQ(GeminiRoute("", "", "x"), EGeminiRoute::grRest);
  EXPECT_EQ(GeminiRoute("gemini", "", "gemini"), EGeminiRoute::grRest);
  // A catalog tool without a relay wins over a provider of the relay map.
  EXPECT_EQ(GeminiRoute("groq", "", "groqcli"), EGeminiRoute::grCatalog);
  EXPECT_EQ(GeminiRoute("groq", "groq", "groqcli"), EGeminiRoute::grRelay);
  EXPECT_EQ(GeminiRoute("groq", "", ""), EGeminiRoute::grRelay);
}

// The catalog notice puts the supplier in upper case, while the relay notice keeps it as given. A
// blank reply may hold any of the six C white-space characters, and one other character makes it a
// real answer.
TEST(AgentNotices, Texts) {
  EXPECT_EQ(NoCatalogNotice("open-code"), "[OPEN-CODE ERROR] CLI failed or not installed " + kDash +
                                              " check ~/scripts/velmora_data/cli_catalog.json.\n");
  EXPECT_EQ(UnsupportedRelayNotice("foo"), "[FALLBACK ERROR] unsupported free-REST provider: foo\n");
  EXPECT_EQ(EmptyLocalNotice("m:1"),
            "[m:1 returned nothing " + kDash + " try another local model (Card 3), or a smaller prompt]");
  EXPECT_EQ(CoderModelNotice("qwen-coder"),
            "[Coder model \"qwen-coder\" " + kDash +
                " not suited for chat. Switch Card 3 to a chat model (e.g. llama3.2:3b), or use the "
                "Build/Debug style.]");
  EXPECT_TRUE(IsBlankReply(""));
  EXPECT_TRUE(IsBlankReply(" \t\n\v\f\r\n"));
  EXPECT_FALSE(IsBlankReply(" .\n"));
}

// Three things must hold together: a coder model name, a refusing reply and a mode marker
// somewhere in the prompt. The first two ignore case and the marker does not. Each negative row
// breaks one condition, so a check that got lost would show up.
TEST(AgentNotices, CoderRefusals) {
  struct Case {
    const char *model, *reply, *prompt;
    bool refusal;
  } cases[] = {
      {"Qwen2.5-CODER:7b", "I'm sorry, but I cannot help.", "[REPORT MODE] status", true},
      {"qwen-coder", "i cannot do that", "x [CHAT MODE]", true},
      {"qwen-coder", "I am UNABLE TO ASSIST", "[OUTLINE MODE]", true},
      {"qwen-coder", "I'm sorry, but no.", "status please", false},   // no marker
      {"llama3.2", "I'm sorry, but no.", "[REPORT MODE]", false},     // not a coder model
      {"qwen-coder", "Here is the report.", "[REPORT MODE]", false},  // no refusal
      {"qwen-coder", "I can't assist", "[report mode]", false},       // markers are exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCoderChatRefusal(c.model, c.reply, c.prompt), c.refusal) << c.model << " | " << c.reply;
  }
}

// The ending "/queue" is removed only as a whole path part, so "/srv/www/queues" stays. The relay
// script is taken from the first folder if it exists there. Otherwise the path beside the queue
// folder is returned without a check: q2/worker_relay.php is never created here.
TEST(AgentPaths, WebRootAndRelayScript) {
  EXPECT_EQ(WebRootOf("/srv/www/queue"), "/srv/www");
  EXPECT_EQ(WebRootOf("/queue"), "");
  EXPECT_EQ(WebRootOf("queue"), "queue");  // shorter than six characters
  EXPECT_EQ(WebRootOf("/a/queue"), "/a");
  EXPECT_EQ(WebRootOf("/srv/www/queues"), "/srv/www/queues");
  vt::TempDir dir;
  dir.Write("web/worker_relay.php", "<?php\n");
  EXPECT_EQ(RelayScriptPath(dir.File("web"), "/x/queue"), dir.File("web/worker_relay.php"));
  EXPECT_EQ(RelayScriptPath(dir.File("nowhere"), dir.File("q2/queue")), dir.File("q2/worker_relay.php"));
}

// One request run: an assembled prompt, a system prompt, an
// empty reply file, stand-in tools first on the search path.
class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TRequestRun& s = run_;
    s.agent = "ollama";
    s.agent_uc = "OLLAMA";
    s.queue_dir = dir_.File("www/queue");
    s.slot_supplier = s.catalog_path = s.slot_relay = s.slot_executable = "";
    s.local_flavour = "ollama";
    // The prompt file holds this text behind "assembled: ", so a test can tell which of the two
    // reached a model or a tool.
    s.prompt_text = "[REPORT MODE] how are the tests";
    s.prompt_file = dir_.Write("prompt.txt", "assembled: " + s.prompt_text);
    s.system_file = dir_.Write("sys.txt", "Be brief.");
    s.request = TIntakeResult{};
    s.request.out_file = dir_.Write("reply.out", "");
    s.request.chat_file = dir_.File("p/chat_c.json");
    s.request.gemini_model = "auto";
    AbortRequested = false;
  }
  // AbortRequested is shared by the whole process. It is reset before and after each test so that
  // an aborted run cannot stop the next one.
  void TearDown() override { AbortRequested = false; }
  std::string Reply() const { return vt::ReadAll(run_.request.out_file); }
  void Tool(const std::string& name, const std::string& script) { dir_.Write("bin/" + name, script, 0755); }

  // This folder must be declared before path_, whose initializer uses it. Destruction runs in
  // reverse, so the search path is restored before the folder goes away.
  vt::TempDir dir_;
  TRequestRun run_;
  vt::ScopedEnv path_{"PATH", dir_.File("bin") + ":/usr/bin:/bin"};
  vt::ScopedEnv no_history_index_{"HISTORY_CLI_NO_INDEX", "1"};
};

// The content goes through the JSON writer, so line breaks in it are escaped and the answer stays
// one line, with "done" marking its end.
vt::HttpStubReply OllamaAnswer(const std::string& content) {
  return vt::HttpStubReply::Status(200, "{\"message\":{\"content\":" + Json(content).dump() + "},\"done\":true}\n");
}

// Both strings are captured by value because the stub answers requests after this function has
// returned.
vt::HttpStub LocalModel(const std::string& listed, const std::string& content) {
  return vt::HttpStub([listed, content](const vt::HttpStubRequest& q) {
    if (q.target == "/api/tags") return vt::HttpStubReply::Status(200, "{\"models\":[{\"name\":\"" + listed + "\"}]}");
    return OllamaAnswer(content);
  });
}

// The three parts cover a supplier without a catalog, a supplier unknown to the relay map and a
// missing key. The first also shows that the notice is added after text already in the reply file,
// so the file is emptied before the next parts.
TEST_F(AgentRun, NoticesWhenNothingCanAnswer) {
  TRequestRun& s = run_;
  vt::WriteAll(s.request.out_file, "before\n");
  s.slot_supplier = "open-code";
  RunCatalogAgent(run_, "m");
  EXPECT_EQ(Reply(), "before\n" + NoCatalogNotice("open-code"));

  vt::WriteAll(s.request.out_file, "");
  s.slot_supplier = "mystery";
  RunGeminiAgent(run_);
  EXPECT_EQ(Reply(), UnsupportedRelayNotice("mystery"));

  vt::WriteAll(s.request.out_file, "");
  s.slot_supplier = "";
  // A key from the surrounding environment would send this run to the real service instead of the
  // notice.
  vt::ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
  RunGeminiAgent(run_);
  EXPECT_EQ(Reply(), kNoGeminiKeyNotice);
}

TEST_F(AgentRun, GeminiRestGetsTheMappedModel) {
  vt::HttpStub stub([](const vt::HttpStubRequest&) {
    return vt::HttpStubReply::Status(200, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})");
  });
  vt::ScopedEnv key("GEMINI_API_KEY", "k");
  // The base address ends in surplus slashes, and the request must still reach the stub with the
  // model path in it.
  vt::ScopedEnv base("GEMINI_API_BASE", stub.Url("/") + "//");
  run_.request.gemini_model = "gemini-2.5-pro";
  RunGeminiAgent(run_);
  EXPECT_EQ(Reply(), "hi\n");
  ASSERT_EQ(stub.RequestCount(), 1u);
  EXPECT_NE(stub.Requests()[0].target.find("/models/gemini-2.5-flash:generateContent"), std::string::npos)
      << stub.Requests()[0].target;
}

TEST_F(AgentRun, ClaudeSupplierToolGetsTheModelUnmapped) {
  TRequestRun& s = run_;
  Tool("oc", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  s.agent = "claude";
  s.agent_uc = "CLAUDE";
  s.slot_supplier = "oc";
  s.catalog_path = dir_.Write("cli_catalog.json", R"({"oc":{"binary":"oc","model_flag":"-m"}})");
  s.request.claude_model = "sonnet";
  s.request.req_data = dir_.File("data");
  // The home folder is redirected so that preparing the configuration cannot touch the real one.
  vt::ScopedEnv home("HOME", dir_.path());
  PrepareClaudeConfig(run_);  // the loop's step before every claude run, whoever answers
  RunClaudeAgent(run_);
  EXPECT_EQ(Reply().substr(0, 10), "-m|sonnet|") << Reply();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("data/cli_config/claude")));
  EXPECT_EQ(run_.claude_config_dir, dir_.File("data/cli_config/claude"));
}

// The default model is written back into the request, so the notice can name it. A reply of white
// space is replaced by the notice, not followed by it. The stub sees two requests, and the second
// carries the plain prompt text, while prompt_size is taken from the assembled file.
TEST_F(AgentRun, LocalModelDefaultAndBlankAnswer) {
  vt::HttpStub stub = LocalModel("llama3.2:3b", " \n\t\n");
  TRequestRun& s = run_;
  s.local_base_url = stub.Url("");
  s.request.model = "";
  RunOllamaAgent(run_);
  EXPECT_EQ(s.request.model, "llama3.2:3b");
  EXPECT_EQ(s.prompt_size, static_cast<int64_t>(vt::ReadAll(s.prompt_file).size()));
  EXPECT_EQ(Reply(), EmptyLocalNotice("llama3.2:3b"));
  const std::vector<vt::HttpStubRequest> requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("\"content\":\"[REPORT MODE] how are the tests\""), std::string::npos)
      << requests[1].body;
}

TEST_F(AgentRun, CoderModelRefusingAChatGetsTheNotice) {
  vt::HttpStub stub = LocalModel("Qwen-Coder", "I'm sorry, but I can only write code.");
  TRequestRun& s = run_;
  s.local_base_url = stub.Url("");
  s.request.model = "Qwen-Coder";
  RunOllamaAgent(run_);
  EXPECT_EQ(Reply(), CoderModelNotice("Qwen-Coder"));
  // The same model and the same refusal, now without a mode marker in the prompt: the reply must
  // stay as the model gave it.
  vt::WriteAll(s.request.out_file, "");
  s.prompt_text = "no marker here";
  RunOllamaAgent(run_);
  EXPECT_EQ(Reply(), "I'm sorry, but I can only write code.");
}

// A missing system file makes the local chat give up before it answers, and the runner turns to
// the command-line tool. That tool gets the assembled prompt file as one argument, not
// prompt_text.
TEST_F(AgentRun, OllamaRunFallbackWhenTheLocalChatRefuses) {
  TRequestRun& s = run_;
  Tool("ollama", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  s.system_file = dir_.File("missing-sys.txt");  // the local chat refuses its input
  s.request.model = "m1";
  s.local_base_url = "http://127.0.0.1:9";
  RunOllamaAgent(run_);
  EXPECT_EQ(Reply(), "run|--nowordwrap|m1|assembled: [REPORT MODE] how are the tests|");

  // The tool would read a name with a leading dash as an option. The reply file is not emptied in
  // between, so the exact match also shows that the earlier output is replaced.
  s.request.model = "-rm";
  RunOllamaAgent(run_);
  EXPECT_EQ(Reply(), "[OLLAMA ERROR] model names must not begin with \"-\": -rm\n");
}

TEST_F(AgentRun, OllamaRunFallbackStopsOnAbort) {
  TRequestRun& s = run_;
  Tool("ollama", "#!/bin/sh\necho started\nsleep 20\necho late\n");
  s.system_file = dir_.File("missing-sys.txt");
  s.request.model = "m1";
  // The flag is set before the run starts, so the tool may or may not get to print "started", and
  // only the late line is checked. Three seconds leave room for a slow machine but stay far below
  // the script's 20-second sleep.
  AbortRequested = true;
  const auto start = std::chrono::steady_clock::now();
  RunOllamaAgent(run_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Reply().find("late"), std::string::npos);
}

}  // namespace
