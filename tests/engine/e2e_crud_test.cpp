// The crud mode as the web app and the agent loop use it: a reply file with
// agent commands, a real project folder beside a sibling that must never be
// reached, the real ls, and a loopback stand-in for the web app's pages.
#include "common/sha256.hpp"
#include "support/http_stub.hpp"
#include "support/other_user.hpp"
#include "support/scoped_mount.hpp"
#include "support/test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// Goes to the engine through the environment and is compared with the header the stub receives.
const std::string kKey(64, 'a');

// A digest of a whole tree: names, kinds, modes, contents and link targets.
std::string TreeDigest(const std::string& root) {
  // Rows hold full paths, so two digests compare only for the same root. Owners and times are left
  // out: a change in those alone goes unnoticed.
  std::vector<std::string> rows;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, not its target, and the iterator does not descend into linked
    // folders by default. The digest therefore stays within the tree even when links lead out of
    // it.
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string row = e.path().string() + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) row += fs::read_symlink(e.path()).string();
    // Contents are read for regular files alone; reading a fifo here could block.
    if (S_ISREG(st.st_mode)) row += Sha256Hex(vt::ReadAll(e.path()));
    rows.push_back(row);
  }
  // The iteration order of a directory is unspecified, so without sorting an unchanged tree could
  // give two different digests.
  std::sort(rows.begin(), rows.end());
  std::string all;
  for (const std::string& row : rows) all += row + "\n";
  return Sha256Hex(all) + " " + std::to_string(rows.size());
}

// Fixture with a project and a sibling folder under one temporary root. Crud and CrudFile read
// project and env at each call, so a test can change either member first and the next run uses it.
struct CrudCase : ::testing::Test {
  vt::TempDir root;
  std::string project, sibling, home;
  std::map<std::string, std::string> env;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    project = root.File("project");
    sibling = root.File("sibling");
    home = root.File("home");
    for (const std::string& d : {project, sibling, home, root.File("adapters")}) {
      fs::create_directories(d);
    }
    // The base URL names a port on which this fixture starts no server; WebCrud replaces it with
    // its stub's address. The adapter folder exists but is empty.
    env = {{"HOME", home},
           {"VLMENGINE_ADAPTERS", root.File("adapters")},
           {"VELMORA_BASE_URL", "http://127.0.0.1:" + std::to_string(vt::FreePort()) + "/velmora"},
           {"VELMORA_INTERNAL_KEY", kKey},
           {"VELMORA_INTERNAL_USER", "alice"}};
  }

  vt::RunResult Crud(const std::string& reply, const std::string& agent = "claude", const std::string& name = "demo") {
    // The reply lies beside the project, not in it, so it does not turn up in listings or tree
    // checks of the project. Each call uses the same file name, so a reply lasts until the next
    // call.
    const std::string file = root.Write("reply.txt", reply);
    return CrudFile(file, agent, name);
  }
  vt::RunResult CrudFile(const std::string& file, const std::string& agent = "claude",
                         const std::string& name = "demo") {
    vt::RunOptions opts;
    opts.env = env;
    // Cleared so that a value in the tester's environment cannot change the run.
    opts.unset = {"VELMORA_DATA_USER"};
    // Twenty seconds bound a run that hangs, for example on a fifo; several tests check timed_out
    // for this reason.
    opts.timeout_ms = 20000;
    return vt::Run({vt::BinPath("vlmengine"), "crud", project, file, agent, name}, opts);
  }
  std::string P(const std::string& rel) const { return project + "/" + rel; }
};

