/*
 * Checks the HTTP helpers one function at a time: request targets, glob patterns, MIME types,
 * dates, entity tags, byte ranges and small text functions. Most tests walk a table of inputs and
 * expected results and print the input when a row fails. Output parameters start with junk values,
 * so a function that returns without writing them fails its row. The glob matcher is also compared
 * with a slow recursive one, defined here, on short random inputs. The tests share no state and
 * may run in any order.
 */
#include "srv_util.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The expected path is the decoded, normalised one, while the expected query is the raw text after
// the first question mark, without a fragment.
struct TargetOk {
  const char* target;
  const char* path;
  const char* query;
};

// Escapes are decoded before dot segments are resolved: /docs/%2e%2e/x becomes /docs/../x and then
// /x. A dot segment at the end leaves a trailing slash, so /a/b/.. gives /a/, and runs of slashes
// collapse into one. Names that merely contain dots, such as ..a, are ordinary, and a plus sign
// stays a plus sign.
TEST(NormalizeTarget, DecodesAndRemovesDotSegments) {
  const TargetOk cases[] = {
      {"/", "/", ""},
      {"/a/./b/../c", "/a/c", ""},
      {"/a/b/..", "/a/", ""},
      {"/a/b/.", "/a/b/", ""},
      {"/a/b/", "/a/b/", ""},
      {"/..a/b..", "/..a/b..", ""},
      {"/a/..", "/", ""},
      {"//x///y", "/x/y", ""},
      {"/docs/%2e%2e/x", "/x", ""},
      {"/docs/%2E%2e/", "/", ""},
      {"/a+b", "/a+b", ""},
      {"/caf%C3%A9", "/caf\xC3\xA9", ""},
      {"/a%20b", "/a b", ""},
      {"http://example.test:8080/p?q=1", "/p", "q=1"},
      {"https://example.test", "/", ""},
      {"/p?x=%41", "/p", "x=%41"},
      {"/p?a?b", "/p", "a?b"},
      {"/p?", "/p", ""},
      {"/p#frag?x", "/p", ""},
      {"/p?x=1#frag", "/p", "x=1"},
      {"/p?q=%2F%00", "/p", "q=%2F%00"},  // the query is not decoded or checked
  };
  for (const auto& c : cases) {
    // All three outputs must be overwritten on success; the error is expected to be emptied, not
    // just left alone.
    std::string path = "stale", query = "stale", error = "stale";
    ASSERT_TRUE(NormalizeTarget(c.target, path, query, error)) << c.target << ": " << error;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(error, "") << c.target;
  }
}

// Each refusal has its own reason. /a/../../b goes one level down and two up, so it climbs above
// the root, whereas /a/.. in the table above only reaches it. An encoded slash is refused because
// decoding it would create a new segment. %00 is refused here although the same escape passes in a
// query.
TEST(NormalizeTarget, RefusesUnsafeTargets) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "target must start with /"},
      {"*", "target must start with /"},
      {"a/b", "target must start with /"},
      {"HTTP://example.test/p", "target must start with /"},
      {"?x=1", "target must start with /"},
      {"/..", "path climbs above the root"},
      {"/../etc/passwd", "path climbs above the root"},
      {"/%2e%2e/etc/passwd", "path climbs above the root"},
      {"/a/../../b", "path climbs above the root"},
      {"/a%2Fb", "encoded slash"},
      {"/a%2fb", "encoded slash"},
      {"/a%5Cb", "encoded slash"},
      {"/a%2", "truncated percent escape"},
      {"/a%", "truncated percent escape"},
      {"/a%zz", "bad percent escape"},
      {"/a%4g", "bad percent escape"},
      {"/a%00", "control character in path"},
      {"/a%0d%0aX", "control character in path"},
      {"/a%7F", "control character in path"},
      {std::string("/a\x01", 3), "control character in path"},
      {"/a\\b", "backslash in path"},
  };
  for (const auto& [target, want] : cases) {
    std::string path = "stale", query = "stale", error;
    EXPECT_FALSE(NormalizeTarget(target, path, query, error)) << target;
    EXPECT_EQ(error, want) << target;
    // A refused target must leave no half-built path or query behind for a caller that overlooks
    // the return value.
    EXPECT_EQ(path, "") << target;
    EXPECT_EQ(query, "") << target;
  }
}

