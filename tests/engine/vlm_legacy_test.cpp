/*
 * Checks how a catalog entry and a set of options become a program, its arguments and its
 * environment, and how printed text is cleaned or parsed. Two more tests work on files and
 * processes: one adds models to a JSON configuration under a home folder, the other runs a chat
 * turn against a stub HTTP server and a fake program. There is no fixture, so a test that needs
 * files makes its own temporary folder.
 */
#include "loop/vlm_legacy.hpp"

#include "support/http_stub.hpp"
#include "support/proc_group.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Strings = std::vector<std::string>;

// An empty catalog means that the file has no entry for "t" at all, which is not the same as an
// entry of {}.
struct CommandCase {
  const char* name;
  std::string catalog;  // the "t" entry
  std::string model, images_key, extra_args;
  Strings args, env;
};

TEST(BuildLegacyCommand, CatalogEntriesMakeTheArgumentVectorAndEnvironment) {
  vt::TempDir dir;
  // The length is given because a plain literal would end at the NUL. The rows expect "hi", so
  // neither the NUL nor the line feeds at the end may reach the program.
  const std::string prompt = dir.Write("p.txt", std::string("hi\0\n\n", 5));
  const std::string img1 = dir.Write("a.png", "x"), img2 = dir.Write("b.png", "y");
  // An empty entry and a path without a file stand between two real images. Both are skipped, so
  // the images rows expect two -i pairs.
  const std::string images = img1 + "||" + dir.File("gone.png") + "|" + img2;
  // The order row fixes the sequence: subcommand, the entry's extra arguments, those of the
  // options, the prompt flag, the prompt. Text is split at white space without reading quotes, so
  // "a" keeps its quote marks. In the prefix row %MODEL% becomes q without the prefix, =x, B and
  // noeq are dropped, and C= stays as an empty value.
  const CommandCase cases[] = {
      {"defaults", "", "", "", "", {"-p", "hi"}, {}},
      {"empty cli flag", R"({"cli_flag":""})", "", "", "", {"hi"}, {}},
      {"false cli flag", R"({"cli_flag":false})", "", "", "", {"-p", "hi"}, {}},
      {"auto model", R"({"model_flag":"-m","env":"M=%MODEL%"})", "auto", "", "", {"-p", "hi"}, {"M=auto"}},
      {"prefix",
       R"({"model_flag":"--model","model_prefix":"ollama/","env":"A=%MODEL% =x B noeq C="})",
       "q",
       "",
       "",
       {"--model", "ollama/q", "-p", "hi"},
       {"A=q", "C="}},
      {"order",
       R"({"subcmd":"run  now","extra_args":"--x","cli_flag":"-q"})",
       "",
       "",
       "\"a\"\tb  c",
       {"run", "now", "--x", "\"a\"", "b", "c", "-q", "hi"},
       {}},
      {"images",
       R"({"image_mode":"flag","image_flag":"-i","image_needs_sep":true})",
       "",
       images,
       "",
       {"-i", img1, "-i", img2, "--", "-p", "hi"},
       {}},
      {"images without sep",
       R"({"image_mode":"flag","image_flag":"-i"})",
       "",
       images,
       "",
       {"-i", img1, "-i", img2, "-p", "hi"},
       {}},
      {"image mode not flag", R"({"image_mode":"inline","image_flag":"-i"})", "", images, "", {"-p", "hi"}, {}},
      {"ollama backend",
       R"({"backend":"ollama","binary":"/opt/x"})",
       "",
       "",
       "",
       {"-p", "hi"},
       {"OLLAMA_API_BASE=http://127.0.0.1:11434"}},
      {"numbers as text", R"({"cli_flag":12})", "", "", "", {"12", "hi"}, {}},
  };
  for (const CommandCase& c : cases) {
    const std::string catalog =
        dir.Write("cat.json", c.catalog.empty() ? "{\"other\":{}}" : "{\"t\":" + c.catalog + "}");
    TLegacyOptions o;
    o.catalog = catalog;
    o.supplier = "t";
    o.model = c.model;
    o.images = c.images_key;
    o.extra_args = c.extra_args;
    o.prompt_file = prompt;
    std::string error;
    TLegacyCommand cmd;
    ASSERT_TRUE(BuildLegacyCommand(error, o, cmd)) << c.name << ": " << error;
    EXPECT_EQ(cmd.args, c.args) << c.name;
    EXPECT_EQ(cmd.env, c.env) << c.name;
    EXPECT_EQ(cmd.tag, "T");
    EXPECT_EQ(cmd.parse_mode, "text");
  }
  TLegacyOptions o;
  o.prompt_file = prompt;
  o.supplier = "t";
  o.catalog = dir.Write("cat.json", R"({"t":{"parse":"claude_json","binary":"/opt/x"}})");
  std::string error;
  TLegacyCommand cmd;
  ASSERT_TRUE(BuildLegacyCommand(error, o, cmd));
  EXPECT_EQ(cmd.program, "/opt/x");
  EXPECT_EQ(cmd.parse_mode, "claude_json");
  // cmd still holds /opt/x from the call before; without an entry for "t" the supplier's name must
  // replace it.
  o.catalog = dir.Write("cat.json", "{}");
  ASSERT_TRUE(BuildLegacyCommand(error, o, cmd));
  EXPECT_EQ(cmd.program, "t");
}

