/*
 * Turns the process environment, JSON settings and key files into the loop's configuration, then
 * into the values of one request, and provides the temporary files and captured child runs around
 * it. ConfigureLoopStart comes first; the slot, Claude and key functions then fill a TRequestRun,
 * RequestEnvironment renders its fields as NAME=value entries, and ApplyRequestEnvironment writes
 * those into the process. Settings that are missing or do not parse fall back to defaults instead
 * of failing, while a temporary file or trust entry that cannot be written throws EFileError.
 * Shared state is the process environment and one lazily made private temporary folder, whose lock
 * tells a later loop whether its owner still lives.
 */
#include "loop/vlm_loopenv.hpp"

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/random_hex.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_proc.hpp"
#include "loop/vlm_looputil.hpp"
#include "loop/vlm_route.hpp"
#include "tools/vlm_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Every space, tab, line feed, vertical tab, form feed and carriage return
// removed, wherever it stands.
std::string WithoutWhiteSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Tab to carriage return are the contiguous codes 9 to 13. Bytes from 0x80 up are kept whether
    // char is signed or not: as negative values they are below tab, as positive ones above
    // carriage return.
    if (c != ' ' && (c < '\t' || c > '\r')) out += c;
  }
  return out;
}

// Looks at the link itself, so a link whose target is gone still counts.
bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder without its last path component and without a trailing "/".
std::string ParentFolder(const std::string& path) {
  // "/a//b/" becomes "/a//b", is cut at its last slash to "/a/" and ends as "/a". A folder
  // directly under the root gives an empty text, so that appending "/name" still forms a correct
  // path.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  p.resize(slash);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A missing file, or one holding nothing but white space, leaves a value inherited from the loop's
// own environment in place. Removing the white space also drops the line feed an editor puts after
// the key.
void SetFromKeyFile(const std::string& file, const std::string& name) {
  if (!PathExists(file, ELinks::Follow)) return;
  const std::string key = WithoutWhiteSpace(ReadFileOrEmpty(file));
  if (!key.empty()) SetEnvValue(name, key);
}

// Without the file the inherited OLLAMA_ values stay. A file that exists but does not parse gives
// a null root, so the three defaults are set over them.
void ApplyOllamaConfig(const std::string& data_dir) {
  const std::string file = data_dir + "/ollama_config.json";
  if (!PathExists(file, ELinks::Follow)) return;
  const std::optional<Json> config = ReadJsonFile(file);
  const Json* root = config ? &*config : nullptr;
  SetEnvValue("OLLAMA_KEEP_ALIVE", JsonTextDefault(JsonMember(root, "keep_alive"), "5m"));
  SetEnvValue("OLLAMA_NUM_PARALLEL", JsonTextDefault(JsonMember(root, "num_parallel"), "1"));
  SetEnvValue("OLLAMA_MAX_LOADED_MODELS", JsonTextDefault(JsonMember(root, "max_loaded"), "1"));
}

const char kPrivateTmpPrefix[] = "velmora_loop_";
const char kPrivateTmpLock[] = ".owner.lock";

// A relative TMPDIR is ignored, because it would name another place each time the loop changes its
// working folder.
std::string TmpBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base == '/' ? base : "/tmp";
}

// The one private folder of this process for temporary files; removed at
// exit when it is empty. Its lock file stays locked while the process
// lives, so a later loop can tell the folder of a killed one.
class TPrivateTmp {
 public:
  ~TPrivateTmp() {
    if (path_.empty()) return;
    // The lock file has to go first, since rmdir refuses a folder that still has an entry. For the
    // same reason a temporary file still in use or left behind keeps the folder.
    unlink((path_ + "/" + kPrivateTmpLock).c_str());
    rmdir(path_.c_str());
  }
  // Checked at every use, so a folder that something else removed during the loop's long life is
  // made again under a new name.
  const std::string& Path() {
    if (path_.empty() || !IsFolder(path_, ELinks::Follow)) Make();
    return path_;
  }

