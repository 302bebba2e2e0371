/*
 * Reads and writes whole files as byte strings, and splits, replaces, counts, searches and quotes
 * text. The reader reports failure through its return value, while the writer throws EFileError.
 * The text routines keep no state between calls and return new strings, so a result does not
 * depend on how long the input lives.
 */
#include "tools/vlm_text.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/json_escape.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool TryReadFileText(const std::string& path, std::string& text, size_t max_bytes) {
  text.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return false;
  // Sized from fstat, but read to the end: the file may have grown since.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // The buffer starts one byte longer than the file, so an unchanged file of 10 bytes is read
    // into 11 and the next read meets the end without growing it.
    if (got == data.size()) {
      if (data.size() > max_bytes) return false;
      // Growth stops one byte past the limit, which is enough to tell that the file is too long.
      data.resize(std::min(max_bytes + 1, data.size() + 65536));
    }
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return false;
  data.resize(got);
  text = std::move(data);
  return true;
}

void WriteFileText(const std::string& path, std::string_view text) {
  // With O_NONBLOCK, a FIFO that nobody reads fails to open instead of blocking.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.Valid()) throw EFileError("cannot create " + path + ": " + std::strerror(errno));
  const TWriteResult written = WriteAll(fd.Get(), text, MonotonicMs());
  if (written.status != EWrite::Ok) throw EFileError("cannot write " + path + ": " + ErrnoText(written.err));
  // Closed by hand because some file systems report a failed write at close; Release keeps the
  // destructor from closing the descriptor again.
  if (::close(fd.Release()) != 0) {
    throw EFileError("cannot write " + path + ": " + std::strerror(errno));
  }
}

std::vector<std::string> SplitByText(std::string_view delimiter, std::string_view text) {
  std::vector<std::string> parts;
  if (delimiter.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t from = 0;
  for (size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter, from)) {
    parts.emplace_back(text.substr(from, at - from));
    from = at + delimiter.size();
  }
  parts.emplace_back(text.substr(from));
  return parts;
}

std::string ReplaceAllText(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string StripTrailingLineFeeds(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  return std::string(text.substr(0, end));
}

// Continuation bytes have the bit pattern 10xxxxxx.
static bool IsCodePointStart(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

size_t Utf8CharCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += IsCodePointStart(c) ? 1 : 0;
  return count;
}

std::string Utf8Head(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The counter moves on code point starts only, so a cut falls between characters: two
    // characters of "añb" end at byte 3.
    if (IsCodePointStart(text[i]) && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

size_t PosFrom(std::string_view needle, std::string_view text, size_t start) {
  if (needle.empty()) return 0;
  // Looking for "b" in "abcb" from 3 searches from offset 2, finds offset 3 and returns 4.
  const size_t from = start < 1 ? 0 : start - 1;
  if (from >= text.size()) return 0;
  const size_t at = text.find(needle, from);
  return at == std::string_view::npos ? 0 : at + 1;
}

bool IsBlankByte(char byte) {
  switch (static_cast<unsigned char>(byte)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
      return true;
    default:
      return false;
  }
}

std::string EscapeJsonBytes(std::string_view text, bool upper_hex, bool escape_del) {
  std::string out;
  AppendJsonEscaped(out, text, {.upper_hex = upper_hex, .del = escape_del});
  return out;
}

// Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string ShellSingleQuote(std::string_view value) { return "'" + ReplaceAllText(value, "'", "'\\''") + "'"; }
