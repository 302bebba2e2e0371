#include "loop/vlm_loopenv.hpp"

TLoopState& LoopState() {
  static TLoopState state;
  return state;
}

void SetEnvValue(const std::string&, const std::string&) {}
void UnsetEnvValue(const std::string&) {}
std::string GetEnvDefault(const std::string&, const std::string& def) { return def; }
void ConfigureLoopStart(const std::string&) {}
void LogLine(std::string_view) {}
void LogError(std::string_view) {}
std::string FindOnPath(const std::string&) { return {}; }
void TCapture::OnChunk(const std::string&, bool) {}
int RunCaptured(const std::string&, const std::vector<std::string>&, bool, std::string& output,
                const TEnvList&) {
  output.clear();
  return -1;
}
std::optional<Json> ReadJsonFile(const std::string&) { return std::nullopt; }
const Json* JsonMember(const Json*, const std::string&) { return nullptr; }
std::string JsonTextDefault(const Json*, const std::string& def) { return def; }
std::string DecodeBase64Lenient(std::string_view) { return {}; }
std::string UtcStampNow() { return {}; }
std::string LoopTempName(const std::string&) { return {}; }
std::string LoopTempFolder(const std::string&) { return {}; }
void LoadSupplierSlot(const std::string&) {}
void LoadLocalSlot(const std::string&) {}
bool RequestDataFolderAllowed(const std::string&, std::string& error) {
  error.clear();
  return true;
}
void PrepareClaudeConfig() {}
void PrepareInternalKey() {}
