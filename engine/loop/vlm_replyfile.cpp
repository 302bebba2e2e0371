#include "loop/vlm_replyfile.hpp"

#include "common/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void WriteReplyFile(const std::string& path, std::string_view text, mode_t mode, bool set_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) throw EFileError("cannot create " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EFileError("cannot create " + path + ": not a regular file");
  }
  const bool ok = (!set_mode || ::fchmod(fd, mode) == 0) &&
                  (text.empty() || ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  const int err = errno;
  ::close(fd);
  if (!ok) throw EFileError("cannot write " + path + ": " + std::strerror(err));
}

// A reader must never find the done file half written: its content goes
// into an exclusive temporary beside it that is then renamed into place. On
// a full disk the content may not fit; the file still appears, since its
// existence is what ends the page's wait, and the write error is thrown.
void WriteDoneFile(const std::string& path, const std::string& token) {
  const size_t slash = path.rfind('/');
  const std::string temp =
      path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw EFileError("cannot create " + temp + ": " + std::strerror(errno));
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_err = errno;
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EFileError("cannot rename " + temp + " to " + path + ": " + std::strerror(err));
  }
  if (!written) throw EFileError("cannot write " + path + ": " + std::strerror(write_err));
}
