/*
 * Pins down where options and flags are looked for on a command line, and how one "name=value"
 * line is merged into an environment list.
 */
#include "common/cmdline.hpp"
#include "common/env_list.hpp"

#include <gtest/gtest.h>

namespace {

// The search starts at index 2, after the program and the mode word, and an option counts only if
// a value follows it.
TEST(GetOption, Positions) {
  struct Case {
    TParams params;
    const char* want;
  } cases[] = {
      {{"prog", "run", "X", "--model"}, "def"},                // last position: absent
      {{"prog", "run", "--model", "a", "--model", "b"}, "a"},  // first wins
      {{"prog", "--model", "a"}, "def"},                       // mode word not examined
      {{"prog", "run", "--model", ""}, ""},                    // empty value returned
      {{"prog"}, "def"},
      {{"prog", "run", "--Model", "a"}, "def"},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(GetOption(c.params, "--model", "def"), c.want);
}

TEST(HasFlag, Positions) {
  EXPECT_TRUE(HasFlag({"prog", "test", "all", "-v"}, "-v"));
  EXPECT_TRUE(HasFlag({"prog", "test", "-v"}, "-v"));
  EXPECT_FALSE(HasFlag({"prog", "-v"}, "-v"));
  EXPECT_FALSE(HasFlag({"prog"}, "-v"));
}

TEST(SetEnvLine, ReplaceOrAppend) {
  TEnvList list{"PATH=/a", "HOME=/h", "PATH=/c"};
  // Only the first PATH line changes; the later duplicate stays.
  SetEnvLine(list, "PATH=/b");
  EXPECT_EQ(list, (TEnvList{"PATH=/b", "HOME=/h", "PATH=/c"}));
  // Neither an empty name nor a line without "=" matches an entry, so both are appended. PATHX is
  // appended too, as whole names are compared.
  SetEnvLine(list, "=x");
  SetEnvLine(list, "NOEQ");
  SetEnvLine(list, "PATHX=1");
  EXPECT_EQ(list, (TEnvList{"PATH=/b", "HOME=/h", "PATH=/c", "=x", "NOEQ", "PATHX=1"}));
  SetEnvLine(list, "HOME=");
  EXPECT_EQ(list[1], "HOME=");
}

}  // namespace
