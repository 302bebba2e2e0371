/*
 * Exercises the server's TLS layer with real handshakes over loopback. The fixture loads a test
 * certificate and listens on a free port; a client thread then connects and plays its part through
 * the OpenSSL function table, while the test thread accepts the socket into a TConn and calls
 * StartTls on it. The context must be set up before any handshake, and StartClient must run before
 * Accept. The client thread is joined in TearDown at the latest, with client_done_ releasing
 * bodies that wait for the test.
 */
#include "srv_tls.hpp"

#include "common/clock.hpp"
#include "common/ssl_lib.hpp"
#include "common/unique_fd.hpp"
#include "support/http_stub.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <thread>

namespace {

std::string OpensslBin() { return "/usr/bin/openssl"; }

// Two certificates with their keys, and variants of broken key files.
struct TCerts {
  TCerts() : a(vt::MakeTestCert(dir_a)), b(vt::MakeTestCert(dir_b)) {
    not_pem = dir_a.Write("not_pem.txt", "hello\n");
    encrypted_key = dir_a.File("enc_key.pem");
    // Encrypts a copy of the first certificate's own key, so the password is the only reason for
    // that pair to be refused.
    const vt::RunResult r =
        vt::Run({OpensslBin(), "pkey", "-in", a.key_file, "-aes256", "-passout", "pass:secret", "-out", encrypted_key});
    // Throwing leaves the static object in Certs unbuilt, so the next call tries again instead of
    // using half-made files.
    if (r.exit_code != 0) throw std::runtime_error("openssl pkey failed: " + r.err);
  }
  // Members are initialised in declaration order, so the folders have to stay above the
  // certificates that are written into them.
  vt::TempDir dir_a, dir_b;
  vt::TestCert a, b;
  std::string not_pem, encrypted_key;
};

// Built on the first call and then shared, so the keys are generated once for the whole run.
const TCerts& Certs() {
  static const TCerts certs;
  return certs;
}

class Tls : public ::testing::Test {
 protected:
  // SIGPIPE is ignored for the whole process, because an OpenSSL write to a closed socket could
  // otherwise kill the test run.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    ASSERT_TRUE(SetupTlsContext(Certs().a.cert_file, Certs().a.key_file, error)) << error;
    lib_ = LoadSslLib();
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_.Get(), 4), 0);
    // The address was bound with port 0, which lets the kernel choose a free one; getsockname
    // reads back the choice for the client.
    socklen_t len = sizeof addr;
    ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  void TearDown() override {
    // Set before the join, otherwise a body waiting on the flag would hold TearDown up until its
    // own 20 s limit.
    client_done_ = true;
    if (client_.joinable()) client_.join();
  }

  // Runs the client body on its own thread with a connected socket.
  void StartClient(std::function<void(int fd)> body) {
    // The body is copied into the thread, but whatever it captured by reference must still outlive
    // its use there.
    client_ = std::thread([this, body] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) body(fd.Get());
    });
  }
  // Blocks until a connection is queued, which is why the client has to be started first.
  int Accept() { return ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC); }

  // A blocking TLS client session on fd (no certificate check), or nullptr.
  SSL* Connect(int fd, SSL_CTX*& ctx) {
    // The context goes back through the reference because the caller frees it along with the
    // session. On failure both are freed here and ctx is nulled, so passing the results to Free
    // remains valid.
    ctx = lib_->SSL_CTX_new(lib_->TLS_client_method());
    SSL* ssl = lib_->SSL_new(ctx);
    lib_->SSL_set_fd(ssl, fd);
    if (lib_->SSL_connect(ssl) == 1) return ssl;
    lib_->SSL_free(ssl);
    lib_->SSL_CTX_free(ctx);
    ctx = nullptr;
    return nullptr;
  }
  void Free(SSL* ssl, SSL_CTX* ctx) {
    if (ssl) lib_->SSL_free(ssl);
    if (ctx) lib_->SSL_CTX_free(ctx);
  }

  const TSslLib* lib_ = nullptr;
  UniqueFd listen_;
  int port_ = 0;
  std::thread client_;
  // Told to a waiting client body: a member, since the body may outlive the
  // test's own locals until TearDown joins it.
  std::atomic<bool> client_done_{false};
};

