/*
 * Each Emit call adds its piece to one stream's text and to the combined text together, which
 * keeps the combined order equal to the call order.
 */
#include "tools/vlm_crud_run.hpp"

#include <cstdlib>

void RefuseCrud(const std::string& message) { throw ECrudRefuse(message); }

void TCrudRun::EmitLine(std::string_view line) {
  out_text.append(line).push_back('\n');
  combined_text.append(line).push_back('\n');
}

void TCrudRun::EmitText(std::string_view text) {
  out_text.append(text);
  combined_text.append(text);
}

void TCrudRun::EmitError(std::string_view text) {
  err_text.append(text);
  combined_text.append(text);
}

bool IsEchoOption(std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return false;
  for (char c : text.substr(1)) {
    // "-nE" passes; "-", "-x" and "-n1" do not.
    if (c != 'n' && c != 'e' && c != 'E') return false;
  }
  return true;
}
