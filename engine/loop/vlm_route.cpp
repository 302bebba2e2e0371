/*
 * Works out what extra abilities an agent run is told about or given. It reads the project's
 * .velmora_caps folder, asks two web endpoints for worker and tool lists, and turns the answers
 * into prompt texts and, for gemini and claude, into settings files and skill links.
 * RouteCapabilities leads: ReadCaps and two FetchList calls gather everything first, and files are
 * changed only once none of them has refused. Strict mode stops at a refused input with code 2,
 * while lenient mode carries on with what it has. RouteCommand runs it strictly and gives the
 * three texts as assignments.
 */
#include "loop/vlm_route.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "core/vlm_https.hpp"
#include "loop/vlm_intake.hpp"
#include "loop/vlm_looputil.hpp"
#include "tools/vlm_text.hpp"
#include "tools/vlm_workers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

// One deadline for a whole list request: 4 s to connect plus 4 s to answer.
constexpr int32_t kRouteHttpSeconds = 8;

// An option given with an empty value counts as absent.
std::string TextOption(const TParams& params, const char* name, const std::string& def) {
  std::string value = GetOption(params, name, "");
  return value.empty() ? def : value;
}

// The list of providers goes between this head and its tail by plain concatenation, not through
// printf, so the doubled percent signs reach the agent as they stand and belong to the marker.
const char kWorkersHead[] =
    "\n[SYSTEM: Workers Auto-Route Available]\n"
    "For tasks outside your specialty (image generation, audio, niche translations,\n"
    "or when you've hit token limits), you can dispatch to online specialty workers\n"
    "by emitting a marker like:\n"
    "    %%WORKER:provider:task:prompt%%\n"
    "\n"
    "Available providers: ";
const char kWorkersTail[] =
    "\nTasks: text, translate, summary, image, image-gen, audio, code\n\n"
    "The result will be returned to you in the next turn as %%WORKER_RESULT:...%%.\n"
    "Use sparingly \u2014 only when your own capabilities don't suffice.\n";
const char kToolsHead[] =
    "\n[SYSTEM: Local Tools Auto-Route Available]\n"
    "For file conversions and transformations (media, audio, transcription, document\n"
    "formats, ebooks, subtitles), you can dispatch to local CLI tools by emitting:\n"
    "    %%TOOL:tool:preset:input_path%%\n"
    "or with extra arguments:\n"
    "    %%TOOL:tool:preset:input_path|extra_args%%\n"
    "\n"
    "Available tool:preset pairs: ";
const char kToolsTail[] =
    "\n\nThe output path is returned in the next turn as %%TOOL_RESULT:tool:output_path%%.\n"
    "Use these for offline file operations \u2014 no internet required.\n";

// One skill to link: the id becomes the link's file name, the path its target.
struct TSkill {
  std::string id, path;
};

// What one routing run found and will do, gathered before any file changes.
struct TRoutePlan {
  // Decides what Refuse does, so it has to be set before any of the gathering steps run.
  bool lenient = false;
  std::string caps;
  // Set only in lenient mode, since strict mode refuses a gemini settings merge in ReadCaps.
  bool merge_gemini = false;
  // Kept apart from the list itself: a skills file that yields no usable entry still leads to
  // LinkSkills, which then just creates the folder.
  bool skills_present = false;
  std::vector<TSkill> skills;
};

// A missing file and an empty one are treated alike, as nothing to route.
bool Counts(const std::string& path) { return FileSizeByStat(path) > 0; }

