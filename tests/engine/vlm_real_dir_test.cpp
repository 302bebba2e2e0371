/*
 * Checks MakeRealDir and OpenRealDir on a small tree with symbolic links: a folder must be judged
 * by where its path really leads, and an opened folder must stay the same one when its name is
 * reused. SetUp builds the tree from a resolved base path, because the rule in Make compares real
 * paths as text.
 */
#include "tools/vlm_real_dir.hpp"

#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// IN is admitted, OUT (beside it) is not; IN/link leads to OUT/sub.
class RealDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = ResolveRealPath(dir_.path());
    fs::create_directories(base_ + "/in/a");
    fs::create_directories(base_ + "/out/sub");
    fs::create_directory_symlink(base_ + "/out/sub", base_ + "/in/link");
    fs::create_directory_symlink(base_ + "/out/none", base_ + "/in/dangling");
  }
  TMadeDir Make(const std::string& rel) {
    const std::string in = base_ + "/in";
    // The slash in the prefix keeps a neighbour such as /t/inner out when the admitted folder is
    // /t/in.
    return MakeRealDir(base_ + "/" + rel,
                       {.admit = [in](const std::string& real) { return real == in || real.starts_with(in + "/"); }});
  }

  vt::TempDir dir_;
  std::string base_;
};

TEST_F(RealDirTest, MissingFoldersAreMadeOnlyWhereAdmitted) {
  // Two dots step up from the link's target: in/link/.. is out and is refused, while
  // in/link/../../in/d comes back inside and is made. The dangling link fails without being
  // refused, and its target is not created.
  const struct {
    std::string rel;
    std::string reached;  // "" when refused or failed
    bool refused;
    std::string must_not_exist;
  } cases[] = {
      {"in/a", "in/a", false, ""},
      {"in/new/deeper", "in/new/deeper", false, ""},
      {"in/a/../b", "in/b", false, ""},
      {"in/link/..", "", true, ""},
      {"in/link/../made", "", true, "out/made"},
      {"in/c/../../out/made", "", true, "out/made"},
      {"in/dangling/made", "", false, "out/none"},
      {"in/link/../../in/d", "in/d", false, ""},
  };
  for (const auto& c : cases) {
    const TMadeDir made = Make(c.rel);
    EXPECT_EQ(made.dir.Valid() ? made.dir.Path() : "", c.reached.empty() ? "" : base_ + "/" + c.reached) << c.rel;
    EXPECT_EQ(made.refused, c.refused) << c.rel;
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(vt::Exists(base_ + "/" + c.must_not_exist)) << c.rel;
    }
  }
}

// The pinned name keeps leading to the folder after its path has moved.
TEST_F(RealDirTest, ThePinnedNameFollowsTheFolder) {
  const TRealDir dir = OpenRealDir(base_ + "/in/a");
  ASSERT_TRUE(dir.Valid());
  fs::rename(base_ + "/in/a", base_ + "/in/moved");
  // The link takes over the old name, so a write by that path would land in out.
  fs::create_directory_symlink(base_ + "/out", base_ + "/in/a");
  vt::WriteAll(dir.Pinned() + "/f", "x");
  EXPECT_TRUE(vt::Exists(base_ + "/in/moved/f"));
  EXPECT_FALSE(vt::Exists(base_ + "/out/f"));
  EXPECT_EQ(RealPathOfFd(dir.Fd()), base_ + "/in/moved");
}

}  // namespace
