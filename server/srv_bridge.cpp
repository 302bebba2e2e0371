/*
 * Answers one poll for an agent's output from the files "<token>.out" and "<token>.done", or
 * declines it. HandleBridgePoll runs its checks from cheap to costly: origin, size, JSON shape,
 * session, then the files and, while no done marker exists, the supervisor through
 * AgentServiceAlive and SupervisorRequest. The two unlink calls come after the last point where it
 * can decline, so a declined request still finds both files in place. Offsets count raw file
 * bytes, not the cleaned text that is sent.
 */
#include "srv_bridge.hpp"

#include "common/ctl_client.hpp"
#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/json_io.hpp"
#include "common/text_util.hpp"
#include "common/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// A longer body is declined whole, not cut.
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxSupervisorReply = 65536;
constexpr int kSupervisorWaitMs = 2000;

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

// Other characters are dropped without an error, so the result may be shorter than the input or
// empty; callers test for that.
std::string KeepOnly(const std::string& text, bool (*keep)(char)) {
  std::string out;
  for (const char c : text) {
    if (keep(c)) out += c;
  }
  return out;
}

bool IsTokenChar(char c) { return c == '.' || c == '_' || IsAsciiDigit(c) || IsAsciiLetter(c); }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!IsAsciiDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The page's own script sent it: a JSON body (no form or text/plain post,
// which other sites may send without asking) from this server's origin.
bool IsSameOriginJson(const TBridgePollRequest& poll_request) {
  const std::string_view type = poll_request.content_type;
  // Parameters after the first semicolon are ignored: "Application/JSON; charset=utf-8" is
  // compared as "Application/JSON".
  const std::string_view media = TrimControlsView(type.substr(0, type.find(';')));
  if (!SameTextIgnoreCase(media, "application/json")) return false;
  const std::string host = TrimControls(poll_request.host);
  return !host.empty() && poll_request.origin == (poll_request.tls ? "https://" : "http://") + host;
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
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    offset = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    // A negative offset reads from the start of the file.
    offset = std::max<int64_t>(it->get<int64_t>(), 0);
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  // The largest int64_t has 19 digits. "0" passes, but "007" and the empty string are refused.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  const std::optional<uint64_t> digits = ParseDigits(s, std::numeric_limits<int64_t>::max());
  if (digits) offset = static_cast<int64_t>(*digits);
  return digits.has_value();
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

// Any paths.json that cannot be read, is not an object or has no response_dir leaves the default
// folder. Broken JSON or a response_dir of another type returns false, and the poll is declined.
bool ReplyDirectory(const std::string& mount_root, std::string& dir) {
  dir = WithSlash(mount_root) + "responses";
  std::string text;
  if (ReadFileBytes(WithSlash(mount_root) + "paths.json", text)) {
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
  // The caller adds its own slash, so "/" becomes "" here and still leads to the root folder.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return true;
}

// Shortens the text so that it does not end inside a UTF-8 sequence.
void CutAtCharBoundary(std::string& text) {
  // Walks back over continuation bytes to the last lead byte, at most four bytes since no UTF-8
  // sequence is longer. For a text ending in E2 82, back reaches 2 at E2, which needs 3 bytes, so
  // both are erased. A complete last character stays.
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

std::optional<std::string> HandleBridgePoll(const TBridgePollRequest& poll_request) {
  // The names bind by position, so they must follow the member order of TBridgePollRequest;
  // swapping two members of one type would still compile.
  const auto& [mount_root, session_dir, supervisor_dir, session_days, cookie, body, origin, host, content_type, tls,
               peer_uid] = poll_request;
  if (!IsSameOriginJson(poll_request)) return std::nullopt;
  if (body.empty() || body.size() > kMaxBody) return std::nullopt;
  Json request;
  if (!TryParseJson(body, request) || !request.is_object()) return std::nullopt;
  const auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string() || mode->get_ref<const std::string&>() != "poll") return std::nullopt;
  if (!CheckPhpSession(session_dir, cookie, session_days, peer_uid)) return std::nullopt;

  TPoll poll;
  if (!OptionalString(request, "token", poll.token)) return std::nullopt;
  // Slashes are dropped, so the token cannot name another folder: "../a" becomes "..a".
  poll.token = KeepOnly(poll.token, IsTokenChar);
  if (!ReadOffset(request, poll.offset)) return std::nullopt;
  // "0" counts as missing, as it does for PHP's empty().
  if (poll.token.empty() || poll.token == "0") {
    return "{\"error\":true,\"message\":\"Missing token\"}";
  }

  std::string dir;
  if (!ReplyDirectory(mount_root, dir)) return std::nullopt;
  const std::string out_file = dir + "/" + poll.token + ".out";
  const std::string done_file = dir + "/" + poll.token + ".done";
  struct stat out_status {};
  // The size is taken before the done marker is looked for, so the file may have grown by the time
  // the marker is seen; the final_size check below catches that.
  const bool out_exists = ::stat(out_file.c_str(), &out_status) == 0;
  const bool done_exists = PathExists(done_file, ELinks::Follow);
  const int64_t size = out_exists ? static_cast<int64_t>(out_status.st_size) : 0;

  std::string chunk;
  bool partial = false;
  if (out_exists && poll.offset < size) {
    const int64_t want = size - poll.offset;
    // A file of 5000000 bytes read from offset 0 gives 4194304 bytes now, less up to three for a
    // split character, and the rest on later polls.
    partial = want > kBridgeMaxChunk;
    if (!ReadFileRange(out_file, poll.offset, partial ? kBridgeMaxChunk : want, chunk)) return std::nullopt;
    if (partial) CutAtCharBoundary(chunk);
  }
  // Measured before CleanChunk, because the next offset must count file bytes.
  const int64_t sent = static_cast<int64_t>(chunk.size());
  if (done_exists && !partial) {
    const int64_t final_size = out_exists && PathExists(out_file, ELinks::Follow) ? FileSizeOf(out_file) : 0;
    // Output written after the first size was taken would be lost with the deletion below, so the
    // poll is declined instead.
    if (poll.offset + sent < final_size) return std::nullopt;
  }
  // Only a partial chunk was cut at a character boundary; one that runs to the end of the file and
  // stops inside a character is declined here.
  if (!IsValidUtf8(chunk)) return std::nullopt;
  if (done_exists && chunk.find("@@") != std::string::npos) return std::nullopt;
  chunk = CleanChunk(chunk);

  if (!done_exists) {
    std::string agent;
    if (!OptionalString(request, "agent", agent)) return std::nullopt;
    if (!agent.empty() && agent != "0") {
      // Only lower-case letters survive, so "agent-1" asks for the service of "agent".
      const std::string key = KeepOnly(agent, IsLowerLetter);
      if (key.empty() || !AgentServiceAlive(supervisor_dir, key)) return std::nullopt;
    }
  }
  // A partial answer is not the end even when the marker exists: the files must stay for the next
  // poll.
  const bool finished = done_exists && !partial;
  if (finished) {
    ::unlink(done_file.c_str());
    ::unlink(out_file.c_str());
  }
  // An offset beyond the end is answered with the real size: 250 against a file of 100 bytes
  // returns 100.
  return OutputAnswer(chunk, partial ? poll.offset + sent : size, finished);
}

std::string SupervisorRequest(const std::string& supervisor_dir, const Json& members) {
  std::string token;
  if (!ReadFileBytes(WithSlash(supervisor_dir) + "token", token)) return {};
  // Trimmed first, since IsHex64 wants exactly 64 characters and one stray line end would fail it.
  token = TrimControls(token);
  if (!IsHex64(token)) return {};
  const std::string socket_path = WithSlash(supervisor_dir) + "sup.sock";
  if (!PathExists(socket_path, ELinks::Follow)) return {};
  const TCtlReply reply = CtlExchange({.socket_path = socket_path,
                                       .token = token,
                                       .members = members,
                                       .timeout_ms = kSupervisorWaitMs,
                                       .max_reply_bytes = kMaxSupervisorReply});
  return reply.status == ECtlStatus::Ok ? reply.line : std::string();
}

bool AgentServiceAlive(const std::string& supervisor_dir, const std::string& agent_key) {
  std::string dir = supervisor_dir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  // The marker file lies beside the supervisor folder: "/srv/app/sup/" leads to
  // "/srv/app/use_supervisor". A bare name uses the working folder.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (!PathExists(WithSlash(parent) + "use_supervisor", ELinks::Follow)) return false;
  const std::string reply = SupervisorRequest(supervisor_dir, Json{{"op", "status"}});
  if (reply.empty()) return false;
  Json status;
  if (!TryParseJson(reply, status) || !status.is_object()) return false;
  const auto services = status.find("services");
  if (services == status.end() || !services->is_array()) return false;
  const std::string wanted = "velmora_" + agent_key;
  for (const Json& service : *services) {
    if (!service.is_object() || JsonStr(service, "name") != wanted) continue;
    const std::string state = JsonStr(service, "state");
    const auto pid = service.find("pid");
    // A missing or non-integer pid becomes 0 and so fails the test below.
    const int64_t pid_value = pid != service.end() && pid->is_number_integer() ? pid->get<int64_t>() : 0;
    // The first entry with the wanted name decides; later ones are not looked at.
    return (state == "running" || state == "starting") && pid_value > 1;
  }
  return false;
}
