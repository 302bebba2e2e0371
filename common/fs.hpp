// The small file-system questions every program asks: does a path exist, is
// it a folder or a regular file, the bytes of a small file, an environment
// variable as text, and where a program lies on a search path.
//
// Each question that looks at a path says whether a symbolic link there is
// followed (stat) or taken as what it is (lstat): callers keep the choice
// their file's folder calls for. Plain functions, no state, safe from any
// thread (EnvText reads the environment: not while another thread sets it).
#pragma once

#include <cstddef>
#include <string>

enum class ELinks {
  Follow,    // the answer is about what a link points to
  NoFollow,  // the answer is about the link itself
};

// Something (of any type) is there.
bool PathExists(const std::string& path, ELinks links);
bool IsFolder(const std::string& path, ELinks links);
bool IsRegularFile(const std::string& path, ELinks links);

struct TSmallFile {
  bool ok = false;          // false: missing, not a regular file, or unreadable
  bool over_limit = false;  // the file held more; `text` is its first `limit` bytes
  std::string text{};
};

// The regular file at `path`, at most `limit` bytes of it. It is opened
// without blocking and checked to be a regular file before anything is read,
// so a FIFO or a device there never hangs the caller; with ELinks::NoFollow a
// link there is refused (for folders others may write).
TSmallFile ReadSmallFile(const std::string& path, size_t limit, ELinks links);

// The variable's value; `fallback` when it is unset or empty.
std::string EnvText(const char* name, const std::string& fallback = "");

// The program `name` on the colon-separated `search_path`: the first
// "dir/name" that is an executable non-folder (empty entries are skipped,
// never taken as "."). A name holding a "/" is not searched: it is returned
// as it is when it names a non-folder. Empty when nothing is found.
std::string FindOnPath(const std::string& name, const std::string& search_path);
// The same over the process's PATH.
std::string FindOnPath(const std::string& name);
