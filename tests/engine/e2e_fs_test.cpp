// `vlmengine fs --request-file F` as the web app runs it: real folders,
// links, FIFOs, a stand-in desktop opener, another user, a full file.
#include "common/base64.hpp"
#include "common/file_util.hpp"
#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "support/open_hold.hpp"
#include "support/other_user.hpp"
#include "support/scoped_mount.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Each test lays out real files in a temporary root and runs the built engine as a separate
// process on one JSON request, then checks its output line and what is left on disk. The fixture
// offers two zones, a writable "public" and a read-only "docs". Most tests go through Run, which
// merges the test's members into a base request, writes it to a file, starts the engine and
// demands a clean exit; Reply parses that line. Tests that expect a failing exit code or need
// hand-spelt JSON start the engine themselves. Changes to opts_ last for the rest of a test, so
// the order of its runs matters.
class FsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, because later checks compare root_ with real
    // paths that the engine reports or hands to the opener.
    root_ = ResolveRealPath(dir_.path());
    // Another user must be able to pass through the root to reach the zones and the request file;
    // PermissionDeniedForAnotherUser depends on it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    pub_ = root_ + "/pub";
    docs_ = root_ + "/docs";
    fs::create_directories(pub_);
    fs::create_directories(docs_);
    fs::create_directories(root_ + "/adapters");
    opts_.env["VLMENGINE_ADAPTERS"] = root_ + "/adapters";
  }

  // Builds the base request and then lays the test's members over it, so a member with the same
  // key, such as "zones", replaces the default.
  Json Request(const std::string& op, const Json& members) const {
    Json request{{"op", "fs"},
                 {"fsop", op},
                 {"user", "ann"},
                 {"audit", root_ + "/audit.log"},
                 {"zones", Json::array({Json{{"name", "public"}, {"path", pub_}, {"rw", true}},
                                        Json{{"name", "docs"}, {"path", docs_}, {"rw", false}}})}};
    for (const auto& item : members.items()) request[item.key()] = item.value();
    return request;
  }

  // Runs the engine on the request (through `prefix`, a wrapper that runs it
  // as another user) and returns its one output line.
  std::string Run(const std::string& op, const Json& members, const std::vector<std::string>& prefix = {}) {
    // The one file name is reused by each run, so two runs in a test must follow one another and
    // never overlap.
    const std::string file = root_ + "/request.json";
    vt::WriteAll(file, WriteJson(Request(op, members)));
    std::vector<std::string> argv = prefix;
    // With a prefix the engine may run as a user who cannot reach the normal build folder, so a
    // path meant for any user is taken instead.
    const std::string engine = prefix.empty() ? vt::BinPath("vlmengine") : vt::BinPathForAnyUser("vlmengine");
    for (const std::string& arg : {engine, std::string("fs"), std::string("--request-file"), file}) {
      argv.push_back(arg);
    }
    last_ = vt::Run(argv, opts_);
    // A refused operation is still a successful run: the refusal is in the JSON as "ok":false,
    // while the exit code stays 0 and stderr stays empty. Unparsable requests break this rule and
    // cannot go through here.
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    EXPECT_EQ(last_.err, "");
    // Exactly one newline proves that the reply is a single line, so cutting at the first newline
    // below loses nothing.
    EXPECT_EQ(std::count(last_.out.begin(), last_.out.end(), '\n'), 1) << last_.out;
    return last_.out.substr(0, last_.out.find('\n'));
  }

  Json Reply(const std::string& op, const Json& members) { return ParseJson(Run(op, members)); }

  vt::TReachableDir dir_;
  std::string root_, pub_, docs_;
  vt::RunOptions opts_;
  // Holds the result of the latest Run, so it is overwritten by the next one.
  vt::RunResult last_;
};

