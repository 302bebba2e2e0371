/*
 * Checks how access log lines are formatted, written and rotated, mostly by reading back the files
 * in a temporary folder. FormatAccessLogLine is tested alone with a fixed time, while the
 * AccessLog tests call PrepareAccessLog first and then WriteAccessLog. That setup is shared by the
 * whole process, so the fixture switches logging off after each test. The last test forks children
 * that inherit one setup and write to the same file.
 */
#include "srv_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// "yyyy-mm-dd hh:nn:ss " and then `rest`.
bool StampedLine(const std::string& line, const std::string& rest) {
  // A d stands for one digit and other characters for themselves; the stamp with its space is 20
  // characters long.
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == rest;
}

// Sets the process's time zone to UTC for the life of the object, so that a fixed time formats the
// same on any machine.
class UtcZone {
 public:
  UtcZone() {
    const char* old = std::getenv("TZ");
    // Kept apart from the text, because an unset TZ and an empty one are different settings to put
    // back.
    had_ = old != nullptr;
    // Copied, since the setenv below may make the pointer from getenv invalid.
    if (had_) old_ = old;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  ~UtcZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Logging state is process-wide; every test starts from "no log".
class AccessLog : public ::testing::Test {
 protected:
  // An empty path turns logging off. This runs before the temporary folder is removed, as members
  // are destroyed after TearDown.
  void TearDown() override { PrepareAccessLog("", 0, 0); }
  vt::TempDir dir_;
};

TEST(FormatAccessLogLine, FieldsInOrder) {
  UtcZone utc;
  const time_t t = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* want;
  };
  // The query is cut from the first question mark on. Quotes and backslashes get a backslash, and
  // control or non-ASCII bytes become \x and two hex digits, so one request stays on one line.
  const Case cases[] = {
      {"GET", "/index.html", 200, "1994-11-06 08:49:37 10.0.0.7 \"GET /index.html\" 200 5120 12ms\n"},
      {"POST", "/api.php?token=secret&x=1", 302, "1994-11-06 08:49:37 10.0.0.7 \"POST /api.php\" 302 5120 12ms\n"},
      {"GET", "/a%20b?", 404, "1994-11-06 08:49:37 10.0.0.7 \"GET /a%20b\" 404 5120 12ms\n"},
      {"GET", "/q\"u\\o", 200, "1994-11-06 08:49:37 10.0.0.7 \"GET /q\\\"u\\\\o\" 200 5120 12ms\n"},
      {"GET", "/x\r\n\x7f\xc3\xa9", 200,
       "1994-11-06 08:49:37 10.0.0.7 \"GET /x\\x0D\\x0A\\x7F\\xC3\\xA9\" 200 5120 12ms\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        FormatAccessLogLine(
            t,
            {.peer = "10.0.0.7", .method = c.method, .target = c.target, .status = c.status, .bytes = 5120, .ms = 12}),
        c.want);

  EXPECT_EQ(
      FormatAccessLogLine(t, {.peer = "127.0.0.1", .method = "-", .target = "-", .status = 400, .bytes = 0, .ms = 0}),
      "1994-11-06 08:49:37 127.0.0.1 \"- -\" 400 0 0ms\n");

  const std::string long_target = "/" + std::string(599, 'p');
  std::string line = FormatAccessLogLine(
      t, {.peer = "1.2.3.4", .method = "GET", .target = long_target + "?q", .status = 200, .bytes = 1, .ms = 2});
  // Of the 600 bytes before the query, 500 are kept: the slash and 499 letters. A run of 500
  // letters therefore must not occur.
  EXPECT_NE(line.find("\"GET " + long_target.substr(0, 500) + "\" 200"), std::string::npos) << line;
  EXPECT_EQ(line.find(std::string(500, 'p')), std::string::npos);

  // Escapes are added after the cut, never split.
  std::string quotes_at_cut(499, 'a');
  // Makes 501 bytes, so the cut drops the second quote. The first one is then escaped, which lets
  // the logged target grow past 500 characters.
  quotes_at_cut += "\"\"";
  line = FormatAccessLogLine(
      t, {.peer = "1.2.3.4", .method = "GET", .target = quotes_at_cut, .status = 200, .bytes = 1, .ms = 2});
  EXPECT_TRUE(line.ends_with(std::string(499, 'a').append("\\\"\" 200 1 2ms\n"))) << line;
}

TEST_F(AccessLog, PrepareCreatesFolderAndFile) {
  const std::string path = dir_.File("logs/deep/access.log");
  // A fixed mask keeps the mode check below independent of the caller's own.
  mode_t old_mask = umask(022);
  ASSERT_TRUE(PrepareAccessLog(path, 5120, 3));
  umask(old_mask);
  EXPECT_TRUE(AccessLogEnabled());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);

