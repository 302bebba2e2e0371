/*
 * Checks, when run as root, that files copied out of a private folder can be reached by another
 * user, and that the copy is gone once its holder ends.
 */
#include "support/other_user.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

// Whether uid 65534 can read (and, for `run`, execute) the path.
bool NobodyReaches(const std::string& path, bool run) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. access() tests the real ids, which these calls set as well.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(::access(path.c_str(), run ? R_OK | X_OK : R_OK) == 0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  // Only a normal exit with 0 gives status 0, so a failed change of user counts as not reachable.
  return status == 0;
}

TEST(ReachableCopy, AnotherUserReachesWhatAPrivateFolderHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  vt::TempDir closed;
  ::chmod(closed.path().c_str(), 0700);
  closed.Write("tree/data.txt", "x", 0600);
  closed.Write("tree/sub/tool.sh", "#!/bin/sh\n", 0700);
  ASSERT_FALSE(NobodyReaches(closed.File("tree/data.txt"), false));

  std::string copy;
  {
    vt::TReachableDir reach;
    copy = reach.Copy(closed.File("tree"), "deep/tree");
    EXPECT_TRUE(NobodyReaches(copy + "/data.txt", false));
    EXPECT_TRUE(NobodyReaches(copy + "/sub/tool.sh", true));
    EXPECT_TRUE(NobodyReaches(vt::BinPathForAnyUser("vlmengine"), true));
  }
  EXPECT_FALSE(vt::Exists(copy)) << "the folder goes with its holder";
}

}  // namespace
