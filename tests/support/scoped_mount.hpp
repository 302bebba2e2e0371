// A mount made for one test and taken away when the test ends: a small tmpfs
// (a disk that fills up) or a bind mount (another mount inside a folder).
// Needs root or CAP_SYS_ADMIN; Made() tells whether the kernel allowed it, so
// that a test can skip with a reason where mounting is impossible.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vt {

class ScopedMount {
 public:
  static ScopedMount Tmpfs(const std::string& target, const std::string& size) {
    ScopedMount m(target);
    m.made_ = ::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    m.error_ = m.made_ ? "" : std::strerror(errno);
    return m;
  }
  static ScopedMount Bind(const std::string& source, const std::string& target) {
    ScopedMount m(target);
    m.made_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    m.error_ = m.made_ ? "" : std::strerror(errno);
    return m;
  }
  ScopedMount(ScopedMount&& other) noexcept
      : target_(std::move(other.target_)), made_(other.made_), error_(std::move(other.error_)) {
    other.made_ = false;
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount() {
    if (made_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool Made() const { return made_; }
  const std::string& Error() const { return error_; }

 private:
  explicit ScopedMount(std::string target) : target_(std::move(target)) {}
  std::string target_;
  bool made_ = false;
  std::string error_;
};

}  // namespace vt
