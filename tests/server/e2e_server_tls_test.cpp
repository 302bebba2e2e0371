// vlmserver over HTTPS, driven with curl, openssl s_client and raw sockets.
#include "e2e_server_harness.hpp"
#include "support/http_stub.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::TClient;
using e2e::TServer;
using e2e::TSite;

const char kOpenssl[] = "/usr/bin/openssl";

// A site whose configuration names a test certificate.
struct TTlsSite {
  // The text of extra goes in after the mounts member, so it must start with a comma or be empty.
  // With other_key the configuration names the key of a second certificate, made in a folder of
  // its own, while cert still describes the first: both files load, but they do not belong
  // together.
  explicit TTlsSite(const std::string& extra = "", bool other_key = false) {
    cert = vt::MakeTestCert(cert_dir);
    const std::string key = other_key ? vt::MakeTestCert(other_dir).key_file : cert.key_file;
    site.dir.Write("srv.json", "{\"listen\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(site.port) +
                                   ",\"tls\":{\"cert\":\"" + cert.cert_file + "\",\"key\":\"" + key +
                                   "\"}},\"mounts\":[{\"prefix\":\"/\",\"root\":\"${CONFIG_DIR}/www\"}]" + extra + "}");
    // Sixty lines of 35 or 36 bytes, 2150 in all, repetitive enough for gzip to shrink. The same
    // text is kept in body so that answers can be compared whole.
    std::string text;
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " of a compressible text file\n";
    body = text;
    site.dir.Write("www/a.txt", text);
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(site.port) + path; }
  vt::TempDir cert_dir, other_dir;
  vt::TestCert cert;
  TSite site;
  std::string body;
};

// s_client with the given options, sending `input`; the combined output.
std::string SClient(const TTlsSite& s, const std::vector<std::string>& options, const std::string& input) {
  // Without -ign_eof s_client would hang up when its input ends, perhaps before the answer has
  // come. With it the server has to end the connection, or the run lasts until the 15 second
  // limit.
  std::vector<std::string> argv{kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(s.site.port),
                                "-ign_eof"};
  argv.insert(argv.end(), options.begin(), options.end());
  vt::RunOptions opts;
  opts.stdin_text = input;
  opts.timeout_ms = 15000;
  const vt::RunResult r = vt::Run(argv, opts);
  return r.out + r.err;
}

// The Connection header matters here: it makes the server close after one answer, which is what
// lets SClient return.
const std::string kCloseGet = "GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// The check and run commands must agree on a bad key pair: both exit with 1 and give the same
// reason, each in its own format. The error output is compared whole, so an added warning would
// fail the test.
TEST(ServerTls, CheckReportsTheCertificateAndKey) {
  // Deny and host lists set, so check has no warnings to add to its error output.
  const std::string quiet = ",\"deny\":[\".*\"],\"allowed_hosts\":[\"127.0.0.1\"]";
  TTlsSite good(quiet);
  const vt::RunResult ok = vt::Run({vt::BinPath("vlmserver"), "check", "--config", good.site.config});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("\n  https: certificate and key load, and match\n"), std::string::npos) << ok.out;

  TTlsSite bad(quiet, true);
  const vt::RunResult check = vt::Run({vt::BinPath("vlmserver"), "check", "--config", bad.site.config});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.err, "  https: the private key does not match the certificate\n");
  // The position limit of 0 makes this a test that the output starts with the text: the
  // configuration itself parses, and only the certificate step fails.
  EXPECT_EQ(check.out.rfind("configuration OK\n", 0), 0u);
  const vt::RunResult run = vt::Run({vt::BinPath("vlmserver"), "run", "--config", bad.site.config});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "vlmserver: TLS: the private key does not match the certificate\n");
}

