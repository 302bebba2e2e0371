/*
 * Runs the file commands of an agent reply against a temporary project folder and compares the
 * exact status lines and the state of the disk. Paths are guarded twice: ConfinePath turns the
 * requested text into a path inside the project or an empty string, and the descriptor functions
 * refuse to leave the project while opening. Each command prints one result to the captured
 * output, which TakeOut hands over and empties, so it is read after every call. Ordinary failures
 * become [CRUD:ERR] lines; a missing ls throws instead.
 */
#include "tools/vlm_crud_files.hpp"

#include "common/fs.hpp"

#include "tests/engine/vlm_crud_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using vt::ModeOf;

// Nested folders d/d/d/... `depth` deep below `base`, a file in the last.
void MakeDeepTree(const std::string& base, int depth) {
  // Goes down by descriptor because the full path of 5000 levels, about 10000 bytes, is longer
  // than Linux accepts in one call. O_PATH is enough for a folder that only serves as a starting
  // point.
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(fd, "d", 0755);
    // The child is opened while its parent is still open, as "d" is looked up from there. At most
    // two descriptors are open at a time, whatever the depth.
    const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
  ::close(fd);
}

TEST(CrudFiles, ResolvePathLenient) {
  CrudProject p;
  p.Write("real/file.txt", "x");
  p.Link("real", "rel");
  p.Link(p.P("real"), "abs");
  p.Link("real/../real/file.txt", "dotted");
  p.Link("loop2", "loop1");
  p.Link("loop1", "loop2");
  // Builds a chain in which c0 points to c1 and so on up to c40, which points to the real file
  // c41. From c0 that takes 41 links, from c1 it takes 40.
  for (int i = 0; i < 41; ++i) p.Link("c" + std::to_string(i + 1), "c" + std::to_string(i));
  p.Write("c41", "end");
  struct Case {
    std::string path, expected;
    bool gave_up;
  };
  const std::string r = p.P("real");
  // Parts that do not exist are kept as written, and a ".." after one simply removes it. Following
  // stops after 40 links: c1 still reaches c41, while c0 and the loop give up and return the path
  // they were given.
  const Case cases[] = {
      {p.P("rel/file.txt"), r + "/file.txt", false},
      {p.P("abs/new/deeper"), r + "/new/deeper", false},
      {p.P("dotted"), r + "/file.txt", false},
      {p.P("missing/../rel"), r, false},
      {p.P("rel/.."), p.run.project_dir, false},
      {"/", "/", false},
      {"", "/", false},
      {"//a//./b/", "/a/b", false},
      {p.P("loop1/x"), p.P("loop1/x"), true},
      {p.P("c0"), p.P("c0"), true},
      {p.P("c1"), p.P("c41"), false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the function has to set it in both
    // outcomes.
    bool gave_up = !c.gave_up;
    EXPECT_EQ(ResolvePathLenient(c.path, &gave_up), c.expected) << c.path;
    EXPECT_EQ(gave_up, c.gave_up) << c.path;
  }
}

TEST(CrudFiles, ConfinePath) {
  CrudProject p;
  p.Write("src/a.txt", "a");
  p.Link(p.Outside(), "out");
  p.Link("src", "inner");
  p.Link("loop", "loop");
  struct Case {
    std::string path, expected;  // "" outside
  };
  // A leading slash means the project folder, and each "../" is removed in a single pass. That
  // turns "....//outside/x" into "../outside/x", which resolves outside and gives "". Likewise
  // "out/../project/src" becomes "out/project/src", which leads through the link to the outside.
  // "-n" and "-nE" act like an empty path, while "-x" is an ordinary name.
  const Case cases[] = {
      {"src/a.txt", p.P("src/a.txt")},
      {"/src/a.txt", p.P("src/a.txt")},
      {"//src/a.txt", p.P("src/a.txt")},
      {"../../etc/passwd", p.P("etc/passwd")},
      {"....//outside/x", ""},
      {"-n", p.run.project_dir},
      {"-nE", p.run.project_dir},
      {"-x", p.P("-x")},
      {"out", ""},
      {"out/../project/src", ""},
      {"inner/a.txt", p.P("src/a.txt")},
      {"loop", ""},
      {"src/..", p.run.project_dir},
      {"src/../..", p.run.project_dir},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfinePath(p.run, c.path), c.expected) << c.path;
  EXPECT_EQ(ProjectRelative(p.run, p.run.project_dir), ".");
  EXPECT_EQ(ProjectRelative(p.run, p.P("src/a.txt")), "src/a.txt");
}

// The descriptor layer holds even when a path changed after it was checked.
TEST(CrudFiles, DescriptorLayerStaysBeneathTheProject) {
  CrudProject p;
  // These links stand for a path that passed the text check and was then swapped: an absolute
  // target, a relative one and a link provided by /proc.
  p.Link(p.Outside(), "swapped");
  p.Link("../outside", "relative_out");
  p.Link("/proc/self/cwd", "magic");
  for (const std::string rel : {"swapped/x", "relative_out/x", "magic", "../outside"}) {
    // Cleared so that a code left by an earlier call cannot pass for the refusal.
    errno = 0;
    EXPECT_FALSE(OpenBeneath(p.run.project_fd.Get(), rel, O_RDONLY).Valid()) << rel;
    EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << rel << ": " << errno;
    EXPECT_FALSE(MakeFoldersBeneath(p.run.project_fd.Get(), rel + "/new").Valid()) << rel;
  }
  // A failed call must not have created anything on the far side of a link before it gave up.
  EXPECT_FALSE(p.Exists(p.Outside("x")));
  EXPECT_FALSE(p.Exists(p.Outside("new")));
  // Shows that the refusals above are not just a function that always fails.
  EXPECT_TRUE(MakeFoldersBeneath(p.run.project_fd.Get(), "a/b/c").Valid());
  EXPECT_TRUE(IsFolder(p.P("a/b/c"), ELinks::Follow));
}

TEST(CrudFiles, WriteBlocks) {
  CrudProject p;
  ::umask(022);
  // The body gets a closing line feed, so 3 characters count as 4 bytes. Under umask 022 a new
  // file would be 0644; the 0664 shows that CREATE sets the mode itself.
  WriteBlock(p.run, "CREATE", "notes/a.txt", "x\ny");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] CREATE notes/a.txt (4 bytes)\n");
  EXPECT_EQ(vt::ReadAll(p.P("notes/a.txt")), "x\ny\n");
  EXPECT_EQ(ModeOf(p.P("notes/a.txt")), 0664);
  // UPDATE replaces the whole file and is reported as CREATE.
  WriteBlock(p.run, "UPDATE", "notes/a.txt", "z");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] CREATE notes/a.txt (2 bytes)\n");
  // APPEND reports the size of the whole file, not of the addition: 2 bytes of "z\n" and 5 of
  // "more\n" make 7.
  WriteBlock(p.run, "APPEND", "notes/a.txt", "more");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] APPEND notes/a.txt (7 bytes)\n");
  EXPECT_EQ(vt::ReadAll(p.P("notes/a.txt")), "z\nmore\n");
  // An empty body still adds its line feed. A file first made by APPEND keeps the mode the umask
  // leaves, 0644.
  WriteBlock(p.run, "APPEND", "new.log", "");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] APPEND new.log (1 bytes)\n");
  EXPECT_EQ(ModeOf(p.P("new.log")), 0644);
  EXPECT_EQ(p.TakeErr(), "");
}

