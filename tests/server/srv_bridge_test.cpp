/*
 * Exercises the native answer to a bridge poll, from the parsing of text, cookies and PHP sessions
 * up to HandleBridgePoll, against real files in a temporary folder and a fake supervisor. The
 * BridgeSite fixture signs a user in by writing a session file; a test then lays out a reply with
 * Reply, polls through Poll, and looks at the answer and often at the files left behind. Two
 * outcomes are kept apart throughout: an answer, which may itself be a JSON error message, and no
 * value, which leaves the request to PHP.
 */
#include "srv_bridge.hpp"

#include "common/clock.hpp"
#include "common/json_io.hpp"
#include "srv_test_supervisor.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <filesystem>

namespace {

// Also the shortest id the tests see accepted: the same id without its first character is refused.
const std::string kSid = "abcdefghijklmnopqrstuv";  // 22 characters
// Another cookie stands in front, so the session cookie has to be found by name and not by
// position.
const std::string kCookie = "theme=dark; velmora_sid=" + kSid;
// PHP's session format: a name, a bar, then a serialised value whose length is counted in bytes.
// The uid is stored as a string, and its digits must equal kOwner for the session to count.
const std::string kSession = "velmora_user|s:5:\"alice\";velmora_role|s:5:\"admin\";velmora_uid|s:4:\"1000\";";
constexpr uid_t kOwner = 1000;

// Whole escape sequences go first and leftover control bytes after them, so a sequence broken by a
// control byte leaves its printable part behind. A spinner character takes the blanks after it
// along but not those before it: "Done " keeps its last blank. Tabs, newlines and other multi-byte
// characters stay, and so does bracketed text that only resembles a sequence, such as [A] or
// [Click].
TEST(CleanChunk, RemovesTerminalNoiseInOrder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"\xe2\xa0\x8b Working", "Working"},
      {"\xe2\xa0\x8b\xe2\xa0\x99\t\n Done \xe2\xa0\x8b", "Done "},
      {"\x1b[?25lhidden\x1b[2J", "hidden"},
      {"a\x1b[12", "a[12"},    // unclosed: only the ESC goes (as a control byte)
      {"\x1b[3\r1m", "[31m"},  // CR goes after the CSI step: the rest is left
      {"\x1b=\x1b>x", "x"},
      {"[?25lhi[?1049h", "hi"},
      {"[Click] [2K[K[10G", "[Click] [K"},  // a bare sequence needs a digit
      {"Pick [A] or [B], read [Docs](https://example.org)", "Pick [A] or [B], read [Docs](https://example.org)"},
      {"[CRUD:OK] [1G[J", "[CRUD:OK] [J"},
      {"[E] [12m", "[E] [12m"},
      {"?25l and ?l", " and ?l"},
      {"a\x01\x7f\tb\x0b\x0c\x1f", "a\tb"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanChunk(c.in), c.want) << testing::PrintToString(c.in);
}

// Entries are separated by a semicolon and a blank, names are compared with case and in full, and
// blanks around a value are trimmed. An empty result stands for both a missing cookie and an empty
// one, so callers cannot tell the two apart.
TEST(CookieValue, FindsTheFirstExactName) {
  struct Case {
    std::string cookie, name, want;
  } cases[] = {
      {"velmora_sid=abc", "velmora_sid", "abc"},
      {"a=1; velmora_sid= abc ; b=2", "velmora_sid", "abc"},
      {"x_velmora_sid=bad; velmora_sid=good", "velmora_sid", "good"},
      {"velmora_sid=one; velmora_sid=two", "velmora_sid", "one"},
      {"a=1;velmora_sid=abc", "velmora_sid", ""},  // no blank after the semicolon
      {"VELMORA_SID=abc", "velmora_sid", ""},
      {"velmora_sid=", "velmora_sid", ""},
      {"", "velmora_sid", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.cookie, c.name), c.want) << c.cookie;
}

// A serialised string value.
std::string Str(const std::string& value) { return "s:" + std::to_string(value.size()) + ":\"" + value + "\";"; }