// Two views are needed: the dynamic section shows what the binary is linked to, and the process's
// memory map shows what was loaded later at run time.
TEST(ServerTls, OpenSslIsNeitherLinkedNorLoadedWithoutTls) {
  const vt::RunResult elf = vt::Run({"/usr/bin/readelf", "-d", vt::BinPath("vlmserver")});
  ASSERT_EQ(elf.exit_code, 0) << elf.err;
  EXPECT_EQ(elf.out.find("libssl"), std::string::npos) << elf.out;
  EXPECT_EQ(elf.out.find("libcrypto"), std::string::npos) << elf.out;

  TSite plain;
  TServer server(plain);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  const std::string maps = vt::ReadAll("/proc/" + std::to_string(server.Pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libssl"), std::string::npos);
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos);

  // The counterpart with TLS on shows that the map does name the library once it is in use, so the
  // absence above means something.
  TTlsSite tls;
  TServer secure(tls.site);
  ASSERT_TRUE(secure.Ready()) << secure.Stderr();
  EXPECT_NE(vt::ReadAll("/proc/" + std::to_string(secure.Pid()) + "/maps").find("libssl.so.3"), std::string::npos);
  EXPECT_NE(secure.Stderr().find(" HTTPS  ("), std::string::npos) << secure.Stderr();
}

TEST(ServerTls, CurlKeepsTheConnectionAndGetsGzip) {
  TTlsSite s(",\"gzip\":{\"enabled\":true}");
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // One curl process fetches the URL twice. The -w text gives the new connections of each
  // transfer, 1 and then 0 when the first is kept. Because --compressed unpacks the body, the gzip
  // coding can be seen only in the heads that -D saves.
  const vt::RunResult r = vt::Run({vt::kCurl, "-k", "-s", "--compressed", "-D", s.site.dir.File("heads.txt"), "-w",
                                   "\\n%{num_connects} %{http_code}\\n", s.Url("/a.txt"), s.Url("/a.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second request reused the connection.
  EXPECT_TRUE(r.out == s.body + "\n1 200\n" + s.body + "\n0 200\n") << r.out.substr(0, 300);
  const std::string heads = vt::ReadAll(s.site.dir.File("heads.txt"));
  size_t count = 0;
  for (size_t at = 0; (at = heads.find("Content-Encoding: gzip\r\n", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << heads;
}

TEST(ServerTls, ProtocolVersions) {
  TTlsSite s;
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // For TLS 1.1 the security level is lowered on the client's side, so that the client still
  // offers the old version and the refusal is left to the server.
  struct Case {
    std::vector<std::string> options;
    bool served;
    std::string protocol;
  } cases[] = {
      {{"-tls1_2"}, true, "New, TLSv1.2"},
      {{"-tls1_3"}, true, "New, TLSv1.3"},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
  };
  for (const Case& c : cases) {
    const std::string out = SClient(s, c.options, kCloseGet);
    EXPECT_EQ(out.find("HTTP/1.1 200 OK") != std::string::npos, c.served) << out.substr(0, 3000);
    if (c.served) {
      EXPECT_NE(out.find(c.protocol), std::string::npos) << out;
      EXPECT_NE(out.find(s.body), std::string::npos);
    }
  }
}

TEST(ServerTls, SessionsResumeOnALaterConnection) {
  TTlsSite s;
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    // The version keeps its dash, giving names such as sess-tls1_2, so each protocol has its own
    // session file and cannot resume the other's.
    const std::string sess = s.site.dir.File("sess" + version);
    const std::string first = SClient(s, {version, "-sess_out", sess}, kCloseGet);
    ASSERT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
    // Every connection is served by a new child: only the shared ticket keys let it resume.
    const std::string second = SClient(s, {version, "-sess_in", sess}, kCloseGet);
    EXPECT_NE(second.find("HTTP/1.1 200 OK"), std::string::npos) << second;
    EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << version << "\n" << second;
  }
}

// The client sends nothing, not even the start of a handshake, so the time-out must already run
// before TLS is set up. The lower bound of 900 ms leaves some slack below the configured second.
TEST(ServerTls, SilentClientIsClosedAfterTheHeaderTimeout) {
  TTlsSite s(",\"limits\":{\"header_timeout_s\":1}");
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  TClient client(s.site.port);
  ASSERT_TRUE(client.Connected());
  const int64_t start = MonotonicMs();
  EXPECT_TRUE(client.ClosedByPeer(5000));
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
}

TEST(ServerTls, PlainHttpOnTheTlsPortGetsNoAnswer) {
  TTlsSite s;
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  TClient client(s.site.port);
  ASSERT_TRUE(client.Send(e2e::kGet));
  // Bytes of another kind, such as a TLS alert, are accepted here; only an answer in plain HTTP is
  // ruled out.
  const std::string got = client.ReadToEnd(5000);
  EXPECT_EQ(got.find("HTTP/1."), std::string::npos) << got;
}

TEST(ServerTls, BusyServerClosesWithoutData) {
  TTlsSite s(",\"limits\":{\"max_connections\":1}");
  TServer server(s.site);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // An idle connection is enough to take the only slot. The second has made no handshake when it
  // is turned away, so there is no encrypted channel for an error page and the close is the whole
  // answer.
  TClient first(s.site.port);
  ASSERT_TRUE(first.Connected());
  TClient second(s.site.port);
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.ClosedByPeer(3000));
  EXPECT_FALSE(first.ClosedByPeer(500));  // its child still waits for the handshake
}

}  // namespace
