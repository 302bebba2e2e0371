/*
 * Tests how file access is confined with Landlock, from the rights chosen for a kernel version to
 * a process that really runs under the rules. Rule handling is checked without confinement,
 * through a rule set that cannot work. The last two tests confine a forked child, which reports
 * through its exit status while the parent stays free to check the files. Apart from the table of
 * rights, tests skip themselves on a kernel without Landlock.
 */
#include "tools/vlm_landlock.hpp"

#include "common/spawn.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

// The mask may hold only rights the given version knows, since the kernel refuses a rule set with
// unknown bits. It grows from 13 bits in version 1 to 16 in version 5; version 4 adds no file
// right, and scopes start at 6.
TEST(Landlock, HandledRightsAndScopesByAbi) {
  const std::tuple<int32_t, uint64_t, uint64_t> cases[] = {
      {1, 0x1FFF, 0}, {2, 0x3FFF, 0}, {3, 0x7FFF, 0}, {4, 0x7FFF, 0}, {5, 0xFFFF, 0}, {6, 0xFFFF, 3}, {7, 0xFFFF, 3},
  };
  for (const auto& [abi, rights, scopes] : cases) {
    EXPECT_EQ(HandledAccessMask(abi), rights) << abi;
    EXPECT_EQ(HandledScopes(abi), scopes) << abi;
  }
}

TEST(Landlock, TheTestLimitOnlyLowers) {
  const int32_t kernel = LandlockAbi();
  if (kernel < 1) GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL ***";
  LimitLandlockAbiForTest(kernel + 5);
  EXPECT_EQ(LandlockAbi(), kernel);
  LimitLandlockAbiForTest(1);
  EXPECT_EQ(LandlockAbi(), 1);
  LimitLandlockAbiForTest(0, true);
  EXPECT_EQ(LandlockAbi(), kernel) << "the set-up limit leaves the runner's own check alone";
  // A limit outlasts the call that sets it, so the test ends by lifting it for the tests that run
  // later in the same process.
  LimitLandlockAbiForTest(-1);
  EXPECT_EQ(LandlockAbi(), kernel);
}

// Rules through links or on missing paths are skipped, not errors; the
// kernel sees only descriptors opened without following a link.
TEST(Landlock, RulesAreNeverAddedThroughALink) {
  if (LandlockAbi() < 1) GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL ***";
  vt::TempDir dir;
  ::mkdir(dir.File("real").c_str(), 0755);
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  vt::WriteAll(dir.File("real/f"), "x");
  // A rule set fd of -1: any rule the code really hands to the kernel fails.
  const TLandlockRuleset bogus{-1, HandledAccessMask(1)};
  // True with this rule set means the path was skipped before the kernel saw it. That holds for a
  // link at the end, a link in the middle and a path with two dots, even though the last leads to
  // a real folder.
  EXPECT_TRUE(AddLandlockRule(bogus, dir.File("link"), 0xD));
  EXPECT_TRUE(AddLandlockRule(bogus, dir.File("link/f"), 0x4));
  EXPECT_TRUE(AddLandlockRule(bogus, dir.File("missing"), 0x4));
  EXPECT_TRUE(AddLandlockRule(bogus, dir.File("real/../real"), 0x4));
  // The counterpart: plain paths do reach the kernel, which rejects the descriptor. Without these
  // two, code that skipped everything would pass.
  EXPECT_FALSE(AddLandlockRule(bogus, dir.File("real"), 0xD));
  EXPECT_FALSE(AddLandlockRule(bogus, dir.File("real/f"), 0x4));
}

// In one step, in a forked child: writes only in the read-write folder.
TEST(Landlock, ApplyLandlockConfinesTheCallingProcess) {
  if (LandlockAbi() < 1) GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL ***";
  vt::TempDir zone, outside;
  const std::string inside_file = zone.File("in"), outside_file = outside.File("out");
  // A Landlock restriction cannot be lifted again, so it is applied in a child; in the test
  // process it would also bind the later tests.
  const pid_t pid = SpawnBody({}, [&] {
    std::string error;
    ApplyLandlock(error, {zone.path()}, {}, zone.File(".tmp"));
    if (!error.empty()) return 10;
    const int in = ::open(inside_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int out = ::open(outside_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (in < 0) return 11;
    // errno belongs to the second open, the last call made. EACCES shows that the rules refused
    // it, not a missing path.
    return out < 0 && errno == EACCES ? 0 : 12;
  });
  // Must come before waitpid, which takes 0 or -1 to mean a choice of children instead of one
  // process.
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(::access(inside_file.c_str(), F_OK), 0);
  EXPECT_NE(::access(outside_file.c_str(), F_OK), 0);
}

// Even a process that keeps every capability (the rules alone, as root):
// no device node anywhere, and of /etc only what every user may read.
TEST(Landlock, DevicesAndPrivateSystemFilesAreNeverGranted) {
  if (LandlockAbi() < 1) GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL ***";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root could make a device node without the rules";
  struct stat shadow {};
  // The mode is read only after stat succeeds. A missing or world-readable file would prove
  // nothing, so that check is then left out.
  const bool has_shadow = ::stat("/etc/shadow", &shadow) == 0 && (shadow.st_mode & S_IROTH) == 0;
  vt::TempDir zone;
  const std::string block = zone.File("blk"), chr = zone.File("chr"), fifo = zone.File("fifo");
  const pid_t pid = SpawnBody({}, [&] {
    std::string error;
    ApplyLandlock(error, {zone.path()}, {}, zone.File(".tmp"));
    if (!error.empty()) return 1;
    // Failures are collected as separate bits, so one run names them together; the sum of 62 still
    // fits in an exit status.
    int failed = 0;
    // Success counts as a failure, and so does any error but EACCES: EPERM, for one, would point
    // to a missing capability and not to the rules.
    if (::mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 || errno != EACCES) failed |= 2;
    if (::mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 || errno != EACCES) failed |= 4;
    // A fifo must work in the same folder, which shows that the refusals above concern devices and
    // not new nodes in general.
    if (::mknod(fifo.c_str(), S_IFIFO | 0600, 0) != 0) failed |= 8;
    if (has_shadow && ::open("/etc/shadow", O_RDONLY | O_CLOEXEC) >= 0) failed |= 16;
    if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0) failed |= 32;
    return failed;
  });
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
