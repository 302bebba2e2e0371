#include "shell_verify.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"
#include "shell_walk.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace {

const size_t kMaxManifestBytes = 16 * 1024 * 1024;
const char* const kExcluded[] = {"integrity.json", "MANIFEST.txt", "config.php", "paths.json", ".edition"};
const char* const kHashedFiles[] = {"index.html", "auth.php", "paths.php", "integrity_lib.php"};
// Files that PHP runs or reads as its configuration wherever they lie.
const char* const kPhpSuffixes[] = {".php", ".phtml", ".phar"};
const char* const kPhpConfigNames[] = {".user.ini", ".htaccess"};
// How many changed names the log shows.
const size_t kLoggedNames = 50;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsExcluded(const std::string& name) {
  for (const char* excluded : kExcluded)
    if (name == excluded) return true;
  return false;
}

bool InProtectedFolder(const std::string& name) { return StartsWith(name, "js/") || StartsWith(name, "css/"); }

bool IsHashedName(const std::string& name) {
  for (const char* hashed : kHashedFiles)
    if (name == hashed) return true;
  return InProtectedFolder(name);
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string end = suffix;
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Letter case aside, as a server may map names without it.
bool PhpRunsOrReads(const std::string& name) {
  const std::string lower = AsciiLowerCase(name);
  const std::string base = lower.substr(lower.rfind('/') + 1);
  for (const char* config : kPhpConfigNames)
    if (base == config) return true;
  for (const char* suffix : kPhpSuffixes)
    if (EndsWith(lower, suffix)) return true;
  return false;
}

bool InUserScripts(const std::string& name) { return StartsWith(name, "scripts/"); }

std::string EntryLocation(const std::string& dir, const std::string& name) {
  if (!InUserScripts(name)) return dir + "/" + name;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/scripts/" + name.substr(8);
}

// The manifest's text; false when it cannot be read or is too large.
bool ReadManifest(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  TReadAllResult read = ReadAllFd(fd.Get(), kMaxManifestBytes);
  if (!read.ok || read.over_limit) return false;
  text = std::move(read.data);
  return true;
}

// Numbers and other values are compared by their JSON text, which no
// digest equals.
std::string ExpectedDigest(const Json& value) {
  return value.is_string() ? value.get<std::string>() : WriteJson(value);
}

struct TVerifyCounts {
  int& changed;
  int& missing;
  std::vector<std::string>* names;

  void Changed(const std::string& name, const char* how) {
    ++changed;
    if (names) names->push_back(name + " (" + how + ")");
  }
};

// A file of the web root that is missing or cannot be hashed counts as
// changed; only the user's scripts may be elsewhere (another host).
void CheckEntry(const std::string& dir, const std::string& name, const Json& value, TVerifyCounts& counts) {
  if (IsExcluded(name)) return;
  const std::string location = EntryLocation(dir, name);
  if (!PathExists(location, ELinks::Follow)) {
    if (InUserScripts(name)) ++counts.missing;
    else counts.Changed(name, "missing");
    return;
  }
  // Any entry with a digest is compared: a changed entry page (index.php) is a changed app.
  // The user's scripts folder is the user's to edit: its entries only need to exist.
  const bool has_digest = value.is_string() && !value.get<std::string>().empty() && !InUserScripts(name);
  if ((IsHashedName(name) || has_digest) && HashShippedFile(location) != ExpectedDigest(value))
    counts.Changed(name, "differs from the manifest");
}

// Links followed one inside another on the way to an entry; a loop of
// links ends here.
const int kMaxLinkDepth = 8;

// The walk for files the manifest does not list that PHP would run or read,
// or that lie in a protected folder. A link is judged as what the server
// serves through it, under its own name: its target when that lies in the
// root, else a changed entry.
class TUnlistedWalk {
 public:
  TUnlistedWalk(const std::string& dir, const Json& files, TVerifyCounts& counts)
      : dir_(dir), real_root_(ResolveRealPath(dir)), counts_(counts) {
    // Names of scripts/ stand for the user's scripts folder, not for the web root's own.
    for (const auto& [name, value] : files.items())
      if (!InUserScripts(name)) listed_.insert(name);
  }

  // Empty when the walk finished, else why the root (or a folder a link
  // inside it leads to) cannot be checked.
  std::string Run() {
    UniqueFd root(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!root.Valid() || real_root_.empty()) return "cannot read " + dir_ + ": " + ErrnoText();
    const std::string walked = Walk(root.Get(), "");
    return walked.empty() ? error_ : walked;
  }

 private:
  std::string Walk(int fd, const std::string& prefix) {
    return WalkTree(fd, [&](const std::string& rel, const struct stat& st) { return Visit(prefix + rel, st); });
  }

  EWalkStep Visit(const std::string& rel, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return FollowLink(rel);
    if (S_ISDIR(st.st_mode) || listed_.count(rel) || IsExcluded(rel)) return EWalkStep::Enter;
    if (PhpRunsOrReads(rel) || InProtectedFolder(rel)) counts_.Changed(rel, "not in the manifest");
    return EWalkStep::Enter;
  }

  bool InsideRoot(const std::string& path) const { return path == real_root_ || path.rfind(real_root_ + "/", 0) == 0; }

  EWalkStep FollowLink(const std::string& rel) {
    const std::string target = ResolveRealPath(dir_ + "/" + rel);
    struct stat st {};
    if (target.empty() || !InsideRoot(target) || ::stat(target.c_str(), &st) != 0) {
      counts_.Changed(rel, "a link out of the web root");
      return EWalkStep::Pass;
    }
    if (!S_ISDIR(st.st_mode)) return Visit(rel, st);
    if (depth_ >= kMaxLinkDepth) {
      counts_.Changed(rel, "too many links on the way");
      return EWalkStep::Pass;
    }
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    ++depth_;
    const std::string walked = fd.Valid() ? Walk(fd.Get(), rel + "/") : "cannot read " + rel + ": " + ErrnoText();
    --depth_;
    if (!walked.empty() && error_.empty()) error_ = walked;
    return error_.empty() ? EWalkStep::Pass : EWalkStep::Stop;
  }

  std::string dir_, real_root_;
  std::set<std::string> listed_;
  TVerifyCounts& counts_;
  int depth_ = 0;
  std::string error_;
};

std::string FindUnlisted(const std::string& dir, const Json& files, TVerifyCounts& counts) {
  return TUnlistedWalk(dir, files, counts).Run();
}

void ShowRefusal(TShellState& s, const std::string& error) {
  s.Opt.Eval.clear();
  s.AppStarted = true;
  s.PageUp = false;
  Api().gtk_widget_show_all(s.Window);
  ShowRefusalPage(error);
  Api().gtk_main();
}

}  // namespace

