/*
 * Keeps one process-wide copy of argv, which the short forms search by passing it to the
 * explicit-list forms. Until SetCommandLine has run, that list is empty and look-ups give their
 * defaults.
 */
#include "common/cmdline.hpp"

#include "common/text_util.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {
TParams g_params;
}

void SetCommandLine(int argc, char** argv) { g_params.assign(argv, argv + argc); }

const TParams& CommandLine() { return g_params; }

std::string GetOption(const TParams& params, const std::string& name, const std::string& def) {
  // The last parameter can only be a value, never an option name.
  for (size_t i = 2; i + 1 < params.size(); ++i) {
    // In {prog, mode, --a, x}, index 2 matches and x is returned. The scan moves one place at a
    // time, so values are compared as names too.
    if (params[i] == name) return params[i + 1];
  }
  return def;
}

std::string GetOption(const std::string& name, const std::string& def) { return GetOption(g_params, name, def); }

bool HasFlag(const TParams& params, const std::string& flag) {
  for (size_t i = 2; i < params.size(); ++i) {
    if (params[i] == flag) return true;
  }
  return false;
}

bool HasFlag(const std::string& flag) { return HasFlag(g_params, flag); }

long long GetIntOption(const std::string& name, long long def) {
  const std::string v = GetOption(name, "");
  return ParseDecimal(v).value_or(def);
}

std::string ProgramDir() {
  char buf[4097];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, hence the explicit length.
  std::string p(buf, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}
