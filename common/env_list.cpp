/*
 * Both functions work by plain scan and copy: updating a name compares "NAME=" prefixes, so
 * setting "PATH=/bin" leaves an entry "PATHX=1" untouched.
 */
#include "common/env_list.hpp"

extern char** environ;

void SetEnvLine(TEnvList& list, const std::string& entry) {
  const size_t eq = entry.find('=');
  if (eq != std::string::npos && eq >= 1) {
    const std::string prefix = entry.substr(0, eq + 1);
    for (auto& e : list) {
      if (e.compare(0, prefix.size(), prefix) == 0) {
        e = entry;
        return;
      }
    }
  }
  list.push_back(entry);
}

TEnvList CurrentEnvironment() {
  TEnvList list;
  for (char** p = environ; p && *p; ++p) list.emplace_back(*p);
  return list;
}
