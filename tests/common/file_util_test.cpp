/*
 * Checks reading, path resolving, size lookup and atomic replacement on real files, with a
 * temporary folder for each test. ReadTextFileOrThrow makes line ends plain and throws for a
 * missing file, while ReadFileIfPresent keeps the bytes and gives an empty string for a missing
 * file or a folder. The replacement tests look for leftovers under the name that TempNameOf
 * builds, which has to match the one ReplaceFileAtomic uses: should the two drift apart, the
 * checks for a leftover would pass without proving anything.
 */
#include "common/file_util.hpp"

#include "common/unique_fd.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(ReadTextFileOrThrow, LineEndings) {
  vt::TempDir dir;
  // CR LF and a lone CR become a line feed, and then one final line feed is dropped: "a\n\n" gives
  // "a\n", and "\n" gives nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a\nb"}, {"a\rb\n", "a\nb"}, {"a\n\n", "a\n"}, {"\n", ""}, {"", ""}, {"x\r\n\r\ny", "x\n\ny"},
  };
  for (const auto& [content, want] : cases) {
    const std::string p = dir.Write("f.txt", content);
    EXPECT_EQ(ReadTextFileOrThrow(p), want) << content;
  }
}

TEST(ReadTextFileOrThrow, MissingFileThrows) {
  vt::TempDir dir;
  EXPECT_THROW(ReadTextFileOrThrow(dir.File("nope")), EFileError);
}

TEST(ReadFileIfPresent, MissingAndDirectoryAreEmptyBytesKept) {
  vt::TempDir dir;
  EXPECT_EQ(ReadFileIfPresent(dir.File("nope")), "");
  EXPECT_EQ(ReadFileIfPresent(dir.path()), "");
  // The length is given because the text holds a zero byte, where the string would otherwise end.
  const std::string bytes("a\r\n\0b", 5);
  EXPECT_EQ(ReadFileIfPresent(dir.Write("f", bytes)), bytes);
}

TEST(ReadFileIfPresent, UnopenableThrows) {
  // A socket exists but cannot be opened; works as root too.
  vt::TempDir dir;
  const std::string path = dir.File("x.json");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_THROW(ReadFileIfPresent(path), EFileError);
  ::close(s);
}

TEST(ResolveRealPath, CanonicalOrEmpty) {
  vt::TempDir dir;
  dir.Write("d/f", "x");
  ASSERT_EQ(::symlink((dir.path() + "/d").c_str(), dir.File("l").c_str()), 0);
  // The temporary folder may itself lie behind a link, so the expected path is built on its
  // resolved form.
  const std::string real = ResolveRealPath(dir.path());
  // The link leads to d, and ".." from there is the temporary folder again, so the path comes back
  // to d/f.
  EXPECT_EQ(ResolveRealPath(dir.File("l/../d/./f")), real + "/d/f");
  EXPECT_EQ(ResolveRealPath(dir.File("missing")), "");
  EXPECT_EQ(ResolveRealPath(""), "");
}

TEST(FileSizeOf, PlainAndWildcard) {
  vt::TempDir dir;
  dir.Write("abc.log", "12345");
  EXPECT_EQ(FileSizeOf(dir.File("abc.log")), 5);
  // "?" stands for the c-less middle letter and "*" for the extension, so the pattern finds
  // abc.log with its 5 bytes.
  EXPECT_EQ(FileSizeOf(dir.File("a?c.*")), 5);
  EXPECT_EQ(FileSizeOf(dir.File("*.txt")), 0);
  EXPECT_EQ(FileSizeOf(dir.File("missing")), 0);
}

}  // namespace

namespace {

using vt::ModeOf;

// For "f" and process id 42 the name is ".f.42.tmp", in the folder of the target.
std::string TempNameOf(const std::string& dir, const std::string& name) {
  return dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
}

TEST(ReplaceFileAtomic, ReplacesWithTheModeWhateverTheUmask) {
  vt::TempDir dir;
  const std::string path = dir.Write("f", "old content that is longer");
  // This mask would cut 0644 down to 0600 on creation, so the mode has to be set apart from it.
  // The mask belongs to the whole process and is put back before the first ASSERT can leave the
  // test.
  const mode_t old_mask = ::umask(077);
  const TReplaceResult r = ReplaceFileAtomic(path, "new", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(vt::ReadAll(path), "new");
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_FALSE(std::filesystem::exists(TempNameOf(dir.path(), "f")));
}

TEST(ReplaceFileAtomic, PlantedLinksAreNeverWrittenThrough) {
  vt::TempDir dir;
  const std::string victim = dir.Write("victim", "keep me");
  // A link where the temporary goes, and the file itself a link.
  ASSERT_EQ(::symlink(victim.c_str(), TempNameOf(dir.path(), "a").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.File("b").c_str()), 0);
  // "a" meets the link at its temporary name, "b" is a link itself. Both must end as plain files,
  // with the link's target untouched.
  for (const char* name : {"a", "b"}) {
    const TReplaceResult r = ReplaceFileAtomic(dir.File(name), "secret", 0600);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(vt::ReadAll(dir.File(name)), "secret");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File(name)));
  }
  EXPECT_EQ(vt::ReadAll(victim), "keep me");
}

TEST(ReplaceFileAtomic, FailuresKeepTheOldContentAndLeaveNoTemporary) {
  vt::TempDir dir;
  // The folder is missing, so the failure comes at the first step, creating the temporary.
  TReplaceResult r = ReplaceFileAtomic(dir.File("missing/f"), "x", 0600);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, ENOENT);
  EXPECT_NE(r.error.find("cannot create"), std::string::npos) << r.error;

  // A file cannot be renamed over a folder, so the failure comes at the last step, when the
  // temporary is already written and has to be removed again.
  dir.Write("busy/inside", "old");
  r = ReplaceFileAtomic(dir.File("busy"), "new", 0600);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot rename"), std::string::npos) << r.error;
  EXPECT_EQ(vt::ReadAll(dir.File("busy/inside")), "old");
  EXPECT_FALSE(std::filesystem::exists(TempNameOf(dir.path(), "busy")));
}

TEST(ReplaceFileAtomicAt, WritesInTheOpenFolder) {
  vt::TempDir dir;
  dir.Write("sub/x", "");
  const UniqueFd sub(::open(dir.File("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The name is taken relative to the open folder, not to the current one.
  const TReplaceResult r = ReplaceFileAtomicAt(sub.Get(), "f", "at", 0640);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(vt::ReadAll(dir.File("sub/f")), "at");
  EXPECT_EQ(ModeOf(dir.File("sub/f")), 0640);
}

TEST(ReadFileIfPresent, MissingIsEmptyOrAnError) {
  vt::TempDir dir;
  const std::string p = dir.Write("f", "a\r\nb");
  EXPECT_EQ(ReadFileIfPresent(p), "a\r\nb");
  EXPECT_EQ(ReadTextFileOrThrow(p), "a\nb");  // text: line ends made plain
  EXPECT_EQ(ReadFileIfPresent(dir.File("nope")), "");
  EXPECT_THROW(ReadTextFileOrThrow(dir.File("nope")), EFileError);
}

}  // namespace
