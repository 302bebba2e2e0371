// Small file routines shared by the engine, the web server and the supervisor:
// whole-file readers, the one atomic file replace, path lookups and sizes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised by the routines below that let failures through to their caller.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lines (LF, CR LF or lone CR) joined by LF, no line feed after the last.
// Throws EFileError when the file is missing or cannot be read.
std::string ReadTextFileOrThrow(const std::string& path);

// Whole file as bytes; empty when nothing exists there or it is a directory.
// Throws EFileError when it exists but cannot be opened or read fully.
std::string ReadFileIfPresent(const std::string& path);

struct TReplaceResult {
  bool ok = true;
  int err = 0;          // errno of the step that failed
  std::string error{};  // "cannot create /d/.f.12.tmp: ...", "cannot rename ...", ...
};

// Replaces the file with `content` so that a reader sees the old or the new
// content, never a part: a temporary "." + name + "." + pid + ".tmp" in the
// same folder (a stale one is removed first; created exclusively, never
// through a symbolic link), given `mode` whatever the umask, synced and
// renamed over the file (a link there is replaced, not written through). On
// failure the temporary is removed and the file keeps its old content.
// The caller keeps to one writer per file at a time within the process.
TReplaceResult ReplaceFileAtomic(const std::string& path, std::string_view content, mode_t mode);
// The same for the entry `name` (no "/") of the open folder `dir_fd`.
TReplaceResult ReplaceFileAtomicAt(int dir_fd, const std::string& name, std::string_view content, mode_t mode);

// realpath(3) into a 4096-byte buffer; empty on any failure.
std::string ResolveRealPath(const std::string& path);

// The path names something that exists and is not a folder (links followed).
bool IsNonFolder(const std::string& path);

// Size of the first entry matching the path (the last component may hold the
// wildcards * and ?); 0 when nothing matches. Links are followed.
int64_t FileSizeOf(const std::string& path);
