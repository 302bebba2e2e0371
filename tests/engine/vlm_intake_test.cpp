/*
 * Runs prompt requests through the intake code on real files and checks the answer, the exact text
 * and what is left on disk. The first tests take the text helpers alone: metadata lookup, base64,
 * argument and name checks, shell quoting. The later ones fill a Queue with a prompt and often
 * metadata, then call Take or IntakeCommand. A return of 0 goes with a written prompt and a
 * cleared queue, 2 with a refusal explained in the error string, and a failed write surfaces as
 * EFileError.
 */
#include "loop/vlm_intake.hpp"

#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes; a missing byte counts as
// zero bits and its place becomes '='. "A" gives 0x410000, indexes 16 and 16, so "QQ==".
std::string B64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

using vt::Exists;

TEST(MetaValue, LineByLineLookup) {
  struct Case {
    std::string text, key, value;
  };
  const Case cases[] = {
      {R"({"project": "p1", "chat": "c1"})", "chat", "c1"},  // one line holds the whole object
      {"{\n  \"project\" \t:\r \"p1\",\n  \"chat\": \"c\"\n}", "project", "p1"},
      {R"({"n": 5, "b": true, "z": null})", "n", ""},
      {R"({"b": true})", "b", ""},
      {R"({"p": "a\/b\u0041"})", "p", "a/b\\u0041"},
      {R"({"p": "say \"hi\""})", "p", "say \\"},
      {R"({"outer": {"project": "deep"}})", "project", "deep"},
      // An escaped quote before the key does not start it.
      {"{\"x\": \"has \\\"project\\\": \\\"fake\\\"\",\n\"project\": \"real\"}", "project", "real"},
      {"{\"a\": {\"project\": \"early\"}}\n{\"project\": \"late\"}", "project", "early"},
      {R"({"Project": "caps"})", "project", ""},
      {R"({"a.b": "dot", "aXb": "other"})", "a.b", "dot"},
      {R"({"aXb": "other"})", "a.b", ""},  // the key is literal, not a pattern
      {"{\"project\":\n \"split\"}", "project", ""},
      {"", "project", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(MetaValue(tc.text, tc.key), tc.value) << tc.text;
}

// Groups must be whole and padding may stand only at the end, but leftover bits are not checked:
// in "QR==" R is index 17, binary 010001, and its last four bits are dropped, so the result is "A"
// as for "QQ==".
TEST(Base64Strict, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QR==", true, "A"},
      {"QUI=", true, "AB"},
      {"aGlnaAo=", true, "high\n"},
      {"Q=Q=", false, ""},
      {"QQ=", false, ""},
      {"Q===", false, ""},
      {"QUJD\n", false, ""},
      {"QU JD", false, ""},
      {"QU-_", false, ""},
      {"====", false, ""},
      {"AAAA", true, std::string(3, '\0')},
  };
  for (const Case& tc : cases) {
    // Starts filled so that a decoder that appends, or that leaves the output alone for empty
    // text, fails the comparison.
    std::string bytes = "junk";
    EXPECT_EQ(DecodeBase64Strict(tc.text, bytes), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(bytes, tc.bytes) << tc.text;
    }
  }
}

// Empty text is not clean but a lone newline is, so there must be a line, and that line may be
// empty. A carriage return spoils the text.
TEST(CleanArgs, EveryLineMustBeClean) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},          {"--model x\n", true},  {"--model claude-3.5:latest --flag=on_1 /p", true},
      {"a;b", false},       {"--ok\n\nc;d", false},  // one clean line does not carry the others
      {"a;b\n--ok", false}, {"--a\r\n", false},     {"\n", true},
      {"--x $(rm)", false},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(HasCleanArgsLine(text), clean) << text;
}

