/*
 * Looks up stored entries and skills, shows their text, and posts proposals. CrudLibLookup
 * normalises the query, SearchIndexes takes the first index in which FindLibraryEntry finds a
 * match, and the entry's fields then choose between an opened file and a web page. Where the index
 * was found travels along as project_local and decides how the entry's file names are opened.
 * CrudLoadSkill goes straight to its file without an index. CrudPropose turns a block body into a
 * JSON request. Results are reported through the run, whose folders and project_fd must be set
 * beforehand.
 */
#include "tools/vlm_crud_library.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "common/utf8.hpp"
#include "tools/vlm_crud_files.hpp"
#include "tools/vlm_crud_json.hpp"
#include "tools/vlm_crud_web.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// kShowBytes and kPageBytes limit what is shown of a file or skill and of a web page; kIndexBytes
// (16 MiB) and kSkillBytes (4 MiB) limit what is read at all.
constexpr size_t kShowBytes = 16384;
constexpr size_t kPageBytes = 8192;
constexpr size_t kIndexBytes = size_t{16} << 20;
constexpr size_t kSkillBytes = size_t{4} << 20;

// The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return.
bool IsQueryBlank(char c) { return (c >= 9 && c <= 13) || c == ' '; }

std::string TrimQuery(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsQueryBlank(text[b])) ++b;
  while (e > b && IsQueryBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// The slash is not in the set, so a name made of these bytes stays a single path component.
bool IsSkillNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A regular file opened without following a FIFO into a wait.
UniqueFd OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  // The type is asked of the descriptor, not the path, so the file judged is the one that gets
  // read.
  if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.Reset();
  return fd;
}

// A file named by an index entry; from an index inside the project only a
// regular file inside the project, a relative name taken from the project.
UniqueFd OpenEntryFile(const TCrudRun& run, const std::string& path, bool project_local) {
  if (path.empty()) return UniqueFd();
  // An entry from an index outside the project is opened under the name it gives, with no
  // confinement.
  if (!project_local) return OpenRegular(path);
  bool gave_up = false;
  const std::string full = ResolvePathLenient(path.starts_with('/') ? path : run.project_dir + "/" + path, &gave_up);
  // The added slashes make the comparison stop at a folder boundary: with project /w/app,
  // /w/app2/x does not match. The project folder itself matches, but falls to the regular-file
  // test below.
  if (gave_up || !(full + "/").starts_with(run.project_dir + "/")) return UniqueFd();
  // The check above worked on names, which can change before the open; going through project_fd
  // enforces the boundary at the open itself.
  UniqueFd fd = OpenBeneath(run.project_fd.Get(), ProjectRelative(run, full), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.Reset();
  return fd;
}

// An empty entry means that no index had a match; project_local then has no meaning.
struct TFoundEntry {
  std::optional<Json> entry;
  bool project_local = false;
};

// The index file of an open folder, opened there by its own name (never
// through a link) and without blocking.
bool ReadIndexAt(int folder_fd, std::string& text) {
  UniqueFd fd = OpenBeneath(folder_fd, "library_index.json", O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, RESOLVE_NO_SYMLINKS);
  struct stat st;
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > kIndexBytes) return false;
  TReadAllResult read = ReadAllFd(fd.Get(), kIndexBytes, static_cast<size_t>(st.st_size));
  // st_size is only a snapshot, so a file that grows past the limit after fstat is caught by
  // over_limit.
  if (!read.ok || read.over_limit) return false;
  text = std::move(read.data);
  return true;
}

// Whether an open data folder is the project's to write: the folder itself,
// as the descriptor names it, lies in the project.
bool FolderInProject(const TCrudRun& run, int folder_fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(folder_fd);
  // readlink writes no terminating zero, so the string below is built from the length n.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // A folder the descriptor cannot place counts as the project's: its entries then stay in the project.
  if (n <= 0) return true;
  return (std::string(target, static_cast<size_t>(n)) + "/").starts_with(run.project_dir + "/");
}

