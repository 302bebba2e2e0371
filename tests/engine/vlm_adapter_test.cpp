/*
 * Checks how an adapter definition, parsed from JSON, turns into an argument list, run limits,
 * secrets and a searchable list. Table cases pair a request built by Request with an adapter built
 * by Adapter and compare whole results, so order and omissions count as much as content. Output
 * parameters are often seeded beforehand to show whether a method replaces or extends them. Tests
 * that load folders use temporary ones or shared fixtures, and environment changes are undone by
 * ScopedEnv at the end of a scope. The last test goes end to end: it loads a definition from the
 * source tree, builds its arguments and runs its command.
 */
#include "core/vlm_adapter.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace {

// The tier and the two limits keep their defaults here; tests that need them set the fields on the
// returned request.
TRunRequest Request(std::string prompt = "", std::string model = "", std::string session = "", std::string cwd = "") {
  TRunRequest r;
  r.prompt = std::move(prompt);
  r.model = std::move(model);
  r.session = std::move(session);
  r.cwd = std::move(cwd);
  return r;
}

TAdapter Adapter(const char* json) { return TAdapter(ParseJson(json)); }

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may stop being
  // valid once setenv or unsetenv runs. A null value means unset, which is not the same as an
  // empty value.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was absent becomes absent again instead of empty, which is why old_ is
  // optional. Nested scopes for one name unwind correctly because destructors run in reverse
  // order.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// The prompt itself contains placeholders. A second pass over the output would turn "say {cwd} and
// {model}" into "say /w and m1", letting prompt text pull in other request values.
TEST(ExpandPlaceholders, SingleScanLeavesInsertedTextAlone) {
  const TRunRequest req = Request("say {cwd} and {model}", "m1", "s1", "/w");
  struct Case {
    const char* tmpl;
    const char* expanded;
  };
  // Names are case-sensitive, and unknown or unclosed ones stay as written. In "{{model}}" the
  // first brace is plain text and the scan goes on to match the inner "{model}", which gives
  // "{m1}".
  const Case cases[] = {
      {"{prompt}", "say {cwd} and {model}"},
      {"-m={model} -s={session} -C {cwd}", "-m=m1 -s=s1 -C /w"},
      {"{model}{model}", "m1m1"},
      {"{{model}}", "{m1}"},
      {"{Model} {prompt", "{Model} {prompt"},
      {"{unknown}{", "{unknown}{"},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(ExpandPlaceholders(tc.tmpl, req), tc.expanded) << tc.tmpl;
}

// A plain string element is kept even when it expands to nothing, so "{session}" without a session
// gives an empty argument. An object adds its args when the request field named by "when" is
// filled; an unknown, non-string or missing "when" counts as met. Integers become text inside args
// (42 gives "42") but are dropped at the top level, while fractions, booleans and nested objects
// inside args are dropped.
TEST(AppendArgs, ElementsAndConditions) {
  struct Case {
    const char* args;
    TRunRequest request;
    TArgList expected;
  };
  const Case cases[] = {
      {R"(["-p", "{prompt}", "{session}"])", Request("hi"), {"-p", "hi", ""}},
      {R"([1, true, null, ["x"], "y"])", Request(), {"y"}},
      {R"([{"when": "session", "args": ["--resume", "{session}"]}])", Request(), {}},
      {R"([{"when": "session", "args": ["--resume", "{session}"]}])", Request("", "", "s9"), {"--resume", "s9"}},
      {R"([{"when": "model", "args": ["-m", "{model}"]}, {"when": "cwd", "args": ["-C"]}])",
       Request("", "m", "", ""),
       {"-m", "m"}},
      {R"([{"when": "cwd", "args": ["-C", "{cwd}"]}])", Request("", "", "", "/d"), {"-C", "/d"}},
      {R"([{"when": "other", "args": ["a"]}, {"when": 3, "args": ["b"]}, {"args": ["c"]}])",
       Request(),
       {"a", "b", "c"}},
      {R"([{"args": [42, -7, 1.5, true, "z", {"x": 1}]}])", Request(), {"42", "-7", "z"}},
      {R"([{"when": "model", "args": "not-an-array"}])", Request("", "m"), {}},
  };
  for (const Case& tc : cases) {
    // The seeded element must survive, since AppendArgs extends the list it is given. BuildArgv
    // below behaves the other way and starts afresh.
    TArgList out = {"pre"};
    AppendArgs(ParseJson(tc.args), tc.request, out);
    TArgList expected = {"pre"};
    expected.insert(expected.end(), tc.expected.begin(), tc.expected.end());
    EXPECT_EQ(out, expected) << tc.args;
  }
}

// A member of the wrong type counts as absent: the number 5 for transport gives "process". A
// missing or null display falls back to the id, not to an empty string. The url keeps its
// "{model}" placeholder, so reading the field does not expand it.
TEST(Adapter, FieldsAndDefaults) {
  const TAdapter bare = Adapter(R"({"id": "a1", "transport": 5, "display": null})");
  const TAdapter full = Adapter(R"({"id": "h", "display": "H!", "kind": "model",
      "transport": "http", "command": "c", "url": "http://x/{model}", "parser": "openai_sse",
      "prompt_via": "stdin", "cwd_policy": "project", "extra": [1]})");
  struct Field {
    // A pointer to member lets one row check the same field on both adapters.
    std::string TAdapter::*field;
    const char* bare;
    const char* full;
  };
  const Field fields[] = {
      {&TAdapter::id, "a1", "h"},
      {&TAdapter::display, "a1", "H!"},
      {&TAdapter::kind, "agent", "model"},
      {&TAdapter::transport, "process", "http"},
      {&TAdapter::command, "", "c"},
      {&TAdapter::url, "", "http://x/{model}"},
      {&TAdapter::parser, "plain", "openai_sse"},
      {&TAdapter::prompt_via, "arg", "stdin"},
      {&TAdapter::cwd_policy, "none", "project"},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(bare.*f.field, f.bare);
    EXPECT_EQ(full.*f.field, f.full);
  }
  // The parsed definition stays readable, including members outside the table above.
  EXPECT_EQ(full.Definition()["extra"], Json::array({1}));
}