// A real shell is the judge: it assigns the values to V0 to V5, prints them and must give back the
// same bytes, with nothing expanded.
TEST(ShellQuote, ShellReadsValuesBack) {
  const std::string values[] = {"it's", "", "a b\nc", "'", "$HOME `id` \\ \"", "''x''"};
  std::string script;
  for (size_t i = 0; i < std::size(values); ++i) {
    AppendAssignment(script, "V" + std::to_string(i), values[i]);
  }
  EXPECT_EQ(ShellSingleQuote("it's"), "'it'\\''s'");
  for (size_t i = 0; i < std::size(values); ++i) {
    // Double quotes stop the shell from splitting the value at blanks, and the closing bar makes
    // an empty value visible as two bars in a row.
    script += "printf '%s|' \"$V" + std::to_string(i) + "\"\n";
  }
  const vt::RunResult r = vt::Run({"/bin/sh", "-c", script});
  std::string expected;
  for (const std::string& v : values) expected += v + "|";
  EXPECT_EQ(r.out, expected);
}

// Two dots are refused anywhere, even in x..y. Control bytes and 0x7F fail while UTF-8 bytes pass,
// so a byte check must not read those above 0x7F as negative. The explicit length of 2 keeps the
// NUL in the name.
TEST(SafeNames, RefuseWhatLeavesTheFolder) {
  const std::pair<std::string, bool> cases[] = {
      {"default", true},  {"My Project", true}, {"v1.2", true},  {"caf\xC3\xA9", true}, {"..", false},
      {"a/b", false},     {"a\\b", false},      {"x..y", false}, {"tab\tname", false},  {std::string("n\0", 2), false},
      {"del\x7F", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeName(name), safe) << name;
}

// A queue folder, a reply folder and a projects root, with one request.
struct Queue {
  vt::TempDir dir;
  TIntakeOptions options;
  // The prompt name carries agent and token: the defaults give claude_prompt_t1.txt, from which
  // intake derives t1_meta.json and t1.out. Only the reply folder is made here.
  Queue(const std::string& agent = "claude", const std::string& token = "t1") {
    options.agent = agent;
    options.queue_dir = dir.path() + "/queue";
    options.reply_dir = dir.path() + "/replies";
    options.root = dir.path() + "/root";
    options.prompt_out = dir.path() + "/prompt_out.txt";
    options.prompt_file = options.queue_dir + "/" + agent + "_prompt_" + token + ".txt";
    ::mkdir(options.reply_dir.c_str(), 0755);
  }
  // The name comes from options.prompt_file, so a test that changes that option must do so before
  // this call.
  void Prompt(const std::string& text) { dir.Write("queue/" + BaseName(), text); }
  void Meta(const std::string& token, const std::string& text) { dir.Write("queue/" + token + "_meta.json", text); }
  std::string BaseName() const { return options.prompt_file.substr(options.prompt_file.rfind('/') + 1); }
  int Take(bool lenient, TIntakeResult& result, std::string& error) const {
    return IntakeRequest(options, lenient, result, error);
  }
  std::string PromptOut() const { return vt::ReadAll(options.prompt_out); }
};

TEST(Intake, FullRequest) {
  Queue q;
  // The length of 8 carries the NUL and both newlines into the file. The expected output has
  // neither, so intake must drop them.
  q.Prompt(std::string("hello\0\n\n", 8));
  // Effort and arguments are stored as base64, style as plain text. The decoded effort loses its
  // newline and stands before the prompt with no separator, which gives highhello.
  q.Meta("t1", "{\"project\": \"p1\", \"chat\": \"c1\", \"claude_effort\": \"" + B64("high\n") +
                   "\", \"claude_args\": \"" + B64("--model x\n") +
                   "\", \"gemini_args\": \"Zm9v\", \"style\": \"it's\", \"rag\": \"cmFn\"}");
  q.dir.Write("queue/t1_model.txt", "opus\r\n\n");
  TIntakeResult r;
  std::string error;
  ASSERT_EQ(q.Take(false, r, error), 0) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(q.PromptOut(), "highhello");
  EXPECT_EQ(r.token, "t1");
  EXPECT_EQ(r.out_file, q.options.reply_dir + "/t1.out");
  EXPECT_EQ(r.done_file, q.options.reply_dir + "/t1.done");
  EXPECT_TRUE(r.meta_found);
  EXPECT_EQ(r.project, "p1");
  EXPECT_EQ(r.chat, "c1");
  EXPECT_EQ(r.claude_model, "sonnet");
  EXPECT_EQ(r.gemini_model, "auto");
  // The result keeps controls in their stored, encoded form. The decoded arguments go to
  // extra_cli_args, and only those of the requested agent, here claude.
  EXPECT_EQ(r.gemini_args, "Zm9v");
  EXPECT_EQ(r.rag, "cmFn");
  EXPECT_EQ(r.style, "it's");
  // Only newlines are cut from the end, so the carriage return stays part of the model name.
  EXPECT_EQ(r.model, "opus\r");
  EXPECT_EQ(r.extra_cli_args, "--model x");
  EXPECT_EQ(r.req_root, q.options.root);
  EXPECT_EQ(r.project_dir, q.options.root + "/p1");
  EXPECT_EQ(r.chat_file, q.options.root + "/p1/chat_c1.json");
  for (const char* name : {"claude_prompt_t1.txt", "t1_meta.json", "t1_model.txt"}) {
    EXPECT_FALSE(Exists(q.dir.File(std::string("queue/") + name))) << name;
  }
  // The reply files are only named here.
  EXPECT_FALSE(Exists(r.out_file));
}

// Strict mode refuses before it touches the disk. aGk fails for its length of three; AGhp is
// well-formed, but its first eight bits are zero, and a NUL byte makes the effort unclean. The
// first case shows that the file name must open with the agent's own name.
TEST(Intake, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    std::string agent, prompt_name, meta;
    bool lenient;
    std::string error;
  };
  const Case cases[] = {
      {"gemini reading claude's file", "gemini", "claude_prompt_t1.txt", "", false, "not a prompt file name"},
      {"no .txt", "claude", "claude_prompt_t1.md", "", false, "not a prompt file name"},
      {"short effort", "claude", "claude_prompt_t1.txt", R"({"claude_effort": "aGk"})", false,
       "effort control is not clean base64"},
      {"effort with NUL", "claude", "claude_prompt_t1.txt", R"({"claude_effort": "AGhp"})", false,
       "effort control is not clean base64"},
      {"bad args", "gemini", "gemini_prompt_t1.txt", R"({"gemini_args": "a b="})", false,
       "args control is not clean base64"},
      {"project climbing out", "claude", "claude_prompt_t1.txt", R"({"project": "../../etc"})", false,
       "project name is not allowed"},
      {"chat with a slash", "claude", "claude_prompt_t1.txt", R"({"chat": "a/b"})", false, "chat name is not allowed"},
  };
  for (const Case& tc : cases) {
    Queue q(tc.agent);
    q.options.prompt_file = q.options.queue_dir + "/" + tc.prompt_name;
    q.Prompt("x");
    if (!tc.meta.empty()) q.Meta("t1", tc.meta);
    TIntakeResult r;
    // Stands for a result reused from an earlier call: a refusal must clear it, or the caller
    // could act on the old token.
    r.token = "stale";
    std::string error;
    EXPECT_EQ(q.Take(tc.lenient, r, error), 2) << tc.what;
    EXPECT_EQ(error, tc.error) << tc.what;
    EXPECT_EQ(r.token, "") << tc.what;
    EXPECT_TRUE(Exists(q.options.prompt_file)) << tc.what;
    if (!tc.meta.empty()) {
      EXPECT_TRUE(Exists(q.dir.File("queue/t1_meta.json"))) << tc.what;
    }
    EXPECT_FALSE(Exists(q.options.prompt_out)) << tc.what;
    EXPECT_FALSE(Exists(q.options.reply_dir + "/t1.out")) << tc.what;
  }
}

