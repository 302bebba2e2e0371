// What a test runs as another uid must lie where that uid can reach it: the
// clone may sit in root's 0700 home, and $TMPDIR may be a private folder.
// Every test that starts something as another user takes its programs,
// scripts and fixtures through these, never from the build or source tree.
#pragma once

#include <sys/types.h>

#include <string>

namespace vt {

// A fresh folder under /tmp (never $TMPDIR) that every uid can enter,
// removed with its contents by the process that made it.
class TReachableDir {
 public:
  TReachableDir();
  ~TReachableDir();
  TReachableDir(const TReachableDir&) = delete;
  TReachableDir& operator=(const TReachableDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }
  // Copies a file or a whole folder (links kept as links) to path()/rel,
  // `rel` being the source's last part when empty; parents are made. The
  // copy is readable by all, its folders and executables searchable and
  // runnable by all. Returns the copy's path.
  std::string Copy(const std::string& source, const std::string& rel = "") const;
  // Writes a file below the folder (parents made, reachable by all).
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;
  // Lays out at path()/rel a clone as a new user has one: the source's
  // scripts/ and bench/, and build/release holding copies of the built
  // programs with the shipped configuration, examples and adapters (the
  // adapters naming the clone's examples). Nothing in it leads back into the
  // build or source tree. Returns the clone's path.
  std::string CopyClone(const std::string& rel) const;
  // Hands the folder and all in it to that user, for a test in which the
  // other user writes there.
  void GiveTo(uid_t uid, gid_t gid) const;

 private:
  std::string path_;
  pid_t owner_ = -1;
};

// The built program `name`, copied once per test process to a folder any
// uid can reach (removed at the end); what to run as another user.
std::string BinPathForAnyUser(const std::string& name);

}  // namespace vt
