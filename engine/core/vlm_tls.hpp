// TLS for the engine's HTTP clients: OpenSSL 3 bound at run time
// (common/ssl_lib) on the first encrypted connection, one client handshake
// with peer verification, and reads and writes bounded by a time budget. A
// machine without OpenSSL still makes plain requests.
//
// Used by the connection layer (vlm_conn) and the request of vlm_https. The
// socket stays the caller's; it must outlive the TTlsState over it. Calls
// block the calling thread for at most their budget; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// OpenSSL binding for the client, loaded once per process.
bool LoadOpenSSL(std::string& error);
bool OpenSSLReady(std::string& error);  // clears `error`, then LoadOpenSSL

// True for an IPv4 or IPv6 literal (a name TLS cannot verify).
bool IsIpLiteral(const std::string& host);

struct ssl_st;
struct ssl_ctx_st;
struct TSslLib;

// One encrypted connection: OpenSSL's context and connection object over a
// socket that it does not own. Dropping it is TlsClose: one close
// notification sent (the peer's is not awaited), both objects freed.
struct TTlsState {
  TTlsState() = default;
  TTlsState(const TTlsState&) = delete;
  TTlsState& operator=(const TTlsState&) = delete;
  ~TTlsState();
  const TSslLib* lib = nullptr;
  ssl_ctx_st* ctx = nullptr;
  ssl_st* ssl = nullptr;
  int fd = -1;
};
using TTlsPtr = std::unique_ptr<TTlsState>;

// Handshake with peer verification against `host` (no IP literals).
TTlsPtr TlsConnect(int fd, const std::string& host, const std::string& ca_file, int64_t budget_ms, std::string& error);
// How one read or write on a connection ended.
enum class EConnIo {
  Data,      // bytes moved (or, for ReadHttpLine, a line read)
  End,       // the peer ended the stream cleanly (reads only)
  TimedOut,  // the time was up, or the wait was interrupted
  Failed,
};
struct TTlsIo {
  EConnIo status = EConnIo::Failed;
  int count = 0;  // bytes moved, above 0 with Data
};
TTlsIo TlsRead(TTlsState& state, char* buffer, int count, int64_t budget_ms);
TTlsIo TlsWrite(TTlsState& state, const char* buffer, int count, int64_t budget_ms);