TEST(Intake, MissingOptionsAndUnreadablePrompt) {
  Queue q;
  TIntakeResult r;
  std::string error;
  // Blanks one field per round on a fresh copy, so the error can come only from that field.
  // Lenient mode does not excuse a missing option.
  for (std::string TIntakeOptions::*field :
       {&TIntakeOptions::agent, &TIntakeOptions::queue_dir, &TIntakeOptions::reply_dir, &TIntakeOptions::prompt_file}) {
    TIntakeOptions o = q.options;
    o.*field = "";
    EXPECT_EQ(IntakeRequest(o, true, r, error), 2);
    EXPECT_EQ(error, "missing option");
  }
  TIntakeOptions command = q.options;  // only the command needs a file for the prompt
  command.prompt_out = "";
  std::string text;
  EXPECT_EQ(IntakeCommand(command, text, error), 2);
  EXPECT_EQ(error, "missing option");
  EXPECT_EQ(q.Take(true, r, error), 2);  // no prompt file yet
  EXPECT_EQ(error, "cannot read the prompt file");
  ::mkdir(q.options.prompt_file.c_str(), 0755);
  EXPECT_EQ(q.Take(true, r, error), 2);
  EXPECT_EQ(error, "cannot read the prompt file");
}

// Neither control is well-formed: aGk is too short and ==AA has its padding in front. Strict mode
// refuses such input; here both count as not given and the request runs.
TEST(Intake, LenientDropsUncleanControls) {
  Queue q;
  q.Prompt("x");
  q.Meta("t1", R"({"claude_effort": "aGk", "claude_args": "==AA"})");
  TIntakeResult r;
  std::string error;
  ASSERT_EQ(q.Take(true, r, error), 0) << error;
  EXPECT_EQ(q.PromptOut(), "x");
  EXPECT_EQ(r.extra_cli_args, "");
  EXPECT_EQ(r.claude_effort, "aGk");  // stored text is kept as it was
  EXPECT_FALSE(Exists(q.options.prompt_file));
  EXPECT_FALSE(Exists(q.dir.File("queue/t1_meta.json")));
}

