#include "srv_bridge.hpp"

#include "common/ctl_client.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxSupervisorReply = 65536;
constexpr int kSupervisorWaitMs = 2000;
constexpr int kMaxValueDepth = 64;

std::string WithSlash(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file, with the status of the descriptor it was read from.
bool ReadWholeFile(const std::string& path, std::string& out, struct stat* status) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (status != nullptr) *status = st;
  TReadAllResult got = ReadAllFd(fd.Get(), SIZE_MAX);
  if (!got.ok) return false;
  out = std::move(got.data);
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string KeepOnly(const std::string& text, bool (*keep)(char)) {
  std::string out;
  for (const char c : text) {
    if (keep(c)) out += c;
  }
  return out;
}

bool IsTokenChar(char c) { return c == '.' || c == '_' || IsDigit(c) || IsLetter(c); }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsSessionIdChar(char c) { return c == ',' || c == '-' || IsDigit(c) || IsLetter(c); }

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// ---- PHP session serialisation ----

// Reads decimal digits (an optional minus sign first when allowed) ending
// at `stop`; pos moves past the stop byte.
bool ReadNumber(std::string_view t, size_t& pos, char stop, int64_t& value, bool allowMinus = false) {
  bool negative = false;
  if (allowMinus && pos < t.size() && t[pos] == '-') {
    negative = true;
    ++pos;
  }
  const size_t start = pos;
  value = 0;
  while (pos < t.size() && IsDigit(t[pos])) {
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
        if (!IsDigit(t[i]) && std::strchr("+-.eEINFA", t[i]) == nullptr) return false;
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

// ---- CleanChunk steps ----

// Copies the text, dropping every match; `match` returns the length of a
// match at the position, 0 for none. `next` gives the first position from
// the one given at which a match may begin (the size when there is none).
template <typename Match, typename Next>
std::string DropMatches(std::string_view t, Match match, Next next) {
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;
  for (size_t i = next(t, 0); i < t.size(); i = next(t, i)) {
    const size_t n = match(t, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(t.substr(copied, i - copied));
    i += n;
    copied = i;
  }
  out.append(t.substr(copied));
  return out;
}

// A `next` for matches that begin with the byte c.
template <char c>
size_t NextByte(std::string_view t, size_t from) {
  if (from >= t.size()) return t.size();
  const void* at = std::memchr(t.data() + from, c, t.size() - from);
  return at == nullptr ? t.size() : static_cast<size_t>(static_cast<const char*>(at) - t.data());
}

size_t DigitsFrom(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && IsDigit(t[j])) ++j;
  return j - i;
}

size_t MatchCsi(std::string_view t, size_t i) {
  if (t[i] != '\x1b' || i + 1 >= t.size() || t[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < t.size() && (IsDigit(t[j]) || t[j] == ';' || t[j] == '?')) ++j;
  return j < t.size() && IsLetter(t[j]) ? j + 1 - i : 0;
}

size_t MatchKeypadMode(std::string_view t, size_t i) {
  return t[i] == '\x1b' && i + 1 < t.size() && (t[i + 1] == '=' || t[i + 1] == '>') ? 2 : 0;
}

size_t MatchCr(std::string_view t, size_t i) { return t[i] == '\r' ? 1 : 0; }

// "?", at least one digit, then "h" or "l", starting at i.
size_t MatchPrivateMode(std::string_view t, size_t i) {
  if (t[i] != '?') return 0;
  const size_t digits = DigitsFrom(t, i + 1);
  const size_t end = i + 1 + digits;
  return digits > 0 && end < t.size() && (t[end] == 'h' || t[end] == 'l') ? digits + 2 : 0;
}

size_t MatchBracketPrivateMode(std::string_view t, size_t i) {
  if (t[i] != '[' || i + 1 >= t.size()) return 0;
  const size_t n = MatchPrivateMode(t, i + 1);
  return n > 0 ? n + 1 : 0;
}

size_t MatchBareCsi(std::string_view t, size_t i) {
  if (t[i] != '[') return 0;
  const size_t end = i + 1 + DigitsFrom(t, i + 1);
  return end < t.size() && t[end] != 0 && std::strchr("ABCDGJKM", t[end]) != nullptr ? end + 1 - i : 0;
}

size_t MatchControlByte(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  return (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127) ? 1 : 0;
}

bool IsBrailleAt(std::string_view t, size_t i) {
  return i + 2 < t.size() && static_cast<unsigned char>(t[i]) == 226 && static_cast<unsigned char>(t[i + 1]) >= 160 &&
         static_cast<unsigned char>(t[i + 1]) <= 163 && static_cast<unsigned char>(t[i + 2]) >= 128 &&
         static_cast<unsigned char>(t[i + 2]) <= 191;
}

size_t MatchSpinnerRun(std::string_view t, size_t i) {
  size_t j = i;
  while (IsBrailleAt(t, j)) j += 3;
  if (j == i) return 0;
  while (j < t.size() && ((t[j] >= 9 && t[j] <= 13) || t[j] == ' ')) ++j;
  return j - i;
}

// ---- the poll ----

struct TPoll {
  std::string token;
  int64_t offset = 0;
};

// Offset from a number, null/absent, or a string in canonical decimal form.
bool ReadOffset(const Json& request, int64_t& offset) {
  offset = 0;
  const auto it = request.find("offset");
  if (it == request.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    offset = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    offset = std::max<int64_t>(it->get<int64_t>(), 0);
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  size_t pos = 0;
  const std::string terminated = s + ";";
  return ReadNumber(terminated, pos, ';', offset);
}

// A string member, or "" when absent or null; false for another type.
bool OptionalString(const Json& request, const char* key, std::string& value) {
  value.clear();
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

bool ReplyDirectory(const std::string& mountRoot, std::string& dir) {
  dir = WithSlash(mountRoot) + "responses";
  std::string text;
  if (ReadFileBytes(WithSlash(mountRoot) + "paths.json", text)) {
    Json paths;
    if (!TryParseJson(text, paths)) return false;
    if (paths.is_object()) {
      const auto it = paths.find("response_dir");
      if (it != paths.end() && !it->is_null()) {
        if (!it->is_string()) return false;
        dir = it->get<std::string>();
      }
    }
  }
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return true;
}

// Shortens the text so that it does not end inside a UTF-8 sequence.
void CutAtCharBoundary(std::string& text) {
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) text.erase(text.size() - back);
    return;
  }
}

std::string OutputAnswer(const std::string& chunk, int64_t offset, bool done) {
  return "{\"ok\":true,\"chunk\":" + JsonQuote(chunk) + ",\"offset\":" + std::to_string(offset) +
         ",\"done\":" + (done ? "true" : "false") + "}";
}

}  // namespace

bool HandleBridgePoll(const std::string& mountRoot, const std::string& sessionDir, const std::string& supervisorDir,
                      int32_t sessionDays, const std::string& cookie, const std::string& body, std::string& answer) {
  answer.clear();
  if (body.empty() || body.size() > kMaxBody) return false;
  Json request;
  if (!TryParseJson(body, request) || !request.is_object()) return false;
  const auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string() || mode->get_ref<const std::string&>() != "poll") return false;
  if (!CheckPhpSession(sessionDir, cookie, sessionDays)) return false;

  TPoll poll;
  if (!OptionalString(request, "token", poll.token)) return false;
  poll.token = KeepOnly(poll.token, IsTokenChar);
  if (!ReadOffset(request, poll.offset)) return false;
  if (poll.token.empty() || poll.token == "0") {
    answer = "{\"error\":true,\"message\":\"Missing token\"}";
    return true;
  }

  std::string dir;
  if (!ReplyDirectory(mountRoot, dir)) return false;
  const std::string outFile = dir + "/" + poll.token + ".out";
  const std::string doneFile = dir + "/" + poll.token + ".done";
  struct stat outStatus{};
  const bool outExists = ::stat(outFile.c_str(), &outStatus) == 0;
  const bool doneExists = Exists(doneFile);
  const int64_t size = outExists ? static_cast<int64_t>(outStatus.st_size) : 0;

  std::string chunk;
  bool partial = false;
  if (outExists && poll.offset < size) {
    const int64_t want = size - poll.offset;
    partial = want > kBridgeMaxChunk;
    if (!ReadFileRange(outFile, poll.offset, partial ? kBridgeMaxChunk : want, chunk)) return false;
    if (partial) CutAtCharBoundary(chunk);
  }
  const int64_t sent = static_cast<int64_t>(chunk.size());
  if (doneExists && !partial) {
    const int64_t finalSize = outExists && Exists(outFile) ? FileSizeOf(outFile) : 0;
    if (poll.offset + sent < finalSize) return false;
  }
  if (!IsValidUtf8(chunk)) return false;
  if (doneExists && chunk.find("@@") != std::string::npos) return false;
  chunk = CleanChunk(chunk);

  if (!doneExists) {
    std::string agent;
    if (!OptionalString(request, "agent", agent)) return false;
    if (!agent.empty() && agent != "0") {
      const std::string key = KeepOnly(agent, IsLowerLetter);
      if (key.empty() || !AgentServiceAlive(supervisorDir, key)) return false;
    }
  }
  const bool finished = doneExists && !partial;
  if (finished) {
    ::unlink(doneFile.c_str());
    ::unlink(outFile.c_str());
  }
  answer = OutputAnswer(chunk, partial ? poll.offset + sent : size, finished);
  return true;
}

bool CheckPhpSession(const std::string& sessionDir, const std::string& cookie, int32_t sessionDays) {
  const std::string id = CookieValue(cookie, "velmora_sid");
  if (id.size() < 22 || id.size() > 256) return false;
  for (const char c : id) {
    if (!IsSessionIdChar(c)) return false;
  }
  const std::string path = WithSlash(sessionDir) + "sess_" + id;
  struct stat st{};
  std::string text;
  if (!ReadWholeFile(path, text, &st)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double ageS = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                      static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  if (ageS > static_cast<double>(sessionDays) * 86400.0) return false;
  return !PhpSessionString(text, "velmora_user").empty() && !PhpSessionString(text, "velmora_role").empty();
}

std::string CookieValue(const std::string& cookie, const std::string& name) {
  const std::string haystack = "; " + cookie;
  const std::string needle = "; " + name + "=";
  const size_t at = haystack.find(needle);
  if (at == std::string::npos) return {};
  const size_t start = at + needle.size();
  const size_t end = haystack.find(';', start);
  return TrimControls(std::string_view(haystack).substr(start, end == std::string::npos ? std::string::npos : end - start));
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

std::string SupervisorRequest(const std::string& supervisorDir, const Json& members) {
  std::string token;
  if (!ReadFileBytes(WithSlash(supervisorDir) + "token", token)) return {};
  token = TrimControls(token);
  if (!IsHex64(token)) return {};
  const std::string socketPath = WithSlash(supervisorDir) + "sup.sock";
  if (!Exists(socketPath)) return {};
  const TCtlReply reply = CtlExchange({.socket_path = socketPath,
                                       .token = token,
                                       .members = members,
                                       .timeout_ms = kSupervisorWaitMs,
                                       .max_reply_bytes = kMaxSupervisorReply});
  return reply.status == ECtlStatus::Ok ? reply.line : std::string();
}

bool AgentServiceAlive(const std::string& supervisorDir, const std::string& agentKey) {
  std::string dir = supervisorDir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (!Exists(WithSlash(parent) + "use_supervisor")) return false;
  const std::string reply = SupervisorRequest(supervisorDir, Json{{"op", "status"}});
  if (reply.empty()) return false;
  Json status;
  if (!TryParseJson(reply, status) || !status.is_object()) return false;
  const auto services = status.find("services");
  if (services == status.end() || !services->is_array()) return false;
  const std::string wanted = "velmora_" + agentKey;
  for (const Json& service : *services) {
    if (!service.is_object() || JsonStr(service, "name") != wanted) continue;
    const std::string state = JsonStr(service, "state");
    const auto pid = service.find("pid");
    const int64_t pidValue = pid != service.end() && pid->is_number_integer() ? pid->get<int64_t>() : 0;
    return (state == "running" || state == "starting") && pidValue > 1;
  }
  return false;
}

std::string CleanChunk(std::string_view text) {
  const auto nextControl = [](std::string_view t, size_t from) {
    while (from < t.size() && static_cast<unsigned char>(t[from]) >= 32 && t[from] != 127) ++from;
    return from;
  };
  std::string t = DropMatches(text, MatchCsi, NextByte<'\x1b'>);
  t = DropMatches(t, MatchKeypadMode, NextByte<'\x1b'>);
  t = DropMatches(t, MatchCr, NextByte<'\r'>);
  t = DropMatches(t, MatchBracketPrivateMode, NextByte<'['>);
  t = DropMatches(t, MatchBareCsi, NextByte<'['>);
  t = DropMatches(t, MatchPrivateMode, NextByte<'?'>);
  t = DropMatches(t, MatchControlByte, nextControl);
  return DropMatches(t, MatchSpinnerRun, NextByte<'\xe2'>);
}

bool ReadFileBytes(const std::string& path, std::string& out) { return ReadWholeFile(path, out, nullptr); }

bool ReadFileRange(const std::string& path, int64_t offset, int64_t count, std::string& out) {
  out.clear();
  if (offset < 0 || count < 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.Get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}
