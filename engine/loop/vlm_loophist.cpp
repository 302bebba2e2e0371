#include "loop/vlm_loophist.hpp"

std::string HistoryMode() { return "inline"; }
int CallHistory(const std::string&, const std::vector<std::string>&, const std::string&,
                std::string& output) {
  output.clear();
  return 0;
}
bool NeedsHistory(const std::string&) { return true; }
std::string BuildHistory(const std::string&, const std::string&) { return {}; }
std::string ExchangeSupplier() { return {}; }
void AppendToChat(const std::string&) {}
void LoopAppendChat(const std::string&, const std::string&) {}
