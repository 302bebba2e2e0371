/*
 * Makes a verified TLS client connection over a socket the caller already opened, then moves bytes
 * over it within a time budget. TlsConnect builds the context, then the connection object, then
 * runs the handshake, and hands out a TTlsState only when all three succeed. TlsRead and TlsWrite
 * share one loop that retries an OpenSSL call after waiting for what it asked for. OpenSSL
 * functions are called through the TSslLib table kept in the state.
 */
#include "vlm_tls.hpp"

#include "common/ssl_error.hpp"
#include "common/ssl_lib.hpp"
#include "vlm_conn.hpp"

#include <poll.h>

#include <algorithm>

bool LoadOpenSSL(std::string& error) { return LoadSslLib(&error) != nullptr; }

bool OpenSSLReady(std::string& error) {
  error.clear();
  return LoadOpenSSL(error);
}

// Also cleans up a half-built state when TlsConnect fails, so each pointer is tested. The socket
// is left open for its owner.
TTlsState::~TTlsState() {
  if (!lib) return;
  if (ssl) {
    lib->ERR_clear_error();
    lib->SSL_shutdown(ssl);
    lib->SSL_free(ssl);
  }
  if (ctx) lib->SSL_CTX_free(ctx);
}

bool IsIpLiteral(const std::string& host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos) return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

