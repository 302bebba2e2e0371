#include "srv_router.hpp"

#include "common/json_io.hpp"
#include "srv_util.hpp"

bool RouteRequest(TConn&, TRequest& request, TResponse& response, std::unique_ptr<TBodyReader>&,
                  const TServerConfig&) {
  const std::string path = request.Target.substr(0, request.Target.find('?'));
  SendErrorPage(response, &request, 404, "not found", path);
  return true;
}

void SendErrorPage(TResponse& response, const TRequest* request, int status, const std::string& message,
                   const std::string& path) {
  static const std::string kAllow = "Allow: GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";
  const THeadLines lines = status == 405 ? THeadLines{kAllow} : THeadLines{};
  if (status == 400 || status == 408 || status == 413 || status == 414 || status == 431 || status >= 500) {
    response.KeepAlive = false;
  }
  const std::string code = std::to_string(status);
  if (request != nullptr && WantsJson(*request, path)) {
    const std::string body = "{\"ok\":false,\"status\":" + code + ",\"error\":" + WriteJsonString(message) + "}\n";
    response.SendResponse(status, "application/json; charset=utf-8", body, lines);
    return;
  }
  const std::string title = code + " " + ReasonPhrase(status);
  const std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head><body><h1>" + title + "</h1><p>" + HtmlEscape(message) +
                           "</p></body></html>\n";
  response.SendResponse(status, "text/html; charset=utf-8", body, lines);
}

void SendRedirect(TResponse& response, int status, const std::string& location) {
  response.SendResponse(status, "text/plain; charset=utf-8", "redirecting to " + location + "\n",
                        {"Location: " + location});
}

bool WantsJson(const TRequest& request, const std::string& path) {
  if (LowerAscii(request.Header("accept")).find("application/json") != std::string::npos) return true;
  return ExtensionOf(path) == ".php";
}