  WriteAccessLog("127.0.0.1", "GET", "/a?b", 200, 10, 1);
  WriteAccessLog("127.0.0.1", "HEAD", "/c", 304, 0, 0);
  auto lines = vt::Lines(vt::ReadAll(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampedLine(lines[0], "127.0.0.1 \"GET /a\" 200 10 1ms")) << lines[0];
  EXPECT_TRUE(StampedLine(lines[1], "127.0.0.1 \"HEAD /c\" 304 0 0ms")) << lines[1];

  // Removed behind the server's back: the next line creates it again.
  fs::remove(path);
  WriteAccessLog("127.0.0.1", "GET", "/d", 200, 1, 1);
  EXPECT_EQ(vt::Lines(vt::ReadAll(path)).size(), 1u);
}

TEST_F(AccessLog, UnusableLocationDisablesLoggingSilently) {
  // A regular file stands where a folder is needed, so the path cannot be created.
  dir_.Write("file", "not a folder");
  const std::string path = dir_.File("file/sub/access.log");
  EXPECT_FALSE(PrepareAccessLog(path, 5120, 3));
  EXPECT_FALSE(AccessLogEnabled());
  // With logging off this call does nothing and reports nothing.
  WriteAccessLog("127.0.0.1", "GET", "/", 200, 1, 1);
  EXPECT_FALSE(fs::exists(path));

  EXPECT_FALSE(PrepareAccessLog("", 5120, 3));
  EXPECT_FALSE(AccessLogEnabled());
}

TEST_F(AccessLog, RotatesBySizeKeepingNumberedFiles) {
  const std::string path = dir_.File("access.log");
  // The size limit is in KiB and the last argument is the number of old files kept.
  ASSERT_TRUE(PrepareAccessLog(path, 1, 2));
  for (int rotation = 1; rotation <= 3; ++rotation) {
    int n = 0;
    // The write that passes the limit also moves the file away, and only the next write creates a
    // new one, so a missing file marks a rotation. Lines of 54 or 55 bytes pass 1024 with the
    // 19th.
    do {
      WriteAccessLog("127.0.0.1", "GET", "/r" + std::to_string(rotation) + "/" + std::to_string(n++), 200, 100, 1);
      ASSERT_LT(n, 100);
    } while (fs::exists(path));
    auto rotated = vt::Lines(vt::ReadAll(path + ".1"));
    ASSERT_FALSE(rotated.empty());
    // The line that crossed the limit belongs to the old file; n has already moved on, hence n -
    // 1.
    EXPECT_NE(rotated.back().find("/r" + std::to_string(rotation) + "/" + std::to_string(n - 1) + "\""),
              std::string::npos);
    EXPECT_GT(fs::file_size(path + ".1"), 1024u);
  }
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  // After three rotations .1 holds the third round and .2 the second; the first was dropped.
  EXPECT_NE(vt::ReadAll(path + ".2").find("/r2/"), std::string::npos);

  WriteAccessLog("127.0.0.1", "GET", "/after", 200, 1, 1);
  EXPECT_EQ(vt::Lines(vt::ReadAll(path)).size(), 1u);
}

TEST_F(AccessLog, KeepZeroDeletesAndMaxZeroNeverRotates) {
  const std::string path = dir_.File("access.log");
  // With no old files to keep, rotation simply deletes the full log.
  ASSERT_TRUE(PrepareAccessLog(path, 1, 0));
  for (int i = 0; i < 100 && fs::exists(path); ++i) WriteAccessLog("127.0.0.1", "GET", "/x", 200, 1, 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".1"));

  ASSERT_TRUE(PrepareAccessLog(path, 0, 3));
  // Over 10,000 bytes in all, yet a limit of 0 means the file may grow without end.
  for (int i = 0; i < 100; ++i) WriteAccessLog("127.0.0.1", "GET", "/" + std::string(100, 'y'), 200, 1, 1);
  EXPECT_EQ(vt::Lines(vt::ReadAll(path)).size(), 100u);
  EXPECT_FALSE(fs::exists(path + ".1"));
}

// Children that cross the limit together must rotate the file once: a second
// rotation would push a fresh, small log into the numbered files.
TEST_F(AccessLog, ConcurrentChildrenRotateEachFileOnce) {
  const std::string path = dir_.File("access.log");
  // kKeep is far above the expected number of files, so no line is lost to deletion and the total
  // can be checked.
  constexpr int kChildren = 8, kLines = 300, kKeep = 500;
  ASSERT_TRUE(PrepareAccessLog(path, 1, kKeep));
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        WriteAccessLog("127.0.0.1", "GET", "/c" + std::to_string(c) + "/" + std::to_string(i), 200, 1, 1);
      // Leaves without running destructors or the test framework's exit code; otherwise a child
      // would remove the folder the others still use.
      _exit(0);
    }
    pids.push_back(pid);
  }
  // The files are counted only when the children have finished writing.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  size_t total = 0;
  int numbered = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename();
    auto lines = vt::Lines(vt::ReadAll(entry.path()));
    for (const auto& line : lines) {
      size_t at = line.find(" \"GET /c");
      // Comparing the rest with itself leaves only the stamp to be checked. Two lines mixed
      // together would fail here.
      EXPECT_TRUE(at != std::string::npos && StampedLine(line, line.substr(20)) && line.ends_with("\" 200 1 1ms"))
          << line;
    }
    total += lines.size();
    if (name != "access.log") {
      ++numbered;
      // A numbered file below the limit would be the mark of a second rotation by another child.
      EXPECT_GT(entry.file_size(), 1024u) << name;
    }
  }
  EXPECT_EQ(total, size_t{kChildren} * kLines);
  // About 129,000 bytes in files of little over 1024 give some 120 files; the bounds are wide
  // because children may overlap.
  EXPECT_GT(numbered, 10);
  EXPECT_LT(numbered, kKeep);
}

}  // namespace
