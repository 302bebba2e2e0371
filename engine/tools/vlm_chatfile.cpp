#include "tools/vlm_chatfile.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "tools/vlm_chatindex.hpp"
#include "tools/vlm_text.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxFolderNames = 100000;

}  // namespace

std::string JoinIds(const TIdArr& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out;
}

void RefuseHistory(const std::string& message) { throw EHistRefuse(message); }

std::string HistOption(const THistoryRun& run, std::string_view name, std::string_view def) {
  const auto& o = run.options;
  for (size_t i = 0; i + 1 < o.size(); ++i) {
    if (o[i] == name) return o[i + 1];
  }
  return std::string(def);
}

std::string ChatNow() {
  const char* fixed = std::getenv("CHAT_CLI_NOW");
  if (fixed && *fixed) return fixed;
  return UtcIsoStamp(UnixSeconds());
}

// ---- strict reader

namespace {

std::string StringMember(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) RefuseHistory(std::string("a field that is not a string: ") + name);
  return it->get<std::string>();
}

bool IsCanonicalDecimal(const std::string& s, int64_t& value) {
  if (s.empty() || s.size() >= 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  value = std::stoll(s);
  return true;
}

int64_t RowId(const Json& obj, size_t position) {
  const auto it = obj.find("id");
  if (it == obj.end() || it->is_null()) return static_cast<int64_t>(position) + 1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  int64_t value = 0;
  if (it->is_string() && IsCanonicalDecimal(it->get<std::string>(), value)) return value;
  RefuseHistory("an id of an unusual kind");
}

std::string OneLineText(std::string text) {
  if (text.find('\0') != std::string::npos) RefuseHistory("NUL in a text");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x1F' || c == '\t') {
      out += ' ';
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

TRow ReadRow(const Json& obj, size_t position) {
  TRow row;
  row.role = StringMember(obj, "role");
  row.agent = StringMember(obj, "agent");
  row.id = RowId(obj, position);
  row.ts = StringMember(obj, "timestamp");
  if (row.ts.empty() || row.ts == "0") row.ts = StringMember(obj, "ts");
  row.text = OneLineText(StringMember(obj, "text"));
  return row;
}

TRows RowsOfText(const std::string& text) {
  if (!IsValidUtf8(text)) RefuseHistory("chat file is not valid UTF-8");
  if (text.find('\0') != std::string::npos) RefuseHistory("NUL in the chat file");
  Json doc;
  if (!TryParseJson(text, doc)) {
    RefuseHistory("the chat file is not strict JSON (the lenient reader is the PHP helper)");
  }
  TRows rows;
  if (doc.is_array()) return rows;
  if (!doc.is_object()) RefuseHistory("unexpected JSON");
  const auto ex = doc.find("exchanges");
  if (ex == doc.end() || ex->is_null()) return rows;
  if (!ex->is_array()) RefuseHistory("exchanges is not a list");
  for (size_t i = 0; i < ex->size(); ++i) {
    const Json& item = (*ex)[i];
    if (item.is_array()) RefuseHistory("an exchange that is a list");
    if (item.is_object()) rows.push_back(ReadRow(item, i));
  }
  return rows;
}

}  // namespace

TRows ReadChatStrict(const std::string& path) {
  std::string text;
  if (!TryReadFileText(path, text) || text.empty()) return {};
  return RowsOfText(text);
}

// ---- values written by the append

std::string RepairChatUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view seq = text.substr(i, len);
    if (seq.size() == len && (lead < 0x80 || lead >= 0xC0) && IsValidUtf8(seq)) {
      out.append(seq);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string EscapeJsonBody(std::string_view text) {
  const std::string repaired = RepairChatUtf8(text);
  std::string out;
  out.reserve(repaired.size() + 8);
  for (char c : repaired) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 32) out += c;
    }
  }
  return out;
}