// The base64 is valid, but the decoded text has a semicolon in its last line. The arguments are
// then dropped as a whole, --ok included, with no error in either mode.
TEST(Intake, ArgsThatAreNotCleanAreDroppedSilently) {
  for (bool lenient : {false, true}) {
    Queue q;
    q.Prompt("x");
    q.Meta("t1", "{\"claude_args\": \"" + B64("--ok\n\nc;d") + "\"}");
    TIntakeResult r;
    std::string error;
    ASSERT_EQ(q.Take(lenient, r, error), 0) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(r.extra_cli_args, "");
  }
}

// Strict mode would refuse !! as base64, so success shows that this agent's request never has the
// controls decoded. The stored text still reaches claude_args.
TEST(Intake, OtherAgentsGetNoControls) {
  Queue q("ollama");
  q.Prompt("x");
  q.Meta("t1", "{\"claude_effort\": \"" + B64("high") + "\", \"claude_args\": \"!!\"}");
  TIntakeResult r;
  std::string error;
  ASSERT_EQ(q.Take(false, r, error), 0) << error;
  EXPECT_EQ(q.PromptOut(), "x");
  EXPECT_EQ(r.claude_args, "!!");
  EXPECT_EQ(r.extra_cli_args, "");
}

// claude_prompt_.txt is a valid name with an empty token, so derived names begin at the dot or
// underscore. An empty root is joined as it is and gives /default.
TEST(Intake, EmptyTokenAndNoMeta) {
  Queue q("claude", "");
  q.options.root = "";
  q.Prompt("hi\r\n");
  TIntakeResult r;
  std::string error;
  ASSERT_EQ(q.Take(false, r, error), 0) << error;
  EXPECT_EQ(q.PromptOut(), "hi\r");
  EXPECT_EQ(r.token, "");
  EXPECT_EQ(r.out_file, q.options.reply_dir + "/.out");
  EXPECT_EQ(r.meta_file, q.options.queue_dir + "/_meta.json");
  EXPECT_FALSE(r.meta_found);
  EXPECT_EQ(r.project_dir, "/default");
  EXPECT_EQ(r.chat_file, "/default/chat_default.json");
}

// A value that is present but empty gets the default, like a missing one. The root in the metadata
// replaces the one in the options once \/ has become /.
TEST(Intake, MetaRootWinsAndEmptyValuesGetDefaults) {
  Queue q;
  q.Prompt("x");
  q.Meta("t1", R"({"projects_root": "\/srv\/p", "project": "", "claude_model": ""})");
  TIntakeResult r;
  std::string error;
  ASSERT_EQ(q.Take(false, r, error), 0) << error;
  EXPECT_EQ(r.project_dir, "/srv/p/default");
  EXPECT_EQ(r.claude_model, "sonnet");
}

