/*
 * Decides whether a PHP session file vouches for the local user behind a connection.
 * CheckPhpSession takes candidate ids from the Cookie header, UidHasSession from the folder's file
 * names; both pass them to SessionFileOf, which tests the id, reads the file, then tests its age
 * and its entries. The entries are read by a cursor parser: a helper moves pos past what it
 * accepts and returns false at the first mismatch, after which pos means nothing and the caller
 * gives up. Nothing is kept between calls.
 */
#include "srv_session.hpp"

#include "common/text_util.hpp"
#include "srv_file_read.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

namespace {

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

// Bounds the recursion between SkipValue and SkipPairs, so deeply nested text cannot exhaust the
// stack. A top-level value has depth 0; depth 64 still passes, 65 fails.
constexpr int kMaxValueDepth = 64;
// A session of the demo app is a few hundred bytes.
constexpr size_t kMaxSessionBytes = 1 << 20;
// Files looked at for one uid's session: the folder also holds the empty
// sessions of callers who never signed in.
constexpr int kMaxSessionsScanned = 4096;
// A request names a handful; more are not tried.
constexpr size_t kMaxCookieValues = 16;

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, TDirCloser>;

// Neither "/" nor "." is accepted, so an id appended to "sess_" cannot lead out of the session
// folder.
bool IsSessionIdChar(char c) { return c == ',' || c == '-' || IsAsciiDigit(c) || IsAsciiLetter(c); }

// Reads decimal digits (an optional minus sign first when allowed) ending
// at `stop`; pos moves past the stop byte.
bool ReadNumber(std::string_view t, size_t& pos, char stop, int64_t& value, bool allow_minus = false) {
  bool negative = false;
  if (allow_minus && pos < t.size() && t[pos] == '-') {
    negative = true;
    ++pos;
  }
  const size_t start = pos;
  value = 0;
  while (pos < t.size() && IsAsciiDigit(t[pos])) {
    const int digit = t[pos] - '0';
    // Tested before multiplying, since signed overflow is undefined. With value 922337203685477580
    // the digit 7 still fits the 64-bit maximum; the digit 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  // At least one digit is needed and the stop byte must follow directly: "12:" gives 12, while ":"
  // and an unterminated "12" fail.
  if (pos == start || pos >= t.size() || t[pos] != stop) return false;
  ++pos;
  if (negative) value = -value;
  return true;
}

bool Expect(std::string_view t, size_t& pos, std::string_view what) {
  // pos may equal t.size(), where substr gives an empty view and the match fails. Beyond that
  // substr would throw, so the helpers move pos only over bytes they have checked.
  if (t.substr(pos, what.size()) != what) return false;
  pos += what.size();
  return true;
}

// `L:"<L bytes>"` after the type letter and its colon; the bytes go to out.
bool ReadQuoted(std::string_view t, size_t& pos, std::string_view& out) {
  int64_t length = 0;
  if (!ReadNumber(t, pos, ':', length) || !Expect(t, pos, "\"")) return false;
  // Compared with the bytes left rather than by adding to pos, which could overflow. The length
  // alone ends the string, so quotes inside are plain bytes: 5:"a"b"c" yields a"b"c.
  if (static_cast<uint64_t>(length) > t.size() - pos) return false;
  out = t.substr(pos, static_cast<size_t>(length));
  pos += static_cast<size_t>(length);
  return Expect(t, pos, "\"");
}

bool SkipValue(std::string_view t, size_t& pos, int depth);

// `N:{` followed by N key/value pairs and `}`.
bool SkipPairs(std::string_view t, size_t& pos, int depth) {
  int64_t count = 0;
  if (!ReadNumber(t, pos, ':', count) || !Expect(t, pos, "{")) return false;
  // The declared count reserves no memory; a count larger than the text holds fails as soon as a
  // pair cannot be read.
  for (int64_t i = 0; i < count; ++i) {
    if (!SkipValue(t, pos, depth + 1) || !SkipValue(t, pos, depth + 1)) return false;
  }
  return Expect(t, pos, "}");
}

bool SkipValue(std::string_view t, size_t& pos, int depth) {
  // Two bytes must be left, because the type letter and the byte after it are both read below.
  if (depth > kMaxValueDepth || pos + 1 >= t.size()) return false;
  const char type = t[pos];
  // Null is the one type without a colon, so it is handled before the colon test.
  if (type == 'N') return Expect(t, pos, "N;");
  if (t[pos + 1] != ':') return false;
  pos += 2;
  std::string_view text;
  int64_t number = 0;
  switch (type) {
    case 's':
    case 'E':
      return ReadQuoted(t, pos, text) && Expect(t, pos, ";");
    case 'i':
    case 'b':
    case 'r':
    case 'R':
      return ReadNumber(t, pos, ';', number, true);
    case 'd': {
      const size_t end = t.find(';', pos);
      if (end == std::string_view::npos || end == pos) return false;
      // The number's form is not checked because the value is thrown away; the letters let
      // exponents, INF and NAN through.
      for (size_t i = pos; i < end; ++i) {
        if (!IsAsciiDigit(t[i]) && std::strchr("+-.eEINFA", t[i]) == nullptr) return false;
      }
      pos = end + 1;
      return true;
    }
    case 'a':
      return SkipPairs(t, pos, depth);
    case 'O':
      // An object is a quoted class name followed by its properties in the same pair form as an
      // array; neither ends in a semicolon.
      return ReadQuoted(t, pos, text) && Expect(t, pos, ":") && SkipPairs(t, pos, depth);
    // The body is in the class's own format and cannot be parsed here, so it is jumped over by its
    // length. The bound is tested last, once pos stands on the first body byte.
    case 'C': {
      int64_t length = 0;
      if (!ReadQuoted(t, pos, text) || !Expect(t, pos, ":") || !ReadNumber(t, pos, ':', length) ||
          !Expect(t, pos, "{") || static_cast<uint64_t>(length) > t.size() - pos) {
        return false;
      }
      pos += static_cast<size_t>(length);
      return Expect(t, pos, "}");
    }
    default:
      return false;
  }
}

// A session of at most session_days idle, signed in (velmora_user and
// velmora_role) by the peer of that uid: velmora_uid holds it in decimal,
// or is "" for a peer the server could not name.
bool SessionFileOf(const std::string& session_dir, const std::string& id, int32_t session_days,
                   std::optional<uid_t> peer_uid) {
  // PHP's own session id lengths run from 22 to 256 characters.
  if (id.size() < 22 || id.size() > 256) return false;
  for (const char c : id) {
    if (!IsSessionIdChar(c)) return false;
  }
  const std::string path = WithSlash(session_dir) + "sess_" + id;
  struct stat st {};
  std::string text;
  if (!ReadFileBytes(path, text, &st) || text.size() > kMaxSessionBytes) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Idle time counts from the file's last modification: with session_days 7, a file older than
  // 604800 seconds is refused.
  const double age_s =
      static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  if (age_s > static_cast<double>(session_days) * 86400.0) return false;
  if (PhpSessionString(text, "velmora_user").empty() || PhpSessionString(text, "velmora_role").empty()) return false;
  std::string uid;
  // PhpSessionEntry is used here because "" is a valid value for an unnamed peer. PhpSessionString
  // would make a missing entry look the same and let it match.
  return PhpSessionEntry(text, "velmora_uid", uid) && uid == SessionUidText(peer_uid);
}

}  // namespace

std::string SessionUidText(std::optional<uid_t> uid) { return uid ? std::to_string(*uid) : std::string(); }

bool CheckPhpSession(const std::string& session_dir, const std::string& cookie, int32_t session_days,
                     std::optional<uid_t> peer_uid) {
  for (const std::string& id : CookieValues(cookie, "velmora_sid")) {
    if (SessionFileOf(session_dir, id, session_days, peer_uid)) return true;
  }
  return false;
}

bool UidHasSession(const std::string& session_dir, uid_t uid, int32_t session_days) {
  UniqueDir dir(::opendir(session_dir.c_str()));
  if (!dir) return false;
  int seen = 0;
  // Every directory entry counts towards the limit, whatever its name, and the limit is tested
  // before the next read.
  for (const dirent* entry; seen < kMaxSessionsScanned && (entry = ::readdir(dir.get())) != nullptr; ++seen) {
    const std::string_view name = entry->d_name;
    // The prefix test must come first: substr(5) throws on a name shorter than five bytes.
    if (name.substr(0, 5) == "sess_" && SessionFileOf(session_dir, std::string(name.substr(5)), session_days, uid)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> CookieValues(const std::string& cookie, const std::string& name) {
  std::vector<std::string> values;
  // The added separator gives the first cookie the same form as the rest, so a name matches only
  // right after "; ": searching for "sid" finds nothing in "velmora_sid=x".
  const std::string haystack = "; " + cookie;
  const std::string needle = "; " + name + "=";
  for (size_t at = haystack.find(needle); at != std::string::npos && values.size() < kMaxCookieValues;
       at = haystack.find(needle, at + 1)) {
    const size_t start = at + needle.size();
    const size_t end = haystack.find(';', start);
    values.push_back(TrimControls(
        std::string_view(haystack).substr(start, end == std::string::npos ? std::string::npos : end - start)));
  }
  return values;
}

std::string CookieValue(const std::string& cookie, const std::string& name) {
  const std::vector<std::string> values = CookieValues(cookie, name);
  return values.empty() ? std::string() : values.front();
}

// Entries follow one another as name|value with no separator between them, so reaching a later
// name means skipping the values before it exactly. In a|i:1;b|s:2:"hi"; a search for b skips
// "i:1;" and returns "hi". The first entry of that name settles the result.
bool PhpSessionEntry(std::string_view text, std::string_view name, std::string& value) {
  value.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t bar = text.find('|', pos);
    if (bar == std::string_view::npos) return false;
    const std::string_view entry = text.substr(pos, bar - pos);
    pos = bar + 1;
    if (entry == name) {
      std::string_view quoted;
      if (!Expect(text, pos, "s:") || !ReadQuoted(text, pos, quoted) || !Expect(text, pos, ";")) return false;
      value = quoted;
      return true;
    }
    if (!SkipValue(text, pos, 0)) return false;
  }
  return false;
}

std::string PhpSessionString(std::string_view text, std::string_view name) {
  std::string value;
  PhpSessionEntry(text, name, value);
  return value;
}