TEST(CrudFiles, WriteBlockFailuresAreErrorLines) {
  CrudProject p;
  p.Write("file", "f");
  p.Link(p.Outside(), "out");
  ASSERT_EQ(::mkfifo(p.P("pipe").c_str(), 0644), 0);
  ::mkdir(p.P("dir").c_str(), 0755);
  struct Case {
    std::string kind, path, out, err;
  };
  // Rejected paths print only the status line, while failures from the system also put the full
  // path on the error stream. The pipe has no reader, so it must be opened without blocking: that
  // fails at once with "No such device or address", where a blocking open would hang. "-n" stands
  // for the project folder, hence "Is a directory".
  const Case cases[] = {
      {"CREATE", "out/x.txt", "[CRUD:ERR] CREATE rejected" + vt::kSpacedDash + "path outside project: out/x.txt\n", ""},
      {"APPEND", "....//outside/y",
       "[CRUD:ERR] APPEND rejected" + vt::kSpacedDash + "path outside project: ....//outside/y\n", ""},
      {"CREATE", "file/x.txt", "[CRUD:ERR] CREATE file/x.txt" + vt::kSpacedDash + "cannot write: Not a directory\n",
       "crud_cli: cannot write " + p.P("file/x.txt") + "\n"},
      {"CREATE", "pipe", "[CRUD:ERR] CREATE pipe" + vt::kSpacedDash + "cannot write: No such device or address\n",
       "crud_cli: cannot write " + p.P("pipe") + "\n"},
      {"APPEND", "dir", "[CRUD:ERR] APPEND dir" + vt::kSpacedDash + "cannot append: Is a directory\n",
       "crud_cli: cannot append to " + p.P("dir") + "\n"},
      {"CREATE", "-n", "[CRUD:ERR] CREATE -n" + vt::kSpacedDash + "cannot write: Is a directory\n",
       "crud_cli: cannot write " + p.run.project_dir + "\n"},
  };
  for (const Case& c : cases) {
    WriteBlock(p.run, c.kind, c.path, "body");
    EXPECT_EQ(p.TakeOut(), c.out) << c.path;
    EXPECT_EQ(p.TakeErr(), c.err) << c.path;
  }
  EXPECT_FALSE(p.Exists(p.Outside("x.txt")));
  EXPECT_FALSE(p.Exists(p.Outside("y")));
}