// Starts with a semicolon so that a parser which searches for text, and does not count lengths,
// would take the rest for two real entries.
const std::string kForged = ";velmora_user|s:1:\"a\";velmora_role|s:1:\"b\";";

// Each value has to be skipped by its own length or nesting to reach the next name. In the
// ArrayObject row the length 4 covers the bytes a;b} and the brace after them closes the object;
// stopping at the first brace would lose the place. Once a value cannot be parsed, later entries
// are not looked for, so the result is empty even when the wanted name follows.
TEST(PhpSessionString, WalksTopLevelEntriesOnly) {
  struct Case {
    std::string text, name, want;
  } cases[] = {
      {kSession, "velmora_user", "alice"},
      {kSession, "velmora_role", "admin"},
      {"velmora_user|s:0:\"\";", "velmora_user", ""},
      {"velmora_user|s:3:\"a;b\";x|i:1;", "velmora_user", "a;b"},
      {"n|i:-5;f|d:1.5E+25;b|b:1;z|N;velmora_user|s:1:\"u\";", "velmora_user", "u"},
      {"list|a:2:{i:0;s:1:\"x\";s:1:\"k\";a:1:{i:0;N;}}velmora_user|s:1:\"u\";", "velmora_user", "u"},
      {"o|O:8:\"stdClass\":1:{s:1:\"p\";i:3;}velmora_user|s:1:\"u\";", "velmora_user", "u"},
      {"c|C:11:\"ArrayObject\":4:{a;b}}velmora_user|s:1:\"u\";", "velmora_user", "u"},
      {"velmora_user|i:5;", "velmora_user", ""},  // another type counts as missing
      {"other|s:1:\"a\";", "velmora_user", ""},
      {"velmora_user|s:9:\"short\";", "velmora_user", ""},      // length runs past the text
      {"velmora_user|s:5:\"alice\"", "velmora_user", ""},       // no closing semicolon
      {"bad|q:1;velmora_user|s:1:\"u\";", "velmora_user", ""},  // cannot skip an unknown type
      {"xvelmora_user|s:1:\"u\";", "velmora_user", ""},
      // A visitor's text inside a value never forms an entry.
      {"note|" + Str(kForged) + "velmora_user|i:1;", "velmora_user", ""},
      {"note|" + Str(kForged), "velmora_role", ""},
      {"arr|a:1:{i:0;" + Str("}velmora_user|s:1:\"a\";") + "}", "velmora_user", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PhpSessionString(c.text, c.name), c.want) << c.text;
}

// A hundred thousand open arrays would exhaust the stack of a parser that recurses without a
// limit. The wanted entry sits behind them and must count as not found.
TEST(PhpSessionString, DeepNestingFailsWithoutCrashing) {
  std::string text = "x|";
  for (int i = 0; i < 100000; ++i) text += "a:1:{i:0;";
  EXPECT_EQ(PhpSessionString(text + "velmora_user|s:1:\"u\";", "velmora_user"), "");
}

// A mount root, a session folder and the reply folder of one test.
class BridgeSite : public ::testing::Test {
 protected:
  // Every test begins with a valid session for kOwner. No paths.json and no supervisor folder are
  // made, so replies come from www/responses until a test sets up something else.
  void SetUp() override {
    std::filesystem::create_directories(dir.File("www/responses"));
    std::filesystem::create_directories(dir.File("sessions"));
    WriteSession(kSid, kSession);
  }
  void WriteSession(const std::string& id, const std::string& text) { dir.Write("sessions/sess_" + id, text); }
  // The .out file holds the reply so far and the .done file marks it as finished. Calling again
  // with the same token replaces the text, but passing false for done does not take an existing
  // marker away.
  void Reply(const std::string& token, const std::string& out, bool done) {
    dir.Write("www/responses/" + token + ".out", out);
    if (done) dir.Write("www/responses/" + token + ".done", token + "\n");
  }
  // The page's own poll: a JSON post from the server's origin.
  TBridgePollRequest Request(const std::string& body, const std::string& cookie = kCookie,
                             const std::string& sup_dir = "") {
    // The defaults satisfy the checks on session, peer and origin, so a test can spoil one member
    // and know what caused the refusal. The scheme of origin has to fit tls, and its remainder has
    // to equal host.
    return {.mount_root = dir.File("www"),
            .session_dir = dir.File("sessions"),
            .supervisor_dir = sup_dir.empty() ? dir.File("run/sup") : sup_dir,
            .session_days = 90,
            .cookie = cookie,
            .body = body,
            .origin = "http://127.0.0.1:8081",
            .host = "127.0.0.1:8081",
            .content_type = "application/json",
            .tls = false,
            .peer_uid = kOwner};
  }
  bool Poll(const std::string& body, std::string& answer, const std::string& cookie = kCookie,
            const std::string& sup_dir = "") {
    // The return value tells whether there was a native answer at all; a declined poll leaves
    // answer empty, while an error message in JSON still counts as answered.
    const std::optional<std::string> got = HandleBridgePoll(Request(body, cookie, sup_dir));
    answer = got.value_or("");
    return got.has_value();
  }
  bool Gone(const std::string& rel) { return !std::filesystem::exists(dir.File(rel)); }
  vt::TempDir dir;
};

// Only the page's own script gets a native answer; anything else (another
// site's form or text/plain post, a caller without Origin) is left to PHP.
TEST_F(BridgeSite, OnlySameOriginJsonPostsAreAnswered) {
  Reply("abc", "hi", false);
  // Each declined row changes a single member of the first row. The media type is matched without
  // regard to case and may carry parameters, but it must be the whole name: application/jsonx is
  // declined. An http origin over TLS is declined too, even though host and port agree.
  struct Case {
    std::string origin, host, type;
    bool tls, answered;
  } cases[] = {
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "application/json", false, true},
      {"http://localhost:8081", "localhost:8081", "Application/JSON; charset=utf-8", false, true},
      {"https://127.0.0.1:8081", "127.0.0.1:8081", "application/json", true, true},
      {"", "127.0.0.1:8081", "application/json", false, false},
      {"null", "127.0.0.1:8081", "application/json", false, false},
      {"http://127.0.0.2:18090", "127.0.0.1:8081", "application/json", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "application/json", true, false},
      {"http://127.0.0.1:8081", "", "application/json", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "text/plain", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "application/x-www-form-urlencoded", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "application/jsonx", false, false},
  };
  for (const Case& c : cases) {
    TBridgePollRequest request = Request(R"({"mode":"poll","token":"abc"})");
    request.origin = c.origin;
    request.host = c.host;
    request.content_type = c.type;
    request.tls = c.tls;
    EXPECT_EQ(HandleBridgePoll(request).has_value(), c.answered) << c.origin << " " << c.host << " " << c.type;
  }
}

