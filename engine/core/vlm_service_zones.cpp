/*
 * Resolves the folders a tool request names, checks them against the allowed roots and writes
 * pinned names back into the request. The opened folders collect in TPinnedFolders, which the
 * caller keeps while those names are in use.
 */
#include "core/vlm_service_zones.hpp"

#include "core/vlm_service_ops.hpp"

namespace {

bool IsReadWrite(const Json& zone) {
  const Json* rw = JsonMember(zone, "rw");
  return rw && rw->is_boolean() && rw->get<bool>();
}

// Read-only zones are merely opened; writable ones may be created, with the root check run through
// admit, which leaves its refusal in `error`.
TRealDir ResolveZone(const TServiceOptions& options, const Json& zone, std::string& error) {
  const std::string path = JsonStr(zone, "path");
  if (!IsReadWrite(zone)) return OpenRealDir(path);
  TMadeDir made =
      MakeRealDir(path, {.admit = [&](const std::string& real) { return InsideAllowedRoots(options, real, error); }});
  if (!made.dir.Valid() && !made.refused) error = "cwd does not exist: " + path;
  return std::move(made.dir);
}

// One zone element resolved, checked and renamed by its pinned name.
bool PinZone(const TServiceOptions& options, Json& zone, TPinnedFolders& pinned, std::string& error) {
  // The tool services refuse what is not an object with a path.
  if (!zone.is_object() || JsonStr(zone, "path").empty()) return true;
  TRealDir folder = ResolveZone(options, zone, error);
  // Failure is told by `error` alone, so it must be empty on entry.
  if (!error.empty()) return false;
  if (!folder.Valid()) {
    zone["path"] = "";
    return true;
  }
  if (!InsideAllowedRoots(options, folder.Path(), error)) return false;
  // Read before the move below, which empties `folder`.
  zone["path"] = folder.Pinned();
  pinned.zones.push_back(std::move(folder));
  return true;
}

bool PinAudit(const TServiceOptions& options, Json& request, TPinnedFolders& pinned, std::string& error) {
  if (JsonStr(request, "audit").empty()) return true;
  // Built from the request before "audit" is overwritten with the pinned name.
  TAuditLog& audit = pinned.audit.emplace(request);
  if (!audit.Folder().Valid()) {
    request["audit"] = "";
    return true;
  }
  if (!InsideAllowedRoots(options, audit.Folder().Path(), error)) return false;
  request["audit"] = audit.Pinned();
  return true;
}

}  // namespace

bool PrepareRequestZones(const TServiceOptions& options, Json& request, TPinnedFolders& pinned, std::string& error) {
  error.clear();
  for (Json& zone : request["zones"]) {
    // Stops at the first refusal, leaving earlier zones already rewritten.
    if (!PinZone(options, zone, pinned, error)) return false;
  }
  return PinAudit(options, request, pinned, error);
}
