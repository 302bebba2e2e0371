// The agent command protocol's requests to the web app: FETCH (a page's
// text), SEARCH (a web search), WORKER (a prompt to a worker model) and TOOL
// (a tool preset run), and the one HTTP exchange they and the library
// commands use. The internal key and user headers go only to addresses under
// the run's base URL, decided again after every redirect. Each request blocks
// the run until its answer or its own time limit.
#pragma once

#include "tools/vlm_crud_run.hpp"

#include <cstdint>
#include <string>
#include <string_view>

struct TCrudHttpResult {
  bool ok = false;
  std::string text;  // body of the last answer; "" when the exchange failed
  int32_t status = 0;
  std::string content_type;
};

// GET, or POST of `body` as application/json. Redirects (at most 20) are
// followed only when asked, always with GET; a location that is neither
// absolute ("://") nor host-relative ("/") fails the exchange.
struct TCrudHttpRequest {
  std::string url{};
  int32_t timeout_s = 0;
  std::string body{};
  bool post = false;
  bool follow_redirects = false;
  bool internal = false;  // with the internal headers
};
TCrudHttpResult CrudHttp(const TCrudRun& run, const TCrudHttpRequest& request);
// GET with the internal headers and no redirects; "" when it failed.
std::string CrudHttpGet(const TCrudRun& run, const std::string& url, int32_t timeout_s);

void CrudFetch(TCrudRun& run, const std::string& argument);
void CrudSearch(TCrudRun& run, const std::string& argument);
void CrudWorker(TCrudRun& run, const std::string& provider, const std::string& task, const std::string& prompt);
void CrudTool(TCrudRun& run, const std::string& tool, const std::string& preset, const std::string& input_field);
