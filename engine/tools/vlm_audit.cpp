/*
 * Builds one JSON line from a request and its reply and appends it to a log reached through a
 * folder descriptor. The constructor splits the requested path into folder and file name and opens
 * the folder; Write later opens the name beneath it, so a caller with a long operation constructs
 * TAuditLog first and calls Write afterwards. WriteAudit does both steps at once. Failures end in
 * a silent return.
 */
#include "tools/vlm_audit.hpp"

#include "common/unique_fd.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr size_t kLoggedCommandBytes = 300;

// A member's string value, "" when it is present with another type.
void CopyAsText(const Json& request, const char* from, const char* to, Json& line) {
  if (!request.is_object() || !request.contains(from)) return;
  line[to] = JsonStr(request, from);
}

}  // namespace

std::string LoggedCommand(const std::string& cmd) {
  if (cmd.size() <= kLoggedCommandBytes) return cmd;
  // cmd[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back,
  // so a three-byte character at bytes 299 to 301 goes whole and 299 bytes stay.
  size_t cut = kLoggedCommandBytes;
  while (cut > 0 && (static_cast<unsigned char>(cmd[cut]) & 0xC0) == 0x80) --cut;
  return cmd.substr(0, cut) + "\xE2\x80\xA6 [cut, " + std::to_string(cmd.size()) + " bytes]";
}

std::string AuditTimestamp(time_t now) {
  struct tm t {};
  gmtime_r(&now, &t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

Json AuditObject(const Json& request, const std::string& op, const Json& reply, time_t now) {
  Json line = Json::object();
  line["ts"] = AuditTimestamp(now);
  line["user"] = JsonStr(request, "user");
  line["op"] = op;
  CopyAsText(request, "path", "path", line);
  CopyAsText(request, "to_dir", "to_dir", line);
  CopyAsText(request, "name", "name", line);
  CopyAsText(request, "cmd_logged", "cmd", line);
  const Json* ok = JsonMember(reply, "ok");
  // An ok that is missing or not a boolean counts as failure, so the line then carries an error
  // member.
  const bool succeeded = ok && ok->is_boolean() && ok->get<bool>();
  line["ok"] = succeeded;
  if (!succeeded) line["error"] = JsonStr(reply, "error");
  CopyAsText(reply, "limit_reached", "limit_reached", line);
  return line;
}

TAuditLog::TAuditLog(const Json& request) {
  const std::string path = JsonStr(request, "audit");
  if (path.empty()) return;
  const size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  // A bare name is opened in the current folder; for "/a.log" the part before the slash is empty,
  // so the root is named outright.
  folder_ = OpenRealDir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

void TAuditLog::Write(const Json& request, const std::string& op, const Json& reply) const {
  if (!folder_.Valid() || name_.empty()) return;
  const std::string text = WriteJson(AuditObject(request, op, reply, ::time(nullptr))) + "\n";
  UniqueFd fd(
      ::openat(folder_.Fd(), name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  // The type is checked on the open descriptor, so the file checked is the file written.
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  // Only the open had to be non-blocking, so that a FIFO could not stall it; the write itself may
  // block.
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  WriteFully(fd.Get(), text.data(), text.size());
}

void WriteAudit(const Json& request, const std::string& op, const Json& reply) {
  TAuditLog(request).Write(request, op, reply);
}

void WriteExecAudit(const Json& request, const std::string& op, const Json& reply) { WriteAudit(request, op, reply); }
