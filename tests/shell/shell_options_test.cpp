#include "shell_options.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellOptions, ValuesDefaultsAndOrder) {
  TShellOptions o;
  const auto r = ParseShellOptions({"--url", "http://127.0.0.1:1/", "--width", "wide", "--height", "700", "--title=x",
                                    "bare", "--verify", "/v", "--no-verify", "--kiosk", "--start-timeout"},
                                   o);
  EXPECT_TRUE(r.Run);
  EXPECT_EQ(o.Url, "http://127.0.0.1:1/");
  EXPECT_EQ(o.Width, 1600);
  EXPECT_EQ(o.Height, 700);
  EXPECT_EQ(o.Title, "AI Velmora");
  EXPECT_EQ(o.VerifyDir, "");
  EXPECT_TRUE(o.Kiosk);
  EXPECT_EQ(o.StartTimeout, 90);

  TShellOptions p;
  ParseShellOptions({"--no-verify", "--verify", "/v", "--url", "u", "--start-timeout", "5", "--start", "a; b"}, p);
  EXPECT_EQ(p.VerifyDir, "/v");
  EXPECT_EQ(p.StartTimeout, 5);
  EXPECT_EQ(p.Start, "a; b");
}

TEST(ShellOptions, EndsEarly) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int code;
  } cases[] = {
      {{"--help"}, false, 0},
      {{"--title", "T"}, false, 2},
      {{"--check"}, true, 0},
      {{"--version", "--bogus"}, false, 0},
  };
  for (const auto& c : cases) {
    TShellOptions o;
    const auto r = ParseShellOptions(c.args, o);
    EXPECT_EQ(r.Run, c.run) << c.args[0];
    EXPECT_EQ(r.ExitCode, c.code) << c.args[0];
  }
  TShellOptions o;
  EXPECT_TRUE(ParseShellOptions({"--url", "--check"}, o).Run);  // a value option takes the next argument whole
  EXPECT_EQ(o.Url, "--check");
  EXPECT_FALSE(o.Check);
}

}  // namespace