TEST(CrudFiles, Read) {
  CrudProject p;
  p.Write("a.txt", "hello\n");
  // One byte over the limit of 16384 and, in the next file, exactly at it: only the first is cut
  // and marked.
  p.Write("big", std::string(16384, 'b') + "X");
  p.Write("exact", std::string(16384, 'e'));
  p.root.Write("outside/secret", "secret");
  p.Link(p.Outside("secret"), "leak");
  ASSERT_EQ(::mkfifo(p.P("pipe").c_str(), 0644), 0);
  ::mkdir(p.P("dir").c_str(), 0755);
  struct Case {
    std::string path, out;
  };
  // A line feed follows the content even if it already ends in one. "../../etc/passwd" is confined
  // to the project, where no such file exists, so it is "not found", whereas the link to the
  // outside is rejected. Pipes and folders count as not found too, so a read never waits on a
  // pipe.
  const Case cases[] = {
      {"a.txt", "[CRUD:INFO] READ a.txt:\nhello\n\n"},
      {"/a.txt", "[CRUD:INFO] READ /a.txt:\nhello\n\n"},
      {"big", "[CRUD:INFO] READ big:\n" + std::string(16384, 'b') + "\n[... truncated to first 16384 bytes]\n"},
      {"exact", "[CRUD:INFO] READ exact:\n" + std::string(16384, 'e') + "\n"},
      {"../../etc/passwd", "[CRUD:ERR] READ ../../etc/passwd" + vt::kSpacedDash + "file not found\n"},
      {"leak", "[CRUD:ERR] READ rejected" + vt::kSpacedDash + "path outside project: leak\n"},
      {"pipe", "[CRUD:ERR] READ pipe" + vt::kSpacedDash + "file not found\n"},
      {"dir", "[CRUD:ERR] READ dir" + vt::kSpacedDash + "file not found\n"},
      {"-n", "[CRUD:ERR] READ -n" + vt::kSpacedDash + "file not found\n"},
  };
  for (const Case& c : cases) {
    CrudRead(p.run, c.path);
    EXPECT_EQ(p.TakeOut(), c.out) << c.path;
  }
}

