/*
 * Builds prompt files in temporary folders and compares the assembled text byte for byte, after
 * checking the small text helpers on their own. Assembly writes a minimal set of valid inputs; a
 * test then changes options or adds files, and Blocks or Identity runs AssemblePromptFiles and
 * cuts out the part under test. For claude the whole prompt goes to one file, while the other
 * agents also get a system file, and the identity line is expected in both. Table rows start from
 * a fresh Assembly, so files of one row cannot affect the next.
 */
#include "loop/vlm_prompt.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This is expected text and also the marker after which Blocks starts to cut, so a change of the
// wording must be made here as well.
const char kIdentityTail[] =
    ". If asked which model or company you are, answer truthfully with this; do not claim to be "
    "a different model or company.";

TEST(PromptParts, SmallRoutines) {
  // Capital ASCII letters become small and spaces turn into underscores one for one, so two spaces
  // give two; the hyphen and the multi-byte é stay.
  EXPECT_EQ(ChatSlug("My Chat  Z9-é"), "my_chat__z9-é");
  struct Match {
    std::string pattern, name;
    bool matches;
  };
  // A star at both ends means contains, so *a* finds cat. A single trailing star, or two stars
  // with nothing between them, is compared literally: gro* does not match groq, and ** matches
  // itself but not x. Case counts.
  const Match matches[] = {
      {"*huggingface*", "my_huggingface_2", true},
      {"*huggingface*", "HuggingFace", false},
      {"**", "**", true},
      {"**", "x", false},
      {"*a*", "cat", true},
      {"groq", "groq", true},
      {"gro*", "groq", false},
  };
  for (const Match& m : matches) {
    EXPECT_EQ(SupplierMatches(m.pattern, m.name), m.matches) << m.pattern << " " << m.name;
  }
  EXPECT_EQ(StyleTag("xml", "task"), "<task>\n");
  EXPECT_EQ(StyleTag("xml", "task", true), "</task>\n");
  EXPECT_EQ(StyleTag("XML", "task"), "");
  std::string text = "a";
  AddBlock(text, "");
  AddBlock(text, "b");
  EXPECT_EQ(text, "a\nb\n");
}

