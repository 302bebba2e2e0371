// The rotation a log relay makes while its child writes: where a file is cut,
// how many old files stay, and a file rotated away under the writer; then the
// relay process itself, serving several pipes at once and reporting each one
// drained once its log holds all of it.
#include "sup_logrelay.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Every file of the log (suffix "" for the current one) with its content.
std::map<std::string, std::string> Files(const std::string& log) {
  std::map<std::string, std::string> files;
  for (const std::string suffix : {"", ".1", ".2", ".3", ".4"}) {
    if (fs::exists(log + suffix)) files[suffix] = vt::ReadAll(log + suffix);
  }
  return files;
}

TEST(LogWriter, CutsAtLineEndsAndKeepsItsCount) {
  const struct {
    const char* name;
    int64_t limit;
    int keep;
    std::string before;  // in the file already
    std::vector<std::string> writes;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"fits", 10, 3, "", {"a\n", "b\n"}, {{"", "a\nb\n"}}},
      {"fills to the limit", 4, 3, "", {"ab\n", "c"}, {{"", "ab\nc"}}},
      {"cut after the last line that fits", 8, 3, "", {"aaa\nbbb\nccc\n"}, {{".1", "aaa\nbbb\n"}, {"", "ccc\n"}}},
      {"a line longer than a file is cut at the limit",
       4,
       3,
       "",
       {"abcdefghij\n"},
       {{".2", "abcd"}, {".1", "efgh"}, {"", "ij\n"}}},
      {"the oldest goes",
       4,
       2,
       "",
       {"1\n2\n", "3\n4\n", "5\n6\n", "7\n8\n"},
       {{".2", "3\n4\n"}, {".1", "5\n6\n"}, {"", "7\n8\n"}}},
      {"a file already past the limit goes first",
       8,
       3,
       "0123456789\n",
       {"x\n"},
       {{".1", "0123456789\n"}, {"", "x\n"}}},
  };
  for (const auto& c : cases) {
    vt::TempDir dir;
    const std::string log = dir.File("svc.log");
    if (!c.before.empty()) dir.Write("svc.log", c.before);
    TLogWriter writer(log, c.limit, c.keep, OpenLogFile(log));
    for (const auto& w : c.writes) writer.Write(w);
    EXPECT_EQ(Files(log), c.files) << c.name;
  }
}

TEST(LogWriter, FollowsAFileRotatedAwayUnderIt) {
  vt::TempDir dir;
  const std::string log = dir.File("svc.log");
  TLogWriter writer(log, 1024, 3, OpenLogFile(log));
  writer.Write("before\n");
  fs::rename(log, log + ".1");
  writer.Write("after\n");
  EXPECT_EQ(Files(log), (std::map<std::string, std::string>{{".1", "before\n"}, {"", "after\n"}}));
}

// The write end of a pipe whose read end the relay has been given.
struct TRelayed {
  UniqueFd in;
  uint64_t id = 0;
};

void Put(const UniqueFd& fd, const std::string& text) {
  EXPECT_EQ(::write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TRelayed Relay(const std::string& log, int64_t limit) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd out(ends[0]);
  TRelayed r{UniqueFd(ends[1])};
  EXPECT_TRUE(RelayPipe(out, log, limit, 3, r.id));
  return r;
}

TEST(LogRelay, ServesSeveralPipesAndReportsEachDrainedWithItsLogComplete) {
  vt::TempDir dir;
  const struct {
    const char* name;
    int64_t limit;
    std::vector<std::string> writes;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"lines and a last partial line", 1024, {"one\n", "two\nthr", "ee\nlast"}, {{"", "one\ntwo\nthree\nlast"}}},
      {"rotated while written", 8, {"aaa\nbb", "b\nccc\n"}, {{".1", "aaa\nbbb\n"}, {"", "ccc\n"}}},
  };
  // Every pipe is open before any is written, and the writes take turns.
  std::vector<TRelayed> pipes;
  for (const auto& c : cases) pipes.push_back(Relay(dir.File(std::string(c.name) + ".log"), c.limit));
  for (size_t step = 0; step < 3; ++step) {
    for (size_t i = 0; i < pipes.size(); ++i) {
      if (step < cases[i].writes.size()) Put(pipes[i].in, cases[i].writes[step]);
    }
  }
  for (size_t i = 0; i < pipes.size(); ++i) {
    pipes[i].in.Reset();
    AwaitDrained(pipes[i].id, 10000);
    EXPECT_EQ(Files(dir.File(std::string(cases[i].name) + ".log")), cases[i].files) << cases[i].name;
  }
  EndLogRelay(5000);
}

// A prompt without a line end still reaches the log while its writer waits.
TEST(LogRelay, APartialLineIsWrittenWhenTheWriterPauses) {
  vt::TempDir dir;
  const std::string log = dir.File("ask.log");
  TRelayed pipe = Relay(log, 1024);
  Put(pipe.in, "password: ");
  EXPECT_TRUE(vt::WaitFor([&] { return vt::ReadAll(log) == "password: "; }, 5000)) << vt::ReadAll(log);
  pipe.in.Reset();
  AwaitDrained(pipe.id, 10000);
  EndLogRelay(5000);
}

}  // namespace