// The mode a new file gets: 0666 less the process umask.
mode_t NewFileMode(const std::string& existing) {
  struct stat st {};
  // A file that already exists keeps its own permission bits, so replacing it does not widen or
  // narrow access.
  if (stat(existing.c_str(), &st) == 0) return st.st_mode & 07777;
  // The umask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process, and a file created by another thread in between would get 022.
  const mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

// The mode is taken from the old file before the replacement, as an argument of the same call.
void ReplaceOrThrow(const std::string& path, std::string_view text) {
  const TReplaceResult replaced = ReplaceFileAtomic(path, text, NewFileMode(path));
  if (!replaced.ok) throw EFileError(replaced.error);
}

// A failure in strict mode: the message, code 2. Lenient mode goes on.
bool Refuse(const TRoutePlan& plan, std::string& error, const char* message) {
  // False tells the caller to skip the bad item and go on; true means error is set and the caller
  // must return at once.
  if (plan.lenient) return false;
  error = message;
  return true;
}

// True when strict mode refuses the skills file (with `error` set).
bool ReadSkills(const std::string& file, TRoutePlan& plan, std::string& error) {
  const std::optional<Json> json = ParseJsonOrNil(ReadFileOrEmpty(file));
  // Text that does not parse, including that of an unreadable file, counts as no skills and is not
  // refused even in strict mode.
  if (!json) return false;
  if (!json->is_object()) return Refuse(plan, error, "skills file is not an object");
  const Json* skills = JsonMember(*json, "skills");
  if (!skills || skills->is_null()) {
    return Refuse(plan, error, "skills missing: jq errors on null");
  }
  if (!skills->is_object()) return Refuse(plan, error, "skills is not an object");
  // Lenient mode drops unusable entries one by one and keeps the rest. In strict mode the first
  // one ends the run.
  for (const auto& [id, value] : skills->items()) {
    if (!value.is_string()) {
      if (Refuse(plan, error, "a skill path is not a string")) return true;
      continue;
    }
    const std::string path = value.get<std::string>();
    // The id is later used as a file name inside the skills folder, so a slash in it would point
    // the link somewhere else.
    if (id.empty() || HasControlChar(id) || HasControlChar(path) || id.find('/') != std::string::npos) {
      if (Refuse(plan, error, "an unusable skill entry")) return true;
      continue;
    }
    plan.skills.push_back({id, path});
  }
  return false;
}

// True when strict mode refuses (with `error` set).
bool ReadCaps(const TRouteOptions& o, const std::string& caps, TRoutePlan& plan, std::string& error) {
  // Without the folder there is nothing to read and nothing to refuse. The agent name then picks
  // at most one of the three branches.
  if (!IsFolder(caps, ELinks::Follow)) return false;
  if (o.agent == "gemini" && Counts(caps + "/gemini_mcp.json")) {
    if (Refuse(plan, error, "gemini MCP settings merge is done by the Bash")) return true;
    plan.merge_gemini = true;
  } else if (o.agent == "claude" && Counts(caps + "/claude_skills.json")) {
    plan.skills_present = true;
    return ReadSkills(caps + "/claude_skills.json", plan, error);
  } else if (o.agent == "ollama" && Counts(caps + "/ollama_system_prompt.txt")) {
    plan.caps = StripNulsTrimLf(ReadFileOrEmpty(caps + "/ollama_system_prompt.txt"));
  }
  return false;
}

// One web-app endpoint that answers a list of objects.
struct TListEndpoint {
  std::string state_file{};  // the on/off state of the projects
  std::string project{};
  std::string url{};
  const char* list_key = "";
  const char* member_key = "";  // the text taken from each object
  bool sorted = false;          // sorted bytewise, without repeats
  const char* refusal = "";     // the strict mode's message for a bad member
};

// The joined list of one web-app endpoint, "" when the project is off or the
// answer is unusable. True when strict mode refuses (with `error` set).
bool FetchList(const TListEndpoint& endpoint, const TRoutePlan& plan, std::string& joined, std::string& error) {
  // These names bind by position, so they must follow the order in which TListEndpoint declares
  // its fields.
  const auto& [state_file, project, url, list_key, member_key, sorted, refusal] = endpoint;
  joined.clear();
  if (!IsAutoRouteProject(state_file, project)) return false;
  std::vector<std::string> names;
  bool bad = false;
  // A failed request gives an empty body, which does not parse. That ends as an empty list without
  // a refusal, so an unreachable web app does not stop a strict run.
  const bool ok = CollectMemberTexts(HttpGetInternal(url), list_key, member_key, names, bad);
  if (!bad && !ok) return false;
  // In lenient mode the names gathered before the bad member are still used: members "a", 7, "b"
  // give just "a".
  if (bad && Refuse(plan, error, refusal)) return true;
  // Sorting must come first because unique drops only neighbouring repeats: "b", "a", "b" becomes
  // "a", "b".
  if (sorted) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return CompareBytewise(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  // No names at all gives an empty text, for which RouteCapabilities writes no prompt.
  joined = JoinListText(names);
  return false;
}

// Merges the project's MCP settings into the user's own file, where the project's values win on a
// clash and all other members stay. If either side is not a JSON object, the settings are left as
// they are. A failed replacement throws EFileError, which RouteCapabilities does not catch.
void MergeGeminiSettings(const TRouteOptions& o, const std::string& caps) {
  std::error_code ec;
  std::filesystem::create_directories(o.home + "/.gemini", ec);
  const std::string settings = o.home + "/.gemini/settings.json";
  struct stat st {};
  // A first run starts from an empty object so that the merge has a target. lstat looks at the
  // entry itself, so a dangling link counts as present.
  if (lstat(settings.c_str(), &st) != 0) WriteFileText(settings, "{}\n");
  std::optional<Json> target = ParseJsonOrNil(ReadFileOrEmpty(settings));
  const std::optional<Json> source = ParseJsonOrNil(ReadFileOrEmpty(caps + "/gemini_mcp.json"));
  if (!target || !source || !target->is_object() || !source->is_object()) return;
  MergeJsonObjects(*target, *source);
  ReplaceOrThrow(settings, PrettyJson(*target) + "\n");
}

// Copies the file's text without parsing it. A failed replacement is swallowed, so the run goes on
// without the updated file.
void CopyClaudeMcp(const TRouteOptions& o, const std::string& caps) {
  if (!Counts(caps + "/claude_mcp.json")) return;
  try {
    ReplaceOrThrow(o.project_dir + "/.mcp.json", ReadFileOrEmpty(caps + "/claude_mcp.json"));
  } catch (const EFileError&) {
  }
}

void LinkSkills(const TRouteOptions& o, const std::vector<TSkill>& skills) {
  const std::string folder = o.home + "/.claude/skills";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const TSkill& skill : skills) {
    // An entry whose target cannot be used is passed over before the old link is removed, so an
    // earlier link of that name survives.
    if (skill.path.empty() || !IsNonFolder(skill.path)) continue;
    const std::string link = folder + "/" + skill.id + ".md";
    // A real folder under the link's name is left alone, while a link to a folder is not followed
    // and gets replaced below.
    if (IsFolder(link, ELinks::NoFollow)) continue;
    // symlink fails when the name is taken, so the earlier file or link has to go first.
    unlink(link.c_str());
    if (symlink(skill.path.c_str(), link.c_str()) != 0) {
      // Left without a link; the agent runs without that skill.
    }
  }
}

}  // namespace