TEST(PromptParts, JsonFieldText) {
  const Json meta =
      Json::parse(R"({"s": "line\n\n", "n": 42, "o": {"k": [1]}, "f": false, "z": null, "bad": "a\u0000b"})");
  EXPECT_EQ(JsonFieldText(&meta, "s", 600), "line");
  EXPECT_EQ(JsonFieldText(&meta, "n", 600), "42");
  EXPECT_EQ(JsonFieldText(&meta, "o", 600), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_EQ(JsonFieldText(&meta, "o", 3), "{\n ");
  EXPECT_EQ(JsonFieldText(&meta, "f", 600), "");
  EXPECT_EQ(JsonFieldText(&meta, "z", 600), "");
  EXPECT_EQ(JsonFieldText(&meta, "none", 600), "");
  // The zero byte is dropped rather than ending the text, so b is kept.
  EXPECT_EQ(JsonFieldText(&meta, "bad", 600), "ab");
  EXPECT_EQ(JsonFieldText(nullptr, "s", 600), "");
  const Json utf = Json::parse("{\"s\": \"\xC3\xA9\xC3\xA9\"}");
  EXPECT_EQ(JsonFieldText(&utf, "s", 3), "\xC3\xA9\xC3");  // the cut counts bytes
}

// The folders and option files of one assembly.
struct Assembly {
  vt::TempDir dir;
  TPromptOptions o;
  TPromptFiles f;
  // The user, crud and style inputs, whose absence can fail an assembly, get short non-empty files
  // here. The two output names are set but not created, so a test can tell from their existence
  // whether anything was written.
  explicit Assembly(const std::string& agent) {
    o.agent = agent;
    o.project = "proj";
    o.project_dir = dir.path() + "/proj";
    o.chat_name = "default";
    o.data_dir = dir.path() + "/data";
    o.prompt_style = "plain";
    ::mkdir(o.project_dir.c_str(), 0755);
    ::mkdir(o.data_dir.c_str(), 0755);
    f.user = dir.Write("in/user.txt", "Hi");
    f.crud = dir.Write("in/crud.txt", "CRUD");
    f.style = dir.Write("in/style.txt", "STYLE");
    f.out = dir.File("prompt.txt");
    f.sys_out = dir.File("sys.txt");
  }
  std::string Data(const std::string& name, const std::string& text) { return dir.Write("data/" + name, text); }
  std::string Project(const std::string& name, const std::string& text) { return dir.Write("proj/" + name, text); }
  // The system part (or claude's prompt) between the identity line and the
  // conversation.
  std::string Blocks() {
    std::string error;
    EXPECT_EQ(AssemblePromptFiles(o, f, error), 0) << error;
    const std::string text = vt::ReadAll(o.agent == "claude" ? f.out : f.sys_out);
    const size_t tail = text.find(kIdentityTail);
    if (tail == std::string::npos) return "no identity line in: " + text;
    // The added 1 skips the line feed that ends the identity line, so a result starts with the
    // blank line before the first block, as in "\nTOOLS\n".
    std::string blocks = text.substr(tail + std::strlen(kIdentityTail) + 1);
    // claude's file goes on with the conversation, so the text is cut where the user's "\nHi\n"
    // begins; the search runs from the end because a block could hold the same text. This relies
    // on the user text set by the constructor.
    if (o.agent == "claude") blocks = blocks.substr(0, blocks.rfind("\nHi\n"));
    return blocks;
  }
  std::string Identity() {
    std::string error;
    EXPECT_EQ(AssemblePromptFiles(o, f, error), 0) << error;
    const std::string text = vt::ReadAll(f.out);
    const size_t begin = text.find("[Identity]");
    return text.substr(begin, text.find('\n', begin) - begin);
  }
};

TEST(AssemblePrompt, IdentityLines) {
  struct Case {
    std::string agent, supplier, claude_model, gemini_model, model, vendor_and_model;
  };
  // claude and gemini use their own model field and ollama the general one; an empty value or auto
  // drops the model part. A supplier changes the vendor name for gemini but not for claude. The
  // unknown agent is named as it stands, without a model even though m is given.
  const Case cases[] = {
      {"claude", "x", "opus", "g", "m", "Anthropic Claude (model: opus)"},
      {"claude", "", "auto", "", "", "Anthropic Claude"},
      {"gemini", "", "", "2.5-pro", "m", "Google Gemini (model: 2.5-pro)"},
      {"gemini", "gemini", "", "auto", "", "Google Gemini"},
      {"gemini", "groq_build", "", "g", "", "Groq (model: g)"},
      {"gemini", "my-huggingface-x", "", "", "", "HuggingFace"},
      {"gemini", "hf", "", "", "", "HuggingFace"},
      {"gemini", "cloudflare_ai", "", "", "", "Cloudflare"},
      {"gemini", "opencode", "", "", "", "opencode"},
      {"ollama", "", "c", "g", "qwen3", "a local Ollama model (model: qwen3)"},
      {"mystery", "", "c", "g", "m", "mystery"},
  };
  for (const Case& tc : cases) {
    Assembly a(tc.agent);
    a.o.cli_supplier = tc.supplier;
    a.o.claude_model = tc.claude_model;
    a.o.gemini_model = tc.gemini_model;
    a.o.model = tc.model;
    EXPECT_EQ(a.Identity(), "[Identity] You are running inside AI Velmora on " + tc.vendor_and_model + kIdentityTail)
        << tc.agent << " " << tc.supplier;
  }
}

TEST(AssemblePrompt, Failures) {
  struct Case {
    std::string agent;
    // A pointer to member picks the one file name a row spoils; the others stay valid, so the
    // error can come from nothing else.
    std::string TPromptFiles::*field;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"claude", &TPromptFiles::user, "/nonexistent/u", "user prompt file not found"},
      {"ollama", &TPromptFiles::out, "", "no output file"},
      {"claude", &TPromptFiles::style, "", "style guide file missing"},
      {"claude", &TPromptFiles::style, "EMPTY", "style guide file missing"},
      {"ollama", &TPromptFiles::crud, "", "CRUD system prompt file missing"},
      {"gemini", &TPromptFiles::sys_out, "", "no system output file"},
  };
  for (const Case& tc : cases) {
    Assembly a(tc.agent);
    a.f.*tc.field = tc.value == "EMPTY" ? a.dir.Write("in/empty.txt", "") : tc.value;
    std::string error;
    EXPECT_EQ(AssemblePromptFiles(a.o, a.f, error), 2) << tc.error;
    EXPECT_EQ(error, tc.error);
    // A failed assembly must leave neither output behind. An empty name counts as absent for
    // access, which keeps the check true for rows that blank an output.
    EXPECT_NE(::access(a.f.out.c_str(), F_OK), 0) << tc.error;
    EXPECT_NE(::access(a.f.sys_out.c_str(), F_OK), 0) << tc.error;
  }
  Assembly claude("claude");  // claude needs neither the crud text nor a system file
  claude.f.crud = "";
  claude.f.sys_out = "";
  std::string error;
  EXPECT_EQ(AssemblePromptFiles(claude.o, claude.f, error), 0) << error;
}

