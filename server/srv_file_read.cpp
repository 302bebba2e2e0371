/*
 * Both functions open the path anew for each call and read through that descriptor, which UniqueFd
 * closes on every return; the output is emptied first.
 */
#include "srv_file_read.hpp"

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool ReadFileBytes(const std::string& path, std::string& out, struct stat* status) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Stored before reading, so it is filled even if the read then fails.
  if (status != nullptr) *status = st;
  TReadAllResult got =
      ReadAllFd(fd.Get(), SIZE_MAX, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  if (!got.ok) return false;
  out = std::move(got.data);
  return true;
}

bool ReadFileRange(const std::string& path, int64_t offset, int64_t count, std::string& out) {
  out.clear();
  // A negative count would become a huge size_t in the resize below.
  if (offset < 0 || count < 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    // Short reads continue where they stopped. Asking for 100 bytes with 60 left returns true and
    // 60 bytes.
    const ssize_t n = ::pread(fd.Get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}