// Lenient mode also returns 2 for a bad name, but it uses up the request and writes a reply. The
// result's token stays empty although the reply files are named after t1.
TEST(Intake, LenientAnswersUnsafeNamesWithoutRunning) {
  Queue q;
  q.Prompt("x");
  q.Meta("t1", R"({"project": "..", "chat": "c"})");
  q.dir.Write("queue/t1_model.txt", "m");
  TIntakeResult r;
  std::string error;
  EXPECT_EQ(q.Take(true, r, error), 2);
  EXPECT_EQ(error, "project name is not allowed");
  EXPECT_EQ(r.token, "");
  EXPECT_FALSE(Exists(q.options.prompt_out));
  // The request is gone from the queue and the page gets an answer.
  EXPECT_FALSE(Exists(q.options.prompt_file));
  EXPECT_FALSE(Exists(q.dir.File("queue/t1_meta.json")));
  EXPECT_FALSE(Exists(q.dir.File("queue/t1_model.txt")));
  const std::string reply = vt::ReadAll(q.options.reply_dir + "/t1.out");
  EXPECT_NE(reply.find("[VELMORA] This request was not run"), std::string::npos);
  EXPECT_EQ(vt::ReadAll(q.options.reply_dir + "/t1.done"), "t1\n");
  struct stat st {};
  ASSERT_EQ(::stat((q.options.reply_dir + "/t1.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// The reply folder is the web app's too: a link planted there where the
// answer goes is never written through. At the reply the answer fails and
// the queue keeps the request; the done file replaces the link itself.
TEST(Intake, LenientAnswerNeverWritesThroughALinkInTheReplyFolder) {
  for (const bool at_reply : {true, false}) {
    Queue q;
    q.Prompt("x");
    q.Meta("t1", R"({"project": "..", "chat": "c"})");
    const std::string victim = q.dir.Write("victim", "keep\n");
    const std::string planted = q.options.reply_dir + (at_reply ? "/t1.out" : "/t1.done");
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    TIntakeResult r;
    std::string error;
    // The prompt is still there after the throw because the reply is written before the queue is
    // cleared; the reverse order would lose the request.
    if (at_reply) {
      EXPECT_THROW(q.Take(true, r, error), EFileError);
      EXPECT_TRUE(Exists(q.options.prompt_file));
    } else {
      EXPECT_EQ(q.Take(true, r, error), 2);
      struct stat st {};
      // lstat looks at the name itself; stat would follow a remaining link and report the regular
      // file behind it.
      ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(vt::ReadAll(planted), "t1\n");
    }
    EXPECT_EQ(vt::ReadAll(victim), "keep\n") << planted;
  }
}

// The output's folder is missing, so the write throws. Intake may remove the prompt only once the
// output is written.
TEST(Intake, UnwritablePromptOutLeavesTheQueue) {
  Queue q;
  q.Prompt("x");
  q.options.prompt_out = q.dir.File("missing/dir/out.txt");
  TIntakeResult r;
  std::string error;
  EXPECT_THROW(q.Take(true, r, error), EFileError);
  EXPECT_TRUE(Exists(q.options.prompt_file));
}

// An empty metadata file still counts as found. The three names below are then assigned empty
// values; without the file they are left out, so a shell running the text keeps what it had in
// them.
TEST(Intake, AssignmentsOnlyShowStyleWithMeta) {
  for (bool with_meta : {false, true}) {
    Queue q;
    q.Prompt("x");
    if (with_meta) q.Meta("t1", "");
    std::string text, error;
    ASSERT_EQ(IntakeCommand(q.options, text, error), 0) << error;
    EXPECT_EQ(text.find("META_FOUND='" + std::string(with_meta ? "1" : "0") + "'\n") != std::string::npos, true);
    for (const char* name : {"MA_STYLE=''\n", "MA_MODE=''\n", "REQ_IMAGES=''\n"}) {
      EXPECT_EQ(text.find(name) != std::string::npos, with_meta) << name;
    }
    // With position 0 rfind can match only at the very start, so the text must not begin with this
    // assignment.
    EXPECT_EQ(text.rfind("CHAT_FILE='", 0) == std::string::npos, true);
    EXPECT_EQ(text.substr(text.size() - 1), "\n");
  }
}

}  // namespace
