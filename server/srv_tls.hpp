// HTTPS for the web server: the process-wide server TLS context, the
// handshake on an accepted socket within a deadline, and the mapping of
// OpenSSL's read and write results onto the codes TConn expects.
//
// OpenSSL is bound at run time through common/ssl_lib, only when the
// configuration names a certificate. SetupTlsContext runs in the parent
// before the first fork, so every child shares the context and its session
// ticket keys (a session made with one child resumes with another). Sessions
// belong to one connection of one process; the socket of a session must be
// non-blocking.
#pragma once

#include "srv_http.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

// True when libssl and libcrypto are bound with every entry point needed.
bool LoadServerSsl(std::string& error);

// Builds the server context from a PEM chain (server certificate first) and
// an unencrypted PEM key; false with the reason in `error`. A later call
// replaces the context for new sessions.
bool SetupTlsContext(const std::string& cert_file, const std::string& key_file, std::string& error);

// The established session, or nullptr (the session is freed; the caller
// closes the socket without answering).
SSL* TlsAccept(int fd, int64_t timeout_ms);

// Data, End when the peer closed (with or without close_notify), WouldBlock
// (wants_write: wait for output) or Failed.
TIoResult TlsServerRead(SSL* ssl, char* buf, int count, bool& wants_write);

// Data, WouldBlock (wants_read: wait for input) or Failed. A retry after
// WouldBlock must pass the same bytes.
TIoResult TlsServerWrite(SSL* ssl, const char* data, int count, bool& wants_read);

// Sends the close notification (not waiting for the peer's) and frees.
void TlsServerClose(SSL* ssl);

// TConn's secure layer over one established session (owned).
std::unique_ptr<TSecureLayer> MakeTlsLayer(SSL* ssl);

// Makes the socket non-blocking, runs the handshake and attaches the
// session; on failure the connection is marked Closed and false returned.
bool StartTls(TConn& conn, int64_t timeout_ms);
