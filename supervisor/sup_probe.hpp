// The supervisor's network health probes and the connects they make.
//
// A probe is a forked copy of the supervisor (the common child set-up) that
// ends with 0 (healthy) or 1 (not healthy); it is on the reap list of
// sup_spawn, and the caller polls it with PollChild like any other child and
// kills it when it overstays.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "common/unique_fd.hpp"

// Connects a socket within the time limit (the socket is left non-blocking).
bool ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, int timeout_ms);
// Connects to host (IPv4 or IPv6 literal, "localhost", or a name that is
// looked up) and port within the time limit.
bool TcpConnect(const std::string& host, int port, int timeout_ms, UniqueFd& out);

// Probe children. With `own_listener_only` the endpoint passes only when the
// socket that answers belongs to our own user (the peer's credentials for Unix
// sockets, the owner in /proc/net/tcp[6] for TCP). Each returns the probe's
// pid, or -1 when it could not be forked.
pid_t SpawnTcpProbe(const std::string& host, int port, int timeout_ms, bool own_listener_only = false);
pid_t SpawnUnixProbe(const std::string& socket_path, int timeout_ms, bool own_listener_only = false);
// Healthy for a status 200..399 to "GET path HTTP/1.0" on an http:// URL; the
// time limit applies to the connect and again to the reply.
pid_t SpawnHttpProbe(const std::string& url, int timeout_ms, bool own_listener_only = false);
