#include "shell_verify.hpp"

#include "shell_libs.hpp"
#include "shell_log.hpp"

#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

const size_t kMaxManifestBytes = 16 * 1024 * 1024;
const char* const kExcluded[] = {"integrity.json", "MANIFEST.txt", "config.php", "paths.json", ".edition"};
const char* const kHashedFiles[] = {"index.html", "auth.php", "paths.php", "integrity_lib.php"};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsExcluded(const std::string& name) {
  for (const char* excluded : kExcluded)
    if (name == excluded) return true;
  return false;
}

bool IsHashedName(const std::string& name) {
  for (const char* hashed : kHashedFiles)
    if (name == hashed) return true;
  return StartsWith(name, "js/") || StartsWith(name, "css/");
}

std::string EntryLocation(const std::string& dir, const std::string& name) {
  if (!StartsWith(name, "scripts/")) return dir + "/" + name;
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

// A protected file that is missing or cannot be hashed counts as changed.
void CheckEntry(const std::string& dir, const std::string& name, const Json& value, int& changed, int& missing) {
  if (IsExcluded(name)) return;
  const std::string location = EntryLocation(dir, name);
  const bool protected_name = IsHashedName(name);
  if (!PathExists(location, ELinks::Follow)) {
    if (protected_name) ++changed;
    else ++missing;
    return;
  }
  // Any entry with a digest is compared: a changed entry page (index.php) is a changed app.
  // The user's scripts folder is the user's to edit: its entries only need to exist.
  const bool has_digest = value.is_string() && !value.get<std::string>().empty() && !StartsWith(name, "scripts/");
  if ((protected_name || has_digest) && HashShippedFile(location) != ExpectedDigest(value)) ++changed;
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

std::string VerifyShippedFiles(const std::string& dir, int& changed, int& missing) {
  changed = 0;
  missing = 0;
  const std::string manifest_path = dir + "/integrity.json";
  if (!PathExists(manifest_path, ELinks::Follow)) return "no manifest (" + manifest_path + ")";
  std::string text;
  Json doc;
  if (!ReadManifest(manifest_path, text) || !TryParseJson(text, doc) || !doc.is_object()) return "manifest unreadable";
  const Json* files = JsonMember(doc, "files");
  if (!files || !files->is_object()) return "manifest has no file list";
  for (const auto& [name, value] : files->items()) CheckEntry(dir, name, value, changed, missing);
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
  const std::string error = VerifyShippedFiles(s.Opt.VerifyDir, changed, missing);
  if (error.empty()) {
    ShellLog("verify ok (" + std::to_string(missing) + " file(s) not present, e.g. scripts on another host)");
    return true;
  }
  ShellLog("verify FAILED: " + LogSafe(error));
  ShowRefusal(s, error);
  return false;
}
