// Capability routing: before an agent runs, turns what the web app keeps for
// its project (the caps folder, the auto-route state files, the worker and
// tool lists of the web app) into effects (claude skills linked under the
// home folder, MCP settings copied or merged) and three prompt texts.
// The agent loop calls RouteCapabilities lenient; the `route` mode calls it
// strict through RouteCommand, which refuses every irregular input with code
// 2 before any file is changed. No state; single-threaded callers.
#pragma once

#include "common/cmdline.hpp"
#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TRouteOptions {
  std::string agent, project, project_dir, data_dir, base_url, home;
};
TRouteOptions FillRouteOptions(const TParams& params);

// 0 with the three texts set, or 2 with `error` set and the texts empty; a
// run that answers 2 has changed no file. Throws EFileError when the gemini
// settings file cannot be written (lenient only).
int RouteCapabilities(const TRouteOptions& options, bool lenient, std::string& caps_prompt, std::string& workers_prompt,
                      std::string& tools_prompt, std::string& error);

// RouteCapabilities strict; on 0 `text` holds the three shell assignments
// OLLAMA_CAPS_PROMPT, WORKERS_AUTO_PROMPT and TOOLS_AUTO_PROMPT.
int RouteCommand(const TRouteOptions& options, std::string& text, std::string& error);

// The `route` mode of the main body.
int RouteMode(const TModeContext& context);

// Whole regular file (links followed, opened without blocking); any failure
// gives "".
std::string ReadFileOrEmpty(const std::string& path);
// Size from stat with links followed; 0 when stat fails.
int64_t FileSizeByStat(const std::string& path);
// Some byte below 32.
bool HasControlChar(std::string_view text);
// Any JSON value; nullopt when the text is not JSON.
std::optional<Json> ParseJsonOrNil(std::string_view text);
// Members of `source` into `target` (both objects): objects on both sides
// merge recursively, other same-named values are replaced in place, new
// members are appended. Arrays are replaced, not merged.
void MergeJsonObjects(Json& target, const Json& source);
// The index-th element of an array or member value of an object; nullptr
// past the end or for other values.
const Json* JsonItemAt(const Json& container, size_t index);
// One GET to the web app (8 s in all, no redirects);
// sends the internal key and user headers only to loopback hosts or over
// https. The body whatever the status; "" on any failure.
std::string HttpGetInternal(const std::string& url);
// The state file's "auto_route_projects" lists the project exactly once.
bool IsAutoRouteProject(const std::string& state_file, const std::string& project);
// Collects `member_key` of each element of the list `list_key` of the JSON
// object text into `names` ("" for a null element or member). False when
// the text, the list or an element is not usable; `bad` when a member is not
// a string or holds a NUL byte. What was collected stays in `names`.
bool CollectMemberTexts(std::string_view json_text, const std::string& list_key, const std::string& member_key,
                        std::vector<std::string>& names, bool& bad);
// The names joined with ", ".
std::string JoinListText(const std::vector<std::string>& names);
// Unsigned byte order, a prefix first: <0, 0 or >0.
int CompareBytewise(std::string_view a, std::string_view b);
