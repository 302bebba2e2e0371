// Routing of one parsed request and the router's own answers: error pages
// (JSON for callers that want JSON, a short HTML page for everybody else)
// and redirects, all written through the response writer.
//
// RouteRequest checks the method, the Host and the target, answers OPTIONS
// and the root redirect, finds the mount, applies the deny rules, walks the
// mount's folder to the file the path names (or a directory's index file),
// confines its real path to the mount's root and hands it to the static
// responder or, for PHP scripts, to the handlers in RouterHooks.
//
// Called by the connection loop once per request, and SendErrorPage also by
// the handlers. The request, the response and the body reader belong to the
// caller and live for the request; the body reader must not be null.
#pragma once

#include "srv_config.hpp"
#include "srv_http.hpp"
#include "srv_response.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What PHP dispatch works on; all of it belongs to the caller.
struct TPhpDispatchRequest {
  TResponse& response;
  TRequest& request;
  TConn& conn;
  const TMount& mount;
  const std::string& script_file;  // the script's real path
  const std::string& script_name;  // its URL path
  const std::string& path_info;
  TBodyReader& body;
  const TServerConfig& config;
  const std::string& read_body;
};

// Runs one PHP script for the request and writes its answer (or an error
// page) on the response. read_body: the body when the router already read it
// (a declined bridge poll), else empty and the body is still in `body`.
using TPhpDispatch = void (*)(const TPhpDispatchRequest& dispatch);

struct TBridgePollRequest {
  std::string mount_root{};
  std::string session_dir{};
  std::string supervisor_dir{};
  int32_t session_days = 0;
  std::string cookie{};  // the Cookie header's value
  std::string body{};
  std::string origin{};             // the Origin header's value
  std::string host{};               // the Host header's value, already checked against allowed_hosts
  std::string content_type{};       // the Content-Type header's value
  bool tls = false;                 // the connection is secure: the page's origin is https
  std::optional<uid_t> peer_uid{};  // the uid behind the connection, when named
};

// Answers a bridge poll natively: the answer, or nullopt to decline (PHP
// then gets the request with the body already read).
using TBridgePoll = std::optional<std::string> (*)(const TBridgePollRequest& poll_request);

// Where PHP dispatch and the bridge poll plug in; set once in the parent
// before the first connection. Without DispatchPhp a PHP script is answered
// 502 "the PHP backend is not reachable"; without HandleBridgePoll every
// poll goes to PHP dispatch.
struct TRouterHooks {
  TPhpDispatch DispatchPhp = nullptr;
  TBridgePoll HandleBridgePoll = nullptr;
};
TRouterHooks& RouterHooks();

// Answers the request; true lets the connection go on (subject to the
// response's KeepAlive). The body reader may be replaced.
bool RouteRequest(TConn& conn, TRequest& request, TResponse& response, std::unique_ptr<TBodyReader>& body,
                  const TServerConfig& config);

// request may be null; path ("" for none) is used to decide on JSON.
void SendErrorPage(TResponse& response, const TRequest* request, int status, const std::string& message,
                   const std::string& path);

void SendRedirect(TResponse& response, int status, const std::string& location);

// The caller accepts JSON, or the path names a PHP script; never when the
// caller prefers text/html.
bool WantsJson(const TRequest& request, const std::string& path);

// Every Host is served when allowed_hosts is empty or the request has none;
// else the host without its port must match one glob.
bool HostAllowed(const TServerConfig& config, const std::string& host);
// Trimmed and lower-cased, the port cut off ("[::1]:80" gives "[::1]").
std::string HostWithoutPort(const std::string& host);

// Global deny globs judge each segment (unless an allow glob exempts it);
// the mount's deny globs judge the whole mount-relative path.
bool IsDenied(const TServerConfig& config, const TMount& mount, const std::string& path);
bool IsAllowListed(const TServerConfig& config, const std::string& segment);
bool IsPhpScript(const TServerConfig& config, const std::string& name);
// Whether a folder of the script path (never its file name) is a static-only folder.
bool InStaticOnlyDir(const TMount& mount, const std::string& script_path);
// Whether the real path is the real root or lies below it; a root of "/"
// holds every absolute path.
bool IsInsideRoot(const std::string& root, const std::string& path);

// A decoded path made fit for a Location value again: bytes other than
// letters, digits, "/" and -._~!$&'()*+,;=:@ become %XX.
std::string EncodePathForLocation(const std::string& path);
