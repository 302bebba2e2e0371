/*
 * Exercises the JSON file operations end to end: requests go through RunFsRequest against real
 * folders, and both the reply and what is left on disk are checked. The fixture sets up a writable
 * zone "public" and a read-only zone "docs" below one temporary root, with the audit log beside
 * them. Tests seed files, links and FIFOs directly on disk, then send an operation through Fs, or
 * through Error when a refusal is expected. Much of the coverage sits in case tables whose rows
 * run in order on the same folders, so an earlier row can change what a later one finds. Error
 * texts are compared word for word, so rewording a message means changing the tables too.
 */
#include "tools/vlm_fs.hpp"

#include "common/base64.hpp"
#include "common/file_util.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_fs_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

using vt::ModeOf;

using vt::Exists;

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Names starting with a dot are included, so a stray ".trash" would show up in such a comparison.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The zone folders and the audit log are siblings below root_, so writing the log never changes
// what NamesIn sees inside a zone. Paths in requests have the form "zone:relative/path", and
// "public:" alone means the top folder of that zone.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ResolveRealPath(dir_.path());
    pub_ = root_ + "/pub";
    docs_ = root_ + "/docs";
    fs::create_directories(pub_);
    fs::create_directories(docs_);
  }

  Json Zones() const {
    return Json::array({Json{{"name", "public"}, {"path", pub_}, {"rw", true}},
                        Json{{"name", "docs"}, {"path", docs_}, {"rw", false}}});
  }

  // The request: fsop, zones and the audit log first, then the members.
  Json Fs(const std::string& op, const Json& members = Json::object()) const {
    // Members are assigned last, so one with the same key as a default replaces it.
    Json request{{"fsop", op}, {"zones", Zones()}, {"audit", root_ + "/audit.log"}};
    for (const auto& item : members.items()) request[item.key()] = item.value();
    return RunFsRequest(request);
  }

  // A non-fatal EXPECT is used because the fatal ASSERT macros only work in functions returning
  // void. On an unexpected success the test goes on, and the caller's comparison of the text fails
  // as well.
  std::string Error(const std::string& op, const Json& members) const {
    const Json reply = Fs(op, members);
    EXPECT_FALSE(reply["ok"].get<bool>()) << WriteJson(reply);
    return JsonStr(reply, "error");
  }

  // The log holds one JSON document per line, in the order the requests were made.
  std::vector<Json> AuditLines() const {
    std::vector<Json> lines;
    for (const std::string& line : vt::Lines(vt::ReadAll(root_ + "/audit.log"))) {
      lines.push_back(ParseJson(line));
    }
    return lines;
  }

  vt::TempDir dir_;
  std::string root_, pub_, docs_;
};

// Covers how the operation name is picked and which operations are logged. "fsop" wins over "op",
// and "op" is used when "fsop" is absent or not a string, as in the row with the number 7. With
// neither present the name is empty, and the error ends after the colon. A request without zones,
// even one that is an array rather than an object, gets an error reply of its own.
TEST_F(FsTest, OperationNameAndAuditing) {
  vt::WriteAll(pub_ + "/a.txt", "a");
  const Json zones = Zones();
  // The reply "stat" marks a row that must succeed; any other text is the exact error expected.
  const struct {
    Json request;
    std::string reply;
  } cases[] = {
      {Json{{"op", "fs"}, {"fsop", "stat"}, {"path", "public:a.txt"}, {"zones", zones}}, "stat"},
      {Json{{"op", "stat"}, {"path", "public:a.txt"}, {"zones", zones}}, "stat"},
      {Json{{"op", "stat"}, {"fsop", 7}, {"path", "public:a.txt"}, {"zones", zones}}, "stat"},
      {Json{{"fsop", "chmod"}, {"zones", zones}}, "unknown file operation: chmod"},
      {Json{{"zones", zones}}, "unknown file operation: "},
      {Json{{"fsop", "list"}, {"path", "public:"}}, "no zones in the request"},
      {Json::array(), "no zones in the request"},
  };
  for (const auto& c : cases) {
    const Json reply = RunFsRequest(c.request);
    if (c.reply == "stat") {
      EXPECT_EQ(reply["stat"]["name"], "a.txt") << WriteJson(c.request);
    } else {
      // Comparing the serialized text also catches extra members and a changed member order, which
      // a check of single fields would miss.
      EXPECT_EQ(WriteJson(reply), WriteJson(Json{{"ok", false}, {"error", c.reply}}));
    }
  }

  // Operations that only look leave no trace, and the log file is not even created. The "list"
  // here fails, since a.txt is not a folder, so a failed look is not logged either.
  for (const char* op : {"zones", "list", "stat", "read"}) {
    Fs(op, Json{{"path", "public:a.txt"}});
  }
  EXPECT_FALSE(Exists(root_ + "/audit.log"));
  Fs("mkdir", Json{{"path", "public:new"}});
  // Refused changes and unknown operations are logged as well, with "ok" false and the error text.
  Fs("write", Json{{"path", "docs:x"}, {"data_b64", ""}});
  Fs("nonsense", Json{{"path", "public:x"}});
  // The log is read before the comparison with a fresh "write" reply below, because that request
  // goes through Fs too and would add a fourth line.
  const std::vector<Json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["op"], "mkdir");
  EXPECT_TRUE(lines[0]["ok"].get<bool>());
  EXPECT_EQ(lines[1]["op"], "write");
  EXPECT_FALSE(lines[1]["ok"].get<bool>());
  // This request leaves out data_b64 and still gets the same error, so the read-only refusal does
  // not depend on the data.
  EXPECT_EQ(lines[1]["error"], Fs("write", Json{{"path", "docs:x"}})["error"]);
  EXPECT_EQ(lines[2]["error"], "unknown file operation: nonsense");
}

