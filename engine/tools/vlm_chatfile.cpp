/*
 * Reads a chat transcript into rows and supplies the pieces for changing one: text escapes, edits
 * of single lines and the lock. Reading runs from ReadChatStrict through RowsOfText to ReadRow,
 * and a shape that has no exact row form ends in EHistRefuse instead of a guess. The two line
 * edits return their line unchanged when the pattern is absent. A writer takes TChatLock first;
 * Acquire then also clears leftover temporaries, which is correct only while the lock is held.
 */
#include "tools/vlm_chatfile.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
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

// At most 17 digits, so stoll cannot overflow, and no leading zero: "0" and "42" pass, "007" and
// "-1" do not.
bool IsCanonicalDecimal(const std::string& s, int64_t& value) {
  if (s.empty() || s.size() >= 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  value = std::stoll(s);
  return true;
}

// A missing or null id becomes the 1-based position in the exchanges list, so the item at index 4
// gets 5. Fractions, unsigned values above the int64 maximum and strings that are not canonical
// decimals are refused.
int64_t RowId(const Json& obj, size_t position) {
  const auto it = obj.find("id");
  if (it == obj.end() || it->is_null()) return static_cast<int64_t>(position) + 1;
  // is_number_integer also holds for unsigned values, so those are kept out here and range checked
  // below.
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
  // An escaped NUL in the JSON becomes a real byte only through parsing, so the check on the raw
  // file text does not see it.
  if (text.find('\0') != std::string::npos) RefuseHistory("NUL in a text");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x1F' || c == '\t') {
      out += ' ';
    } else if (c == '\n') {
      // A newline turns into the two characters backslash and n, which keeps each text on one
      // line.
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
  // An empty or "0" timestamp falls back to the `ts` member; if that is missing too, the stamp
  // stays empty.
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
  // A top-level list counts as a chat without turns, just like an object whose exchanges member is
  // missing or null.
  if (doc.is_array()) return rows;
  if (!doc.is_object()) RefuseHistory("unexpected JSON");
  const auto ex = doc.find("exchanges");
  if (ex == doc.end() || ex->is_null()) return rows;
  if (!ex->is_array()) RefuseHistory("exchanges is not a list");
  for (size_t i = 0; i < ex->size(); ++i) {
    const Json& item = (*ex)[i];
    if (item.is_array()) RefuseHistory("an exchange that is a list");
    // Scalars and nulls are skipped but still use up their index, so the default ids of later
    // turns follow the position in the file.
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
    // The lead byte only suggests a length; IsValidUtf8 then judges the whole sequence. A failure
    // consumes one byte, so the bytes E2 80 41 become two replacement characters followed by A.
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
        // The cast keeps bytes from 0x80 up from comparing as negative where char is signed, so
        // UTF-8 text passes through unescaped.
        if (static_cast<unsigned char>(c) >= 32) out += c;
    }
  }
  return out;
}

// Accepts digits with at most one point; a sign, an exponent, an empty text or a zero value gives
// "null". The work is done on the text, not on a floating-point value, so no digits are lost:
// "007.5" gives 7.5, ".5" gives 0.5 and "3." gives 3.0.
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
    // In an even run the backslashes escape each other and the quote closes the string; in an odd
    // run the last one escapes the quote.
    if (backslashes % 2 == 0) return q;
  }
  return std::string_view::npos;
}

}  // namespace

// Splits an empty list that ends its line into an opening line and a line with the closing
// bracket, so that rows can go between them. A comma after the bracket is kept. If anything but
// blanks follows, as in "exchanges": [], "x": 1, the line stays as it is.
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

// Replaces the string value of the first "updated" key that has one and keeps the text around it.
// A key followed by something else, such as null, is passed over. The stamp goes in unescaped, so
// it must hold no quote, backslash or control character.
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
  // The steady clock keeps the deadline independent of changes to the wall clock. A wait of 0
  // still makes one attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::milliseconds(1);
  // flock has no timeout of its own, so the lock is polled. The pause doubles from 1 ms up to a
  // cap: 1, 2, 4, 8, 16, then 20 ms.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Until here the local UniqueFd owns the descriptor, so the failing returns above close it; from
  // now on the destructor does.
  fd_ = fd.Release();
  RemoveStaleTemporaries(chat_path);
  return true;
}

namespace {

// An empty text is not a number here, so a name that ends in ".tmp" is not taken for a temporary.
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
  // For "a/chat.json" the folder is "a/" and the prefix "chat.json.tmp", so chat.json.tmp123
  // matches and chat.json.tmpx does not.
  const std::string prefix = chat_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  std::vector<std::string> names;
  bool truncated = false;
  // The names are collected before the first unlink, so removing files does not disturb the
  // reading of the folder. A folder that cannot be read just ends the cleanup; the lock is kept.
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
