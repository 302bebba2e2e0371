// A folder named by a plain path, resolved once and then reached only
// through its descriptor. The kernel resolves the whole path in one open
// (a ".." is taken after the link before it, never as a text shortcut); the
// real path checked is the one of the opened descriptor, and every later use
// works beneath that descriptor, so a path that changes after the check
// (a folder swapped for a link, a link planted in it) changes nothing.
//
// Callers: the socket service's check of zones, working folder and audit
// log against its allowed roots, the zones of the file service and the
// command runner, and the audit log. Descriptors are close-on-exec.
#pragma once

#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <functional>
#include <string>

class TRealDir {
 public:
  TRealDir() = default;
  // Takes the descriptor of an open folder and reads its real path.
  explicit TRealDir(UniqueFd fd);

  bool Valid() const { return fd_.Valid() && !path_.empty(); }
  int Fd() const { return fd_.Get(); }
  // The real path when it was opened.
  const std::string& Path() const { return path_; }
  // "/proc/self/fd/N": while this holder lives, a name under which every
  // path call of this process reaches this folder, whatever its path does.
  std::string Pinned() const;
  // A new descriptor of the same folder (its own read position).
  UniqueFd Reopen() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// The folder the path names, as the kernel resolves it; invalid when that
// is not an existing folder.
TRealDir OpenRealDir(const std::string& path);

// The real path of an open descriptor; "" when the kernel gives none (the
// item was removed).
std::string RealPathOfFd(int fd);

// Whether a real folder path may be used; may keep why not.
using TAdmit = std::function<bool(const std::string& real_path)>;

struct TMakeRules {
  mode_t mode = 0777;       // of each folder made (less the umask)
  bool exact_mode = false;  // each folder made gets `mode` whatever the umask
  TAdmit admit{};           // empty: every folder
};

struct TMadeDir {
  TRealDir dir;
  bool refused = false;  // `admit` said no; nothing was made where it did
};

// The folder the path names, made with its missing folders when it does
// not exist: its nearest existing ancestor (resolved by the kernel) must be
// admitted before anything is made in it, then each missing folder is made
// and entered beneath the one before without following a link, every ".."
// among them admitted again, and the folder reached is admitted last.
TMadeDir MakeRealDir(const std::string& path, const TMakeRules& rules);
