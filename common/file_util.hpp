// Small file routines shared by the engine, the web server and the supervisor.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Raised by the routines below that let failures through to their caller.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lines (LF, CR LF or lone CR) joined by LF, no line feed after the last.
// Throws EFileError when the file is missing or cannot be read.
std::string ReadTextFile(const std::string& path);

// Whole file as bytes; empty when nothing exists there or it is a directory.
// Throws EFileError when it exists but cannot be opened or read fully.
std::string ReadFileText(const std::string& path);

// realpath(3) into a 4096-byte buffer; empty on any failure.
std::string ResolveRealPath(const std::string& path);

// The path names something that exists and is not a folder (links followed).
bool IsNonFolder(const std::string& path);

// The first "dir/name" over a colon-separated search path that is an
// executable non-folder; empty when none is. Empty entries are skipped.
std::string FindOnSearchPath(const std::string& name, const std::string& searchPath);

// Size of the first entry matching the path (the last component may hold the
// wildcards * and ?); 0 when nothing matches. Links are followed.
int64_t FileSizeOf(const std::string& path);
