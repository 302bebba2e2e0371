#include "common/file_util.hpp"

#include "support/test_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ReadTextFile, LineEndings) {
  vt::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a\nb"},    {"a\rb\n", "a\nb"}, {"a\n\n", "a\n"},
      {"\n", ""},            {"", ""},           {"x\r\n\r\ny", "x\n\ny"},
  };
  for (const auto& [content, want] : cases) {
    const std::string p = dir.Write("f.txt", content);
    EXPECT_EQ(ReadTextFile(p), want) << content;
  }
}

TEST(ReadTextFile, MissingFileThrows) {
  vt::TempDir dir;
  EXPECT_THROW(ReadTextFile(dir.File("nope")), EFileError);
}

TEST(ReadFileText, MissingAndDirectoryAreEmptyBytesKept) {
  vt::TempDir dir;
  EXPECT_EQ(ReadFileText(dir.File("nope")), "");
  EXPECT_EQ(ReadFileText(dir.path()), "");
  const std::string bytes("a\r\n\0b", 5);
  EXPECT_EQ(ReadFileText(dir.Write("f", bytes)), bytes);
}

TEST(ReadFileText, UnopenableThrows) {
  // A socket exists but cannot be opened; works as root too.
  vt::TempDir dir;
  const std::string path = dir.File("x.json");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_THROW(ReadFileText(path), EFileError);
  ::close(s);
}

TEST(ResolveRealPath, CanonicalOrEmpty) {
  vt::TempDir dir;
  dir.Write("d/f", "x");
  ASSERT_EQ(::symlink((dir.path() + "/d").c_str(), dir.File("l").c_str()), 0);
  const std::string real = ResolveRealPath(dir.path());
  EXPECT_EQ(ResolveRealPath(dir.File("l/../d/./f")), real + "/d/f");
  EXPECT_EQ(ResolveRealPath(dir.File("missing")), "");
  EXPECT_EQ(ResolveRealPath(""), "");
}

TEST(FileSizeOf, PlainAndWildcard) {
  vt::TempDir dir;
  dir.Write("abc.log", "12345");
  EXPECT_EQ(FileSizeOf(dir.File("abc.log")), 5);
  EXPECT_EQ(FileSizeOf(dir.File("a?c.*")), 5);
  EXPECT_EQ(FileSizeOf(dir.File("*.txt")), 0);
  EXPECT_EQ(FileSizeOf(dir.File("missing")), 0);
}

}  // namespace
