/*
 * Runs the commands that load skills, look up stored library texts and send proposals, and
 * compares the text they append to the run's output. A lookup finds an entry in an index file,
 * then shows a stored text, a named file or a fetched page. The tests build those folders and
 * indexes under a temporary root, and an HTTP stub plays the remote pages and the web app. Which
 * index an entry came from decides which files it may name, so the user's index and the project's
 * index are tested apart. Output piles up in the run until it is taken, so tests drain it between
 * commands.
 */
#include "tools/vlm_crud_library.hpp"

#include "support/http_stub.hpp"
#include "tests/engine/vlm_crud_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using vt::HttpStub;
using vt::HttpStubReply;
using vt::HttpStubRequest;

// "" no entry, "refused" on a refusal, else the entry as compact JSON.
std::string Found(const std::string& text, const std::string& query, const std::string& section = "library") {
  // The message is dropped here, since the rows only need to tell a refusal from a lookup that
  // found nothing.
  try {
    const std::optional<Json> entry = FindLibraryEntry(text, section, query);
    return entry ? WriteJson(*entry) : "";
  } catch (const ECrudRefuse&) {
    return "refused";
  }
}

TEST(CrudLibrary, FindLibraryEntry) {
  struct Case {
    std::string text, query, found;
  };
  // A title matches on any part of it in any case, while an id must match exactly, so "up" misses
  // the id "Up". An empty array counts as an entry without fields, which is why the empty query
  // returns {}. A number, a filled array or a numeric title ends the whole lookup with nothing,
  // even though a later entry would match; null and false titles are just passed over.
  const Case cases[] = {
      {R"({"library":[{"id":"a","title":"Alpha Guide"},{"id":"b","title":"Beta"}]})", "beta",
       R"({"id":"b","title":"Beta"})"},
      {R"({"library":[{"id":"a","title":"Alpha Guide"}]})", "pha g", R"({"id":"a","title":"Alpha Guide"})"},
      {R"({"library":[{"id":"Up","title":"x"}]})", "up", ""},
      {R"({"library":[{"id":"up","title":"x"}]})", "up", R"({"id":"up","title":"x"})"},
      {R"({"library":[[],{"title":"t"}]})", "t", R"({"title":"t"})"},
      {R"({"library":[[],{"title":"t"}]})", "", "{}"},
      {R"({"library":[[1],{"title":"t"}]})", "t", ""},
      {R"({"library":[3,{"title":"t"}]})", "t", ""},
      {R"({"library":[{"title":7},{"title":"t"}]})", "t", ""},
      {R"({"library":[{"title":null},{"title":false},{"title":"t"}]})", "t", R"({"title":"t"})"},
      {R"({"library":[]})", "", ""},
      {R"({"library":{}})", "", ""},
      {R"([{"title":"t"}])", "t", ""},
      {R"({"snippets":[{"title":"t"}]})", "t", ""},
      {"not json", "t", ""},
      {R"({"library":[{"title":"t"},])", "t", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.text, c.query), c.found) << c.text << " / " << c.query;
}

TEST(CrudLibrary, PageTextAndFences) {
  // A tag becomes a space and ends at the first ">", so "<a <b> c>" leaves " c>". Runs of blanks
  // shrink to one space and runs of newlines to one newline, and a "<" that is never closed stays
  // as text.
  const std::pair<std::string, std::string> pages[] = {
      {"<p>Hello</p>  <b>world</b>", " Hello world "}, {"a<br>b", "a b"},    {"a  b\n\n\nc", "a b\nc"},
      {"x < y and no close", "x < y and no close"},    {"<a <b> c>", " c>"},
  };
  for (const auto& [html, text] : pages) EXPECT_EQ(PageText(html), text) << html;
  EXPECT_EQ(PageText("<p>a</p>   <p>b</p>"), " a b ");
  // A fence is exactly three dashes at the start of the line, with nothing but blanks, tabs or a
  // carriage return after them.
  for (const char* line : {"---", "--- \t", "---\r"}) EXPECT_TRUE(IsFenceLine(line)) << line;
  for (const char* line : {"--", "----x", " ---", "--- x"}) EXPECT_FALSE(IsFenceLine(line)) << line;
  // Just one space after the colon is dropped, so the second one stays in the value, and the
  // carriage return goes.
  EXPECT_EQ(ProposeFieldValue("title:  Two\r", "title:"), " Two");
  for (const char* id : {"a-b_c.1", "X"}) EXPECT_TRUE(IsSafeLibraryId(id)) << id;
  // Two dots in a row are refused anywhere in an id, not just as a whole path part, so "a..b"
  // fails although each of its characters is allowed.
  for (const char* id : {"", "..", "a..b", "a/b", "a b", "../x"}) EXPECT_FALSE(IsSafeLibraryId(id)) << id;
}