// Empty values fall back to the defaults too. Agent, project folder and data folder have no
// default, and RouteCapabilities refuses a run without them.
TRouteOptions FillRouteOptions(const TParams& p) {
  TRouteOptions o;
  const char* home = std::getenv("HOME");
  o.agent = TextOption(p, "--agent", "");
  o.project = TextOption(p, "--project", "default");
  o.project_dir = TextOption(p, "--project-dir", "");
  o.data_dir = TextOption(p, "--data-dir", "");
  o.base_url = TextOption(p, "--base-url", "http://localhost/velmora");
  o.home = TextOption(p, "--home", home ? home : "");
  return o;
}

// Returns 0 with the three texts, any of which may be empty, or 2 with error set and all three
// empty.
int RouteCapabilities(const TRouteOptions& o, bool lenient, std::string& caps_prompt, std::string& workers_prompt,
                      std::string& tools_prompt, std::string& error) {
  caps_prompt.clear();
  workers_prompt.clear();
  tools_prompt.clear();
  error.clear();
  if (o.agent.empty() || o.project_dir.empty() || o.data_dir.empty()) {
    error = "missing option";
    return 2;
  }
  // The endpoint paths below start with a slash, so trailing ones are cut here: a base ending in
  // "velmora//" becomes "velmora".
  std::string base = o.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string caps = o.project_dir + "/.velmora_caps";
  TRoutePlan plan;
  plan.lenient = lenient;
  std::string workers, tools;
  // The order matters: a refusal in the folder spares both requests, and one in the worker list
  // spares the second. None of these steps changes a file.
  if (ReadCaps(o, caps, plan, error) ||
      FetchList({.state_file = o.data_dir + "/workers_state.json",
                 .project = o.project,
                 .url = base + "/workers.php?action=models",
                 .list_key = "models",
                 .member_key = "provider",
                 .sorted = true,
                 .refusal = "a provider is not a string"},
                plan, workers, error) ||
      FetchList({.state_file = o.data_dir + "/tools_state.json",
                 .project = o.project,
                 .url = base + "/tools.php?action=presets",
                 .list_key = "presets",
                 .member_key = "value",
                 .refusal = "a preset value is not a string"},
                plan, tools, error)) {
    return 2;
  }
  // Changes to files start here, after the last point where this function can return 2.
  if (plan.merge_gemini) MergeGeminiSettings(o, caps);
  if (o.agent == "claude" && IsFolder(caps, ELinks::Follow)) {
    CopyClaudeMcp(o, caps);
    if (plan.skills_present) LinkSkills(o, plan.skills);
  }
  caps_prompt = plan.caps;
  // A list that comes down to the single word "null" is treated like an empty one and gives no
  // prompt.
  if (!workers.empty() && workers != "null") workers_prompt = kWorkersHead + workers + kWorkersTail;
  if (!tools.empty() && tools != "null") tools_prompt = kToolsHead + tools + kToolsTail;
  return 0;
}

