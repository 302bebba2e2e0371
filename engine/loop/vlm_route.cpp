#include "loop/vlm_route.hpp"

#include <cstdlib>
#include <iostream>

namespace {

// An option given with an empty value counts as absent.
std::string TextOption(const TParams& params, const char* name, const std::string& def) {
  std::string value = GetOption(params, name, "");
  return value.empty() ? def : value;
}

}  // namespace

TRouteOptions FillRouteOptions(const TParams& p) {
  TRouteOptions o;
  const char* home = std::getenv("HOME");
  o.agent = TextOption(p, "--agent", "");
  o.project = TextOption(p, "--project", "default");
  o.project_dir = TextOption(p, "--project-dir", "");
  o.data_dir = TextOption(p, "--data-dir", "");
  o.base_url = TextOption(p, "--base-url", "http://localhost/velmora");
  o.home = TextOption(p, "--home", home ? home : "");
  return o;
}

int RouteCapabilities(const TRouteOptions&, bool, std::string& caps_prompt,
                      std::string& workers_prompt, std::string& tools_prompt,
                      std::string& error) {
  caps_prompt.clear();
  workers_prompt.clear();
  tools_prompt.clear();
  error.clear();
  return 0;
}

int RouteCommand(const TRouteOptions& options, std::string& text, std::string& error) {
  text.clear();
  std::string caps, workers, tools;
  return RouteCapabilities(options, false, caps, workers, tools, error);
}

int RouteMode(const TModeContext& context) {
  std::string text, error;
  const int code = RouteCommand(FillRouteOptions(context.params), text, error);
  ReportMessage("vlmengine route: ", error);
  if (code == 0) std::cout << text << std::flush;
  return code;
}

std::string ReadFileOrEmpty(const std::string&) { return {}; }
int64_t FileSizeByStat(const std::string&) { return 0; }
bool HasControlChar(std::string_view) { return false; }
std::optional<Json> ParseJsonOrNil(std::string_view) { return std::nullopt; }
void MergeJsonObjects(Json&, const Json&) {}
const Json* JsonItemAt(const Json&, size_t) { return nullptr; }
std::string HttpGetInternal(const std::string&) { return {}; }
bool IsAutoRouteProject(const std::string&, const std::string&) { return false; }
bool CollectMemberTexts(std::string_view, const std::string&, const std::string&,
                        std::vector<std::string>&, bool& bad) {
  bad = false;
  return false;
}
std::string JoinListText(const std::vector<std::string>&) { return {}; }
int CompareBytewise(std::string_view a, std::string_view b) { return a.compare(b); }
