// Variables through which a caller's environment would choose where an agent
// connects, each with a value leading to `url`: endpoint and host variables
// name it, settings folders hold it in their base_url file (written here into
// `settings`). The stand-in agent's "key" step honours every one, as agents
// do; used by the tests of `run --env` and of the socket service's `run`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace vt {

inline std::vector<std::pair<std::string, std::string>> AgentRedirects(const std::string& url,
                                                                       const TempDir& settings) {
  settings.Write("settings/base_url", url);
  const std::string folder = settings.File("settings");
  return {
      {"OLLAMA_HOST", url},
      {"ollama_host", url},
      {"AWS_ENDPOINT_URL", url},
      {"AZURE_OPENAI_ENDPOINT", url},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", url},
      {"HF_ENDPOINT", url},
      {"CLAUDE_CONFIG_DIR", folder},
      {"CODEX_HOME", folder},
  };
}

}  // namespace vt
