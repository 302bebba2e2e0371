/*
 * Runs the server side of TLS on top of an OpenSSL library bound at run time. SetupTlsContext
 * binds the library into g_lib and builds g_ctx, and must come before any session, since the
 * session functions use g_lib unchecked. StartTls then takes a connection through TlsAccept and
 * hands the session to a TTlsLayer, whose reads and writes go through TlsServerRead and
 * TlsServerWrite. The error queue is cleared before each OpenSSL I/O call, because SSL_get_error
 * also looks at that queue and a stale entry would distort its answer.
 */
#include "srv_tls.hpp"

#include "common/clock.hpp"
#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/ssl_error.hpp"
#include "common/ssl_lib.hpp"

#include <openssl/err.h>
#include <openssl/x509err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int kCtrlSetMinProto = 123;  // SSL_CTRL_SET_MIN_PROTO_VERSION
constexpr long kTls12 = 0x0303;
constexpr int kCtrlMode = 33;  // SSL_CTRL_MODE
// Partial writes let SSL_write report success after only part of the data, so callers must go by
// the returned count. The moving buffer mode lets a retry pass the same bytes from another
// address.
constexpr long kModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
// IGNORE_UNEXPECTED_EOF: a peer that closes without close_notify reads as a
// clean end instead of an error.
constexpr uint64_t kOptions = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF;

const TSslLib* g_lib = nullptr;
SSL_CTX* g_ctx = nullptr;
// Set by RefusePassword and read by SetupTlsContext, to tell a password-protected key from other
// load failures.
bool g_passwordAsked = false;

// A key that needs a password fails at once instead of prompting a terminal.
int RefusePassword(char*, int, int, void*) {
  g_passwordAsked = true;
  return 0;
}

constexpr char kMismatch[] = "the private key does not match the certificate";

bool IsKeyMismatch(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

std::string SslErrorText(unsigned long code) {
  if (code == 0) return {};
  char buf[256] = {};
  g_lib->ERR_error_string_n(code, buf, 255);
  return buf;
}

class TTlsLayer final : public TSecureLayer {
 public:
  explicit TTlsLayer(SSL* ssl) : ssl_(ssl) {}
  ~TTlsLayer() override { Shutdown(); }
  TTlsLayer(const TTlsLayer&) = delete;
  TTlsLayer& operator=(const TTlsLayer&) = delete;

  TIoResult Read(char* buf, int count) override {
    bool wants_write = false;
    const TIoResult got = TlsServerRead(ssl_, buf, count, wants_write);
    // A read normally waits for input; it waits for output only when TLS itself has to send
    // something first.
    wait_output_ = wants_write;
    return got;
  }
  TIoResult Write(const char* data, int count) override {
    bool wants_read = false;
    const TIoResult sent = TlsServerWrite(ssl_, data, count, wants_read);
    // The reverse of Read: output is the normal wait, unless TLS must first receive something from
    // the peer.
    wait_output_ = !wants_read;
    return sent;
  }
  bool WantsWrite() const override { return wait_output_; }
  void Shutdown() override {
    TlsServerClose(ssl_);
    // Makes a second call harmless, including the one from the destructor, because TlsServerClose
    // ignores null.
    ssl_ = nullptr;
  }

 private:
  SSL* ssl_;
  bool wait_output_ = false;
};

}  // namespace

bool LoadServerSsl(std::string& error) {
  error.clear();
  g_lib = LoadSslLib(&error);
  return g_lib != nullptr;
}

bool SetupTlsContext(const std::string& cert_file, const std::string& key_file, std::string& error) {
  if (!LoadServerSsl(error)) return false;
  if (!PathExists(cert_file, ELinks::Follow)) {
    error = "certificate file not found: " + cert_file;
    return false;
  }
  if (!PathExists(key_file, ELinks::Follow)) {
    error = "private key file not found: " + key_file;
    return false;
  }
  g_lib->ERR_clear_error();
  SSL_CTX* ctx = g_lib->SSL_CTX_new(g_lib->TLS_server_method());
  if (ctx == nullptr) {
    error = "SSL_CTX_new failed: " + LastSslErrorText();
    return false;
  }
  // Reference counted: sessions of the replaced context keep it alive.
  if (g_ctx != nullptr) g_lib->SSL_CTX_free(g_ctx);
  g_ctx = ctx;
  g_lib->SSL_CTX_ctrl(ctx, kCtrlSetMinProto, kTls12, nullptr);
  g_lib->SSL_CTX_ctrl(ctx, kCtrlMode, kModes, nullptr);
  g_lib->SSL_CTX_set_options(ctx, kOptions);
  g_lib->SSL_CTX_set_default_passwd_cb(ctx, RefusePassword);
  if (g_lib->SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    error = "certificate: " + LastSslErrorText();
    return false;
  }
  // Reset right before the key is loaded, so that only this load can set it.
  g_passwordAsked = false;
  if (g_lib->SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the loaded certificate already here.
    const unsigned long code = g_lib->ERR_get_error();
    if (IsKeyMismatch(code)) {
      error = kMismatch;
    } else if (g_passwordAsked) {
      error = "private key: the key file is protected by a password (an unencrypted key is needed)";
    } else {
      error = "private key: " + SslErrorText(code);
    }
    g_lib->ERR_clear_error();
    return false;
  }
  if (g_lib->SSL_CTX_check_private_key(ctx) != 1) {
    error = kMismatch;
    g_lib->ERR_clear_error();
    return false;
  }
  return true;
}

