/*
 * Looks up addresses in libraries opened at run time and ends the process when a mandatory one is
 * missing.
 */
#include "common/resolve_symbol.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// On Linux dlsym takes a null handle as RTLD_DEFAULT and would search the whole process, so null
// is stopped here.
void* LookUpSymbol(void* handle, const char* symbol) { return handle ? ::dlsym(handle, symbol) : nullptr; }

void* ResolveSymbolAddress(void* handle, const std::string& library, const char* symbol, const std::string& program) {
  void* address = LookUpSymbol(handle, symbol);
  if (address) return address;
  std::fprintf(stderr, "%s: missing symbol %s in %s\n", program.c_str(), symbol, library.c_str());
  std::fflush(stderr);
  std::exit(3);
}
