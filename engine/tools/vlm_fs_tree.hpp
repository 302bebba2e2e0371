// The file service's tree operations: delete (into the zone's ".trash", for
// good inside it), empty_trash and copy (within or between zones, counted and
// limited). Dispatched by RunFsRequest after the request's zones are loaded;
// the operations raise EFs, which RunFsRequest turns into the error reply.
// Work done before a limit or an error stops an operation stays in place.
//
// Copying is recursive but capped at kMaxTreeDepth levels, holding at most
// two folder descriptors per level, so neither the stack nor the descriptor
// table runs out. Removal has no depth cap: it walks without recursion
// (vlm_fs_remove), and empty_trash takes each trash entry on its own.
#pragma once

#include "common/json_io.hpp"

#include <cstdint>
#include <string>

inline constexpr int kMaxTreeDepth = 256;

Json FsDelete(const Json& request);
Json FsEmptyTrash(const Json& request);
Json FsCopy(const Json& request);

// Deletes the item and everything below it (a link itself, never its
// target; nothing on another mount); `count` grows by every item deleted and
// stops the walk past 200000. An item that stays raises after the rest of
// the tree is gone.
void RemoveTree(int folder_fd, const std::string& name, int32_t& count);

// Copy counters of the current copy.
struct TCopyCounters {
  int32_t items = 0;  // visited, skipped links and special files included
  int64_t bytes = 0;
};

// Copies folders and regular files (new modes 0755 and 0644 under the
// file-creation mask); links and special files are counted and skipped.
void CopyTree(int source_fd, const std::string& source_name, int target_fd, const std::string& target_name,
              TCopyCounters& counters);

// Name itself when free in the folder, else "base (N)ext" for the first
// free N from 2 to 999.
std::string UniqueCopyName(int folder_fd, const std::string& name);