std::string DurationValue(std::string_view option) {
  size_t points = 0;
  bool nonzero = false;
  for (char c : option) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return "null";
    } else if (c != '0') {
      nonzero = true;
    }
  }
  if (points > 1 || !nonzero) return "null";
  // A JSON number: no leading zeros, a digit on both sides of the point.
  std::string value(option);
  const size_t point = value.find('.');
  std::string whole = value.substr(0, point);
  const size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "0" : whole.substr(first);
  if (point == std::string::npos) return whole;
  std::string fraction = value.substr(point + 1);
  if (fraction.empty()) fraction = "0";
  return whole + "." + fraction;
}

// ---- line routines

namespace {

size_t SkipBlanks(std::string_view line, size_t at) {
  while (at < line.size() && IsBlankByte(line[at])) ++at;
  return at;
}

// The first quote at or after `from` that no backslash escapes.
size_t ClosingQuote(std::string_view line, size_t from) {
  for (size_t q = line.find('"', from); q != std::string_view::npos; q = line.find('"', q + 1)) {
    size_t backslashes = 0;
    while (q - backslashes > from && line[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q;
  }
  return std::string_view::npos;
}

}  // namespace

std::string OpenEmptyExchanges(std::string_view line) {
  static constexpr std::string_view kKey = "\"exchanges\":";
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t p = SkipBlanks(line, at + kKey.size());
    if (line.substr(p, 2) != "[]") continue;
    p += 2;
    const size_t tail_from = p;
    p = SkipBlanks(line, p);
    if (p < line.size() && line[p] == ',') ++p;
    std::string tail(line.substr(tail_from, p - tail_from));
    if (SkipBlanks(line, p) != line.size()) continue;
    return std::string(line.substr(0, at)) + "\"exchanges\": [\n  ]" + tail;
  }
  return std::string(line);
}

bool IsCloseBracketLine(std::string_view line) {
  size_t p = SkipBlanks(line, 0);
  if (p >= line.size() || line[p] != ']') return false;
  ++p;
  if (p < line.size() && line[p] == ',') ++p;
  return SkipBlanks(line, p) == line.size();
}

std::string SetUpdatedStamp(std::string_view line, std::string_view stamp) {
  static constexpr std::string_view kKey = "\"updated\":";
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    const size_t open = SkipBlanks(line, at + kKey.size());
    if (open >= line.size() || line[open] != '"') continue;
    const size_t close = ClosingQuote(line, open + 1);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(0, at)) + "\"updated\": \"" + std::string(stamp) + "\"" +
           std::string(line.substr(close + 1));
  }
  return std::string(line);
}

// ---- lock

TChatLock::~TChatLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

bool TChatLock::Acquire(const std::string& chat_path, int wait_ms) {
  const std::string lock_path = chat_path + ".lock";
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.Valid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  fd_ = fd.Release();
  RemoveStaleTemporaries(chat_path);
  return true;
}

