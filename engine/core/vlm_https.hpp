// The engine's own HTTP/1.1 client for plain and TLS requests: one request
// per call over one fresh IPv4 connection ("Connection: close"), bounded by
// one overall deadline, the whole answer read into memory up to 64 MiB.
// Redirects are reported (Status, Location), never followed. TLS comes from
// OpenSSL 3 bound at run time (vlm_tls) on the first https request; a
// machine without it still makes plain requests. Every outcome, failures
// included, is reported in THttpsResult; nothing throws.
//
// Its layers are units of their own, included here for the callers that use
// them: the connection and its buffer (vlm_conn), TLS (vlm_tls) and the
// HTTP exchange with the one body reader (vlm_http_wire), which the
// streaming client of vlm_http shares.
#pragma once

#include "vlm_conn.hpp"
#include "vlm_http_wire.hpp"
#include "vlm_tls.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct THttpsResult {
  bool OK = false;  // a complete answer was received, whatever its status
  int32_t Status = 0;
  std::string Body;  // de-chunked; on failure only the chunks decoded so far
  std::string Error;
  std::string Location;     // the last Location header
  std::string ContentType;  // the first Content-Type header
};

struct THttpsRequest {
  std::string method{};  // sent as given
  std::string url{};
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value", sent unchanged after the client's own
  int32_t timeout_s = 0;               // bounds connect, handshake, sending and receiving together
  std::string ca_file{};               // PEM; non-empty replaces the system trust store
  // IPv4 dialled instead of resolving the URL's host, which still serves as
  // Host header, TLS server name and certificate name.
  std::string connect_address{};
};

// A URL or header line holding a control byte is refused before anything is
// sent.
THttpsResult HttpsRequest(const THttpsRequest& request);

// Largest body, in bytes, that HttpsRequest keeps.
constexpr int64_t kHttpsBodyLimit = 67108864;

// Status line and header lines into Status, Location, ContentType and
// `head`; false with Error set when they cannot be read.
bool ReadAnswerHead(TConn& conn, THttpsResult& result, TAnswerHead& head);