std::string VerifyShippedFiles(const std::string& dir, int& changed, int& missing,
                               std::vector<std::string>* changed_names) {
  changed = 0;
  missing = 0;
  TVerifyCounts counts{changed, missing, changed_names};
  const std::string manifest_path = dir + "/integrity.json";
  if (!PathExists(manifest_path, ELinks::Follow)) return "no manifest (" + manifest_path + ")";
  std::string text;
  Json doc;
  if (!ReadManifest(manifest_path, text) || !TryParseJson(text, doc) || !doc.is_object()) return "manifest unreadable";
  const Json* files = JsonMember(doc, "files");
  if (!files || !files->is_object()) return "manifest has no file list";
  for (const auto& [name, value] : files->items()) CheckEntry(dir, name, value, counts);
  const std::string walked = FindUnlisted(dir, *files, counts);
  if (!walked.empty()) return "cannot check the web root: " + walked;
  if (changed > 0) return std::to_string(changed) + " shipped file(s) changed";
  return "";
}

std::string HashShippedFile(const std::string& path) {
  std::string digest;
  return FileSHA256(path, digest) ? digest : "";
}

std::string RefusalPageHtml(const std::string& error) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
         "body{background:#0f141c;color:#cbd5e0;font:14px system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center;height:100vh;margin:0}"
         "div{max-width:560px;padding:28px;border:1px solid #2d3748;border-radius:8px;background:#121824}"
         "h1{font-size:16px;margin:0 0 10px;color:#ffa500}code{color:#7ecfff}"
         "</style></head><body><div><h1>AI Velmora did not start</h1><p>" +
         HtmlEscape(error) +
         "</p><p>The window refuses to load the app when a shipped file differs from the build manifest. "
         "Reinstall from the bundle, or run <code>~/scripts/velmora_restore.sh</code> to put the shipped files "
         "back, then start Velmora again.</p>"
         "<p style=\"color:#718096\">Started with <code>--verify</code>; pass <code>--no-verify</code> to skip "
         "this check.</p></div></body></html>";
}

void ShowRefusalPage(const std::string& error) {
  Api().webkit_web_view_load_html(Shell().View, RefusalPageHtml(error).c_str(), "about:blank");
}

bool RunShippedFileCheck(TShellState& s) {
  if (s.Opt.VerifyDir.empty() || s.BrowserMode) return true;
  int changed = 0, missing = 0;
  std::vector<std::string> names;
  const std::string error = VerifyShippedFiles(s.Opt.VerifyDir, changed, missing, &names);
  for (size_t i = 0; i < names.size() && i < kLoggedNames; ++i) ShellLog("verify: changed " + LogSafe(names[i]));
  if (names.size() > kLoggedNames)
    ShellLog("verify: and " + std::to_string(names.size() - kLoggedNames) + " more changed");
  if (error.empty()) {
    ShellLog("verify ok (" + std::to_string(missing) + " file(s) not present, e.g. scripts on another host)");
    return true;
  }
  ShellLog("verify FAILED: " + LogSafe(error));
  ShowRefusal(s, error);
  return false;
}