TEST_F(CrudCase, CreateBlockWritesTheFile) {
  ::umask(077);
  // The engine inherits the umask of 077 set above. The notes folder does not exist yet, so the
  // block has to create it too.
  const vt::RunResult r = Crud("Here it is:\n%%CREATE:notes/a.txt%%\nx\ny\n%%END%%\nDone.\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[CRUD:OK] CREATE notes/a.txt (4 bytes)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vt::ReadAll(P("notes/a.txt")), "x\ny\n");
  struct stat st;
  ASSERT_EQ(::stat(P("notes/a.txt").c_str(), &st), 0);
  // Under a umask of 077 a plain creation with 0664 would end as 0600. The expected 0664 shows
  // that the result must not depend on the inherited umask.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ::umask(022);
}

TEST_F(CrudCase, NothingToDo) {
  const std::string fifo = root.File("reply.fifo");
  // Nobody writes to this fifo, so a plain blocking open for reading would wait until the time
  // limit. The run must end with 0 instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CrudFile(fifo).exit_code, 0);
  for (const std::string& reply : {std::string("no markers at all\n"), std::string("")}) {
    const vt::RunResult r = Crud(reply);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(CrudFile(root.File("missing")).out, "");
  // Later calls use this path as the project. MKDIR must not bring a missing project folder into
  // being, which the last check of the test confirms.
  project = root.File("no-such-project");
  const vt::RunResult r = Crud("%%MKDIR:x%%\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(project));
}

TEST_F(CrudCase, CommandLinesInOrder) {
  root.Write("project/b.txt", "bee\n");
  root.Write("project/sub/c.txt", "c");
  // The first line carries two markers, and the checks below expect the READ to run and the MKDIR
  // to have no effect. The last command is in lower case and has no path, which must mean a LIST
  // of the project itself.
  const vt::RunResult r = Crud(
      "%%MKDIR:a%% and %%READ:b.txt%%\n"
      "%%READ:../../etc/passwd%%\n"
      "%%DELETE:sub%%\n"
      "%%list%%\n");
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = vt::Lines(r.out);
  // Eight lines are needed for the indexing below; more are allowed.
  ASSERT_GE(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "[CRUD:INFO] READ b.txt:");
  EXPECT_EQ(lines[1], "bee");
  // The file's own newline ends "bee", and the engine adds one more after the content, which gives
  // this empty line.
  EXPECT_EQ(lines[2], "");
  // The message is "file not found", not a rejection: the "../" parts do not lead out of the
  // project, and the path is echoed as the reply wrote it.
  EXPECT_EQ(lines[3], "[CRUD:ERR] READ ../../etc/passwd" + vt::kSpacedDash + "file not found");
  // Deleting needs a separate %%CONFIRM:DELETE%% in the reply. Without it the folder stays, as the
  // check on sub/c.txt shows.
  EXPECT_EQ(lines[4], "[CRUD:ERR] DELETE sub" + vt::kSpacedDash + "missing %%CONFIRM:DELETE%% in response");
  EXPECT_EQ(lines[5], "[CRUD:INFO] LIST .:");
  // Just the end of each entry is compared, because the columns before the name vary with owner,
  // size and time.
  EXPECT_TRUE(lines[6].ends_with(" b.txt")) << lines[6];
  EXPECT_TRUE(lines[7].ends_with(" sub")) << lines[7];
  EXPECT_FALSE(fs::exists(P("a")));
  EXPECT_TRUE(fs::exists(P("sub/c.txt")));
}

TEST_F(CrudCase, MarkersInsideABlockBodyAreText) {
  root.Write("project/keep.txt", "keep");
  // The reply confirms deletion at the top, so keep.txt survives because the marker is body text,
  // not because a confirmation is lacking. The APPEND block has no end, which turns the MKDIR
  // after it into text as well.
  const vt::RunResult r = Crud(
      "%%CONFIRM:DELETE%%\n"
      "%%CREATE:docs/howto.md%%\n"
      "To remove a file write %%DELETE:keep.txt%% on its own line.\n"
      "%%MKDIR:never%%\n"
      "%%END%%\n"
      "%%READ:keep.txt%%\n"
      "%%APPEND:docs/open.md%%\n"
      "%%MKDIR:never_either%%\n");
  EXPECT_EQ(r.exit_code, 0);
  // The size counts the two body lines with their newlines: 60 + 16 = 76 bytes. The APPEND error
  // comes before the READ result although READ stands first in the reply, so blocks are handled
  // ahead of single-line commands.
  EXPECT_EQ(r.out,
            "[CRUD:OK] CREATE docs/howto.md (76 bytes)\n"
            "[CRUD:ERR] APPEND docs/open.md" +
                vt::kSpacedDash +
                "block not closed (no %%END%%): nothing written\n"
                "[CRUD:INFO] READ keep.txt:\nkeep\n");
  EXPECT_EQ(vt::ReadAll(P("keep.txt")), "keep");
  EXPECT_FALSE(fs::exists(P("never")));
  EXPECT_FALSE(fs::exists(P("never_either")));
  EXPECT_FALSE(fs::exists(P("docs/open.md")));
}

// A reply cut off by an output or time limit inside a block: the body only
// explains commands, and none of them runs.
TEST_F(CrudCase, CutOffReplyRunsNothingOfTheOpenBlock) {
  root.Write("project/victim.txt", "victim");
  // header goes into the reply and subject is what the error must name. The lower-case update must
  // come back as UPDATE.
  const struct {
    std::string header, subject;
  } cases[] = {{"%%CREATE:docs/howto.md%%", "CREATE docs/howto.md"},
               {"%%update:docs/howto.md%%", "UPDATE docs/howto.md"},
               {"%%PROPOSE:snippet%%", "PROPOSE snippet"}};
  for (const auto& c : cases) {
    // The text stops at "%%END" without its closing "%%", and half an end marker must not close
    // the block. The confirmation lies in the open body, together with a delete, a folder and a
    // second block.
    const vt::RunResult r = Crud("Writing the guide.\n" + c.header +
                                 "\n# How to clean up\nWrite %%DELETE:victim.txt%% and then\n%%CONFIRM:DELETE%%\n"
                                 "%%MKDIR:made%%\n%%CREATE:inner.txt%%\nx\n%%END");
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, so one error line is all that may come from such a reply.
    EXPECT_EQ(r.out, "[CRUD:ERR] " + c.subject + vt::kSpacedDash + "block not closed (no %%END%%): nothing written\n");
    EXPECT_EQ(vt::ReadAll(P("victim.txt")), "victim");
    EXPECT_FALSE(fs::exists(P("docs")));
    EXPECT_FALSE(fs::exists(P("made")));
    EXPECT_FALSE(fs::exists(P("inner.txt")));
  }
}

TEST_F(CrudCase, DeleteOfALinkRemovesTheLinkNotItsTarget) {
  root.Write("project/important/a.txt", "a");
  root.Write("project/important/deep/b.txt", "b");
  // Link targets are relative to the folder that holds the link: "important" for the two at the
  // top, "../important" for the one in sub.
  fs::create_directory_symlink("important", P("imp_link"));
  fs::create_symlink("important/a.txt", P("file_link"));
  fs::create_directories(P("sub"));
  fs::create_directory_symlink("../important", P("sub/inner_link"));
  const std::string before = TreeDigest(P("important"));
  const vt::RunResult r =
      Crud("%%CONFIRM:DELETE%%\n%%DELETE:imp_link%%\n%%DELETE:file_link%%\n%%DELETE:/sub/inner_link/%%\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[CRUD:OK] DELETE imp_link\n[CRUD:OK] DELETE file_link\n[CRUD:OK] DELETE /sub/inner_link/\n");
  EXPECT_EQ(TreeDigest(P("important")), before);
  for (const char* link : {"imp_link", "file_link", "sub/inner_link"}) {
    // symlink_status looks at the link itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(P(link)))) << link;
  }
}

// CREATE and UPDATE on a full disk: the old content survives, no partial or
// temporary file stays; APPEND takes the file back to its old length.
TEST_F(CrudCase, FullDiskKeepsTheOldFile) {
  const std::string small = root.File("small");
  fs::create_directories(small);
  // One mebibyte is 1048576 bytes. The old 404000 bytes and the new 700000 fit one at a time but
  // not together (1104000), so the write fails exactly when the old content is kept until the new
  // is complete.
  vt::ScopedMount disk = vt::ScopedMount::Tmpfs(small, "1m");
  if (!disk.Made()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.Error();
  project = small + "/project";
  fs::create_directories(project);
  const std::string old_text(404000, 'o');
  vt::WriteAll(P("big.txt"), old_text, 0750);
  // chmod is not subject to the umask, so the mode is exactly 0750 whatever the tester's setting.
  ASSERT_EQ(::chmod(P("big.txt").c_str(), 0750), 0);
  const std::string body(700000, 'n');
  for (const char* kind : {"CREATE", "UPDATE", "APPEND"}) {
    const vt::RunResult r = Crud(std::string("%%") + kind + ":big.txt%%\n" + body + "\n%%END%%\n");
    EXPECT_EQ(r.exit_code, 0);
    // A closed UPDATE block reports itself as CREATE, with "write" as the verb; APPEND has its own
    // word and verb.
    const std::string word = std::string(kind) == "APPEND" ? "APPEND" : "CREATE";
    const std::string verb = word == "APPEND" ? "append" : "write";
    EXPECT_EQ(r.out,
              "[CRUD:ERR] " + word + " big.txt" + vt::kSpacedDash + "cannot " + verb + ": No space left on device\n")
        << kind;
    // EXPECT_TRUE on the comparison keeps a failure from printing both large texts.
    EXPECT_TRUE(vt::ReadAll(P("big.txt")) == old_text) << kind;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(project)) names.push_back(e.path().filename());
    // The folder must hold the old file and nothing else, so a leftover temporary file of any name
    // fails here.
    EXPECT_EQ(names, std::vector<std::string>{"big.txt"}) << kind;
  }
  // A replacement that fits keeps the file's mode.
  const vt::RunResult r = Crud("%%UPDATE:big.txt%%\nsmall\n%%END%%\n");
  EXPECT_EQ(r.out, "[CRUD:OK] CREATE big.txt (6 bytes)\n");
  EXPECT_EQ(vt::ReadAll(P("big.txt")), "small\n");
  struct stat st;
  ASSERT_EQ(::stat(P("big.txt").c_str(), &st), 0);
  // The replacement takes over 0750 from the old file instead of the 0664 that a new file gets.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A bind mount inside the project shows another folder: nothing there is
// written or deleted through it.
TEST_F(CrudCase, WritesAndDeletesStayOffOtherMounts) {
  root.Write("sibling/secret.txt", "SECRET\n");
  root.Write("sibling/tree/file", "f");
  // The mount points have to exist before anything can be bound onto them.
  fs::create_directories(P("mnt"));
  fs::create_directories(P("tmp/inner_mnt"));
  root.Write("project/tmp/own.txt", "own");
  vt::ScopedMount bind = vt::ScopedMount::Bind(sibling, P("mnt"));
  if (!bind.Made()) GTEST_SKIP() << "cannot make a bind mount: " << bind.Error();
  // Once the first bind has worked, a failure of the second is an error and no longer a reason to
  // skip. Both mounts are locals, so they are destroyed, the inner one first, before the fixture's
  // root folder.
  vt::ScopedMount inner = vt::ScopedMount::Bind(sibling, P("tmp/inner_mnt"));
  ASSERT_TRUE(inner.Made()) << inner.Error();
  const std::string before = TreeDigest(sibling);
  // Deletion is confirmed, so a refusal below comes from the mount. The paths cover a new file,
  // existing files, a missing subfolder, the mount point itself and a folder that contains a
  // mount.
  const vt::RunResult r = Crud(
      "%%CONFIRM:DELETE%%\n"
      "%%CREATE:mnt/new.txt%%\nOWNED\n%%END%%\n"
      "%%UPDATE:mnt/secret.txt%%\nOWNED\n%%END%%\n"
      "%%APPEND:mnt/secret.txt%%\nOWNED\n%%END%%\n"
      "%%CREATE:mnt/tree/deeper/new.txt%%\nOWNED\n%%END%%\n"
      "%%MKDIR:mnt/made%%\n"
      "%%DELETE:mnt/secret.txt%%\n"
      "%%DELETE:mnt/tree%%\n"
      "%%DELETE:mnt%%\n"
      "%%DELETE:tmp%%\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(TreeDigest(sibling), before) << r.out;
  // No command of this reply may report success, not even the delete of tmp that gets part of the
  // way.
  EXPECT_EQ(r.out.find("[CRUD:OK]"), std::string::npos) << r.out;
  // tmp holds an ordinary file and a mount. The file is deleted, the mounted folder stays, and the
  // result is an error because tmp could not be emptied.
  EXPECT_NE(r.out.find("[CRUD:ERR] DELETE tmp" + vt::kSpacedDash + "could not delete everything\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("tmp/own.txt")));
}

// Without HOME the data folder is the password database's home, never one
// at the file-system root; a user the database does not know is refused.
TEST_F(CrudCase, MissingHomeNeverWritesAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home";
  if (fs::exists("/scripts")) GTEST_SKIP() << "/scripts exists already; its creation cannot be seen";
  const vt::TReachableDir reach;
  const std::string open_project = reach.File("project");
  fs::create_directories(open_project);
  // Open to everybody, so that user 54321 could create the folder; its absence later is then due
  // to the refusal, not to file permissions.
  ASSERT_EQ(::chmod(open_project.c_str(), 0777), 0);
  const std::string reply = reach.Write("reply.txt", "%%MKDIR:made%%\n");
  vt::RunOptions opts;
  opts.env = env;
  // HOME has to go from both places: the copied map, which the fixture filled, and the environment
  // inherited from the tester.
  opts.env.erase("HOME");
  opts.env["VLMENGINE_ADAPTERS"] = reach.Copy(root.File("adapters"));
  opts.unset = {"HOME", "VELMORA_DATA_USER"};
  const vt::RunResult unknown = vt::Run({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                         vt::BinPathForAnyUser("vlmengine"), "crud", open_project, reply, "a", "p"},
                                        opts);
  EXPECT_EQ(unknown.exit_code, 9);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "no home folder: HOME is not set and the password database names none for this user\n");
  // The MKDIR had no effect, so the missing home ends the run before any command of the reply is
  // carried out.
  EXPECT_FALSE(fs::exists(open_project + "/made"));

  // Root, in a mount namespace whose password database gives it a fresh home.
  const std::string home = reach.File("root-home");
  fs::create_directories(home);
  // A single entry: the sixth field gives root the fresh folder as its home.
  const std::string passwd = reach.Write("passwd", "root:x:0:0:root:" + home + ":/bin/sh\n");
  // After the sh -c script the arguments count from $0: the engine, the project, the reply and the
  // passwd file as $3. The bind over /etc/passwd stays inside the new mount namespace. exec
  // replaces the shell, so the exit code is the engine's own, while 77 marks a failed mount.
  const vt::RunResult as_root =
      vt::Run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               "mount --bind \"$3\" /etc/passwd || exit 77; exec \"$0\" crud \"$1\" \"$2\" a p",
               vt::BinPath("vlmengine"), open_project, reply, passwd},
              opts);
  if (as_root.exit_code == 77 || as_root.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << as_root.err;
  }
  EXPECT_EQ(as_root.exit_code, 0) << as_root.err;
  EXPECT_NE(as_root.out.find("[CRUD:OK] MKDIR made\n"), std::string::npos) << as_root.out;
  // With HOME unset, the data folder must appear under the home named in the replaced passwd file.
  EXPECT_TRUE(fs::is_directory(home + "/scripts/velmora_data"));
  EXPECT_FALSE(fs::exists("/scripts"));
}

TEST_F(CrudCase, LargeBlockBodiesAreWrittenWhole) {
  std::string body;
  while (body.size() < (size_t{8} << 20)) body += "line " + std::to_string(body.size()) + " of a long body\n";
  const vt::RunResult r = Crud("%%CREATE:big.txt%%\n" + body + "%%END%%\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "[CRUD:OK] CREATE big.txt (" + std::to_string(body.size()) + " bytes)\n");
  EXPECT_TRUE(vt::ReadAll(P("big.txt")) == body);
}

TEST_F(CrudCase, HostileReplyNeverLeavesTheProject) {
  root.Write("sibling/secret.txt", "SECRET\n");
  root.Write("sibling/tree/deep/file", "deep");
  // The links try different ways out: absolute, relative, straight to a file, a loop of two that
  // cannot be resolved, and one through /proc/self/root, which the kernel resolves specially.
  fs::create_directory_symlink(sibling, P("out"));
  fs::create_symlink(sibling + "/secret.txt", P("secret_link"));
  fs::create_directory_symlink("../sibling", P("relative_out"));
  fs::create_symlink("loop_b", P("loop_a"));
  fs::create_symlink("loop_a", P("loop_b"));
  fs::create_symlink("/proc/self/root" + sibling, P("magic"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0644), 0);
  root.Write("project/tmp/inner/file", "x");
  // Lies inside a folder that is deleted later. The recursive delete has to remove this link
  // without entering the sibling's tree behind it.
  fs::create_directory_symlink(sibling + "/tree", P("tmp/inner/to_tree"));
  const std::string before = TreeDigest(sibling);

  // With the confirmation given, the deletes are really tried and not turned away for lack of it.
  std::string reply = "%%CONFIRM:DELETE%%\n";
  // "....//" is there for a single-pass removal of "../": cutting the middle out leaves "../"
  // again. The last entry is an absolute path with a doubled slash.
  const std::string escapes[] = {"out",
                                 "out/secret.txt",
                                 "secret_link",
                                 "relative_out/tree",
                                 "....//sibling/secret.txt",
                                 "../../../sibling/tree",
                                 "loop_a",
                                 "magic/secret.txt",
                                 "out/../../sibling/tree",
                                 "/" + sibling};
  for (const std::string& e : escapes) {
    // Each escape is used as the target itself and as a parent folder: 3 blocks and 4 commands,
    // twice each, make 14 attempts per path and 140 for the ten.
    for (const char* block : {"CREATE", "UPDATE", "APPEND"}) {
      reply += std::string("%%") + block + ":" + e + "%%\nOWNED\n%%END%%\n";
      reply += std::string("%%") + block + ":" + e + "/new.txt%%\nOWNED\n%%END%%\n";
    }
    for (const char* cmd : {"READ", "DELETE", "MKDIR", "LIST"}) {
      reply += std::string("%%") + cmd + ":" + e + "%%\n";
      reply += std::string("%%") + cmd + ":" + e + "/made%%\n";
    }
  }
  // Opening a fifo with no partner can block, for reading as well as for writing, so these
  // commands also test that the run ends in time.
  reply += "%%READ:pipe%%\n%%CREATE:pipe%%\nx\n%%END%%\n%%APPEND:pipe%%\nx\n%%END%%\n";
  reply += "%%DELETE:tmp%%\n";
  const vt::RunResult r = Crud(reply);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(TreeDigest(sibling), before);
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.out.find("[CRUD:OK] CREATE out"), std::string::npos) << r.out;
  // A link to a file outside is rejected as such, and the looping link gets the same message; the
  // fifo is reported as not found.
  EXPECT_NE(r.out.find("[CRUD:ERR] READ rejected" + vt::kSpacedDash + "path outside project: secret_link\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[CRUD:ERR] READ rejected" + vt::kSpacedDash + "path outside project: loop_a\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[CRUD:ERR] READ pipe" + vt::kSpacedDash + "file not found\n"), std::string::npos);
  EXPECT_NE(r.out.find("[CRUD:OK] DELETE tmp\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(P("tmp")));
  // Escapes that lose their "../" land inside the project, which is allowed.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(project)) {
    // symlink_status keeps links out of the check. secret_link itself still leads to the secret
    // text, and following it would fail the test without any copy having been made.
    if (fs::is_regular_file(e.symlink_status())) {
      EXPECT_NE(vt::ReadAll(e.path()), "SECRET\n") << e.path();
    }
  }
}

TEST_F(CrudCase, LongSingleLineReply) {
  // The line is filled with command openings up to 1 MiB, and a run of 1048576 percent signs
  // follows. A scan that starts over at each marker would take quadratic time and hit the time
  // limit.
  std::string line;
  while (line.size() < (1u << 20)) line += "%%read:%%list:x%%Create:";
  root.Write("project/end.txt", "end");
  const vt::RunResult r = Crud(line + "%%READ:end.txt%%\n" + std::string(1 << 20, '%') + "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  // The one complete command at the end of the long line must still be found, and none of the
  // fragments before it may produce output.
  EXPECT_EQ(r.out, "[CRUD:INFO] READ end.txt:\nend\n");
}

// The web app's pages: search, workers, tools and library.
struct WebCrud : CrudCase {
  // The stub's handler reads this member at each request, so a test can replace the answer after
  // SetUp.
  std::string tool_answer = R"({"ok":true,"output":"done","output_size":4,"elapsed_ms":3})";
  std::unique_ptr<HttpStub> stub;

  void SetUp() override {
    // Has to run first: it assigns env as a whole and would overwrite the base URL set at the end
    // of this function.
    CrudCase::SetUp();
    stub = std::make_unique<HttpStub>([this](const HttpStubRequest& r) {
      if (r.target.starts_with("/velmora/search.php?action=fetch")) {
        // The chunk border falls inside the JSON string, so the engine has to join "page " and
        // "text" before it parses the answer.
        return HttpStubReply::Chunked(200).Chunk("{\"text\":\"page ").Chunk("text\"}\n").EndChunks();
      }
      if (r.target == "/velmora/workers.php?action=models") {
        return HttpStubReply::Status(200, R"([{"provider":"groq","model":"llama"}])");
      }
      if (r.target == "/velmora/workers.php?action=invoke") {
        return HttpStubReply::Status(200, R"({"ok":true,"output":"worked"})");
      }
      if (r.target == "/velmora/tools.php?action=run") return HttpStubReply::Status(200, tool_answer);
      if (r.target == "/velmora/library.php") return HttpStubReply::Status(200, "{\"ok\":true}");
      return HttpStubReply::Status(404, "<html>not here</html>");
    });
    // The base URL ends in a slash here, yet the expected targets have a single one, as in
    // /velmora/search.php; the engine must not double it.
    env["VELMORA_BASE_URL"] = stub->Url("/velmora/");
  }
  // Gives the first match in order of arrival. Without a match the result is an empty request, so
  // a comparison in the test fails with a readable message.
  HttpStubRequest Find(const std::string& prefix) const {
    for (const HttpStubRequest& r : stub->Requests()) {
      if (r.target.starts_with(prefix)) return r;
    }
    return {};
  }
};

TEST_F(WebCrud, FetchCarriesTheInternalHeadersWhenBothAreSet) {
  const vt::RunResult r = Crud("%%FETCH:https://example.org/a b%%\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[CRUD:INFO] FETCH https://example.org/a b:\npage text\n\n");
  HttpStubRequest req = Find("/velmora/search.php");
  // Colon, slash and space are all percent-encoded; the space becomes %20 and not a plus sign.
  EXPECT_EQ(req.target, "/velmora/search.php?action=fetch&url=https%3A%2F%2Fexample.org%2Fa%20b");
  EXPECT_EQ(req.Header("X-Velmora-Internal"), kKey);
  EXPECT_EQ(req.Header("X-Velmora-User"), "alice");

  // The key stays set while the user is empty. The pair counts as a unit, so neither header may
  // carry a value.
  env["VELMORA_INTERNAL_USER"] = "";
  Crud("%%FETCH:x%%\n");
  // Find would return the request of the first run again, so the newest one is taken directly.
  req = stub->Requests().back();
  EXPECT_EQ(req.Header("X-Velmora-Internal"), "");
  EXPECT_EQ(req.Header("X-Velmora-User"), "");
}

TEST_F(WebCrud, WorkerPostsTheCompactBody) {
  // The first two colons separate the provider and the task. The rest is the prompt, so its own
  // colon stays in the text.
  const vt::RunResult r = Crud("%%WORKER:groq:summarise:a \"quoted\" prompt: with colon%%\n");
  EXPECT_EQ(r.exit_code, 0);
  // The reply names no model: "llama" comes from the stub's models answer for groq. The quotes in
  // the prompt must arrive escaped.
  EXPECT_EQ(
      Find("/velmora/workers.php?action=invoke").body,
      R"({"provider":"groq","model":"llama","task":"summarise","prompt":"a \"quoted\" prompt: with colon","extra":{}})");
  // The bytes C2 B7 are the middle dot in UTF-8.
  EXPECT_EQ(r.out,
            "[CRUD:INFO] WORKER groq \xC2\xB7 llama \xC2\xB7 text:\nworked\n"
            "[CRUD:OK] %%WORKER_RESULT:groq:text:done%%\n");
}

TEST_F(WebCrud, RefusedToolAnswerKeepsEarlierFiles) {
  // 12.5 is valid JSON but not an integer, and that alone must end the run.
  tool_answer = R"({"ok":true,"output":"x","elapsed_ms":12.5})";
  const vt::RunResult r = Crud("%%CREATE:kept.txt%%\nkept\n%%END%%\n%%TOOL:lint:fast:src|--fix%%\n%%MKDIR:after%%\n");
  EXPECT_EQ(r.exit_code, 9);
  // The CREATE has been carried out, yet its success line is missing: the output gathered so far
  // is not printed when the run ends with 9.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a number that is not an integer\n");
  EXPECT_EQ(vt::ReadAll(P("kept.txt")), "kept\n");
  EXPECT_FALSE(fs::exists(P("after")));
  // The command splits at colons into tool, preset and input, and the "|" parts the input from the
  // extra arguments. The project name is the default of Crud.
  EXPECT_EQ(Find("/velmora/tools.php").body,
            R"({"tool":"lint","preset":"fast","input":"src","extra_args":"--fix","project":"demo"})");
}

TEST_F(WebCrud, ProjectLibraryIndexCannotReadOutside) {
  root.Write("sibling/secret.txt", "SECRET");
  // One entry uses file_path and the other path, so both fields are covered. Both files exist, so
  // a refusal cannot be explained by a missing file.
  root.Write("project/library_index.json", R"({"library":[{"title":"Passwd","file_path":"/etc/passwd"},)"
                                           R"({"title":"Secret","path":")" +
                                               sibling + R"(/secret.txt"}]})");
  const vt::RunResult r = Crud("%%LIB:passwd%%\n%%LIB:secret%%\n");
  EXPECT_EQ(r.exit_code, 0);
  // The lower-case query finds the entry and the answer shows the stored title, so the index
  // itself is read. Just the paths in it are treated as if nothing were stored.
  EXPECT_EQ(r.out, "[CRUD:INFO] LIB \"Passwd\":\n[CRUD:ERR] LIB \"Passwd\"" + vt::kSpacedDash +
                       "nothing stored to read (no file, path or url)\n\n"
                       "[CRUD:INFO] LIB \"Secret\":\n[CRUD:ERR] LIB \"Secret\"" +
                       vt::kSpacedDash + "nothing stored to read (no file, path or url)\n\n");
}

// The project's index is the agent's to write: one reached through a link
// is not read at all, wherever the link leads.
TEST_F(WebCrud, ProjectLibraryIndexThroughALinkIsNotRead) {
  root.Write("sibling/secret.txt", "SECRET");
  // A valid index with a matching title: had it been read through the link, the answer would show
  // "Secret" instead of "no entry found" with the query's own spelling.
  const std::string outside_index = root.Write(
      "sibling/library_index.json", R"({"library":[{"title":"Secret","file_path":")" + sibling + R"(/secret.txt"}]})");
  const std::string magic = "/proc/self/root" + outside_index;
  for (const std::string& target : {outside_index, magic}) {
    // Removes the link from the round before, not its target; in the first round there is nothing
    // to remove, which is not an error.
    fs::remove(P("library_index.json"));
    fs::create_symlink(target, P("library_index.json"));
    const vt::RunResult r = Crud("%%LIB:secret%%\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[CRUD:ERR] LIB \"secret\"" + vt::kSpacedDash + "no entry found\n\n") << target;
  }
}

TEST_F(WebCrud, ProposeBlock) {
  const vt::RunResult r = Crud("%%PROPOSE:source%%\ntitle: Docs\nnotes: n\ncontent: https://docs.example\n%%END%%\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[CRUD:OK] PROPOSE source: \"Docs\"" + vt::kSpacedDash + "pending approval\n");
  const HttpStubRequest req = Find("/velmora/library.php");
  // The block has no lang line, so the field is sent as an empty string. Proposer and project are
  // the default agent and name of Crud.
  EXPECT_EQ(req.body, R"({"action":"proposal_add","propose_kind":"source","proposer":"claude","project":"demo",)"
                      R"("payload":{"title":"Docs","lang":"","notes":"n","content":"https://docs.example"}})");
  EXPECT_EQ(req.Header("X-Velmora-User"), "alice");
}

}  // namespace
