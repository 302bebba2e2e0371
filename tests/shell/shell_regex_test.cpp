#include "shell_regex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PatternMatchesWhole, AnchoredAtBothEnds) {
  struct TCase {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"velmora_power.sh", "[a-z_]+\\.sh", true},
      {"velmora_power.sh.bak", "[a-z_]+\\.sh", false},  // more after the match
      {"x_velmora.sh", "velmora\\.sh", false},          // more before it
      {"run.sh\n", "[a-z]+\\.sh$", false},              // "$" is the very end only
      {"run.sh", "[a-z]+\\.sh$", true},
      {"", "", true},
      {"abc", "(", false},  // does not compile
  };
  for (const auto& c : cases)
    EXPECT_EQ(PatternMatchesWhole(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

}  // namespace