// The "shell" tier exists but is not an array. It serves as an unmapped tier in the refusal test,
// next to two tiers that can be used.
const char kTieredAdapter[] = R"({"id": "t", "command": "agent",
    "args": ["-p", "{prompt}", {"when": "model", "args": ["--model", "{model}"]}],
    "session": {"resume_args": ["--resume", "{session}"]},
    "tiers": {"read_only": ["--ro"], "edit": ["--edit", "{cwd}"], "shell": "not-an-array"}})";

// An empty tier means read_only, so the first row ends in "--ro". The resume arguments appear only
// in the row that has a session. In the third row the prompt is the text "{model}" and stays so
// although the model is "m", which shows the single scan holds through the whole build.
TEST(BuildArgv, BaseThenSessionThenTierArguments) {
  const TAdapter adapter = Adapter(kTieredAdapter);
  struct Case {
    TRunRequest request;
    std::string tier;
    TArgList expected;
  };
  const Case cases[] = {
      {Request("hi"), "", {"-p", "hi", "--ro"}},
      {Request("hi", "m", "s", "/w"), "edit", {"-p", "hi", "--model", "m", "--resume", "s", "--edit", "/w"}},
      {Request("{model}", "m"), "read_only", {"-p", "{model}", "--model", "m", "--ro"}},
  };
  for (const Case& tc : cases) {
    TRunRequest req = tc.request;
    req.tier = tc.tier;
    // Both outputs start with old content to prove that a successful build replaces the list and
    // clears the error.
    TArgList argv = {"stale"};
    std::string error = "stale";
    EXPECT_TRUE(adapter.BuildArgv(req, argv, error)) << tc.tier;
    EXPECT_EQ(argv, tc.expected);
    EXPECT_EQ(error, "");
  }
}

// With prompt_via set to stdin the prompt must stay out of the argument list, where other
// processes could commonly read it. The element remains as an empty string, so the option before
// it keeps its value. The empty read_only array also counts as a mapping, otherwise the build
// would be refused.
TEST(BuildArgv, StdinPromptExpandsToAnEmptyArgument) {
  const TAdapter adapter = Adapter(R"({"id": "s", "prompt_via": "stdin",
      "args": ["-p", "{prompt}"], "tiers": {"read_only": []}})");
  TArgList argv;
  std::string error;
  ASSERT_TRUE(adapter.BuildArgv(Request("secret prompt"), argv, error));
  EXPECT_EQ(argv, (TArgList{"-p", ""}));
}

