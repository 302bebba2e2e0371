// PHP dispatch: runs one PHP script of a mount for one HTTP request through
// the FastCGI client, passing the script's answer into the response and
// turning every failure into an error page (while no head was sent) or a cut
// connection (once one was).
//
// The router calls DispatchPhp after it found a PHP script inside a mount;
// the request, the connection, the response and the body reader belong to
// the caller and live for the call. After it returns, the response's
// KeepAlive says whether the connection may go on.
#pragma once

#include "srv_config.hpp"
#include "srv_fcgi.hpp"
#include "srv_http.hpp"
#include "srv_response.hpp"
#include "srv_router.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Joins one FastCGI exchange to one HTTP response. The body comes from Spool
// when set (read in advance), else from Reader when set, else there is none.
class TWebSink : public TFcgiSink {
 public:
  explicit TWebSink(TResponse& response) : Response(response) {}

  // BodyLength holds the script's Content-Length (checked by the client).
  bool WriteHeaders(int status, const std::vector<std::string>& headers) override;
  bool WriteBody(std::string_view data) override;
  void WriteStderr(const std::string& text) override;
  bool FlushPending() override;
  int ReadBody(char* buffer, int max) override;

  TResponse& Response;
  TBodyReader* Reader = nullptr;       // not owned
  const std::string* Spool = nullptr;  // not owned
  size_t SpoolPos = 0;
};

// "hh:mm:ss php: " + text without surrounding blanks and control bytes.
std::string PhpStderrLine(const std::string& text);

// The CGI parameters as "NAME=value" lines. body_length is -1 when the
// request has no body length to announce.
struct TCgiRequest {
  const TRequest& request;
  const TConn& conn;
  const TMount& mount;
  const std::string& script_file;
  const std::string& script_name;
  const std::string& path_info;
  int64_t body_length = -1;
  const TServerConfig& config;
};
std::vector<std::string> BuildCgiParams(const TCgiRequest& cgi);

// read_body: the body when the router already read it, else empty and the
// body is still to be read through `body`.
void DispatchPhp(const TPhpDispatchRequest& dispatch);
