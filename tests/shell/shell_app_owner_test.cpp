#include "shell_app_owner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ProcNetAddress, WritesTheKernelsForm) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"127.0.0.1", "0100007F"},
      {"0.0.0.0", "00000000"},
      {"::1", "00000000000000000000000001000000"},
      {"::", "00000000000000000000000000000000"},
      {"::ffff:127.0.0.1", "0000000000000000FFFF00000100007F"},
      {"localhost", ""},
      {"127.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcNetAddress(c.ip), c.want) << c.ip;
}

TEST(ListeningUids, TakesListenersOnThePortAtTheAddresses) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1 1\n"
      "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:1F91 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     7        0 3 1\n"
      "   3: 0100007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 4 1\n"
      "   4: 0200007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     9        0 5 1\n"
      "   5: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    42        0 6 1\n"
      "garbage\n";
  EXPECT_EQ(ListeningUids(table, {"0100007F"}, 8081), (std::vector<uid_t>{65534}));
  EXPECT_EQ(ListeningUids(table, {"0100007F", "00000000"}, 8081), (std::vector<uid_t>{65534, 1000}));
  EXPECT_EQ(ListeningUids(table, {"00000000000000000000000001000000"}, 8081), (std::vector<uid_t>{42}));
  EXPECT_TRUE(ListeningUids(table, {"0100007F"}, 8083).empty());
  EXPECT_TRUE(ListeningUids("", {"0100007F"}, 8081).empty());
}

TEST(SignedInAppUrl, LeavesTheUrlAloneWithoutASecretOrForARemoteHost) {
  ::setenv("VELMORA_HOME", "/nonexistent/velmora", 1);
  EXPECT_EQ(SignedInAppUrl("http://127.0.0.1:8081/"), "http://127.0.0.1:8081/");
  EXPECT_EQ(SignedInAppUrl("https://example.org/"), "https://example.org/");
  ::unsetenv("VELMORA_HOME");
}

}  // namespace