TEST_F(FsEngine, ListAndTheWalkRefusals) {
  vt::WriteAll(pub_ + "/a.txt", "abc");
  fs::create_directories(pub_ + "/b");
  fs::create_directories(root_ + "/outside");
  vt::WriteAll(root_ + "/outside/x", "secret");
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (pub_ + "/link").c_str()), 0);

  // The head and tail are compared as raw text to pin the member order, which parsing would hide:
  // the opening piece is 24 characters long and the closing one 30.
  const std::string listed = Run("list", Json{{"path", "public:"}});
  EXPECT_EQ(listed.substr(0, 24), R"({"ok":true,"entries":[{")");
  EXPECT_EQ(listed.substr(listed.size() - 30), R"(],"truncated":false,"rw":true})");
  const Json reply = ParseJson(listed);
  for (const Json& entry : reply["entries"]) {
    // The link is found by name, so the test does not depend on the order of the entries. Its
    // target is reported as text although it lies outside the zone.
    if (entry["name"] == "link") {
      EXPECT_EQ(entry["type"], "link");
      EXPECT_EQ(entry["link"], root_ + "/outside");
    }
  }
  // Reduced as text, "a/../b" would be the existing folder "b". The refusal shows that ".." is
  // rejected outright, not resolved.
  EXPECT_EQ(Run("list", Json{{"path", "public:a/../b"}}), R"({"ok":false,"error":"\"..\" is not allowed in a path"})");
  // The file x does exist behind the link, so this fails because a link is not accepted as a
  // folder on the way, not because something is missing.
  EXPECT_EQ(Run("read", Json{{"path", "public:link/x"}}), R"({"ok":false,"error":"link: not a folder"})");
  EXPECT_EQ(Run("write", Json{{"path", "docs:new.txt"}, {"data_b64", "aGVsbG8="}}),
            R"({"ok":false,"error":"\"docs\" is read-only: you can look at it and copy from it, nothing else"})");
  EXPECT_FALSE(fs::exists(docs_ + "/new.txt"));
  EXPECT_EQ(vt::ReadAll(root_ + "/outside/x"), "secret");
}