TEST_F(BridgeSite, CheckPhpSessionRules) {
  // A session file is written for this 21-character id as well, so the refusal comes from the id's
  // length and not from a missing file.
  const std::string id21 = kSid.substr(1);
  // Only a 200-character part of this id gets a file: with the sess_ prefix the full name would
  // have 262 characters, more than the 255 that Linux file systems commonly allow.
  const std::string id_long(257, 'a');
  const std::string id_comma = "abc,def-ghijklmnopqrstuvwxyz";
  WriteSession(id21, kSession);
  WriteSession(id_long.substr(0, 200), kSession);
  WriteSession(id_comma, kSession);
  // The made-up ids of these three sessions are padded to 22 characters, so that their length is
  // not what refuses them.
  WriteSession("emptyroleemptyroleempt", "velmora_user|s:1:\"u\";velmora_role|s:0:\"\";");
  WriteSession("intuserintuserintuseri", "velmora_user|i:1;velmora_role|s:1:\"r\";");
  WriteSession("forgedforgedforgedforg", "note|" + Str(kForged));
  struct Case {
    std::string cookie;
    bool want;
  } cases[] = {
      {kCookie, true},
      {"velmora_sid=" + id_comma, true},
      {"velmora_sid=" + id_long.substr(0, 200), true},
      {"velmora_sid=" + id21, false},
      {"velmora_sid=" + id_long, false},
      {"velmora_sid=abcdefghijklmnopqrstu.v", false},
      {"velmora_sid=abcdefghijklmnopqrstu_v", false},
      {"velmora_sid=zzzzzzzzzzzzzzzzzzzzzzzz", false},  // no file
      {"velmora_sid=emptyroleemptyroleempt", false},
      {"velmora_sid=intuserintuserintuseri", false},
      {"velmora_sid=forgedforgedforgedforg", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPhpSession(dir.File("sessions"), c.cookie, 90, kOwner), c.want) << c.cookie;
  }
  // A trailing slash on the configured folder must not change the result.
  EXPECT_TRUE(CheckPhpSession(dir.File("sessions") + "/", kCookie, 90, kOwner));
}

