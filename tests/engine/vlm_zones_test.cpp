/*
 * Checks the code that confines file work to named folders, called zones. LoadZones turns a
 * request into the current zone list, ParseZonePath splits "zone:folder/file" text, and
 * WalkToParent opens the way down without following links. The list is shared by the whole process
 * and replaced by each load, so the fixture loads its own before every test. Failures arrive as
 * EFs exceptions, whose messages are compared as text.
 */
#include "tools/vlm_zones.hpp"

#include "common/file_util.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using vt::ModeOf;

// The number for "nobody" differs between systems, so it is looked up; 65534 serves where there is
// no such entry.
uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Turns an expected exception into text that can be compared in a table. Only EFs is caught, so an
// exception of another type still fails the test, and the closing text cannot be mistaken for an
// empty message.
std::string Raised(const std::function<void()>& step) {
  try {
    step();
  } catch (const EFs& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

Json Zone(const std::string& name, const std::string& path, bool rw) {
  return Json{{"name", name}, {"path", path}, {"rw", rw}};
}

class ZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a symbolic link. Zones report resolved paths, so
    // the expected ones must start from a resolved root.
    root_ = ResolveRealPath(dir_.path());
    std::filesystem::create_directories(root_ + "/pub/sub");
    std::filesystem::create_directories(root_ + "/ro");
    vt::WriteAll(root_ + "/pub/file.txt", "x");
    // The link leads to a real folder, so a refusal can only be due to its being a link.
    ASSERT_EQ(::symlink("sub", (root_ + "/pub/link").c_str()), 0);
    // Opening a fifo for reading normally waits for a writer, so code that opened it carelessly
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((root_ + "/pub/fifo").c_str(), 0644), 0);
    LoadZones(Json{{"zones", {Zone("public", root_ + "/pub", true), Zone("docs", root_ + "/ro", false)}}});
  }
  vt::TempDir dir_;
  std::string root_;
};

TEST_F(ZonesTest, ZonePathGrammar) {
  // Empty and "." components vanish, so "a//b/" gives a and b. Only the first colon separates the
  // zone: "public:a:b/c" has the parts "a:b" and "c".
  const struct {
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"public:", {}},       {"public:/", {}},
      {"public:.", {}},      {"public:a//b/", {"a", "b"}},
      {"public:./a", {"a"}}, {"public:a:b/c", {"a:b", "c"}},
      {"docs:x", {"x"}},
  };
  for (const auto& c : cases) {
    const TZonePath path = ParseZonePath(c.text);
    EXPECT_EQ(path.parts, c.parts) << c.text;
    EXPECT_EQ(path.zone.name, c.text.substr(0, c.text.find(':'))) << c.text;
  }
}

