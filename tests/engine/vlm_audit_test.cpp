/*
 * Checks the audit log from the single line up to the file on disk. AuditObject builds a line from
 * a request, an operation name and a reply at a fixed time, and WriteAudit and WriteExecAudit
 * append such lines to the path in the request's "audit" member. Unusable paths must be passed
 * over without blocking or damaging another file. LoggedCommand shortens a long command and marks
 * the cut.
 */
#include "tools/vlm_audit.hpp"

#include "common/unique_fd.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const time_t kMay1 = 1714572189;  // 2024-05-01T14:03:09Z

// The user is written even when missing, and a path of the wrong type becomes an empty string,
// while an absent path is left out. Members such as zones and exit are not logged. A failed reply
// gets an error member even without a text, and a missing "ok" counts as failure. The invalid byte
// becomes the replacement character, so the line stays valid JSON.
TEST(Audit, LineMembersInOrder) {
  const struct {
    Json request;
    std::string op;
    Json reply;
    std::string line;
  } cases[] = {
      {Json{{"user", "ann"}, {"path", "public:a"}, {"to_dir", "public:b"}, {"zones", Json::array()}}, "move",
       Json{{"ok", true}},
       R"({"ts":"2024-05-01T14:03:09Z","user":"ann","op":"move","path":"public:a","to_dir":"public:b","ok":true})"},
      {Json{{"name", "n"}, {"path", 7}, {"cmd_logged", "ls -l"}}, "exec", Json{{"ok", false}, {"error", "boom"}},
       R"({"ts":"2024-05-01T14:03:09Z","user":"","op":"exec","path":"","name":"n","cmd":"ls -l","ok":false,"error":"boom"})"},
      {Json{{"cmd_logged", "b() { b | b & }; b"}}, "exec",
       Json{{"ok", true}, {"exit", 0}, {"limit_reached", "processes"}},
       R"({"ts":"2024-05-01T14:03:09Z","user":"","op":"exec","cmd":"b() { b | b & }; b","ok":true,"limit_reached":"processes"})"},
      {Json::object(), "nope", Json::object(),
       R"({"ts":"2024-05-01T14:03:09Z","user":"","op":"nope","ok":false,"error":""})"},
      {Json{{"path", "public:\xff"}}, "write", Json{{"ok", true}},
       "{\"ts\":\"2024-05-01T14:03:09Z\",\"user\":\"\",\"op\":\"write\",\"path\":\"public:\xEF\xBF\xBD\",\"ok\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(AuditObject(c.request, c.op, c.reply, kMay1)), c.line);
  }
  EXPECT_EQ(AuditTimestamp(0), "1970-01-01T00:00:00Z");
}

TEST(Audit, AppendsPrivateLines) {
  vt::TempDir dir;
  const std::string log = dir.File("audit.log");
  const Json request{{"audit", log}, {"user", "u"}};
  WriteAudit(request, "mkdir", Json{{"ok", true}});
  WriteExecAudit(request, "exec", Json{{"ok", false}, {"error", "e"}});
  const std::vector<std::string> lines = vt::Lines(vt::ReadAll(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseJson(lines[0])["op"], "mkdir");
  EXPECT_EQ(ParseJson(lines[1])["error"], "e");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Audit, NeverFollowsLinksOrBlocksOnSpecialFiles) {
  vt::TempDir dir;
  vt::WriteAll(dir.File("target"), "keep");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // A reader keeps the FIFO open so that a writer would not be refused by the kernel.
  UniqueFd reader(::open(dir.File("fifo").c_str(), O_RDONLY | O_NONBLOCK));
  for (const std::string& path :
       {dir.File("link"), dir.File("fifo"), dir.path(), dir.File("missing/audit.log"), std::string()}) {
    WriteAudit(Json{{"audit", path}}, "write", Json{{"ok", true}});
  }
  EXPECT_EQ(vt::ReadAll(dir.File("target")), "keep");
  char buf[16];
  // Nothing may have arrived in the FIFO: the read gives 0 without a writer or -1 when no data
  // waits.
  EXPECT_LE(::read(reader.Get(), buf, sizeof buf), 0);
}

// Padding cannot hide the end of a long command: a cut one says so, with its
// whole length, and no character is split.
TEST(Audit, LoggedCommandMarksACut) {
  // The limit is 300 bytes. The padded command has 300 + 31 = 331. In the last case a two-byte
  // character starts at byte 300, so the cut moves back to 299 and the mark reports 299 + 2 + 4 =
  // 305.
  const std::string pad(300, ' ');
  const std::string cut_mark = "\xE2\x80\xA6 [cut, ";
  const struct {
    std::string cmd, logged;
  } cases[] = {
      {"ls -l", "ls -l"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {pad + "echo HIDDEN-ACTION > hidden.txt", pad + cut_mark + "331 bytes]"},
      {std::string(299, 'x') + "\xC3\xA9" + "tail", std::string(299, 'x') + cut_mark + "305 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedCommand(c.cmd), c.logged) << c.cmd.size();
}

}  // namespace