TEST(AssemblePrompt, ClaudeLayoutPlainAndXml) {
  for (const std::string style : {"plain", "xml"}) {
    Assembly a("claude");
    a.o.prompt_style = style;
    a.o.claude_model = "opus";
    a.f.history = a.dir.Write("in/history.txt", "H");
    a.f.rag = a.dir.Write("in/rag.txt", "R");
    a.f.workers = a.dir.Write("in/workers.txt", "W");
    a.f.caps = a.dir.Write("in/caps.txt", "C");
    a.f.user = a.dir.Write("in/user.txt", "Hi\n");
    std::string error;
    ASSERT_EQ(AssemblePromptFiles(a.o, a.f, error), 0) << error;
    const bool xml = style == "xml";
    // The order is style, identity, workers, history, context, task, with a blank line between
    // parts. The caps text is supplied yet must not appear. The user text keeps its own line feed
    // and gets one more, and the xml style wraps just the last two parts.
    EXPECT_EQ(vt::ReadAll(a.f.out), std::string("STYLE\n\n[Identity] You are running inside AI Velmora on Anthropic "
                                                "Claude (model: opus)") +
                                        kIdentityTail + "\n\nW\n\nH\n\n" + (xml ? "<context>\n" : "") + "R\n" +
                                        (xml ? "</context>\n" : "") + "\n" + (xml ? "<task>\n" : "") + "Hi\n\n" +
                                        (xml ? "</task>\n" : ""));
    EXPECT_NE(::access(a.f.sys_out.c_str(), F_OK), 0);
  }
}

TEST(AssemblePrompt, CapsOnlyForOllama) {
  for (const std::string agent : {"ollama", "gemini", "claude"}) {
    Assembly a(agent);
    a.f.caps = a.dir.Write("in/caps.txt", "CAPS");
    a.f.tools = a.dir.Write("in/tools.txt", "TOOLS");
    EXPECT_EQ(a.Blocks(), agent == "ollama" ? "\nCAPS\n\nTOOLS\n" : "\nTOOLS\n") << agent;
  }
}

TEST(AssemblePrompt, ProjectAndChatFacts) {
  struct Case {
    const char* what;
    std::string project, chat_meta, project_meta, expected;
  };
  // An empty goal counts as none and falls back to the project's. desc_send must be the JSON value
  // true; the string "true" leaves the description out. Unparsable text and a non-object are
  // treated as no data, not as a failure. In the standalone row the project file exists, yet its
  // goal and notes must not show up.
  const Case cases[] = {
      {"chat goal first", "proj", R"({"goal": "G1"})", R"({"goal": "G2"})", "\n[Project goal] G1\n"},
      {"project goal as fallback", "proj", R"({"goal": ""})", R"({"goal": "G2"})", "\n[Project goal] G2\n"},
      {"kind name wins over kind", "proj", "", R"({"kind_note": "N", "kind_name": "Web", "kind": "x"})",
       "\n[Project kind: Web] N\n"},
      {"kind as fallback", "proj", "", R"({"kind_note": "N", "kind": 3})", "\n[Project kind: 3] N\n"},
      {"no kind name", "proj", "", R"({"kind_note": "N"})", "\n[Project kind: ] N\n"},
      {"no note, no kind line", "proj", "", R"({"kind_name": "Web"})", ""},
      {"descriptions need desc_send true", "proj", R"({"desc_send": "true", "description": "CD"})",
       R"({"desc_send": true, "description": "PD"})", "\n[Project description] PD\n"},
      {"all joined", "proj", R"({"goal": "G", "desc_send": true, "description": "CD"})",
       R"({"kind_note": "N", "desc_send": true, "description": "PD"})",
       "\n[Project goal] G\n[Project kind: ] N\n[Chat description] CD\n"
       "[Project description] PD\n"},
      {"standalone reads only the chat", "_standalone",
       R"({"kind_note": "CN", "desc_send": true, "description": "CD"})",
       R"({"goal": "G2", "kind_note": "PN", "desc_send": true, "description": "PD"})",
       "\n[Project kind: ] CN\n[Chat description] CD\n"},
      {"broken files give nothing", "proj", "{", "[1]", ""},
      {"goal cut to 600 bytes", "proj", "{\"goal\": \"" + std::string(700, 'g') + "\"}", "",
       "\n[Project goal] " + std::string(600, 'g') + "\n"},
  };
  for (const Case& tc : cases) {
    Assembly a("ollama");
    a.o.project = tc.project;
    a.o.chat_name = "My Chat";
    // The chat name My Chat becomes my_chat in the file name, the form ChatSlug gives. An empty
    // table entry writes no file at all.
    if (!tc.chat_meta.empty()) a.Project(".chat_meta/my_chat.json", tc.chat_meta);
    if (!tc.project_meta.empty()) a.Project(".velmora_project.json", tc.project_meta);
    EXPECT_EQ(a.Blocks(), tc.expected) << tc.what;
  }
}

