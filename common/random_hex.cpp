/*
 * Collects kernel random bytes until the request is full, then writes two digits for each byte.
 */
#include "common/random_hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

bool RandomHex(size_t byte_count, std::string& hex) {
  hex.clear();
  std::vector<unsigned char> bytes(byte_count);
  size_t got = 0;
  while (got < byte_count) {
    const ssize_t n = ::getrandom(bytes.data() + got, byte_count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // getrandom may deliver fewer bytes than asked for, so the next call continues behind those
    // already stored.
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  hex.reserve(byte_count * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes "a7".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return true;
}