// Runs in strict mode. On a refusal the text stays empty, so the caller never gets part of the
// assignments.
int RouteCommand(const TRouteOptions& options, std::string& text, std::string& error) {
  text.clear();
  std::string caps, workers, tools;
  const int code = RouteCapabilities(options, false, caps, workers, tools, error);
  if (code != 0) return code;
  AppendAssignment(text, "OLLAMA_CAPS_PROMPT", caps);
  AppendAssignment(text, "WORKERS_AUTO_PROMPT", workers);
  AppendAssignment(text, "TOOLS_AUTO_PROMPT", tools);
  return 0;
}

int RouteMode(const TModeContext& context) {
  std::string text, error;
  const int code = RouteCommand(FillRouteOptions(context.params), text, error);
  ReportMessage("vlmengine route: ", error);
  // Nothing goes to standard output unless the run succeeded, so whoever reads the assignments
  // sees all three or none.
  if (code == 0) std::cout << text << std::flush;
  return code;
}

// Callers cannot tell an unreadable file from an empty one; both end as text that ParseJsonOrNil
// turns down.
std::string ReadFileOrEmpty(const std::string& path) {
  std::string text;
  if (!TryReadFileText(path, text)) return {};
  return text;
}

// Follows links, so the size is that of the target; a path that cannot be examined gives 0.
int64_t FileSizeByStat(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool HasControlChar(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would be
  // negative and count as control characters.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

std::optional<Json> ParseJsonOrNil(std::string_view text) {
  Json value;
  if (!TryParseJson(text, value)) return std::nullopt;
  return value;
}

// Both values must be objects. {"a":{"x":1},"b":2} merged with {"a":{"y":3},"b":4} gives
// {"a":{"x":1,"y":3},"b":4}. Arrays are replaced whole, not joined, and a null in the source
// overwrites the target's value.
void MergeJsonObjects(Json& target, const Json& source) {
  for (const auto& [name, value] : source.items()) {
    const auto it = target.find(name);
    if (it == target.end()) {
      target[name] = value;
    } else if (it->is_object() && value.is_object()) {
      MergeJsonObjects(*it, value);
    } else {
      *it = value;
    }
  }
}

// For an object the index counts members in the container's own iteration order. The pointer leads
// into the container and is good only while that lives unchanged; null means no such item.
const Json* JsonItemAt(const Json& container, size_t index) {
  if (!container.is_array() && !container.is_object()) return nullptr;
  if (index >= container.size()) return nullptr;
  auto it = container.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return &*it;
}

std::string HttpGetInternal(const std::string& url) {
  std::vector<std::string> headers;
  const std::string key = EnvText("VELMORA_INTERNAL_KEY");
  const std::string user = EnvText("VELMORA_INTERNAL_USER");
  // The key goes out only when both values are set and the address is an accepted one. Otherwise
  // the request is still made, without the two headers.
  if (!key.empty() && !user.empty() && IsAcceptedWorkerBase(url)) {
    headers.push_back("X-Velmora-Internal: " + key);
    headers.push_back("X-Velmora-User: " + user);
  }
  const THttpsResult result =
      HttpsRequest({.method = "GET", .url = url, .headers = headers, .timeout_s = kRouteHttpSeconds});
  return result.OK ? result.Body : std::string();
}

bool IsAutoRouteProject(const std::string& state_file, const std::string& project) {
  const std::optional<Json> state = ParseJsonOrNil(ReadFileOrEmpty(state_file));
  if (!state || !state->is_object()) return false;
  const Json* list = JsonMember(*state, "auto_route_projects");
  if (!list || (!list->is_array() && !list->is_object())) return false;
  // The name must appear exactly once: a project listed twice counts as off, the same as one not
  // listed.
  int count = 0;
  for (const Json& item : *list) {
    if (item.is_string() && item.get_ref<const std::string&>() == project) ++count;
  }
  return count == 1;
}

// Three outcomes: true with the names; false with bad unset for an answer of the wrong shape;
// false with bad set for a member that is not usable text. Names are appended, and those found
// before a failure stay in the list.
bool CollectMemberTexts(std::string_view json_text, const std::string& list_key, const std::string& member_key,
                        std::vector<std::string>& names, bool& bad) {
  bad = false;
  const std::optional<Json> json = ParseJsonOrNil(json_text);
  if (!json || !json->is_object()) return false;
  const auto list = json->find(list_key);
  // A list that is absent, null or false is a valid answer with no names.
  if (list == json->end() || list->is_null() || (list->is_boolean() && !list->get<bool>())) {
    return true;
  }
  if (!list->is_array() && !list->is_object()) return false;
  for (const Json& item : *list) {
    if (item.is_null()) {
      // A null item still takes a place as an empty name, so "a", null, "c" is joined as "a, , c"
      // when the list is not sorted.
      names.emplace_back();
      continue;
    }
    if (!item.is_object()) return false;
    const auto member = item.find(member_key);
    if (member == item.end() || member->is_null()) {
      names.emplace_back();
    } else if (member->is_string() && member->get_ref<const std::string&>().find('\0') == std::string::npos) {
      names.push_back(member->get<std::string>());
    } else {
      // Numbers, nested values and strings holding a NUL end up here. FetchList refuses on this
      // flag in strict mode.
      bad = true;
      return false;
    }
  }
  return true;
}

std::string JoinListText(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

// Gives -1, 0 or 1. Bytes are compared unsigned, so non-ASCII text sorts after ASCII, and a
// shorter text comes before a longer one that starts with it: "ab" before "abc".
int CompareBytewise(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
