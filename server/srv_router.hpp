// Routing of one parsed request and the router's own answers: error pages
// (JSON for callers that want JSON, a short HTML page for everybody else)
// and redirects, all written through the response writer.
//
// Called by the connection loop once per request, and SendErrorPage also by
// the handlers. The request, the response and the body reader belong to the
// caller and live for the request.
#pragma once

#include "srv_config.hpp"
#include "srv_http.hpp"
#include "srv_response.hpp"

#include <memory>
#include <string>

// Answers the request; true lets the connection go on (subject to the
// response's KeepAlive). The body reader may be replaced.
bool RouteRequest(TConn& conn, TRequest& request, TResponse& response, std::unique_ptr<TBodyReader>& body,
                  const TServerConfig& config);

// request may be null; path ("" for none) is used to decide on JSON.
void SendErrorPage(TResponse& response, const TRequest* request, int status, const std::string& message,
                   const std::string& path);

void SendRedirect(TResponse& response, int status, const std::string& location);

// The caller accepts JSON, or the path names a PHP script.
bool WantsJson(const TRequest& request, const std::string& path);