namespace {

bool SetupClientContext(TTlsState& tls, const std::string& ca_file, std::string& error) {
  const TSslLib& lib = *tls.lib;
  tls.ctx = lib.SSL_CTX_new(lib.TLS_client_method());
  if (!tls.ctx) {
    error = "SSL_CTX_new failed: " + LastSslErrorText();
    return false;
  }
  lib.SSL_CTX_ctrl(tls.ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // Partial writes let SSL_write report fewer bytes than asked, so a caller must send the rest
  // itself. The moving buffer mode lets a write be retried from another address with the same
  // content.
  lib.SSL_CTX_ctrl(tls.ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                   nullptr);
  // Without the second option OpenSSL 3 reports a peer that closes without a
  // close notification as an error, which would break close-delimited bodies.
  lib.SSL_CTX_set_options(tls.ctx, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  lib.SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
  // A given CA file is used instead of the system store, not in addition to it.
  if (ca_file.empty()) {
    if (lib.SSL_CTX_set_default_verify_paths(tls.ctx) != 1) {
      error = "no system certificate store found: " + LastSslErrorText();
      return false;
    }
  } else if (lib.SSL_CTX_load_verify_locations(tls.ctx, ca_file.c_str(), nullptr) != 1) {
    error = "cannot read the CA file " + ca_file + ": " + LastSslErrorText();
    return false;
  }
  return true;
}

bool SetupClientConnection(TTlsState& tls, const std::string& host, std::string& error) {
  const TSslLib& lib = *tls.lib;
  tls.ssl = lib.SSL_new(tls.ctx);
  if (!tls.ssl) {
    error = "SSL_new failed: " + LastSslErrorText();
    return false;
  }
  lib.SSL_set_fd(tls.ssl, tls.fd);
  // Names the host in the handshake so that a server with several certificates can choose the
  // right one.
  lib.SSL_ctrl(tls.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  // Without this only the certificate chain would be checked, and a valid certificate for a
  // different host would pass.
  if (lib.SSL_set1_host(tls.ssl, host.c_str()) != 1) {
    error = "cannot set the host name to verify: " + LastSslErrorText();
    return false;
  }
  return true;
}

std::string VerifyFailure(const TTlsState& tls, long result) {
  return std::string("certificate verify failed: ") + tls.lib->X509_verify_cert_error_string(result);
}

// Repeats SSL_connect until it finishes, fails or runs out of time. The budget covers the whole
// handshake: of 5000 ms with 1200 spent, the next wait gets at most 3800. It limits the waits and
// not SSL_connect itself, so it holds only on a non-blocking socket.
bool Handshake(TTlsState& tls, int64_t budget_ms, std::string& error) {
  const TSslLib& lib = *tls.lib;
  const int64_t start = NowMs();
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry would distort its
    // answer.
    lib.ERR_clear_error();
    const int r = lib.SSL_connect(tls.ssl);
    if (r == 1) {
      const long verify = lib.SSL_get_verify_result(tls.ssl);
      if (verify == X509_V_OK) return true;
      error = VerifyFailure(tls, verify);
      return false;
    }
    const int code = lib.SSL_get_error(tls.ssl, r);
    const int64_t left = budget_ms - (NowMs() - start);
    if (left <= 0) {
      error = "TLS handshake timed out";
      return false;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (!WaitFdReady(tls.fd, events, static_cast<int>(left))) {
        error = "TLS handshake timed out";
        return false;
      }
      continue;
    }
    // Asked before the general error text, because a rejected certificate gives the more useful
    // reason.
    const long verify = lib.SSL_get_verify_result(tls.ssl);
    if (verify != X509_V_OK) {
      error = VerifyFailure(tls, verify);
      return false;
    }
    const std::string detail = LastSslErrorText();
    error = detail.empty() ? "TLS handshake failed" : "TLS handshake failed: " + detail;
    return false;
  }
}

// SSL_read or SSL_write with the waits their want codes ask for.
template <typename Op>
TTlsIo TlsTransfer(TTlsState& tls, int64_t budget_ms, bool reading, Op op) {
  const TSslLib& lib = *tls.lib;
  const int64_t start = NowMs();
  for (;;) {
    lib.ERR_clear_error();
    const int r = op();
    // The call is made before the budget is looked at, so data that is ready is returned even with
    // a budget of 0.
    if (r > 0) return {.status = EConnIo::Data, .count = r};
    const int code = lib.SSL_get_error(tls.ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const int64_t left = budget_ms - (NowMs() - start);
      // The direction comes from the want code and not from `reading`, since TLS may have to write
      // during a read or read during a write.
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (left <= 0 || !WaitFdReady(tls.fd, events, static_cast<int>(left))) return {.status = EConnIo::TimedOut};
      continue;
    }
    if (reading && code == SSL_ERROR_ZERO_RETURN) return {.status = EConnIo::End};
    // The peer closed the socket without a close notification; a read treats this as the end of
    // the stream, while a write reports Failed.
    if (reading && code == SSL_ERROR_SYSCALL && r == 0) return {.status = EConnIo::End};
    return {.status = EConnIo::Failed};
  }
}

}  // namespace

TTlsPtr TlsConnect(int fd, const std::string& host, const std::string& ca_file, int64_t budget_ms, std::string& error) {
  if (!LoadOpenSSL(error)) return nullptr;
  if (host.empty()) {
    error = "no host name";
    return nullptr;
  }
  if (IsIpLiteral(host)) {
    error = "TLS to an IP address is not supported (" + host + "): use the host name";
    return nullptr;
  }
  auto tls = std::make_unique<TTlsState>();
  tls->lib = LoadSslLib();
  tls->fd = fd;
  // The order matters: the connection is made from the context, and the handshake needs the
  // connection. The first failure stops the chain with its text in `error`.
  if (!SetupClientContext(*tls, ca_file, error) || !SetupClientConnection(*tls, host, error) ||
      !Handshake(*tls, budget_ms, error)) {
    return nullptr;
  }
  return tls;
}

TTlsIo TlsRead(TTlsState& state, char* buffer, int count, int64_t budget_ms) {
  return TlsTransfer(state, budget_ms, true, [&] { return state.lib->SSL_read(state.ssl, buffer, count); });
}

TTlsIo TlsWrite(TTlsState& state, const char* buffer, int count, int64_t budget_ms) {
  return TlsTransfer(state, budget_ms, false, [&] { return state.lib->SSL_write(state.ssl, buffer, count); });
}