// Neither "made" nor "made/here" exists beforehand, so the operation has to create the missing
// parent as well.
TEST_F(FsTest, ZonesOperationCreatesReadWriteFolders) {
  const std::string made = root_ + "/made/here";
  const Json reply = RunFsRequest(
      Json{{"fsop", "zones"}, {"zones", Json::array({Json{{"name", "public"}, {"path", made}, {"rw", true}}})}});
  EXPECT_EQ(WriteJson(reply), R"({"ok":true})");
  EXPECT_EQ(ModeOf(made), 0755);
}

// Links are reported as links with their stored target text, and are neither resolved nor entered.
TEST_F(FsTest, ListShowsEntriesAndLinksWithoutFollowing) {
  vt::WriteAll(pub_ + "/a.txt", "abc");
  fs::create_directories(pub_ + "/sub/deeper");
  ASSERT_EQ(::symlink("/etc", (pub_ + "/etc-link").c_str()), 0);
  const Json reply = Fs("list", Json{{"path", "public:"}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << WriteJson(reply);
  std::vector<std::string> keys;
  // The member order of the reply is part of what is checked, so the keys are collected in the
  // order they are iterated.
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "entries", "truncated", "rw"}));
  EXPECT_FALSE(reply["truncated"].get<bool>());
  EXPECT_TRUE(reply["rw"].get<bool>());
  // Indexing by name keeps the test independent of the order of the listing. The size is asserted
  // before the lookups because operator[] on the map would quietly insert an empty entry for a
  // missing name.
  std::map<std::string, Json> by_name;
  for (const Json& entry : reply["entries"]) by_name[entry["name"]] = entry;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["a.txt"]["type"], "file");
  EXPECT_EQ(by_name["a.txt"]["size"], 3);
  EXPECT_EQ(by_name["sub"]["type"], "dir");
  EXPECT_EQ(by_name["etc-link"]["type"], "link");
  EXPECT_EQ(by_name["etc-link"]["link"], "/etc");

  EXPECT_EQ(Fs("list", Json{{"path", "docs:"}})["rw"], false);
  EXPECT_EQ(Fs("list", Json{{"path", "public:sub"}})["entries"][0]["name"], "deeper");
  // The link points at a real folder, so following it would have produced a listing of /etc
  // instead of this error.
  EXPECT_EQ(Error("list", Json{{"path", "public:etc-link"}}), "etc-link: not a folder");
  EXPECT_EQ(Error("list", Json{{"path", "public:a.txt"}}), "a.txt: not a folder");
}

