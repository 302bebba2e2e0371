/*
 * Checks the run-time loading of OpenSSL: binding libssl and libcrypto, the failure texts, the
 * cached outcome and the reading of the error queue. The loaded state is shared by the whole
 * process, so the fixture resets it around each test, and some tests reset it again with other
 * library names to force a failure.
 */
#include "common/ssl_lib.hpp"

#include "common/ssl_error.hpp"

#include <gtest/gtest.h>

namespace {

class SslLib : public ::testing::Test {
 protected:
  void SetUp() override { ResetSslLibForTest(); }
  void TearDown() override { ResetSslLibForTest(); }
};

TEST_F(SslLib, BindsEveryEntryPointOnce) {
  // Asking for the bound library does not load it; that takes a call to LoadSslLib.
  EXPECT_EQ(BoundSslLib(), nullptr);
  EXPECT_EQ(LastSslErrorText(), "");  // nothing loaded yet
  // Success must clear the text, so old content cannot be taken for a failure.
  std::string error = "stale";
  const TSslLib* lib = LoadSslLib(&error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(LoadSslLib(), lib);
  EXPECT_EQ(BoundSslLib(), lib);
  EXPECT_NE(lib->TLS_client_method, nullptr);
  EXPECT_NE(lib->TLS_server_method, nullptr);
  EXPECT_NE(lib->SSL_CTX_set_num_tickets, nullptr);
  EXPECT_NE(lib->ERR_clear_error, nullptr);
}

TEST_F(SslLib, ErrorTextComesFromTheQueue) {
  const TSslLib* lib = LoadSslLib();
  ASSERT_NE(lib, nullptr);
  SSL_CTX* ctx = lib->SSL_CTX_new(lib->TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  lib->ERR_clear_error();
  EXPECT_EQ(LastSslErrorText(), "");
  // The call returns 1 on success. Its failure here leaves entries in the error queue for
  // LastSslErrorText to read.
  EXPECT_NE(lib->SSL_CTX_use_certificate_chain_file(ctx, "/nonexistent/cert.pem"), 1);
  const std::string text = LastSslErrorText();
  EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
  EXPECT_LE(text.size(), 254u);
  lib->ERR_clear_error();
  EXPECT_EQ(LastSslErrorText(), "");
  lib->SSL_CTX_free(ctx);
}

TEST_F(SslLib, MissingLibraryIsReportedAndCached) {
  ResetSslLibForTest("libssl-absent.so.3", "libcrypto.so.3");
  std::string error;
  EXPECT_EQ(LoadSslLib(&error), nullptr);
  // The message names the usual libraries, not the absent one asked for here, so it can be
  // compared with the constant.
  EXPECT_EQ(error, "cannot load libssl.so.3 / libcrypto.so.3 (install OpenSSL 3: libssl3)");
  EXPECT_EQ(error, kSslLoadError);
  // Emptied so that the second call has to fill in the text again from the cached failure.
  error.clear();
  EXPECT_EQ(LoadSslLib(&error), nullptr);
  EXPECT_EQ(error, kSslLoadError);
  EXPECT_EQ(BoundSslLib(), nullptr);
  EXPECT_EQ(LastSslErrorText(), "");
}

TEST_F(SslLib, MissingSymbolsAreListed) {
  // A real library that holds none of libssl's entry points.
  ResetSslLibForTest("libz.so.1", "libcrypto.so.3");
  std::string error;
  EXPECT_EQ(LoadSslLib(&error), nullptr);
  EXPECT_EQ(error.rfind("missing symbol TLS_client_method\nmissing symbol SSL_CTX_new\n", 0), 0u) << error;
  EXPECT_NE(error.find("missing symbol SSL_pending\n"), std::string::npos);
  // This function belongs to libcrypto, which did load, so it is not among the missing names.
  EXPECT_EQ(error.find("ERR_get_error"), std::string::npos);
  EXPECT_EQ(error.back(), '\n');
  // The error functions were bound, so the error text still works.
  ASSERT_NE(BoundSslLib(), nullptr);
  EXPECT_NE(BoundSslLib()->ERR_get_error, nullptr);
  EXPECT_EQ(LastSslErrorText(), "");
}

TEST_F(SslLib, CryptoAloneLoadsWithoutLibssl) {
  ResetSslLibForTest("libssl-absent.so.3", "libcrypto.so.3");
  // The failed load of libssl comes first to show that it does not spoil the separate load of
  // libcrypto.
  EXPECT_EQ(LoadSslLib(), nullptr);
  std::string error = "stale";
  const TCryptoLib* crypto = LoadCryptoLib(&error);
  ASSERT_NE(crypto, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(LoadCryptoLib(), crypto);
  unsigned char digest[32];
  ASSERT_NE(crypto->SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest), nullptr);
  // The digest of "abc" starts with ba and ends with ad, so these two checks show that all 32
  // bytes were written.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  EXPECT_NE(crypto->EVP_aes_256_gcm(), nullptr);
}

TEST_F(SslLib, CryptoAloneReportsItsOwnFailures) {
  ResetSslLibForTest("libssl.so.3", "libcrypto-absent.so.3");
  std::string error;
  EXPECT_EQ(LoadCryptoLib(&error), nullptr);
  EXPECT_EQ(error, "cannot load libcrypto.so.3 (install OpenSSL 3: libssl3)");
  ResetSslLibForTest("libssl.so.3", "libz.so.1");
  EXPECT_EQ(LoadCryptoLib(&error), nullptr);
  // Position 0 shows that the new text replaced the one left by the failure before it.
  EXPECT_EQ(error.rfind("missing symbol SHA256\nmissing symbol EVP_CIPHER_CTX_new\n", 0), 0u) << error;
}

}  // namespace
