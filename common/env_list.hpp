// Environment lists in NAME=VALUE form, as handed to execve.
#pragma once

#include <string>
#include <vector>

using TEnvList = std::vector<std::string>;

// Replaces the first element with the same "NAME=" prefix, else appends.
// An entry without a name (no "=", or "=" first) is appended unchanged.
void SetEnvLine(TEnvList& list, const std::string& entry);

// The process environment as a list.
TEnvList CurrentEnvironment();