TEST_F(FsEngine, WriteThenReadAndTheAuditLog) {
  // "aGVsbG8=" is Base64 for "hello", hence 5 bytes written; the read below must return the same
  // text with size 5 and reach the end of the file.
  EXPECT_EQ(Run("write", Json{{"path", "public:doc.txt"}, {"data_b64", "aGVsbG8="}}), R"({"ok":true,"written":5})");
  EXPECT_EQ(Run("read", Json{{"path", "public:doc.txt"}}),
            R"({"ok":true,"data_b64":"aGVsbG8=","size":5,"offset":0,"eof":true})");
  EXPECT_EQ(Run("write", Json{{"path", "public:nope/doc.txt"}, {"data_b64", ""}}),
            R"({"ok":false,"error":"nope: not found"})");
  const std::vector<std::string> lines = vt::Lines(vt::ReadAll(root_ + "/audit.log"));
  // Three operations ran but two lines are expected: both writes are logged, including the failed
  // one, and the read between them is not.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 7), R"({"ts":")");
  // The time stamp differs from run to run and is skipped by position: 7 characters of opening, 20
  // of time and the closing quote make 28.
  EXPECT_EQ(lines[0].substr(28), R"(,"user":"ann","op":"write","path":"public:doc.txt","ok":true})");
  EXPECT_EQ(lines[1].substr(28),
            R"(,"user":"ann","op":"write","path":"public:nope/doc.txt","ok":false,"error":"nope: not found"})");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/audit.log").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, so the log must be readable and
  // writable by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsEngine, TrashAndCopies) {
  vt::WriteAll(pub_ + "/doc.txt", "d");
  const Json deleted = Reply("delete", Json{{"path", "public:doc.txt"}});
  EXPECT_FALSE(deleted["permanent"].get<bool>());
  const std::string trashed = deleted["trashed_as"];
  // The text before the first dash varies, so the check starts at that dash. It also means that
  // the varying part holds no dash itself.
  EXPECT_EQ(trashed.substr(trashed.find('-')), "-doc.txt");
  struct stat st {};
  ASSERT_EQ(::stat((pub_ + "/.trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::create_directories(pub_ + "/.trash/old/sub");
  vt::WriteAll(pub_ + "/.trash/old/sub/f", "f");
  // Items are counted at each level: the trashed doc.txt, old, old/sub and old/sub/f make 4.
  EXPECT_EQ(Run("empty_trash", Json::object()), R"({"ok":true,"removed":4})");

  vt::WriteAll(pub_ + "/a.txt", "aaaa");
  // With both "a.txt" and "a (2).txt" taken, the copy into the same folder has to move on to "a
  // (3).txt" and overwrite neither.
  vt::WriteAll(pub_ + "/a (2).txt", "");
  EXPECT_EQ(Run("copy", Json{{"path", "public:a.txt"}, {"to_dir", "public:"}}),
            R"({"ok":true,"name":"a (3).txt","files":1,"bytes":4})");
  fs::create_directories(pub_ + "/tree/sub");
  // Copying a folder into its own subfolder would keep finding its own output. The check below
  // shows that the refusal comes before anything is created there.
  EXPECT_EQ(Run("copy", Json{{"path", "public:tree"}, {"to_dir", "public:tree/sub"}}),
            R"x({"ok":false,"error":"copy: not possible (for example a folder into itself)"})x");
  EXPECT_TRUE(fs::is_empty(pub_ + "/tree/sub"));
}

TEST_F(FsEngine, OpenHandsTheItemToADetachedOpener) {
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  fs::copy_file(vt::FixturePath("fs/xdg-open"), bin + "/xdg-open");
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  const std::string home = root_ + "/home";
  fs::create_directories(home);
  vt::WriteAll(home + "/.Xauthority", "");
  vt::WriteAll(pub_ + "/a.txt", "a");
  opts_.env["PATH"] = bin + ":/usr/bin:/bin";
  opts_.env["HOME"] = home;
  opts_.env["DISPLAY"] = ":7";
  opts_.env["XDG_RUNTIME_DIR"] = "/run/user/42";
  opts_.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/42/bus";
  // This variable must be missing from the opener's environment. The exact list compared below
  // would fail on it or on any other extra variable.
  opts_.env["SECRET_TOKEN"] = "must not pass";
  // With XAUTHORITY unset, the opener is expected to get the .Xauthority file in the home folder,
  // which was created above.
  opts_.unset = {"XAUTHORITY"};

  // The request's display ":1" must win over the ":7" in the engine's own environment.
  EXPECT_EQ(Run("open", Json{{"path", "public:a.txt"}, {"display", ":1"}}), R"({"ok":true})");
  const std::string record = bin + "/opened";
  // The engine answers without waiting for the opener, so the record may appear only after Run has
  // returned and has to be polled for.
  ASSERT_TRUE(vt::WaitFor([&] { return fs::exists(record); }));
  const std::vector<std::string> want = {
      "target=" + pub_ + "/a.txt",
      "env=PATH=" + bin + ":/usr/bin:/bin",
      "env=HOME=" + home,
      "env=DISPLAY=:1",
      "env=XAUTHORITY=" + home + "/.Xauthority",
      "env=XDG_RUNTIME_DIR=/run/user/42",
      "env=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/42/bus",
      "env=LANG=C.UTF-8",
      "fd0=/dev/null",
      "fd1=/dev/null",
      "fd2=/dev/null",
      "sigign=0000000000000000",
  };
  std::vector<std::string> lines = vt::Lines(vt::ReadAll(record));
  // The two lines beyond the 12 wanted ones are the argument at the start and the session id at
  // the end, which are checked separately. Being fatal, this check also guards the indexing below.
  ASSERT_EQ(lines.size(), want.size() + 2) << vt::ReadAll(record);
  // The item's real path: an opener resolves it itself, or hands it on.
  EXPECT_EQ(lines[0], "arg=" + pub_ + "/a.txt");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), want);
  // A session id other than the test's own shows that the opener was detached from the session it
  // was started from.
  EXPECT_NE(lines.back(), "sid=" + std::to_string(::getsid(0)));

  // Without a display the opener gets no DISPLAY at all; the zone root opens too.
  fs::remove(record);
  // This time the variable is set, so it must be passed on as it is, not replaced by the file in
  // the home folder. The unset list is emptied because it still names it.
  opts_.env["XAUTHORITY"] = "/x/auth";
  opts_.unset.clear();
  EXPECT_EQ(Run("open", Json{{"path", "public:"}}), R"({"ok":true})");
  ASSERT_TRUE(vt::WaitFor([&] { return fs::exists(record); }));
  lines = vt::Lines(vt::ReadAll(record));
  EXPECT_EQ(lines[0], "arg=" + pub_);
  EXPECT_EQ(lines[1], "target=" + pub_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "env=XAUTHORITY=/x/auth"), 1);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("env=DISPLAY=", 0) == 0; }),
      0);
}