namespace {

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsBefore(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void RemoveStaleTemporaries(const std::string& chat_path) {
  const size_t slash = chat_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : chat_path.substr(0, slash + 1);
  const std::string prefix = chat_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  std::vector<std::string> names;
  bool truncated = false;
  if (!dir.Valid() || !ReadEntryNames(dir.Get(), kMaxFolderNames, names, truncated)) return;
  for (const std::string& name : names) {
    if (!name.starts_with(prefix) || !IsAllDigits(std::string_view(name).substr(prefix.size()))) continue;
    struct stat st {};
    // Only the lock holder makes one, so any made before this hold is a dead writer's.
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        IsBefore(st.st_mtim, now)) {
      ::unlinkat(dir.Get(), name.c_str(), 0);
    }
  }
}

// ---- append

namespace {

struct TAppendValues {
  std::string stamp, user_text, reply;                                            // cleaned, not escaped
  std::string agent, project, chat_name, supplier, model, duration, style, mode;  // escaped
};

std::string CleanInputText(const std::string& path) {
  std::string text;
  TryReadFileText(path, text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return StripTrailingLineFeeds(out);
}

std::string Member(int indent, std::string_view name, std::string_view value, bool comma) {
  return std::string(indent, ' ') + "\"" + std::string(name) + "\": " + std::string(value) + (comma ? "," : "");
}

std::string Quoted(std::string_view escaped) { return "\"" + std::string(escaped) + "\""; }

std::string JoinListLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string NewFileTemplate(const TAppendValues& v) {
  const std::string stamp = Quoted(EscapeJsonBody(v.stamp));
  const std::vector<std::string> lines = {
      "{",
      Member(2, "schema_version", "1", true),
      Member(2, "project", Quoted(v.project), true),
      Member(2, "chat", Quoted(v.chat_name), true),
      Member(2, "created", stamp, true),
      Member(2, "updated", stamp, true),
      Member(2, "exchanges", "[", false),
      "  ]",
      "}",
  };
  return JoinListLines(lines) + "\n";
}

std::string NewBlock(const TAppendValues& v, int64_t user_id) {
  const std::string stamp = Quoted(EscapeJsonBody(v.stamp));
  const std::vector<std::string> lines = {
      "    {",
      Member(6, "id", std::to_string(user_id), true),
      Member(6, "timestamp", stamp, true),
      Member(6, "role", "\"user\"", true),
      Member(6, "text", Quoted(EscapeJsonBody(v.user_text)), false),
      "    },",
      "    {",
      Member(6, "id", std::to_string(user_id + 1), true),
      Member(6, "timestamp", stamp, true),
      Member(6, "role", "\"agent\"", true),
      Member(6, "agent", Quoted(v.agent), true),
      Member(6, "supplier", Quoted(v.supplier), true),
      Member(6, "model", v.model.empty() ? "null" : Quoted(v.model), true),
      Member(6, "duration_s", v.duration, true),
      Member(6, "style", Quoted(v.style), true),
      Member(6, "mode", Quoted(v.mode), true),
      Member(6, "text", Quoted(EscapeJsonBody(v.reply)), false),
      "    }",
  };
  return JoinListLines(lines);
}

// The file's lines after opening one-line empty arrays.
std::vector<std::string> NormalisedLines(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::string> opened;
  for (const std::string& line : SplitByText("\n", text)) opened.push_back(OpenEmptyExchanges(line));
  std::vector<std::string> lines = SplitByText("\n", JoinListLines(opened));
  if (text.back() == '\n' && !lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> InsertBlock(const std::vector<std::string>& lines, const std::string& block) {
  std::vector<std::string> out;
  bool inserted = false, seen_exchanges = false, seen_role = false;
  for (const std::string& line : lines) {
    if (!inserted && IsCloseBracketLine(line)) {
      if (seen_exchanges && seen_role) out.push_back(",");
      if (seen_exchanges) out.push_back(block);
      inserted = true;
    }
    out.push_back(line);
    if (line.find("\"exchanges\"") != std::string::npos) seen_exchanges = true;
    if (line.find("\"role\"") != std::string::npos) seen_role = true;
  }
  return out;
}

int64_t CountRoleLines(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const std::string& line : lines) n += line.find("\"role\"") != std::string::npos ? 1 : 0;
  return n;
}

std::string NewFileText(const std::vector<std::string>& out, const std::string& stamp) {
  if (out.empty()) return "";
  std::string text;
  const std::string escaped_stamp = EscapeJsonBody(stamp);
  for (const std::string& line : SplitByText("\n", JoinListLines(out))) {
    text += SetUpdatedStamp(line, escaped_stamp);
    text += '\n';
  }
  return text;
}

// The `exchanges` array of a strict chat text, or nullptr.
const Json* ExchangesOf(const std::string& text, Json& doc) {
  if (!IsValidUtf8(text) || !TryParseJson(text, doc) || !doc.is_object()) return nullptr;
  const auto ex = doc.find("exchanges");
  return ex != doc.end() && ex->is_array() ? &*ex : nullptr;
}

bool HasId(const Json& turn, int64_t id) {
  const Json* member = turn.is_object() ? JsonMember(turn, "id") : nullptr;
  return member && member->is_number_integer() && member->get<int64_t>() == id;
}

// The new text holds the old exchanges and exactly the two new turns at the end.
bool AddsTwoTurns(const std::string& old_text, const std::string& new_text, int64_t user_id) {
  Json old_doc, new_doc;
  const Json* before = ExchangesOf(old_text, old_doc);
  const Json* after = ExchangesOf(new_text, new_doc);
  if (!before || !after || after->size() != before->size() + 2) return false;
  return HasId((*after)[after->size() - 2], user_id) && HasId(after->back(), user_id + 1);
}

// Writes a new file that must not exist yet, synced, with mode 0664.
bool WriteNewFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  if (WriteAll(fd.Get(), text, MonotonicMs()).status != EWrite::Ok) return false;
  return ::fchmod(fd.Get(), 0664) == 0 && ::fsync(fd.Get()) == 0 && ::close(fd.Release()) == 0;
}

TAppendValues ReadAppendValues(const THistoryRun& run) {
  TAppendValues v;
  v.stamp = ChatNow();
  v.user_text = RepairChatUtf8(CleanInputText(HistOption(run, "--user-file")));
  v.reply = RepairChatUtf8(CleanInputText(HistOption(run, "--agent-file")));
  v.agent = EscapeJsonBody(HistOption(run, "--agent"));
  v.project = EscapeJsonBody(HistOption(run, "--project"));
  v.chat_name = EscapeJsonBody(HistOption(run, "--chat-name"));
  v.supplier = EscapeJsonBody(HistOption(run, "--supplier"));
  v.model = EscapeJsonBody(HistOption(run, "--model"));
  v.duration = DurationValue(HistOption(run, "--duration"));
  v.style = EscapeJsonBody(HistOption(run, "--style"));
  v.mode = EscapeJsonBody(HistOption(run, "--mode"));
  return v;
}

// Steps under the chat lock: sync, template, rewrite through the temporary
// file, the two index rows.
int AppendLocked(THistoryRun& run, const std::string& chat, const TAppendValues& v) {
  if (PathExists(chat, ELinks::NoFollow)) {
    run.out += SyncChatIndex(chat, HistOption(run, "--agent-uc"));
  } else if (!WriteNewFile(chat, NewFileTemplate(v))) {
    return 3;
  }
  std::string old_text;
  if (!TryReadFileText(chat, old_text)) return 3;
  const std::vector<std::string> lines = NormalisedLines(old_text);
  const int64_t user_id = CountRoleLines(lines) + 1;
  const std::string new_text = NewFileText(InsertBlock(lines, NewBlock(v, user_id)), v.stamp);
  if (!AddsTwoTurns(old_text, new_text, user_id)) return 3;
  const std::string tmp = chat + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (!WriteNewFile(tmp, new_text)) {
    ::unlink(tmp.c_str());
    return 3;
  }
  if (::rename(tmp.c_str(), chat.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 3;
  }
  ::chmod(chat.c_str(), 0664);
  AddIndexRow(chat, user_id, "user", "", v.stamp, v.user_text);
  AddIndexRow(chat, user_id + 1, "agent", HistOption(run, "--agent"), v.stamp, v.reply);
  return 0;
}

}  // namespace

int HistoryAppend(THistoryRun& run) {
  const std::string chat = HistOption(run, "--chat");
  if (chat.empty() || HistOption(run, "--user-file").empty() || HistOption(run, "--agent-file").empty()) {
    run.err += "append needs --chat --user-file --agent-file\n";
    return 2;
  }
  const TAppendValues values = ReadAppendValues(run);
  if (PathExists(chat, ELinks::NoFollow) && IndexAvailable()) ReadChatStrict(chat);
  TChatLock lock;
  if (!lock.Acquire(chat)) return 3;
  return AppendLocked(run, chat, values);
}
