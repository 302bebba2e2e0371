// The audit log of the file service and the command runner: one compact JSON
// line per changing operation, appended to the file that the request names in
// its `audit` member. Callers pass the request and the reply they are about
// to return; auditing never fails and never changes the reply.
#pragma once

#include "common/json_io.hpp"
#include "tools/vlm_real_dir.hpp"

#include <ctime>
#include <string>

// {ts, user, op[, path][, to_dir][, name][, cmd], ok[, error][, limit_reached]}:
// path, to_dir and name when the request has those members, cmd from
// `cmd_logged`, error when the reply's ok is not true, limit_reached when the
// reply names a limit the command reached.
Json AuditObject(const Json& request, const std::string& op, const Json& reply, time_t now);

// The audit log that a request's `audit` member names. Its folder is
// resolved once, when the request comes in, and the log is written beneath
// that folder's descriptor however long the operation takes: what the
// request (a confined command) does to the path meanwhile cannot move it.
class TAuditLog {
 public:
  explicit TAuditLog(const Json& request);

  // Appends the line when the request named a log. The file is opened
  // without following a link and without blocking, must be a regular file,
  // and is created with mode 0600.
  void Write(const Json& request, const std::string& op, const Json& reply) const;

  // The log's folder (invalid when the request named none, or it did not
  // resolve to a folder), and the log's name beneath its pinned name.
  const TRealDir& Folder() const { return folder_; }
  std::string Pinned() const { return folder_.Pinned() + "/" + name_; }

 private:
  TRealDir folder_;
  std::string name_;
};

// TAuditLog(request).Write: the folder resolved now.
void WriteAudit(const Json& request, const std::string& op, const Json& reply);

// WriteAudit under the name the command runner uses.
void WriteExecAudit(const Json& request, const std::string& op, const Json& reply);

// The logged form of a command: at most its first 300 bytes, cut where a
// UTF-8 character begins; a command that was cut ends with a visible mark
// and its whole length ("… [cut, 4123 bytes]"), so padding cannot hide what
// follows it.
std::string LoggedCommand(const std::string& cmd);

// "2024-05-01T14:03:09Z" (UTC).
std::string AuditTimestamp(time_t now);
