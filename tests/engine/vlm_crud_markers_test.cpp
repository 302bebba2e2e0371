/*
 * Checks the functions that find %%NAME:...%% markers in the lines of a reply and split out their
 * arguments. A reply is first cut into lines, each kept with a lower-case copy, and the finders
 * then match the names in any case while leaving the arguments as written. Results come back
 * through out-parameters that the tests read only after a find. The last test guards the running
 * time on very long lines.
 */
#include "tools/vlm_crud_markers.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CrudMarkers, FindCommand) {
  struct Case {
    std::string line, name;
    bool need;
    bool found;
    std::string arg;
  };
  // A marker's argument runs to the next "%%" and may not hold a single "%", so "a%b" fails. A
  // failed start does not end the search: in "%%READ:%% then %%READ:b%%" the first has no argument
  // and the second is found. An empty argument counts only where need is false, and even then the
  // colon is required.
  const Case cases[] = {
      {"%%READ:a.txt%%", "READ", true, true, "a.txt"},
      {"see %%read:A B:c.txt%% here", "READ", true, true, "A B:c.txt"},
      {"%%Read:x%%", "READ", true, true, "x"},
      {"%%READ:%%", "READ", true, false, ""},
      {"%%READ:%% then %%READ:b%%", "READ", true, true, "b"},
      {"%%READ:a%", "READ", true, false, ""},
      {"%%READ:a", "READ", true, false, ""},
      {"%%READ:a%b%%", "READ", true, false, ""},
      {"%%LIST:%%", "LIST", false, true, ""},
      {"%%LIST%%", "LIST", false, false, ""},
      {"%READ:a%%", "READ", true, false, ""},
      {"%%READ:a%%%%READ:b%%", "READ", true, true, "a"},
      {"%%%READ:a%%", "READ", true, true, "a"},
      {"%%load_skill:x%%", "LOAD_SKILL", true, true, "x"},
      {"%%READ:a\r%%", "READ", true, true, "a\r"},
  };
  for (const Case& c : cases) {
    // The old content proves that a find overwrites the argument even when the new one is empty,
    // as in the "%%LIST:%%" row.
    std::string arg = "stale";
    EXPECT_EQ(FindCommand(c.line, c.name, c.need, arg), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(arg, c.arg) << c.line;
    }
  }
}

TEST(CrudMarkers, FindTripleCommand) {
  struct Case {
    std::string line;
    bool found;
    std::string a, b, c;
  };
  // The first two parts end at a colon and the third takes all the rest, so "a:b:c" stays whole.
  // The second part may even hold "%%": in the last row the first marker lacks its third part, and
  // the search for a colon runs on into the next marker.
  const Case cases[] = {
      {"%%WORKER:groq:summarise:the text%%", true, "groq", "summarise", "the text"},
      {"%%worker:g:t:a:b:c%%", true, "g", "t", "a:b:c"},
      {"%%WORKER::t:p%%", false, "", "", ""},
      {"%%WORKER:g::p%%", false, "", "", ""},
      {"%%WORKER:g:t:%%", false, "", "", ""},
      {"%%WORKER:g:t%%", false, "", "", ""},
      {"%%WORKER:g:t:p%", false, "", "", ""},
      {"%%WORKER:g:t:p%% %%WORKER:h:u:q%%", true, "g", "t", "p"},
      {"%%WORKER:g:t%% %%WORKER:h:u:q%%", true, "g", "t%% %%WORKER", "h:u:q"},
  };
  for (const Case& c : cases) {
    std::string a, b, x;
    EXPECT_EQ(FindTripleCommand(c.line, "WORKER", a, b, x), c.found) << c.line;
    if (!c.found) continue;
    EXPECT_EQ(a, c.a) << c.line;
    EXPECT_EQ(b, c.b) << c.line;
    EXPECT_EQ(x, c.c) << c.line;
  }
}

TEST(CrudMarkers, BlockHeaders) {
  struct Case {
    std::string line;
    bool found;
    std::string kind, path;
  };
  // The kind is returned in upper case however it was typed, while the path keeps its case. A name
  // outside the three kinds is no header, and a header without a path does not hide a good one
  // later in the line.
  const Case cases[] = {
      {"%%CREATE:notes/a.txt%%", true, "CREATE", "notes/a.txt"},
      {"x %%update:Notes/A.txt%% y", true, "UPDATE", "Notes/A.txt"},
      {"%%Append:log.txt%%", true, "APPEND", "log.txt"},
      {"%%CREATE:%%", false, "", ""},
      {"%%CREATE:a%b%%", false, "", ""},
      {"%%CREATE:a", false, "", ""},
      {"%%DELETE:a%%", false, "", ""},
      {"%%CREATE:%% %%APPEND:b%%", true, "APPEND", "b"},
      {"%%%", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string kind, path;
    EXPECT_EQ(ParseBlockHeader(c.line, kind, path), c.found) << c.line;
    if (!c.found) continue;
    EXPECT_EQ(kind, c.kind) << c.line;
    EXPECT_EQ(path, c.path) << c.line;
  }
}

TEST(CrudMarkers, ProposeHeaders) {
  struct Case {
    std::string line;
    bool found;
    std::string kind;
  };
  // The kind comes back in lower case and must match as a whole word, so "snippets" fails. An
  // unknown kind is passed over and the search goes on to the next marker.
  const Case cases[] = {
      {"%%PROPOSE:snippet%%", true, "snippet"},
      {"%%propose:LIBRARY%%", true, "library"},
      {"a %%Propose:source%% b", true, "source"},
      {"%%PROPOSE:snippets%%", false, ""},
      {"%%PROPOSE:note%% %%PROPOSE:source%%", true, "source"},
      {"%%PROPOSE:source%", false, ""},
  };
  for (const Case& c : cases) {
    std::string kind;
    EXPECT_EQ(ParseProposeHeader(c.line, kind), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(kind, c.kind) << c.line;
    }
  }
}

TEST(CrudMarkers, SplitReplyLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A newline ends a line and does not open a new one, so "a\nb\n" gives two lines, but a carriage
  // return stays in the text. NUL bytes are dropped, and one alone after the last newline makes no
  // line. That row needs its length of 5, because a string built from a plain literal would stop
  // at the first NUL.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {std::string("a\0b\n\0", 5), {"ab"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const TReplyLine& line : SplitReplyLines(c.text)) {
      got.push_back(line.text);
      // The finders match against the lower-case copy, so it must agree with the text after NUL
      // bytes are dropped.
      EXPECT_EQ(line.lower, MakeReplyLine(line.text).lower);
    }
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

// A long line full of near-markers is searched in one sweep; a search that
// rescanned the rest of the line at each start would not finish here.
TEST(CrudMarkers, LongLinesOfNearMarkers) {
  // Each of the 100000 starts is followed at once by the next "%%" and so has an empty argument;
  // only the last one, before the "x", is complete. The line is about 700000 bytes long.
  std::string line;
  for (int i = 0; i < 100000; ++i) line += "%%read:";
  line += "x%%";
  std::string arg;
  ASSERT_TRUE(FindCommand(line, "READ", true, arg));
  EXPECT_EQ(arg, "x");
  std::string a, b, c;
  EXPECT_FALSE(FindTripleCommand(line, "TOOL", a, b, c));
  std::string kind, path;
  // About a million percent signs, where nearly every position looks like the start of a marker.
  EXPECT_FALSE(ParseBlockHeader(std::string(1 << 20, '%'), kind, path));
}

}  // namespace
