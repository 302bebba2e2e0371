#include "common/ssl_error.hpp"

#include "common/ssl_lib.hpp"

std::string LastSslErrorText() {
  // Only a binding that a TLS user already made is read; nothing is loaded.
  const TSslLib* lib = BoundSslLib();
  if (!lib || !lib->ERR_get_error || !lib->ERR_error_string_n) return {};
  const unsigned long code = lib->ERR_get_error();
  if (code == 0) return {};
  char buf[256] = {};
  lib->ERR_error_string_n(code, buf, 255);
  return buf;
}