TEST_F(FsEngine, OpenRefusalsAnswerAtOnce) {
  ASSERT_EQ(::mkfifo((pub_ + "/fifo").c_str(), 0644), 0);
  vt::WriteAll(pub_ + "/a.txt", "a");
  fs::create_directories(root_ + "/empty-bin");
  // Opening a FIFO normally blocks until the other end is opened, and nothing here ever opens it.
  // The short limit turns such a hang into a failure.
  opts_.timeout_ms = 5000;
  EXPECT_EQ(Run("open", Json{{"path", "public:fifo"}}), R"({"ok":false,"error":"not a regular file"})");
  EXPECT_EQ(Run("read", Json{{"path", "public:fifo"}}), R"({"ok":false,"error":"not a regular file"})");
  EXPECT_EQ(Run("write", Json{{"path", "public:fifo"}, {"data_b64", "eA=="}}),
            R"({"ok":false,"error":"not a regular file"})");
  // A search path with an empty folder makes the opener impossible to find. The file itself is
  // fine, so the refusal can come only from the missing program.
  opts_.env["PATH"] = root_ + "/empty-bin";
  EXPECT_EQ(Run("open", Json{{"path", "public:a.txt"}}),
            R"({"ok":false,"error":"no desktop opener (xdg-open) on this machine"})");
}

// The desktop's own opener, as xdg-open reaches it on a desktop: `gio open`
// looks the file's type up and starts the handler that a .desktop file in
// the user's data folder names, with the path it was given.
TEST_F(FsEngine, OpenHandsTheFileToARealGioOpenAndItsHandler) {
  const std::string bin = root_ + "/bin", home = root_ + "/home", record = root_ + "/handler.read";
  for (const std::string& folder : {bin, home + "/.local/share/applications", home + "/.config"}) {
    fs::create_directories(folder);
  }
  vt::WriteAll(bin + "/xdg-open", "#!/bin/sh\nexec gio open \"$1\"\n", 0755);
  // The handler writes to a ".part" file and renames it, so once the record exists it is complete
  // and the wait below cannot catch it half written.
  vt::WriteAll(bin + "/reader",
               "#!/bin/sh\ncat \"$1\" > '" + record + ".part' && mv '" + record + ".part' '" + record + "'\n", 0755);
  // Both the desktop entry and mimeapps.list cover plain text and the generic binary type, so the
  // handler is chosen whichever of the two the file is taken for.
  vt::WriteAll(home + "/.local/share/applications/velmora-reader.desktop",
               "[Desktop Entry]\nType=Application\nName=Reader\nExec=" + bin +
                   "/reader %f\nMimeType=text/plain;application/octet-stream;\n");
  vt::WriteAll(
      home + "/.config/mimeapps.list",
      "[Default Applications]\ntext/plain=velmora-reader.desktop\napplication/octet-stream=velmora-reader.desktop\n");
  fs::create_directories(pub_ + "/notes");
  vt::WriteAll(pub_ + "/notes/today.txt", "the zone's text\n");
  opts_.env["PATH"] = bin + ":/usr/bin:/bin";
  opts_.env["HOME"] = home;
  opts_.unset = {"DBUS_SESSION_BUS_ADDRESS"};
  EXPECT_EQ(Run("open", Json{{"path", "public:notes/today.txt"}}), R"({"ok":true})");
  // A real gio and a handler script have to start here, hence the far longer wait of 30 seconds.
  ASSERT_TRUE(vt::WaitFor([&] { return fs::exists(record); }, 30000));
  EXPECT_EQ(vt::ReadAll(record), "the zone's text\n");
}

