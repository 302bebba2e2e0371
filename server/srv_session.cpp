#include "srv_session.hpp"

#include "common/text_util.hpp"
#include "srv_file_read.hpp"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace {

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

constexpr int kMaxValueDepth = 64;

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
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start || pos >= t.size() || t[pos] != stop) return false;
  ++pos;
  if (negative) value = -value;
  return true;
}

bool Expect(std::string_view t, size_t& pos, std::string_view what) {
  if (t.substr(pos, what.size()) != what) return false;
  pos += what.size();
  return true;
}

// `L:"<L bytes>"` after the type letter and its colon; the bytes go to out.
bool ReadQuoted(std::string_view t, size_t& pos, std::string_view& out) {
  int64_t length = 0;
  if (!ReadNumber(t, pos, ':', length) || !Expect(t, pos, "\"")) return false;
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
  for (int64_t i = 0; i < count; ++i) {
    if (!SkipValue(t, pos, depth + 1) || !SkipValue(t, pos, depth + 1)) return false;
  }
  return Expect(t, pos, "}");
}

bool SkipValue(std::string_view t, size_t& pos, int depth) {
  if (depth > kMaxValueDepth || pos + 1 >= t.size()) return false;
  const char type = t[pos];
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
      for (size_t i = pos; i < end; ++i) {
        if (!IsAsciiDigit(t[i]) && std::strchr("+-.eEINFA", t[i]) == nullptr) return false;
      }
      pos = end + 1;
      return true;
    }
    case 'a':
      return SkipPairs(t, pos, depth);
    case 'O':
      return ReadQuoted(t, pos, text) && Expect(t, pos, ":") && SkipPairs(t, pos, depth);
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

}  // namespace

bool CheckPhpSession(const std::string& session_dir, const std::string& cookie, int32_t session_days) {
  const std::string id = CookieValue(cookie, "velmora_sid");
  if (id.size() < 22 || id.size() > 256) return false;
  for (const char c : id) {
    if (!IsSessionIdChar(c)) return false;
  }
  const std::string path = WithSlash(session_dir) + "sess_" + id;
  struct stat st {};
  std::string text;
  if (!ReadFileBytes(path, text, &st)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age_s =
      static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  if (age_s > static_cast<double>(session_days) * 86400.0) return false;
  return !PhpSessionString(text, "velmora_user").empty() && !PhpSessionString(text, "velmora_role").empty();
}

std::string CookieValue(const std::string& cookie, const std::string& name) {
  const std::string haystack = "; " + cookie;
  const std::string needle = "; " + name + "=";
  const size_t at = haystack.find(needle);
  if (at == std::string::npos) return {};
  const size_t start = at + needle.size();
  const size_t end = haystack.find(';', start);
  return TrimControls(
      std::string_view(haystack).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::string PhpSessionString(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t bar = text.find('|', pos);
    if (bar == std::string_view::npos) return {};
    const std::string_view entry = text.substr(pos, bar - pos);
    pos = bar + 1;
    if (entry == name) {
      std::string_view value;
      if (!Expect(text, pos, "s:") || !ReadQuoted(text, pos, value) || !Expect(text, pos, ";")) return {};
      return std::string(value);
    }
    if (!SkipValue(text, pos, 0)) return {};
  }
  return {};
}