// A tier without an array in the definition stops the build, so a command never starts with rights
// nobody defined. The rows cover a tier of the wrong type, a tier that is missing and a definition
// without tiers. In the last one the request's empty tier is reported under its resolved name,
// read_only.
TEST(BuildArgv, RefusesUnmappedTiers) {
  struct Case {
    const char* definition;
    const char* tier;
    const char* error_head;
  };
  const char kTail[] = "; refusing to run with unknown rights";
  const Case cases[] = {
      {kTieredAdapter, "shell", "adapter \"t\" has no mapping for permission tier \"shell\""},
      {R"({"id": "r", "args": ["x"], "tiers": {"read_only": []}})", "edit",
       "adapter \"r\" has no mapping for permission tier \"edit\""},
      {R"({"id": "n", "args": ["x"]})", "", "adapter \"n\" has no mapping for permission tier \"read_only\""},
  };
  for (const Case& tc : cases) {
    const TAdapter adapter = Adapter(tc.definition);
    TRunRequest req = Request("p");
    req.tier = tc.tier;
    TArgList argv = {"stale"};
    std::string error;
    EXPECT_FALSE(adapter.BuildArgv(req, argv, error));
    EXPECT_EQ(error, std::string(tc.error_head) + kTail);
    EXPECT_FALSE(adapter.HasTier(req.tier.empty() ? "read_only" : req.tier));
  }
  EXPECT_TRUE(Adapter(kTieredAdapter).HasTier("edit"));
}

// A positive request value wins; zero or a negative one falls through to the definition, and a
// missing or wrongly typed value there gives 600 seconds and 8192 KB. Zero in the definition is a
// real value, so the second row gives 0 and not the default.
TEST(Limits, RequestThenDefinitionThenDefault) {
  struct Case {
    const char* definition;
    int32_t request_timeout, request_kb;
    int32_t timeout, kb;
  };
  // Fractions are cut, so 2.9 gives 2, and values outside the 32-bit range stop at its nearest
  // end. 18446744073709551615 is the largest unsigned 64-bit number; a plain conversion to a
  // signed type would make it -1 instead of the upper end.
  const Case cases[] = {
      {R"({})", 0, 0, 600, 8192},
      {R"({"limits": {"timeout_s": 0, "max_output_kb": 0}})", 0, 0, 0, 0},
      {R"({"limits": {"timeout_s": 0, "max_output_kb": 0}})", 30, 64, 30, 64},
      {R"({"limits": {"timeout_s": 45, "max_output_kb": 100}})", -1, 0, 45, 100},
      {R"({"limits": {"timeout_s": "45", "max_output_kb": null}})", 0, 0, 600, 8192},
      {R"({"limits": {"timeout_s": 2.9, "max_output_kb": 1e12}})", 0, 0, 2, 2147483647},
      {R"({"limits": {"timeout_s": -1e12, "max_output_kb": 18446744073709551615}})", 0, 0, -2147483647 - 1, 2147483647},
      {R"({"limits": [1, 2]})", 0, 0, 600, 8192},
  };
  for (const Case& tc : cases) {
    const TAdapter adapter = Adapter(tc.definition);
    TRunRequest req;
    req.timeout_s = tc.request_timeout;
    req.max_output_kb = tc.request_kb;
    EXPECT_EQ(adapter.TimeoutSeconds(req), tc.timeout) << tc.definition;
    EXPECT_EQ(adapter.MaxOutputKB(req), tc.kb) << tc.definition;
  }
}

TEST(CollectSecrets, DefinitionValuesThenOwnEnvironment) {
  ScopedEnv set("VLM_TEST_SECRET_A", "from-environment");
  ScopedEnv unset("VLM_TEST_SECRET_MISSING", nullptr);
  // The result follows the order of env_secret, not of env: B comes before A. The empty definition
  // value of A falls through to the process environment, the unset name adds nothing, and the
  // number 7 and the numeric value of N are passed over.
  const TAdapter adapter = Adapter(R"({"id": "s",
      "env": {"VLM_TEST_SECRET_B": "from-definition", "VLM_TEST_SECRET_A": "", "N": 5},
      "env_secret": ["VLM_TEST_SECRET_B", "VLM_TEST_SECRET_MISSING", 7, "VLM_TEST_SECRET_A",
                     "N"]})");
  std::vector<std::string> secrets = {"kept"};
  adapter.CollectSecrets(secrets);
  EXPECT_EQ(secrets, (std::vector<std::string>{"kept", "from-definition", "from-environment"}));

  // A bare string in place of the list is ignored, not read as a single name, even though that
  // variable is set here.
  std::vector<std::string> none;
  Adapter(R"({"env_secret": "VLM_TEST_SECRET_A"})").CollectSecrets(none);
  EXPECT_TRUE(none.empty());
}

// Broken content costs one message, not the load: the call succeeds with an empty list. The exact
// line count would catch a complaint about another file in the folder.
TEST(AdapterList, SkipsBrokenFilesAndDropsNonObjects) {
  TAdapterList list;
  std::string error;
  testing::internal::CaptureStderr();
  const bool ok = list.LoadDirectory(vt::FixturePath("adapters/skip"), error);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(list.Count(), 0u);
  const std::vector<std::string> lines = vt::Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].rfind("adapter file b.json skipped: ", 0), 0u) << err;
  // The reason only has to be present, which leaves the parser free to change its wording.
  EXPECT_GT(lines[0].size(), std::string("adapter file b.json skipped: ").size());
}

