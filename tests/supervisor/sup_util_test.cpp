/*
 * Checks the helpers for text, files and time: variable expansion, names made fit for files,
 * atomic writes, log rotation and local time. Tests that touch files make a temp dir of their own,
 * so they share no files. Some change the state of the whole process for a while: the umask is put
 * back by hand and the time zone is held by a guard. The file helpers are tested for what they
 * leave on disk after a failure as well as for their result.
 */
#include "sup_util.hpp"

#include "support/test_support.hpp"
#include "tz_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

using vt::ModeOf;

// "yyyy-mm-dd hh:nn:ss"
bool IsStamp(const std::string& s) {
  // Each d stands for any digit; the other characters must match as they are.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can have, hence the cast.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(ExpandVars, ReplacesReferences) {
  ::setenv("VLM_SUP_TEST_VAR", "/env/value", 1);
  // Names match in any letter case. The last entry has the odd name "a${b" and shows how far a
  // reference reaches.
  const std::vector<std::string> vars = {"STATE=/var/lib/x", "empty=", "a${b=weird"};
  // In "${a${b}}" the first closing brace ends the reference, so the name is "a${b" and its value
  // "weird"; the second brace stays as text. A reference that is never closed is kept unchanged,
  // while an unknown name becomes empty.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"${STATE}/logs", "/var/lib/x/logs"},
      {"${state}/logs", "/var/lib/x/logs"},
      {"${ENV:VLM_SUP_TEST_VAR}/x", "/env/value/x"},
      {"${env:VLM_SUP_TEST_VAR}", ""},  // lower-case prefix is a plain variable name
      {"${ENV:VLM_SUP_TEST_UNSET_VAR}!", "!"},
      {"<${nowhere}>", "<>"},
      {"${empty}", ""},
      {"cost $5 and $ {x}", "cost $5 and $ {x}"},
      {"${open", "${open"},
      {"$", "$"},
      {"${a${b}}", "weird}"},
      {"${STATE}${STATE}", "/var/lib/x/var/lib/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.text, &vars), c.want) << c.text;
  // Without a list of variables a reference is still replaced, by nothing.
  EXPECT_EQ(ExpandVars("${STATE}/y", nullptr), "/y");
  // An expanded value is never scanned again.
  const std::vector<std::string> nested = {"A=${B}", "B=loop"};
  EXPECT_EQ(ExpandVars("${A}", &nested), "${B}");
}

TEST(SafeName, ReplacesEveryOtherByte) {
  EXPECT_EQ(SafeName("my web/api"), "my_web_api");
  // Works on bytes, not letters: three letters of two bytes each in UTF-8 give six underscores.
  EXPECT_EQ(SafeName("\xc3\xa4\xc3\xb6\xc3\xbc"), "______");
  EXPECT_EQ(SafeName("web-1.2_x"), "web-1.2_x");
  EXPECT_EQ(SafeName(""), "");
  // Dots are kept but the slash is not, so the name cannot lead into another folder.
  EXPECT_EQ(SafeName("../etc"), ".._etc");
}

TEST(WriteFileAtomic, ReplacesContentWithTheModeDespiteUmask) {
  vt::TempDir dir;
  const std::string path = dir.File("state.json");
  // This mask would cut 0644 down to 0600 for a newly created file, so the test passes only if the
  // mode is set regardless of it.
  const mode_t old_mask = ::umask(077);
  std::string error;
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0644, error)) << error;
  EXPECT_EQ(vt::ReadAll(path), "first\n");
  EXPECT_EQ(ModeOf(path), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600, error)) << error;
  ::umask(old_mask);
  EXPECT_EQ(vt::ReadAll(path), "");
  EXPECT_EQ(ModeOf(path), 0600);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file stays behind";
}