// The index found decides how far its entries reach by the folder it was
// found in, never by a path resolved afterwards.
TFoundEntry SearchIndexes(const TCrudRun& run, const std::string& section, const std::string& query) {
  // The first folder with a matching entry wins, and a folder whose index is absent, unreadable or
  // without a match is passed over. An index that starts like JSON but does not parse ends the run
  // instead of giving way to the next folder.
  for (const std::string* folder : {&run.user_data_dir, &run.data_dir, &run.project_dir}) {
    if (folder->empty()) continue;
    // Comparing addresses works because the loop lists pointers to the run's own members; equal
    // folder names would not make two of them the same.
    const bool project = folder == &run.project_dir;
    UniqueFd data_fd;
    // O_PATH is enough here: the descriptor serves only as the base for opening the index and for
    // asking where the folder lies.
    if (!project) data_fd.Reset(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int folder_fd = project ? run.project_fd.Get() : data_fd.Get();
    std::string text;
    if (folder_fd < 0 || !ReadIndexAt(folder_fd, text)) continue;
    std::optional<Json> entry = FindLibraryEntry(text, section, query);
    if (!entry) continue;
    // A data folder that lies inside the project, such as project_dir + "/data", is confined like
    // the project's own index.
    return {std::move(entry), project || FolderInProject(run, folder_fd)};
  }
  return {};
}

// The stored text of a library entry, in the user data folder first.
std::string StoredTextFile(const TCrudRun& run, const std::string& id) {
  // The id becomes part of a file name below, so it must pass this test first.
  if (!IsSafeLibraryId(id)) return "";
  for (const std::string* folder : {&run.user_data_dir, &run.data_dir}) {
    if (folder->empty()) continue;
    const std::string file = *folder + "/library_text/" + id + ".txt";
    if (IsRegularFile(file, ELinks::Follow)) return file;
  }
  return "";
}

bool IsWebAddress(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A missing content type counts as text. Parameters and compound types match by substring, so
// application/json; charset=utf-8 passes and image/png does not.
bool IsTextType(const std::string& content_type) {
  const std::string type = AsciiLowerCase(content_type);
  return type.empty() || type.starts_with("text/") || type.find("json") != std::string::npos ||
         type.find("xml") != std::string::npos;
}

void ShowFile(TCrudRun& run, int fd) {
  std::string text;
  // One byte more than is shown is asked for, so a longer file is noticed without knowing its
  // size: 16384 bytes appear without the notice, 16385 with it.
  ReadHead(fd, kShowBytes + 1, text);
  const bool cut = text.size() > kShowBytes;
  if (cut) text.resize(kShowBytes);
  run.EmitText(text);
  run.EmitLine("");
  if (cut) run.EmitLine("[... truncated to first 16KB]");
}

void ShowPage(TCrudRun& run, const std::string& url) {
  const TCrudHttpResult page = CrudHttp(run, {.url = url, .timeout_s = 20, .follow_redirects = true});
  // A failed fetch or a type that is not text leaves the text empty, so no page content is shown.
  const std::string text = page.ok && IsTextType(page.content_type) ? page.text : "";
  // The limit counts bytes after the markup is gone. Sanitizing comes last because the cut may
  // split a multi-byte character.
  run.EmitText(SanitizeUtf8(PageText(text).substr(0, kPageBytes)));
  run.EmitLine("");
}

}  // namespace

bool IsSafeLibraryId(std::string_view id) {
  // Single dots are allowed bytes, so the double dot needs its own test: v1.2 passes, a..b does
  // not.
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    if (!IsSkillNameByte(c)) return false;
  }
  return true;
}

// Works in two passes, first replacing tags, then squeezing: "<b>Hi</b>  there" becomes " Hi
// there" and then " Hi there".
std::string PageText(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    const size_t open = html.find('<', i);
    const size_t close = open == std::string_view::npos ? open : html.find('>', open + 1);
    // Without a further "<", or with one that is not closed, the rest is kept as it stands.
    if (close == std::string_view::npos) {
      stripped.append(html.substr(i));
      break;
    }
    stripped.append(html.substr(i, open - i)).push_back(' ');
    i = close + 1;
  }
  std::string out;
  out.reserve(stripped.size());
  for (char c : stripped) {
    // Only a repeat of the same byte is dropped, so a space next to a line feed keeps both.
    if ((c == ' ' || c == '\n') && !out.empty() && out.back() == c) continue;
    out += c;
  }
  return out;
}

