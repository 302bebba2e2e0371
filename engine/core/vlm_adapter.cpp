/*
 * Loads adapter definitions from a folder of JSON files and turns one of them plus a run request
 * into program arguments, limits and secret values. LoadDirectory parses each file and hands the
 * JSON to a TAdapter, which copies the common strings out and keeps the whole definition for later
 * lookups. For a run, BuildArgv passes the base, session and tier arrays through AppendArgs, which
 * expands placeholders and drops groups whose condition fails. The caller must check its result,
 * because a tier without a mapping is refused. Limits and secrets are looked up separately, on
 * each call.
 */
#include "core/vlm_adapter.hpp"

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

namespace {

const char kDefaultTier[] = "read_only";
const int32_t kDefaultTimeoutS = 600;
const int32_t kDefaultMaxOutputKB = 8192;

// Only the three names below can hold arguments back, each when its request field is empty. Any
// other name, or a "when" that is not a string, leaves the arguments in.
bool ConditionHolds(const Json& when, const TRunRequest& request) {
  if (!when.is_string()) return true;
  const std::string& cond = when.get_ref<const std::string&>();
  if (cond == "model") return !request.model.empty();
  if (cond == "session") return !request.session.empty();
  if (cond == "cwd") return !request.cwd.empty();
  return true;
}

void AppendConditional(const Json& element, const TRunRequest& request, TArgList& out) {
  const Json* when = JsonMember(element, "when");
  if (when && !ConditionHolds(*when, request)) return;
  const Json* inner = JsonMember(element, "args");
  if (!inner || !inner->is_array()) return;
  for (const Json& arg : *inner) {
    if (arg.is_string()) {
      out.push_back(ExpandPlaceholders(arg.get_ref<const std::string&>(), request));
    } else if (arg.is_number_integer()) {
      // Unsigned values are read as such because those above the int64_t maximum, like
      // 18446744073709551615, would otherwise turn negative.
      out.push_back(arg.is_number_unsigned() ? std::to_string(arg.get<uint64_t>())
                                             : std::to_string(arg.get<int64_t>()));
    }
  }
}

// A JSON number as a 32-bit integer (fractions truncated, clamped to range);
// false for anything that is not a number.
bool NumberToInt32(const Json& value, int32_t& out) {
  const double lo = std::numeric_limits<int32_t>::min();
  const double hi = std::numeric_limits<int32_t>::max();
  double v;
  // This test must come first: is_number_integer() is also true for unsigned values, and a huge
  // one read as int64_t would become negative. Here 4294967296 gives 2147483647.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    out = u > static_cast<uint64_t>(hi) ? static_cast<int32_t>(hi) : static_cast<int32_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    v = static_cast<double>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    v = std::trunc(value.get<double>());
    // NaN fails both comparisons of the clamp below and would reach the cast, whose result is then
    // undefined.
    if (std::isnan(v)) return false;
  } else {
    return false;
  }
  // The clamp comes before the cast, since converting an out-of-range double to int32_t is
  // undefined. 1e12 gives 2147483647.
  out = static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
  return true;
}

// A positive request value wins, then a number under "limits" in the definition, then `def`. With
// 0 requested and 90.7 in the definition the result is 90. The definition's number is returned as
// it is, even at 0 or below.
int32_t EffectiveLimit(int32_t requested, const Json& definition, const char* key, int32_t def) {
  if (requested > 0) return requested;
  const Json* limits = JsonMember(definition, "limits");
  const Json* member = limits ? JsonMember(*limits, key) : nullptr;
  int32_t value;
  if (member && NumberToInt32(*member, value)) return value;
  return def;
}

bool IsDirectoryEntry(const std::string& folder, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type == DT_REG) return false;
  // Symbolic links and file systems that report no type need stat, which follows links. `folder`
  // must end in "/" for the joined path to be right. A failed stat counts as no directory, so a
  // dangling link goes on to the open call and is reported there.
  struct stat st {};
  return ::stat((folder + entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    error = "cannot open adapter file " + path + ": " + ErrnoText();
    return false;
  }
  TReadAllResult got = ReadAllFd(fd.Get(), SIZE_MAX);
  text += got.data;
  if (!got.ok) error = "cannot read adapter file " + path + ": " + ErrnoText(got.err);
  return got.ok;
}

