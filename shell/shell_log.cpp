/*
 * Writes time-stamped log lines to standard error and trims foreign text to fit them.
 */
#include "shell_log.hpp"

#include <cstdio>
#include <ctime>

void ShellLog(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::fprintf(stderr, "%02d:%02d:%02d velmora_shell: %s\n", local.tm_hour, local.tm_min, local.tm_sec,
               message.c_str());
  std::fflush(stderr);
}

std::string LogSafe(std::string_view text, size_t limit) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) continue;
    out += c;
  }
  if (out.size() <= limit) return out;
  // Steps back over continuation bytes: "a\xC3\xA9" with limit 2 moves cut from 2 to 1 and keeps
  // "a".
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}
