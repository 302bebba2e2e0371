// Client of the supervisor's control socket: one request line holding the
// token and the caller's members, one reply line back. Used by
// `vlmsupervisor ctl` and the web server's bridge poll.
//
// Every step is bounded: the connect and the send by `timeout_ms`, the wait
// for the reply by `timeout_ms` again from the end of the send, the reply by
// `max_reply_bytes`. The caller checks the reply's content.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <string>

struct TCtlRequest {
  std::string socket_path{};
  std::string token{};
  Json members = Json::object();  // written after "token", in their order
  int timeout_ms = 30000;
  size_t max_reply_bytes = 16u << 20;
};

enum class ECtlStatus {
  Ok,
  PathTooLong,   // the path does not fit a Unix socket address
  NotConnected,  // no socket, or nobody accepted the connection
  SendFailed,
  NoReply,   // no reply line within the time limit
  Closed,    // the server closed the connection before a line feed
  TooLarge,  // the reply grew beyond max_reply_bytes before its line feed
};

struct TCtlReply {
  ECtlStatus status = ECtlStatus::Ok;
  std::string line{};  // the reply without its line feed (with Closed: what came)
};

TCtlReply CtlExchange(const TCtlRequest& request);
