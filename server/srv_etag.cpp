#include "srv_etag.hpp"

#include <charconv>

std::string MakeETag(int64_t size, int64_t mtime) {
  // to_chars, not snprintf: the formatting code of the C library is pages a
  // forked child would fault in for this one tag.
  char buf[48] = "W/\"";
  char* at = std::to_chars(buf + 3, buf + 22, static_cast<uint64_t>(size), 16).ptr;
  *at++ = '-';
  at = std::to_chars(at, at + 17, static_cast<uint64_t>(mtime), 16).ptr;
  *at++ = '"';
  return std::string(buf, at);
}