std::string SkipReason(std::string_view text, const std::string& parse_error) {
  // A file of nothing but white space gets this plain reason instead of the parser's message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "empty file";
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  const size_t bracket = parse_error.find("] ");
  if (!parse_error.empty() && parse_error[0] == '[' && bracket != std::string::npos) {
    return parse_error.substr(bracket + 2);
  }
  return parse_error;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  // The size test must come first; for a text shorter than the tail the subtraction would wrap
  // around and substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string AdapterDirectory(const TParams& params) {
  std::string dir = GetOption(params, "--adapters", "");
  // An empty option counts as not given, and so does an empty environment variable below. Values
  // from either are returned as written; only the built-in path is normalised, so
  // "/opt/x/bin/../adapters" becomes "/opt/x/adapters".
  if (!dir.empty()) return dir;
  const char* env = std::getenv("VLMENGINE_ADAPTERS");
  if (env && *env) return env;
  return std::filesystem::path(ProgramDir() + "/../adapters").lexically_normal().string();
}

std::string AdapterDirectory() { return AdapterDirectory(CommandLine()); }

std::string ExpandPlaceholders(std::string_view tmpl, const TRunRequest& request) {
  struct TPlaceholder {
    std::string_view name;
    const std::string* value;
  };
  // Each name includes its closing brace, so no name is the start of another and their order here
  // does not matter.
  const TPlaceholder placeholders[] = {{"{prompt}", &request.prompt},
                                       {"{model}", &request.model},
                                       {"{session}", &request.session},
                                       {"{cwd}", &request.cwd}};
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t brace = tmpl.find('{', pos);
    if (brace == std::string_view::npos) break;
    out.append(tmpl, pos, brace - pos);
    pos = brace;
    const TPlaceholder* hit = nullptr;
    for (const TPlaceholder& p : placeholders) {
      if (tmpl.substr(brace, p.name.size()) == p.name) {
        hit = &p;
        break;
      }
    }
    if (hit) {
      out += *hit->value;
      pos += hit->name.size();
    } else {
      // Only the brace is copied and the scan resumes right after it, so "{{model}" with model "m"
      // gives "{m", and an unknown "{x}" stays as it is.
      out += '{';
      ++pos;
    }
  }
  out.append(tmpl.substr(pos));
  return out;
}

void AppendArgs(const Json& elements, const TRunRequest& request, TArgList& out) {
  if (!elements.is_array()) return;
  for (const Json& element : elements) {
    if (element.is_string()) {
      // One string element is one argument, whatever spaces the inserted text holds. "{model}"
      // with no model still adds an empty argument; an object with "when": "model" leaves it out.
      out.push_back(ExpandPlaceholders(element.get_ref<const std::string&>(), request));
    } else if (element.is_object()) {
      AppendConditional(element, request, out);
    }
  }
}

TAdapter::TAdapter(Json definition) : definition_(std::move(definition)) {
  // The strings are set in the body because definition_ is declared after them and so is
  // initialised later than they are. `id` must be read before `display`, which falls back to it.
  id = JsonStr(definition_, "id");
  display = JsonStr(definition_, "display", id);
  kind = JsonStr(definition_, "kind", "agent");
  transport = JsonStr(definition_, "transport", "process");
  command = JsonStr(definition_, "command");
  url = JsonStr(definition_, "url");
  parser = JsonStr(definition_, "parser", "plain");
  prompt_via = JsonStr(definition_, "prompt_via", "arg");
  cwd_policy = JsonStr(definition_, "cwd_policy", "none");
}

bool TAdapter::HasTier(const std::string& tier) const {
  const Json* tiers = JsonMember(definition_, "tiers");
  const Json* entry = tiers ? JsonMember(*tiers, tier.c_str()) : nullptr;
  // An empty array counts as a mapping: the tier is then allowed and adds no arguments.
  return entry && entry->is_array();
}