TEST_F(ZonesTest, ZonePathRefusals) {
  // ".." is refused even where it would stay inside the zone, as in "sub/..". Zone names are
  // case-sensitive. The length of 10 keeps the NUL and the letter after it in the last text.
  const struct {
    std::string text, error;
  } cases[] = {
      {"public", "a path looks like zone:folder/file"},
      {":public/a", "a path looks like zone:folder/file"},
      {"Public:a", "unknown zone: Public"},
      {"public:a/../b", "\"..\" is not allowed in a path"},
      {"public:sub/..", "\"..\" is not allowed in a path"},
      {std::string("public:a\0b", 10), "bad path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raised([&] { ParseZonePath(c.text); }), c.error) << c.text;
  }
}

TEST_F(ZonesTest, NewNames) {
  // 255 bytes is the longest name accepted. Dots matter only when they are the whole name, so
  // "..x" passes.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(255, 'n'), true},
      {"a b.txt", true},
      {"..x", true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    const std::string error = Raised([&] { CheckName(c.name); });
    if (c.ok) {
      // The size is printed because the name itself may be very long or contain a NUL.
      EXPECT_EQ(error, "(nothing raised)") << c.name.size();
    } else {
      EXPECT_EQ(error, "not a valid name: " + c.name) << c.name.size();
    }
  }
}

TEST(ZonesErrnoText, ReasonsAndFallback) {
  // Errors without a wording of their own fall back to the number; ENAMETOOLONG is 36 on Linux.
  const struct {
    int error_number;
    std::string text;
  } cases[] = {
      {EPERM, "s: permission denied"},
      {EACCES, "s: permission denied"},
      {ENOENT, "s: not found"},
      {EEXIST, "s: already exists"},
      {EXDEV, "s: cannot move across file systems"},
      {ENOTDIR, "s: not a folder"},
      {EISDIR, "s: is a folder"},
      {EINVAL, "s: not possible (for example a folder into itself)"},
      {ENOSPC, "s: no space left"},
      {ENOTEMPTY, "s: folder is not empty"},
      {ELOOP, "s: a symbolic link is in the way (links are not followed)"},
      {ENAMETOOLONG, "s: error 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText("s", c.error_number), c.text);
  // Without a number the function reads errno, so it is set immediately before the call.
  errno = ENOENT;
  EXPECT_EQ(ErrnoText("cannot list"), "cannot list: not found");
}

TEST_F(ZonesTest, WalkRefusesLinksFilesAndSpecialFiles) {
  // The message names the component that stopped the walk, not the whole path: "sub/missing/x"
  // reports "missing". The final x is never reached.
  const struct {
    std::string path, error;
  } cases[] = {
      {"public:link/x", "link: not a folder"},        {"public:file.txt/x", "file.txt: not a folder"},
      {"public:fifo/x", "fifo: not a folder"},        {"public:missing/x", "missing: not found"},
      {"public:sub/missing/x", "missing: not found"},
  };
  for (const auto& c : cases) {
    const std::string error = Raised([&] {
      const TZonePath path = ParseZonePath(c.path);
      std::string last;
      WalkToParent(path.zone, path.parts, last);
    });
    // Only the beginning is compared, which leaves any further detail in the message open.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path << " -> " << error;
  }
  TZone zone;
  // Unlike the walk above, OpenZoneDir opens the last component as well, so here the link and the
  // fifo are themselves the end of the path.
  EXPECT_EQ(Raised([&] { OpenZoneDir("public:link", zone); }), "link: not a folder");
  EXPECT_EQ(Raised([&] { OpenZoneDir("public:fifo", zone); }), "fifo: not a folder");
}

TEST_F(ZonesTest, WalkReachesTheParentOfTheLastComponent) {
  vt::WriteAll(root_ + "/pub/sub/inner.txt", "y");
  const TZonePath path = ParseZonePath("public:sub/inner.txt");
  std::string last;
  // The last component is handed back by name and not opened, so the caller can look at it, or
  // create it, relative to the parent descriptor.
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  EXPECT_EQ(last, "inner.txt");
  struct stat st {};
  EXPECT_TRUE(StatNoFollow(parent.Get(), last, st));
  EXPECT_EQ(st.st_size, 1);

  const TZonePath root = ParseZonePath("public:");
  // A zone root has no last component: the descriptor is the root itself, and last, still
  // "inner.txt" from the walk above, must be emptied.
  UniqueFd top = WalkToParent(root.zone, root.parts, last);
  EXPECT_EQ(last, "");
  EXPECT_TRUE(StatNoFollow(top.Get(), "file.txt", st));

  std::string real;
  bool rw = false;
  ResolveZoneCwd("docs:", real, rw);
  EXPECT_EQ(real, root_ + "/ro");
  EXPECT_FALSE(rw);
  // Reusing rw after the read-only zone shows that it is written for each path.
  ResolveZoneCwd("public:sub", real, rw);
  EXPECT_EQ(real, root_ + "/pub/sub");
  EXPECT_TRUE(rw);
}

TEST_F(ZonesTest, AcceptedZones) {
  // Giving folders to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  const std::string made = root_ + "/new/deeper/zone";
  ASSERT_EQ(::mkdir((root_ + "/private").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root_ + "/theirs").c_str(), NobodyUid(), NobodyUid()), 0);
  ASSERT_EQ(::mkdir((root_ + "/theirs_rw").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root_ + "/theirs_rw").c_str(), NobodyUid(), NobodyUid()), 0);
  ASSERT_EQ(::symlink((root_ + "/ro").c_str(), (root_ + "/ro_link").c_str()), 0);
  // Under this mask a plain mkdir with 0755 would yield 0700, which the mode checks further down
  // would notice. The mask is restored before any check runs.
  const mode_t old_mask = ::umask(077);
  LoadZones(
      Json{{"zones",
            {Zone("", root_ + "/pub", true), Zone("nopath", "", true), Json{{"name", "numeric"}, {"path", 5}},
             "not an object", Zone("gone", root_ + "/gone", false), Zone("made", made, true),
             Zone("private", root_ + "/private", true), Zone("theirs", root_ + "/theirs", false),
             Zone("theirs_rw", root_ + "/theirs_rw", true), Json{{"name", "linked"}, {"path", root_ + "/ro_link"}},
             Zone("made", root_ + "/pub", true), Zone("file", root_ + "/pub/file.txt", true)}}});
  ::umask(old_mask);
  std::vector<std::string> names;
  for (const TZone& zone : CurrentZones()) names.push_back(zone.name);
  // Incomplete or mistyped entries are dropped, as are a plain file and a missing folder that is
  // read-only; a missing writable one is created. Of the two folders owned by another user, only
  // the writable zone stays. Duplicate names are both kept, in request order.
  EXPECT_EQ(names, (std::vector<std::string>{"made", "private", "theirs_rw", "linked", "made"}));
  // With two zones called "made", the first one wins.
  EXPECT_EQ(FindZone("made").path, made);
  EXPECT_EQ(FindZone("linked").path, root_ + "/ro");
  // This entry gave no rw value, and a zone is read-only unless told otherwise.
  EXPECT_FALSE(FindZone("linked").rw);
  // Folders the engine made get 0755 whatever the mask; existing ones keep theirs.
  EXPECT_EQ(ModeOf(made), 0755);
  EXPECT_EQ(ModeOf(root_ + "/new"), 0755);
  EXPECT_EQ(ModeOf(root_ + "/private"), 0700);
  EXPECT_EQ(Raised([] { FindZone("gone"); }), "unknown zone: gone");
  // The second "made" cannot be found by name, yet its folder is still listed here.
  EXPECT_EQ(ZonePaths(true),
            (std::vector<std::string>{made, root_ + "/private", root_ + "/theirs_rw", root_ + "/pub"}));
  EXPECT_EQ(ZonePaths(false), (std::vector<std::string>{root_ + "/ro"}));
}

TEST_F(ZonesTest, RequestWithoutZones) {
  for (const Json& request : {Json::object(), Json{{"zones", "public"}}, Json::array()}) {
    EXPECT_EQ(Raised([&] { LoadZones(request); }), "no zones in the request");
    // A failed load must also drop the zones from SetUp, so that no later step works with an
    // earlier list.
    EXPECT_TRUE(CurrentZones().empty());
  }
}

TEST_F(ZonesTest, ReadOnlyMessage) {
  EXPECT_EQ(Raised([] { RequireWritable(FindZone("docs")); }),
            "\"docs\" is read-only: you can look at it and copy from it, nothing else");
  EXPECT_EQ(Raised([] { RequireWritable(FindZone("public")); }), "(nothing raised)");
}

TEST_F(ZonesTest, EntryObjects) {
  // The target does not exist and contains "..", which shows that link text is reported as stored,
  // neither checked nor tidied.
  ASSERT_EQ(::symlink("/etc/../abs target", (root_ + "/pub/abs").c_str()), 0);
  ASSERT_EQ(::chmod((root_ + "/pub/file.txt").c_str(), 04755), 0);
  // Mode 0 checks that the text is padded to "000".
  ASSERT_EQ(::mkdir((root_ + "/pub/closed").c_str(), 0), 0);
  UniqueFd folder(::open((root_ + "/pub").c_str(), O_RDONLY | O_DIRECTORY));
  const struct {
    std::string name, type, mode, link;
    // The folder descriptor is what the link target is read through; with -1 the entry leaves out
    // "link".
    int fd;
  } cases[] = {
      {"file.txt", "file", "4755", "", folder.Get()},
      {"link", "link", "777", "sub", folder.Get()},
      {"abs", "link", "777", "/etc/../abs target", folder.Get()},
      {"abs", "link", "777", "", -1},
      {"sub", "dir", "755", "", folder.Get()},
      {"closed", "dir", "000", "", folder.Get()},
      {"fifo", "other", "644", "", folder.Get()},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_TRUE(StatNoFollow(folder.Get(), c.name, st)) << c.name;
    const Json entry = EntryObject(c.name, st, c.fd);
    std::vector<std::string> keys;
    // Keys are compared as a sequence, so their order is part of the expected result, with "link"
    // last.
    for (const auto& item : entry.items()) keys.push_back(item.key());
    std::vector<std::string> want = {"name", "type", "size", "mtime", "mode"};
    if (!c.link.empty()) want.push_back("link");
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ(entry["type"], c.type) << c.name;
    EXPECT_EQ(entry["mode"], c.mode) << c.name;
    EXPECT_EQ(entry["size"].get<int64_t>(), static_cast<int64_t>(st.st_size));
    EXPECT_EQ(entry["mtime"].get<int64_t>(), static_cast<int64_t>(st.st_mtime));
    if (!c.link.empty()) {
      EXPECT_EQ(entry["link"], c.link) << c.name;
    }
  }
}

TEST(ZonesOctal, Digits) {
  // The second argument is a minimum width, not a limit: 04755 at width 3 keeps its four digits,
  // and 0 at width 0 has none.
  EXPECT_EQ(OctalText(0, 3), "000");
  EXPECT_EQ(OctalText(0644, 3), "644");
  EXPECT_EQ(OctalText(04755, 3), "4755");
  EXPECT_EQ(OctalText(07, 1), "7");
  EXPECT_EQ(OctalText(0, 0), "");
}

}  // namespace
