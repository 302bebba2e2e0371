// The serve mode's check of the zones and the audit log of an fs or exec
// request before the tool services see it. Each folder is resolved once, by
// the kernel (a ".." after a link leads where the link leads), and the real
// path of the opened folder is what is held against the allowed roots; a
// read-write zone's missing folders are made beneath its nearest existing
// one, never through a link, only once that one has passed. The request
// then names each checked folder by its pinned name (/proc/self/fd/N), so
// the tool services open exactly what was checked, however the paths change.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_options.hpp"
#include "tools/vlm_audit.hpp"
#include "tools/vlm_real_dir.hpp"

#include <optional>
#include <string>
#include <vector>

// What the pinned names of a checked request lead to; the caller keeps it
// until the request has been served.
struct TPinnedFolders {
  std::vector<TRealDir> zones;
  std::optional<TAuditLog> audit;
};

// False with CheckCwd's message in `error` when a zone or the audit log's
// folder is outside the allowed roots, or a read-write zone folder could not
// be made. With allowed roots set, read-only zones and the audit log are
// checked as well; a read-only zone or an audit folder that does not exist
// is dropped from the request (the tool services would find nothing there).
bool PrepareRequestZones(const TServiceOptions& options, Json& request, TPinnedFolders& pinned, std::string& error);
