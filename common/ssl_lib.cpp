/*
 * Opens OpenSSL at run time and fills tables of function pointers, one for TLS and one for a few
 * libcrypto calls. Both live in one static state behind one mutex. The first request for a table
 * does the loading; later ones get the remembered result, be it the table or the error text. The
 * two tables load independently, so one can fail while the other works.
 */
#include "common/ssl_lib.hpp"
#include "common/resolve_symbol.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>

const char* const kSslLoadError = "cannot load libssl.so.3 / libcrypto.so.3 (install OpenSSL 3: libssl3)";

const char* const kCryptoLoadError = "cannot load libcrypto.so.3 (install OpenSSL 3: libssl3)";

namespace {

struct DlClose {
  void operator()(void* handle) const {
    if (handle) ::dlclose(handle);
  }
};
using TDlHandle = std::unique_ptr<void, DlClose>;

// After an attempt, an empty error text means success. `opened` is separate: it says that both TLS
// libraries are open, even if entry points were missing.
struct TSslState {
  std::mutex lock;
  std::string ssl_file = "libssl.so.3";
  std::string crypto_file = "libcrypto.so.3";
  bool attempted = false;
  bool opened = false;
  std::string error;
  TSslLib table;
  bool crypto_attempted = false;
  std::string crypto_error;
  TCryptoLib crypto_table;
  // Declared last so that they are closed after nothing can use the table.
  TDlHandle ssl;
  TDlHandle crypto;
  // dlopen counts references, so closing this handle does not unload libcrypto while `crypto`
  // still holds it.
  TDlHandle crypto_alone;  // the relay's own reference to libcrypto
};

TSslState& State() {
  // Built on first use; the language makes this safe when several threads arrive together.
  static TSslState state;
  return state;
}

// One name serves as both the symbol text and the table member, so the two cannot differ. It
// expects `t` and `error` in the enclosing function.
#define VLM_BIND(lib, name) BindSymbol(lib, #name, t.name, error)

// Results are ignored on purpose: each missing symbol adds a line to `error`, so one run reports
// all of them.
void BindAll(void* ssl, void* crypto, TSslLib& t, std::string& error) {
  VLM_BIND(ssl, TLS_client_method);
  VLM_BIND(ssl, SSL_CTX_new);
  VLM_BIND(ssl, SSL_CTX_free);
  VLM_BIND(ssl, SSL_CTX_ctrl);
  VLM_BIND(ssl, SSL_CTX_set_options);
  VLM_BIND(ssl, SSL_CTX_set_verify);
  VLM_BIND(ssl, SSL_CTX_set_default_verify_paths);
  VLM_BIND(ssl, SSL_CTX_load_verify_locations);
  VLM_BIND(ssl, SSL_new);
  VLM_BIND(ssl, SSL_free);
  VLM_BIND(ssl, SSL_set_fd);
  VLM_BIND(ssl, SSL_ctrl);
  VLM_BIND(ssl, SSL_set1_host);
  VLM_BIND(ssl, SSL_connect);
  VLM_BIND(ssl, SSL_read);
  VLM_BIND(ssl, SSL_write);
  VLM_BIND(ssl, SSL_get_error);
  VLM_BIND(ssl, SSL_shutdown);
  VLM_BIND(ssl, SSL_get_verify_result);
  VLM_BIND(ssl, TLS_server_method);
  VLM_BIND(ssl, SSL_CTX_use_certificate_chain_file);
  VLM_BIND(ssl, SSL_CTX_use_PrivateKey_file);
  VLM_BIND(ssl, SSL_CTX_check_private_key);
  VLM_BIND(ssl, SSL_CTX_set_default_passwd_cb);
  VLM_BIND(ssl, SSL_CTX_set_num_tickets);
  VLM_BIND(ssl, SSL_accept);
  VLM_BIND(ssl, SSL_pending);
  VLM_BIND(crypto, X509_verify_cert_error_string);
  VLM_BIND(crypto, ERR_get_error);
  VLM_BIND(crypto, ERR_error_string_n);
  VLM_BIND(crypto, ERR_clear_error);
}

void BindCrypto(void* crypto, TCryptoLib& t, std::string& error) {
  VLM_BIND(crypto, SHA256);
  VLM_BIND(crypto, EVP_CIPHER_CTX_new);
  VLM_BIND(crypto, EVP_CIPHER_CTX_free);
  VLM_BIND(crypto, EVP_aes_256_gcm);
  VLM_BIND(crypto, EVP_DecryptInit_ex);
  VLM_BIND(crypto, EVP_DecryptUpdate);
  VLM_BIND(crypto, EVP_DecryptFinal_ex);
  VLM_BIND(crypto, EVP_CIPHER_CTX_ctrl);
}

#undef VLM_BIND

// The caller holds the lock. The attempt is marked first, so a failure is kept and not tried
// again.
void LoadCryptoOnce(TSslState& s) {
  s.crypto_attempted = true;
  // RTLD_NOW makes unresolved references fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols out of global lookup.
  s.crypto_alone.reset(::dlopen(s.crypto_file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!s.crypto_alone) {
    s.crypto_error = kCryptoLoadError;
    return;
  }
  BindCrypto(s.crypto_alone.get(), s.crypto_table, s.crypto_error);
}

void LoadOnce(TSslState& s) {
  s.attempted = true;
  s.crypto.reset(::dlopen(s.crypto_file.c_str(), RTLD_NOW | RTLD_LOCAL));
  s.ssl.reset(::dlopen(s.ssl_file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!s.ssl || !s.crypto) {
    // One library without the other is useless, so whichever did open is closed again.
    s.ssl.reset();
    s.crypto.reset();
    s.error = kSslLoadError;
    return;
  }
  // Set before binding, so that BoundSslLib can offer the table even when some names are missing.
  s.opened = true;
  BindAll(s.ssl.get(), s.crypto.get(), s.table, s.error);
}

}  // namespace

const TSslLib* LoadSslLib(std::string* error) {
  TSslState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.attempted) LoadOnce(s);
  if (error) *error = s.error;
  // The pointer refers to the static table and stays valid after the lock is released; the caller
  // does not free it.
  return s.error.empty() ? &s.table : nullptr;
}

const TCryptoLib* LoadCryptoLib(std::string* error) {
  TSslState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.crypto_attempted) LoadCryptoOnce(s);
  if (error) *error = s.crypto_error;
  return s.crypto_error.empty() ? &s.crypto_table : nullptr;
}

// Never loads anything. Entries may be null in the returned table, so a caller tests the ones it
// uses, as LastSslErrorText does.
const TSslLib* BoundSslLib() {
  TSslState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.opened ? &s.table : nullptr;
}

// Puts the state back to "not attempted", so the next request loads from the given files. No
// caller may still be using a table or a function pointer from it, because the entries are cleared
// and the libraries closed.
void ResetSslLibForTest(const std::string& ssl_file, const std::string& crypto_file) {
  TSslState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.attempted = false;
  s.opened = false;
  s.error.clear();
  s.table = TSslLib{};
  s.ssl.reset();
  s.crypto.reset();
  s.crypto_attempted = false;
  s.crypto_error.clear();
  s.crypto_table = TCryptoLib{};
  s.crypto_alone.reset();
  s.ssl_file = ssl_file;
  s.crypto_file = crypto_file;
}