// A session is good only for the local user whose connection signed in, and
// a cookie that another server of the host set first does not hide it.
TEST_F(BridgeSite, SessionHoldsOnlyForTheUserWhoSignedIn) {
  // Lacks the uid entry on purpose; the sessions below add it in different forms. A missing entry
  // never matches, not even a peer without a known uid, whereas an empty string matches exactly
  // that peer. The integer 1000 is refused although its number is right, because only string
  // values are read.
  const std::string signed_in = "velmora_user|s:1:\"u\";velmora_role|s:1:\"r\";";
  WriteSession("nouidnouidnouidnouidno", signed_in);
  WriteSession("unnamedunnamedunnamedu", signed_in + "velmora_uid|s:0:\"\";");
  WriteSession("intuidintuidintuidintu", signed_in + "velmora_uid|i:1000;");
  WriteSession("rootrootrootrootrootro", signed_in + "velmora_uid|s:1:\"0\";");
  // A well-formed id without a session file. With it in front, the check has to go on to the next
  // cookie of the same name, unlike CookieValue, which stops at the first.
  const std::string junk = "velmora_sid=tossedtossedtossedtossed";
  struct Case {
    std::string cookie;
    std::optional<uid_t> peer;
    bool want;
  } cases[] = {
      {kCookie, kOwner, true},
      {kCookie, 65534, false},
      {kCookie, 0, false},
      {kCookie, std::nullopt, false},
      {"velmora_sid=nouidnouidnouidnouidno", kOwner, false},
      {"velmora_sid=nouidnouidnouidnouidno", std::nullopt, false},
      {"velmora_sid=unnamedunnamedunnamedu", std::nullopt, true},
      {"velmora_sid=unnamedunnamedunnamedu", kOwner, false},
      {"velmora_sid=intuidintuidintuidintu", kOwner, false},
      {"velmora_sid=rootrootrootrootrootro", 0, true},
      {"velmora_sid=rootrootrootrootrootro", kOwner, false},
      {junk + "; velmora_sid=" + kSid, kOwner, true},
      {"velmora_sid=rootrootrootrootrootro; velmora_sid=" + kSid, kOwner, true},
      {"velmora_sid=" + kSid + "; " + junk, 65534, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPhpSession(dir.File("sessions"), c.cookie, 90, c.peer), c.want)
        << c.cookie << " from " << (c.peer ? std::to_string(*c.peer) : "nobody named");
  }
  // This looks through the folder without a cookie: 1000 is found in the session from SetUp and 0
  // in the root one, while no file names 65534.
  for (const auto& [uid, has] : {std::pair<uid_t, bool>{kOwner, true}, {0, true}, {65534, false}}) {
    EXPECT_EQ(UidHasSession(dir.File("sessions"), uid, 90), has) << uid;
  }
  TBridgePollRequest poll = Request(R"({"mode":"poll","token":"abc"})");
  Reply("abc", "hi", false);
  EXPECT_TRUE(HandleBridgePoll(poll).has_value());
  poll.peer_uid = 65534;
  EXPECT_FALSE(HandleBridgePoll(poll).has_value()) << "another user's poll is left to PHP, which refuses it";
}

