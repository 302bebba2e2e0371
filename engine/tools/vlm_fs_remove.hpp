// Removing a folder tree of any depth: the file service's permanent delete and
// empty_trash (vlm_fs_tree) and the agent commands' DELETE (vlm_crud_files).
// The walk keeps no call stack and at most one folder descriptor of its own
// open, whatever the depth: it goes down by name, one level at a time, and
// back up through "..", which must be the very folder it came from (same
// device and inode), else it stops. A link is removed as a link, never
// followed; a folder on another mount (a bind mount included) is not entered,
// so nothing of another file system is removed.
//
// One tree at a time per call; the caller's folder descriptor stays open and
// is not moved.
#pragma once

#include <cstdint>
#include <string>

struct TRemoveResult {
  int32_t removed = 0;     // items removed, folders included
  int first_error = 0;     // errno of the first item that stayed, 0 when none
  std::string subject;     // name of that item
  bool limit_hit = false;  // stopped because max_items would have been passed
};

// Removes the entry `name` of the folder `folder_fd` and everything below
// it. An item that cannot be removed is passed over and the walk goes on
// with the rest; the first such item is reported. max_items > 0 stops the
// walk before the item that would pass it. True when nothing stayed.
bool RemoveTreeBelow(int folder_fd, const std::string& name, int32_t max_items, TRemoveResult& result);