 private:
  // mkdtemp fills in the six X and creates the folder for this user only. Failing to open or lock
  // the lock file is not an error; the folder is still used.
  void Make() {
    std::string pattern = TmpBase() + "/" + kPrivateTmpPrefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) {
      throw EFileError("cannot create a private temporary folder: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
    // The kernel drops the lock when the last descriptor of this open file closes, which also
    // happens on SIGKILL. Close-on-exec keeps a started agent from inheriting it; otherwise an
    // agent that outlived the loop would make the folder look owned.
    lock_.Reset(open((path_ + "/" + kPrivateTmpLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock_.Valid()) flock(lock_.Get(), LOCK_EX | LOCK_NB);
  }
  std::string path_;
  UniqueFd lock_;
};

// Made on the first call, so a process that needs no temporary file creates no folder. The
// destructor runs on a normal exit, not when a signal kills the process.
TPrivateTmp& PrivateTmp() {
  static TPrivateTmp tmp;
  return tmp;
}

// A folder of ours whose owner no longer holds its lock.
bool IsDeadLoopFolder(const std::string& path) {
  struct stat st {};
  // lstat makes a symbolic link fail the folder test, so a link with a matching name is not taken
  // for a loop's folder.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // A folder without a lock file is not counted as dead and stays. The non-blocking open keeps a
  // FIFO of that name from stalling start-up.
  UniqueFd lock(open((path + "/" + kPrivateTmpLock).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.Valid()) return false;
  // flock conflicts between separate opens even within one process, so this loop's own locked
  // folder is not reported as dead either.
  return flock(lock.Get(), LOCK_EX | LOCK_NB) == 0;
}

std::string TempPattern(const std::string& prefix) { return PrivateTmp().Path() + "/" + prefix + "XXXXXX"; }

// The path with "." and ".." resolved against the real path of its longest
// existing head, so a folder that does not exist yet can still be placed.
std::string PlacedPath(const std::string& path) {
  // An error gives an empty path, which IsInside takes as not inside, so a path that cannot be
  // resolved is refused.
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return "";
  return p.lexically_normal().string();
}

bool IsInside(const std::string& inner, const std::string& outer) {
  if (inner.empty() || outer.empty()) return false;
  if (inner == outer) return true;
  // The added slash makes the comparison stop at a component border: "/data/u10" is not inside
  // "/data/u1", but "/data/u1/x" is. An outer folder of "/" already ends in one and is used as it
  // is.
  const std::string head = outer.back() == '/' ? outer : outer + "/";
  return inner.compare(0, head.size(), head) == 0;
}

std::string UserOfDataFolder(const std::string& data_folder) {
  // The first "/users/" decides. In "/d/users/u1/x" it is found at 2, the name starts at 2 + 7 = 9
  // and ends before the slash at 11, giving "u1".
  const size_t at = data_folder.find("/users/");
  if (at == std::string::npos) return "";
  const size_t from = at + 7;
  const size_t end = data_folder.find('/', from);
  return data_folder.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// ASCII letters, digits, "-" and "_" only, and at least one of them; an empty result of
// UserOfDataFolder therefore fails here.
bool IsUserName(const std::string& user) {
  if (user.empty()) return false;
  for (char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Writes a new key so that no reader ever sees a part of one and a key made
// by another loop at the same moment is never replaced.
void CreateInternalKey(const std::string& key_file) {
  std::string hex;
  if (!RandomHex(32, hex)) return;
  const std::string temp = key_file + ".new." + std::to_string(getpid());
  // A file left by an earlier process with the same pid would make the O_EXCL open below fail.
  unlink(temp.c_str());
  {
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd.Valid()) return;
    // fchmod is needed because the umask may have taken bits from the mode given to open. The key
    // is synced before it gets its final name, and a short write counts as a failure.
    const bool written = fchmod(fd.Get(), 0640) == 0 &&
                         write(fd.Get(), hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) &&
                         fsync(fd.Get()) == 0;
    if (!written) {
      unlink(temp.c_str());
      return;
    }
  }
  // link fails with EEXIST instead of replacing, so of two loops racing here the first key stands.
  // Only an existing empty file, which holds no key to lose, is replaced by rename.
  if (link(temp.c_str(), key_file.c_str()) != 0 && errno == EEXIST && FileSizeByStat(key_file) == 0) {
    rename(temp.c_str(), key_file.c_str());
  }
  // After a link this removes the second name of the key file; after a rename there is nothing
  // left to remove.
  unlink(temp.c_str());
}

void TrustFolder(const std::string& agent_uc, const std::string& config_file, const std::string& folder) {
  const std::string text = ReadFileOrEmpty(config_file);
  // A plain text search: once the quoted folder stands anywhere in the file, nothing is changed,
  // so an existing entry keeps whatever it says and the file is not rewritten for every request.
  if (text.find("\"" + folder + "\"") != std::string::npos) return;
  std::optional<Json> doc = ParseJsonOrNil(text);
  // Text that does not parse to an object is left alone rather than overwritten, so the folder
  // then gets no entry.
  if (!doc || !doc->is_object()) return;
  auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) {
    doc->erase("projects");
    (*doc)["projects"] = Json::object();
  }
  Json& list = (*doc)["projects"];
  auto entry = list.find(folder);
  if (entry == list.end()) {
    list[folder] = Json::object();
  } else if (!entry->is_object()) {
    // Reached only when the file spells the folder with JSON escapes, since a plain spelling has
    // already returned above.
    LogError("[" + agent_uc + "] .claude.json: the entry of " + folder + " is not an object; left as it is");
    return;
  }
  Json& project = list[folder];
  project.erase("hasTrustDialogAccepted");
  project["hasTrustDialogAccepted"] = true;
  struct stat st {};
  // The replacement is a new file, so the permission bits of the old one are carried over; 0600
  // serves when they cannot be read.
  const mode_t mode = stat(config_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const TReplaceResult replaced = ReplaceFileAtomic(config_file, PrettyJson(*doc) + "\n", mode);
  if (!replaced.ok) throw EFileError(replaced.error);
}

// The folder gets a link and not a copy, so a login renewed in the home folder is seen here at
// once. Credentials already present in the folder are kept.
void LinkCredentials(const std::string& home, const std::string& folder) {
  const std::string source = home + "/.claude/.credentials.json";
  const std::string target = folder + "/.credentials.json";
  if (PathExists(source, ELinks::Follow) && !PathExists(target, ELinks::Follow)) {
    // A link whose target is gone counts as missing above, yet its name would make symlink fail.
    unlink(target.c_str());
    if (symlink(source.c_str(), target.c_str()) != 0) return;
  }
  // chmod follows links, so a link is skipped to leave the mode of the home folder's file
  // unchanged.
  if (PathExists(target, ELinks::Follow) && !IsSymlink(target)) chmod(target.c_str(), 0600);
}

// A dangling link counts as present, as writing would otherwise create its target. A failed write
// is dropped; a later reader then finds no file.
void WriteIfMissing(const std::string& path, std::string_view text) {
  if (PathExists(path, ELinks::Follow) || IsSymlink(path)) return;
  try {
    WriteFileText(path, text);
  } catch (const EFileError&) {
  }
}

}  // namespace

// ---- Environment table: the process environment itself, so getenv inside
// the engine and the environment handed to every later child agree.

void SetEnvValue(const std::string& name, const std::string& value) {
  // setenv rejects such names itself; returning early makes that a silent no-op.
  if (name.empty() || name.find('=') != std::string::npos) return;
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvValue(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return;
  unsetenv(name.c_str());
}

TLoopConfig ConfigureLoopStart(const std::string& agent) {
  TLoopConfig s;
  s.agent = agent;
  s.agent_uc = AsciiUpperCase(agent);
  s.home = EnvText("HOME");
  s.scripts_dir = s.home + "/scripts";
  s.queue_dir = EnvText("VELMORA_QUEUE_DIR", "/var/www/html/velmora/queue");
  s.reply_dir = EnvText("VELMORA_RESPONSE_DIR", "/var/www/html/velmora/responses");
  s.data_dir = EnvText("VELMORA_DATA_DIR");

  // paths.json stands beside the queue folder: for "/var/www/html/velmora/queue" it is
  // "/var/www/html/velmora/paths.json".
  const std::optional<Json> paths = ReadJsonFile(ParentFolder(s.queue_dir) + "/paths.json");
  s.projects_root = JsonTextDefault(JsonMember(paths ? &*paths : nullptr, "projects_root"), "");
  if (s.projects_root.empty()) s.projects_root = s.home + "/Software/Programing/LocalAIProjs";
  SetEnvValue("VELMORA_ROOT", s.projects_root);

  // Replaces the inherited PATH instead of extending it, so the programs found do not depend on
  // how the loop was started. The per-user folders come first and win over system ones.
  SetEnvValue("PATH", s.home + "/.npm-global/bin:" + s.home + "/.local/bin:" + s.home +
                          "/.opencode/bin:/usr/local/bin:/usr/bin:/bin");
  SetEnvValue("OLLAMA_MODELS", s.home + "/ollama/models");
  ApplyOllamaConfig(s.data_dir);
  SetEnvValue("GEMINI_CLI_TRUST_WORKSPACE", "true");
  SetEnvValue("NO_COLOR", "1");
  SetEnvValue("TERM", "dumb");
  SetFromKeyFile(s.data_dir + "/gemini_api_key.txt", "GEMINI_API_KEY");
  SetFromKeyFile(s.data_dir + "/groq_api_key.txt", "GROQ_API_KEY");
  return s;
}

void LogLine(std::string_view text) { std::cout << text << '\n' << std::flush; }

void LogError(std::string_view text) { std::cerr << text << '\n' << std::flush; }

// Standard output is collected for the caller, while standard error goes straight on to the loop's
// own, so messages show up while the child still runs.
void TCapture::OnChunk(const std::string& data, bool is_stderr) {
  if (!is_stderr) {
    text += data;
    return;
  }
  std::cerr.write(data.data(), static_cast<std::streamsize>(data.size()));
  std::cerr.flush();
}

// Returns -1 with an empty output when there is no program or it could not be started; otherwise
// the child's exit code with its output, also when that code is not 0.
int RunCaptured(const std::string& program, const std::vector<std::string>& args, bool merge_stderr,
                std::string& output, const TEnvList& extra_env) {
  output.clear();
  if (program.empty()) return -1;
  TCapture capture;
  TProcRequest request;
  request.program = program;
  request.args = args;
  request.env = extra_env;
  request.merge_stderr = merge_stderr;
  request.death_signal = SIGKILL;
  // The callback holds a reference to a local, so it must not be called once this function has
  // returned.
  request.on_chunk = [&capture](const std::string& data, bool is_stderr) { capture.OnChunk(data, is_stderr); };
  const TProcResult result = RunProcess(request);
  if (!result.started) return -1;
  output = std::move(capture.text);
  return result.exit_code;
}

// An unreadable file and one that does not parse give the same empty result, which lets callers
// treat both as having no settings.
std::optional<Json> ReadJsonFile(const std::string& path) {
  std::string text;
  if (!TryReadFileText(path, text)) return std::nullopt;
  Json value;
  if (!TryParseJson(text, value)) return std::nullopt;
  return value;
}

// Accepts null and gives null for anything but an object, so lookups can be nested without checks
// between them. The result points into the document, which must outlive it.
const Json* JsonMember(const Json* value, const std::string& name) {
  if (!value || !value->is_object()) return nullptr;
  const auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

std::string JsonTextDefault(const Json* value, const std::string& def) {
  // Missing, null and false give the default, but an empty string or 0 does not: 0 becomes "0".
  // True becomes "true", so a flag written as true or as "true" reads the same.
  if (!value || value->is_null() || (value->is_boolean() && !value->get<bool>())) return def;
  if (value->is_boolean()) return "true";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return WriteJson(*value);
}

std::string DecodeBase64Lenient(std::string_view text) { return Base64DecodePrefix(text); }

std::string UtcStampNow() { return UtcIsoStamp(UnixSeconds()); }

// The file is created and left in place to reserve the name, so the caller has to remove it; left
// there, it also keeps the private folder from being removed at exit.
std::string LoopTempName(const std::string& prefix) {
  std::string pattern = TempPattern(prefix);
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw EFileError("cannot create a temporary file: " + std::string(std::strerror(errno)));
  close(fd);
  return pattern;
}

std::string LoopTempFolder(const std::string& prefix) {
  std::string pattern = TempPattern(prefix);
  if (!mkdtemp(pattern.data())) {
    throw EFileError("cannot create a temporary folder: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

void LoadSupplierSlot(TRequestRun& s, const std::string& requested_folder) {
  // The catalog names the program that runs: only the loop's own data folder
  // or one inside it may supply it.
  std::string why;
  const std::string data_folder = RequestDataFolderAllowed(s, requested_folder, why) ? requested_folder : s.data_dir;
  if (!why.empty()) LogError("[" + s.agent_uc + "] " + why);
  // Cleared before the early returns below, so that values copied from the defaults or loaded
  // earlier cannot survive a missing catalog.
  s.slot_supplier.clear();
  s.catalog_path.clear();
  s.slot_relay.clear();
  s.slot_executable.clear();
  s.slot_prompt_style = "plain";
  if (s.agent != "claude" && s.agent != "gemini") return;
  const std::string key = s.agent == "claude" ? "primary" : "fallback";
  const std::optional<Json> slots = ReadJsonFile(data_folder + "/supplier_slots.json");
  s.slot_supplier = JsonTextDefault(JsonMember(slots ? &*slots : nullptr, key), "");
  // With no slot chosen the agent's own name is the catalog key, so claude looks up "claude".
  if (s.slot_supplier.empty()) s.slot_supplier = s.agent;

  // The file name counts before the folder: a cli_catalog.json in the loop's folder wins over a
  // cli_suppliers.json in the request's. The first file that exists is final; if it does not
  // parse, the later ones are not tried.
  for (const std::string& path : {data_folder + "/cli_catalog.json", s.data_dir + "/cli_catalog.json",
                                  data_folder + "/cli_suppliers.json", s.data_dir + "/cli_suppliers.json"}) {
    if (PathExists(path, ELinks::Follow)) {
      s.catalog_path = path;
      break;
    }
  }
  if (s.catalog_path.empty()) return;
  const std::optional<Json> catalog = ReadJsonFile(s.catalog_path);
  const Json* entry = JsonMember(catalog ? &*catalog : nullptr, s.slot_supplier);
  // A supplier without an entry ends with no executable, no relay and the plain prompt style.
  s.slot_executable = JsonTextDefault(JsonMember(entry, "binary"), "");
  s.slot_prompt_style = JsonTextDefault(JsonMember(entry, "prompt_style"), "plain");
  s.slot_relay = JsonTextDefault(JsonMember(entry, "relay"), "");
}

void LoadLocalSlot(TRequestRun& s, const std::string& data_folder) {
  s.local_provider = "ollama";
  s.local_base_url = "http://127.0.0.1:11434";
  s.local_flavour = "ollama";
  const std::optional<Json> slots = ReadJsonFile(data_folder + "/supplier_slots.json");
  if (!slots) return;
  const Json* local = JsonMember(&*slots, "local");
  const Json* nested = JsonMember(JsonMember(&*slots, "slots"), "local");
  // Chosen field by field: a value under "local" wins and "slots.local" fills the gaps, so the
  // provider may come from one and the base URL from the other.
  auto pick = [&](const std::string& name) {
    const Json* value = JsonMember(local, name);
    if (!IsJsonSet(value)) value = JsonMember(nested, name);
    return JsonTextDefault(value, "");
  };
  const std::string provider = pick("provider");
  const std::string base_url = pick("base_url");
  if (!provider.empty()) s.local_provider = provider;
  if (!base_url.empty()) {
    s.local_base_url = base_url;
    // One trailing slash is dropped, so a path starting with "/" can be appended without doubling
    // it.
    if (s.local_base_url.back() == '/') s.local_base_url.pop_back();
  }
  // Taken from the final provider, after any override: "ollama" and "dual" give "ollama", any
  // other name gives "openai".
  s.local_flavour = s.local_provider == "ollama" || s.local_provider == "dual" ? "ollama" : "openai";
}

// Both sides are resolved first, so neither ".." nor a symbolic link can pass for being inside:
// "/d/u/../../etc" becomes "/etc" and is outside "/d". The folder itself counts as inside.
bool PathInsideFolder(const std::string& path, const std::string& folder) {
  return IsInside(PlacedPath(path), PlacedPath(folder));
}

// An empty request folder is allowed, even when the loop has no data folder. On refusal the error
// holds a text for the log; otherwise it is empty.
bool RequestDataFolderAllowed(const TLoopConfig& config, const std::string& request_data, std::string& error) {
  error.clear();
  if (request_data.empty()) return true;
  const std::string& loop_data = config.data_dir;
  if (loop_data.empty()) {
    error = "the loop has no data folder to hold the request's data folder " + request_data;
    return false;
  }
  if (!PathInsideFolder(request_data, loop_data)) {
    error = "the request's data folder " + request_data + " is not inside " + loop_data;
    return false;
  }
  return true;
}

void PrepareClaudeConfig(TRequestRun& s) {
  s.claude_config_dir.clear();
  const std::string& data = s.request.req_data;
  const std::optional<Json> caps = ReadJsonFile(data + "/capabilities/global_caps.json");
  // Returning with an empty claude_config_dir makes ApplyRequestEnvironment unset
  // CLAUDE_CONFIG_DIR, so the program falls back to its usual configuration.
  if (caps && caps->is_object() && JsonTextDefault(JsonMember(&*caps, "inherit_cli_config"), "false") == "true") {
    return;
  }
  const std::string folder = data.empty() ? s.home + "/.velmora/cli_config/claude" : data + "/cli_config/claude";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!IsFolder(folder, ELinks::Follow)) return;
  LinkCredentials(s.home, folder);
  WriteIfMissing(folder + "/settings.json", "{}\n");
  // Has to exist before TrustFolder runs, which gives up on a file it cannot parse.
  WriteIfMissing(folder + "/.claude.json", "{\"projects\":{}}\n");
  for (const std::string& trusted : {s.request.project_dir, s.projects_root}) {
    if (!trusted.empty()) TrustFolder(s.agent_uc, folder + "/.claude.json", trusted);
  }
  // Set last, so an EFileError thrown by TrustFolder leaves the field empty.
  s.claude_config_dir = folder;
}

// Key and user are set together or both stay empty, and a request whose data folder names no valid
// user gets neither. The base URL is set before those checks and so does not depend on them.
void PrepareInternalKey(TRequestRun& s) {
  s.internal_key.clear();
  s.internal_user.clear();
  std::string web_root = s.queue_dir;
  if (web_root.size() >= 6 && web_root.compare(web_root.size() - 6, 6, "/queue") == 0) {
    web_root.resize(web_root.size() - 6);
  }
  // The last component of the web folder becomes the URL path: "/var/www/html/velmora/queue" loses
  // its six-character ending and gives "velmora". Without that ending the queue folder's own name
  // is used.
  s.base_url = "http://localhost/" + web_root.substr(web_root.rfind('/') + 1);
  if (s.data_dir.empty() || !IsFolder(s.data_dir, ELinks::Follow)) return;
  const std::string key_file = s.data_dir + "/internal_key";
  if (FileSizeByStat(key_file) == 0) CreateInternalKey(key_file);
  if (FileSizeByStat(key_file) <= 0) return;
  const std::string user = UserOfDataFolder(s.request.req_data);
  const std::string key = WithoutWhiteSpace(ReadFileOrEmpty(key_file));
  if (!IsUserName(user) || key.empty()) return;
  s.internal_key = key;
  s.internal_user = user;
}

TEnvList RequestEnvironment(const TRequestRun& run) {
  // A request that set no base URL leaves the one the loop started with.
  TEnvList env = {"VELMORA_INTERNAL_KEY=" + run.internal_key, "VELMORA_INTERNAL_USER=" + run.internal_user,
                  "CLAUDE_CONFIG_DIR=" + run.claude_config_dir, "VELMORA_DATA_USER=" + run.request.req_data};
  if (!run.base_url.empty()) env.push_back("VELMORA_BASE_URL=" + run.base_url);
  return env;
}

void ApplyRequestEnvironment(const TEnvList& env) {
  for (const std::string& entry : env) {
    // Split at the first "=", so a value may contain more of them: "A=b=c" sets A to "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // An entry with nothing after "=" removes the variable. That is how an empty field of this
    // request clears what the previous one set in the same process.
    if (eq + 1 == entry.size()) {
      UnsetEnvValue(name);
    } else {
      SetEnvValue(name, entry.substr(eq + 1));
    }
  }
}

void RemoveDeadLoopTempFolders() {
  const std::string base = TmpBase();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), closedir);
  if (!dir) return;
  // Collected first and removed afterwards, because deleting entries while readdir walks the same
  // folder leaves open what it still returns.
  std::vector<std::string> dead;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrivateTmpPrefix, 0) != 0) continue;
    const std::string path = base + "/" + name;
    if (IsDeadLoopFolder(path)) dead.push_back(path);
  }
  for (const std::string& path : dead) {
    std::error_code ec;
    // Removes links themselves and not what they point to. An error is ignored, and whatever stays
    // does not stop the start.
    fs::remove_all(path, ec);
  }
}
