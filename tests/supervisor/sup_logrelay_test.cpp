// The rotation a log relay makes while its child writes: where a file is cut,
// how many old files stay, and a file rotated away under the writer.
#include "sup_logrelay.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Every file of the log (suffix "" for the current one) with its content.
std::map<std::string, std::string> Files(const std::string& log) {
  std::map<std::string, std::string> files;
  for (const std::string suffix : {"", ".1", ".2", ".3", ".4"}) {
    if (fs::exists(log + suffix)) files[suffix] = vt::ReadAll(log + suffix);
  }
  return files;
}

TEST(LogWriter, CutsAtLineEndsAndKeepsItsCount) {
  const struct {
    const char* name;
    int64_t limit;
    int keep;
    std::string before;  // in the file already
    std::vector<std::string> writes;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"fits", 10, 3, "", {"a\n", "b\n"}, {{"", "a\nb\n"}}},
      {"fills to the limit", 4, 3, "", {"ab\n", "c"}, {{"", "ab\nc"}}},
      {"cut after the last line that fits", 8, 3, "", {"aaa\nbbb\nccc\n"}, {{".1", "aaa\nbbb\n"}, {"", "ccc\n"}}},
      {"a line longer than a file is cut at the limit",
       4,
       3,
       "",
       {"abcdefghij\n"},
       {{".2", "abcd"}, {".1", "efgh"}, {"", "ij\n"}}},
      {"the oldest goes",
       4,
       2,
       "",
       {"1\n2\n", "3\n4\n", "5\n6\n", "7\n8\n"},
       {{".2", "3\n4\n"}, {".1", "5\n6\n"}, {"", "7\n8\n"}}},
      {"a file already past the limit goes first",
       8,
       3,
       "0123456789\n",
       {"x\n"},
       {{".1", "0123456789\n"}, {"", "x\n"}}},
  };
  for (const auto& c : cases) {
    vt::TempDir dir;
    const std::string log = dir.File("svc.log");
    if (!c.before.empty()) dir.Write("svc.log", c.before);
    TLogWriter writer(log, c.limit, c.keep, OpenLogFile(log));
    for (const auto& w : c.writes) writer.Write(w);
    EXPECT_EQ(Files(log), c.files) << c.name;
  }
}

TEST(LogWriter, FollowsAFileRotatedAwayUnderIt) {
  vt::TempDir dir;
  const std::string log = dir.File("svc.log");
  TLogWriter writer(log, 1024, 3, OpenLogFile(log));
  writer.Write("before\n");
  fs::rename(log, log + ".1");
  writer.Write("after\n");
  EXPECT_EQ(Files(log), (std::map<std::string, std::string>{{".1", "before\n"}, {"", "after\n"}}));
}

}  // namespace
