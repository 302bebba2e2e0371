// The pure parts of the window state and the window list: window.json read
// over the option size, the frameless flag, the addresses extra windows may
// open, and the reader of files in shared folders.
#include "shell_window.hpp"
#include "shell_winlist.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct TStateCase {
  const char* text;
  bool present;
  TWindowGeometry want;
};

TEST(ShellWindowState, ReadOverTheOptionSize) {
  const TStateCase cases[] = {
      {R"({"w":100,"h":50000})", true, {1200, 900, true, -1, -1}},
      {R"({"w":800})", true, {800, 900, true, -1, -1}},
      {"", false, {1200, 900, false, -1, -1}},
      {"not json", true, {1200, 900, false, -1, -1}},
      {"[1,2]", true, {1200, 900, false, -1, -1}},
      {R"({"w":1000,"h":700,"max":false,"x":5000,"y":-20})", true, {1000, 700, false, 5000, -20}},
      {R"({"w":"1000","h":700.5,"max":"no","x":"3"})", true, {1200, 900, true, -1, -1}},
      {R"({"w":400,"h":300})", true, {400, 300, true, -1, -1}},
      {R"({"w":20001,"h":299,"x":99999999999})", true, {1200, 900, true, -1, -1}},
      {R"({"w":18446744073709551615})", true, {1200, 900, true, -1, -1}},
  };
  for (const auto& c : cases) {
    const TWindowGeometry g = ParseWindowState(c.text, c.present, 1200, 900);
    EXPECT_EQ(g.Width, c.want.Width) << c.text;
    EXPECT_EQ(g.Height, c.want.Height) << c.text;
    EXPECT_EQ(g.Maximised, c.want.Maximised) << c.text;
    EXPECT_EQ(g.X, c.want.X) << c.text;
    EXPECT_EQ(g.Y, c.want.Y) << c.text;
  }
}

TEST(ShellWindowState, FramelessFlagIsOnlyAnExactOn) {
  const std::pair<const char*, bool> cases[] = {
      {"on\n", true},      {" on \n", true}, {"on", true}, {"\ton\r\nmore", true}, {"ON\n", false},
      {"on now\n", false}, {"off\n", false}, {"", false},  {"\non\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseFramelessFlag(text), want) << text;
}

TEST(ShellExtraWindows, OnlyTheAppsOwnPages) {
  const std::string app = "http://127.0.0.1:8080/app/";
  const std::pair<const char*, const char*> cases[] = {
      {"notes", "http://127.0.0.1:8080/notes"},
      {"/a/b?c", "http://127.0.0.1:8080/a/b?c"},
      {"", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080?q", "http://127.0.0.1:8080?q"},
      {"http://127.0.0.1:8080#h", "http://127.0.0.1:8080#h"},
      {"http://127.0.0.1:80800/x", ""},
      {"https://127.0.0.1:8080/x", ""},
      {"http://127.0.0.1:8080@evil.example/", ""},
      {"javascript://127.0.0.1:8080/", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ResolveAppUrlOn(app, url), want) << url;
  EXPECT_EQ(ResolveAppUrlOn("http://h:1", "x"), "http://h:1/x");
  EXPECT_EQ(ResolveAppUrlOn("no-scheme", "x"), "");
}

TEST(ShellWindowList, ReadsOnlyOwnRegularFilesWithinTheLimit) {
  vt::TempDir dir;
  const std::string file = dir.File("a.json");
  vt::WriteAll(file, "{\"pid\":1}\n");
  std::string text;
  EXPECT_TRUE(ReadOwnFile(file, 100, text));
  EXPECT_EQ(text, "{\"pid\":1}\n");
  EXPECT_FALSE(ReadOwnFile(file, 5, text));
  EXPECT_FALSE(ReadOwnFile(dir.File("missing"), 100, text));
  ASSERT_EQ(::symlink(file.c_str(), dir.File("link.json").c_str()), 0);
  EXPECT_FALSE(ReadOwnFile(dir.File("link.json"), 100, text));
  ASSERT_EQ(::mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(ReadOwnFile(dir.File("fifo.json"), 100, text));  // returns at once, never blocks
  EXPECT_FALSE(ReadOwnFile(dir.path(), 100, text));
  EXPECT_GT(LargestPid(), 1);
}

}  // namespace
