/*
 * Covers two request gates: a token comparison in which an empty expected token matches nothing,
 * and a working-directory check run against real folders in a temporary directory.
 */
#include "core/vlm_service_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

TEST(ServiceOps, TokensEqual) {
  struct Case {
    std::string presented, expected;
    bool equal;
  } cases[] = {
      {"abc", "abc", true},   {"abd", "abc", false}, {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "abc", false},    {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokensEqual(c.presented, c.expected), c.equal) << c.presented << " " << c.expected;
  }
}

TEST(ServiceOps, CheckCwdAgainstAllowedRoots) {
  vt::TempDir dir;
  for (const char* sub : {"a/b", "ab"}) std::filesystem::create_directories(dir.File(sub));
  TServiceOptions options;
  // The empty root and the missing one must neither match nor stop the search, as the usable root
  // comes last. Folder ab starts with the same letters as root a but lies outside it, so a bare
  // string prefix test would fail below.
  options.allowed_roots = {"", dir.File("missing"), dir.File("a")};
  std::string error;
  EXPECT_TRUE(CheckCwd(options, "", error));
  EXPECT_TRUE(CheckCwd(options, dir.File("a"), error));
  EXPECT_TRUE(CheckCwd(options, dir.File("a/b"), error));
  EXPECT_FALSE(CheckCwd(options, dir.File("ab"), error));
  EXPECT_EQ(error, "cwd is outside the allowed roots");
  EXPECT_FALSE(CheckCwd(options, dir.File("a/none"), error));
  EXPECT_EQ(error, "cwd does not exist: " + dir.File("a/none"));
  // This root already ends in a separator, so adding another before comparing would refuse every
  // folder.
  options.allowed_roots = {"/"};
  EXPECT_TRUE(CheckCwd(options, dir.File("ab"), error));
}

}  // namespace