SSL* TlsAccept(int fd, int64_t timeout_ms) {
  if (g_ctx == nullptr) return nullptr;
  SSL* ssl = g_lib->SSL_new(g_ctx);
  if (ssl == nullptr) return nullptr;
  g_lib->SSL_set_fd(ssl, fd);
  // One absolute deadline covers all rounds of the handshake, so a peer that sends a few bytes at
  // a time cannot extend it.
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    g_lib->ERR_clear_error();
    const int r = g_lib->SSL_accept(ssl);
    if (r == 1) return ssl;
    const int code = g_lib->SSL_get_error(ssl, r);
    // Checked after the attempt, so a handshake that completes late is still accepted, and at
    // least one attempt is made even with a zero timeout.
    const int64_t left = deadline - MonotonicMs();
    if (left < 1) break;
    if (code == SSL_ERROR_WANT_READ) {
      if (WaitFd(fd, POLLIN, deadline) != EWait::Ready) break;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      if (WaitFd(fd, POLLOUT, deadline) != EWait::Ready) break;
    } else {
      break;
    }
  }
  g_lib->ERR_clear_error();
  // The descriptor stays open, since SSL_set_fd does not give the session ownership of the socket.
  g_lib->SSL_free(ssl);
  return nullptr;
}

TIoResult TlsServerRead(SSL* ssl, char* buf, int count, bool& wants_write) {
  wants_write = false;
  g_lib->ERR_clear_error();
  const int r = g_lib->SSL_read(ssl, buf, count);
  if (r > 0) return {.status = EIo::Data, .count = r};
  switch (g_lib->SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return {.status = EIo::WouldBlock};
    case SSL_ERROR_WANT_WRITE:
      wants_write = true;
      return {.status = EIo::WouldBlock};
    case SSL_ERROR_SYSCALL:
      // A result of 0 here is a connection that ended without a close notification; a negative one
      // is a real socket error.
      return {.status = r == 0 ? EIo::End : EIo::Failed};
    case SSL_ERROR_ZERO_RETURN:
      return {.status = EIo::End};
    default:
      return {.status = EIo::Failed};
  }
}

TIoResult TlsServerWrite(SSL* ssl, const char* data, int count, bool& wants_read) {
  wants_read = false;
  g_lib->ERR_clear_error();
  const int r = g_lib->SSL_write(ssl, data, count);
  if (r > 0) return {.status = EIo::Data, .count = r};
  switch (g_lib->SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      wants_read = true;
      return {.status = EIo::WouldBlock};
    case SSL_ERROR_WANT_WRITE:
      return {.status = EIo::WouldBlock};
    // Writing has no End result: a peer that has closed counts as Failed.
    default:
      return {.status = EIo::Failed};
  }
}

void TlsServerClose(SSL* ssl) {
  if (ssl == nullptr) return;
  g_lib->ERR_clear_error();
  g_lib->SSL_shutdown(ssl);
  // The result of the shutdown is ignored, and its errors must not linger for the next session on
  // this thread.
  g_lib->ERR_clear_error();
  g_lib->SSL_free(ssl);
}

std::unique_ptr<TSecureLayer> MakeTlsLayer(SSL* ssl) { return std::make_unique<TTlsLayer>(ssl); }

bool StartTls(TConn& conn, int64_t timeout_ms) {
  const int flags = ::fcntl(conn.Fd, F_GETFL);
  // Non-blocking mode must be set before the handshake: on a blocking socket SSL_accept could hang
  // inside a read and never return to check the deadline. A failing fcntl takes the same path as a
  // failed handshake.
  SSL* ssl = flags < 0 || ::fcntl(conn.Fd, F_SETFL, flags | O_NONBLOCK) != 0 ? nullptr : TlsAccept(conn.Fd, timeout_ms);
  if (ssl == nullptr) {
    conn.Closed = true;
    return false;
  }
  // The layer owns the session from here on and frees it when shut down or destroyed.
  conn.AttachSecureLayer(MakeTlsLayer(ssl));
  return true;
}
