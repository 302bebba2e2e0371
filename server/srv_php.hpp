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

#include "common/unique_fd.hpp"
#include "srv_config.hpp"
#include "srv_fcgi.hpp"
#include "srv_http.hpp"
#include "srv_response.hpp"
#include "srv_router.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request body read whole before the backend is asked, so that a PHP
// worker never waits on a slow client: in memory up to kMemoryBytes, beyond
// that in a file of the spool folder (`dir`) that has no name.
class TBodySpool {
 public:
  static constexpr size_t kMemoryBytes = 1 << 20;

  explicit TBodySpool(std::string dir = "/tmp") : dir_(std::move(dir)) {}

  // False when the bytes cannot be kept (no temporary file, disk full).
  bool Append(std::string_view data);
  // Starts reading from the first byte; false on a file error.
  bool Rewind();
  // Bytes copied, 0 at the end, -1 on a file error.
  int Read(char* buffer, int max);
  int64_t Size() const { return size_; }

 private:
  std::string dir_;
  std::string memory_;
  UniqueFd file_;
  int64_t size_ = 0;
  size_t read_pos_ = 0;  // in memory_, when there is no file
};

// Joins one FastCGI exchange to one HTTP response. The body comes from Spool
// when set, else there is none.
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
  TBodySpool* Spool = nullptr;  // not owned
};

// The spool folder as the children use it: absolute, private to this user,
// made when missing. "" (with the reason in `error`) when it cannot be used.
std::string PrepareSpoolDir(const std::string& configured, std::string& error);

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
// body is read whole through `body` before the backend is connected, once
// its size is reserved in the spool's bounds (srv_spool_quota); a body that
// would pass them is answered 503 with Retry-After before it is read.
void DispatchPhp(const TPhpDispatchRequest& dispatch);
