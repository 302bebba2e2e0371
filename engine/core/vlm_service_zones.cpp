#include "core/vlm_service_zones.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_service_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

fs::path Normalised(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path normal = absolute.lexically_normal();
  if (normal.has_filename() == false && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

fs::path NearestExisting(const fs::path& path) {
  fs::path at = path;
  while (!PathExists(at, ELinks::Follow) && at != at.root_path() && !at.empty()) at = at.parent_path();
  return at;
}

// The nearest existing folder stands for a path that does not exist yet.
bool InsideRoots(const TServiceOptions& options, const fs::path& path, std::string& error) {
  const std::string real = ResolveRealPath(NearestExisting(path).string());
  return CheckCwd(options, real.empty() ? path.string() : real, error);
}

bool MakeZoneFolder(const TServiceOptions& options, const std::string& given, std::string& error) {
  const fs::path path = Normalised(given);
  const fs::path existing = NearestExisting(path);
  const std::string real = ResolveRealPath(existing.string());
  if (real.empty() || !CheckCwd(options, real, error)) {
    if (error.empty()) error = "cwd does not exist: " + given;
    return false;
  }
  UniqueFd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : path.lexically_relative(existing)) {
    if (part.empty() || part == ".") continue;
    if (!dir.Valid()) break;
    if (::mkdirat(dir.Get(), part.c_str(), 0777) != 0 && errno != EEXIST) break;
    dir.Reset(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return CheckCwd(options, path.string(), error);
}

}  // namespace

bool PrepareRequestZones(const TServiceOptions& options, const Json& request, std::string& error) {
  const bool rooted = !options.allowed_roots.empty();
  for (const Json& zone : request["zones"]) {
    if (!zone.is_object()) continue;
    const std::string path = JsonStr(zone, "path");
    const Json* rw = JsonMember(zone, "rw");
    if (rw && rw->is_boolean() && rw->get<bool>()) {
      if (path.empty()) continue;  // the tool service refuses it
      if (!MakeZoneFolder(options, path, error)) return false;
    } else if (rooted && !path.empty() && !InsideRoots(options, Normalised(path), error)) {
      return false;
    }
  }
  const std::string audit = JsonStr(request, "audit");
  if (rooted && !audit.empty() && !InsideRoots(options, Normalised(audit).parent_path(), error)) {
    return false;
  }
  return true;
}