TEST(SetupTlsContext, ReportsEachProblem) {
  const TCerts& c = Certs();
  struct Case {
    std::string cert, key;
    bool ok;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {c.a.cert_file, c.a.key_file, true, ""},
      {c.dir_a.File("absent.pem"), c.a.key_file, false, "certificate file not found: " + c.dir_a.File("absent.pem")},
      {c.a.cert_file, c.dir_a.File("absent.pem"), false, "private key file not found: " + c.dir_a.File("absent.pem")},
      {c.not_pem, c.a.key_file, false, "certificate: "},
      {c.a.cert_file, c.not_pem, false, "private key: "},
      {c.a.cert_file, c.b.key_file, false, "the private key does not match the certificate"},
      {c.a.cert_file, c.encrypted_key, false,
       "private key: the key file is protected by a password (an unencrypted key is needed)"},
  };
  for (const Case& k : cases) {
    // Starts with old text to prove that a successful call clears the message, as the first row
    // expects an empty one.
    std::string error = "stale";
    EXPECT_EQ(SetupTlsContext(k.cert, k.key, error), k.ok) << k.cert << " " << k.key;
    // OpenSSL's wording is not fixed by the test: for these rows the message must begin with the
    // given prefix and have something after it.
    if (k.error.size() > 2 && k.error.compare(k.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
      EXPECT_GT(error.size(), k.error.size()) << "OpenSSL's reason is missing: " << error;
    } else {
      EXPECT_EQ(error, k.error);
    }
  }
}

TEST_F(Tls, ServesOverTheConnectionAndSeesABareClose) {
  // 8 MiB, 8388608 bytes, so the payload spans many TLS records and many client reads.
  const size_t big = 8u << 20;
  std::atomic<size_t> received{0};
  std::atomic<bool> intact{true};
  StartClient([&](int fd) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = Connect(fd, ctx);
    if (!ssl) return;
    const std::string request = "ping\r\n";
    lib_->SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[65536];
    while (received < big) {
      const int n = lib_->SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        // The expected letter follows from the position in the whole stream, not in this buffer,
        // so lost or reordered data is noticed. That is why received grows only after the loop.
        if (buf[i] != static_cast<char>('a' + (received + i) % 26)) intact = false;
      }
      received += static_cast<size_t>(n);
    }
    Free(ssl, ctx);  // the socket closes without a close notification
  });
  TConn conn(Accept(), "127.0.0.1", 0);
  ASSERT_TRUE(StartTls(conn, 5000));
  std::string line;
  ELineFault fault = ELineFault::None;
  ASSERT_EQ(conn.ReadLine(100, 5000, line, fault), rrOk);
  EXPECT_EQ(line, "ping");
  std::string payload(big, 0);
  for (size_t i = 0; i < big; ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(conn.WriteAll(payload.data(), payload.size(), 5000));
  // Counts payload bytes alone; the extra bytes TLS adds on the wire are not included.
  EXPECT_EQ(conn.BytesOut, static_cast<int64_t>(big));
  EXPECT_EQ(conn.Fill(5000).status, EIo::End);  // the peer's bare TCP close reads as the end
  // Joined here instead of in TearDown, since the totals below are final only once the thread has
  // ended.
  client_.join();
  EXPECT_EQ(received.load(), big);
  EXPECT_TRUE(intact.load());
}

// The client sends one byte and then its close notification, so the first Fill must deliver that
// byte and only the second report the end.
TEST_F(Tls, CloseNotifyReadsAsTheEnd) {
  StartClient([&](int fd) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = Connect(fd, ctx);
    if (!ssl) return;
    lib_->SSL_write(ssl, "x", 1);
    lib_->SSL_shutdown(ssl);
    char buf[16];
    lib_->SSL_read(ssl, buf, sizeof buf);  // until the server's close notification
    Free(ssl, ctx);
  });
  TConn conn(Accept(), "127.0.0.1", 0);
  ASSERT_TRUE(StartTls(conn, 5000));
  const TIoResult got = conn.Fill(5000);
  EXPECT_EQ(got.status, EIo::Data);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(conn.Fill(5000).status, EIo::End);
  // Ends the client's last SSL_read, which lets TearDown join the thread.
  conn.Close();
}

TEST_F(Tls, WriteToAPeerThatStopsReadingTimesOut) {
  StartClient([&](int fd) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = Connect(fd, ctx);
    vt::WaitFor([&] { return client_done_.load(); }, 20000);
    Free(ssl, ctx);
  });
  TConn conn(Accept(), "127.0.0.1", 0);
  ASSERT_TRUE(StartTls(conn, 5000));
  // 32 MiB is meant to exceed what the socket buffers take in, so with a client that never reads
  // the write stalls and its 300 ms limit applies.
  const std::string payload(32u << 20, 'x');
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(conn.WriteAll(payload.data(), payload.size(), 300));
  EXPECT_TRUE(conn.Closed);
  EXPECT_LT(MonotonicMs() - start, 5000);
  client_done_ = true;
}

// The client connects but never sends a byte. The lower bound shows that StartTls really waited,
// the upper one that it stopped near its 300 ms; afterwards the connection is closed and holds no
// session.
TEST_F(Tls, HandshakeGivesUpAtTheDeadline) {
  StartClient([&](int) { vt::WaitFor([&] { return client_done_.load(); }, 20000); });
  TConn conn(Accept(), "127.0.0.1", 0);
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(StartTls(conn, 300));
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(conn.Closed);
  EXPECT_EQ(conn.Ssl, nullptr);
  client_done_ = true;
}

// The first byte, 'G', cannot begin a TLS record, so the handshake must fail on the data itself.
// Finishing within 2000 ms tells this apart from running into the 5000 ms deadline.
TEST_F(Tls, PlainHttpClientFailsTheHandshakeAtOnce) {
  StartClient([&](int fd) {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[256];
    ::recv(fd, buf, sizeof buf, 0);
  });
  TConn conn(Accept(), "127.0.0.1", 0);
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(StartTls(conn, 5000));
  EXPECT_LT(MonotonicMs() - start, 2000);
  conn.Close();
}

}  // namespace
