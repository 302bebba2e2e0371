// Run-time binding of OpenSSL 3 for the engine's TLS client and the web
// server's TLS side, and of libcrypto alone for the engine's worker relay
// (TCryptoLib: digest and cipher, no TLS). Nothing links OpenSSL: "libssl.so.3" and
// "libcrypto.so.3" are opened by file name the first time a caller asks, and
// the entry points below are bound with dlsym; the OpenSSL headers only lend
// their types. Call the functions through the table (lib->SSL_new(...)); a
// direct call would bring back the link-time dependency and fail to link.
//
// The outcome of the first load (success, or the error text) is kept for the
// life of the process and answered to every later caller; a failed load is
// not retried. Loading is guarded by a lock, so the first call may come from
// any thread.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

struct TSslLib {
  // libssl.so.3, the client's entry points first.
  decltype(&::TLS_client_method) TLS_client_method = nullptr;
  decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
  decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options = nullptr;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
  decltype(&::SSL_new) SSL_new = nullptr;
  decltype(&::SSL_free) SSL_free = nullptr;
  decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
  decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
  decltype(&::SSL_set1_host) SSL_set1_host = nullptr;
  decltype(&::SSL_connect) SSL_connect = nullptr;
  decltype(&::SSL_read) SSL_read = nullptr;
  decltype(&::SSL_write) SSL_write = nullptr;
  decltype(&::SSL_get_error) SSL_get_error = nullptr;
  decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
  decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
  // libssl.so.3, for servers.
  decltype(&::TLS_server_method) TLS_server_method = nullptr;
  decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
  decltype(&::SSL_CTX_set_default_passwd_cb) SSL_CTX_set_default_passwd_cb = nullptr;
  decltype(&::SSL_CTX_set_num_tickets) SSL_CTX_set_num_tickets = nullptr;
  decltype(&::SSL_accept) SSL_accept = nullptr;
  decltype(&::SSL_pending) SSL_pending = nullptr;
  // libcrypto.so.3.
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
};

// libcrypto.so.3 without libssl: SHA-256 and AES-GCM decryption.
struct TCryptoLib {
  decltype(&::SHA256) SHA256 = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm = nullptr;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex = nullptr;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
};

// Message when either library cannot be opened.
extern const char* const kSslLoadError;

// The binding when every entry point was found; otherwise nullptr, and
// `error` (when given) gets kSslLoadError or one "missing symbol NAME\n" line
// per entry point that is absent. Loads at most once per process.
const TSslLib* LoadSslLib(std::string* error = nullptr);

// The table as far as it was bound, without loading anything: nullptr until
// a load has opened both libraries. Members may be null after a load that
// missed some entry points.
const TSslLib* BoundSslLib();

// Message when libcrypto alone cannot be opened.
extern const char* const kCryptoLoadError;

// The libcrypto table when the library and every entry point were found;
// otherwise nullptr, and `error` (when given) gets kCryptoLoadError or the
// "missing symbol NAME\n" lines. Loads at most once per process, apart from
// the TLS binding (a missing libssl does not stop it).
const TCryptoLib* LoadCryptoLib(std::string* error = nullptr);

// Tests only: forgets the cached outcomes of both bindings and makes the next
// loads open these file names instead. Must not race with users of the table.
void ResetSslLibForTest(const std::string& ssl_file = "libssl.so.3", const std::string& crypto_file = "libcrypto.so.3");
