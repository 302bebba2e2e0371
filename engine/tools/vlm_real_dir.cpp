#include "tools/vlm_real_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string FdLinkName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// The first `count` components, as the path wrote them.
std::string Prefix(const std::string& path, const std::vector<std::string>& parts, size_t count) {
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += parts[i];
  }
  return prefix.empty() ? "." : prefix;
}

// The longest leading part of the path that opens as a folder; `rest` gets
// the index of the first component it leaves out. Only missing components
// are searched past: a file, a loop or a closed folder in the way ends it.
UniqueFd NearestExisting(const std::string& path, const std::vector<std::string>& parts, size_t& rest) {
  for (size_t count = parts.size() + 1; count-- > 0;) {
    UniqueFd fd(::open(Prefix(path, parts, count).c_str(), kOpenFlags));
    if (fd.Valid()) {
      rest = count;
      return fd;
    }
    if (errno != ENOENT) break;
  }
  return UniqueFd();
}

// One missing component made and entered beneath `at`, never through a link.
UniqueFd MakeOne(int at, const std::string& name, const TMakeRules& rules) {
  const bool made = ::mkdirat(at, name.c_str(), rules.mode) == 0;
  if (!made && errno != EEXIST) return UniqueFd();
  UniqueFd next(::openat(at, name.c_str(), kOpenFlags | O_NOFOLLOW));
  if (next.Valid() && made && rules.exact_mode) ::fchmod(next.Get(), rules.mode);
  return next;
}

}  // namespace

TRealDir::TRealDir(UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_.Valid()) path_ = RealPathOfFd(fd_.Get());
}

std::string TRealDir::Pinned() const { return FdLinkName(fd_.Get()); }

UniqueFd TRealDir::Reopen() const { return UniqueFd(::openat(fd_.Get(), ".", kOpenFlags)); }

std::string RealPathOfFd(int fd) {
  char buffer[4096];
  const ssize_t n = ::readlink(FdLinkName(fd).c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return "";
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

TRealDir OpenRealDir(const std::string& path) {
  if (path.empty()) return TRealDir();
  return TRealDir(UniqueFd(::open(path.c_str(), kOpenFlags)));
}

TMadeDir MakeRealDir(const std::string& path, const TMakeRules& rules) {
  TMadeDir result;
  if (path.empty()) return result;
  const auto admitted = [&](const TRealDir& dir) {
    result.refused = dir.Valid() && rules.admit && !rules.admit(dir.Path());
    return dir.Valid() && !result.refused;
  };
  const std::vector<std::string> parts = Components(path);
  size_t rest = 0;
  TRealDir at(NearestExisting(path, parts, rest));
  if (!admitted(at)) return result;
  for (size_t i = rest; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    const bool up = part == "..";
    at = TRealDir(up ? UniqueFd(::openat(at.Fd(), "..", kOpenFlags)) : MakeOne(at.Fd(), part, rules));
    // Only a ".." can lead out of a folder that was admitted.
    if (up ? !admitted(at) : !at.Valid()) return result;
  }
  result.dir = std::move(at);
  return result;
}