// Straightforward backtracking matcher: the meaning the iterative one must keep.
bool ReferenceGlob(const std::string& p, size_t pi, const std::string& t, size_t ti) {
  // A used-up pattern matches only a used-up text, which anchors the match at the end as well as
  // the start.
  if (pi == p.size()) return ti == t.size();
  if (p[pi] == '*') {
    // The star tries every length from nothing up to the whole rest; k reaches t.size() so that a
    // final star can also match an empty rest.
    for (size_t k = ti; k <= t.size(); ++k)
      if (ReferenceGlob(p, pi + 1, t, k)) return true;
    return false;
  }
  // This comes after the star, which may match nothing; a question mark or a literal needs one
  // character left.
  if (ti == t.size()) return false;
  return (p[pi] == '?' || p[pi] == t[ti]) && ReferenceGlob(p, pi + 1, t, ti + 1);
}

// The pattern must cover the whole text, so *.php refuses index.phps. A star also crosses slashes,
// as *.php against a/b.php shows.
TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    // When true, letter case does not count, whichever side holds the capitals.
    bool fold;
    bool want;
  };
  const Case cases[] = {
      {"*.php", "index.php", false, true},
      {"*.php", "a/b.php", false, true},
      {"*.php", "index.phps", false, false},
      {"?.js", "a.js", false, true},
      {"?.js", "ab.js", false, false},
      {"?", "", false, false},
      {".git", ".git", false, true},
      {".git", ".GIT", false, false},
      {".git", ".GIT", true, true},
      {".GIT", ".git", true, true},
      {".git", ".gitignore", false, false},
      {"", "", false, true},
      {"", "a", false, false},
      {"*", "", false, true},
      {"*", "any/thing.x", false, true},
      {"**", "x", false, true},
      {"a*", "a", false, true},
      {"*~", "notes.txt~", false, true},
      {"*.bak", "x.bak.old", false, false},
      {"a*b*c", "axxbyyc", false, true},
      {"a*b*c", "axxbyy", false, false},
      {"*ab", "aab", false, true},
      {"*.JS", "app.js", true, true},
      {"/assets/*", "/assets/x.png", true, true},
      {"*.example.test", "www.example.test", false, true},
      {"[ab]", "a", false, false},  // no character classes
      {"[ab]", "[ab]", false, true},
      {"\\*", "\\x", false, true},  // no escape character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text, c.fold), c.want) << c.pattern << " vs " << c.text << " fold=" << c.fold;
  }
}

TEST(GlobMatch, AgreesWithBacktrackingOnRandomInputs) {
  // The fixed seed yields the same inputs on every run, so a disagreement can be reproduced.
  std::mt19937 rng(7);
  // Half of the pattern characters are wildcards and the texts use just two letters, which makes
  // near matches frequent.
  const std::string pattern_chars = "ab*?";
  const std::string text_chars = "ab";
  for (int round = 0; round < 20000; ++round) {
    std::string p, t;
    // The length is drawn once, 0 to 6 here and 0 to 8 for the text, so empty strings occur too
    // and the reference stays quick.
    for (int n = rng() % 7; n > 0; --n) p += pattern_chars[rng() % pattern_chars.size()];
    for (int n = rng() % 9; n > 0; --n) t += text_chars[rng() % text_chars.size()];
    ASSERT_EQ(GlobMatch(p, t, false), ReferenceGlob(p, 0, t, 0)) << p << " vs " << t;
  }
}

// A matcher that retries every star recursively never finishes these.
TEST(GlobMatch, ManyStarsAgainstLongSegmentStayFast) {
  const std::string text(8192, 'a');
  // The text holds no b, so these two patterns fail only at their last character, after every star
  // has had many places to try.
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*b", text, false));
  EXPECT_FALSE(GlobMatch("*?*?*?*?*?*?*?*?*b", text, true));
  EXPECT_TRUE(GlobMatch("*a*a*a*a*a*a*a*a*", text, false));
  EXPECT_TRUE(GlobMatch("*a*a*a*a*a*a*a*a*a", text + "a", false));
}