TEST(AssemblePrompt, ProjectContextAndProfile) {
  struct Case {
    const char* what;
    std::string context;  // "-" for no VELMORA.md
    std::string profile;  // "-" for no profile.md
    bool profile_off;
    std::string expected;
  };
  const std::string head = "\n[Project context — from VELMORA.md]\n";
  const std::string end = "\n[End project context]\n";
  // In the fourth row 8190 + 2 + 3 = 8195 bytes exceed 8192. The first 8192 are kept, their two
  // trailing line feeds are trimmed, and the note follows the 8190 letters. An empty context file
  // still yields its frame, whereas a profile with nothing but line feeds yields no block.
  const Case cases[] = {
      {"empty context file", "", "-", false, head + end},
      {"context trimmed", "ctx\n\n", "-", false, head + "ctx" + end},
      {"exactly 8 KB", std::string(8192, 'c'), "-", false, head + std::string(8192, 'c') + end},
      {"over 8 KB", std::string(8190, 'c') + "\n\nxyz", "-", false,
       head + std::string(8190, 'c') + "\n[... VELMORA.md truncated at 8 KB]" + end},
      {"profile", "-", "me\n", false, "\n[About the person you are working with]\nme\n[End profile]\n"},
      {"profile of line feeds", "-", "\n\n", false, ""},
      {"profile switched off", "-", "me", true, ""},
  };
  for (const Case& tc : cases) {
    Assembly a("gemini");
    if (tc.context != "-") a.Project("VELMORA.md", tc.context);
    if (tc.profile != "-") a.Data("profile.md", tc.profile);
    // An empty profile_enabled file turns the profile off; without the file it stays on.
    if (tc.profile_off) a.Data("profile_enabled", "");
    EXPECT_EQ(a.Blocks(), tc.expected) << tc.what;
  }
}

TEST(AssemblePrompt, DirectivesChoice) {
  struct Case {
    const char* what;
    std::string config;  // "-" for no directives_config.json
    bool own, compact, global;
    std::string expected;  // the directives text, "" for no block
  };
  // The agent's own file wins, then the compact one if the config lists the agent and the file
  // exists, then the global one. A config that is missing or null means the defaults, but one that
  // is empty, broken or an array gives no directives. Numbers, true and null in the list are
  // tolerated; an object discards the whole list, so ollama then gets GLOBAL.
  const Case cases[] = {
      {"global by default", "-", false, false, true, "GLOBAL"},
      {"own file first", "-", true, true, true, "OWN"},
      {"compact agent", R"({"compact_suppliers": ["x", "ollama"]})", false, true, true, "COMPACT"},
      {"compact agent, own file", R"({"compact_suppliers": ["ollama"]})", true, true, true, "OWN"},
      {"compact agent without a compact file", R"({"compact_suppliers": ["ollama"]})", false, false, true, "GLOBAL"},
      {"not compact", R"({"compact_suppliers": ["gemini", 1, true, null]})", false, true, true, "GLOBAL"},
      {"an object element spoils the list", R"({"compact_suppliers": ["ollama", {}]})", false, true, true, "GLOBAL"},
      {"a string list is no list", R"({"compact_suppliers": "ollama"})", false, true, true, "GLOBAL"},
      {"disabled", R"({"enabled": false})", true, true, true, ""},
      {"enabled as a string stays on", R"({"enabled": "no"})", false, false, true, "GLOBAL"},
      {"null config", "null", false, false, true, "GLOBAL"},
      {"broken config", "{", true, true, true, ""},
      {"empty config", "", true, true, true, ""},
      {"array config", "[]", true, true, true, ""},
      {"no file at all", "-", false, false, false, ""},
  };
  for (const Case& tc : cases) {
    Assembly a("ollama");
    if (tc.config != "-") a.Data("directives_config.json", tc.config);
    if (tc.own) a.Data("directives_ollama.md", "OWN\n");
    if (tc.compact) a.Data("directives_global_compact.md", "COMPACT");
    if (tc.global) a.Data("directives_global.md", "GLOBAL");
    const std::string block =
        tc.expected.empty() ? ""
                            : "\n[Global directives — always apply]\n" + tc.expected + "\n[End global directives]\n";
    EXPECT_EQ(a.Blocks(), block) << tc.what;
  }
}

TEST(AssemblePrompt, FifosInTheProjectNeverBlock) {
  Assembly a("ollama");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test. The context FIFO counts as an empty file and still gives its frame; the
  // other two add nothing.
  ASSERT_EQ(::mkfifo((a.o.project_dir + "/VELMORA.md").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((a.o.project_dir + "/.velmora_project.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((a.o.data_dir + "/directives_config.json").c_str(), 0644), 0);
  EXPECT_EQ(a.Blocks(), "\n[Project context — from VELMORA.md]\n\n[End project context]\n");
}

}  // namespace