// Bytes that cannot be part of a name are dropped rather than refused: "my skill" looks for
// myskill and "a/../b" for a..b. With slashes gone, only "." and ".." could still lead to another
// folder, and these are refused together with the empty name.
void CrudLoadSkill(TCrudRun& run, const std::string& argument) {
  std::string name;
  for (char c : argument) {
    if (IsSkillNameByte(c)) name += c;
  }
  const std::string file = run.data_dir + "/skills/" + name + "/SKILL.md";
  std::string text;
  if (name.empty() || name == "." || name == ".." || !IsRegularFile(file, ELinks::Follow) ||
      !TryReadFileText(file, text, kSkillBytes)) {
    run.EmitLine("[CRUD:ERR] LOAD_SKILL " + (name.empty() ? "?" : name) + kCrudDash + "skill not found");
    return;
  }
  run.EmitLine("[CRUD:INFO] LOAD_SKILL " + name + ":");
  std::vector<std::string> lines;
  if (!text.empty()) lines = SplitByText("\n", text);
  // The empty piece after a final line feed is not a line; kept, it would add a blank line to the
  // output.
  if (!lines.empty() && text.ends_with('\n')) lines.pop_back();
  size_t first = 0;
  // Front matter is skipped only when the first line is a fence. For "---", "name: x", "---",
  // "Body" the search stops at index 2 and output starts at 3; if the closing fence is absent,
  // nothing is left to show.
  if (!lines.empty() && IsFenceLine(lines[0])) {
    first = 1;
    while (first < lines.size() && !IsFenceLine(lines[first])) ++first;
    ++first;
  }
  std::string skill;
  for (size_t i = first; i < lines.size(); ++i) skill += lines[i] + "\n";
  run.EmitText(skill.substr(0, kShowBytes));
  run.EmitLine("");
}

std::optional<Json> FindLibraryEntry(std::string_view text, const std::string& section, const std::string& query) {
  const std::optional<Json> root = ParseJsonStrict(text);
  if (!root || !root->is_object()) return std::nullopt;
  const auto items = root->find(section);
  if (items == root->end() || !items->is_array() || items->empty()) return std::nullopt;
  // Id and title are tested item by item, so an earlier item whose title holds the query wins over
  // a later one whose id equals it.
  for (const Json& item : *items) {
    if (item.is_array() && !item.empty()) return std::nullopt;
    if (!item.is_array() && !item.is_object()) return std::nullopt;
    const Json entry = item.is_array() ? Json::object() : item;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get<std::string>() == query) return entry;
    std::string title;
    const auto t = entry.find("title");
    if (t != entry.end() && t->is_string()) {
      title = t->get<std::string>();
    } else if (t != entry.end() && !t->is_null() && !(t->is_boolean() && !t->get<bool>())) {
      // A title of another type, such as a number, ends the search of this index; the id was
      // compared before, so a match by id still counts.
      return std::nullopt;
    }
    // The query must already be lower-cased, as CrudLibLookup does. An empty query is contained in
    // any title, so the first item that gets this far answers it.
    if (AsciiLowerCase(title).find(query) != std::string::npos) return entry;
  }
  return std::nullopt;
}

void CrudLibLookup(TCrudRun& run, const std::string& command, const std::string& section, const std::string& argument) {
  const std::string query = TrimQuery(AsciiLowerCase(argument));
  const TFoundEntry found = SearchIndexes(run, section, query);
  if (!found.entry) {
    run.EmitLine("[CRUD:ERR] " + command + " \"" + argument + "\"" + kCrudDash + "no entry found");
    run.EmitLine("");
    return;
  }
  // The fields are read before anything is printed, since an array or object among them ends the
  // run. Missing ones become empty strings, which the choices below test for.
  const std::string id = JsonScalarText(found.entry, "id", "");
  const std::string title = JsonScalarText(found.entry, "title", "");
  const std::string file_path = JsonScalarText(found.entry, "file_path", "");
  const std::string url = JsonScalarText(found.entry, "url", "");
  const std::string path = JsonScalarText(found.entry, "path", "");
  // A file_path that is given but does not open leads on to the url, not to the stored text or
  // path. Those two are tried only when file_path is empty, the stored text first and only for the
  // library section.
  UniqueFd file = OpenEntryFile(run, file_path, found.project_local);
  if (file_path.empty() && section == "library" && !id.empty()) {
    // Without a stored text the name is empty, the open fails, and path gets its turn.
    file = OpenRegular(StoredTextFile(run, id));
  }
  if (file_path.empty() && !file.Valid()) file = OpenEntryFile(run, path, found.project_local);
  run.EmitLine("[CRUD:INFO] " + command + " \"" + title + "\":");
  if (file.Valid()) {
    ShowFile(run, file.Get());
  } else if (url.empty() || !IsWebAddress(url)) {
    run.EmitLine("[CRUD:ERR] " + command + " \"" + title + "\"" + kCrudDash +
                 "nothing stored to read (no file, path or url)");
  } else {
    ShowPage(run, url);
  }
  run.EmitLine("");
}