TEST(CrudFiles, DeleteRefusals) {
  CrudProject p;
  p.Write("tmp/x", "x");
  p.Link(p.Outside(), "out");
  struct Case {
    std::string path;
    bool confirmed;
    std::string out;
  };
  // The project folder is recognised after resolving, so "tmp/.." is refused just like ".";
  // without that a confirmed delete would empty the project. A path that runs through a file
  // counts as not found.
  const Case cases[] = {
      {"tmp", false, "[CRUD:ERR] DELETE tmp" + vt::kSpacedDash + "missing %%CONFIRM:DELETE%% in response\n"},
      {".", true, "[CRUD:ERR] DELETE rejected" + vt::kSpacedDash + "that is the project directory itself: .\n"},
      {"tmp/..", true,
       "[CRUD:ERR] DELETE rejected" + vt::kSpacedDash + "that is the project directory itself: tmp/..\n"},
      {"out", true, "[CRUD:ERR] DELETE rejected" + vt::kSpacedDash + "path outside project: out\n"},
      {"gone", true, "[CRUD:ERR] DELETE gone" + vt::kSpacedDash + "not found\n"},
      {"tmp/x/y", true, "[CRUD:ERR] DELETE tmp/x/y" + vt::kSpacedDash + "not found\n"},
  };
  for (const Case& c : cases) {
    CrudDelete(p.run, c.path, c.confirmed);
    EXPECT_EQ(p.TakeOut(), c.out) << c.path;
  }
  EXPECT_TRUE(p.Exists(p.P("tmp/x")));
}

TEST(CrudFiles, DeleteUnlinksLinksInsteadOfFollowingThem) {
  CrudProject p;
  // Reachable from inside tmp through two links, so a delete that followed either would destroy
  // it. A link named directly is rejected if it leads outside, but one found below a deleted
  // folder is itself removed.
  p.root.Write("outside/keep/file", "keep");
  p.Write("tmp/.hidden", "h");
  p.Write("tmp/sub/file", "f");
  ::symlink(p.Outside("keep").c_str(), p.P("tmp/sub/to_outside").c_str());
  ::symlink(p.Outside("keep/file").c_str(), p.P("tmp/file_link").c_str());
  ::symlink("/nowhere", p.P("tmp/dangling").c_str());
  ASSERT_EQ(::mkfifo(p.P("tmp/pipe").c_str(), 0644), 0);
  // The tree also holds a hidden file, a dangling link and a pipe; entries have to be unlinked
  // without being opened, or the pipe could block.
  CrudDelete(p.run, "tmp", true);
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] DELETE tmp\n");
  EXPECT_FALSE(p.Exists(p.P("tmp")));
  EXPECT_EQ(vt::ReadAll(p.Outside("keep/file")), "keep");
}

TEST(CrudFiles, DeleteDeepTrees) {
  CrudProject p;
  ::mkdir(p.P("deep").c_str(), 0755);
  MakeDeepTree(p.P("deep"), 200);
  CrudDelete(p.run, "deep", true);
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] DELETE deep\n");
  EXPECT_FALSE(p.Exists(p.P("deep")));

  // Far deeper than a walk with a descriptor or a call per level could go.
  ::mkdir(p.P("deeper").c_str(), 0755);
  // Here the full path is too long for one system call, so the delete cannot work with path names
  // built from the top.
  MakeDeepTree(p.P("deeper"), 5000);
  CrudDelete(p.run, "deeper", true);
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] DELETE deeper\n");
  EXPECT_FALSE(p.Exists(p.P("deeper")));
}

