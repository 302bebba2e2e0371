#include "shell_origin.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellOrigin, OwnOriginIsSchemeHostAndPortOfTheAppUrl) {
  struct Case {
    const char* app;
    const char* url;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/chat?x=1#y", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", "HTTP://127.0.0.1:8080/", true},
      {"http://localhost/", "http://localhost:80/a", true},
      {"http://localhost/", "http://LOCALHOST/", true},
      {"https://[::1]:8443/app", "https://[::1]:8443/", true},
      {"http://127.0.0.1:8080/", "about:blank", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.10:8080/", false},
      {"http://localhost:8080/", "http://localhost.evil:8080/", false},
      {"http://localhost:8080/", "https://localhost:8080/", false},
      {"http://localhost/", "https://localhost/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080@evil.example/", false},
      {"http://127.0.0.1:8080/", "http://evil.example\\@127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/", "file:///etc/passwd", false},
      {"http://127.0.0.1:8080/", "javascript:alert(1)", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:99999/", false},
      {"", "http://127.0.0.1/", false},
      {"https://[::1]:8443/", "https://[::2]:8443/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnOrigin(c.url, c.app), c.own) << c.app << " " << c.url;
}

TEST(ShellOrigin, SplashFileCountsAsOwnOnlyWhenGiven) {
  EXPECT_TRUE(IsOwnOrigin("file:///opt/splash.html", "http://127.0.0.1/", "/opt/splash.html"));
  EXPECT_FALSE(IsOwnOrigin("file:///opt/other.html", "http://127.0.0.1/", "/opt/splash.html"));
  EXPECT_FALSE(IsOwnOrigin("file://", "http://127.0.0.1/", ""));
}

TEST(ShellOrigin, ChallengeHostsOnlyOverHttpsAndExactly) {
  EXPECT_TRUE(IsChallengeHost("https://challenges.cloudflare.com/turnstile/v0/api.js"));
  EXPECT_TRUE(IsChallengeHost("https://static.cloudflareinsights.com"));
  EXPECT_FALSE(IsChallengeHost("http://challenges.cloudflare.com/"));
  EXPECT_FALSE(IsChallengeHost("https://challenges.cloudflare.com.evil/"));
  EXPECT_FALSE(IsChallengeHost("https://xchallenges.cloudflare.com/"));
}

}  // namespace
