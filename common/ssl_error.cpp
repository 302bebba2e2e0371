#include "common/ssl_error.hpp"

#include <dlfcn.h>

std::string LastSslErrorText() {
  // RTLD_NOLOAD: only look at a libcrypto that something already loaded.
  void* lib = ::dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return {};
  using GetError = unsigned long (*)();
  using ErrorString = void (*)(unsigned long, char*, size_t);
  auto get = reinterpret_cast<GetError>(::dlsym(lib, "ERR_get_error"));
  auto str = reinterpret_cast<ErrorString>(::dlsym(lib, "ERR_error_string_n"));
  std::string text;
  if (get && str) {
    const unsigned long code = get();
    if (code != 0) {
      char buf[256] = {};
      str(code, buf, 255);
      text = buf;
    }
  }
  ::dlclose(lib);
  return text;
}
