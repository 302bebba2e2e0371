/*
 * Exercises a guard that compares the files below a root with the SHA-256 digests in a manifest,
 * reports differences and can put kept copies back. The Guard helper sets up the root, kept
 * copies, manifest, log and flag file in one temporary folder; a test then damages one of them,
 * calls Check and reads the returned count, the log lines, the flag file and the runner's
 * counters. A check usually comes before the damage, so that the intact state has been seen first.
 * The later tests go to CopyFileAtomic, the tick interval and the set of runners directly.
 */
#include "sup_guard.hpp"

#include "common/sha256.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

namespace {

namespace fs = std::filesystem;

// A guarded root with a manifest, a kept-copy folder, and the guard's log
// and flag file, all in one temporary folder.
struct Guard {
  vt::TempDir dir;
  std::unique_ptr<TGuardRunner> runner;
  std::vector<std::string> errors;

  explicit Guard(const std::string& restore = "none") {
    TGuardDef d;
    d.name = "g";
    d.root = dir.File("root");
    d.manifest = dir.File("manifest.json");
    d.log = dir.File("logs/guard.log");
    d.flag_file = dir.File("state/flag.json");
    d.restore = restore;
    // The trailing slash is deliberate: the restore tests expect messages that name "keep/a", with
    // a single slash.
    d.restore_from = dir.File("keep") + "/";
    d.interval_s = 5;
    // Only the root is made here; the folders of the log and the flag file are left for the runner
    // to create.
    fs::create_directories(d.root);
    // The callback holds the address of this Guard, so the object must stay where it was built for
    // as long as the runner lives.
    runner = std::make_unique<TGuardRunner>(d, [this](const std::string& e) { errors.push_back(e); });
  }
  TGuardRunner& R() { return *runner; }
  // Writes the file below the root and its kept copy, and lists it.
  void Add(const std::string& rel, const std::string& content, const std::string& extra = "") {
    dir.Write("root/" + rel, content);
    dir.Write("keep/" + rel, content);
    // Entries pile up over the calls and the whole manifest is written anew each time, so a name
    // should be added once only. The name passes through WriteJsonString because one test uses a
    // quote and a backslash in it.
    files_ += std::string(files_.empty() ? "" : ",") + WriteJsonString(rel) + ":\"" + Sha256Hex(content) + "\"";
    WriteManifest(extra);
  }
  void WriteManifest(const std::string& extra = "") {
    vt::WriteAll(R().Def.manifest, "{\"version\":\"1\",\"files\":{" + files_ + "}" + extra + "}");
  }
  std::string Root(const std::string& rel) const { return dir.File("root/" + rel); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    // The first 21 characters of a line are cut off so that the rest begins at "[g]" and can be
    // compared exactly. A shorter line would make substr throw.
    for (const auto& l : vt::Lines(vt::ReadAll(dir.File("logs/guard.log")))) out.push_back(l.substr(21));
    return out;
  }
  size_t Count(const std::string& part) const {
    const auto lines = LogLines();
    // Counts lines that contain the text, not occurrences within a line.
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
  std::string Flag() const { return vt::ReadAll(dir.File("state/flag.json")); }

 private:
  std::string files_;
};

// Rewrites a file so that its stamp changes even within one clock tick.
void Change(const std::string& path, const std::string& content) {
  // Renaming a new file over the old one brings a new inode, which tells "A" from "B" even with
  // equal size and time. It also replaces whatever stood at the path and does not write into it.
  const std::string tmp = path + ".new";
  vt::WriteAll(tmp, content);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

TEST(GuardManifest, MissingInvalidAndWronglyTypedAreLoggedOncePerVersion) {
  Guard g;
  g.dir.Write("root/a", "A");
  // Three checks without a manifest give one log line and no violation, even though a file lies in
  // the root.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.R().Check(), 0);
  EXPECT_EQ(g.LogLines(), std::vector<std::string>{"[g] manifest not found: " + g.R().Def.manifest +
                                                   " (nothing is checked until it exists)"});
  g.Add("a", "A");
  g.R().Check();
  EXPECT_EQ(g.LogLines().back(), "[g] manifest loaded: 1 files, root " + g.R().Def.root + ", restore=none");
  EXPECT_EQ(g.R().Files, 1);

  // The first text is JSON cut short, the second is valid JSON of the wrong kind. Each has its own
  // message, chosen below by the first character.
  for (const char* bad : {"{\"files\": {\"a\": ", "[\"a\"]"}) {
    Change(g.R().Def.manifest, bad);
    const size_t before = g.LogLines().size();
    g.R().Check();
    g.R().Check();
    ASSERT_EQ(g.LogLines().size(), before + 1) << bad;
    EXPECT_EQ(g.LogLines().back().rfind(
                  bad[0] == '{' ? "[g] manifest is not valid JSON: " : "[g] manifest is not a JSON object", 0),
              0u)
        << g.LogLines().back();
    EXPECT_EQ(g.R().Files, 1) << "the entries read before stay in force";
    Change(g.Root("a"), "B");
    // The entry for a can only come from the manifest read earlier, so a count of 1 proves it is
    // still in use. The file is then put back so that the next round starts intact.
    EXPECT_EQ(g.R().Check(), 1) << bad;
    Change(g.Root("a"), "A");
    EXPECT_EQ(g.R().Check(), 0);
  }
  ::unlink(g.R().Def.manifest.c_str());
  g.R().Check();
  // A manifest that is gone drops its entries, unlike one that is broken, and is logged again
  // because it had been there in between.
  EXPECT_EQ(g.R().Files, 0);
  EXPECT_EQ(g.Count("manifest not found"), 2u);
}

TEST(GuardManifest, UnsafeEntriesAreSkippedAndDigestsCompareInLowerCase) {
  Guard g;
  g.dir.Write("root/ok", "x");
  std::string upper = Sha256Hex("x");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // This manifest has no "files" object; the names stand at the top level, which is accepted too.
  // Of the five entries, the absolute path, the one with "..", the empty name and the digest that
  // is a number are left out, so one remains.
  vt::WriteAll(g.R().Def.manifest,
               "{\"ok\":\"" + upper + "\",\"/etc/passwd\":\"00\",\"a/../b\":\"00\",\"\":\"00\",\"n\":5}");
  EXPECT_EQ(g.R().Check(), 0);
  EXPECT_EQ(g.R().Files, 1);
  EXPECT_EQ(g.R().Violations, 0);
}

TEST(GuardCheck, ChangedFileIsReportedOncePerStateWithAFlagFile) {
  Guard g;
  g.Add("a.txt", "one");
  g.Add("sub/b.txt", "two");
  EXPECT_EQ(g.R().Check(), 0);
  EXPECT_EQ(g.R().Known.size(), 2u);
  const std::string expected = Sha256Hex("two");

  Change(g.Root("sub/b.txt"), "tampered");
  EXPECT_EQ(g.R().Check(), 1);
  // The second check still returns 1, but the state is already reported: there is one log line,
  // and Violations stays at 1.
  EXPECT_EQ(g.R().Check(), 1);
  EXPECT_EQ(g.Count("CHANGED"), 1u);
  EXPECT_EQ(g.LogLines().back(), "[g] CHANGED  sub/b.txt  sha=" + Sha256Hex("tampered").substr(0, 12) +
                                     "  expected=" + expected.substr(0, 12));
  const std::string flag = g.Flag();
  ASSERT_EQ(std::count(flag.begin(), flag.end(), '\n'), 1);
  // The opening text takes 15 characters and the time 19, so the rest begins at index 34. The date
  // has 10 characters, which puts the T at 15 + 10 = 25.
  EXPECT_EQ(flag.substr(0, 15), "{\"changed_at\":\"");
  EXPECT_EQ(flag.substr(34), "\",\"guard\":\"g\",\"file\":\"sub/b.txt\",\"event\":\"CHANGED\",\"restored\":false}\n");
  EXPECT_EQ(flag[25], 'T');
  struct stat st {};
  ASSERT_EQ(::stat(g.dir.File("state/flag.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(g.R().Violations, 1);
  EXPECT_EQ(g.R().LastViolation, "CHANGED sub/b.txt");

  // Other wrong content is a new state and is reported again. Once the right content is back, the
  // entry in Reported goes away, so later damage would count as new.
  Change(g.Root("sub/b.txt"), "tampered again");
  g.R().Check();
  EXPECT_EQ(g.Count("CHANGED"), 2u);
  Change(g.Root("sub/b.txt"), "two");
  EXPECT_EQ(g.R().Check(), 0);
  EXPECT_EQ(g.Count("CHANGED"), 2u);
  EXPECT_EQ(g.R().Reported.count("sub/b.txt"), 0u);
  // One check before the damage, two on the first change, one on the second and one after the
  // repair.
  EXPECT_EQ(g.R().Checks, 5);
  EXPECT_EQ(g.R().Restored, 0);
}

TEST(GuardCheck, MissingFileIsReportedOnceAndCountedEveryCheck) {
  Guard g;
  g.Add("a", "A");
  g.R().Check();
  ::unlink(g.Root("a").c_str());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.R().Check(), 1);
  EXPECT_EQ(g.Count("MISSING"), 1u);
  EXPECT_EQ(g.LogLines().back(), "[g] MISSING  a  sha=missing  expected=" + Sha256Hex("A").substr(0, 12));
  EXPECT_NE(g.Flag().find("\"event\":\"MISSING\",\"restored\":false}"), std::string::npos);
  g.dir.Write("root/a", "A");
  EXPECT_EQ(g.R().Check(), 0);
  ::unlink(g.Root("a").c_str());
  g.R().Check();
  // The intact check in between cleared the report, so the same loss is logged a second time.
  EXPECT_EQ(g.Count("MISSING"), 2u) << "seen intact in between";
}

// Runs the check on a thread of its own; a check still blocked after a few
// seconds is freed by opening every FIFO for writing, and counts as -2.
int CheckWithin(Guard& g, const std::vector<std::string>& fifos) {
  // Opening a FIFO for reading waits until a writer opens it. The check therefore runs on another
  // thread, and the test can fail after three seconds where it would otherwise hang.
  auto check = std::async(std::launch::async, [&] { return g.R().Check(); });
  if (check.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return check.get();
  for (const std::string& fifo : fifos) {
    // With O_NONBLOCK this open fails at once when no reader is waiting, so the rescue cannot
    // block either. Closing the descriptor then gives the reader an end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  check.get();
  return -2;
}

TEST(GuardCheck, AFifoInAFilesPlaceIsAChangeAndNeverBlocks) {
  Guard g("copy");
  g.Add("a", "A");
  g.Add("b", "B");
  EXPECT_EQ(g.R().Check(), 0);
  ::unlink(g.Root("a").c_str());
  ASSERT_EQ(::mkfifo(g.Root("a").c_str(), 0600), 0);
  ::unlink((g.dir.File("keep/b")).c_str());
  ASSERT_EQ(::mkfifo(g.dir.File("keep/b").c_str(), 0600), 0);
  Change(g.Root("b"), "tampered");
  // Both files count as changed, a for being a FIFO and b for its content, and a still counts
  // although it is restored in the same check.
  EXPECT_EQ(CheckWithin(g, {g.Root("a"), g.dir.File("keep/b")}), 2);
  // The digest is empty because no content is read from a FIFO.
  EXPECT_EQ(g.Count("CHANGED  a  sha=  expected="), 1u);
  EXPECT_EQ(g.Count("RESTORED a"), 1u) << "the FIFO is replaced by the kept copy";
  struct stat st {};
  ASSERT_EQ(::lstat(g.Root("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(g.Count("RESTORE FAILED b: no kept copy"), 1u) << "a FIFO is no kept copy";
}

TEST(GuardManifest, AFifoAtTheManifestPathIsLoggedAndNeverBlocks) {
  Guard g;
  ASSERT_EQ(::mkfifo(g.R().Def.manifest.c_str(), 0600), 0);
  EXPECT_EQ(CheckWithin(g, {g.R().Def.manifest}), 0);
  EXPECT_EQ(g.Count("manifest cannot be read: " + g.R().Def.manifest + " is not a regular file"), 1u);
  // The pass counts as a check even though no manifest could be read.
  EXPECT_EQ(g.R().Checks, 1);
}

TEST(GuardRestore, PutsBackChangedAndMissingFilesFromTheKeptCopy) {
  Guard g("copy");
  g.Add("a", "A");
  // The nested path makes the restore create both missing folders again before it can write the
  // file.
  g.Add("deep/er/b", "B");
  ::chmod(g.dir.File("keep/a").c_str(), 04750);
  g.R().Check();

  Change(g.Root("a"), "evil");
  fs::remove_all(g.Root("deep"));
  // The changed file counts although it was put back, while the restored missing one does not,
  // hence 1. The Violations counter below takes in both and reaches 2.
  EXPECT_EQ(g.R().Check(), 1) << "a missing file put back is no violation of this check";
  EXPECT_EQ(vt::ReadAll(g.Root("a")), "A");
  EXPECT_EQ(vt::ReadAll(g.Root("deep/er/b")), "B");
  EXPECT_EQ(g.Count("RESTORED"), 2u);
  EXPECT_EQ(g.Count("[g] RESTORED a"), 1u);
  EXPECT_EQ(g.R().Restored, 2);
  EXPECT_EQ(g.R().Violations, 2);
  EXPECT_NE(g.Flag().find("\"file\":\"deep/er/b\",\"event\":\"MISSING\",\"restored\":true}"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(g.Root("a").c_str(), &st), 0);
  // The kept copy was given mode 04750; the permission bits 0750 come across and the set-user-id
  // bit does not.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "set-id bits are not restored";

  const size_t lines = g.LogLines().size();
  // The restored files must pass as intact, with no further log line; otherwise each check would
  // report the guard's own writes.
  EXPECT_EQ(g.R().Check(), 0);
  EXPECT_EQ(g.LogLines().size(), lines);
  EXPECT_TRUE(g.errors.empty());
  EXPECT_EQ(
      g.R().StatusJson().dump(),
      "{\"name\":\"g\",\"enabled\":true,\"files\":2,\"checks\":3,\"violations\":2,\"restored\":2,\"last_check\":" +
          std::to_string(g.R().LastCheck) + ",\"last_violation\":\"MISSING deep/er/b\"}");
}

TEST(GuardRestore, RefusalsAndFailuresLeaveTheDamagedFile) {
  struct Case {
    const char* what;
    std::function<void(Guard&)> spoil;
    std::string line;
  } cases[] = {
      {"kept copy differs", [](Guard& g) { vt::WriteAll(g.dir.File("keep/a"), "other"); },
       "[g] RESTORE REFUSED a: the kept copy does not match the manifest (" + Sha256Hex("other").substr(0, 12) +
           " vs " + Sha256Hex("A").substr(0, 12) + ")"},
      {"no kept copy", [](Guard& g) { ::unlink(g.dir.File("keep/a").c_str()); }, ""},
  };
  // Taken by non-const reference because the second case gets its expected line inside the loop:
  // it holds a path in the temporary folder, known only once the Guard exists.
  for (auto& c : cases) {
    Guard g("copy");
    g.Add("a", "A");
    g.R().Check();
    c.spoil(g);
    if (c.line.empty()) c.line = "[g] RESTORE FAILED a: no kept copy at " + g.dir.File("keep/a");
    Change(g.Root("a"), "evil");
    EXPECT_EQ(g.R().Check(), 1) << c.what;
    EXPECT_EQ(g.LogLines().back(), c.line) << c.what;
    EXPECT_EQ(vt::ReadAll(g.Root("a")), "evil") << c.what;
    EXPECT_EQ(g.R().Restored, 0);
    g.R().Check();
    // "RESTORE" matches refusals and failures alike, so one line after two checks means the second
    // check logged no further attempt.
    EXPECT_EQ(g.Count("RESTORE"), 1u) << "a state is reported once";
  }
}

TEST(GuardRestore, ASymlinkedFolderInsideTheRootCannotRedirectTheWrite) {
  Guard g("copy");
  g.Add("sub/f", "F");
  g.R().Check();
  // The folder becomes a link to a place outside the root holding a
  // different file of the same name.
  const std::string outside = g.dir.File("outside");
  g.dir.Write("outside/f", "outside content");
  fs::remove_all(g.Root("sub"));
  fs::create_directory_symlink(outside, g.Root("sub"));
  // Through the link, root/sub/f now reads the outside file, whose digest differs, so it counts as
  // changed and a restore is attempted.
  EXPECT_EQ(g.R().Check(), 1);
  EXPECT_EQ(vt::ReadAll(outside + "/f"), "outside content");
  EXPECT_EQ(g.Count("RESTORE REFUSED sub/f: " + g.Root("sub/f") + " leads outside the guarded root"), 1u)
      << vt::ReadAll(g.dir.File("logs/guard.log"));
  EXPECT_EQ(g.R().Restored, 0);
  EXPECT_EQ(vt::ReadAll(outside + "/f"), "outside content");
  // Refusing must come before any writing: not even the temporary file, named after the target and
  // the pid, may be left in the outside folder.
  EXPECT_FALSE(fs::exists(outside + "/.f." + std::to_string(::getpid()) + ".tmp"));
}

TEST(GuardRestore, ALinkAsTheFileItselfIsReplacedNotWrittenThrough) {
  Guard g("copy");
  g.Add("f", "F");
  g.R().Check();
  const std::string outside = g.dir.Write("outside", "keep me");
  ::unlink(g.Root("f").c_str());
  ASSERT_EQ(::symlink(outside.c_str(), g.Root("f").c_str()), 0);
  // Here the folder lies within the root and only the last name is a link, so the restore goes
  // ahead. It has to replace the link; writing through it would overwrite the file outside.
  EXPECT_EQ(g.R().Check(), 1);
  EXPECT_EQ(vt::ReadAll(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(g.Root("f")));
  EXPECT_EQ(vt::ReadAll(g.Root("f")), "F");
  EXPECT_EQ(g.R().Restored, 1);
}

TEST(GuardCopy, CopyFileAtomicOutcomes) {
  vt::TempDir dir;
  const std::string root = dir.File("root");
  fs::create_directories(root + "/plain");
  dir.Write("root/file", "x");
  const std::string source = dir.Write("src", "content", 0640);
  std::string error;
  // Missing folders on the way to the target are created, and the source's mode 0640 is carried
  // over.
  EXPECT_EQ(CopyFileAtomic(source, root, "new/deeper/t", error), crOk) << error;
  EXPECT_EQ(vt::ReadAll(root + "/new/deeper/t"), "content");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/new/deeper/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(CopyFileAtomic(dir.File("none"), root, "t", error), crNoSource);
  EXPECT_EQ(CopyFileAtomic(dir.path(), root, "t", error), crNoSource) << "a folder is no source";
  // The relative name decides: one that climbs with ".." or starts at "/" is refused as outside,
  // while the two obstacles within the root below count as failed writes.
  EXPECT_EQ(CopyFileAtomic(source, root, "../t", error), crOutsideRoot);
  EXPECT_EQ(CopyFileAtomic(source, root, "/t", error), crOutsideRoot);
  EXPECT_EQ(CopyFileAtomic(source, root, "file/t", error), crWriteFailed) << "a file on the way";
  EXPECT_EQ(CopyFileAtomic(source, root, "plain", error), crWriteFailed) << "a folder as the target";
  // A leading "./" and a doubled slash are harmless and lead to plain/u.
  EXPECT_EQ(CopyFileAtomic(source, root, "./plain//u", error), crOk);
  EXPECT_EQ(vt::ReadAll(root + "/plain/u"), "content");
}

TEST(GuardFlag, NamesAreEscapedAndWriteErrorsReported) {
  Guard g;
  const std::string rel = "q\"b\\s";
  g.Add(rel, "x");
  g.R().Check();
  Change(g.Root(rel), "y");
  g.R().Check();
  EXPECT_NE(g.Flag().find("\"file\":\"q\\\"b\\\\s\""), std::string::npos) << g.Flag();

  // The flag file's folder would have to be root/x, which is a file, so it cannot be created.
  g.R().Def.flag_file = g.dir.File("root/x/flag.json");  // x is a file
  g.dir.Write("root/x", "");
  // The content "y" has been reported already; only a new state leads to another attempt to write
  // the flag file, whose failure arrives through the error callback.
  Change(g.Root(rel), "z");
  g.R().Check();
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_EQ(g.errors[0].rfind("guard \"g\": cannot write the flag file: ", 0), 0u) << g.errors[0];
}

TEST(GuardTick, ChecksOnTheFirstTickThenEveryInterval) {
  Guard g;
  g.Add("a", "A");
  EXPECT_TRUE(g.R().Tick(1000));
  // The interval is 5 s, so after the tick at 1000 the next check is due at 6000; 5999 is one
  // millisecond early and leaves the counter alone.
  EXPECT_FALSE(g.R().Tick(5999));
  EXPECT_TRUE(g.R().Tick(6000));
  EXPECT_EQ(g.R().Checks, 2);
  g.R().Def.enabled = false;
  EXPECT_FALSE(g.R().Tick(60000));
  EXPECT_EQ(g.R().Check(), 0) << "a direct check runs all the same";
}

TEST(GuardApply, UnchangedRunnersKeepTheirCounters) {
  auto def = [](const std::string& name, int interval) {
    TGuardDef d;
    d.name = name;
    // The root and the manifest do not exist, which is enough here: a check still raises the
    // counter, and only that is compared.
    d.root = "/nonexistent";
    d.manifest = "/nonexistent/m.json";
    d.log = "/dev/null";
    d.interval_s = interval;
    return d;
  };
  TGuards guards;
  std::vector<TGuardDef> defs{def("a", 5), def("b", 5), def("c", 5)};
  guards.Apply(defs);
  EXPECT_TRUE(defs.empty());
  guards.CheckAll();
  const TGuardRunner* a = guards.Runners()[0].get();
  // In this list b has another interval, a is unchanged but in second place, c is gone and d is
  // new.
  defs = {def("b", 9), def("a", 5), def("d", 5)};
  guards.Apply(defs);
  ASSERT_EQ(guards.Runners().size(), 3u);
  // The runners follow the order of the new list, and a moves to index 1 as the same object with
  // its one check. The changed b gets a new runner and begins at 0.
  EXPECT_EQ(guards.Runners()[1].get(), a);
  EXPECT_EQ(guards.Runners()[1]->Checks, 1);
  EXPECT_EQ(guards.Runners()[0]->Checks, 0) << "a changed guard starts afresh";
  EXPECT_EQ(guards.Runners()[0]->Def.interval_s, 9);
  const Json status = guards.StatusJson();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[2]["name"], "d");
}

}  // namespace