// The opener resolves the path it is given itself: a folder on it that
// becomes a link to the outside while the engine walks it must stop the
// open, not send the opener outside the zone.
TEST_F(FsEngine, OpenRefusesAPathSwappedWhileItWasChecked) {
  const std::string bin = root_ + "/bin", outside = root_ + "/outside", record = root_ + "/opener.read";
  fs::create_directories(bin);
  fs::create_directories(outside);
  fs::create_directories(pub_ + "/dir");
  vt::WriteAll(outside + "/a.txt", "SECRET");
  vt::WriteAll(pub_ + "/dir/a.txt", "zone file");
  vt::WriteAll(bin + "/xdg-open", "#!/bin/sh\ncat \"$1\" > '" + record + "'\n", 0755);
  opts_.env["PATH"] = bin + ":/usr/bin:/bin";
  {
    const std::string folder = pub_ + "/dir";
    // The callback runs while an open of the folder is being held. The folder is moved aside and a
    // link takes its name, so the engine can still hold the real folder while the same path
    // already leads outside.
    const vt::OpenHold swap(
        folder,
        [&] {
          EXPECT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
          EXPECT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
        },
        vt::OpenHold::EKind::Folder);
    // Permission events need kernel support and privileges. Without them the swap could not be
    // timed, so the test is skipped.
    if (!swap.Watching()) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
    EXPECT_EQ(Run("open", Json{{"path", "public:dir/a.txt"}}),
              R"({"ok":false,"error":"the path changed while it was checked; nothing is opened"})");
  }
  EXPECT_TRUE(fs::is_symlink(pub_ + "/dir"));  // the swap did happen
  // Had an opener been started, it would have left this file with the text it read through the
  // swapped path.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(vt::ReadAll(outside + "/a.txt"), "SECRET");
}

TEST_F(FsEngine, WriteRefusesAnOffsetThatIsNoByteCount) {
  vt::WriteAll(pub_ + "/doc.txt", "keep this text");
  // These cover a negative number, a fraction, a string, a boolean and a negative whole number
  // written as a float. The content is compared after each one, so a refusal that had already
  // touched the file would show.
  for (const Json& offset : {Json(-5), Json(1.5), Json("5"), Json(true), Json(-1.0)}) {
    EXPECT_EQ(Run("write", Json{{"path", "public:doc.txt"}, {"data_b64", "eHg="}, {"offset", offset}}),
              R"({"ok":false,"error":"offset must be a whole number of bytes, 0 or more"})")
        << offset.dump();
    EXPECT_EQ(vt::ReadAll(pub_ + "/doc.txt"), "keep this text");
  }
  // "eHg=" is "xx". At offset 5 it replaces the "th" of "this" and leaves the rest of the text in
  // place, since the request does not ask to truncate.
  EXPECT_EQ(Run("write", Json{{"path", "public:doc.txt"}, {"data_b64", "eHg="}, {"offset", 5}}),
            R"({"ok":true,"written":2})");
  EXPECT_EQ(vt::ReadAll(pub_ + "/doc.txt"), "keep xxis text");
}