TEST(CrudLibrary, LoadSkill) {
  CrudProject p;
  // Relative to the temporary root, this is the skills folder under the data_dir that CrudProject
  // sets; the two must stay in step or no skill is found.
  const std::string skills = "home/scripts/velmora_data/skills/";
  // The header between the first two fences is dropped, and the later fence belongs to the body
  // and must be shown.
  p.root.Write(skills + "fm/SKILL.md", "---\nname: fm\n---\nBody line\n--- \nmore\n");
  // This header never closes, so everything counts as header and the body comes out empty.
  p.root.Write(skills + "open/SKILL.md", "---\nname: open\nno end\n");
  p.root.Write(skills + "plain/SKILL.md", "Just text\nsecond");
  // The argument "../x" loses its slash and becomes this folder's name, so it reads a skill inside
  // the skills folder instead of climbing out.
  p.root.Write(skills + "..x/SKILL.md", "dots");
  p.root.Write(skills + "big/SKILL.md", std::string(20000, 's'));
  struct Case {
    std::string arg, out;
  };
  // Spaces and slashes are removed from the argument before the lookup, and if nothing is left the
  // name is shown as "?". The last line of "plain" gains a newline that its file lacks, and then
  // the closing one. The big skill is cut at 16384 characters without a note, so only the closing
  // newline follows it.
  const Case cases[] = {
      {"fm", "[CRUD:INFO] LOAD_SKILL fm:\nBody line\n--- \nmore\n\n"},
      {"open", "[CRUD:INFO] LOAD_SKILL open:\n\n"},
      {"plain", "[CRUD:INFO] LOAD_SKILL plain:\nJust text\nsecond\n\n"},
      {" p l a i n ", "[CRUD:INFO] LOAD_SKILL plain:\nJust text\nsecond\n\n"},
      {"../x", "[CRUD:INFO] LOAD_SKILL ..x:\ndots\n\n"},
      {"..", "[CRUD:ERR] LOAD_SKILL .." + vt::kSpacedDash + "skill not found\n"},
      {".", "[CRUD:ERR] LOAD_SKILL ." + vt::kSpacedDash + "skill not found\n"},
      {"/ /", "[CRUD:ERR] LOAD_SKILL ?" + vt::kSpacedDash + "skill not found\n"},
      {"missing", "[CRUD:ERR] LOAD_SKILL missing" + vt::kSpacedDash + "skill not found\n"},
      {"big", "[CRUD:INFO] LOAD_SKILL big:\n" + std::string(16384, 's') + "\n"},
  };
  for (const Case& c : cases) {
    CrudLoadSkill(p.run, c.arg);
    EXPECT_EQ(p.TakeOut(), c.out) << c.arg;
  }
}

struct LibraryProject : CrudProject {
  // Writing to a connection that the other side has closed raises SIGPIPE, which by default would
  // end the whole test process.
  LibraryProject() {
    ::signal(SIGPIPE, SIG_IGN);
    // Only the path is set here. A test that stores something in this folder makes it first.
    run.user_data_dir = root.File("user");
  }
  std::string Data(const std::string& rel) const { return run.data_dir + "/" + rel; }
  void Index(const std::string& folder, const std::string& json) const {
    vt::WriteAll(folder + "/library_index.json", json);
  }
  // Drains the output after the lookup, so each result holds this call's text alone. A refusal
  // passes straight through to the caller.
  std::string Lookup(const std::string& command, const std::string& section, const std::string& arg) {
    CrudLibLookup(run, command, section, arg);
    return TakeOut();
  }
};