bool TAdapter::BuildArgv(const TRunRequest& request, TArgList& argv, std::string& error) const {
  error.clear();
  argv.clear();
  TRunRequest expand = request;
  // The prompt is blanked only in the copy, which keeps its text out of the argument list when it
  // travels by standard input. A "{prompt}" element then expands to an empty string.
  if (prompt_via == "stdin") expand.prompt.clear();
  if (const Json* args = JsonMember(definition_, "args")) AppendArgs(*args, expand, argv);
  // resume_args are added only when the request continues a session; a definition without them is
  // accepted and adds nothing.
  if (!request.session.empty()) {
    const Json* session = JsonMember(definition_, "session");
    if (const Json* resume = session ? JsonMember(*session, "resume_args") : nullptr) {
      AppendArgs(*resume, expand, argv);
    }
  }
  const std::string tier = request.tier.empty() ? kDefaultTier : request.tier;
  // An unmapped tier is an error instead of falling back to the default tier, which applies only
  // when the request names none. On this path argv already holds the base and session arguments,
  // so it must not be used.
  if (!HasTier(tier)) {
    error = "adapter \"" + id + "\" has no mapping for permission tier \"" + tier +
            "\"; refusing to run with unknown rights";
    return false;
  }
  // HasTier has just found this array, so neither lookup can give null here.
  AppendArgs(*JsonMember(*JsonMember(definition_, "tiers"), tier.c_str()), expand, argv);
  return true;
}

int32_t TAdapter::TimeoutSeconds(const TRunRequest& request) const {
  return EffectiveLimit(request.timeout_s, definition_, "timeout_s", kDefaultTimeoutS);
}

int32_t TAdapter::MaxOutputKB(const TRunRequest& request) const {
  return EffectiveLimit(request.max_output_kb, definition_, "max_output_kb", kDefaultMaxOutputKB);
}

void TAdapter::CollectSecrets(std::vector<std::string>& secrets) const {
  const Json* names = JsonMember(definition_, "env_secret");
  if (!names || !names->is_array()) return;
  const Json* env = JsonMember(definition_, "env");
  for (const Json& name : *names) {
    if (!name.is_string()) continue;
    const std::string& var = name.get_ref<const std::string&>();
    // A value in the definition's "env" takes precedence over the engine's own environment. A name
    // with no value in either place adds nothing.
    std::string value = env ? JsonStr(*env, var.c_str()) : std::string();
    if (value.empty()) {
      const char* own = std::getenv(var.c_str());
      if (own) value = own;
    }
    if (!value.empty()) secrets.push_back(std::move(value));
  }
}

bool TAdapterList::LoadDirectory(const std::string& folder, std::string& error) {
  error.clear();
  const std::string prefix = EndsWith(folder, "/") ? folder : folder + "/";
  // The deleter closes the folder on each way out, including the early return on a read error.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(prefix.c_str()), ::closedir);
  if (!dir) return true;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!EndsWith(name, ".json") || IsDirectoryEntry(prefix, *entry)) continue;
    std::string text;
    // A read error ends the whole load, unlike a parse error, which skips one file. Adapters added
    // before it stay in the list.
    if (!ReadWholeFile(prefix + name, text, error)) return false;
    Json definition;
    std::string parse_error;
    if (!TryParseJson(text, definition, &parse_error)) {
      // The parser's message can quote bytes from the broken file, which need not be valid UTF-8.
      const std::string reason = SanitizeUtf8(SkipReason(text, parse_error));
      const std::string line = "adapter file " + name + " skipped: " + reason + "\n";
      std::cerr << line;
      continue;
    }
    if (definition.is_object()) Add(std::make_unique<TAdapter>(std::move(definition)));
  }
  return true;
}

const TAdapter* TAdapterList::FindAdapter(const std::string& id) const {
  // With duplicate ids the adapter loaded first wins. readdir gives no sorted order, so which file
  // that is depends on the file system.
  for (const auto& adapter : adapters_) {
    if (adapter->id == id) return adapter.get();
  }
  return nullptr;
}