// Checks both sides of the limit: exactly 5000 names is a complete listing with "truncated" false,
// while 5001 still returns 5000 entries and sets "truncated".
TEST_F(FsTest, ListKeepsAtMostFiveThousandNames) {
  for (int i = 0; i < 5000; ++i) {
    // The descriptor is scoped to one pass of the loop, so thousands of them are not held open at
    // once.
    UniqueFd fd(::open((pub_ + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  Json reply = Fs("list", Json{{"path", "public:"}});
  EXPECT_EQ(reply["entries"].size(), 5000u);
  EXPECT_FALSE(reply["truncated"].get<bool>());
  vt::WriteAll(pub_ + "/one-more", "");
  reply = Fs("list", Json{{"path", "public:"}});
  EXPECT_EQ(reply["entries"].size(), 5000u);
  EXPECT_TRUE(reply["truncated"].get<bool>());
}

// A zone's top folder can be described like any item. The link's target does not exist, so a
// successful reply shows that the link itself was examined and not what it points to.
TEST_F(FsTest, StatOfItemsAndZoneRoots) {
  ASSERT_EQ(::symlink("nowhere", (pub_ + "/dangling").c_str()), 0);
  Json reply = Fs("stat", Json{{"path", "docs:"}});
  EXPECT_EQ(reply["stat"]["name"], "docs");
  EXPECT_EQ(reply["stat"]["type"], "dir");
  EXPECT_FALSE(reply["stat"].contains("link"));
  EXPECT_FALSE(reply["rw"].get<bool>());
  reply = Fs("stat", Json{{"path", "public:dangling"}});
  EXPECT_EQ(reply["stat"]["link"], "nowhere");
  EXPECT_EQ(Error("stat", Json{{"path", "public:missing"}}), "missing: not found");
}

// Pins the read window. Without a length 65536 bytes are returned, a larger request is capped at
// 4194304, and a negative length gives no bytes. Numbers sent as strings are ignored, so the
// defaults apply. "offset" comes back as requested even past the end, where the data is empty and
// "eof" is true.
TEST_F(FsTest, ReadLengthsOffsetsAndEnds) {
  std::string big(5 * 1048576, 'x');
  // Every 4096th byte gets a letter so that data from a wrong offset can be noticed: 'a' at 0, 'o'
  // at 4096 (4096 % 26 is 14), 'c' at 8192. The letters repeat after 13 blocks, that is 53248
  // bytes.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  vt::WriteAll(pub_ + "/big", big);
  vt::WriteAll(pub_ + "/empty", "");
  const int64_t size = static_cast<int64_t>(big.size());
  // "eof" tells whether the window reached the end of the file, not whether data came back: length
  // -5 at offset 0 returns nothing but is not the end. Asking for 100 bytes at size - 10 returns
  // the last 10 and is.
  const struct {
    std::string path;
    Json members;
    size_t bytes;
    int64_t offset;
    bool eof;
  } cases[] = {
      {"public:big", Json::object(), 65536, 0, false},
      {"public:big", Json{{"length", 10000000}}, 4194304, 0, false},
      {"public:big", Json{{"length", -5}}, 0, 0, false},
      {"public:big", Json{{"offset", size - 10}, {"length", 100}}, 10, size - 10, true},
      {"public:big", Json{{"offset", size + 10}}, 0, size + 10, true},
      {"public:big", Json{{"offset", "12"}, {"length", "3"}}, 65536, 0, false},
      {"public:empty", Json::object(), 0, 0, true},
  };
  for (const auto& c : cases) {
    Json members = c.members;
    members["path"] = c.path;
    const Json reply = Fs("read", members);
    ASSERT_TRUE(reply["ok"].get<bool>()) << WriteJson(reply);
    const std::string data = Base64DecodeLenient(JsonStr(reply, "data_b64"));
    EXPECT_EQ(data.size(), c.bytes) << WriteJson(members);
    // The guard is needed for the offset past the end, where substr would throw std::out_of_range.
    if (c.bytes > 0) {
      EXPECT_EQ(data, big.substr(static_cast<size_t>(c.offset), c.bytes));
    }
    EXPECT_EQ(reply["offset"].get<int64_t>(), c.offset);
    EXPECT_EQ(reply["eof"].get<bool>(), c.eof) << WriteJson(members);
    EXPECT_EQ(reply["size"].get<int64_t>(), c.path == "public:big" ? size : 0);
  }
}

// Nothing ever opens the FIFO for writing, so a read that opened it in blocking mode would hang
// here instead of returning the error.
TEST_F(FsTest, ReadRefusesWhatIsNotARegularFile) {
  vt::WriteAll(pub_ + "/a.txt", "a");
  ASSERT_EQ(::symlink("a.txt", (pub_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pub_ + "/fifo").c_str(), 0644), 0);
  fs::create_directories(pub_ + "/sub");
  const struct {
    std::string path, error;
  } cases[] = {
      {"public:link", "link: a symbolic link is in the way (links are not followed)"},
      {"public:fifo", "not a regular file"},
      {"public:sub", "not a regular file"},
      {"public:", "that is a folder"},
      {"public:gone", "gone: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error("read", Json{{"path", c.path}}), c.error) << c.path;
}

// Every refused edit must leave the tree as it was, and no operation here may replace an existing
// item. The rows share one tree, and the checks after the loop rely on both the successful and the
// refused rows.
TEST_F(FsTest, EditingOperations) {
  vt::WriteAll(pub_ + "/a.txt", "a");
  vt::WriteAll(pub_ + "/b.txt", "b");
  fs::create_directories(pub_ + "/dir/inner");
  ASSERT_EQ(::symlink("a.txt", (pub_ + "/link").c_str()), 0);
  // One byte more than the 255 that common file systems allow for a single name.
  const std::string long_name(256, 'n');
  const struct {
    std::string op;
    Json members;
    std::string error;  // empty: ok
  } cases[] = {
      {"mkdir", Json{{"path", "public:dir/new"}}, ""},
      {"mkdir", Json{{"path", "public:dir"}}, "dir: already exists"},
      {"mkdir", Json{{"path", "public:" + long_name}}, "not a valid name: " + long_name},
      {"mkdir", Json{{"path", "public:"}}, "give the new folder a name"},
      {"mkdir", Json{{"path", "public:gone/new"}}, "gone: not found"},
      {"newfile", Json{{"path", "public:dir/new.txt"}}, ""},
      {"newfile", Json{{"path", "public:a.txt"}}, "a.txt: already exists"},
      {"newfile", Json{{"path", "public:dir"}}, "dir: already exists"},
      {"newfile", Json{{"path", "public:link"}}, "link: already exists"},
      {"newfile", Json{{"path", "public:"}}, "give the new file a name"},
      {"rename", Json{{"path", "public:a.txt"}, {"name", "b.txt"}}, "rename: already exists"},
      {"rename", Json{{"path", "public:a.txt"}, {"name", "x/y"}}, "not a valid name: x/y"},
      {"rename", Json{{"path", "public:a.txt"}}, "not a valid name: "},
      {"rename", Json{{"path", "public:"}, {"name", "x"}}, "the top folder cannot be renamed"},
      {"move", Json{{"path", "public:dir"}, {"to_dir", "public:dir/inner"}},
       "move: not possible (for example a folder into itself)"},
      {"move", Json{{"path", "public:a.txt"}, {"to_dir", "public:"}}, "move: already exists"},
      {"move", Json{{"path", "public:a.txt"}, {"to_dir", "docs:"}},
       "\"docs\" is read-only: you can look at it and copy from it, nothing else"},
      {"move", Json{{"path", "public:"}, {"to_dir", "public:dir"}}, "the top folder cannot be moved"},
      {"write", Json{{"path", "public:"}}, "give the file a name"},
  };
  // For a row that should succeed, the expected text is empty, which matches a reply without an
  // error.
  for (const auto& c : cases) {
    const Json reply = Fs(c.op, c.members);
    EXPECT_EQ(JsonStr(reply, "error"), c.error) << c.op << " " << WriteJson(c.members);
  }
  // The refused rename onto b.txt and the refused moves must have left both files with their own
  // contents.
  EXPECT_EQ(vt::ReadAll(pub_ + "/a.txt"), "a");
  EXPECT_EQ(vt::ReadAll(pub_ + "/b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(pub_ + "/dir/new"));
  EXPECT_EQ(fs::file_size(pub_ + "/dir/new.txt"), 0u);

  // The same a.txt that was refused above can still be renamed and then moved, ending as
  // dir/inner/c.txt with its contents intact.
  EXPECT_TRUE(Fs("rename", Json{{"path", "public:a.txt"}, {"name", "c.txt"}})["ok"].get<bool>());
  EXPECT_TRUE(Fs("move", Json{{"path", "public:c.txt"}, {"to_dir", "public:dir/inner"}})["ok"].get<bool>());
  EXPECT_EQ(vt::ReadAll(pub_ + "/dir/inner/c.txt"), "a");
}

// A move out of the zone counts as a change to it, so "docs" as the source is refused just like
// "docs" as the destination. The copy row names a whole zone as its source, which is an error of
// its own, yet the read-only message comes first.
TEST_F(FsTest, ReadOnlyZonesRefuseEveryChange) {
  vt::WriteAll(docs_ + "/a.txt", "a");
  const std::string message = "\"docs\" is read-only: you can look at it and copy from it, nothing else";
  const struct {
    std::string op;
    Json members;
  } cases[] = {
      {"mkdir", Json{{"path", "docs:new"}}},
      {"newfile", Json{{"path", "docs:new"}}},
      {"rename", Json{{"path", "docs:a.txt"}, {"name", "b.txt"}}},
      {"move", Json{{"path", "docs:a.txt"}, {"to_dir", "public:"}}},
      {"write", Json{{"path", "docs:a.txt"}, {"data_b64", "eA=="}}},
      {"delete", Json{{"path", "docs:a.txt"}}},
      {"empty_trash", Json{{"zone", "docs"}}},
      {"copy", Json{{"path", "public:"}, {"to_dir", "docs:"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.op, c.members), message) << c.op;
  // The exact listing also shows that the refused "delete" did not create a ".trash" folder here.
  EXPECT_EQ(NamesIn(docs_), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(vt::ReadAll(docs_ + "/a.txt"), "a");
  // The source does not exist either, so this also shows that the destination zone is looked up
  // before a missing source is reported.
  EXPECT_EQ(Error("move", Json{{"path", "public:a"}, {"to_dir", "other:"}}), "unknown zone: other");
}

// By default a write replaces the whole file. With "truncate" false it overwrites in place, so
// "NEW" over "old content" gives "NEW content". Writing "xy" at offset 5 into "old" keeps the
// three old bytes and fills the gap with two zero bytes, 7 bytes in all. Without data an empty
// file is made.
TEST_F(FsTest, WriteModes) {
  // The string with zero bytes is built with an explicit length because construction from a plain
  // literal stops at the first zero. The data "aG!V*s\nbG8" shows the lenient decoding: characters
  // outside the alphabet are skipped and missing padding is accepted, which leaves "hello".
  const struct {
    std::string before;  // "-" means no file
    Json members;
    std::string after, error;
  } cases[] = {
      {"old content", Json{{"data_b64", Base64Encode("new")}}, "new", ""},
      {"old content", Json{{"data_b64", Base64Encode("NEW")}, {"truncate", false}}, "NEW content", ""},
      {"old", Json{{"data_b64", Base64Encode("xy")}, {"offset", 5}}, std::string("old\0\0xy", 7), ""},
      {"old", Json{{"data_b64", Base64Encode("x")}, {"create_only", true}}, "old", "f: already exists"},
      {"-", Json{{"data_b64", Base64Encode("x")}, {"create_only", true}}, "x", ""},
      {"-", Json::object(), "", ""},
      {"old", Json{{"data_b64", "aG!V*s\nbG8"}}, "hello", ""},
      {"old", Json{{"data_b64", "eA=="}, {"offset", 536870912}}, "old", "the file would be larger than the limit"},
  };
  for (const auto& c : cases) {
    const std::string file = pub_ + "/f";
    // Each row starts from its own state, so the file left by the previous row is removed first.
    fs::remove(file);
    if (c.before != "-") vt::WriteAll(file, c.before);
    Json members = c.members;
    members["path"] = "public:f";
    const Json reply = Fs("write", members);
    EXPECT_EQ(JsonStr(reply, "error"), c.error) << WriteJson(members);
    EXPECT_EQ(vt::ReadAll(file), c.after) << WriteJson(members);
    if (c.error.empty()) {
      // "written" counts the decoded bytes of this request, not the resulting file size: the row
      // with offset 5 writes 2 bytes into a file that ends up 7 bytes long.
      EXPECT_EQ(reply["written"].get<int64_t>(),
                static_cast<int64_t>(Base64DecodeLenient(JsonStr(c.members, "data_b64")).size()));
    }
  }
  // Neither the successful nor the refused writes may leave a helper file behind.
  EXPECT_EQ(NamesIn(pub_), (std::vector<std::string>{"f"}));
}

// The limit applies to the end of the write: offset 536870911 plus one byte gives exactly
// 536870912 and is accepted, while one byte further is refused in WriteModes. Nearly all of the
// file is a hole, so little disk space is needed.
TEST_F(FsTest, WriteAtTheSizeLimit) {
  Json reply = Fs("write", Json{{"path", "public:sparse"}, {"data_b64", "eA=="}, {"offset", 536870911}});
  EXPECT_EQ(reply["written"], 1);
  EXPECT_EQ(fs::file_size(pub_ + "/sparse"), 536870912u);
  fs::remove(pub_ + "/sparse");
}

TEST_F(FsTest, WriteKeepsModeAndRefusesLinksAndSpecialFiles) {
  vt::WriteAll(pub_ + "/private", "secret", 0600);
  // The umask can affect the mode given when a file is created, so chmod sets the starting mode
  // exactly.
  ASSERT_EQ(::chmod((pub_ + "/private").c_str(), 0600), 0);
  EXPECT_TRUE(Fs("write", Json{{"path", "public:private"}, {"data_b64", "eA=="}})["ok"].get<bool>());
  EXPECT_EQ(ModeOf(pub_ + "/private"), 0600);
  EXPECT_EQ(vt::ReadAll(pub_ + "/private"), "x");

  vt::WriteAll(root_ + "/outside", "keep");
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (pub_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pub_ + "/fifo").c_str(), 0644), 0);
  fs::create_directories(pub_ + "/dir");
  // The position of a link in the path decides the message: as the last part it is "in the way",
  // while as a folder on the way to "x" it is "not a folder". No reader has the FIFO open at this
  // point, so a blocking open for writing would hang.
  const struct {
    std::string path, error;
  } cases[] = {
      {"public:link", "link: a symbolic link is in the way (links are not followed)"},
      {"public:fifo", "not a regular file"},
      {"public:dir", "dir: is a folder"},
      {"public:link/x", "link: not a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error("write", Json{{"path", c.path}, {"data_b64", "eA=="}}), c.error) << c.path;
  }
  // With a reader on the FIFO the open succeeds, and the type check refuses it.
  UniqueFd reader(::open((pub_ + "/fifo").c_str(), O_RDONLY | O_NONBLOCK));
  EXPECT_EQ(Error("write", Json{{"path", "public:fifo"}, {"data_b64", "eA=="}}), "not a regular file");
  // The link points at this file outside the zone, so following the link in either position must
  // not have changed it.
  EXPECT_EQ(vt::ReadAll(root_ + "/outside"), "keep");
  EXPECT_EQ(NamesIn(pub_), (std::vector<std::string>{"dir", "fifo", "link", "private"}));
}

// A first delete moves the item to ".trash" under "<seconds>-<name>". Deleting something already
// in there removes it for good, and the reply then carries no "trashed_as".
TEST_F(FsTest, DeleteMovesIntoTheTrash) {
  vt::WriteAll(pub_ + "/doc.txt", "d");
  // The clock is read on both sides of the request, so the timestamp in the new name only has to
  // fall between the two, even if a second ticks over.
  const time_t before = ::time(nullptr);
  const Json reply = Fs("delete", Json{{"path", "public:doc.txt"}});
  const time_t after = ::time(nullptr);
  ASSERT_TRUE(reply["ok"].get<bool>()) << WriteJson(reply);
  EXPECT_FALSE(reply["permanent"].get<bool>());
  const std::string trashed = reply["trashed_as"];
  // The split is at the first dash, since the original name could contain dashes of its own.
  const std::string seconds = trashed.substr(0, trashed.find('-'));
  EXPECT_GE(std::stoll(seconds), before);
  EXPECT_LE(std::stoll(seconds), after);
  EXPECT_EQ(trashed.substr(seconds.size()), "-doc.txt");
  EXPECT_EQ(ModeOf(pub_ + "/.trash"), 0700);
  EXPECT_EQ(vt::ReadAll(pub_ + "/.trash/" + trashed), "d");
  EXPECT_FALSE(Exists(pub_ + "/doc.txt"));

  const Json gone = Fs("delete", Json{{"path", "public:.trash/" + trashed}});
  EXPECT_EQ(WriteJson(gone), R"({"ok":true,"permanent":true})");
  EXPECT_TRUE(NamesIn(pub_ + "/.trash").empty());

  // With today's ten-digit seconds the full name would take 10 + 1 + 250 = 261 bytes, so it has to
  // be cut to 255 to be usable as a file name.
  const std::string long_name(250, 'n');
  vt::WriteAll(pub_ + "/" + long_name, "");
  const std::string cut = Fs("delete", Json{{"path", "public:" + long_name}})["trashed_as"];
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(Exists(pub_ + "/.trash/" + cut));
}

// The order matters: the trash folder does not exist yet when "public:.trash" is refused, so that
// refusal cannot depend on the folder being there.
TEST_F(FsTest, DeleteRefusals) {
  vt::WriteAll(pub_ + "/a.txt", "a");
  EXPECT_EQ(Error("delete", Json{{"path", "public:"}}), "the top folder cannot be deleted");
  EXPECT_EQ(Error("delete", Json{{"path", "public:.trash"}}), "use \"empty the trash\" for the trash itself");
  fs::create_directories(root_ + "/elsewhere");
  // A trash that is a link to a folder outside the zone must not be used, or deleting would move
  // files out of the zone and emptying would remove files elsewhere.
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (pub_ + "/.trash").c_str()), 0);
  EXPECT_EQ(Error("delete", Json{{"path", "public:a.txt"}}), "trash: not a folder");
  EXPECT_EQ(Error("empty_trash", Json::object()), "trash: not a folder");
  EXPECT_TRUE(Exists(pub_ + "/a.txt"));
  EXPECT_TRUE(NamesIn(root_ + "/elsewhere").empty());
  // Removes only the link, so the last check meets a missing item and not a bad trash folder.
  fs::remove(pub_ + "/.trash");
  EXPECT_EQ(Error("delete", Json{{"path", "public:gone"}}), "delete: not found");
}

// A trash that does not exist counts as empty and is not an error. Folders count as well as their
// contents: "1-dir", "a" and "b" make 3. The trash folder itself stays and is not counted.
TEST_F(FsTest, EmptyTrashCountsEveryItem) {
  EXPECT_EQ(WriteJson(Fs("empty_trash")), R"({"ok":true,"removed":0})");
  fs::create_directories(pub_ + "/.trash/1-dir");
  vt::WriteAll(pub_ + "/.trash/1-dir/a", "a");
  vt::WriteAll(pub_ + "/.trash/1-dir/b", "b");
  EXPECT_EQ(WriteJson(Fs("empty_trash")), R"({"ok":true,"removed":3})");
  EXPECT_TRUE(fs::is_directory(pub_ + "/.trash"));
  EXPECT_TRUE(NamesIn(pub_ + "/.trash").empty());
  EXPECT_EQ(Error("empty_trash", Json{{"zone", "nope"}}), "unknown zone: nope");
}

// The link sits two levels down, so the recursive removal has to unlink it without descending into
// its target. The FIFO shows that special files do not stop the removal.
TEST_F(FsTest, PermanentDeleteRemovesLinksNotTargets) {
  fs::create_directories(root_ + "/outside");
  vt::WriteAll(root_ + "/outside/keep", "k");
  fs::create_directories(pub_ + "/.trash/t/sub");
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (pub_ + "/.trash/t/sub/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pub_ + "/.trash/t/fifo").c_str(), 0644), 0);
  EXPECT_EQ(WriteJson(Fs("delete", Json{{"path", "public:.trash/t"}})), R"({"ok":true,"permanent":true})");
  EXPECT_EQ(vt::ReadAll(root_ + "/outside/keep"), "k");
  EXPECT_FALSE(Exists(pub_ + "/.trash/t"));
}

// The chain of folders goes ten levels beyond the limit for copying. The copy must fail with an
// error and leave the source in place, while removing the same tree must still work.
TEST_F(FsTest, DeepTreesStopCleanly) {
  std::string path = pub_ + "/.trash/deep";
  fs::create_directories(path);
  for (int i = 0; i < kMaxTreeDepth + 10; ++i) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  EXPECT_EQ(Error("copy", Json{{"path", "public:.trash/deep"}, {"to_dir", "public:"}}),
            "folders are nested too deeply: d");
  EXPECT_TRUE(Exists(pub_ + "/.trash/deep"));
  // Removal has no depth limit: the walk keeps neither a call nor a descriptor per level.
  EXPECT_EQ(WriteJson(Fs("delete", Json{{"path", "public:.trash/deep"}})), R"({"ok":true,"permanent":true})");
  EXPECT_FALSE(Exists(pub_ + "/.trash/deep"));
}

TEST_F(FsTest, CopyNamesAndCounts) {
  vt::WriteAll(pub_ + "/a.txt", "12345");
  vt::WriteAll(pub_ + "/a (2).txt", "");
  vt::WriteAll(pub_ + "/.bashrc", "rc");
  vt::WriteAll(pub_ + "/archive.tar.gz", "z");
  vt::WriteAll(docs_ + "/from-docs", "abc");
  fs::create_directories(pub_ + "/dst");
  const struct {
    std::string path, to_dir, name;
    int files;
    int64_t bytes;
  } cases[] = {
      {"public:a.txt", "public:", "a (3).txt", 1, 5},
      {"public:.bashrc", "public:", ".bashrc (2)", 1, 2},
      {"public:archive.tar.gz", "public:", "archive.tar (2).gz", 1, 1},
      {"public:a.txt", "public:dst", "a.txt", 1, 5},
      {"docs:from-docs", "public:dst", "from-docs", 1, 3},
  };
  for (const auto& c : cases) {
    const Json reply = Fs("copy", Json{{"path", c.path}, {"to_dir", c.to_dir}});
    EXPECT_EQ(WriteJson(reply),
              WriteJson(Json{{"ok", true}, {"name", c.name}, {"files", c.files}, {"bytes", c.bytes}}));
  }
  EXPECT_EQ(vt::ReadAll(pub_ + "/a (3).txt"), "12345");
  EXPECT_EQ(ModeOf(pub_ + "/dst/from-docs"), 0644);
  EXPECT_EQ(Error("copy", Json{{"path", "public:"}, {"to_dir", "public:dst"}}),
            "copy a file or a folder, not a whole zone");
  EXPECT_EQ(Error("copy", Json{{"path", "public:gone"}, {"to_dir", "public:dst"}}), "gone: not found");
}

// "files" counts the items visited, including folders and those skipped: tree, sub, f, g, link and
// fifo make 6, while only f and g add bytes, 10 + 2 = 12.
TEST_F(FsTest, CopyTreesSkipLinksAndSpecialFiles) {
  fs::create_directories(pub_ + "/tree/sub");
  vt::WriteAll(pub_ + "/tree/sub/f", "0123456789");
  vt::WriteAll(pub_ + "/tree/g", "ab");
  ASSERT_EQ(::symlink("/etc/passwd", (pub_ + "/tree/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pub_ + "/tree/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("tree", (pub_ + "/top-link").c_str()), 0);
  fs::create_directories(pub_ + "/dst");
  EXPECT_EQ(WriteJson(Fs("copy", Json{{"path", "public:tree"}, {"to_dir", "public:dst"}})),
            R"({"ok":true,"name":"tree","files":6,"bytes":12})");
  EXPECT_EQ(NamesIn(pub_ + "/dst/tree"), (std::vector<std::string>{"g", "sub"}));
  EXPECT_EQ(vt::ReadAll(pub_ + "/dst/tree/sub/f"), "0123456789");
  EXPECT_EQ(ModeOf(pub_ + "/dst/tree/sub"), 0755);

  // A link given as the source itself is skipped in the same way: the reply is a success that
  // counts one item, yet nothing appears in the destination.
  EXPECT_EQ(WriteJson(Fs("copy", Json{{"path", "public:top-link"}, {"to_dir", "public:dst"}})),
            R"({"ok":true,"name":"top-link","files":1,"bytes":0})");
  EXPECT_FALSE(Exists(pub_ + "/dst/top-link"));
}

// The three destinations are the folder itself, a child and a grandchild, so comparing only with
// the direct parent would not be enough.
TEST_F(FsTest, CopyIntoItsOwnSubtreeIsRefusedBeforeAnythingIsMade) {
  fs::create_directories(pub_ + "/tree/sub/deeper");
  vt::WriteAll(pub_ + "/tree/f", "f");
  fs::create_directories(pub_ + "/other");
  const std::string refusal = "copy: not possible (for example a folder into itself)";
  for (const std::string to : {"public:tree", "public:tree/sub", "public:tree/sub/deeper"}) {
    EXPECT_EQ(Error("copy", Json{{"path", "public:tree"}, {"to_dir", to}}), refusal) << to;
  }
  // The listings are compared exactly, so even an empty folder left by a refused attempt would
  // fail the test.
  EXPECT_EQ(NamesIn(pub_ + "/tree"), (std::vector<std::string>{"f", "sub"}));
  EXPECT_EQ(NamesIn(pub_ + "/tree/sub"), (std::vector<std::string>{"deeper"}));
  EXPECT_TRUE(NamesIn(pub_ + "/tree/sub/deeper").empty());
  // Beside itself and into a sibling is fine.
  EXPECT_EQ(Fs("copy", Json{{"path", "public:tree"}, {"to_dir", "public:"}})["name"], "tree (2)");
  EXPECT_EQ(Fs("copy", Json{{"path", "public:tree/sub"}, {"to_dir", "public:other"}})["name"], "sub");
}

// The source folder counts towards the limit: 19999 files plus the folder are exactly 20000 and
// pass, and one more file makes 20001. The second copy goes to an unused folder, so the first one
// cannot influence its result.
TEST_F(FsTest, CopyItemLimit) {
  fs::create_directories(pub_ + "/many");
  for (int i = 0; i < 19999; ++i) {
    UniqueFd fd(::open((pub_ + "/many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  fs::create_directories(pub_ + "/a");
  fs::create_directories(pub_ + "/b");
  EXPECT_EQ(Fs("copy", Json{{"path", "public:many"}, {"to_dir", "public:a"}})["files"], 20000);
  vt::WriteAll(pub_ + "/many/one-more", "");
  EXPECT_EQ(Error("copy", Json{{"path", "public:many"}, {"to_dir", "public:b"}}), "too many items to copy in one go");
}

// "n" and the numbers 2 to 999 are all taken, so no name is left to try. Freeing 500 shows that
// the lowest gap is reused, and a name with no conflict comes back unchanged.
TEST_F(FsTest, UniqueCopyNameRunsOut) {
  vt::WriteAll(pub_ + "/n", "");
  for (int i = 2; i <= 999; ++i) vt::WriteAll(pub_ + "/n (" + std::to_string(i) + ")", "");
  UniqueFd folder(::open(pub_.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(Error("copy", Json{{"path", "public:n"}, {"to_dir", "public:"}}), "too many copies with that name");
  fs::remove(pub_ + "/n (500)");
  EXPECT_EQ(UniqueCopyName(folder.Get(), "n"), "n (500)");
  EXPECT_EQ(UniqueCopyName(folder.Get(), "fresh"), "fresh");
}

// Only refusals are checked here. The message for a link differs from the one that "read" and
// "write" give.
TEST_F(FsTest, OpenRefusals) {
  vt::WriteAll(pub_ + "/a.txt", "a");
  ASSERT_EQ(::symlink("a.txt", (pub_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pub_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(Error("open", Json{{"path", "public:link"}}), "a symbolic link is not opened");
  EXPECT_EQ(Error("open", Json{{"path", "public:fifo"}}), "not a regular file");
  EXPECT_EQ(Error("open", Json{{"path", "public:gone"}}), "gone: not found");
}

// File names are raw bytes on disk, but replies must be valid UTF-8. The bytes 0xff and 0xfe never
// occur in UTF-8, and each becomes one U+FFFD, written EF BF BD. The link target covers a broken
// sequence: 0xc3 needs a continuation byte, and "(" is not one.
TEST_F(FsTest, NamesThatAreNotUtf8) {
  const std::string name = "bad\xff\xfe.txt";
  vt::WriteAll(pub_ + "/" + name, "x");
  ASSERT_EQ(::symlink("\xc3(", (pub_ + "/link").c_str()), 0);
  const std::string line = WriteJson(Fs("list", Json{{"path", "public:"}}));
  EXPECT_NE(line.find("bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"), std::string::npos) << line;
  EXPECT_TRUE(IsValidUtf8(line));
  // The path goes below a regular file, so the request fails, and error replies must come out as
  // valid UTF-8 as well.
  const std::string error = WriteJson(Fs("read", Json{{"path", "public:" + name + "/x"}}));
  EXPECT_TRUE(IsValidUtf8(error)) << error;
}

}  // namespace
