// Zones and the safe path walk shared by the file service (vlm_fs) and the
// confined command runner (vlm_exec). A request never names a plain path: it
// brings its own zones (named root folders, read-only or read-write) and
// names items as "zone:folder/file". Every component is opened on its own,
// relative to the folder before it, with O_NOFOLLOW, so neither a link nor a
// ".." can lead out of a zone.
//
// Callers: one request at a time per process. LoadZones (or LoadRequestZones)
// replaces the process-wide current zones first; the other routines look
// zones up there. Refusals are raised as EFs carrying the message the client
// sees; the service's entry (RunFsRequest, RunExecRequest) catches them.
// Returned descriptors are close-on-exec and owned by the caller.
#pragma once

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "tools/vlm_real_dir.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TZone {
  std::string name;  // matched exactly and case-sensitively
  std::string path;  // absolute real path of the root folder when it was opened
  bool rw = false;
  // The root folder, opened once when the zones were loaded: everything in
  // the zone is reached beneath it, never through `path` again.
  std::shared_ptr<const TRealDir> root{};
};
using TZones = std::vector<TZone>;

// Every refusal of the file service and of the zone routines. The message
// is kept whole (what() would stop at a NUL byte of a name).
class EFs : public std::exception {
 public:
  explicit EFs(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void RaiseFs(const std::string& message);
// Raises ErrnoText(subject) for the current errno.
[[noreturn]] void RaiseErrno(const std::string& subject);

// Subject, ": " and the reason for a system error number ("a: not found").
// The one-argument form reads errno.
std::string ErrnoText(const std::string& subject);
std::string ErrnoText(const std::string& subject, int error_number);

// Replaces the current zones with the accepted elements of the request's
// `zones` array: objects with non-empty string `name` and `path`; `rw` true
// creates a missing folder (and its missing parents, each set to 0755);
// a read-only folder must belong to the real user. Each root is opened once
// here. Elements that do not qualify are dropped silently. Raises "no zones
// in the request" when `zones` is missing or not an array.
void LoadZones(const Json& request);
const TZones& CurrentZones();

// First current zone with that name; raises "unknown zone: NAME".
const TZone& FindZone(const std::string& name);

// "zone:a//b/./c" -> the zone and {"a","b","c"}. Raises for a missing or
// leading colon, an unknown zone, a NUL byte or a ".." component.
struct TZonePath {
  TZone zone;
  std::vector<std::string> parts;
};
TZonePath ParseZonePath(const std::string& text);

// Raises "not a valid name: NAME" unless the name can be created as one
// entry: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
void CheckName(const std::string& name);

// Raises the read-only message for a zone that is not read-write.
void RequireWritable(const TZone& zone);

// A new descriptor of the zone's root folder; raises "cannot open NAME: reason".
UniqueFd OpenZoneRoot(const TZone& zone);

// The folder holding the last component (the root for fewer than two
// parts); `last` gets the last component, "" when `parts` is empty. A
// component that is a link or not a folder raises with that component as
// the subject; nothing stays open after a raise.
UniqueFd WalkToParent(const TZone& zone, const std::vector<std::string>& parts, std::string& last);

// The folder a zone path names (every component walked without following).
UniqueFd OpenZoneDir(const std::string& text, TZone& zone);

// lstat of `name` relative to the folder.
bool StatNoFollow(int folder_fd, const std::string& name, struct stat& info);

// "dir", "file", "link" or "other".
std::string TypeName(mode_t mode);

// Octal digits of the value, left-padded with "0" to at least min_digits.
std::string OctalText(uint64_t value, int min_digits);

// {name, type, size, mtime, mode[, link]}; link targets are read relative to
// folder_fd unless it is -1.
Json EntryObject(const std::string& name, const struct stat& info, int folder_fd);

// Opens `name` in the folder without following a link and without blocking
// (open flags are added to O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), checks that
// it is a regular file, then clears O_NONBLOCK. A failed open raises with the
// subject; a FIFO, device or folder raises "not a regular file".
UniqueFd OpenRegularFile(int folder_fd, const std::string& name, int flags, mode_t mode, const std::string& subject,
                         struct stat& info);

// Writes every byte, at `offset` and on with positioned writes when it is not
// negative, else at the file position. False with errno set (ENOSPC when the
// file system took nothing).
bool WriteFully(int fd, const char* data, size_t size, int64_t offset = -1);

// The entry names of an open folder except "." and "..", in directory order,
// at most max_names of them (truncated tells that more were left). False
// with errno set when the folder cannot be read; folder_fd stays open.
bool ReadEntryNames(int folder_fd, size_t max_names, std::vector<std::string>& names, bool& truncated);

// ---- Entry points of the command runner.

// LoadZones under the name the command runner uses.
void LoadRequestZones(const Json& request);

// The `path` of every current zone whose rw flag equals `rw`, in zone order.
std::vector<std::string> ZonePaths(bool rw);

// The real path of the folder a zone path names, and whether its zone is
// read-write. Raises like OpenZoneDir; an empty result means /proc gave none.
void ResolveZoneCwd(const std::string& text, std::string& real_path, bool& is_rw);
