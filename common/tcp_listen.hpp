// Listening TCP sockets on one address literal and port, as the web server
// binds its own and as the supervisor binds them for the services it hands
// them to. Also the test that a descriptor handed over is such a socket.
//
// Sockets are close-on-exec and non-blocking; IPv6 ones are IPv6 only, so
// that "::1" never takes IPv4 connections.
#pragma once

#include "common/unique_fd.hpp"

#include <string>

// The queue of connections not yet accepted when no size is configured:
// the system's limit (the kernel cuts any larger value down to it).
int DefaultListenBacklog();

enum class EListen {
  Alone,        // listening; a second socket on the port fails ("in use")
  Shared,       // listening, and a socket of the same user may bind the port
                // beside it (SO_REUSEPORT): a restarted supervisor's placeholder
  Placeholder,  // bound beside a Shared listener of ours, not listening: it
                // keeps the port from every other user until it listens
};

// A socket on ip:port (an IPv4 or IPv6 literal), with `backlog` when it
// listens (0 or less: the default). The kernel lets only the same user bind
// beside a Shared socket, so no other user can take its port while it is
// open. Invalid with `err` set to the errno of the failed step (EINVAL for a
// text that is no address literal).
UniqueFd OpenTcpListener(const std::string& ip, int port, int backlog, EListen mode, int& err);

// True when `err` says the address does not exist on this machine (no IPv6,
// or no such local address), rather than that it is taken or forbidden.
bool AddressUnavailable(int err);

// The descriptor is a TCP socket (IPv4 or IPv6) that listens.
bool IsListeningTcp(int fd);

// "127.0.0.1:8081" or "[::1]:8081" for the local end of a socket; "" when it
// has none.
std::string LocalEndText(int fd);