TEST(CrudLibrary, LookupShowsStoredTexts) {
  LibraryProject p;
  ::mkdir(p.root.File("home").c_str(), 0755);
  ::mkdir(p.root.File("home/scripts").c_str(), 0755);
  ::mkdir(p.run.data_dir.c_str(), 0755);
  ::mkdir(p.run.user_data_dir.c_str(), 0755);
  // The same id is stored in both places with different texts, which shows that the user's folder
  // is tried before the data folder.
  p.root.Write("user/library_text/both.txt", "from user\n");
  p.root.Write("home/scripts/velmora_data/library_text/both.txt", "from data\n");
  p.root.Write("home/scripts/velmora_data/library_text/dataonly.txt", "data text");
  const std::string notes = p.root.Write("notes.txt", "the notes");
  // One byte over the 16384 limit, the smallest size that must be cut and marked as truncated.
  const std::string big = p.root.Write("big.txt", std::string(16385, 'z'));
  // Each title tests one way to find a text. "Sneaky" has an id that would lead back to both.txt
  // if it were used as a path. "Hidden Path" has a file_path that does not exist, and its readable
  // path must not be used in its place. "Odd" has a number with a fraction where a path belongs.
  p.Index(p.run.user_data_dir,
          R"({"library":[{"id":"both","title":"Both Places"},{"id":"dataonly","title":"Data Only"},)"
          R"({"id":"bad/../both","title":"Sneaky"},)"
          R"({"title":"By Path","path":")" +
              notes +
              R"("},)"
              R"({"title":"Hidden Path","file_path":"/gone","path":")" +
              notes +
              R"("},)"
              R"({"title":"Big","file_path":")" +
              big +
              R"("},)"
              R"({"title":"Empty","url":"ftp://x"},)"
              R"({"title":"Odd","file_path":1.5}]})");
  // The user's index has no snippets section, so the SNIP row only succeeds if the lookup goes on
  // to the index in the data folder.
  p.Index(p.run.data_dir, R"({"snippets":[{"title":"Snip One","file_path":")" + notes + R"("}]})");
  struct Case {
    std::string command, section, arg, out;
  };
  // The heading shows the entry's own title, not the argument as typed; the argument appears only
  // when no entry is found. Two newlines follow each text, so "from user", which ends in one of
  // its own, is followed by three. When an entry has nothing to read, its heading still comes
  // before the error.
  const Case cases[] = {
      {"LIB", "library", "  BOTH places ", "[CRUD:INFO] LIB \"Both Places\":\nfrom user\n\n\n"},
      {"LIB", "library", "data only", "[CRUD:INFO] LIB \"Data Only\":\ndata text\n\n"},
      {"LIB", "library", "sneaky",
       "[CRUD:INFO] LIB \"Sneaky\":\n[CRUD:ERR] LIB \"Sneaky\"" + vt::kSpacedDash +
           "nothing stored to read (no file, path or url)\n\n"},
      {"LIB", "library", "by path", "[CRUD:INFO] LIB \"By Path\":\nthe notes\n\n"},
      {"LIB", "library", "hidden",
       "[CRUD:INFO] LIB \"Hidden Path\":\n[CRUD:ERR] LIB \"Hidden Path\"" + vt::kSpacedDash +
           "nothing stored to read (no file, path or url)\n\n"},
      {"LIB", "library", "big",
       "[CRUD:INFO] LIB \"Big\":\n" + std::string(16384, 'z') + "\n[... truncated to first 16KB]\n\n"},
      {"LIB", "library", "empty",
       "[CRUD:INFO] LIB \"Empty\":\n[CRUD:ERR] LIB \"Empty\"" + vt::kSpacedDash +
           "nothing stored to read (no file, path or url)\n\n"},
      {"SNIP", "snippets", "snip", "[CRUD:INFO] SNIP \"Snip One\":\nthe notes\n\n"},
      {"SRC", "sources", "x", "[CRUD:ERR] SRC \"x\"" + vt::kSpacedDash + "no entry found\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Lookup(c.command, c.section, c.arg), c.out) << c.arg;
  // The fractional file_path is refused as a value, not reported as a missing text.
  EXPECT_THROW(p.Lookup("LIB", "library", "odd"), ECrudRefuse);
}

TEST(CrudLibrary, ProjectIndexNamesOnlyProjectFiles) {
  LibraryProject p;
  // With no user folder and no data folder made, the project's own index is the one that answers.
  p.run.user_data_dir.clear();
  p.root.Write("outside/secret.txt", "SECRET");
  p.Write("docs/guide.txt", "guide text");
  // The link's name lies inside the project but its target does not, so checking the path text
  // alone would let it through.
  p.Link(p.Outside("secret.txt"), "docs/leak.txt");
  // An entry from the project's index may name a file only if it really lies in the project: an
  // absolute path outside, a climb through "..", and a link that leads out all count as nothing
  // stored. An absolute path that points into the project is accepted.
  p.Index(p.run.project_dir, R"({"library":[)"
                             R"({"title":"Passwd","file_path":"/etc/passwd"},)"
                             R"({"title":"Secret","path":")" +
                                 p.Outside("secret.txt") +
                                 R"("},)"
                                 R"({"title":"Up","file_path":"../outside/secret.txt"},)"
                                 R"({"title":"Leak","file_path":"docs/leak.txt"},)"
                                 R"({"title":"Guide","file_path":"docs/guide.txt"},)"
                                 R"({"title":"Absolute Guide","file_path":")" +
                                 p.P("docs/guide.txt") + R"("}]})");
  for (const char* query : {"passwd", "secret", "up", "leak"}) {
    const std::string out = p.Lookup("LIB", "library", query);
    // Checking for the error alone would miss a text shown beside it, so the contents are looked
    // for as well; "root:" is how a password file usually begins.
    EXPECT_NE(out.find("nothing stored to read"), std::string::npos) << query << ": " << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << query;
    EXPECT_EQ(out.find("root:"), std::string::npos) << query;
  }
  // "Absolute Guide" contains the query too, but the first matching entry in index order is taken.
  EXPECT_EQ(p.Lookup("LIB", "library", "guide"), "[CRUD:INFO] LIB \"Guide\":\nguide text\n\n");
  EXPECT_EQ(p.Lookup("LIB", "library", "absolute"), "[CRUD:INFO] LIB \"Absolute Guide\":\nguide text\n\n");
}

