// Which environment variables a caller's request may hand to an agent: the
// one rule for every place where a request's environment reaches a child
// (the runner's --env entries, the socket service's `run`, and any runner
// of the agent loop that applies a request's variables). A request may add
// plain values; it may not choose which program runs nor which code,
// libraries or configuration the agent or the tools it starts load: search
// paths, home and configuration folders, loader and interpreter start-up
// variables, editors and pagers, and certificate stores are refused. Nor
// may it choose where the agent connects (base URLs and proxies: the agent's
// key would go there), what it trusts, or where its tools keep settings and
// write secrets.
// Pure functions, any thread.
#pragma once

#include "common/env_list.hpp"

#include <string>

// ASCII letters, digits and "_" (a leading digit too), and none of the
// refused names; compared in upper case.
bool IsAllowedEnvName(const std::string& name);

// "environment variable not allowed: " and the name.
std::string EnvRefusalText(const std::string& name);

// The refusal for the first NAME=VALUE entry whose name is refused (an entry
// without "=" is all name), or "" when every entry may pass.
std::string CheckEnvEntries(const TEnvList& entries);
