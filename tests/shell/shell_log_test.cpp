#include "shell_log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellLog, LogSafeDropsControlsAndCapsOnACharacterBoundary) {
  EXPECT_EQ(LogSafe("a\nb\rc\x1b[31md\x7f"), "abc[31md");
  EXPECT_EQ(LogSafe("abcdef", 4), "abcd");
  EXPECT_EQ(LogSafe("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(LogSafe("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

}  // namespace