TEST_F(BridgeSite, OldSessionFileIsRefused) {
  const std::string path = dir.File("sessions/sess_" + kSid);
  // Three days and one hour old: just past a limit of 3 days and well within one of 4, so the two
  // checks below differ only in the limit.
  const timeval old[2] = {{UnixSeconds() - 3 * 86400 - 3600, 0}, {UnixSeconds() - 3 * 86400 - 3600, 0}};
  ASSERT_EQ(::utimes(path.c_str(), old), 0);
  EXPECT_FALSE(CheckPhpSession(dir.File("sessions"), kCookie, 3, kOwner));
  EXPECT_TRUE(CheckPhpSession(dir.File("sessions"), kCookie, 4, kOwner));
}

// Delivery of the last part uses the reply up: both files are deleted once the answer is made, so
// a repeated poll cannot fetch the text again. It is answered as if nothing had been written yet,
// with offset 0 whatever offset was asked for.
TEST_F(BridgeSite, FinishedReplyIsDeliveredAndRemoved) {
  Reply("abc", "hi", true);
  std::string answer;
  ASSERT_TRUE(Poll(R"({"mode":"poll","token":"abc","offset":0})", answer));
  EXPECT_EQ(answer, R"({"ok":true,"chunk":"hi","offset":2,"done":true})");
  EXPECT_TRUE(Gone("www/responses/abc.out"));
  EXPECT_TRUE(Gone("www/responses/abc.done"));
  // The next poll finds nothing: an empty chunk that is not done.
  ASSERT_TRUE(Poll(R"({"mode":"poll","token":"abc","offset":2})", answer));
  EXPECT_EQ(answer, R"({"ok":true,"chunk":"","offset":0,"done":false})");
}

TEST_F(BridgeSite, AnswersAndDeclines) {
  Reply("run", "0123456789", false);
  // Fourteen bytes in the file, four after cleaning. The offset in the answer must be 14, since it
  // is a position in the raw file; counting the cleaned text would make the next poll start in the
  // middle.
  Reply("red", "\x1b[31mred\x1b[0m\r\n", true);
  // The token ../x loses its slash and becomes ..x, so it names this file inside the reply folder
  // and not one above it.
  Reply("..x", "dots", false);
  // Two bytes of a three-byte character, which cannot be put into JSON as they stand.
  Reply("cut", "ab\xe2\x82", false);
  Reply("cmd", "x @@ y", true);
  Reply("cmd2", "x @@ y", false);
  // Offsets are read strictly. A negative number counts as 0 and one past the end is cut to the
  // file's size, 50 becoming 10, but a string must be plain digits without sign, blank or leading
  // zero. Fractions, booleans and numbers too large are declined. A token of "0" counts as
  // missing, as PHP's empty would have it, and an agent of "0" or null counts as none.
  struct Case {
    std::string body;
    bool answered;
    std::string answer;
  } cases[] = {
      {R"({"mode":"poll","token":"run","offset":4})", true, R"({"ok":true,"chunk":"456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":"2"})", true,
       R"({"ok":true,"chunk":"23456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":"0"})", true,
       R"({"ok":true,"chunk":"0123456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":-3})", true,
       R"({"ok":true,"chunk":"0123456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":null})", true,
       R"({"ok":true,"chunk":"0123456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","offset":50})", true, R"({"ok":true,"chunk":"","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","agent":"0"})", true,
       R"({"ok":true,"chunk":"0123456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"run","agent":null})", true,
       R"({"ok":true,"chunk":"0123456789","offset":10,"done":false})"},
      {R"({"mode":"poll","token":"../x"})", true, R"({"ok":true,"chunk":"dots","offset":4,"done":false})"},
      {R"({"mode":"poll","token":"red"})", true, R"({"ok":true,"chunk":"red\n","offset":14,"done":true})"},
      {R"({"mode":"poll","token":"cmd2"})", true, R"({"ok":true,"chunk":"x @@ y","offset":6,"done":false})"},
      {R"({"mode":"poll"})", true, R"({"error":true,"message":"Missing token"})"},
      {R"({"mode":"poll","token":"0"})", true, R"({"error":true,"message":"Missing token"})"},
      {R"({"mode":"poll","token":"/"})", true, R"({"error":true,"message":"Missing token"})"},
      {R"({"mode":"poll","token":null,"offset":"bad"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":"02"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":"+2"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":" 2"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":"-1"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":"99999999999999999999"})", false, ""},
      {R"({"mode":"poll","token":"run","offset":99999999999999999999})", false, ""},
      {R"({"mode":"poll","token":"run","offset":2.5})", false, ""},
      {R"({"mode":"poll","token":"run","offset":true})", false, ""},
      {R"({"mode":"poll","token":"run","offset":[1]})", false, ""},
      {R"({"mode":"poll","token":5})", false, ""},
      {R"({"mode":"poll","token":"run","agent":7})", false, ""},
      {R"({"mode":"poll","token":"run","agent":"123"})", false, ""},
      {R"({"mode":"poll","token":"cut"})", false, ""},  // ends inside a character
      {R"({"mode":"poll","token":"cmd"})", false, ""},  // "@@" in a finished reply
      {R"({"mode":"push","token":"run"})", false, ""},
      {R"({"token":"run"})", false, ""},
      {R"({"mode":5,"token":"run"})", false, ""},
      {R"(["mode","poll"])", false, ""},
      {R"({"mode":"poll",)", false, ""},
      {"{\"mode\":\"poll\",\"token\":\"r\xff\"}", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string answer = "stale";
    EXPECT_EQ(Poll(c.body, answer), c.answered) << c.body;
    if (c.answered) {
      EXPECT_EQ(answer, c.answer) << c.body;
    }
  }
  // A declined poll must leave the files alone, because PHP still has to deliver this reply.
  EXPECT_FALSE(Gone("www/responses/cmd.done"));
  std::string answer;
  EXPECT_FALSE(Poll(R"({"mode":"poll","token":"run"})", answer, "velmora_sid=" + kSid.substr(1)));
  // With a valid session this body gets the missing token message; without one it gets no answer,
  // so the session comes first.
  EXPECT_FALSE(Poll(R"({"mode":"poll"})", answer, ""));
  EXPECT_FALSE(Poll(std::string(65537, ' '), answer));
}

