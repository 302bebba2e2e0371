#include "core/vlm_detect.hpp"

#include "common/fs.hpp"
#include "common/text_util.hpp"
#include "core/vlm_http.hpp"
#include "core/vlm_options.hpp"
#include "core/vlm_proc.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

const int32_t kHttpProbeMs = 1500;
const int32_t kVersionProbeS = 3;
const int32_t kVersionProbeKB = 64;
const size_t kVersionBytes = 60;

std::string PadRight(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string ProbeUrl(const TAdapter& adapter) { return JsonStr(adapter.Definition(), "detect_url", adapter.url); }

std::vector<std::string> VersionArgs(const TAdapter& adapter) {
  std::vector<std::string> args;
  const Json* detect = JsonMember(adapter.Definition(), "detect");
  const Json* list = detect ? JsonMember(*detect, "version_args") : nullptr;
  if (!list || !list->is_array()) return args;
  for (const Json& element : *list) {
    args.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  }
  return args;
}

std::string DetectHttp(const TAdapter& adapter, std::string& ready) {
  std::string body;
  const int32_t status = HttpProbe(ProbeUrl(adapter), kHttpProbeMs, body);
  ready = status == 200 ? "yes" : "no";
  return "HTTP " + std::to_string(status);
}

std::string DetectProcess(const TAdapter& adapter, std::string& ready) {
  const char* search_path = std::getenv("PATH");
  const std::string path = FindOnPath(adapter.command, search_path ? search_path : "");
  ready = path.empty() ? "no" : "yes";
  if (path.empty()) return adapter.command.empty() ? "no command in the definition" : "not found: " + adapter.command;
  TFirstLine first;
  RunProcess({.program = path,
              .args = VersionArgs(adapter),
              .timeout_s = kVersionProbeS,
              .max_output_kb = kVersionProbeKB,
              .on_line = [&first](const std::string& line, bool is_stderr) { first.KeepFirst(line, is_stderr); }});
  if (first.Line().empty()) return path;
  return first.Line().substr(0, kVersionBytes) + "  " + path;
}

}  // namespace

void TFirstLine::KeepFirst(const std::string& line, bool /*is_stderr*/) {
  if (!first_line_.empty()) return;
  first_line_ = std::string(TrimControlsView(line));
}

std::string DetectRow(const std::string& id, const std::string& kind, const std::string& ready,
                      const std::string& detail) {
  return PadRight(id, 16) + " " + PadRight(kind, 10) + " " + PadRight(ready, 6) + " " + detail + "\n";
}

int32_t DetectCommand(const TAdapterList& adapters, std::ostream& out) {
  out << DetectRow("adapter", "kind", "ready", "detail") << std::flush;
  for (size_t i = 0; i < adapters.Count(); ++i) {
    const TAdapter& adapter = adapters.Get(i);
    std::string ready;
    const std::string detail = adapter.transport == "http" ? DetectHttp(adapter, ready) : DetectProcess(adapter, ready);
    out << DetectRow(adapter.id, adapter.kind, ready, detail) << std::flush;
  }
  return 0;
}

int DetectMode(const TModeContext& context) { return DetectCommand(context.adapters); }