// Only the last dot of the last path component counts, so archive.tar.gz is gzip and the dot in
// /a.dir/README is ignored. A name with just a leading dot, such as .htaccess, has no extension.
// Missing and unknown extensions fall back to application/octet-stream.
TEST(MimeTypeFor, ByExtensionOfLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"page.HTM", "text/html; charset=utf-8"},
      {"/srv/app/style.css", "text/css; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"sub.srt", "text/plain; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"PHOTO.JPG", "image/jpeg"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"archive.tar.gz", "application/gzip"},
      {"movie.mkv", "video/x-matroska"},
      {"captions.vtt", "text/vtt; charset=utf-8"},
      {"README", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"/a.dir/README", "application/octet-stream"},
      {"dir/", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(MimeTypeFor(name), want) << name;
  // The extension keeps its dot and comes back in lower case.
  EXPECT_EQ(ExtensionOf("/a/b/Index.PHP"), ".php");
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  const time_t t = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The last second that a four-digit year can express.
  EXPECT_EQ(FormatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");

  time_t back = -1;
  ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", back));
  EXPECT_EQ(back, t);
  ASSERT_TRUE(ParseHttpDate("Mon, 06 nov 1994 08:49:37 UTC", back));  // weekday and zone unchecked
  EXPECT_EQ(back, t);
  ASSERT_TRUE(ParseHttpDate("Thu, 29 Feb 2024 23:59:59 GMT", back));
  // One second before 1 March 2024 at midnight, 1709251200, so the leap day was counted.
  EXPECT_EQ(back, 1709251199);
  // Separators are lenient: a leading tab, no space after the comma, two spaces in a row and text
  // after the zone are all accepted.
  ASSERT_TRUE(ParseHttpDate("\tSun,06  Nov 1994 08:49:37 GMT extra", back));
  EXPECT_EQ(back, t);
}

TEST(HttpDate, RejectsMalformedOrImpossibleDates) {
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",       // five fields
      "Sunday, 06-Nov-94 08:49:37 GMT",  // obsolete dashed form
      "Sun Nov  6 08:49:37 1994",        // asctime form
      "Sun, 06 Nov 1994 25:49:37 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Xyz 1994 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Thu, 29 Feb 2023 08:49:37 GMT",
      "Wed, 31 Dec 1969 23:59:59 GMT",
      "Sat, 01 Jan 10000 00:00:00 GMT",
      "Sun, +6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
      "Sun, 06 Nov 1994 -8:49:37 GMT",
  };
  for (const char* text : cases) {
    // Failure must set the output to 0. That is also a real time, the epoch, so the return value
    // alone tells the two apart.
    time_t out = 42;
    EXPECT_FALSE(ParseHttpDate(text, out)) << text;
    EXPECT_EQ(out, 0) << text;
  }
}

// Size and time are written as lower-case hex without padding: 1024 gives 400. The last case has a
// size above 32 bits, which would lose digits if it were narrowed.
TEST(MakeETag, WeakHexSizeAndTime) {
  EXPECT_EQ(MakeETag(1024, 0x6553F100), "W/\"400-6553f100\"");
  EXPECT_EQ(MakeETag(0, 0), "W/\"0-0\"");
  EXPECT_EQ(MakeETag(int64_t{0x123456789ab}, 1), "W/\"123456789ab-1\"");
}