TEST(CrudLibrary, LookupFetchesPages) {
  LibraryProject p;
  // The redirect leads to /page, which has no case of its own and gets the HTML answer at the end.
  HttpStub stub([](const HttpStubRequest& r) {
    if (r.target == "/moved") return HttpStubReply::Status(302, "", "Location: /page\r\n");
    if (r.target == "/image") {
      return HttpStubReply::Status(200, std::string("\x89PNG\r\n\x1a\n", 8), "Content-Type: image/png\r\n");
    }
    return HttpStubReply::Status(200, "<html><h1>Title</h1>\n\n<p>Some   text</p></html>",
                                 "Content-Type: text/html\r\n");
  });
  p.run.base_url = stub.Url("");
  // Key and user are set and the pages lie under base_url, so the missing headers checked below
  // show that page fetches do not ask for them, not that there was nothing to send.
  p.run.internal_key = "key";
  p.run.internal_user = "user";
  ::mkdir(p.run.user_data_dir.c_str(), 0755);
  p.Index(p.run.user_data_dir, R"({"sources":[{"title":"Page","url":")" + stub.Url("/moved") +
                                   R"("},{"title":"Picture","url":")" + stub.Url("/image") + R"("}]})");
  EXPECT_EQ(p.Lookup("SRC", "sources", "page"), "[CRUD:INFO] SRC \"Page\":\n Title \n Some text \n\n");
  for (const HttpStubRequest& r : stub.Requests()) EXPECT_EQ(r.Header("X-Velmora-Internal"), "");
  // An image has no text to show, so the heading is followed by an empty text and the usual two
  // newlines.
  EXPECT_EQ(p.Lookup("SRC", "sources", "picture"), "[CRUD:INFO] SRC \"Picture\":\n\n\n");
}

TEST(CrudLibrary, Proposals) {
  ::signal(SIGPIPE, SIG_IGN);
  int status = 200;
  // The handler reads status by reference, so the test can turn the same stub into a failing
  // server later on.
  HttpStub stub([&status](const HttpStubRequest&) { return HttpStubReply::Status(status, "{}"); });
  TCrudRun run;
  run.base_url = stub.Url("/velmora");
  run.agent = "claude";
  run.project = "demo";
  // Fields are read line by line until "content:", and from there on everything is taken as it
  // stands. That is why the later "title:" line belongs to the content and does not replace "Quick
  // sort".
  CrudPropose(run, "snippet",
              "title: Quick sort\r\nlang: c\nnotes: fast \"enough\"\ncontent: int main() {\n"
              "\treturn 0;\ntitle: not a field\n}");
  const HttpStubRequest r = stub.Requests().back();
  EXPECT_EQ(r.target, "/velmora/library.php");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"action":"proposal_add","propose_kind":"snippet","proposer":"claude","project":"demo",)"
                    R"("payload":{"title":"Quick sort","lang":"c","notes":"fast \"enough\"",)"
                    R"("content":"int main() {\n\treturn 0;\ntitle: not a field\n}"}})");
  EXPECT_EQ(run.out_text, "[CRUD:OK] PROPOSE snippet: \"Quick sort\"" + vt::kSpacedDash + "pending approval\n");
  run.out_text.clear();

  // A library proposal has its own payload: the kind "path" comes from the form of the location,
  // and notes is sent empty when it was not given.
  CrudPropose(run, "library", "title: Ref\nlocation: /docs/ref.pdf");
  EXPECT_EQ(stub.Requests().back().body,
            R"({"action":"proposal_add","propose_kind":"library","proposer":"claude","project":"demo",)"
            R"("payload":{"title":"Ref","location":"/docs/ref.pdf","kind":"path","notes":""}})");
  status = 500;
  CrudPropose(run, "source", "");
  // The output was not cleared after the library proposal, so both lines are expected. The second
  // shows that a 500 answer counts as a failure.
  EXPECT_EQ(run.out_text, "[CRUD:OK] PROPOSE library: \"Ref\"" + vt::kSpacedDash +
                              "pending approval\n[CRUD:ERR] PROPOSE source: failed to enqueue\n");
  // The byte C3 must be followed by a continuation byte, so this title is not valid UTF-8 and
  // cannot be put into JSON.
  EXPECT_THROW(CrudPropose(run, "source", "title: \xC3("), ECrudRefuse);
}

}  // namespace