// The middle dot decides: "> build x" stays. A blank line goes only at the start, so the one
// between x and y is kept, and text without a final line feed does not gain one.
TEST(StripBuildBanner, DropsBannerLinesAndABlankFirstLine) {
  const std::string b = "> build \xC2\xB7 m";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n" + b + "\nx\n\ny\n", "x\n\ny\n"},
      {"  \t\n  " + b + "\r\nx\r\ny", "x\ny"},
      {"x\n \n" + b, "x\n "},
      {"> build x\n", "> build x\n"},
      {b + "\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripBuildBanner(in), out) << in;
}

// Objects are read one after another. A string result is printed as it is, an object indented by
// two spaces; null or false gives way to the error, if there is one. A bare word at the start ends
// the reading with no output, while an object left open at the end keeps what came before it.
TEST(ClaudeJsonResult, ResultsAndErrorsOfEachObject) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"result":"done"})", "done\n"},
      {R"({"result":{"a":[1]}})", "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {R"({"result":null,"error":{"message":"bad"}} [1] {"error":{"code":3}})", "bad\n{\n  \"code\": 3\n}\n"},
      {R"({"result":false} {"result":"x"})", "x\n"},
      {R"(word {"result":"x"})", ""},
      {R"({"result":"a}"} {"result":"b\"}"} {"open":)", "a}\nb\"}\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ClaudeJsonResult(in), out) << in;
}

// Brackets and escaped quotes inside strings must not end a value. The last piece, [{], never
// closes, so the loop stops after three values.
TEST(NextJsonValue, TokensStringsAndNestedValues) {
  const std::string text = " {\"a\":[1,\"]\"]} \"s\\\"t\" bare\t[{]";
  Strings values;
  size_t pos = 0;
  std::string value;
  while (NextJsonValue(text, pos, value)) values.push_back(value);
  EXPECT_EQ(values, (Strings{"{\"a\":[1,\"]\"]}", "\"s\\\"t\"", "bare"}));
  pos = 0;
  EXPECT_FALSE(NextJsonValue("\"open", pos, value));
}