// The second file starts with a UTF-8 byte order mark, which must not make it unreadable. A file
// of white space alone counts as empty and is reported. A definition without an id still loads and
// is found under the empty id, and ids are compared with case.
TEST(AdapterList, LoadsObjectsAndFindsTheFirstWithAnId) {
  vt::TempDir dir;
  dir.Write("one.json", R"({"id": "dup", "command": "first"})");
  dir.Write("two.json", "\xEF\xBB\xBF{\"id\": \"dup\", \"command\": \"second\"}");
  dir.Write("three.json", R"({"command": "no-id"})");
  dir.Write("empty.json", " \n\t");
  TAdapterList list;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(list.LoadDirectory(dir.path() + "/", error)) << error;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "adapter file empty.json skipped: empty file\n");
  ASSERT_EQ(list.Count(), 3u);
  const TAdapter* dup = list.FindAdapter("dup");
  ASSERT_NE(dup, nullptr);
  // No folder order is assumed. The loop finds the first "dup" by index and requires the same
  // object, so either file may come first.
  for (size_t i = 0; i < list.Count(); ++i) {
    if (list.Get(i).id == "dup") {
      EXPECT_EQ(&list.Get(i), dup) << "FindAdapter must answer the first in list order";
      break;
    }
  }
  ASSERT_NE(list.FindAdapter(""), nullptr);
  EXPECT_EQ(list.FindAdapter("")->command, "no-id");
  EXPECT_EQ(list.FindAdapter("DUP"), nullptr);
}

// A dangling link is listed in the folder but cannot be opened, even by root, whom file
// permissions would not stop. Unlike broken content, this fails the whole load although the other
// file is good, and the error names the file.
TEST(AdapterList, UnopenableFileIsAnError) {
  vt::TempDir dir;
  dir.Write("good.json", R"({"id": "g"})");
  ASSERT_EQ(symlink((dir.path() + "/missing-target").c_str(), dir.File("x.json").c_str()), 0);
  TAdapterList list;
  std::string error;
  EXPECT_FALSE(list.LoadDirectory(dir.path(), error));
  EXPECT_NE(error.find("x.json"), std::string::npos) << error;
}

TEST(AdapterList, MissingFolderLoadsNothing) {
  vt::TempDir dir;
  TAdapterList list;
  std::string error;
  EXPECT_TRUE(list.LoadDirectory(dir.File("absent"), error));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(error, "");
}

// The option counts only with a value after it, so a trailing "--adapters" is treated as absent.
// An empty variable counts as unset and leads to the folder beside the program's own: a program in
// /x/bin gives /x/adapters.
TEST(AdapterDirectory, OptionThenEnvironmentThenBesideTheProgram) {
  const TParams with_option = {"vlmengine", "run", "--adapters", "rel/dir"};
  const TParams without = {"vlmengine", "run", "x", "--adapters"};
  {
    ScopedEnv env("VLMENGINE_ADAPTERS", "/from/env");
    EXPECT_EQ(AdapterDirectory(with_option), "rel/dir");
    EXPECT_EQ(AdapterDirectory(without), "/from/env");
  }
  ScopedEnv env("VLMENGINE_ADAPTERS", "");
  const std::string dir = AdapterDirectory(without);
  const std::string program_dir = ProgramDir();
  const std::string parent = program_dir.substr(0, program_dir.rfind('/'));
  EXPECT_EQ(dir, parent + "/adapters");
}

}  // namespace

namespace {

// The braces in the prompt must come back unchanged in the program's output, which checks the
// single scan through a real process.
TEST(ShippedAdapters, ExampleAgentAnswersThroughItsDefinition) {
  TAdapterList list;
  std::string error;
  ASSERT_TRUE(list.LoadDirectory(vt::SourcePath("adapters"), error)) << error;
  const TAdapter* example = list.FindAdapter("example");
  ASSERT_NE(example, nullptr);
  EXPECT_EQ(example->transport, "process");
  EXPECT_EQ(example->parser, "plain");
  TRunRequest req = Request("what is {model}?", "m1");
  req.tier = "edit";
  TArgList argv;
  ASSERT_TRUE(example->BuildArgv(req, argv, error)) << error;
  // BuildArgv yields the arguments without the program, so the command goes in front, resolved
  // against the source tree.
  argv.insert(argv.begin(), vt::SourcePath(example->command));
  const vt::RunResult r = vt::Run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Hello from the example agent (model m1, rights: edit).\n"
            "You said: what is {model}?\n");
}

}  // namespace