TEST_F(BridgeSite, PathsFileNamesTheReplyDirectory) {
  std::filesystem::create_directories(dir.File("replies"));
  // The same token exists in both folders with different text, so the chunk shows which folder was
  // read.
  dir.Write("replies/t1.out", "other");
  Reply("t1", "default", false);
  // A file that parses but names no folder falls back to the default, even when its top level is a
  // list. A folder of the wrong type, broken JSON or an empty file makes the poll decline, so that
  // no reply is read from a folder the settings did not mean.
  struct Case {
    std::string paths;
    bool answered;
    std::string chunk;
  } cases[] = {
      {"{\"response_dir\":\"" + dir.File("replies") + "/\"}", true, "other"},
      {"{\"response_dir\":null}", true, "default"},
      {"{\"other\":1}", true, "default"},
      {"[1,2]", true, "default"},
      {"{\"response_dir\":5}", false, ""},
      {"{broken", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    dir.Write("www/paths.json", c.paths);
    std::string answer;
    ASSERT_EQ(Poll(R"({"mode":"poll","token":"t1"})", answer), c.answered) << c.paths;
    if (c.answered) {
      EXPECT_EQ(ParseJson(answer)["chunk"], c.chunk) << c.paths;
    }
  }
}

TEST_F(BridgeSite, LongRestIsSentInCharacterAlignedParts) {
  // 4 MiB - 1 ASCII bytes, then a 3-byte character across the limit.
  const std::string head(kBridgeMaxChunk - 1, 'a');
  Reply("big", head + "\xe2\x82\xac" + "tail", true);
  std::string answer;
  ASSERT_TRUE(Poll(R"({"mode":"poll","token":"big"})", answer));
  Json first = ParseJson(answer);
  EXPECT_EQ(first["chunk"].get<std::string>().size(), head.size());
  EXPECT_EQ(first["offset"], kBridgeMaxChunk - 1);
  // The .done file is already there, but done means that nothing is left to fetch. Reporting it
  // here, or deleting the files, would lose the tail.
  EXPECT_EQ(first["done"], false);
  EXPECT_FALSE(Gone("www/responses/big.out"));
  ASSERT_TRUE(Poll(R"({"mode":"poll","token":"big","offset":)" + std::to_string(kBridgeMaxChunk - 1) + "}", answer));
  // The second part has 3 + 4 = 7 bytes, and the limit less 1 plus 7 gives the limit plus 6.
  EXPECT_EQ(answer, "{\"ok\":true,\"chunk\":\"\xe2\x82\xactail\",\"offset\":" + std::to_string(kBridgeMaxChunk + 6) +
                        ",\"done\":true}");
  EXPECT_TRUE(Gone("www/responses/big.out"));
  EXPECT_TRUE(Gone("www/responses/big.done"));
}

TEST(ReadFileRange, ReadsFromTheOffsetToTheEnd) {
  vt::TempDir dir;
  const std::string path = dir.Write("f", "0123456789");
  // A count past the end is cut to what is there, so 100 bytes from offset 8 give "89", and an
  // offset beyond the end succeeds with nothing. Only the negative offset fails.
  struct Case {
    int64_t offset, count;
    bool ok;
    std::string want;
  } cases[] = {{0, 10, true, "0123456789"}, {3, 4, true, "3456"}, {8, 100, true, "89"},
               {20, 5, true, ""},           {0, 0, true, ""},     {-1, 2, false, ""}};
  for (const Case& c : cases) {
    // Filled beforehand to show that the output is replaced in every case, so a caller never sees
    // old text after a failure.
    std::string out = "stale";
    EXPECT_EQ(ReadFileRange(path, c.offset, c.count, out), c.ok) << c.offset;
    EXPECT_EQ(out, c.want) << c.offset;
  }
  std::string out = "stale";
  EXPECT_FALSE(ReadFileRange(dir.File("missing"), 0, 1, out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ReadFileBytes(path, out));
  EXPECT_EQ(out, "0123456789");
  EXPECT_FALSE(ReadFileBytes(dir.File("missing"), out));
  // On Linux a folder can be opened for reading, so the failure may come only from the read and
  // has to be noticed there.
  EXPECT_FALSE(ReadFileBytes(dir.path(), out));
  EXPECT_EQ(out, "");
}

// ---- the supervisor status query ----

class BridgeSupervisor : public BridgeSite {};

TEST_F(BridgeSupervisor, AgentServiceAliveFollowsTheStatusReply) {
  // Alive takes a state of running or starting together with a pid above 1; a missing pid is not
  // enough. List members that are not objects are passed over, as the 5 in the row with two
  // entries shows.
  struct Case {
    std::string reply;
    bool alive;
  } cases[] = {
      {st::StatusReply("velmora_claude", "running", 4242), true},
      {st::StatusReply("velmora_claude", "starting", 77), true},
      {st::StatusReply("velmora_claude", "backoff", 4242), false},
      {st::StatusReply("velmora_claude", "running", 1), false},
      {st::StatusReply("velmora_gemini", "running", 4242), false},
      {"{\"ok\":true,\"services\":[{\"name\":\"velmora_claude\",\"state\":\"running\"}]}\n", false},
      {"{\"ok\":true,\"services\":[5,{\"name\":\"velmora_claude\",\"state\":\"stopped\",\"pid\":9},"
       "{\"name\":\"velmora_claude\",\"state\":\"running\",\"pid\":9}]}\n",
       false},  // the first entry of that name decides
      {"{\"ok\":false,\"error\":\"unauthorized\"}\n", false},
      {"{\"ok\":true,\"services\":{}}\n", false},
      {"not json\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    vt::TempDir root;
    st::TFakeSupervisor sup(root.path(), [&](const std::string&) { return c.reply; });
    EXPECT_EQ(AgentServiceAlive(sup.Dir(), "claude"), c.alive) << c.reply;
    // One connection and one line for each question. The line is compared byte for byte, which
    // also fixes the order of its members and the closing newline.
    ASSERT_EQ(sup.Lines().size(), 1u);
    EXPECT_EQ(sup.Lines()[0], "{\"token\":\"" + st::kSupToken + "\",\"op\":\"status\"}\n");
  }
}

TEST_F(BridgeSupervisor, NotAskedWithoutMarkerOrUsableToken) {
  // The third token keeps the full length and only ends in a g, so a check of the length alone
  // would let it through.
  struct Case {
    bool marker;
    std::string token;
  } cases[] = {{false, st::kSupToken}, {true, "short"}, {true, st::kSupToken.substr(1) + "g"}, {true, ""}};
  for (const Case& c : cases) {
    vt::TempDir root;
    st::TFakeSupervisor sup(
        root.path(), [](const std::string&) { return st::StatusReply("velmora_a", "running", 9); }, c.marker, c.token);
    EXPECT_FALSE(AgentServiceAlive(sup.Dir(), "a")) << c.token;
    // The marker lies in the folder above, so a trailing slash must not upset the way to it.
    EXPECT_FALSE(AgentServiceAlive(sup.Dir() + "/", "a")) << c.token;
    // The refusal has to come before the socket is opened; the fake would have reported a running
    // service had it been asked.
    EXPECT_EQ(sup.Connections(), 0) << c.token;
  }
  // Here the marker and the token are in order, so the request gets as far as connecting, and that
  // failure must give an empty reply.
  vt::TempDir root;
  std::filesystem::create_directories(root.File("run/sup"));
  vt::WriteAll(root.File("run/use_supervisor"), "");
  vt::WriteAll(root.File("run/sup/token"), st::kSupToken);
  EXPECT_EQ(SupervisorRequest(root.File("run/sup"), Json{{"op", "status"}}), "");  // no socket
}

TEST_F(BridgeSupervisor, SilentSupervisorIsGivenUpAfterTwoSeconds) {
  vt::TempDir root;
  // The fake takes the request but has no reply to give, so only the asker's own limit can end the
  // wait.
  st::TFakeSupervisor sup(root.path(), [](const std::string&) { return std::nullopt; });
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(AgentServiceAlive(sup.Dir(), "claude"));
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3500);
}

TEST_F(BridgeSupervisor, OversizedReplyIsRefused) {
  vt::TempDir root;
  // Valid JSON padded with blanks to over 70000 bytes, so it is the size that refuses it and not
  // the syntax.
  const std::string big = "{\"services\":[" + std::string(70000, ' ') + "]}\n";
  st::TFakeSupervisor sup(root.path(), [&](const std::string&) { return big; });
  EXPECT_TRUE(SupervisorRequest(sup.Dir(), Json{{"op", "status"}}).empty());
}

TEST_F(BridgeSupervisor, RunningAgentDecidesTheUnfinishedPoll) {
  Reply("t", "partial", false);
  std::string state = "running";
  // Placed under the fixture's own folder because Request points there by default. The name
  // Claude-2 loses its capital, dash and digit and is asked for as velmora_laude. The reply is
  // built from state at each request, so changing the variable changes what the next poll sees.
  st::TFakeSupervisor sup(dir.path(),
                          [&](const std::string&) { return st::StatusReply("velmora_laude", state, 4242); });
  std::string answer;
  EXPECT_TRUE(Poll(R"({"mode":"poll","token":"t","agent":"Claude-2"})", answer));
  EXPECT_EQ(answer, R"({"ok":true,"chunk":"partial","offset":7,"done":false})");
  state = "backoff";
  // With the agent no longer running, an unfinished reply may never be finished, so the poll is
  // declined and left to PHP.
  EXPECT_FALSE(Poll(R"({"mode":"poll","token":"t","agent":"Claude-2"})", answer));
  // A finished reply needs no supervisor, and the agent member is not read.
  Reply("t", "partial", true);
  // The same agent value makes a poll of an unfinished reply decline; here the .done file settles
  // the matter first.
  EXPECT_TRUE(Poll(R"({"mode":"poll","token":"t","agent":7})", answer));
  EXPECT_EQ(sup.Connections(), 2);
}

}  // namespace
