#include "srv_etag.hpp"

#include <cstdio>

std::string MakeETag(int64_t size, int64_t mtime) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "W/\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime));
  return buf;
}