bool IsFenceLine(std::string_view line) {
  if (!line.starts_with("---")) return false;
  for (char c : line.substr(3)) {
    if (!IsBlankByte(c)) return false;
  }
  return true;
}

// The line must start with the prefix, which the caller checks. Only one space goes: "title:  A"
// gives " A".
std::string ProposeFieldValue(std::string_view line, std::string_view prefix) {
  std::string_view rest = line.substr(prefix.size());
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return std::string(rest);
}

namespace {

struct TProposal {
  std::string title, lang, location, kind, notes, content;
};

// Reads header fields until the "content:" line; from there on each line is content, even one that
// starts with "title:". A repeated field keeps its last value, and unknown lines before the
// content are ignored.
TProposal ParseProposal(const std::string& body) {
  TProposal p;
  bool in_content = false;
  const std::pair<const char*, std::string TProposal::*> fields[] = {{"title:", &TProposal::title},
                                                                     {"lang:", &TProposal::lang},
                                                                     {"location:", &TProposal::location},
                                                                     {"kind:", &TProposal::kind},
                                                                     {"notes:", &TProposal::notes}};
  for (const std::string& line : SplitByText("\n", body)) {
    if (in_content) {
      // The line feed is added only once there is content, so blank lines directly after a bare
      // "content:" disappear.
      if (!p.content.empty()) p.content += '\n';
      p.content += line;
      continue;
    }
    bool matched = false;
    for (const auto& [prefix, field] : fields) {
      if (!line.starts_with(prefix)) continue;
      p.*field = ProposeFieldValue(line, prefix);
      matched = true;
      break;
    }
    if (matched || !line.starts_with("content:")) continue;
    in_content = true;
    // 8 is the length of "content:". Unlike the header fields, the content keeps a trailing
    // carriage return.
    std::string_view rest = std::string_view(line).substr(8);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    p.content = rest;
  }
  return p;
}

// The name is written without escaping and must be a plain literal; the value is escaped, and one
// that is not valid UTF-8 ends the run.
std::string JsonPair(const char* name, const std::string& value, bool first = false) {
  return std::string(first ? "" : ",") + "\"" + name + "\":" + JsonStringLiteral(value);
}

}  // namespace

void CrudPropose(TCrudRun& run, const std::string& kind, const std::string& body) {
  const TProposal p = ParseProposal(body);
  std::string payload;
  // A library proposal sends location and kind, with "path" when none is given; the other kinds
  // send lang and content instead. Fields of the other form are parsed but not sent.
  if (kind == "library") {
    payload = JsonPair("title", p.title, true) + JsonPair("location", p.location) +
              JsonPair("kind", p.kind.empty() ? "path" : p.kind) + JsonPair("notes", p.notes);
  } else {
    payload = JsonPair("title", p.title, true) + JsonPair("lang", p.lang) + JsonPair("notes", p.notes) +
              JsonPair("content", p.content);
  }
  const std::string request = "{" + JsonPair("action", "proposal_add", true) + JsonPair("propose_kind", kind) +
                              JsonPair("proposer", run.agent) + JsonPair("project", run.project) + ",\"payload\":{" +
                              payload + "}}";
  const TCrudHttpResult answer = CrudHttp(
      run, {.url = run.base_url + "/library.php", .timeout_s = 60, .body = request, .post = true, .internal = true});
  // Both a completed transfer and a 2xx status are needed; the text of the answer is not looked
  // at.
  if (answer.ok && answer.status >= 200 && answer.status < 300) {
    run.EmitLine("[CRUD:OK] PROPOSE " + kind + ": \"" + p.title + "\"" + kCrudDash + "pending approval");
  } else {
    run.EmitLine("[CRUD:ERR] PROPOSE " + kind + ": failed to enqueue");
  }
}
