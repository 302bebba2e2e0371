/*
 * Exercises a store that keeps strings under two nested keys in one JSON file, reading the file
 * back to pin its exact bytes and mode. The cases cover lookups without a file, foreign or damaged
 * content already on disk, and several processes writing at once.
 */
#include "core/vlm_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using vt::Exists;

TEST(SessionStore, LookupsOfAnEmptyStoreWriteNothing) {
  vt::TempDir dir;
  TSessionStore store(dir.File("sessions.json"));
  EXPECT_EQ(store.Get("a", "c"), "");
  EXPECT_FALSE(Exists(dir.File("sessions.json")));
  EXPECT_TRUE(Exists(dir.File("sessions.json.lock")));
  // Each triple blanks one argument; a Set that accepted any of them would create the data file.
  for (const auto& [a, c, s] : {std::tuple{"", "c", "s"}, {"a", "", "s"}, {"a", "c", ""}}) {
    store.Set(a, c, s);
  }
  EXPECT_FALSE(Exists(dir.File("sessions.json")));
}

TEST(SessionStore, SetDeleteAndList) {
  vt::TempDir dir;
  // The file starts as valid JSON of the wrong kind, so the first Set has to begin from an empty
  // object.
  const std::string path = dir.Write("sessions.json", "[1, 2]");
  TSessionStore store(path);
  store.Set("a", "c1", "s1");
  store.Set("a", "c1", "s2");
  store.Set("a", "c2", "s3");
  store.Set("b", "c1", "s4");
  EXPECT_EQ(store.Get("a", "c1"), "s2");
  EXPECT_EQ(vt::ReadAll(path),
            "{\n  \"a\": {\n    \"c1\": \"s2\",\n    \"c2\": \"s3\"\n  },\n  \"b\": {\n"
            "    \"c1\": \"s4\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries too and which would break the
  // equality.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  store.Delete("a", "c1");
  EXPECT_EQ(store.List(), R"({"a":{"c2":"s3"},"b":{"c1":"s4"}})");
  // An empty second key removes the whole group, and two empty keys clear everything but leave an
  // empty object on disk.
  store.Delete("b", "");
  EXPECT_EQ(store.List(), R"({"a":{"c2":"s3"}})");
  store.Delete("", "");
  EXPECT_EQ(vt::ReadAll(path), "{}\n");
}

TEST(SessionStore, ForeignMembersStayAndRefuseASecondName) {
  vt::TempDir dir;
  const std::string path = dir.Write("sessions.json", R"({"x": 5, "a": {"c": 7}})");
  TSessionStore store(path);
  EXPECT_EQ(store.Get("a", "c"), "");
  EXPECT_EQ(store.Get("x", "c"), "");
  // The number under x cannot take a nested key without being lost, so Set throws and the file
  // must keep every byte, spacing included.
  EXPECT_THROW(store.Set("x", "c", "s"), std::exception);
  EXPECT_EQ(vt::ReadAll(path), R"({"x": 5, "a": {"c": 7}})");
  store.Set("b", "c", "s");
  EXPECT_EQ(store.List(), R"({"x":5,"a":{"c":7},"b":{"c":"s"}})");
}

// Matches by prefix because the rest of the name is not fixed here. Directory order is
// unspecified, so rely on the count or on a single entry.
std::vector<std::string> KeptFiles(const vt::TempDir& dir) {
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("sessions.json.bad-", 0) == 0) kept.push_back(entry.path().string());
  }
  return kept;
}

// What is left of a damaged file is kept aside once and never written
// over; a file with nothing in it is simply an empty store.
TEST(SessionStore, DamagedFileIsKeptAsideAndNeverWrittenOver) {
  struct Case {
    const char* what;
    std::string text;
    bool kept;
  } cases[] = {
      {"cut short", R"({"echo": {"c1": "S-4)", true},
      {"an array", "[1, 2]", true},
      {"no JSON at all", "\x01\x02", true},
      {"empty", "", false},
      {"blank", " \n", false},
  };
  for (const Case& c : cases) {
    vt::TempDir dir;
    // Written as 0644 so that the 0600 check below proves the kept copy gets tighter permissions.
    const std::string path = dir.Write("sessions.json", c.text, 0644);
    TSessionStore store(path);
    EXPECT_EQ(store.Get("echo", "c1"), "") << c.what;
    EXPECT_EQ(store.List(), "{}") << c.what;
    store.Set("echo", "c2", "S-5");
    EXPECT_EQ(store.List(), R"({"echo":{"c2":"S-5"}})") << c.what;
    const std::vector<std::string> kept = KeptFiles(dir);
    // Two reads and a write have met the damaged file by now, yet just one copy may exist.
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(vt::ReadAll(kept[0]), c.text) << c.what;
    EXPECT_EQ(vt::ModeOf(kept[0]), 0600) << c.what;
  }
}

TEST(SessionStore, ParallelWritersKeepEveryEntry) {
  vt::TempDir dir;
  const std::string path = dir.File("sessions.json");
  const int kWriters = 8;
  const int kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    // The child builds its own store after the fork, so the processes meet only through the file.
    // It leaves by _exit, which keeps it from returning into the test runner or flushing buffers
    // inherited from the parent.
    if (pid == 0) {
      TSessionStore store(path);
      for (int i = 0; i < kEach; ++i) {
        store.Set("a", "w" + std::to_string(w) + "-" + std::to_string(i), "s");
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TSessionStore store(path);
  const Json all = ParseJson(store.List());
  // 8 writers with 25 distinct keys each give 200 entries; an update lost between reading and
  // rewriting the file would lower the count.
  EXPECT_EQ(all["a"].size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
