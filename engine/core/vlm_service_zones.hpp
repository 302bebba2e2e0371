// The serve mode's check of the zones of an fs or exec request before the
// tool services see it. Read-write zone folders must lie inside the allowed
// roots before anything is created; they are then created one component at
// a time below their nearest existing parent, never through a link, so no
// "../" or planted link can make folders outside the roots. With allowed
// roots set, read-only zones and the audit log's folder must lie inside
// them as well.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <string>

// False with CheckCwd's message in `error` when a zone (or the audit path)
// is outside the allowed roots, or a read-write zone folder could not be made.
bool PrepareRequestZones(const TServiceOptions& options, const Json& request, std::string& error);
