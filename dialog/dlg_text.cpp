/*
 * Prepares text for widgets and moves bytes in and out through plain system calls. DisplayText
 * rebuilds a string one sequence at a time, using WellFormedLength to decide how far to step and
 * IsHiddenControl to catch what is valid but unfit to show. The file and output helpers retry
 * interrupted calls and report failure through their return value; none of the code keeps state
 * between calls.
 */
#include "dlg_text.hpp"

#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed sequence at `i`, 0 when there is none.
size_t WellFormedLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // Past the end this gives 0, which no continuation range accepts, so a cut sequence such as E2
  // 82 at the end of the text yields 0.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char b1 = at(1);
  if (InRange(b0, 0xC2, 0xDF)) return InRange(b1, 0x80, 0xBF) ? 2 : 0;
  bool second = false;
  size_t len = 0;
  if (b0 == 0xE0) second = InRange(b1, 0xA0, 0xBF), len = 3;
  else if (InRange(b0, 0xE1, 0xEC) || InRange(b0, 0xEE, 0xEF)) second = InRange(b1, 0x80, 0xBF), len = 3;
  else if (b0 == 0xED) second = InRange(b1, 0x80, 0x9F), len = 3;  // no surrogates
  else if (b0 == 0xF0) second = InRange(b1, 0x90, 0xBF), len = 4;
  else if (InRange(b0, 0xF1, 0xF3)) second = InRange(b1, 0x80, 0xBF), len = 4;
  else if (b0 == 0xF4) second = InRange(b1, 0x80, 0x8F), len = 4;  // up to U+10FFFF
  // Lead bytes 80 to C1 and F5 to FF match no case above and end here too.
  if (!second) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!InRange(at(k), 0x80, 0xBF)) return 0;
  }
  return len;
}

// NUL ends a C string early and GTK refuses text holding one; the other
// control bytes (but tab and line feed) show as nothing or as garbage.
bool IsHiddenControl(char c) {
  // Unsigned, since a signed char would put bytes from 0x80 up below 0x20.
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
}

}  // namespace

std::string DisplayText(std::string_view text) {
  if (IsValidUtf8(text) && std::none_of(text.begin(), text.end(), IsHiddenControl)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t len = WellFormedLength(text, i);
    if (len == 0 || (len == 1 && IsHiddenControl(text[i]))) {
      out += "\xEF\xBF\xBD";
      // One byte only, so E2 82 before an A becomes two marks and the A survives.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string EscapeMarkup(std::string_view text) { return HtmlEscape(text, false); }

bool HasLongWord(std::string_view text) {
  size_t run = 0;
  bool after_blank = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t';
    // A line may break before a character that follows blanks, or at a line feed.
    if (c == '\n' || (after_blank && !blank)) run = 0;
    after_blank = blank;
    // Blanks count with the word before them: 250 letters and 7 spaces reach 257 and return true.
    if (c != '\n' && ++run > kLongWordBytes) return true;
  }
  return false;
}

std::optional<std::string> ReadOptionalFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // The last read can overshoot: with a limit of 4096, one read may bring 65536 bytes.
  if (data.size() > limit) data.resize(limit);
  return data;
}

bool WriteStdout(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, as retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void EndUnhandled(const std::string& message) {
  std::fprintf(stderr, "vldialog: unhandled error: %s\n", message.c_str());
  std::fflush(stderr);
  // Ends the process without running exit handlers or static destructors.
  std::_Exit(217);
}
