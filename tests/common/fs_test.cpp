/*
 * Checks the path questions, the bounded file reader, the environment lookup and the program
 * search against real entries on disk. The fixture builds a file, a folder, a fifo and three
 * symlinks in a temporary folder, and the table tests name those entries and state the answer for
 * each way of treating links. The environment and search tests change state of the whole process,
 * namely variables and the working directory, so they use guards or put the old value back before
 * they end.
 */
#include "common/fs.hpp"
#include "common/file_util.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A folder with one of each kind of entry the questions tell apart.
class FsEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Write("file", "0123456789");
    folder_ = dir_.File("folder");
    std::filesystem::create_directory(folder_);
    fifo_ = dir_.File("fifo");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // A symlink's target is stored as text and not checked when the link is made. "none" is looked
    // up beside the link, where nothing has that name, so "dangling" exists as a link but leads
    // nowhere.
    for (const auto& [link, target] : {std::pair{"to_file", file_}, {"to_folder", folder_}, {"dangling", "none"}}) {
      ASSERT_EQ(::symlink(target.c_str(), dir_.File(link).c_str()), 0);
    }
  }

  vt::TempDir dir_;
  std::string file_, folder_, fifo_;
};

// With NoFollow a link is judged as itself: it exists, but is neither folder nor regular file. So
// "dangling" exists with NoFollow and is missing with Follow.
TEST_F(FsEntries, TypeQuestionsFollowLinksOnlyWhenAsked) {
  struct TCase {
    const char* name;
    ELinks links;
    bool exists, folder, regular, non_folder;
  } cases[] = {
      {"file", ELinks::Follow, true, false, true, true},
      {"file", ELinks::NoFollow, true, false, true, true},
      {"folder", ELinks::Follow, true, true, false, false},
      {"folder", ELinks::NoFollow, true, true, false, false},
      {"fifo", ELinks::Follow, true, false, false, true},
      {"to_file", ELinks::Follow, true, false, true, true},
      {"to_file", ELinks::NoFollow, true, false, false, true},
      {"to_folder", ELinks::Follow, true, true, false, false},
      {"to_folder", ELinks::NoFollow, true, false, false, false},
      {"dangling", ELinks::Follow, false, false, false, false},
      {"dangling", ELinks::NoFollow, true, false, false, false},
      {"missing", ELinks::Follow, false, false, false, false},
      {"missing", ELinks::NoFollow, false, false, false, false},
      {"", ELinks::Follow, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The empty name is passed on as an empty path; joined to the folder it would no longer test
    // empty input.
    const std::string path = *c.name ? dir_.File(c.name) : "";
    const bool follow = c.links == ELinks::Follow;
    EXPECT_EQ(PathExists(path, c.links), c.exists) << c.name << " follow " << follow;
    EXPECT_EQ(IsFolder(path, c.links), c.folder) << c.name << " follow " << follow;
    EXPECT_EQ(IsRegularFile(path, c.links), c.regular) << c.name << " follow " << follow;
    // IsNonFolder takes no link option and answers for the target, so the non_folder column is
    // compared in Follow rows alone.
    if (follow) {
      EXPECT_EQ(IsNonFolder(path), c.non_folder) << c.name;
    }
  }
}

TEST_F(FsEntries, ReadSmallFileRefusesWhatIsNoRegularFile) {
  struct TCase {
    const char* name;
    // Most bytes to return. A longer file still counts as read, cut to the limit and flagged: the
    // ten bytes with limit 10 come back whole with no flag, with limit 4 as "0123" with over_limit
    // set, and with limit 0 as an empty text with the flag.
    size_t limit;
    ELinks links;
    bool ok, over_limit;
    std::string text;
  } cases[] = {
      {"file", 100, ELinks::NoFollow, true, false, "0123456789"},
      {"file", 10, ELinks::NoFollow, true, false, "0123456789"},
      {"file", 4, ELinks::NoFollow, true, true, "0123"},
      {"file", 0, ELinks::Follow, true, true, ""},
      {"to_file", 100, ELinks::Follow, true, false, "0123456789"},
      {"to_file", 100, ELinks::NoFollow, false, false, ""},
      {"fifo", 100, ELinks::Follow, false, false, ""},  // no writer: must not block
      {"fifo", 100, ELinks::NoFollow, false, false, ""},
      {"folder", 100, ELinks::Follow, false, false, ""},
      {"dangling", 100, ELinks::Follow, false, false, ""},
      {"missing", 100, ELinks::Follow, false, false, ""},
  };
  for (const auto& c : cases) {
    const TSmallFile read = ReadSmallFile(dir_.File(c.name), c.limit, c.links);
    EXPECT_EQ(read.ok, c.ok) << c.name << " limit " << c.limit;
    EXPECT_EQ(read.over_limit, c.over_limit) << c.name << " limit " << c.limit;
    EXPECT_EQ(read.text, c.text) << c.name << " limit " << c.limit;
  }
}

TEST(EnvText, ValueOrFallback) {
  {
    vt::ScopedEnv set("VELMORA_FS_TEST", "value");
    EXPECT_EQ(EnvText("VELMORA_FS_TEST"), "value");
    EXPECT_EQ(EnvText("VELMORA_FS_TEST", "other"), "value");
  }
  {
    // A variable that is set but empty takes the fallback just like an unset one. The block ends
    // this guard before the next one takes the same variable.
    vt::ScopedEnv empty("VELMORA_FS_TEST", "");
    EXPECT_EQ(EnvText("VELMORA_FS_TEST"), "");
    EXPECT_EQ(EnvText("VELMORA_FS_TEST", "other"), "other");
  }
  vt::ScopedEnv unset("VELMORA_FS_TEST", std::nullopt);
  EXPECT_EQ(EnvText("VELMORA_FS_TEST"), "");
  EXPECT_EQ(EnvText("VELMORA_FS_TEST", "other"), "other");
}

TEST(FindOnPath, SearchRules) {
  vt::TempDir dir;
  dir.Write("a/tool", "#!/bin/sh\n", 0755);
  dir.Write("b/tool", "#!/bin/sh\n", 0755);
  dir.Write("plain/tool", "data", 0644);
  dir.Write("nest/tool/inner", "x", 0644);  // a folder named like the program
  dir.Write("tool", "#!/bin/sh\n", 0755);   // an empty entry must not mean "."
  const std::string a = dir.File("a"), b = dir.File("b");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory holds an executable "tool", so a search that read an empty entry as "."
  // would return that one. The relative name "plain/tool" also resolves from here.
  std::filesystem::current_path(dir.path());
  struct TCase {
    // In the third row the two leading empty entries are passed over, nest/tool is a folder and is
    // passed over too, and b/tool wins. An entry ending in a slash, as in the second row, must not
    // give a double slash in the result.
    std::string name, path, want;
  } cases[] = {
      {"tool", a + ":" + b, a + "/tool"},
      {"tool", b + "/:" + a, b + "/tool"},
      {"tool", "::" + dir.File("nest") + "::" + b + ":", b + "/tool"},
      {"tool", dir.File("plain") + ":" + b, b + "/tool"},  // not executable: skipped
      {"tool", dir.File("plain"), ""},
      {"tool", "", ""},
      {"missing", a, ""},
      {"", a, ""},
      // A name with a slash is taken as it is: no search, no permission test.
      {dir.File("plain/tool"), a, dir.File("plain/tool")},
      {"plain/tool", a, "plain/tool"},
      {dir.File("none/tool"), a, ""},
      {dir.File("a"), a, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindOnPath(c.name, c.path), c.want) << c.name << " on " << c.path;

  // Without a path argument the search reads PATH, and b stands first there, so its tool is found
  // before the one in a.
  vt::ScopedEnv path("PATH", b + ":" + a);
  EXPECT_EQ(FindOnPath("tool"), b + "/tool");
  // The working directory belongs to the process, so tests that run later would otherwise start in
  // this test's folder.
  std::filesystem::current_path(before);
}

}  // namespace