TEST(CrudFiles, DeleteThatFailsIsAnErrorLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes in read-only folders";
  CrudProject p;
  p.Write("locked/file", "f");
  ::chmod(p.P("locked").c_str(), 0555);
  // Removing a file needs write permission on its folder, not on the file, so mode 0555 blocks it.
  // The mode is put back afterwards so that the tree can be removed.
  CrudDelete(p.run, "locked", true);
  EXPECT_EQ(p.TakeOut(), "[CRUD:ERR] DELETE locked" + vt::kSpacedDash + "could not delete everything\n");
  ::chmod(p.P("locked").c_str(), 0755);
  EXPECT_TRUE(p.Exists(p.P("locked/file")));
}

TEST(CrudFiles, Mkdir) {
  CrudProject p;
  p.Write("file", "f");
  p.Link(p.Outside(), "out");
  ::umask(022);
  CrudMkdir(p.run, "a/b/c");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] MKDIR a/b/c\n");
  // Only the last folder is set to 0775; those made on the way keep what umask 022 leaves, 0755.
  EXPECT_EQ(ModeOf(p.P("a/b/c")), 0775);
  EXPECT_EQ(ModeOf(p.P("a/b")), 0755);
  // Repeating the command succeeds, since an existing folder is no error.
  CrudMkdir(p.run, "a/b/c");
  EXPECT_EQ(p.TakeOut(), "[CRUD:OK] MKDIR a/b/c\n");
  CrudMkdir(p.run, "file/sub");
  EXPECT_EQ(p.TakeOut(), "[CRUD:ERR] MKDIR file/sub" + vt::kSpacedDash + "cannot create: Not a directory\n");
  CrudMkdir(p.run, "out/new");
  EXPECT_EQ(p.TakeOut(), "[CRUD:ERR] MKDIR rejected" + vt::kSpacedDash + "path outside project: out/new\n");
  EXPECT_FALSE(p.Exists(p.Outside("new")));
}

TEST(CrudFiles, ListRunsLs) {
  CrudProject p;
  p.Write("a.txt", "a");
  p.Write("sub/b.txt", "b");
  p.Link(p.Outside(), "out");
  p.root.Write("outside/secret", "s");
  CrudList(p.run, "");
  // The output ends in a line feed, so the split leaves an empty last element. An empty path is
  // shown as ".", and the entries follow in name order with no total line before them.
  const std::vector<std::string> lines = vt::Lines(p.TakeOut());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[CRUD:INFO] LIST .:");
  EXPECT_TRUE(lines[1].ends_with(" a.txt")) << lines[1];
  // The link is shown with its target but not entered, so nothing from the outside folder is
  // listed.
  EXPECT_TRUE(lines[2].find(" out -> ") != std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" sub")) << lines[3];
  EXPECT_EQ(lines.back(), "");
  CrudList(p.run, "sub");
  const std::vector<std::string> sub = vt::Lines(p.TakeOut());
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub[0], "[CRUD:INFO] LIST sub:");
  EXPECT_TRUE(sub[1].ends_with(" b.txt")) << sub[1];
  struct Case {
    std::string path, out;
  };
  // Unlike the other commands, a listing that leads outside is not called rejected; it gets the
  // same message as a missing folder or a plain file.
  const Case cases[] = {
      {"out", "[CRUD:ERR] LIST out" + vt::kSpacedDash + "directory not found\n"},
      {"missing", "[CRUD:ERR] LIST missing" + vt::kSpacedDash + "directory not found\n"},
      {"a.txt", "[CRUD:ERR] LIST a.txt" + vt::kSpacedDash + "directory not found\n"},
  };
  for (const Case& c : cases) {
    CrudList(p.run, c.path);
    EXPECT_EQ(p.TakeOut(), c.out) << c.path;
  }
  EXPECT_EQ(p.TakeErr(), "");
}

TEST(CrudFiles, NoLsRefusesTheReply) {
  CrudProject p;
  // PATH belongs to the whole process and is restored at the end. EXPECT_THROW lets the test go on
  // after a failure, so the restore is reached in that case too.
  const std::string saved = EnvText("PATH");
  ::setenv("PATH", p.root.path().c_str(), 1);
  EXPECT_THROW(CrudList(p.run, ""), ECrudRefuse);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