TEST(WriteOpencodeConfig, AddsTheModelOnceAndLeavesOddFilesAlone) {
  vt::TempDir home;
  const std::string file = home.File(".config/opencode/opencode.json");
  EXPECT_FALSE(WriteOpencodeConfig(home.path(), "auto", ""));
  EXPECT_FALSE(WriteOpencodeConfig("", "m", ""));
  ASSERT_TRUE(WriteOpencodeConfig(home.path() + "/", "m", "http://h:1"));
  const std::string first = vt::ReadAll(file);
  EXPECT_NE(first.find("\"baseURL\": \"http://h:1/v1\""), std::string::npos);
  // False means nothing was written. The model is already listed, so the different base address is
  // not taken over either.
  EXPECT_FALSE(WriteOpencodeConfig(home.path(), "m", ""));
  EXPECT_EQ(vt::ReadAll(file), first);
  ASSERT_TRUE(WriteOpencodeConfig(home.path(), "n", ""));
  const std::string second = vt::ReadAll(file);
  EXPECT_NE(second.find("\"m\": {"), std::string::npos);
  EXPECT_NE(second.find("\"n\": {"), std::string::npos);
  // A provider that is no object, broken JSON and a list at the top must each survive byte for
  // byte.
  for (const std::string& odd : {std::string("{\"provider\":\"x\"}"), std::string("{broken"), std::string("[1]")}) {
    vt::WriteAll(file, odd);
    EXPECT_FALSE(WriteOpencodeConfig(home.path(), "m", "")) << odd;
    EXPECT_EQ(vt::ReadAll(file), odd);
  }
  vt::WriteAll(file, "{\"provider\":{\"ollama\":{\"name\":\"Mine\"}}}");
  ASSERT_TRUE(WriteOpencodeConfig(home.path(), "m", ""));
  EXPECT_NE(vt::ReadAll(file).find("\"name\": \"Mine\""), std::string::npos);
}

// A pull that outlasts its time limit is ended with its whole group, and the
// turn goes on as after any failed pull.
TEST(RunLocalChat, APullPastItsTimeLimitIsKilledAndTheTurnGoesOn) {
  vt::TempDir dir;
  const std::string log = dir.File("ollama.log");
  // The shell records its process id, which the test uses as the group id, then waits for a child
  // that sleeps 30 seconds. Killing the shell alone would leave that child in the group.
  dir.Write("bin/ollama",
            "#!/bin/sh\necho $$ > \"$STUB_LOG.pgid\"\nprintf '%s\\n' \"$*\" >> \"$STUB_LOG\"\n"
            "sleep 30 &\nwait\necho done >> \"$STUB_LOG\"\n",
            0755);
  const vt::ScopedEnv path("PATH", dir.File("bin") + ":/usr/bin:/bin");
  const vt::ScopedEnv stub_log("STUB_LOG", log);
  // An empty model list makes the turn try a pull first.
  vt::HttpStub stub([](const vt::HttpStubRequest& q) {
    if (q.target == "/api/tags") return vt::HttpStubReply::Status(200, "{\"models\":[]}");
    return vt::HttpStubReply::Status(200, "{\"message\":{\"content\":\"ok\"}}\n");
  });
  TLocalChatOptions o;
  o.base = stub.Url("");
  o.flavour = "ollama";
  o.model = "m";
  o.system_file = dir.Write("sys.txt", "s");
  o.user_file = dir.Write("user.txt", "u");
  o.out = dir.File("r.out");
  o.agent_tag = "OLLAMA";
  o.timeout = 10;
  LimitPullTimeForTest(1);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const int code = RunLocalChat(o, error);
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is not part of the options and outlives the call, so it is set back before std::stoi
  // below, which throws when the id file holds no number.
  LimitPullTimeForTest(0);
  EXPECT_EQ(code, 0) << error;
  EXPECT_LT(took, std::chrono::seconds(5));
  // One pull, and no "done": the script was ended while it waited.
  EXPECT_EQ(vt::ReadAll(log), "pull m\n");
  const pid_t group = std::stoi(vt::ReadAll(log + ".pgid"));
  EXPECT_TRUE(vt::WaitFor([&] { return vt::GroupGone(group); }, 2000));
  EXPECT_EQ(vt::ReadAll(o.out), "ok");
  // One request for the model list and one for the chat; the list is not asked for again after the
  // failed pull.
  EXPECT_EQ(stub.RequestCount(), 2u);
}

}  // namespace
