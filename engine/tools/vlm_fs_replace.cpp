/*
 * Writes the new content under a random name in the target's own folder, sets mode and owner
 * through the open descriptor, lets the fill callback write, and renames the result over the
 * target as the last step. ReplaceFileContent wraps its bytes in such a callback, so both entry
 * points share one path. TTempFile ties the name to its descriptor: while that is open, the
 * destructor unlinks the name, which cleans up after each early return.
 */
#include "tools/vlm_fs_replace.hpp"

#include "common/unique_fd.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace {

std::string TempName() {
  static std::mt19937_64 generator{std::random_device{}()};
  return ".vlm-write-" + std::to_string(::getpid()) + "-" + std::to_string(generator() % 1000000000);
}

// A temporary file beside the target that is removed unless it was renamed.
class TTempFile {
 public:
  explicit TTempFile(int folder_fd) : folder_fd_(folder_fd) {
    for (int attempt = 0; attempt < 16 && !fd_.Valid(); ++attempt) {
      name_ = TempName();
      // O_EXCL refuses a name that exists, and 0600 keeps the content private until the final mode
      // is set.
      fd_.Reset(::openat(folder_fd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      // Only a taken name is worth another try.
      if (!fd_.Valid() && errno != EEXIST) break;
    }
  }
  ~TTempFile() {
    if (fd_.Valid()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  bool RenameTo(const std::string& target) {
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target.c_str()) != 0) return false;
    // An invalid descriptor tells the destructor that the name is no longer its own to unlink.
    fd_.Reset();
    return true;
  }

 private:
  int folder_fd_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace

TContentReplace ReplaceFileContent(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                                   const struct stat* owner) {
  return ReplaceFileContentWith(
      folder_fd, name, [data](int fd) { return WriteFully(fd, data.data(), data.size(), 0); }, mode, owner);
}

TContentReplace ReplaceFileContentWith(int folder_fd, const std::string& name, const TContentWriter& fill, mode_t mode,
                                       const struct stat* owner) {
  TTempFile temp(folder_fd);
  if (!temp.Valid()) {
    if (errno == EACCES || errno == EPERM) return {EReplace::NoTempFile, errno};
    return {EReplace::Failed, errno};
  }
  ::fchmod(temp.Fd(), mode & 07777);
  if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid())) {
    // Keeps the owner where the rights allow it; otherwise the writer owns the new content.
    if (::fchown(temp.Fd(), owner->st_uid, owner->st_gid) != 0) ::fchmod(temp.Fd(), mode & 0777);
  }
  // The result copies errno before the destructor's unlinkat can change it.
  if (!fill(temp.Fd())) return {EReplace::Failed, errno};
  if (!temp.RenameTo(name)) return {EReplace::Failed, errno};
  return {};
}
