// The system folders as every user sees them, for a confined command of an
// engine run as root (unit of vlm_exec). Such a command keeps user 0 without
// capabilities and so still owns root's files: with /etc and /usr granted
// whole it could read what only root may (keys, saved passwords, at any
// depth). Its child therefore gets a mount namespace of its own in which each
// system folder is an id-mapped copy of itself that maps no file to user or
// group 0 (nor to any id the child holds): there the command meets every
// file as others do, for reading and for running alike. A zone that lies
// inside a system folder is mounted back over it as it is, so what is the
// command's own stays its own. /proc and /sys are left as they are.
//
// TSystemView is made by the runner, which stays in its own namespaces,
// before the child starts; EnterSystemView runs in the child, which must
// still hold CAP_SYS_ADMIN, and makes system calls only. An engine that is
// not root needs none of this: the kernel's file modes already bind it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class TSystemView {
 public:
  // The plan for the system folders of this machine and the zones (real
  // paths) to mount back; not Valid, with Error set, when the user namespace
  // that maps the owners cannot be made.
  explicit TSystemView(const std::vector<std::string>& zones);
  ~TSystemView();
  TSystemView(const TSystemView&) = delete;
  TSystemView& operator=(const TSystemView&) = delete;

  bool Valid() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // In the child, while this view lives: a new mount namespace with the
  // mapped copies and the zones on their places. The failure text (a file
  // system without id-mapped mounts), or nullptr.
  const char* Enter() const;

 private:
  struct TPlace {
    std::string path;
    bool mapped;
  };
  int Copy(const TPlace& place, int userns) const;
  bool Place(size_t index) const;

  std::vector<TPlace> places_;  // zones first: they are copied before the mapped folders cover them
  mutable std::vector<int> trees_;
  std::string userns_path_, error_;
  pid_t holder_ = -1;  // keeps the mapping's user namespace for the child to open
};

// Whether the engine's confined commands need the view: they would run as
// user 0.
bool CommandsRunAsRoot();