// A tree far deeper than any walk with a descriptor per level could take,
// an entry that cannot be removed (a mount), and the rest of the trash.
TEST_F(FsEngine, EmptyTrashTakesDeepTreesAndEveryOtherEntry) {
  const std::string trash = pub_ + "/.trash";
  fs::create_directories(trash);
  vt::WriteAll(trash + "/1-first.txt", "1");
  // Starts at 1 to count bottom.txt in advance. The loop adds 3000 folders, so it ends at 3001.
  int32_t deep_items = 1;
  {
    // The tree is built relative to an open folder, because a path 3000 levels deep would exceed
    // the system's path length limit. One descriptor moves down with it, replaced at each level.
    UniqueFd current(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* name = "2-deep"; deep_items <= 3000; ++deep_items, name = "d") {
      ASSERT_EQ(::mkdirat(current.Get(), name, 0755), 0);
      current.Reset(::openat(current.Get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(current.Valid());
    }
    const int file = ::openat(current.Get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
  }
  fs::create_directories(trash + "/4-last");
  vt::WriteAll(trash + "/4-last/f.txt", "4");
  // The 3 added are 1-first.txt, 4-last and 4-last/f.txt, which gives 3004 removed items.
  EXPECT_EQ(Run("empty_trash", Json::object()), R"({"ok":true,"removed":)" + std::to_string(deep_items + 3) + "}");
  EXPECT_TRUE(fs::is_empty(trash));

  fs::create_directories(root_ + "/elsewhere");
  vt::WriteAll(root_ + "/elsewhere/keep.txt", "keep");
  // A mount point cannot be removed while it is in use. The names put it before 5-after.txt, which
  // must still go, so one failure may not end the emptying.
  fs::create_directories(trash + "/3-mounted");
  vt::WriteAll(trash + "/5-after.txt", "5");
  vt::ScopedMount bind = vt::ScopedMount::Bind(root_ + "/elsewhere", trash + "/3-mounted");
  if (!bind.Made()) GTEST_SKIP() << "cannot make a bind mount: " << bind.Error();
  const Json reply = Reply("empty_trash", Json::object());
  EXPECT_FALSE(reply["ok"].get<bool>());
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("3-mounted: ")) << reply.dump();
  EXPECT_FALSE(fs::exists(trash + "/5-after.txt"));
  // The file is reachable through the mount inside the trash, so its survival shows that emptying
  // did not delete across the mount.
  EXPECT_EQ(vt::ReadAll(root_ + "/elsewhere/keep.txt"), "keep");
}

TEST_F(FsEngine, PermissionDeniedForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  fs::create_directories(pub_ + "/closed");
  ASSERT_EQ(::chmod((pub_ + "/closed").c_str(), 0700), 0);
  vt::WriteAll(pub_ + "/private.txt", "p", 0600);
  ASSERT_EQ(::chmod((pub_ + "/private.txt").c_str(), 0600), 0);
  // Others may enter the zone but not write to it. So mkdir fails on the new folder itself, and
  // delete fails on the trash folder, which it would have to create here first.
  ASSERT_EQ(::chmod(pub_.c_str(), 0755), 0);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups"};
  const struct {
    std::string op;
    Json members;
    std::string reply;
  } cases[] = {
      {"list", Json{{"path", "public:closed"}}, R"({"ok":false,"error":"closed: permission denied"})"},
      {"read", Json{{"path", "public:private.txt"}}, R"({"ok":false,"error":"private.txt: permission denied"})"},
      {"mkdir", Json{{"path", "public:new"}}, R"({"ok":false,"error":"new: permission denied"})"},
      {"delete", Json{{"path", "public:private.txt"}}, R"({"ok":false,"error":"trash: permission denied"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.op, c.members, as_nobody), c.reply) << c.op;
}

TEST_F(FsEngine, AFullFileKeepsTheOldContent) {
  vt::WriteAll(pub_ + "/doc.txt", "old content");
  const std::string data = Base64Encode(std::string(64 * 1024, 'n'));
  // The file-size limit stands in for a full disk: writes past 1 KiB fail.
  const std::vector<std::string> limited = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "sh"};
  EXPECT_EQ(Run("write", Json{{"path", "public:doc.txt"}, {"data_b64", data}}, limited),
            R"({"ok":false,"error":"write: error 27"})");
  EXPECT_EQ(vt::ReadAll(pub_ + "/doc.txt"), "old content");
  EXPECT_EQ(Run("write", Json{{"path", "public:new.txt"}, {"data_b64", data}}, limited),
            R"({"ok":false,"error":"write: error 27"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pub_)) names.push_back(entry.path().filename());
  // Neither the failed new.txt nor any temporary file may be left beside the old document.
  EXPECT_EQ(names, (std::vector<std::string>{"doc.txt"}));
}

TEST_F(FsEngine, NamesThatAreNotUtf8GiveAValidLine) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a dot follows, so the name is invalid.
  // Linux accepts it as a file name, while JSON output has to be valid text; the byte becomes the
  // replacement character, EF BF BD.
  vt::WriteAll(pub_ + "/caf\xe9.txt", "x");
  const std::string line = Run("list", Json{{"path", "public:"}});
  EXPECT_TRUE(IsValidUtf8(line));
  EXPECT_EQ(ParseJson(line)["entries"][0]["name"], "caf\xEF\xBF\xBD.txt");
}

// A request file of more than a mebibyte has its data string read from the
// file while the write runs; every way a JSON writer may spell it must give
// the document (and the errors) that parsing the whole text gives.
TEST_F(FsEngine, LargeWriteRequestFilesReadAsTheirJsonSays) {
  std::string data;
  // 1,200,000 bytes become 1,600,000 Base64 characters, well past a mebibyte. The i / 7 term keeps
  // the bytes from simply repeating every 256, so a lost or misplaced block would show.
  for (int i = 0; i < 1200000; ++i) data.push_back(static_cast<char>(i * 131 + i / 7));
  const std::string text = Base64Encode(data);
  std::string escaped_slashes, wrapped;  // "\/" as some writers put it; lines of 76 joined by "\n"
  for (const char c : text) escaped_slashes += c == '/' ? std::string("\\/") : std::string(1, c);
  for (size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\\n";
  const std::string zones = R"("zones":[{"name":"public","path":")" + pub_ + R"(","rw":true}])";
  // The write at this offset, 535670912, ends exactly on the limit of 536870912 bytes. The wrapped
  // text adds a line break per 76 characters, so a size estimated from its length would be too
  // high and wrongly refuse it.
  const int64_t last_offset = 536870912 - static_cast<int64_t>(data.size());
  const std::string written = R"({"ok":true,"written":)" + std::to_string(data.size()) + "}\n";
  const std::string too_large = "{\"ok\":false,\"error\":\"the file would be larger than the limit\"}\n";
  struct {
    const char* name;
    std::string request;
    int exit_code;
    std::string reply;  // "": not looked at
    // "-" means that no file may exist afterwards, and "" that the file must reach the size limit
    // with the data at its end. Other values are the exact content.
    std::string content;
  } cases[] = {
      {"data last", "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"" + text + "\"}", 0,
       written, data},
      {"data first, escaped slashes, blanks",
       " {\n \"data_b64\" : \"" + escaped_slashes + "\" ,\"fsop\":\"write\", " + zones +
           ", \"path\":\"public:f\",\"truncate\":true}\n",
       0, written, data},
      {"an escape the reader leaves to the parser",
       "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"\\u0041" + text.substr(1) + "\"}", 0,
       written, data},
      {"the last of two data members counts",
       "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"" + text + "\",\"data_b64\":\"aGk=\"}",
       0, "{\"ok\":true,\"written\":2}\n", "hi"},
      {"wrapped lines up to the size limit",
       "{\"fsop\":\"write\",\"path\":\"public:f\",\"offset\":" + std::to_string(last_offset) + "," + zones +
           ",\"data_b64\":\"" + wrapped + "\"}",
       0, written, ""},
      {"wrapped lines a byte past the limit",
       "{\"fsop\":\"write\",\"path\":\"public:f\",\"offset\":" + std::to_string(last_offset + 1) + "," + zones +
           ",\"data_b64\":\"" + wrapped + "\"}",
       0, too_large, "-"},
      {"a text cut short", "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"" + text, 217, "",
       "-"},
      {"a raw tab inside the data",
       "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"" + text + "\t\"}", 217, "", "-"},
      {"something after the object",
       "{\"fsop\":\"write\",\"path\":\"public:f\"," + zones + ",\"data_b64\":\"" + text + "\"}x", 217, "", "-"},
  };
  for (const auto& c : cases) {
    // Cases must not see each other's file, or a leftover would pass for a fresh write or hide a
    // missing one.
    fs::remove(pub_ + "/f");
    const std::string file = root_ + "/request.json";
    vt::WriteAll(file, c.request);
    // Run is not used because it demands exit code 0, while the malformed requests must end with
    // 217.
    const vt::RunResult r = vt::Run({vt::BinPath("vlmengine"), "fs", "--request-file", file}, opts_);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.out, c.reply) << c.name;
    }
    if (c.content == "-") {
      EXPECT_FALSE(fs::exists(pub_ + "/f")) << c.name;
    } else if (c.content.empty()) {
      EXPECT_EQ(fs::file_size(pub_ + "/f"), 536870912u) << c.name;
      // Only the tail is read back; the half gibibyte before it is the gap that the offset
      // skipped.
      UniqueFd fd(::open((pub_ + "/f").c_str(), O_RDONLY | O_CLOEXEC));
      std::string tail(data.size(), '\0');
      ASSERT_EQ(::pread(fd.Get(), tail.data(), tail.size(), last_offset), static_cast<ssize_t>(tail.size()));
      // Comparing inside EXPECT_TRUE keeps a failure from printing over a megabyte of binary data.
      EXPECT_TRUE(tail == data) << c.name;
    } else {
      EXPECT_TRUE(vt::ReadAll(pub_ + "/f") == c.content) << c.name;
    }
  }
  fs::remove(pub_ + "/f");
}

// The reply of a large read is written straight from its data: the same line.
TEST_F(FsEngine, LargeReadsGiveTheWholeLine) {
  std::string data;
  for (int i = 0; i < 4194304 + 5; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
  vt::WriteAll(pub_ + "/big.bin", data);
  // The file has 4194309 bytes and the read covers 3 up to 4194307, two short of the end, so eof
  // must be false while size still gives the whole file. The length leaves one byte over when
  // divided by 3, so the Base64 padding is covered too.
  const std::string line = Run("read", Json{{"path", "public:big.bin"}, {"offset", 3}, {"length", 4194304}});
  EXPECT_TRUE(line == R"({"ok":true,"data_b64":")" + Base64Encode(data.substr(3, 4194304)) +
                          R"(","size":4194309,"offset":3,"eof":false})");
}

TEST_F(FsEngine, CommandLineFailures) {
  const std::string engine = vt::BinPath("vlmengine");
  // A missing argument is a usage failure with its own exit code, 2, and nothing on stdout for a
  // caller to take for a reply.
  vt::RunResult r = vt::Run({engine, "fs"}, opts_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  vt::WriteAll(root_ + "/bad.json", "{not json");
  r = vt::Run({engine, "fs", "--request-file", root_ + "/bad.json"}, opts_);
  EXPECT_EQ(r.exit_code, 217);
  r = vt::Run({engine, "fs", "--request-file", root_ + "/missing.json"}, opts_);
  EXPECT_EQ(r.exit_code, 217);
  // An array is valid JSON, so it passes the parser and is answered with an ordinary refusal and
  // exit code 0, unlike the broken and the missing file above.
  vt::WriteAll(root_ + "/array.json", "[1]");
  r = vt::Run({engine, "fs", "--request-file", root_ + "/array.json"}, opts_);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"no zones in the request\"}\n");
}

}  // namespace
