/*
 * Builds the text an agent is started with from option values, small files in the project and data
 * folders, and texts prepared by the caller. PromptMode reads the options, AssemblePromptFiles
 * loads the texts they point to, and AssemblePrompt joins the standing blocks with the
 * conversation. For claude the result is one prompt headed by the style guide; other agents get a
 * system text headed by the CRUD prompt, and a prompt that repeats it before the conversation.
 * Optional sources that are absent or empty mostly just drop their block, while a missing user
 * file or guide ends the run with code 2.
 */
#include "loop/vlm_prompt.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "loop/vlm_looputil.hpp"
#include "tools/vlm_text.hpp"

#include <sys/stat.h>

#include <iostream>

namespace {

// These caps count bytes, not characters.
constexpr size_t kGoalCap = 600, kKindNoteCap = 900, kKindNameCap = 60, kDescriptionCap = 300;
constexpr size_t kContextCap = 8192, kProfileCap = 4096, kDirectivesCap = 8192;

// An empty folder yields "/name", a path at the root, so callers need a real folder;
// FillPromptOptions turns away empty project and data folders.
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool FileHasContent(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::string TruncateText(std::string_view text, size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

// Whole file, or "" when it cannot be read (a FIFO or device never blocks).
std::string ReadOrEmpty(const std::string& path) {
  std::string text;
  TryReadFileText(path, text);
  return text;
}

std::string ReadIfContent(const std::string& path) { return FileHasContent(path) ? ReadOrEmpty(path) : std::string(); }

// A missing file, bad JSON and JSON of another kind all give false; in the last case `object`
// still holds the parsed value, so it may be used only after true.
bool LoadJsonObject(const std::string& path, Json& object) {
  if (!PathExists(path, ELinks::Follow)) return false;
  return TryParseJson(ReadOrEmpty(path), object) && object.is_object();
}

std::string JoinLines(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\n" + b; }

// Only a JSON true counts; 1 or the string "true" does not.
bool IsTrue(const Json* object, const char* key) {
  if (object == nullptr) return false;
  const auto found = object->find(key);
  return found != object->end() && found->is_boolean() && found->get<bool>();
}

const Json* Member(const Json* object, const char* key) {
  if (object == nullptr) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// `exists` and `loaded` differ for a file that is there but holds no JSON object: object() is then
// nullptr and its fields read as empty. The pointer refers into this struct and must not outlive
// it.
struct TMetaSource {
  std::string path;
  bool exists = false;
  bool loaded = false;
  Json value;
  const Json* object() const { return loaded ? &value : nullptr; }
};

TMetaSource LoadMeta(const std::string& path) {
  TMetaSource meta;
  meta.path = path;
  meta.exists = PathExists(path, ELinks::Follow);
  meta.loaded = meta.exists && LoadJsonObject(path, meta.value);
  return meta;
}

std::string KindLine(const TMetaSource& source) {
  if (!source.exists) return {};
  const std::string note = JsonFieldText(source.object(), "kind_note", kKindNoteCap);
  if (note.empty()) return {};
  // The note decides whether there is a line at all; the label is `kind_name` when set, else
  // `kind`. With kind "code" and the note "Run the tests" the line is "[Project kind: code] Run
  // the tests".
  const char* key = IsJsonSet(Member(source.object(), "kind_name")) ? "kind_name" : "kind";
  return "[Project kind: " + JsonFieldText(source.object(), key, kKindNameCap) + "] " + note;
}

std::string MetaText(const TPromptOptions& o) {
  const bool standalone = o.project == "_standalone";
  const TMetaSource chat = LoadMeta(Join(o.project_dir, ".chat_meta/" + ChatSlug(o.chat_name) + ".json"));
  TMetaSource project;
  // For a standalone chat `project` keeps its defaults, so its goal and description come out empty
  // below, and the kind is taken from the chat's own file.
  if (!standalone) project = LoadMeta(Join(o.project_dir, ".velmora_project.json"));
  std::string goal = JsonFieldText(chat.object(), "goal", kGoalCap);
  // The chat's own goal wins; the project's goal only fills a gap.
  if (goal.empty() && project.exists) goal = JsonFieldText(project.object(), "goal", kGoalCap);

  std::string text = goal.empty() ? "" : "[Project goal] " + goal;
  const std::string kind = KindLine(standalone ? chat : project);
  if (!kind.empty()) text = JoinLines(text, kind);
  const std::string chat_desc = JsonFieldText(chat.object(), "description", kDescriptionCap);
  // A description goes to the agent only when its file also sets `desc_send` to true.
  if (IsTrue(chat.object(), "desc_send") && !chat_desc.empty()) {
    text = JoinLines(text, "[Chat description] " + chat_desc);
  }
  const std::string project_desc = JsonFieldText(project.object(), "description", kDescriptionCap);
  if (IsTrue(project.object(), "desc_send") && !project_desc.empty()) {
    text = JoinLines(text, "[Project description] " + project_desc);
  }
  return text;
}

std::string ContextBlock(const TPromptOptions& o) {
  const std::string path = Join(o.project_dir, "VELMORA.md");
  struct stat st {};
  if (o.project_dir.empty() || ::stat(path.c_str(), &st) != 0) return {};
  std::string text = CleanText(TruncateText(ReadOrEmpty(path), kContextCap));
  // The notice depends on the size on disk, not on the cleaned text: a file of 8192 bytes gets
  // none, one of 8193 does.
  if (st.st_size > static_cast<off_t>(kContextCap)) text += "\n[... VELMORA.md truncated at 8 KB]";
  return "[Project context — from VELMORA.md]\n" + text + "\n[End project context]";
}

std::string ProfileBlock(const TPromptOptions& o) {
  const std::string path = Join(o.data_dir, "profile.md");
  if (!FileHasContent(path) || PathExists(Join(o.data_dir, "profile_enabled"), ELinks::Follow)) return {};
  const std::string text = CleanText(TruncateText(ReadOrEmpty(path), kProfileCap));
  // A file of nothing but line feeds or NULs passes the size test yet cleans to nothing, and would
  // leave a heading over an empty block.
  if (text.empty()) return {};
  return "[About the person you are working with]\n" + text + "\n[End profile]";
}

// The compact-supplier list as one text; "" when an element is an array or
// an object.
std::string CompactList(const Json& config) {
  const Json* list = config.is_object() ? Member(&config, "compact_suppliers") : nullptr;
  if (!IsJsonSet(list) || !list->is_array()) return {};
  std::string text;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    if (element.is_array() || element.is_object()) return {};
    // The list becomes one string that the caller splits again, so an element "a b" counts as two
    // words, and a null adds nothing but a space, which the splitter ignores.
    if (i > 0) text += ' ';
    if (element.is_string()) text += element.get_ref<const std::string&>();
    else if (!element.is_null()) text += element.dump();
  }
  return text;
}

std::string DirectivesBlock(const TPromptOptions& o) {
  const std::string config_path = Join(o.data_dir, "directives_config.json");
  Json config;
  if (PathExists(config_path, ELinks::Follow)) {
    // A config file that is present but unreadable as JSON, or is neither an object nor null,
    // switches the directives off. With no file, or with null, they stay on, and only a literal
    // false in `enabled` disables them.
    if (!TryParseJson(ReadOrEmpty(config_path), config)) return {};
    if (!config.is_null() && !config.is_object()) return {};
    const Json* enabled = Member(config.is_object() ? &config : nullptr, "enabled");
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) return {};
  }
  bool compact = false;
  for (const std::string& word : SplitWords(CompactList(config))) compact = compact || word == o.agent;
  std::string path = Join(o.data_dir, "directives_" + o.agent + ".md");
  // The agent's own file comes first, then the compact global one if the agent is listed and that
  // file has content, then the full global one. An empty file counts as missing, so it does not
  // hide the next choice.
  if (!FileHasContent(path)) {
    const std::string compact_path = Join(o.data_dir, "directives_global_compact.md");
    path = compact && FileHasContent(compact_path) ? compact_path : Join(o.data_dir, "directives_global.md");
  }
  if (!FileHasContent(path)) return {};
  const std::string text = CleanText(TruncateText(ReadOrEmpty(path), kDirectivesCap));
  return "[Global directives — always apply]\n" + text + "\n[End global directives]";
}

std::string GeminiVendor(const std::string& supplier) {
  if (supplier.empty() || supplier == "gemini") return "Google Gemini";
  if (supplier == "groq_build" || supplier == "groq") return "Groq";
  // The wildcard forms match anywhere in the name, so "my_huggingface_2" is HuggingFace too; names
  // that fit no case are shown as they are.
  if (SupplierMatches("*huggingface*", supplier) || supplier == "hf") return "HuggingFace";
  if (SupplierMatches("*cloudflare*", supplier)) return "Cloudflare";
  return supplier;
}

std::string IdentityLine(const TPromptOptions& o) {
  // Agents without a branch below are named by their own identifier and get no model. An empty
  // model or "auto" is left out as well, since neither names a particular model.
  std::string vendor = o.agent, model;
  if (o.agent == "claude") {
    vendor = "Anthropic Claude";
    model = o.claude_model;
  } else if (o.agent == "gemini") {
    vendor = GeminiVendor(o.cli_supplier);
    model = o.gemini_model;
  } else if (o.agent == "ollama") {
    vendor = "a local Ollama model";
    model = o.model;
  }
  std::string line = "[Identity] You are running inside AI Velmora on " + vendor;
  if (!model.empty() && model != "auto") line += " (model: " + model + ")";
  return line +
         ". If asked which model or company you are, answer truthfully with this; do not claim "
         "to be a different model or company.";
}

// Earlier turns, retrieved context and the task, after the system part.
std::string Conversation(const TPromptOptions& o, const TPromptOptions& in, const char* user_prefix) {
  std::string text;
  if (!in.history.empty()) text += in.history + "\n\n";
  if (!in.rag.empty()) {
    // Outside the "xml" style both tags are empty, and the two line feeds leave a blank line
    // between the context and the task.
    text += StyleTag(o.prompt_style, "context") + in.rag + "\n" + StyleTag(o.prompt_style, "context", true) + "\n";
  }
  return text + StyleTag(o.prompt_style, "task") + user_prefix + in.user + "\n" +
         StyleTag(o.prompt_style, "task", true);
}

// The blocks shared by both layouts, after the first text and the identity.
std::string StandingBlocks(const TPromptOptions& o, const TPromptOptions& in, const std::string& head) {
  // Both layouts rely on this order: the guide, the identity line, then the blocks. Each builder
  // returns "" when it has nothing to say, and AddBlock then adds neither text nor spacing.
  std::string text = head + "\n\n" + IdentityLine(o) + "\n";
  AddBlock(text, DirectivesBlock(o));
  AddBlock(text, ProfileBlock(o));
  AddBlock(text, MetaText(o));
  AddBlock(text, ContextBlock(o));
  if (o.agent == "ollama") AddBlock(text, in.caps);
  AddBlock(text, in.workers);
  AddBlock(text, in.tools);
  return text;
}

// Sets the message and returns the failure code in one step, so callers can write `return
// Fail(...)`.
int Fail(std::string& error, const char* text) {
  error = text;
  return 2;
}

}  // namespace

bool FillPromptOptions(const TParams& p, TPromptOptions& o, TPromptFiles& f, std::string& complaint) {
  auto opt = [&p](const char* name, const char* def = "") {
    // An option given with an empty value counts as absent and takes the default.
    const std::string value = GetOption(p, name, "");
    return value.empty() ? std::string(def) : value;
  };
  o = TPromptOptions{};
  o.agent = opt("--agent");
  o.project = opt("--project");
  o.project_dir = opt("--project-dir");
  o.chat_name = opt("--chat-name", "default");
  o.data_dir = opt("--data-dir");
  o.cli_supplier = opt("--cli-supplier");
  o.claude_model = opt("--claude-model");
  o.gemini_model = opt("--gemini-model");
  o.model = opt("--model");
  o.prompt_style = opt("--prompt-style", "plain");
  // The values are matched to the struct's members by position, so a change in the order of either
  // list must be made in both.
  f = TPromptFiles{opt("--user-file"),  opt("--history-file"), opt("--rag-file"),  opt("--workers-file"),
                   opt("--tools-file"), opt("--caps-file"),    opt("--crud-file"), opt("--style-file"),
                   opt("--out"),        opt("--sys-out")};
  // The style and CRUD files are not required here, because which one is needed depends on the
  // agent; AssemblePrompt checks that.
  if (o.agent.empty() || o.project_dir.empty() || o.data_dir.empty() || f.user.empty() || f.out.empty()) {
    complaint = "prompt needs --agent --project-dir --data-dir --user-file --out";
    return false;
  }
  return true;
}

int AssemblePrompt(const TPromptOptions& o, TAssembledPrompt& assembled, std::string& error) {
  error.clear();
  assembled = TAssembledPrompt{};
  const bool claude = o.agent == "claude";
  if (claude && o.style.empty()) return Fail(error, "style guide file missing");
  if (!claude && o.crud.empty()) return Fail(error, "CRUD system prompt file missing");
  if (claude) {
    assembled.prompt = StandingBlocks(o, o, o.style) + "\n" + Conversation(o, o, "");
    return 0;
  }
  assembled.system = StandingBlocks(o, o, o.crud);
  // The system text is repeated in full, so the prompt is complete even when used by itself.
  assembled.prompt = assembled.system + "\n" + Conversation(o, o, "User: ");
  return 0;
}

// Takes the options by value because the loaded texts are written into them; the caller's copy
// keeps its fields.
int AssemblePromptFiles(TPromptOptions o, const TPromptFiles& f, std::string& error) {
  error.clear();
  // The user file has to exist but may be empty, unlike the optional texts, which are simply left
  // out.
  if (!PathExists(f.user, ELinks::Follow)) return Fail(error, "user prompt file not found");
  if (f.out.empty()) return Fail(error, "no output file");
  o.user = ReadFileIfPresent(f.user);
  o.history = ReadIfContent(f.history);
  o.rag = ReadIfContent(f.rag);
  o.workers = ReadIfContent(f.workers);
  o.tools = ReadIfContent(f.tools);
  o.caps = ReadIfContent(f.caps);
  o.crud = ReadIfContent(f.crud);
  o.style = ReadIfContent(f.style);
  TAssembledPrompt assembled;
  if (AssemblePrompt(o, assembled, error) != 0) return 2;
  // Tested before either write, so a missing system path does not leave a prompt file without its
  // system text.
  if (o.agent != "claude" && f.sys_out.empty()) return Fail(error, "no system output file");
  if (o.agent != "claude") WriteFileText(f.sys_out, assembled.system);
  WriteFileText(f.out, assembled.prompt);
  return 0;
}

int PromptMode(const TModeContext& context) {
  TPromptOptions options;
  TPromptFiles files;
  std::string complaint;
  if (!FillPromptOptions(context.params, options, files, complaint)) {
    std::cerr << complaint + "\n";
    return 2;
  }
  std::string error;
  const int code = AssemblePromptFiles(options, files, error);
  ReportMessage("vlmengine prompt: ", error);
  return code;
}

std::string JsonFieldText(const Json* object, const std::string& key, size_t cap) {
  const Json* member = object ? Member(object, key.c_str()) : nullptr;
  if (!IsJsonSet(member)) return {};
  std::string text = member->is_string() ? RepairUtf8(member->get_ref<const std::string&>()) : PrettyJson(*member, 0);
  // The cap applies in bytes to the text plus one line feed, which CleanText removes again. With a
  // cap of 60, a text of 60 bytes still survives whole, and one of 61 loses its last byte.
  return CleanText(TruncateText(text + "\n", cap));
}

// Gives the file name under .chat_meta: "My Chat" becomes "my_chat", so names that differ only in
// ASCII case or in space against underscore share one file.
std::string ChatSlug(std::string_view name) {
  std::string slug(name);
  for (char& c : slug) {
    c = c == ' ' ? '_' : AsciiLowerChar(c);
  }
  return slug;
}

bool SupplierMatches(std::string_view pattern, std::string_view name) {
  // At least one character must stand between the stars; "**" is therefore compared literally
  // rather than matching every name. Case matters in both branches.
  if (pattern.size() >= 3 && pattern.front() == '*' && pattern.back() == '*') {
    return name.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  return pattern == name;
}

std::string StyleTag(const std::string& style, const std::string& name, bool closing) {
  if (style != "xml") return {};
  return (closing ? "</" : "<") + name + ">\n";
}

void AddBlock(std::string& text, const std::string& block) {
  // Assuming the text so far ends in a line feed, the leading one makes a blank line: "H\n" plus
  // block "B" gives "H\n\nB\n".
  if (!block.empty()) text += "\n" + block + "\n";
}