TEST(WriteFileAtomic, StaleTemporaryAndPlantedLinkAreNotFollowed) {
  vt::TempDir dir;
  const std::string path = dir.File("token");
  // The name WriteFileAtomic uses for its temporary: a dot, the target's name and the process id.
  // If that scheme changes, the link below no longer stands in its way and the test proves
  // nothing.
  const std::string tmp = dir.File(".token." + std::to_string(::getpid()) + ".tmp");
  const std::string victim = dir.Write("victim", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  std::string error;
  ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600, error)) << error;
  EXPECT_EQ(vt::ReadAll(path), "secret");
  EXPECT_EQ(vt::ReadAll(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST(WriteFileAtomic, FailuresAreReportedAndLeaveNoTemporary) {
  vt::TempDir dir;
  std::string error;
  // The parent folder is not created here, unlike in AppendLogLine.
  EXPECT_FALSE(WriteFileAtomic(dir.File("missing/state.json"), "x", 0600, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  // Renaming over a non-empty folder fails: the old content stays, the
  // temporary goes.
  const std::string target = dir.File("busy");
  dir.Write("busy/inside", "old");
  EXPECT_FALSE(WriteFileAtomic(target, "new", 0600, error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  EXPECT_EQ(vt::ReadAll(target + "/inside"), "old");
  EXPECT_FALSE(fs::exists(dir.File(".busy." + std::to_string(::getpid()) + ".tmp")));
}

TEST(RotateLog, ShiftsOldFilesAndKeepsAtMostKeep) {
  vt::TempDir dir;
  const std::string log = dir.File("svc.log");
  // One byte over the limit of 1, which is counted in units of 1024 bytes.
  const std::string big(1025, 'x');
  dir.Write("svc.log", big);
  dir.Write("svc.log.1", "one");
  dir.Write("svc.log.2", "two");
  dir.Write("svc.log.3", "three");
  // Keeps three old files: each moves up by one, and the former .3 with "three" drops out.
  RotateLog(log, 1, 3);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(vt::ReadAll(log + ".1"), big);
  EXPECT_EQ(vt::ReadAll(log + ".2"), "one");
  EXPECT_EQ(vt::ReadAll(log + ".3"), "two");
  EXPECT_FALSE(fs::exists(log + ".4"));

  // The log itself was moved away, so this line starts a new file.
  AppendLogLine(log, "fresh", 1, 3);
  EXPECT_EQ(vt::Lines(vt::ReadAll(log)).size(), 1u);
}

TEST(RotateLog, LeavesFilesAtOrBelowTheLimitAndWithLimitZero) {
  vt::TempDir dir;
  // Exactly at the limit, so it is not rotated yet.
  const std::string log = dir.Write("a.log", std::string(1024, 'x'));
  RotateLog(log, 1, 3);
  EXPECT_TRUE(fs::exists(log));
  vt::WriteAll(log, std::string(5000, 'x'));
  // A limit of zero or less turns rotation off, however large the file is.
  RotateLog(log, 0, 3);
  RotateLog(log, -1, 3);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".1"));
  RotateLog(dir.File("absent.log"), 1, 3);
  EXPECT_FALSE(fs::exists(dir.File("absent.log.1")));
}

TEST(AppendLogLine, CreatesFoldersAndStampsLines) {
  vt::TempDir dir;
  const std::string log = dir.File("a/b/supervisor.log");
  AppendLogLine(log, "started", 2048, 3);
  AppendLogLine(log, "second line", 2048, 3);
  const auto lines = vt::Lines(vt::ReadAll(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsStamp(lines[0].substr(0, 19))) << lines[0];
  // The stamp takes 19 characters, and two spaces separate it from the text.
  EXPECT_EQ(lines[0].substr(19), "  started");
  EXPECT_EQ(lines[1].substr(19), "  second line");
}

TEST(AppendLogLine, UnwritablePathIsSilentlyIgnored) {
  vt::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  AppendLogLine(file + "/sub/x.log", "lost", 1, 3);  // parent is a file
  AppendLogLine(dir.path(), "lost", 1, 3);           // the path is a folder
  EXPECT_EQ(vt::ReadAll(file), "x");
}

TEST(LocalTime, FormatsAndConvertsInTheLocalZone) {
  const TzGuard tz(kCentralEurope);
  using namespace std::chrono;
  // The first two instants in March are one second apart, but local time goes from 01:59:59 to
  // 03:00:00, as the offset changes from one hour to two. The others cover the epoch, a leap day
  // and a year that has already turned locally.
  struct Case {
    int64_t unix_s;
    const char* local;
  } cases[] = {
      {0, "1970-01-01 01:00:00"},          {1711846799, "2024-03-31 01:59:59"},  // last second of winter time
      {1711846800, "2024-03-31 03:00:00"},                                       // the clock jumps an hour
      {1709164800, "2024-02-29 01:00:00"}, {1735689599, "2025-01-01 00:59:59"},
  };
  for (const auto& c : cases) {
    const TLocalTime t = LocalFromUnix(c.unix_s);
    EXPECT_EQ(FormatLocalTime(t), c.local) << c.unix_s;
    EXPECT_EQ(UnixFromLocal(t), c.unix_s) << c.local;
  }
  // The clock may move on between the calls, so the converted time is held between two readings
  // and not compared for equality.
  const int64_t before = UnixNow();
  const int64_t now = UnixFromLocal(LocalNow());
  EXPECT_LE(before, now);
  EXPECT_LE(now, UnixNow());
  EXPECT_TRUE(IsStamp(NowStamp()));
}

}  // namespace