// A suffix range counts from the end: -200 of 1000 bytes starts at 1000 - 200 = 800 and ends at
// 999. An end past the last byte is cut to it, and a suffix longer than the file starts at 0. The
// largest int64 is still accepted as an end, but one more overflows and the header is ignored.
TEST(ParseRange, SingleByteRanges) {
  struct Case {
    const char* value;
    int64_t size;
    TRangeKind kind;
    // Both ends are inclusive. For each kind but rkOk they cover the whole file, 0 to size - 1,
    // which is 0 to -1 for an empty one.
    int64_t first;
    int64_t last;
  };
  // A blank value is rkNone; a malformed one, another unit or a list of ranges is rkIgnore; a
  // well-formed range that selects no byte is rkUnsatisfiable.
  const auto ok = TRangeKind::rkOk, no = TRangeKind::rkNone, bad = TRangeKind::rkIgnore,
             out = TRangeKind::rkUnsatisfiable;
  const Case cases[] = {
      {"", 1000, no, 0, 999},
      {"  \t ", 1000, no, 0, 999},
      {"bytes=0-499", 1000, ok, 0, 499},
      {" Bytes=0-499 ", 1000, ok, 0, 499},
      {"bytes= 10 - 20 ", 1000, ok, 10, 20},
      {"bytes=500-", 1000, ok, 500, 999},
      {"bytes=-200", 1000, ok, 800, 999},
      {"bytes=-5000", 1000, ok, 0, 999},
      {"bytes=900-5000", 1000, ok, 900, 999},
      {"bytes=0-0", 1000, ok, 0, 0},
      {"bytes=999-999", 1000, ok, 999, 999},
      {"bytes=0-9223372036854775807", 1000, ok, 0, 999},
      {"bytes=1000-", 1000, out, 0, 999},
      {"bytes=1000-2000", 1000, out, 0, 999},
      {"bytes=-0", 1000, out, 0, 999},
      {"bytes=5-3", 1000, bad, 0, 999},
      {"bytes=0-1,5-9", 1000, bad, 0, 999},
      {"items=0-5", 1000, bad, 0, 999},
      {"bytes=abc", 1000, bad, 0, 999},
      {"bytes=-", 1000, bad, 0, 999},
      {"bytes=+5-9", 1000, bad, 0, 999},
      {"bytes=5-+9", 1000, bad, 0, 999},
      {"bytes=--5", 1000, bad, 0, 999},
      {"bytes=0x10-", 1000, bad, 0, 999},
      {"bytes=9223372036854775808-", 1000, bad, 0, 999},
      {"bytes=0-9223372036854775808", 1000, bad, 0, 999},
      {"bytes=-99999999999999999999", 1000, bad, 0, 999},
      {"bytes=-5", 0, out, 0, -1},
      {"bytes=0-", 0, bad, 0, -1},
      {"bytes=0-0", 0, out, 0, -1},
  };
  for (const auto& c : cases) {
    // No row expects -7, so an output left unwritten shows up.
    int64_t first = -7, last = -7;
    EXPECT_EQ(ParseRange(c.value, c.size, first, last), c.kind) << c.value << " size " << c.size;
    EXPECT_EQ(first, c.first) << c.value;
    EXPECT_EQ(last, c.last) << c.value;
  }
}

TEST(SmallHelpers, EscapePhrasesAndHexDigits) {
  // An ampersand is escaped even where it already begins an entity, so escaping twice changes the
  // text again. The single quote stays as it is.
  EXPECT_EQ(HtmlEscape("a&amp;<b>\"c\"'d'"), "a&amp;amp;&lt;b&gt;&quot;c&quot;'d'");
  EXPECT_EQ(HtmlEscape(""), "");

  const std::pair<int, const char*> phrases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {413, "Content Too Large"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {431, "Request Header Fields Too Large"},
      {505, "HTTP Version Not Supported"},
      {100, "Status"},
      {418, "Status"},
      {599, "Status"},
      {-1, "Status"},
  };
  for (const auto& [code, phrase] : phrases) EXPECT_EQ(ReasonPhrase(code), phrase) << code;

  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These are the neighbours of the three digit ranges, a space, and a byte that is negative where
  // char is signed.
  for (char c : std::string("gG/:@` \x80")) EXPECT_EQ(HexDigitValue(c), -1) << int(c);

  EXPECT_EQ(TrimControls(" \t\r\nx y\x01 "), "x y");
  // Bytes outside ASCII pass through, so the UTF-8 capital keeps its case.
  EXPECT_EQ(AsciiLowerCase("AbC-\xC3\x89"), "abc-\xC3\x89");
}

}  // namespace
